/* agent: a small monitoring agent built on ic. Every interval it reads the
 * load (/proc/loadavg), the CPU time (/proc/stat) and the disk counters
 * (/proc/diskstats), stamps them with the clock and pushes them, with every
 * delivery option an agent loop wants: a time limit, a held batch (in memory
 * or in a spool file that survives a restart), requests of bounded size and,
 * when asked, gzip. It checks the outcome of every push.
 *
 *   agent [options] HOST PORT DATABASE
 *
 * The password (and a token) are read from a file or from standard input,
 * never taken as an operand, which every local user can see in the process
 * list. Run "agent -h" for the options.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ic.h"

static const char usage_text[] =
    "usage: agent [options] HOST PORT DATABASE\n"
    "  -u USER     user name (with -P)\n"
    "  -P FILE     read the password from the first line of FILE (\"-\": standard input)\n"
    "  -k FILE     read a token from the first line of FILE (\"-\": standard input); sent as\n"
    "              \"Authorization: Token\" (InfluxDB 2.x and 3.x)\n"
    "  -B          send user and password as HTTP Basic auth (VictoriaMetrics, InfluxDB 1.x)\n"
    "  -b BUCKET   write to /api/v2/write?bucket=BUCKET (InfluxDB 2.x and 3.x)\n"
    "  -o ORG      the organisation for -b\n"
    "  -r          end lines without trailing blanks (VictoriaMetrics before late 2025)\n"
    "  -w PATH     write path in place of /write (VictoriaMetrics cluster: /insert/0/influx/write)\n"
    "  -n COUNT    pushes to make, then exit (default 0: until SIGINT or SIGTERM)\n"
    "  -i SECONDS  interval between pushes, may be fractional (default 10)\n"
    "  -t MS       time limit of each push in milliseconds (default 5000)\n"
    "  -s FILE     keep the held batch in this spool file too (default: in memory only)\n"
    "  -m BYTES    the most a held batch keeps (default 16777216)\n"
    "  -x BYTES    the most line text in one request (default 1048576)\n"
    "  -z LEVEL    gzip the bodies at LEVEL 1..9 (default 0: off)\n"
    "  -K MS       keep the connection open this long between pushes (default: twice the interval;\n"
    "              0: a new connection each push)\n"
    "  -R MS       after a failed push, wait up to MS, doubling to 5 minutes (default 1000; 0: off)\n"
    "  -D BYTES    send at most BYTES of a backlog a push (default four requests' worth; 0: all)\n"
    "  -T TAGS     tag text of every line (default host=<this machine's name>)\n"
    "  -d LEVEL    the library's trace level (default 0)\n"
    "Exits 0 when the last push was delivered, 1 when it was not, 2 on a usage error.\n";

static volatile sig_atomic_t stop_requested;

static void on_stop(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int usage(const char *why) {
    if (why != NULL) fprintf(stderr, "agent: %s\n", why);
    fputs(usage_text, stderr);
    return 2;
}

/* A whole number in [min, max], or -1 (min is never negative here). */
static long parse_number(const char *text, long min, long max) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return -1;
    return v;
}

/* The first line of a file ("-": standard input), whole, without its line
 * end (LF or CR LF); NULL when it cannot be read. The caller frees it. */
static char *read_secret(const char *path) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (f == NULL) return NULL;
    char *line = NULL;
    size_t room = 0;
    ssize_t n = getline(&line, &room, f);
    if (f != stdin) fclose(f);
    if (n < 0) {
        free(line);
        return NULL;
    }
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return line;
}

