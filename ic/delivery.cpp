// The delivery loop of ic_push: the complete lines of the batch sent in one
// part or several (ic_split, and cut in two at a 413), to one server or,
// as ic_servers says, on to the next when one fails, or to every server at
// its own place in the batch; and what the batch (and the spool) keep.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "compress.h"
#include "connection.h"
#include "counters.h"
#include "exchange.h"
#include "ic.h"
#include "keepalive.h"
#include "pacing.h"
#include "proxy.h"
#include "random.h"
#include "resolve.h"
#include "servers.h"
#include "spool.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

bool one_line(long from, long to) { return memchr(output + from, '\n', static_cast<size_t>(to - from - 1)) == nullptr; }

// The end of the next part from `from`: as much as fits in `limit` bytes,
// cut at a line end; a first line longer than that goes alone.
long part_end(long from, long end, long limit) {
    if (end - from <= limit) return end;
    const void *nl = memrchr(output + from, '\n', static_cast<size_t>(limit));
    if (nl != nullptr) return static_cast<const char *>(nl) - output + 1;
    nl = memchr(output + from + limit, '\n', static_cast<size_t>(end - from - limit));
    return nl != nullptr ? static_cast<const char *>(nl) - output + 1 : end;
}

// The line end nearest the middle of a part of more than one line.
long middle_cut(long from, long to) {
    const long middle = from + (to - from) / 2;
    const void *before = memrchr(output + from, '\n', static_cast<size_t>(middle - from));
    const void *after = memchr(output + middle, '\n', static_cast<size_t>(to - 1 - middle));
    const long cut_before = before != nullptr ? static_cast<const char *>(before) - output + 1 : -1;
    const long cut_after = after != nullptr ? static_cast<const char *>(after) - output + 1 : -1;
    if (cut_before < 0) return cut_after;
    if (cut_after < 0) return cut_before;
    return middle - cut_before <= cut_after - middle ? cut_before : cut_after;
}

// The most line text a part to s may hold: ic_split's, and at most half
// the smallest part s refused as too large, the size its halves had. Just
// below that size a part would mostly be refused again, each time after an
// upload that a server such as influxd lets run for half a second.
long part_limit(const server &s) {
    long limit = split_max > 0 ? split_max : LONG_MAX;
    if (s.refused_size > 0 && s.refused_size / 2 < limit) limit = s.refused_size / 2;
    return limit;
}

// The first line of output[from, to) as a warning shows it: at most 32 bytes.
int shown_length(long from) { return static_cast<int>(std::min<size_t>(strcspn(output + from, "\n"), 32)); }

__attribute__((noinline, cold)) void warn_dropped_line(long from, long to) {
    say("warning: \"line refused as too large, dropped.\" bytes=%ld line=%.*s\n", to - from, shown_length(from),
        output + from);
}

// The requests a search by halves may take to isolate one line among
// `lines`, and in one push.
int isolating_allowance(long lines) { return 2 * (64 - __builtin_clzl(static_cast<unsigned long>(lines - 1) | 1)) + 8; }
constexpr int most_in_a_push = 64;

// The hunt for the lines that made a server refuse a whole part (a 400 or
// 422 that is no partial write): the refused part is cut in halves, as after
// a 413, and each half that is taken narrows where the bad line is, until
// it stands alone and is refused once more, and the rest is delivered. Its
// requests are bounded: 2 x log2(lines) + 8 to find each bad line, and 64
// in one push.
struct line_hunt {
    long region_end = 0;   // [done, region_end) is what is left of parts refused whole; 0: no hunt
    long suspect_end = 0;  // a bad line is in [done, suspect_end); 0: none known
    int allowed = 0;       // requests left to find the next bad line
    int used_in_push = 0;
    int status = 0;        // what the server refused the part with
    bool on() const { return region_end != 0; }
    // The end of the next part from `done`, while a bad line is known to be
    // in what follows: that range alone, or its first half.
    long next_end(long done) const {
        return one_line(done, suspect_end) ? suspect_end : middle_cut(done, suspect_end);
    }
    bool narrowing(long done) const { return suspect_end > done; }
    // A part [from, to) of more than one line refused whole: the bad line
    // is in it.
    void refused(long from, long to, int code) {
        if (!on()) allowed = isolating_allowance(line_ends(output + from, to - from));
        status = code;
        if (to > region_end) region_end = to;
        suspect_end = to;
    }
    void sent() {
        if (!on()) return;
        --allowed;
        ++used_in_push;
    }
    // A bad line found, up to `done`: the next in what is left gets an
    // allowance of its own.
    void line_found(long done) {
        suspect_end = 0;
        allowed = isolating_allowance(line_ends(output + done, region_end - done));
    }
    // The batch is done up to `done`.
    void passed(long done) {
        if (done >= suspect_end) suspect_end = 0;
        if (done >= region_end) region_end = 0;
    }
    bool out_of_requests() const { return allowed <= 0 || used_in_push >= most_in_a_push; }
};

