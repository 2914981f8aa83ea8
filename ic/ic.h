/* ic: collect InfluxDB line-protocol measurements in memory and send them
 * to a server that takes line protocol (InfluxDB 1.x, 2.x, 3.x,
 * VictoriaMetrics) as HTTP/1.1 POSTs to its write endpoint.
 *
 * All state is process-wide and the calls are not thread-safe: call them from
 * one thread only. No call returns a result but ic_push_status, which tells
 * the outcome of the last push, ic_counters and ic_server_counters, which
 * fill the caller's struct, and ic_version and ic_status_text, which give
 * texts. A fatal condition (out of memory, an unresolvable host name, a host
 * that is neither a host name (letters, digits, '-', '.', '_') nor an
 * address, a port outside 0..65535, no socket, a push without a port, a
 * setting that could not be sent safely, a spool file that cannot be used)
 * prints an "error: ..." line on stderr (for a host, one "note: ..." line
 * after it saying why or what to do) and ends the process with status 1
 * after a 2-second pause; every other failure is reported on stderr and the
 * work goes on (stderr, or the sink of ic_log). Every text argument is copied
 * before the call returns, except that ic_string changes its value in place.
 *
 * Typical order: ic_influx_database, ic_influx_userpw, ic_debug (any time),
 * ic_tags, then lines (ic_measure, fields..., ic_measureend, or ic_measure,
 * { ic_sub, fields..., ic_subend } ..., ic_measureend), then ic_push.
 */
#ifndef IC_H
#define IC_H

/* The version of this header. A new major version may remove or change a
 * call, a constant or the layout of a struct; a new minor version only adds
 * (calls, constants, fields at the end of struct ic_counters); a new patch
 * changes no declaration. IC_VERSION grows with each: check for a call with
 * #if IC_VERSION >= 10100 (the calls marked "Since 1.1" below). */
#define IC_VERSION_MAJOR 1
#define IC_VERSION_MINOR 1
#define IC_VERSION_PATCH 0
#define IC_VERSION (IC_VERSION_MAJOR * 10000 + IC_VERSION_MINOR * 100 + IC_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* A shared build exports these calls and nothing else. */
#ifdef __GNUC__
#pragma GCC visibility push(default)
#endif

/* The version of the library that runs, as "MAJOR.MINOR.PATCH" ("1.1.0"),
 * which may be newer than the header a program was built with. Since 1.1. */
const char *ic_version(void);

/* Trace level: 0 = silent, any other value traces every call, exactly 2 also
 * dumps the request body and the reply status on a push. The trace of what
 * a reply's first read brought ("received bytes=N data=<...>", N the bytes
 * read) is one line: CR and LF shown as \r and \n, other bytes as the
 * server's text is shown (see ic_push). */
void ic_debug(int level);

/* Every line the library writes to stderr (traces, warnings, refusals, and
 * the fatal error with its note) goes to sink instead from now on: one call
 * per line, without its line feed, with the text stderr would get (masks
 * included) and its kind below; arg is passed back as it was given.
 * ic_log(NULL, NULL) goes back to stderr. A line that traces write in
 * several pieces (a failed connect at level 1 and up: " connect() call
 * failed errno=N" and what follows it) reaches the sink whole, with the
 * gravest kind of its pieces; a line still unfinished when the sink is
 * replaced goes to the old one first. After a fatal error's lines the
 * process still ends. The sink must not call the library: inside it every
 * call returns at once, doing and writing nothing (ic_version,
 * ic_status_text, ic_push_status and ic_counters, which only read, answer
 * as usual). errno is kept across the sink. Since 1.1. */
void ic_log(void (*sink)(int kind, const char *line, void *arg), void *arg);

/* The kinds of ic_log, graver as they grow. */
#define IC_LOG_TRACE 0   /* a trace of ic_debug: a call, a connection, a request, a reply */
#define IC_LOG_NOTE 1    /* "note: ...", the line after a fatal error that says why or what to do */
#define IC_LOG_WARNING 2 /* "warning: ...", and a push's refusal: "code N -->...<--", "reason -->...<--" */
#define IC_LOG_ERROR 3   /* "error: ...": the process ends after it (and its note) */

/* Server to push to. A host starting with a digit, '[' or ':' is taken as an
 * IPv4 or IPv6 address, with or without brackets (no lookup; fatal if it is
 * not a valid address); any other host is a name, resolved now to all its
 * IPv4 and IPv6 addresses (fatal if it does not resolve, with the
 * resolver's reason). A push tries the addresses as RFC 8305 says: the next
 * one when the last has not connected within 250 ms, the first to connect
 * wins. After a push that could connect to none of them, the next push looks
 * the name up again first (within half of what is left of ic_timeout, 5 s
 * without one; a lookup that fails then is a warning and the old addresses
 * are tried). A host holding a control character is fatal. Port 0 means "not
 * set"; a port outside 0..65535 is fatal. Copies at most 1024 characters of
 * host and 256 of database. Forgets the size a 413 taught (see ic_push). */