/* Clears a secret before freeing it: the library keeps its own copy. */
static void forget_secret(char *secret) {
    if (secret == NULL) return;
    for (volatile char *p = secret; *p != '\0'; ++p) *p = '\0';
    free(secret);
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Sleeps, cut short by SIGINT or SIGTERM. */
static void pause_for(double seconds) {
    struct timespec left;
    left.tv_sec = (time_t)seconds;
    left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
    while (!stop_requested && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* load: one line. */
static void read_load(void) {
    FILE *f = fopen("/proc/loadavg", "r");
    double one, five, fifteen;
    long running, procs;
    int got = f != NULL ? fscanf(f, "%lf %lf %lf %ld/%ld", &one, &five, &fifteen, &running, &procs) : 0;
    if (f != NULL) fclose(f);
    if (got != 5) {
        fprintf(stderr, "agent: cannot read /proc/loadavg\n");
        return;
    }
    ic_measure("load");
    /* The averages as the kernel gives them (0.25, not 0.250): ic_float writes
     * a value in full, where ic_double cuts it to three decimals. */
    ic_float("load1", one);
    ic_float("load5", five);
    ic_float("load15", fifteen);
    ic_long("running", running);
    ic_long("procs", procs);
    ic_measureend();
}

/* cpu: one line of the counters since boot, in clock ticks, and from the
 * second sample on the share of busy time since the last one. */
static void read_cpu(void) {
    static const char *const names[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};
    static long long last_total, last_idle;
    long long v[8] = {0};
    FILE *f = fopen("/proc/stat", "r");
    int got = f != NULL ? fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3], &v[4],
                                 &v[5], &v[6], &v[7])
                        : 0;
    if (f != NULL) fclose(f);
    if (got < 4) {
        fprintf(stderr, "agent: cannot read /proc/stat\n");
        return;
    }
    long long total = 0;
    for (int i = 0; i < 8; ++i) total += v[i];
    const long long idle = v[3] + v[4];
    ic_measure("cpu");
    for (int i = 0; i < 8; ++i) ic_long(names[i], v[i]);
    if (last_total != 0 && total > last_total) {
        ic_double("busy_percent",
                  100.0 * (double)((total - last_total) - (idle - last_idle)) / (double)(total - last_total));
    }
    ic_measureend();
    last_total = total;
    last_idle = idle;
}

/* disks: one sub-line per device that has done any I/O since boot (unused
 * loop and ram devices would only add rows of zeros). */
static void read_disks(void) {
    FILE *f = fopen("/proc/diskstats", "r");
    if (f == NULL) {
        fprintf(stderr, "agent: cannot read /proc/diskstats\n");
        return;
    }
    char line[512];
    int open = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        char name[64];
        long long reads, read_sectors, read_ms, writes, write_sectors, write_ms, in_flight, io_ms;
        if (sscanf(line, "%*u %*u %63s %lld %*u %lld %lld %lld %*u %lld %lld %lld %lld", name, &reads, &read_sectors,
                   &read_ms, &writes, &write_sectors, &write_ms, &in_flight, &io_ms) != 9) {
            continue;
        }
        if (reads == 0 && writes == 0) continue;
        if (!open) {
            ic_measure("disks");
            open = 1;
        }
        ic_sub(name); /* disk_name=<name> */
        ic_long("reads", reads);
        ic_long("read_sectors", read_sectors);
        ic_long("read_ms", read_ms);
        ic_long("writes", writes);
        ic_long("write_sectors", write_sectors);
        ic_long("write_ms", write_ms);
        ic_long("in_flight", in_flight);
        ic_long("io_ms", io_ms);
        ic_subend();
    }
    fclose(f);
    if (open) ic_measureend();
}

/* Reports the outcome of a push; returns 1 when it was delivered. */
static int report(long round, long count) {
    const int status = ic_push_status();
    char of[32] = "";
    if (count > 0) snprintf(of, sizeof of, " of %ld", count);
    if (status == 204) {
        printf("agent: push %ld%s: delivered\n", round, of);
    } else if (status == IC_PUSH_DEFERRED) {
        printf("agent: push %ld%s: waiting before the next try, kept for the next push\n", round, of);
    } else if (status == 429 || status >= 500 || status < 0) {
        /* The library's warning on stderr says why; the batch is held. */
        printf("agent: push %ld%s: not delivered (%d), kept for the next push\n", round, of, status);
    } else {
        printf("agent: push %ld%s: refused with status %d, dropped\n", round, of, status);
    }
    fflush(stdout);
    return status == 204;
}