// The halving after 413s, bounded as the hunt is: a server that answers 413
// to every size must not cost a request per line. From the first 413 until
// the batch is done past the part it refused, each request costs one of an
// allowance of 2 x log2(lines) + 8 (one afresh after each line dropped as
// too large), and at most 64 go in one push.
struct cut_budget {
    long region_end = 0;  // the end of the parts refused as too large; 0: none
    int allowed = 0;
    int used_in_push = 0;
    bool on() const { return region_end != 0; }
    void refused(long from, long to) {
        if (!on()) allowed = isolating_allowance(line_ends(output + from, to - from));
        if (to > region_end) region_end = to;
    }
    void sent() {
        if (!on()) return;
        --allowed;
        ++used_in_push;
    }
    void line_dropped(long done) {
        if (done < region_end) allowed = isolating_allowance(line_ends(output + done, region_end - done));
    }
    void passed(long done) {
        if (done >= region_end) region_end = 0;
    }
    bool out_of_requests() const { return allowed <= 0 || used_in_push >= most_in_a_push; }
};

// A single line refused as too large is so only when it is longer than a
// part the server took before, or than ic_split's parts, which the user
// made to fit: otherwise the server refuses every size.
bool too_large(const server &s, long bytes) {
    return (s.taken_size > 0 && bytes > s.taken_size) || (split_max > 0 && bytes > split_max);
}

__attribute__((noinline, cold)) void warn_refused_line(int status, long from) {
    say("warning: \"line refused, dropped.\" status=%d line=%.*s\n", status, shown_length(from), output + from);
}

__attribute__((noinline, cold)) void warn_hunt_given_up(long lines, long bytes) {
    say("warning: \"refused lines dropped, too many requests to find the bad ones.\" lines=%ld bytes=%ld\n", lines,
        bytes);
}

// " proxy=host:port" through a proxy (a failure may be the proxy's: both are
// named), "" without one.
std::string through_proxy() { return proxy_on() ? std::string(" proxy=") + proxy_text() : std::string(); }

// A failure at s that the next server covered: said, naming both.
__attribute__((noinline, cold)) void warn_covered(const server &s, const part_result &r, const server &next) {
    const host_port at(s), to(next);
    if (r.outcome < 0) {
        const int err = r.outcome == IC_PUSH_TIMED_OUT ? ETIMEDOUT : r.err;
        const char *why = r.why != nullptr ? r.why : failure_text(r.outcome);
        if (r.lookup_reason != nullptr) {
            say("warning: \"%s, the next server takes the part.\" reason=\"%s\" server=%s%s next=%s\n", why,
                r.lookup_reason, at.c_str(), through_proxy().c_str(), to.c_str());
        } else {
            say("warning: \"%s, the next server takes the part.\" errno=%d meaning=\"%s\" server=%s%s next=%s\n", why,
                err, strerror(err), at.c_str(), through_proxy().c_str(), to.c_str());
        }
    } else if (r.server_fault) {
        say("warning: \"server refuses every size, the next server takes the part.\" status=413 server=%s next=%s\n",
            at.c_str(), to.c_str());
    } else {
        say("warning: \"push refused for now, the next server takes the part.\" status=%d server=%s next=%s\n",
            r.outcome, at.c_str(), to.c_str());
    }
}

