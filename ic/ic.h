/* ic: collect InfluxDB line-protocol measurements in memory and send them
 * to an InfluxDB 1.x server as one HTTP/1.1 POST to /write.
 *
 * All state is process-wide and the calls are not thread-safe: call them from
 * one thread only. No call returns a result. A fatal condition (out of memory,
 * an unresolvable host name, no socket, a push without a port) prints an
 * "error: ..." line on stderr and ends the process with status 1 after a
 * 2-second pause; every other failure is reported on stderr and the work goes
 * on. Every text argument is copied before the call returns, except that
 * ic_string changes its value in place.
 *
 * Typical order: ic_influx_database, ic_influx_userpw, ic_debug (any time),
 * ic_tags, then lines (ic_measure, fields..., ic_measureend, or ic_measure,
 * { ic_sub, fields..., ic_subend } ..., ic_measureend), then ic_push.
 */
#ifndef IC_H
#define IC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Trace level: 0 = silent, any other value traces every call, exactly 2 also
 * dumps the request body and the reply status on a push. */
void ic_debug(int level);

/* Server to push to. A host starting with a digit is taken as an IPv4 address
 * (no lookup); one starting with a letter is resolved now (fatal if it does
 * not resolve); a host holding a control character is fatal. Port 0 means
 * "not set"; a port outside 0..65535 is fatal. Copies at most 1024
 * characters of host and 256 of database. */
void ic_influx_database(const char *host, long port, const char *database);

/* Credentials sent with each push (percent-encoded on the wire). Copies at
 * most 64 characters of each. The password is never printed. */
void ic_influx_userpw(const char *user, const char *password);

/* Tag text ("key=value,key=value") for the lines written from now on; at most
 * 256 characters are kept. Without tag text (or with an empty one) lines
 * carry no tag part. */
void ic_tags(const char *tags);

/* Open a measurement line "name,tags ". */
void ic_measure(const char *name);

/* Open a sub-measurement line for instance `name` of the open measurement:
 * "measurement,tags,stem_name=name " where stem is the measurement name less
 * one trailing 's'. The first ic_sub after ic_measure takes back everything
 * after the batch's last line feed: the opening text that ic_measure wrote
 * and any fields written between ic_measure and this ic_sub. */
void ic_sub(const char *name);

/* Close a sub-measurement line (drops the last comma, ends in "   \n").
 * Until the next ic_sub or ic_measure there is no open line: a field call
 * then writes nothing and prints a warning naming the field. */
void ic_subend(void);

/* Close the measurement; right after ic_subend nothing more is appended. */
void ic_measureend(void);

/* Fields of the open line: name=123i, name=2.500 (three decimals, whatever
 * the locale; NaN and infinities are dropped), name="text". */
void ic_long(const char *name, long long value);
void ic_double(const char *name, double value);
/* Control characters in `value` are replaced by spaces in the caller's own
 * text; '"' and '\' are escaped in the batch only. */
void ic_string(const char *name, char *value);

/* Send the batch (if not empty) in one POST on a new connection, report any
 * status other than 204 on stderr, close, and empty the batch, whatever the
 * outcome. */
void ic_push(void);

#ifdef __cplusplus
}
#endif

#endif /* IC_H */