int main(int argc, char **argv) {
    const char *user = NULL, *password_file = NULL, *token_file = NULL, *bucket = NULL, *org = NULL;
    const char *write_path = NULL, *spool = NULL, *tags = NULL;
    int basic = 0, trim = 0;
    long count = 0, timeout_ms = 5000, hold_max = 16L * 1024 * 1024, split_max = 1024L * 1024, gzip = 0, debug = 0;
    long keep_ms = -1, backoff_ms = 1000, drain = -1; /* -1: from the interval and -x */
    double interval = 10;
    int opt;
    while ((opt = getopt(argc, argv, "u:P:k:Bb:o:rw:n:i:t:s:m:x:z:K:R:D:T:d:h")) != -1) {
        char *end;
        switch (opt) {
            case 'u':
                user = optarg;
                break;
            case 'P':
                password_file = optarg;
                break;
            case 'k':
                token_file = optarg;
                break;
            case 'B':
                basic = 1;
                break;
            case 'b':
                bucket = optarg;
                break;
            case 'o':
                org = optarg;
                break;
            case 'r':
                trim = 1;
                break;
            case 'w':
                write_path = optarg;
                break;
            case 's':
                spool = optarg;
                break;
            case 'T':
                tags = optarg;
                break;
            case 'n':
                if ((count = parse_number(optarg, 0, 1000000000L)) < 0) return usage("-n needs a count");
                break;
            case 't':
                if ((timeout_ms = parse_number(optarg, 1, 3600000L)) < 0)
                    return usage("-t needs milliseconds, 1..3600000");
                break;
            case 'm':
                if ((hold_max = parse_number(optarg, 1, 1L << 30)) < 0) return usage("-m needs bytes, 1..1073741824");
                break;
            case 'x':
                if ((split_max = parse_number(optarg, 1, 1L << 30)) < 0) return usage("-x needs bytes, 1..1073741824");
                break;
            case 'z':
                if ((gzip = parse_number(optarg, 0, 9)) < 0) return usage("-z needs a level, 0..9");
                break;
            case 'd':
                if ((debug = parse_number(optarg, 0, 2)) < 0) return usage("-d needs a level, 0..2");
                break;
            case 'K':
                if ((keep_ms = parse_number(optarg, 0, 86400000L)) < 0) return usage("-K needs milliseconds, 0..86400000");
                break;
            case 'R':
                if ((backoff_ms = parse_number(optarg, 0, 3600000L)) < 0) return usage("-R needs milliseconds, 0..3600000");
                break;
            case 'D':
                if ((drain = parse_number(optarg, 0, 1L << 30)) < 0) return usage("-D needs bytes, 0..1073741824");
                break;
            case 'i':
                errno = 0;
                interval = strtod(optarg, &end);
                if (errno != 0 || end == optarg || *end != '\0' || !(interval >= 0 && interval <= 86400)) {
                    return usage("-i needs seconds, 0..86400");
                }
                break;
            case 'h':
                fputs(usage_text, stdout);
                return 0;
            default:
                return usage(NULL);
        }
    }
    if (argc - optind != 3) return usage("HOST, PORT and DATABASE are needed");
    const char *host = argv[optind];
    const long port = parse_number(argv[optind + 1], 1, 65535);
    if (port < 0) return usage("PORT must be 1..65535");
    if ((user == NULL) != (password_file == NULL)) return usage("-u and -P go together");
    if (basic && user == NULL) return usage("-B needs -u and -P");
    if (password_file != NULL && token_file != NULL && strcmp(password_file, "-") == 0 &&
        strcmp(token_file, "-") == 0) {
        return usage("only one of -P and -k can read standard input");
    }

    ic_debug((int)debug);
    ic_influx_database(host, port, argv[optind + 2]);
    if (user != NULL) {
        char *password = read_secret(password_file);
        if (password == NULL) {
            fprintf(stderr, "agent: cannot read the password from %s\n", password_file);
            return 2;
        }
        ic_influx_userpw(user, password);
        forget_secret(password);
    }
    if (token_file != NULL) {
        char *token = read_secret(token_file);
        if (token == NULL || token[0] == '\0') {
            fprintf(stderr, "agent: cannot read the token from %s\n", token_file);
            forget_secret(token);
            return 2;
        }
        ic_token(token);
        forget_secret(token);
    }
    ic_basic_auth(basic);
    ic_trim(trim);
    if (bucket != NULL) ic_bucket(org, bucket);
    if (write_path != NULL) ic_write_path(write_path);

    char host_tags[300];
    if (tags == NULL) {
        char name[256] = "unknown";
        if (gethostname(name, sizeof name) != 0) strcpy(name, "unknown");
        name[sizeof name - 1] = '\0';
        snprintf(host_tags, sizeof host_tags, "host=%s", name);
        tags = host_tags;
    }
    ic_tags(tags);

    ic_timeout(timeout_ms); /* no push blocks the loop for longer */
    if (spool != NULL) {
        ic_spool(spool, hold_max); /* held lines survive a restart; turns on ic_hold */
    } else {
        ic_hold(hold_max); /* held lines survive a server that is away */
    }
    ic_split(split_max);
    if (gzip != 0) ic_gzip((int)gzip);
    ic_precision("ms");
    /* One connection (and one TLS handshake) for push after push, while
     * they come at least this often. */
    ic_keep_alive(keep_ms >= 0 ? keep_ms : (long)(interval * 2000) + 1000);
    /* A fleet of agents after an outage: each waits a time drawn at random
     * before it tries again, longer after each failure, so that they do not
     * all knock on the server at once; and sends its backlog a few requests
     * a push, so that what they kept reaches the server at a bounded rate. */
    ic_backoff(backoff_ms, 5L * 60 * 1000);
    ic_drain(drain >= 0 ? drain : 4 * split_max);

    struct sigaction stop;
    memset(&stop, 0, sizeof stop);
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);

    int delivered = 0;
    for (long round = 1; !stop_requested && (count == 0 || round <= count); ++round) {
        /* One time for the whole sample: the lines keep it when resent. */
        ic_timestamp(now_ms());
        read_load();
        read_cpu();
        read_disks();
        /* The writer's own health, to the same server: what it delivered,
         * refused, dropped and still holds (see README: reading them back). */
        ic_counters_line("ic_writer");
        ic_push();
        delivered = report(round, count);
        if (count != 0 && round == count) break;
        pause_for(interval);
    }
    return delivered ? 0 : 1;
}