// What became of a stretch of the batch at one server, under
// IC_SERVERS_EVERY: up to `end` (with `end_lines` lines before it), taken,
// refused for good or lost to it. A line counts in the whole's counters
// once every server is done with it: delivered when all took it, dropped
// when any lost it, else refused.
enum fate_kind { fate_delivered = 0, fate_refused = 1, fate_dropped = 2 };
struct fate {
    long end;
    long end_lines;
    fate_kind kind;
};
std::vector<fate> fates[servers_most];

void record_fate(const server &s, long end, long end_lines, fate_kind kind) {
    std::vector<fate> &f = fates[index_of(s)];
    if (!f.empty() && f.back().kind == kind) {
        f.back().end = end;
        f.back().end_lines = end_lines;
    } else {
        f.push_back(fate{end, end_lines, kind});
    }
}

// What the parts of one push to one server came to.
struct delivery {
    long done = 0;          // the batch is delivered or refused for good up to here
    long lines_done = 0;    // its lines before `done`
    part_result stop;       // the part that stopped the push (outcome 0: none did)
    int first_failure = 0;  // the outcome of the first part not delivered
    int parts = 0;
    int last = 0;           // the outcome of the last part
    server *at = nullptr;   // the server the last part went to
};

// Sends output[from, sent_end) in parts (the batch's complete lines end at
// `complete`), beginning at server *s, until all of it is delivered or
// refused for good, or a part fails in a way that stops the push. A part
// that fails in a way that may heal goes at once to the next server that
// is not waiting, when `move_on` allows it (IC_SERVERS_FAILOVER and
// _SPREAD), and the push goes on there; each attempt on a server after
// which another could still be tried gets at most half the time left.
// Under IC_SERVERS_EVERY every part's fate at s is recorded. A part out of
// its share of the time fails as out of time, and the push has time left.
delivery deliver(server *s, long from, long lines_before, long sent_end, long complete, bool move_on) {
    delivery d;
    d.done = from;
    d.lines_done = lines_before;
    d.at = s;
    const bool every = servers_how == IC_SERVERS_EVERY;
    bool tried[servers_most] = {};
    tried[index_of(*s)] = true;
    // The lines of the part [d.done, end), and the part done with.
    auto lines_to = [&](long end) { return lines_of(d.done, end, d.lines_done, complete); };
    auto passed = [&](long end, long lines, fate_kind kind) {
        if (kind == fate_delivered) {
            count_server_delivered(*s, lines, end - d.done);
        } else {
            count_server_refused(*s, lines, end - d.done);
        }
        if (!every) {
            if (kind == fate_delivered) {
                count_delivered(lines, end - d.done);
            } else {
                count_refused(lines, end - d.done);
            }
        }
        d.done = end;
        d.lines_done += lines;
        if (every) record_fate(*s, d.done, d.lines_done, kind);
    };
    long half_end = 0;   // after a 413 or a part refused whole: the end of its first half, sent next
    long again_end = 0;  // after a failure the next server covers: the part it gets
    line_hunt hunt;
    cut_budget cuts;
    while (d.done < sent_end) {
        const long end = again_end != 0              ? again_end
                         : half_end != 0             ? half_end
                         : hunt.narrowing(d.done) ? hunt.next_end(d.done)
                                                  : part_end(d.done, hunt.on() ? hunt.region_end : sent_end, part_limit(*s));
        half_end = again_end = 0;
        if (hunt.on() && hunt.out_of_requests()) {
            const long lines = lines_to(hunt.region_end);
            warn_hunt_given_up(lines, hunt.region_end - d.done);
            if (d.first_failure == 0) d.first_failure = hunt.status;
            passed(hunt.region_end, lines, fate_refused);
            hunt.passed(d.done);
            continue;
        }
        hunt.sent();
        cuts.sent();
        // While another server could take the part, this one may not take
        // the whole time limit.
        const long long left = time_left();
        const bool share = move_on && left > 0 && servers_left(*s, tried, clock_ms()) > 0;
        part_result r;
        {
            std::optional<step_limit> half;
            if (share) half.emplace(static_cast<long>(left / 2));
            r = send_part(*s, d.done, end);
        }
        if (r.outcome >= 200 && r.outcome <= 299) {
            ++d.parts;
            d.last = r.outcome;
            if (s->taken_size == 0 || end - d.done < s->taken_size) s->taken_size = end - d.done;
            s->counted.last_status = r.outcome;
            passed(end, lines_to(end), fate_delivered);
            hunt.passed(d.done);
            cuts.passed(d.done);
            continue;
        }
        if (r.outcome == 413 && !r.by_proxy) {
            if (s->refused_size == 0 || end - d.done < s->refused_size) s->refused_size = end - d.done;
            const bool single = one_line(d.done, end);
            if ((cuts.on() && cuts.out_of_requests()) || (single && !too_large(*s, end - d.done))) {
                r.server_fault = true;  // held as a failure that may heal, and the server's wait starts
            } else if (!single) {
                ++d.parts;
                d.last = r.outcome;
                cuts.refused(d.done, end);
                half_end = middle_cut(d.done, end);
                continue;
            } else {
                warn_dropped_line(d.done, end);
                cuts.line_dropped(end);
            }
        }
        s->counted.last_status = r.outcome;
        // At a failure that may heal, the next server that is not waiting
        // gets the same part at once, and the push goes on there.
        if (move_on && may_heal(r) && !timed_out()) {
            server *next = next_server(*s, tried, clock_ms());
            if (next != nullptr) {
                warn_covered(*s, r, *next);
                after_attempt(*s, true, r.outcome == 429 || r.outcome == 503 ? r.reason.retry_after_ms : -1);
                ++s->counted.pushes_failed;
                tried[index_of(*next)] = true;
                s = next;
                d.at = s;
                ++s->counted.pushes;
                look_up_again_if_due(*s);
                again_end = end;
                continue;
            }
        }
        ++d.parts;
        d.last = r.outcome;
        // A part refused whole for some line in it: InfluxDB 2.x and others
        // refuse a request for its first bad line, where 1.x stores the good
        // ones and says "partial write".
        const bool whole_part_refused =
            (r.outcome == 400 || r.outcome == 422) && !r.reason.partial_write && !r.by_proxy && !r.plain_to_tls;
        if (whole_part_refused && !one_line(d.done, end)) {
            hunt.refused(d.done, end, r.outcome);
            continue;  // its first half goes next, while the hunt has requests left
        }
        if (whole_part_refused && hunt.on()) {
            warn_refused_line(r.outcome, d.done);
            hunt.line_found(end);
        }
        if (d.first_failure == 0) d.first_failure = r.outcome;
        if (r.outcome < 0 || may_heal(r) || (hold_max > 0 && mendable(r))) {
            d.stop = r;
            break;
        }
        passed(end, lines_to(end), fate_refused);  // refused for good: dropped, and the next part still goes
        hunt.passed(d.done);
        cuts.passed(d.done);
    }
    return d;
}

