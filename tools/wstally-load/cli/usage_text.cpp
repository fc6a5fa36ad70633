// --help: every option of a load run, "watch" and "merge", with defaults, the threshold
// grammar and the exit statuses; "watch --help" and "merge --help" show their own part.
#include "cli/command_line.hpp"

namespace wsload {
namespace {

// Shared by "watch --help" and the full help, so it must read well in both. A raw string keeps
// line breaks and quotes as typed, but a closing parenthesis directly followed by a double quote
// would end it early. The --timeout wording gives one value three limits: with 1s, 1 s to connect,
// 1 s for the first count and 3 s of silence; with the default 5s, these are 5 s, 2 s and 5 s.
const char* const watchPart =
    R"(watch: subscribes to each server's /ws-count and prints a line a second: the time, every
count (labelled with its whole URL), their total and how many servers it covers, e.g.
"2026-01-02T03:04:05Z ws://10.0.0.1:8080/ws-count=5 ws://10.0.0.2:8080/ws-count=down(12s)
total=5 up=1/2". A URL given twice is watched once. A server that is down is retried with
back-off (1 s doubling to 10 s); a URL that is not a count endpoint (refuses the upgrade,
sends something else than {"count":N}, or, as /ws does, nothing within 2 s of the upgrade
or before watch ends), or whose TLS handshake fails (a certificate not trusted or for
another name), is an error, shown as "error" and said once on standard error (exit
status 1 at the end).
  --for DURATION        stop after this long (default: until SIGINT or SIGTERM)
  --timeout DURATION    limit for connecting to each server (default 5s), and for the
                        first count after the upgrade when shorter than 2s; a server
                        that sends no count for this long (at least 3s: it counts every
                        second) is down, as when its host or the path to it goes silent
  --json                one JSON object a second instead of the line
  --metrics ADDR        serve Prometheus metrics at http://ADDR/metrics:
                        wstally_connections{target}, wstally_up{target},
                        wstally_fleet_connections (the sum over the servers that are up)
  -H, --header 'Name: value'  an extra header in every subscription request (repeatable;
                        "Host: ..." replaces the URL's host)
  --insecure            wss:// without checking the server's certificate
  --ca FILE             wss:// trusting the PEM certificates in FILE (default: the system's)
)";

// The statuses start in column 13, after two spaces and a padded name, and continuation lines are
// indented by twelve. The load run's and merge's entries use the same columns, so the three line
// up as one table in the full help. The first line looks shifted in the source because the code's
// indentation and the opening of the raw string are not part of the text.
const char* const watchExit =
    R"(  watch     0 when it ends by --for or a signal; 1 a URL that is not a count endpoint or
            whose TLS handshake fails; 2 a usage error; 3 it could not start (a host that
            does not resolve, TLS set-up failed, the --metrics address).
)";

// Also used in both places. It ends with a line break but no blank line, so whoever appends it
// adds the separation. The options common to a load run are only named here; their description is
// in the load run's text, which "merge --help" does not print.
const char* const mergePart =
    R"(merge: combines the --json outputs of runs made at the same time (from several machines,
say) into one summary: counts and histograms add up exactly; "connections" is the sum of
each run's most open at once; the server's count of runs against the same count URLs is
taken once. Segments (--segment) merge only with the other segments of their run, each
once and none missing (exit status 3 names a segment missing), lined up on the planned
start; the report draws each segment's open connections beside the total. The sum is
judged by the runs' own thresholds when they agree (else give --threshold, which replaces
them). One run merges into itself, figure for figure. A run given twice (the same file,
or a copy) is refused.
  --json, --report FILE.html, --threshold T   as for a load run
)";

// Kept apart from mergePart because the full help prints the descriptions of all commands before
// the exit statuses of any.
const char* const mergeExit =
    R"(  merge     0 every threshold passed; 1 a threshold failed (or a run was interrupted or
            incomplete); 2 a usage error (a bad command line, a report that cannot be
            created, runs judged by different thresholds without --threshold); 3 an input
            that cannot be read, is not a summary, or is given twice, segments that are not
            one whole run, or the report could not be written after merging.
)";

} // namespace