void ic_influx_database(const char *host, long port, const char *database);

/* Several servers. A program that never calls ic_add_server sends to the
 * server of ic_influx_database alone, as described everywhere else here,
 * whatever ic_servers says. */

/* One more server, index 1, 2, ... in the order added (at most 16 in all;
 * beyond that it warns and adds nothing; before ic_influx_database it warns
 * and adds nothing). It shares with the first the database, credentials,
 * token, bucket, write path, ic_https's CA, the proxy and every delivery
 * option; its host is checked and looked up as ic_influx_database's (fatal
 * alike), and its port must be 1..65535. ic_influx_database starts the list
 * anew with its own server (index 0). Each server has its own addresses
 * (looked up again after a push that could reach none of them), kept
 * connection, TLS session, the sizes its 413s taught, and its wait. Every
 * warning about a server names it (server=host:port). */
void ic_add_server(const char *host, long port);

/* How the lines go to the servers, from the next push on (anything else is
 * refused with a warning and changes nothing).
 * - A server's wait: a failure that may heal (no connection, no whole
 *   exchange, out of time, 429, a 5xx not about the lines, a 413 for every
 *   size) starts it: ic_backoff's draw when it is set, else 1 s doubling to
 *   60 s with each such failure in a row; a Retry-After when it asks for
 *   longer. This needs no ic_hold. A server in its wait gets no connection
 *   at all. A push is IC_PUSH_DEFERRED only when every server it would send
 *   to waits; without ic_hold its lines are then lost ("every server waits,
 *   lines dropped.").
 * - IC_SERVERS_FAILOVER (the default): the lines go to the first server in
 *   list order that is not waiting. A part that fails in a way that may
 *   heal goes at once to the next such server, within the same push and
 *   time limit, and the push goes on there ("..., the next server takes the
 *   part." names both); when none is left, what is left is held (ic_hold)
 *   as with one server. While another server could still be tried, each
 *   part's attempt on a server gets at most half of the time ic_timeout
 *   leaves. The push's status is that of its lines: 204 when another
 *   server took them. After its wait, the first server comes first again.
 *   For a pair of InfluxDB servers of which one is the spare, or servers
 *   behind no balancer.
 * - IC_SERVERS_SPREAD: push k begins at server (s + k) mod n, s drawn at
 *   random once per process (so that a fleet started together spreads),
 *   skipping servers that wait; a failure moves the part on as above. For
 *   servers that are equals: VictoriaMetrics' vminsert nodes, or single
 *   nodes behind one query layer.
 * - IC_SERVERS_EVERY: every line to every server, each at its own place in
 *   the batch: a push sends each server, in list order, what it has not
 *   taken yet (each within the push's time limit, one that does not answer
 *   taking at most its share of what is left; ic_drain's budget is each
 *   server's own), so that one down or slow never holds the others back.
 *   The batch keeps a line until every server is done with it (taken, or
 *   refused for good; without ic_hold, a server that failed or waited
 *   loses it); over ic_hold's limit the oldest lines go, lost to the
 *   servers that lacked them. ic_push_status() is 204 when every server
 *   took all it was sent, else the outcome of the first server in list
 *   order that did not. For InfluxDB servers kept in step for high
 *   availability. Under ic_spool the file keeps each server's place too
 *   (see ic_spool). */
void ic_servers(int how);
#define IC_SERVERS_FAILOVER 0 /* default: all to one, the first in list order that is not waiting */
#define IC_SERVERS_SPREAD 1   /* each push begins at the next one (a random one first) */
#define IC_SERVERS_EVERY 2    /* every line to every server, each at its own pace */

/* The server of ic_influx_database on this machine, reached over HTTP on the
 * Unix socket at `path` (influxd's [http] unix-socket-enabled, bind-socket;
 * the socket's mode is its access control) instead of TCP: its host then
 * only names it, in Host and in messages, and is not looked up; its port
 * still stands in Host. Everything else is as over TCP: the request to the
 * byte, the time limit, kept connections, ic_hold, the spool and the
 * counters; the proxy is never used for it. A socket that does not exist, or
 * that this process may not write, fails a push as no connection would
 * (held under ic_hold), the warning giving errno and socket=<path>. NULL or
 * "" goes back to TCP. Refused with a warning, changing nothing: a path of
 * 108 bytes or more, or a socket with ic_https (influxd serves plain HTTP
 * there), and ic_https after it alike. */
void ic_unix_socket(const char *path);