// The push's outcome from what its parts came to.
int outcome_of(const delivery &d) { return d.first_failure != 0 ? d.first_failure : d.parts == 1 ? d.last : 204; }

// Says what became of a push that stopped at d.stop at server s, with
// `kept` bytes held after it.
void warn_stopped(const server &s, const delivery &d, bool keep, long kept) {
    const int outcome = d.stop.outcome;
    const host_port at(s);
    if (outcome < 0) {
        const int err = outcome == IC_PUSH_TIMED_OUT ? ETIMEDOUT : d.stop.err;
        const char *why = d.stop.why != nullptr ? d.stop.why : failure_text(outcome);
        const char *kept_text = keep ? ", batch kept" : "";
        char kept_field[32] = "";
        if (keep) snprintf(kept_field, sizeof kept_field, " kept=%ld", kept);
        if (d.stop.lookup_reason != nullptr) {
            say("warning: \"%s%s.\" reason=\"%s\" server=%s%s%s\n", why, kept_text, d.stop.lookup_reason, at.c_str(),
                through_proxy().c_str(), kept_field);
        } else {
            say("warning: \"%s%s.\" errno=%d meaning=\"%s\" server=%s%s%s\n", why, kept_text, err, strerror(err),
                at.c_str(), through_proxy().c_str(), kept_field);
        }
    } else if (d.stop.server_fault) {
        // One warning for the push, however many 413s it met.
        say("warning: \"server refuses every size: %s.\" status=413 server=%s kept=%ld\n",
            keep ? "batch kept" : "lines dropped", at.c_str(), kept);
    } else if (keep && (outcome == 401 || outcome == 403)) {
        say("warning: \"authorization failed: check the credentials, batch kept.\" status=%d server=%s kept=%ld\n",
            outcome, at.c_str(), kept);
    } else if (keep && outcome == 404) {
        say("warning: \"database not found: batch kept.\" status=404 server=%s kept=%ld\n", at.c_str(), kept);
    } else if (keep && several_servers()) {
        say("warning: \"push refused for now, batch kept.\" status=%d kept=%ld server=%s\n", outcome, kept, at.c_str());
    } else if (keep) {
        say("warning: \"push refused for now, batch kept.\" status=%d kept=%ld\n", outcome, kept);
    }
}