// Watch and merge return early with their own part; any other topic falls through to the full
// help. The text is returned, not printed, so the caller decides which stream it goes to. The
// order in the full help is load options, metrics, output options, watch, merge, then the exit
// statuses of all three.
std::string usageText(CommandKind topic)
{
    // The first piece has to be a std::string: adding two character pointers does not compile.
    // watchPart already ends its last line, so the line break before "Exit status:" makes a blank
    // line.
    if (topic == CommandKind::watch)
        return std::string("Usage: wstally-load watch [options] ws://HOST:PORT/ws-count...   (or wss://)\n\n") +
               watchPart + "\nExit status:\n" + watchExit;
    // Laid out as for watch: usage line, description, blank line, statuses.
    if (topic == CommandKind::merge)
        return std::string("Usage: wstally-load merge [options] RUN.json...\n\n") + mergePart + "\nExit status:\n" +
               mergeExit;
    // This is plain text, not a format string, so % needs no doubling. Defaults, limits and
    // examples are typed by hand, and a change in the code must be repeated here. The three
    // default thresholds, for instance, restate defaultThresholds(), the --source forms restate
    // parseSourceList(), and the default of --run-id restates runIdOf(). The piece stops right
    // after "Metrics:" and a line break so that the generated list can follow directly.
    std::string text = R"(Usage: wstally-load [options] ws://HOST:PORT/PATH...   (or wss://)
       wstally-load watch [options] ws://HOST:PORT/ws-count...
       wstally-load merge [options] RUN.json...
       wstally-load --version

Opens WebSocket connections to the URL (or spread over several URLs), holds them, then
closes them, and reports how many were reached, how fast, the handshake (and ping)
latencies and how each connection ended. The exit status is the verdict: 0 when every
threshold passed (see "Exit status" below).

Load:
  --connections N       connections to open (default 1000)
  --rate R              at most R new connections in any one-second window (R rounded
                        up; at least one per worker process), started evenly, never in
                        bursts to catch up (default: unlimited)
  --inflight K          at most K handshakes at once (default 500)
  --hold DURATION       hold the connections this long once opened, e.g. 500ms, 10s, 2m
                        (default: until SIGINT or SIGTERM, which end the run as
                        interrupted)
  --stages LIST         instead of the three above: stages DURATION:OPEN, e.g.
                        30s:10000,5m:10000,30s:0 ramps to 10000 open connections over 30 s,
                        holds them 5 min, then closes them over 30 s; the number open moves
                        linearly within a stage. Connections that fail or drop are not
                        replaced. At a peak (a stage that a falling one follows) the
                        stages' clock waits until the handshakes the peak asked for have
                        ended, each within --timeout; after the last stage, likewise,
                        then the rest are closed.
  --close MODE          graceful: a close frame (1000), then wait for the server's answer;
                        abort: a TCP reset (default graceful)
  --close-timeout D     how long a graceful close waits for the answer (default 2s)
  --ping-interval D     while holding, a ping on each connection every D; each pong's round
                        trip is measured like the handshake
  --send-interval D     while holding, a text message on each connection every D
  --message-size BYTES  size of those messages (default 32)
  --spread W1,W2,...    with several URLs: their weights, one per URL (default: equal);
                        3,1 sends three connections to the first for one to the second
  --source LIST         local addresses to spread connections over evenly: a range
                        127.0.0.1-127.0.0.40 or a list 127.0.0.2,127.0.0.3
  --procs auto|K        worker processes (default auto: as many as the open-file
                        limit requires)
  --timeout DURATION    limit for each connect and handshake (default 5s)

One run from many hosts (merge their --json outputs into one verdict):
  --segment I/N         run the I-th of N shares of the run: --connections, --rate and
                        every --stages level split exactly over N (the remainder to the
                        lowest segments); hold, closing, ping and message settings apply to
                        each as written; --inflight, --procs and --source stay this host's
  --start-at TIME       set everything up first, then start at TIME (RFC 3339, e.g.
                        2026-12-18T03:04:05Z, or Unix seconds): the timeline counts from
                        it; a time already past when the run is ready opens nothing (exit
                        status 3); a clock that does not say it is synchronised is warned of
  --run-id ID           the run's id in the JSON (default: from the start time and the
                        settings); the segments of one run share it