/* Credentials sent with each push: as u= and p= in the request line
 * (percent-encoded), or with ic_basic_auth as an Authorization header. Both
 * are copied whole, at any length; a password replaced or freed is wiped
 * from memory. The password is never printed, and where the server's own
 * text (a status line, a reason, a trace of what came) holds it, as it is,
 * percent-encoded (hex in either case, '+' for a space), in JSON's escapes
 * (\uXXXX) or split by the chunks of a chunked body, or its first bytes
 * where the library cut the text, it is printed as "********" (one mask for
 * each stretch of secrets). A password
 * of one or two characters is masked only where it stands apart: next to a
 * letter, digit, '_' or non-ASCII byte it is part of another word ("a" in
 * "database_a"), which is printed as it came. */
void ic_influx_userpw(const char *user, const char *password);

/* Tag text ("key=value,key=value") for the lines written from now on; at most
 * 256 characters are kept. Without tag text (or with an empty one) lines
 * carry no tag part. Written as given, also under ic_escape: use ic_tag for
 * names that may need escapes. */
void ic_tags(const char *tags);

/* Appends the tag key=value to the tag text (after a comma when it is not
 * empty), in the order of the calls; ic_tags replaces the whole text. Under
 * ic_escape both are escaped as it says; else written as given. A tag that
 * would take the text past its 256 characters is not added, with a warning;
 * so is one with an empty (or NULL) key or value, which every server
 * refuses. Since 1.1. */
void ic_tag(const char *key, const char *value);

/* 1: from now on the names the calls write are escaped as line protocol
 * reads them: in a measurement name (ic_measure, ic_counters_line) comma
 * and space; in tag keys and values of ic_tag, field names, and the
 * instance name and stem of ic_sub, comma, equals sign and space, each
 * written after a backslash. A backslash that stands before a comma, equals
 * sign, space, line end or another backslash (in any name), or at the
 * name's end, is written twice, so that none can take in the character
 * after it; a line feed or carriage return becomes a space (as ic_string
 * does in values). An empty name is refused with a warning naming the
 * call, which then writes nothing. ic_sub writes the measurement name again,
 * so it escapes it by its own call's setting. 0 (the default) writes every
 * name as given, to the byte; any other value counts as 1. Read back
 * (measured on influxd 1.6.7 and VictoriaMetrics 1.79.5): every name as
 * given, but that influxd 1.x reads no two backslashes as one and takes a
 * backslash before a separator for its escape, so a name with a backslash
 * before one of the characters above comes back changed there, and one that
 * ends in a backslash is refused; VictoriaMetrics 1.79.5 loses the fields
 * after a field name that holds '"'; a measurement name that starts with
 * '#' makes the line a comment to both. Since 1.1. */
void ic_escape(int on);

/* Open a measurement line "name,tags ". */
void ic_measure(const char *name);

/* Open a sub-measurement line for instance `name` of the open measurement:
 * "measurement,tags,stem_name=name " where stem is the measurement name less
 * one trailing 's'. The first ic_sub after ic_measure takes back everything
 * after the batch's last line feed: the opening text that ic_measure wrote
 * and any fields written between ic_measure and this ic_sub. */
void ic_sub(const char *name);

/* Close a sub-measurement line (drops the last comma, ends in "   \n").
 * Until the next ic_sub or ic_measure there is no open line. */
void ic_subend(void);

/* Close the measurement; right after ic_subend nothing more is appended.
 * Until the next ic_measure or ic_sub there is no open line. */
void ic_measureend(void);

/* Fields of the open line: name=123i, name=2.500 (three decimals, whatever
 * the locale; NaN and infinities are dropped), name="text", and those of
 * ic_float and ic_bool below. With no open line (before the first
 * ic_measure or ic_sub, after ic_measureend or ic_subend) a field call
 * writes nothing and prints a warning naming the field, at every trace
 * level. */
void ic_long(const char *name, long long value);
void ic_double(const char *name, double value);
/* Control characters in `value` are replaced by spaces in the caller's own
 * text; '"' and '\' are escaped in the batch only. */
void ic_string(const char *name, char *value);
/* name=<value in full>, for what three decimals would lose (a ratio, a time
 * in seconds, a rate: ic_double writes 0.0004 as 0.000). The text is the
 * one that C++'s std::to_chars writes for a double without a precision,
 * whatever the locale: the fewest significant digits that read back as the
 * same double (the nearest of them on a tie), in plain decimal or with an
 * exponent, whichever is shorter (plain on a tie; a whole number written
 * plain is its exact value), at most 24 characters: 2.5, 0.1, -0, 5, 100,
 * 0.001, 4e-04, 1e+16, 1e+300, 5e-324, 123456789012345680,
 * -1.7976931348623157e+308. A value with neither point nor exponent, such
 * as 5, is still a float in line protocol (an integer needs the i of
 * ic_long). NaN and infinities are dropped, as by ic_double. */
void ic_float(const char *name, double value);
/* name=true when value is not 0, name=false when it is. */
void ic_bool(const char *name, int value);