// The wait that a stopped push starts at s, and the count it sets back.
void pace(server &s, const delivery &d) {
    const part_result &stop = d.stop;
    const bool failed = stop.outcome != 0 && held_by_hold(stop);
    const bool retry_status = stop.outcome == 429 || stop.outcome == 503;
    after_attempt(s, failed, failed && retry_status ? stop.reason.retry_after_ms : -1);
}

// The batch's complete lines, all sent to one server (on to the next when
// one fails): removes what the push is done with, keeping (with ic_hold,
// after a failure that may heal or that a person can mend) the part that
// stopped it and the rest, and what ic_drain left unsent, and says what
// became of it.
void settle(const delivery &d, long complete, long sent_end) {
    server &s = *d.at;
    const int outcome = d.stop.outcome;
    const bool keep = outcome != 0 && hold_max > 0 && held_by_hold(d.stop);
    long gone_lines = d.lines_done;
    if (!keep) {  // what a failure left undelivered, not held
        const long lines = lines_of(d.done, sent_end, d.lines_done, complete);
        count_dropped_lines(lines, sent_end - d.done);
        if (outcome != 0) count_server_dropped(s, lines, sent_end - d.done);
        gone_lines += lines;
    }
    drop_front(keep ? d.done : sent_end, gone_lines);
    long kept = complete - (keep ? d.done : sent_end);
    if (kept > 0) kept -= drop_oldest_lines(hold_max, kept);
    if (spool_on()) spool_after_push(complete, kept);
    pace(s, d);
    warn_stopped(s, d, keep, kept);
}

void forget_fates(long front, long front_lines);

// The whole's counters for the batch's first `front` bytes (`front_lines`
// lines), which every server is done with: each stretch by its fates at
// every server, which are then forgotten up to there.
void count_leaving(long front, long front_lines) {
    size_t at[servers_most] = {};
    long from = 0, from_lines = 0;
    while (from < front) {
        // The next end of a stretch at any server, and the worst fate of
        // [from, it) among them.
        long end = front, end_lines = front_lines;
        int worst = fate_delivered;
        for (int i = 0; i < server_count; ++i) {
            const std::vector<fate> &f = fates[i];
            while (at[i] < f.size() && f[at[i]].end <= from) ++at[i];
            if (at[i] == f.size()) continue;
            if (f[at[i]].end < end) {
                end = f[at[i]].end;
                end_lines = f[at[i]].end_lines;
            }
            worst = std::max(worst, static_cast<int>(f[at[i]].kind));
        }
        const long lines = end_lines - from_lines, bytes = end - from;
        if (worst == fate_delivered) {
            count_delivered(lines, bytes);
        } else if (worst == fate_refused) {
            count_refused(lines, bytes);
        } else {
            count_dropped_lines(lines, bytes);
        }
        from = end;
        from_lines = end_lines;
    }
    forget_fates(front, front_lines);
}

// The batch's first `front` bytes (`front_lines` lines) have left it: the
// fates recorded for them go, and the rest move to its new start.
void forget_fates(long front, long front_lines) {
    for (int i = 0; i < server_count; ++i) {
        std::vector<fate> &f = fates[i];
        size_t k = 0;
        while (k < f.size() && f[k].end <= front) ++k;
        f.erase(f.begin(), f.begin() + static_cast<long>(k));
        for (fate &x : f) {
            x.end -= front;
            x.end_lines -= front_lines;
        }
    }
}

