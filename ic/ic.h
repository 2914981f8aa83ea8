/* ic: collect InfluxDB line-protocol measurements in memory and send them
 * to an InfluxDB 1.x server as one HTTP/1.1 POST to /write.
 *
 * All state is process-wide and the calls are not thread-safe: call them from
 * one thread only. No call returns a result but ic_push_status, which tells
 * the outcome of the last push. A fatal condition (out of memory, an
 * unresolvable host name or an invalid address, a port outside 0..65535, no
 * socket, a push without a port) prints an "error: ..." line on stderr and
 * ends the process with status 1 after a 2-second pause; every other failure
 * is reported on stderr and the work goes on. Every text argument is copied
 * before the call returns, except that ic_string changes its value in place.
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

/* Server to push to. A host starting with a digit, '[' or ':' is taken as an
 * IPv4 or IPv6 address, with or without brackets (no lookup; fatal if it is
 * not a valid address); one starting with a letter is resolved now, to all
 * its IPv4 and IPv6 addresses, which each push tries in order (fatal if it
 * does not resolve); a host holding a control character is fatal. Port 0
 * means "not set"; a port outside 0..65535 is fatal. Copies at most 1024
 * characters of host and 256 of database. */
void ic_influx_database(const char *host, long port, const char *database);

/* Credentials sent with each push (percent-encoded on the wire). Both are
 * copied whole, at any length (an API token given as the password is often
 * 88 characters or more). The password is never printed. */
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
 * status other than 204 on stderr ("code N -->status line<--", then the
 * server's reason, when it gives one, as "reason -->text<--"), close, and
 * empty the batch. A push that delivers nothing says so in a "warning: ..."
 * line at every level. With ic_hold, a push that may heal keeps the batch
 * instead (see ic_hold). */
void ic_push(void);

/* Delivery options; a program that never calls them gets the behaviour
 * above. */

/* A time limit for each whole push, from the start of connecting to the end
 * of reading the reply; 0 (the default) means none. A push out of time
 * closes its connection and fails with IC_PUSH_TIMED_OUT. */
void ic_timeout(long milliseconds);

/* Keep the batch after a push that failed in a way a later push may not meet
 * (no connection, request not sent whole, no status line, out of time,
 * status 429 or 5xx): the next push sends it first, then what was added
 * since, in one request. A kept batch over max_bytes loses its oldest whole
 * lines, with a warning. Other statuses (2xx, 3xx, other 4xx) empty the
 * batch. 0 (the default): every push empties the batch. */
void ic_hold(long max_bytes);

/* The unit of ic_timestamp: "s", "ms", "us" or "ns"; the request then
 * carries &precision=. Anything else is refused with a warning and changes
 * nothing. Never called: the server's default, nanoseconds. */
void ic_precision(const char *unit);

/* Every line closed from now on ends in this time (" 1700000000" after its
 * fields), in the unit of ic_precision; 0 (the default): no timestamp. */
void ic_timestamp(long long t);

/* The outcome of the last push that had something to send: the HTTP status
 * (204 when delivered) or one of the values below; 0 before any such push.
 * A push of an empty batch changes nothing. */
int ic_push_status(void);

#define IC_PUSH_NO_CONNECTION (-1) /* no connection could be made */
#define IC_PUSH_SEND_FAILED (-2)   /* the request was not sent whole */
#define IC_PUSH_NO_REPLY (-3)      /* the connection ended before a well-formed status line */
#define IC_PUSH_TIMED_OUT (-4)     /* the time limit of ic_timeout ran out */
#define IC_PUSH_TLS_FAILED (-5)    /* the TLS handshake or the server's certificate failed (see ic_https) */

/* Compressed bodies. */

/* From the next push on, send the batch gzip-compressed at this level (1
 * fastest, 9 smallest), with a "Content-Encoding: gzip" header and the
 * compressed Content-Length; 0 (the default) sends it as it is. Each push
 * compresses the whole batch once, a held batch afresh, into a second
 * buffer that the library keeps for later pushes (it holds about the size
 * of the batch; out of memory is fatal), before connecting: it does not
 * count toward ic_timeout's limit. Levels 7 to 9 take up to
 * 19 times as long as 6 in the benchmarks for at most a tenth fewer bytes.
 * Other levels are refused with a warning and change nothing. Fatal in a
 * build without gzip (IC_GZIP=OFF). */
void ic_gzip(int level);

/* HTTPS. */

/* From the next push on, speak TLS (1.2 or later) over the push's
 * connection and send the same request inside it. The server's certificate
 * must chain to the PEM certificates in ca_file, or to the system's trusted
 * certificates when ca_file is NULL or "", and must name the host given to
 * ic_influx_database (a name, also sent as SNI, or an IPv4 or IPv6
 * address). The check cannot be switched off: trust a self-signed server by
 * giving its own certificate as ca_file. A ca_file that cannot be read is a
 * warning now, and every push then fails the check (the system's store is
 * never used instead). A failed handshake or check fails the push with
 * IC_PUSH_TLS_FAILED and a warning giving OpenSSL's reason; ic_hold does not
 * keep the batch for it, as it does not heal by itself. The time limit of
 * ic_timeout covers the handshake. A later call replaces the CA. Fatal in a
 * build without HTTPS (IC_HTTPS=OFF). */
void ic_https(const char *ca_file);

#ifdef __cplusplus
}
#endif

#endif /* IC_H */