/* Send the complete lines of the batch (if any) as the body of one POST on
 * a new connection (or a kept one: ic_keep_alive), report any status other
 * than 204 on stderr ("code N -->status line<--", then the server's reason,
 * when it gives one, as "reason -->text<--"), close, and empty the batch.
 * The server's text on stderr (its status line, reason and headers, a
 * proxy's answer) shows C0 and C1 control characters, DEL and bytes that are
 * not UTF-8 as \xNN, the rest as it came; a chunked body is read as its data.
 * - A line still open (after ic_measure or ic_sub, before its close) is not
 *   sent: it stays and goes on as if no push had happened. With no complete
 *   line nothing is sent, and ic_push_status() stays as it was.
 * - A reply 413 (too large) cuts the batch at the line end nearest its middle
 *   and sends both parts, one after the other, cutting again on 413 down to
 *   single lines; a single line still refused is dropped with a warning when
 *   it is longer than a part the server took before, or than ic_split's
 *   size. The smallest part refused is remembered: the rest of the push and
 *   later pushes send parts of at most half its size from the start, as its
 *   halves were (ic_influx_database forgets both sizes). See ic_split for
 *   the parts. The cuts take at most 2 x log2(lines) + 8 requests to isolate
 *   a line, and 64 in a push. A 413 for a single line no longer than that,
 *   or past those requests, is the server's fault (it refuses every size):
 *   the push stops there, with one warning, as at a failure that may heal.
 * - A part refused for good is dropped and the next part still goes: a 4xx
 *   (a 400 with "partial write": the server stored its good lines), or a
 *   5xx whose reason says it is about the lines (partial write, field type
 *   conflict, points beyond retention policy, unable to parse, parsing
 *   failed). A 400 or 422 that is no partial write, for a part of more
 *   than one line, refused the whole part for some line in it: the part is
 *   cut in halves as after a 413 until each refused line stands alone and
 *   is dropped with a warning, and the others are delivered; this takes at
 *   most 2 x log2(lines) + 8 requests for each bad line and 64 in a push,
 *   past which what is left of the part is dropped with one warning.
 * - At a part that failed in a way that may heal (no connection, no whole
 *   exchange, out of time, 429, another 5xx) the push stops: with ic_hold
 *   that part and the rest are kept, without it they are dropped.
 * - Under ic_hold, so are refusals a person can mend, which say nothing of
 *   the lines: 401 and 403 (credentials; "authorization failed: check the
 *   credentials, batch kept."), 404 (a database or bucket not made yet;
 *   "database not found: batch kept."), a refused TLS handshake (the
 *   certificate, or a CA file that cannot be read: the request never went)
 *   and the 400 of a server that takes HTTPS answering plain HTTP (never
 *   hunted). A restart with the setting mended delivers them (the spool
 *   keeps them too). Without ic_hold they are refused as before.
 * - Interim replies (1xx but 101) are skipped. An "HTTP/1.0 NNN" status line
 *   counts by its code, though its report line shows "code 0". A status line
 *   holding a NUL or another control character (a tab aside), or a header
 *   holding a NUL or a CR that no LF follows, is no reply (IC_PUSH_NO_REPLY,
 *   reported as "code 0").
 *
 * Warning lines ("warning: ..."), at every trace level, come from: a part
 * that failed without a status ("push failed, ...", with errno=N
 * meaning="..." server=host:port, proxy=host:port through ic_proxy, and
 * kept=bytes when ic_hold keeps them; for a host that has no address yet,
 * reason="<the resolver's>" in place of errno), a 429 or 5xx kept by
 * ic_hold ("push refused for now, batch kept."), a refusal a person can
 * mend (above), a server that refuses every size, a header or body send
 * that failed, a held batch over its limit, a line dropped after a 413 or in a part refused
 * whole, a hunt for refused lines given up, a proxy that refused, a name
 * that could not be looked up (at the call, or again), a server that takes
 * HTTPS answering a plain push, a spool file that could not be written, a
 * stamp far from now, a field with no open line, and a settings call that
 * refuses a value. A refusal with a status prints its "code" and "reason"
 * lines instead.
 *
 * The outcome, ic_push_status(): 204 (or the 2xx of a push of one part),
 * the status of the first part not delivered, or one of IC_PUSH_NO_CONNECTION,
 * IC_PUSH_SEND_FAILED, IC_PUSH_NO_REPLY, IC_PUSH_TIMED_OUT, IC_PUSH_TLS_FAILED
 * and IC_PUSH_DEFERRED below.
 *
 * A fleet of agents after an outage, by setting: with none of them, each
 * agent's lines of the outage are lost and it tries again at its own
 * period. ic_hold (or ic_spool) keeps them, and every agent then sends all it
 * kept at its first push after the server is back: together, they hit it
 * with their whole backlog at once. ic_backoff spreads their tries over a
 * random wait that grows while the server stays away, and after a restart
 * of the agents (a spool's load) a first random wait; a 429 or 503 with
 * Retry-After holds them as long as the server asks. ic_drain bounds what
 * each agent sends a push, so that the backlog arrives at a rate of the
 * agents' periods times the budget. ic_keep_alive saves each agent a
 * connection (and a TLS handshake) a push. */