Request:
  -H, --header 'Name: value'  an extra header in every handshake request (repeatable;
                        "Host: ..." replaces the URL's host)
  --origin ORIGIN       an Origin header, as a browser sends
  --subprotocol NAME    ask for this subprotocol (Sec-WebSocket-Protocol); a server that
                        picks another fails the handshake
  --insecure            wss:// without checking the server's certificate
  --ca FILE             wss:// trusting the PEM certificates in FILE (default: the system's)

Verdict:
  --threshold 'METRIC OP VALUE[UNIT]'  a pass criterion (repeatable). OP is <, <=, >, >= or
                        ==; UNIT is ms or s for times (ms when left out) and % for counts
                        (a share of the attempts, the target or the opened connections);
                        setup_rate takes none. Another unit (50us, 1000/s) is refused.
                        Three defaults always apply: connections==100% (the most open at
                        once reached the target: --connections, or the top --stages
                        level, which a healthy server reaches with any stages), failures==0
                        and dropped==0, each unless a --threshold names its metric (so
                        'connections>=99%' relaxes the first, 'dropped<=10' the last).
                        server_count sets the server's count (--watch) at the run's peak
                        against this run's connections open when that count came; without
                        a threshold on it a disagreement is a warning in the summary.
                        Examples: 'dropped<=10' 'handshake_p99<50ms' 'failures<0.1%'
                        'server_count==100%'.
                        Metrics:
)";
    // The list is generated from the metric catalogue, the same one parseThreshold() looks names
    // up in, so the help names the metrics that are accepted without a second list to maintain.
    // Each entry ends with its own line break and brings its own indentation.
    text += thresholdMetricsHelp();
    // The line break right after the opening parenthesis is part of the text: the metric list has
    // ended its last line, so this one leaves a blank line before "Output:". The two forms of
    // --watch described here are the flag that may take a value after "=" only. Its comma list is
    // what splitUrlList() takes apart, which is why a URL's query may contain commas.
    text += R"(
Output:
  --watch               also show the server's count, read from each target server's
                        /ws-count (with the run's -H, --ca and --insecure); the summary
                        gives it at the run's peak beside this run's own open count at
                        the moment it came, and how many count URLs answered
  --watch=URL[,URL...]  read it from these count URLs instead, summed (repeatable): behind
                        a load balancer, each instance's, e.g.
                        --watch=ws://10.0.0.1:8081/ws-count,ws://10.0.0.2:8081/ws-count
  --json                print the summary as one JSON object (with the run's metadata and
                        the latency histograms, which "merge" combines)
  --json-lines FILE     write one JSON object per second during the run to FILE, and one
                        for its end; "-" for standard output (the summary follows)
  --report FILE.html    write a self-contained HTML page with charts of the run
  --metrics ADDR        serve the run's figures to Prometheus at http://ADDR/metrics,
                        e.g. 127.0.0.1:9464 (wstally_load_open, _opened_total,
                        _failed_total{target,kind}, _dropped_total, _handshake_seconds ...)
  --metrics-linger D    after the run, keep serving its final figures until one more
                        scrape, for at most D (default 5s; 0: stop with the run)
  --version             print the version
  -h, --help            print this help

Latencies are kept in a histogram with buckets at most 1/128 (0.8%) of their value wide
(exact below 256 us) and shown to three significant digits. The set-up rate is handshakes
completed per second: in the summary over the time from the start to the last handshake,
live and in the report over the last 1 s.

)";
    // The text before it ends with an empty line, so the description can be appended as it is.
    text += watchPart;
    // watchPart ends with a single line break; this second one makes the blank line between the
    // two commands.
    text += "\n";
    text += mergePart;
    // Starts with a line break of its own, which separates it from mergePart, so none is added in
    // between. Only the load run's statuses are written here. The piece must end with a line break
    // and no blank line, because the entries for the other two commands continue the same table.
    text += R"(
Exit status:
  load run  0 every threshold passed; 1 a threshold failed; 2 a usage error (a bad command
            line, or a --report or --json-lines file that cannot be created); 3 the run
            could not be made or its figures are incomplete (a host that does not resolve,
            TLS set-up failed, the --metrics address cannot be listened on, no worker could
            be started, a --start-at time that had passed when the run was ready, a worker
            that ended without its final report, the report could not be written after the
            run); 130 after SIGINT, 143 after SIGTERM: the run closes
            its connections, prints its summary and fails as interrupted (a second signal
            ends the closing at once, "aborted by a second interrupt").
)";
    // The same fragments close the help of each single command, so a status reworded there changes
    // in both outputs at once. They carry no heading of their own and rely on the "Exit status:"
    // line above.
    text += watchExit;
    text += mergeExit;
    return text;
}

} // namespace wsload