// Server s loses the batch's lines from its place up to `to` (`to_lines`
// lines before it): not held for it, or dropped over ic_hold's limit.
void lose_for(server &s, long to, long to_lines) {
    if (s.done >= to) return;
    count_server_dropped(s, to_lines - s.done_lines, to - s.done);
    s.done = to;
    s.done_lines = to_lines;
    record_fate(s, s.done, s.done_lines, fate_dropped);
}

// Over ic_hold's limit, under IC_SERVERS_EVERY, the oldest of the batch's
// first `complete` bytes go: dropped in the whole's counters (some server
// lacked them), and for each server that lacked them. Returns the bytes.
long drop_oldest_for_every(long complete) {
    if (hold_max <= 0) return 0;
    long dropped_lines = 0;
    const long dropped = drop_oldest_lines(hold_max, complete, &dropped_lines);
    if (dropped == 0) return 0;
    for (int i = 0; i < server_count; ++i) {
        server &s = servers[i];
        if (s.done < dropped) {
            count_server_dropped(s, dropped_lines - s.done_lines, dropped - s.done);
            s.done = dropped;
            s.done_lines = dropped_lines;
        }
        s.done -= dropped;
        s.done_lines -= dropped_lines;
    }
    forget_fates(dropped, dropped_lines);
    return dropped;
}

// IC_SERVERS_EVERY: every server in list order gets what it has not taken
// yet (within its drain budget), each within the push's time limit, one that
// does not answer taking at most its share of what is left; a server in its
// wait gets nothing, and keeps its place. The batch keeps a line until every
// server is done with it. Returns the push's outcome: 204 when every server
// took all it was sent, else that of the first that did not.
int deliver_every(long complete) {
    const long complete_lines = output_lines;
    int status = 0;
    int busy = 0;  // servers with lines to take and not waiting, still to go
    const long long now = clock_ms();
    for (int i = 0; i < server_count; ++i) busy += servers[i].done < complete && !waiting(servers[i], now);
    for (int i = 0; i < server_count; ++i) {
        server &s = servers[i];
        if (s.done >= complete) continue;
        ++s.counted.pushes;
        if (waiting(s, now)) {
            ++s.counted.pushes_deferred;
            if (hold_max <= 0) lose_for(s, complete, complete_lines);  // nothing keeps its lines
            continue;
        }
        look_up_again_if_due(s);
        const long budget = drain_budget();
        const long sent_end = budget > 0 ? part_end(s.done, complete, budget) : complete;
        const long sent_end_lines = sent_end == complete ? complete_lines : s.done_lines + line_ends(output + s.done, sent_end - s.done);
        delivery d;
        {
            const long long left = time_left();
            std::optional<step_limit> share;
            if (left > 0 && busy > 1) share.emplace(static_cast<long>(left / busy));
            d = deliver(&s, s.done, s.done_lines, sent_end, complete, false);
        }
        --busy;
        const int outcome = outcome_of(d);
        if (outcome < 200 || outcome > 299) {
            ++s.counted.pushes_failed;
            if (status == 0) status = outcome;
        }
        const bool keep = d.stop.outcome != 0 && hold_max > 0 && held_by_hold(d.stop);
        s.done = d.done;
        s.done_lines = d.lines_done;
        if (d.stop.outcome != 0 && !keep) lose_for(s, sent_end, sent_end_lines);
        pace(s, d);
        if (d.stop.outcome != 0) warn_stopped(s, d, keep, complete - s.done);
    }
    // What every server is done with leaves the batch.
    long front = complete, front_lines = complete_lines;
    for (int i = 0; i < server_count; ++i) {
        if (servers[i].done < front) {
            front = servers[i].done;
            front_lines = servers[i].done_lines;
        }
    }
    count_leaving(front, front_lines);
    drop_front(front, front_lines);
    for (int i = 0; i < server_count; ++i) {
        servers[i].done -= front;
        servers[i].done_lines -= front_lines;
    }
    long kept = complete - front;
    if (kept > 0) kept -= drop_oldest_for_every(kept);
    if (spool_on()) spool_after_push(complete, kept);
    return status != 0 ? status : 204;
}