void ic_push(void);

/* Delivery options; a program that never calls them gets the behaviour
 * above. */

/* A time limit for each whole push, from its start to the end of reading the
 * last reply: lookup, compression, every part's connection, request and
 * reply; 0 (the default) means none. A negative value counts as 0, and one
 * over ten years (315360000000) as ten years. A push out of time closes its
 * connection and fails with IC_PUSH_TIMED_OUT. Reading the reason of a
 * refusal takes at most 2 s of it, and never longer than the limit. */
void ic_timeout(long milliseconds);

/* Connections kept open between pushes. With idle_ms above 0, a push whose
 * exchange ended cleanly (an HTTP/1.1 reply read to its end: no body, or one
 * of at most 64 KiB by one Content-Length, or chunked as RFC 9112 frames it,
 * extensions and all; nothing after it; no "Connection: close")
 * leaves its connection, plain or TLS, open, and the next part or push
 * sends on it if it was last used at most idle_ms ago; an older one is
 * closed and a new one made. A connection is also made anew once it is 5
 * minutes old, so that a balancer can move the agent to another backend.
 * A kept connection that the server closed, reset or spoke on while it was
 * idle is replaced without a word; one that fails before the first byte of
 * a status line gets its part once more, at once, on a new connection
 * within the same time limit: such a re-send stores a line twice when the
 * server had stored it and then lost the connection (the at-least-once of
 * a held batch). An HTTP/1.0 reply, a part that failed or ran out of time,
 * ic_influx_database and ic_https close the kept connection. 0 or less
 * (the default): every part opens and closes its own connection. A child
 * made by fork shares the kept connection: it calls ic_keep_alive(0) first,
 * which closes its copy without sending a byte. */
void ic_keep_alive(long idle_ms);

/* Through an HTTP proxy: from the next push on, every connection goes to
 * the proxy at host and port instead of the server (host as for
 * ic_influx_database: an address or a name, every address tried, looked up
 * again after a push that could reach none; one that does not resolve or
 * is no valid address is fatal, as is a port outside 1..65535). A server
 * named after this call is not looked up: the proxy does that. Plain HTTP
 * names the server in the request line ("POST http://host:port/write?...");
 * HTTPS first asks the proxy for a tunnel ("CONNECT host:port") and then
 * speaks TLS to the server through it, its certificate checked against the
 * server's name as always. With a user (not NULL), the proxy gets
 * "Proxy-Authorization: Basic ..." (on CONNECT only, under HTTPS, so that
 * the server never sees it); the password is masked as the others are. A
 * proxy that refuses the tunnel (407: credentials wanted or wrong, or
 * another 4xx) is warned about with its status line and refuses the batch
 * as a 4xx does; 5xx from it, or a proxy that cannot be reached, may heal,
 * as a failed connection does. Interim answers to CONNECT (100 Continue and
 * the like, at most 32) are skipped; a tunnel whose first bytes are no TLS
 * may heal too (see ic_https). ic_push_status() is the proxy's status where
 * it answered for itself (CONNECT), the server's otherwise. ic_timeout
 * covers the connection to the proxy and CONNECT; ic_keep_alive keeps the
 * connection to the proxy (with its tunnel). host NULL or "" turns it off;
 * every call closes a kept connection. The library reads no environment
 * variable (https_proxy, no_proxy): the caller decides. */
void ic_proxy(const char *host, long port, const char *user, const char *password);

/* Pacing after an outage, under ic_hold (or ic_spool); without it these do
 * nothing. */

/* After a push that failed in a way that may heal, later pushes send nothing
 * (IC_PUSH_DEFERRED, the batch kept, nothing printed) for a time drawn at
 * random between 0 and first_ms * 2^(k-1) ms, at most max_ms, where k counts
 * the failed pushes in a row (a push that met no such failure sets it back
 * to 0). A 429 or 503 with Retry-After (seconds or an HTTP date, at most 10
 * minutes; a value that cannot be read is ignored) waits as long as it
 * asks, when that is longer, also with ic_backoff(0, 0). The first push
 * after ic_spool put lines from its file in front of the batch waits for a
 * time drawn up to first_ms, so that agents restarted together do not drain
 * together. max_ms below first_ms counts as first_ms, and either above a
 * day (86400000) as a day; 0 (the default): no backoff. A child made by fork
 * draws its own waits. A push within a wait connects to nothing and looks
 * nothing up; under ic_spool it appends the lines the file lacks and flushes
 * them, as a push that sends does, so that a crash during a wait loses none
 * of them. */
void ic_backoff(long first_ms, long max_ms);