// A push within a wait: nothing is sent, nothing said; the batch stays
// held, within its limit (without ic_hold, where several servers wait, its
// lines are lost as a failed push's are). The spool file gets the lines it
// lacks, flushed, so that a crash during the wait loses none.
void defer(long complete) {
    push_status = IC_PUSH_DEFERRED;
    ++counted.pushes_deferred;
    for (int i = 0; i < server_count; ++i) {
        ++servers[i].counted.pushes;
        ++servers[i].counted.pushes_deferred;
    }
    if (hold_max <= 0) {
        const long lines = output_lines;
        count_dropped_lines(lines, complete);
        for (int i = 0; i < server_count; ++i) {
            if (servers_how == IC_SERVERS_EVERY) {
                lose_for(servers[i], complete, lines);
                servers[i].done = servers[i].done_lines = 0;
            }
            fates[i].clear();
        }
        drop_front(complete, lines);
        say("warning: \"every server waits, lines dropped.\" lines=%ld bytes=%ld\n", lines, complete);
        return;
    }
    if (spool_on()) spool_before_push(complete);
    const long dropped = servers_how == IC_SERVERS_EVERY && several_servers() ? drop_oldest_for_every(complete)
                                                                              : drop_oldest_lines(hold_max, complete);
    if (dropped != 0 && spool_on()) spool_after_push(complete, complete - dropped);
}

}  // namespace

void reset_state() {
    close_kept_connections(true);  // first: their TLS may still speak on them
    tls_reset();
    keepalive_reset();
    pacing_reset();
    counters_reset();
    spool_reset();
    resolve_reset();
    release_gzip();
    connection_reset();
    exchange_reset();
    for (std::vector<fate> &f : fates) f.clear();
    servers_reset();
    reset_client_state();
}

}  // namespace ic

using namespace ic;

extern "C" {

void ic_push(void) {
    const long complete = complete_length();
    if (complete == 0) return;
    if (servers[0].influx_port == 0) error("influx port is not set, bailing out");
    ++counted.pushes;
    const bool every = servers_how == IC_SERVERS_EVERY && several_servers();
    long long wait_ms;
    if (push_deferred(wait_ms, every ? complete : 0)) {
        if (debug) say("ic_push() size=%ld deferred, %lld ms left\n", complete, wait_ms);
        defer(complete);
        return;
    }
    if (debug) say("ic_push() size=%ld\n", complete);
    start_deadline(push_timeout);  // for the whole push: spool, lookup, every part and its compression
    if (spool_on()) spool_before_push(complete);
    server *first = every ? &servers[0] : first_server(clock_ms());
    if (first == nullptr) first = &servers[0];  // not deferred: one server outside ic_hold waits for nothing
    if (!every) look_up_again_if_due(*first);
    if (bucket_name.len != 0 && userpw_given != 0 && token.len == 0 && basic_auth == 0 && bucket_warned == 0) {
        bucket_warned = 1;
        say("warning: \"ic_bucket sends no u= or p=: give the credentials by ic_token or ic_basic_auth.\"\n");
    }
    if (every) {
        push_status = deliver_every(complete);
    } else {
        // The servers this push found in their waits.
        const long long now = clock_ms();
        for (int i = 0; i < server_count && several_servers(); ++i) {
            if (!waiting(servers[i], now)) continue;
            ++servers[i].counted.pushes;
            ++servers[i].counted.pushes_deferred;
        }
        ++first->counted.pushes;
        next_push_in_rotation();
        // ic_drain: the oldest lines first, at most its budget (a longer first
        // line alone); the rest stays held and goes first next time.
        const long budget = drain_budget();
        const long sent_end = budget > 0 ? part_end(0, complete, budget) : complete;
        const delivery d = deliver(first, 0, 0, sent_end, complete, several_servers());
        push_status = outcome_of(d);
        if (push_status < 200 || push_status > 299) ++d.at->counted.pushes_failed;
        settle(d, complete, sent_end);
    }
    if (push_status < 200 || push_status > 299) ++counted.pushes_failed;
}

int ic_push_status(void) { return push_status; }

}  // extern "C"