/* Each push sends at most max_bytes of line text, the oldest lines first,
 * cut at a line end (a first line longer than that goes alone); the rest
 * stays held and goes first next time. With the agent's own period this
 * bounds the rate at which a backlog reaches the server. Under ic_spool the
 * file keeps what is still held. Refused with a warning, changing nothing,
 * while neither ic_hold nor ic_spool is on; 0 (the default): no budget. */
void ic_drain(long max_bytes);

/* Keep the batch after a push that failed in a way a later push may not meet
 * (no connection, request not sent whole, no status line, out of time, a TLS
 * handshake cut by the server, status 429 or 5xx), or that a person can mend
 * (401, 403, 404, a refused TLS handshake, plain HTTP to a server that takes
 * HTTPS: see ic_push): the next push sends it first, then what was added
 * since. A kept batch over max_bytes loses its oldest whole lines, with a
 * warning. Other statuses (2xx, 3xx, other 4xx) drop what they refused. 0 (the default) or a negative value: every push
 * empties the batch; a very large value keeps everything while memory lasts.
 * With ic_hold on, a line closed while no ic_timestamp is set ends in the
 * machine's clock at its close, in the unit of ic_precision (nanoseconds
 * when never called), so that samples sent together keep their own times. */
void ic_hold(long max_bytes);

/* Every push sends its batch in requests of at most max_bytes of line text
 * each, as full as they can be, cut at line ends (a longer single line goes
 * alone); 0 (the default) or a negative value: one request per push, cut only
 * after a 413. A part is a request of its own, on its own connection,
 * compressed on its own under ic_gzip; ic_push_status() is 204 when every
 * part was delivered, else the outcome of the first that was not. */
void ic_split(long max_bytes);

/* The unit of ic_timestamp: "s", "ms", "us" or "ns"; the request then
 * carries &precision=. "us" stamps are written in nanoseconds (t followed by
 * "000") and sent as precision=n, which every server reads alike. Anything
 * else is refused with a warning and changes nothing. Never called: the
 * server's default, nanoseconds. The first stamp after each accepted call
 * (and the first of the process) is checked: one more than 20 years from the
 * machine's clock in its unit gives one warning; the line is written as
 * given. */
void ic_precision(const char *unit);

/* Every line closed from now on ends in this time (" 1700000000" after its
 * fields), in the unit of ic_precision; 0 (the default): no timestamp. */
void ic_timestamp(long long t);

/* The outcome of the last push that had something to send: the HTTP status
 * (204 when delivered) or one of the values below; 0 before any such push.
 * A push with no complete line changes nothing. */
int ic_push_status(void);

#define IC_PUSH_NO_CONNECTION (-1) /* no connection could be made */
#define IC_PUSH_SEND_FAILED (-2)   /* the request was not sent whole */
#define IC_PUSH_NO_REPLY (-3)      /* the connection ended before a final, well-formed status line and header */
#define IC_PUSH_TIMED_OUT (-4)     /* the time limit of ic_timeout ran out */
#define IC_PUSH_TLS_FAILED (-5)    /* the TLS handshake was refused or the server's certificate failed (see ic_https) */
#define IC_PUSH_DEFERRED (-6)      /* nothing sent: a wait of ic_backoff or of the server's Retry-After is under way */

/* A push's outcome as text, for a log: "delivered" for any 2xx, for the
 * values above "no connection", "send failed", "no reply", "timed out",
 * "TLS failed" and "deferred", for another HTTP status its reason phrase as
 * RFC 9110 names it ("Unauthorized", "Not Found", "Too Many Requests" of
 * RFC 6585), "unknown" for anything else (0 included). Never NULL; the
 * text is the library's own and stays valid. Since 1.1. */
const char *ic_status_text(int status);

/* The writer's own counters, since the process started. Every complete line
 * the batch ever held (closed here, or loaded from a spool file) is once in
 * one of delivered, refused, dropped or held: delivered (a 2xx for its
 * part); refused for good (a 4xx and the like, a single line still refused
 * after a 413 or in a part refused whole, a 5xx about the lines; a part
 * answered "partial write" counts whole, as the server does not say which
 * of its lines it stored); dropped
 * (over the limit of ic_hold, or lost with a push that failed without
 * ic_hold, or with a refused TLS handshake); held (in the batch now). A
 * line still open, or a field with no line, is no line. */
struct ic_counters {
    unsigned long long lines_delivered, bytes_delivered;
    unsigned long long lines_refused, bytes_refused;
    unsigned long long lines_dropped, bytes_dropped;
    unsigned long long lines_held, bytes_held;       /* complete lines in the batch now */
    unsigned long long lines_spooled, bytes_spooled; /* of those, in the spool file now */
    unsigned long long lines_loaded;                 /* put in front of the batch from a spool file */
    unsigned long long pushes;                       /* ic_push calls that had a complete line */
    unsigned long long pushes_failed;                /* of those, not 2xx (deferred ones apart) */
    unsigned long long pushes_deferred;              /* of those, IC_PUSH_DEFERRED */
    unsigned long long requests;                     /* HTTP requests sent to the server, re-sends included */
    unsigned long long connections;                  /* TCP connections made (to the proxy, with ic_proxy), also
                                                        those whose TLS handshake or CONNECT then failed */
    long long last_status;                           /* ic_push_status() */
    long long last_delivery_ns;                      /* the machine's clock (since 1970) at the last delivery; 0: none */
};

/* Fills *out with the counters, writing at most `size` bytes of it: pass
 * sizeof(struct ic_counters). A program built against an older ic.h passes
 * its older, smaller size and gets the fields it knows; new fields only
 * ever come at the end. Counting costs one addition per line closed; the
 * push counts the rest where it settles, and this call only reads. */
void ic_counters(struct ic_counters *out, unsigned long size);

/* Server `index`'s own counters (see ic_add_server), written as
 * ic_counters writes: the lines sent to it that it took (delivered), refused
 * for good (refused) or lost (dropped: its push failed with no other server
 * left and no ic_hold, or, under IC_SERVERS_EVERY, it failed or waited
 * without ic_hold, or the lines went over ic_hold's limit before it took
 * them); held and spooled: under IC_SERVERS_EVERY the lines it has not
 * taken yet, else the batch's (any server may take them); under
 * IC_SERVERS_EVERY its counters keep the whole's rule, as the lines loaded
 * count for it from its own place in the file. pushes: those that sent to
 * it or found it waiting; pushes_failed: of those, the ones its lines did
 * not all go through (a failure the next server covered counts here);
 * pushes_deferred: those that found it in its wait; requests, connections,
 * last_status and last_delivery_ns: its own. An index past the list fills
 * zeros and warns. */
void ic_server_counters(int index, struct ic_counters *out, unsigned long size);

/* Appends one complete line `measurement`,<tags> with every counter above
 * as an integer field of its name (lines_delivered=12i,...), stamped as any
 * line is (ic_timestamp, or ic_hold's clock), so that an agent reports its
 * writer's health with its own data. With a line open it writes nothing and
 * warns. With more than one server, one line more for each server, tagged
 * server=host:port after the tags, with that server's counters. */
void ic_counters_line(const char *measurement);

/* A held batch that survives a crash or a restart: turns on
 * ic_hold(max_bytes) and keeps what is held in the file at `path` too.
 * Before each push sends anything (and at a push that a wait of ic_backoff or
 * Retry-After defers), the lines that are not yet in the file are appended to
 * it and flushed to the disk (fsync); the push then leaves in the file
 * exactly the lines it keeps (none after a full delivery).
 * At the call, lines an earlier process left in the file go in front of the
 * batch and the next push sends them first (the oldest over max_bytes are
 * dropped as they are read, with one warning); once a push delivered a line,
 * no later start sends it again, but for one case: a crash between the
 * server's reply and the file's update re-sends that push's lines once
 * (stamped lines then overwrite themselves on InfluxDB; unstamped ones are
 * stored twice, and VictoriaMetrics keeps both unless it runs with
 * -dedup.minScrapeInterval). Lines built since the last push are in memory
 * only, and so is the whole held batch while the file cannot be written (a
 * full disk): a crash loses at most those.
 *
 * The file holds line text only (never the URL or credentials), in records
 * of at most 1 MiB of lines (a longer line goes alone in its own) with a
 * CRC-32C each, after a header of its own. Under IC_SERVERS_EVERY it also
 * holds each server's place (a record of its host:port and how far it is),
 * so that after a restart each server gets exactly what it had not taken:
 * the at-least-once above holds server by server. A server with no place in
 * the file (one added since, or any in a file written before places were,
 * whose one mark then holds for every server) gets every line the file
 * holds; the place of a server no longer listed holds nothing back. Under
 * the other ways the batch has one place, the file's mark. A library of an
 * older version reads a place as a damaged record (with its warning) and
 * sends every held line to every server again. Damaged records and a torn last
 * one are skipped with one warning giving the bytes skipped, so a damaged
 * byte costs the lines of its record (every intact record loads, a long one
 * too when a damaged length before it claims its bytes); the header is read
 * first, and a file of another kind, whatever its size, is fatal and left as
 * it is. Reading takes time linear in the file's size (a file of false
 * record heads made on purpose may hide a record over 1 MiB inside a false
 * one), and memory for what max_bytes keeps and one record. It must be a
 * regular file (a symbolic link is refused), owned by the process's
 * effective user, not writable by its group or others, and with one hard
 * link (else fatal, naming the owner's uid, the mode or the links, and left
 * as it is: lines another user put there would go out with this process's
 * credentials). It is created with mode 0600 (one that its group or others
 * may read is narrowed, with a warning) and is held with an
 * exclusive flock for the life of the process: a second process given the
 * same path is fatal. Keep it in a folder that only the agent's user can
 * write: in one that others can write (/tmp), another user can make the path
 * first, or replace the file while no process holds it, and so stop the
 * agent. flock is not reliable on NFS, and a child made by fork shares the
 * lock. A file grown past twice what it holds is written anew as
 * <path>.compact and renamed over it; one that a crash left there is removed
 * at the next call. A folder that does not exist, a file that cannot be read
 * or written, or max_bytes of 0 or less with a path are fatal. A write that
 * fails during a push (a full disk) is a warning: the batch stays held in
 * memory and the file is written whole again at the next push that can.
 *
 * Another path moves the held batch into the new file (written and flushed
 * first), then cuts the old one back to its header and closes it, so that
 * the held lines are in one file only (a crash in between leaves them in
 * both: sent again, never lost). NULL or "" turns spooling off: the file is
 * left holding the held batch, closed and unlocked; ic_hold stays on. A file
 * this process left so, and that has not changed since, loads nothing when
 * spooling is turned on there again: the batch holds its lines. */
void ic_spool(const char *path, long max_bytes);

/* Compressed bodies. */

/* From the next push on, send each request's body gzip-compressed at this
 * level (1 fastest, 9 smallest), with a "Content-Encoding: gzip" header and
 * the compressed Content-Length; 0 (the default) sends it as it is. Each
 * push compresses each part it sends once, a held batch afresh, into a second
 * buffer that the library keeps for later pushes (it holds about the size of
 * a part; out of memory is fatal), before connecting; the time counts toward
 * ic_timeout's limit. Levels 7 to 9 take up to 19 times as long as 6 in the
 * benchmarks for at most a tenth fewer bytes. Other levels are refused with a
 * warning and change nothing. Fatal in a build without gzip (IC_GZIP=OFF). */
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
 * never used instead). A refused handshake or check (the certificate, the
 * protocol version, a plain-HTTP peer) fails the push with
 * IC_PUSH_TLS_FAILED and a warning giving OpenSSL's reason; ic_hold keeps
 * the batch for it, for the push after the certificate or the CA is mended
 * (the request never went to a server that failed the check). A handshake
 * that the server cut (closed or reset), or one through a proxy whose first
 * bytes back were no TLS (the proxy's words), is IC_PUSH_NO_REPLY, which
 * ic_hold keeps. The
 * time limit of ic_timeout covers the handshake. A later call replaces the
 * CA (and closes a kept connection). A new connection to the server of the
 * last one offers the session that server gave (TLS session resumption), so
 * that the handshake skips the certificate's work; that session was made by
 * a checked handshake to the same host and port, under the same CA. Fatal
 * in a build without HTTPS (IC_HTTPS=OFF). */
void ic_https(const char *ca_file);

/* Servers other than InfluxDB 1.x. Each call sets a mode that every later
 * push (or, for ic_trim, every later line) reads, in any order with the
 * others; a program that never calls them sends the requests above. A
 * control character in any text below is fatal, naming the call. */

/* 1: lines closed from now on end in a bare line feed where they would end in
 * three blanks and a line feed (a stamped line keeps the blank before its
 * stamp, a line without fields the blank after its tags), for servers that
 * read the blanks as an empty timestamp (VictoriaMetrics before late 2025).
 * 0 goes back; any other value counts as 1. */
void ic_trim(int on);

/* 1: the user name and password of ic_influx_userpw go as
 * "Authorization: Basic <base64 of user:password>" instead of u= and p=.
 * 0 goes back. Traces show "Authorization: Basic ********". */
void ic_basic_auth(int on);

/* "Authorization: Token <token>" (kept whole) and no other credential: no
 * u=, p= nor Basic. NULL or "" turns it off; a token replaced is wiped from
 * memory. The token is never printed (traces show "Authorization: Token
 * ********"), and is masked in the server's text like the password (a short
 * one only where it stands apart). */
void ic_token(const char *token);

/* Pushes go to /api/v2/write?org=<org>&bucket=<bucket> (percent-encoded; an
 * org NULL or "" is left out), with &precision=ns, us, ms or s after
 * ic_precision ("us" stamps, written in nanoseconds, as ns); db=, u= and p=
 * are not sent there: credentials go by ic_token or ic_basic_auth, and the
 * first push warns when ic_influx_userpw was given and neither is on. A
 * bucket NULL or "" goes back to /write. */
void ic_bucket(const char *org, const char *bucket);

/* The request line uses `path` in place of /write (or of /api/v2/write under
 * ic_bucket), with the same query after it: for a proxy that serves the
 * server under a prefix, or VictoriaMetrics' cluster
 * (/insert/<tenant>/influx/write). It must start with '/' and hold no blank,
 * '?', '#' or control character: anything else is fatal. NULL or "" goes
 * back. */
void ic_write_path(const char *path);

#ifdef __GNUC__
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* IC_H */
