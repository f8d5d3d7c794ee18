// morvu-peer: runs one loopback test peer from the command line.
//   morvu-peer http DIR [--port N] [--throttle BPS] [--stall-after BYTES]
//                       [--close-after BYTES] [--header-delay MS] [--no-length]
//                       [--tls] [--no-close-notify] [--partial-length BYTES]
//                       [--ignore-ranges]
//   morvu-peer live-flv FILE [--port N] [--path /live.flv] [--burst MS] [--lead MS]
//   morvu-peer udp-ts FILE PORT [--rate BPS] [--loop] [--seconds N]
//   morvu-peer udp-relay TARGET_PORT [--port N] [--seed N] [--loss P] [--delay MS]
//                       [--jitter MS] [--reorder P] [--reorder-gap N]
//                       [--back-loss P] [--back-delay MS] [--back-jitter MS]
//     (--loss/--delay/... apply towards the target, --back-* towards the
//     client; P in percent)
//   morvu-peer srt (--listen PORT | --call PORT | --rendezvous PORT [--port N])
//                       [--host H] [--file TS] [--rate BPS]
//                       [--messages N] [--version 0xVVVVVV] [--latency MS] [--peer-latency MS]
//                       [--streamid S] [--smoother S] [--mss N] [--isn N] [--silent] [--reject]
//                       [--wrong-isn] [--answer-mss N] [--drop-answers N] [--ack-beyond]
//                       [--probe-delay MS] [--nostreamid] [--flood N] [--never-send I]
//                       [--log FILE] [--instances N] [--cookie N] [--varied-lengths]
//                       [--filter TEXT] [--fec-payload N] [--drop I,J,...] [--drop-every N]
//                       [--drop-phase K] [--drop-until MS] [--nak-delay MS]
//     (--rate in bits/s of payload; without --file, numbered pattern
//     messages; --instances N runs N peers on PORT, PORT+1, ...;
//     --rendezvous PORT meets the other side at PORT from own --port;
//     --filter offers e.g. fec,cols:10,rows:1,arq:onreq and sends parity
//     when agreed; --drop* hold messages back on their first send, so only
//     parity or a NAK repairs them; --nak-delay holds re-sends back)
// Common: [--seconds N] ends the peer after N seconds (default: until
// interrupted, 10 s for udp-ts).
#include "http_peer.hpp"
#include "live_flv_peer.hpp"
#include "srt_peer.hpp"
#include "udp_relay.hpp"
#include "udp_ts_peer.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// sig_atomic_t with volatile is what a signal handler may portably write. The handler does nothing
// else; run_until notices the change at its next poll.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Prints to stderr and gives 2, so main can return the call directly. Exit code 1 is kept for
// errors raised while running and for failed SRT peers.
int usage()
{
    std::fprintf(stderr,
                 "usage: morvu-peer http DIR [--port N] [--throttle BPS] [--stall-after BYTES]\n"
                 "                  [--close-after BYTES] [--header-delay MS] [--no-length] [--tls]\n"
                 "                  [--no-close-notify] [--partial-length BYTES] [--ignore-ranges] [--seconds N]\n"
                 "       morvu-peer live-flv FILE [--port N] [--path P] [--burst MS] [--lead MS] [--seconds N]\n"
                 "       morvu-peer udp-ts FILE PORT [--rate BPS] [--loop] [--seconds N]\n"
                 "       morvu-peer udp-relay TARGET_PORT [--port N] [--seed N] [--loss P] [--delay MS]\n"
                 "                  [--jitter MS] [--reorder P] [--reorder-gap N] [--back-loss P]\n"
                 "                  [--back-delay MS] [--back-jitter MS] [--seconds N]\n"
                 "       morvu-peer srt (--listen PORT | --call PORT | --rendezvous PORT [--port N])\n"
                 "                  [--host H] [--file TS] [--rate BPS]\n"
                 "                  [--messages N] [--version 0xVVVVVV] [--latency MS] [--peer-latency MS]\n"
                 "                  [--streamid S] [--smoother S] [--mss N] [--isn N] [--silent] [--reject]\n"
                 "                  [--wrong-isn] [--answer-mss N] [--drop-answers N] [--ack-beyond]\n"
                 "                  [--probe-delay MS] [--nostreamid] [--flood N] [--never-send I]\n"
                 "                  [--log FILE] [--instances N] [--cookie N] [--varied-lengths]\n"
                 "                  [--filter TEXT] [--fec-payload N] [--drop I,J,...] [--drop-every N]\n"
                 "                  [--drop-phase K] [--drop-until MS] [--nak-delay MS] [--seconds N]\n");
    return 2;
}

// Flags: "--name value" pairs and bare switches.
bool parse_flags(int argc, char **argv, int from, std::map<std::string, std::string> &flags)
{
    // A name that is missing here is taken as a "--name value" flag and swallows the argument
    // after it, so each new bare switch must be listed. Unknown names are stored without
    // complaint.
    static const char *switches[] = {"--no-length", "--loop",       "--tls",    "--no-close-notify", "--ignore-ranges",
                                     "--silent",    "--reject",     "--wrong-isn", "--ack-beyond",   "--nostreamid",
                                     "--varied-lengths"};
    for (int i = from; i < argc; i++) {
        std::string a = argv[i];
        // Stray positional text is refused. A value is consumed together with its name below, so
        // it never reaches this test and may itself begin with a dash, as in "--isn -5".
        if (a.rfind("--", 0) != 0)
            return false;
        bool sw = false;
        for (const char *s : switches)
            sw = sw || a == s;
        if (sw) {
            flags[a] = "1";
        } else if (i + 1 < argc) {
            // The next argument is taken unseen: "--port --tls" stores "--tls" as the port text
            // and leaves TLS off. A repeated flag keeps its last value.
            flags[a] = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The default applies only when the flag is absent. atoll reads decimal digits up to the first
// other character, so "12ab" gives 12 and "0x10" gives 0.
long long num(const std::map<std::string, std::string> &f, const char *k, long long def)
{
    auto it = f.find(k);
    return it == f.end() ? def : std::atoll(it->second.c_str());
}

// Blocks the calling thread until a signal, the deadline or done() ends the wait, looking every 50
// ms. Zero or negative seconds mean no deadline. done runs on this thread, so it may use the
// caller's locals.
void run_until(long long seconds, const std::function<bool()> &done = {})
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end) && !(done && done()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Builds one option set from the flags, starts the peers, waits and reports. It relies on main
// having checked that exactly one of --listen, --call and --rendezvous is present. The result is 1
// if a peer failed to connect, otherwise 0.
int run_srt(std::map<std::string, std::string> &flags)
{
    using morvu::peers::SrtPeer;
    using morvu::peers::SrtPeerOptions;
    SrtPeerOptions o;
    const bool rendezvous = flags.count("--rendezvous") > 0;
    // Rendezvous counts as a caller from here on because it too has a far port to aim at; only its
    // role and its own port differ.
    const bool caller = flags.count("--call") > 0 || rendezvous;
    o.role = rendezvous ? SrtPeerOptions::Role::Rendezvous
                        : caller ? SrtPeerOptions::Role::Caller : SrtPeerOptions::Role::Listener;
    const long long port = rendezvous ? num(flags, "--rendezvous", 0)
                                      : caller ? num(flags, "--call", 0) : num(flags, "--listen", 0);
    // For a caller the port belongs to the other side. A listener's own port is set per instance
    // in the loop below.
    if (caller)
        o.target_port = static_cast<uint16_t>(port);
    if (rendezvous)
        o.port = static_cast<uint16_t>(num(flags, "--port", 0));
    // count() comes first because operator[] would insert an empty entry, and the option's own
    // default must stay when the flag is missing.
    if (flags.count("--host"))
        o.host = flags["--host"];
    if (flags.count("--file"))
        o.ts_file = flags["--file"];
    if (flags.count("--streamid"))
        o.stream_id = flags["--streamid"];
    if (flags.count("--smoother"))
        o.smoother = flags["--smoother"];
    if (flags.count("--log"))
        o.log_path = flags["--log"];
    // Base 0 lets strtoul take the 0x form, which num() cannot read: "0x10" gives 16, while a
    // leading zero as in "010" gives octal 8.
    if (flags.count("--version"))
        o.version = static_cast<uint32_t>(std::strtoul(flags["--version"].c_str(), nullptr, 0));
    o.rate_bps = static_cast<uint64_t>(num(flags, "--rate", 0));
    o.messages = static_cast<uint64_t>(num(flags, "--messages", 0));
    // The option's present value is passed as the default, so the defaults live in SrtPeerOptions
    // and are not repeated here.
    o.rcv_latency_ms = static_cast<int>(num(flags, "--latency", o.rcv_latency_ms));
    o.peer_latency_ms = static_cast<int>(num(flags, "--peer-latency", o.peer_latency_ms));
    o.mss = static_cast<int>(num(flags, "--mss", o.mss));
    o.isn = static_cast<int32_t>(num(flags, "--isn", 0));
    o.silent = flags.count("--silent") > 0;
    o.reject_all = flags.count("--reject") > 0;
    o.wrong_isn = flags.count("--wrong-isn") > 0;
    o.answer_mss = static_cast<int>(num(flags, "--answer-mss", 0));
    o.drop_answers = static_cast<int>(num(flags, "--drop-answers", 0));
    o.ack_beyond = flags.count("--ack-beyond") > 0;
    o.probe_delay_ms = static_cast<int>(num(flags, "--probe-delay", 0));
    o.nostreamid = flags.count("--nostreamid") > 0;
    o.flood_ports = static_cast<int>(num(flags, "--flood", 0));
    // Message indexes start at 0, so -1 matches none and nothing is withheld.
    o.never_send = num(flags, "--never-send", -1);
    o.cookie = static_cast<int32_t>(num(flags, "--cookie", 0));
    o.varied_lengths = flags.count("--varied-lengths") > 0;
    if (flags.count("--filter"))
        o.fec.filter = flags["--filter"];
    o.fec.payload_size = static_cast<size_t>(num(flags, "--fec-payload", 1316));
    // Walks the comma list in place: "3,7" stores 3, steps over the comma, stores 7 and stops at
    // the end. Any other character after a number ends the list, so "3x7" stores only 3. An empty
    // item reads as 0.
    if (flags.count("--drop"))
        for (const char *p = flags["--drop"].c_str(); *p;) {
            char *end = nullptr;
            o.fec.drop.push_back(std::strtoull(p, &end, 10));
            p = *end == ',' ? end + 1 : end + std::strlen(end);
        }
    o.fec.drop_every = static_cast<uint64_t>(num(flags, "--drop-every", 0));
    o.fec.drop_phase = static_cast<uint64_t>(num(flags, "--drop-phase", 0));
    // A negative value means --drop-every has no time limit; 0 would end its drops at once.
    o.fec.drop_until_ms = static_cast<int>(num(flags, "--drop-until", -1));
    o.fec.nak_delay_ms = static_cast<int>(num(flags, "--nak-delay", 0));
    const long long instances = num(flags, "--instances", 1);
    std::vector<std::unique_ptr<SrtPeer>> peers;
    // With --listen 9000 and three instances the peers bind 9000, 9001 and 9002. Port 0 stays 0
    // for each, so the system picks the ports. Callers all aim at the same target port.
    for (long long i = 0; i < instances; ++i) {
        SrtPeerOptions oi = o;
        if (!caller)
            oi.port = static_cast<uint16_t>(port ? port + i : 0);
        // Each peer opens its log with "w" and would truncate a shared one, so "x.log" becomes
        // "x.log.0", "x.log.1" and so on.
        if (!o.log_path.empty() && instances > 1)
            oi.log_path = o.log_path + "." + std::to_string(i);
        // The constructor binds the socket and starts the thread. If it throws, the exception goes
        // to main, and the peers already in the vector are stopped by their destructors.
        peers.emplace_back(new SrtPeer(oi));
        SrtPeer *p = peers.back().get();
        // The callback runs on the peer's thread. Capturing the raw pointer works because growing
        // the vector moves the unique_ptrs, not the peers they own.
        p->on_stream_id([p](const std::string &sid) {
            std::fprintf(stderr, "port %u: streamid %s\n", static_cast<unsigned>(p->port()), sid.c_str());
        });
        const bool v6 = oi.host.find(':') != std::string::npos;
        std::printf("srt://%s%s%s:%u\n", v6 ? "[" : "", oi.host.c_str(), v6 ? "]" : "",
                    static_cast<unsigned>(caller ? oi.target_port : p->port()));
    }
    // Stdout is block-buffered when it is a pipe, so without the flush a script waiting for the
    // address would not see it yet.
    std::fflush(stdout);
    // A run has an end of its own only with a rate and a bounded amount to send. Otherwise the
    // wait below ends early only when every peer has failed.
    const bool ends = o.rate_bps > 0 && (o.messages > 0 || !o.ts_file.empty());
    run_until(num(flags, "--seconds", 0), [&] {
        for (auto &p : peers)
            if (!(ends ? p->finished() : p->failed()))
                return false;
        return true;
    });
    int rc = 0;
    for (auto &p : peers) {
        // stop() joins the peer's thread, so the counts read next are final.
        p->stop();
        const auto c = p->counts();
        std::fprintf(stderr,
                     "port %u: %llu sent, %llu dropped, %llu parity, %llu retransmitted, %llu ACKs, %llu NAKs, "
                     "%llu handshake answers%s\n",
                     static_cast<unsigned>(p->port()), static_cast<unsigned long long>(c.sent),
                     static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.fec_sent),
                     static_cast<unsigned long long>(c.retransmitted), static_cast<unsigned long long>(c.acks),
                     static_cast<unsigned long long>(c.naks), static_cast<unsigned long long>(c.answers),
                     p->failed() ? ", connect failed" : "");
        rc |= p->failed() ? 1 : 0;
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    // The other modes need a positional argument right after the mode name; srt takes only flags,
    // and its role check comes later.
    if (argc < 2 || (argc < 3 && std::string(argv[1]) != "srt"))
        return usage();
    // Installed before any peer exists, so an interrupt during setup makes run_until return at
    // once instead of killing the process without its summary.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::string mode = argv[1];
    std::map<std::string, std::string> flags;
    try {
        if (mode == "http") {
            // Flags start at 3 because argv[2] is the directory.
            if (!parse_flags(argc, argv, 3, flags))
                return usage();
            morvu::peers::HttpPeer peer(argv[2], static_cast<uint16_t>(num(flags, "--port", 0)), "127.0.0.1",
                                        flags.count("--tls") > 0);
            peer.set_throttle(static_cast<uint64_t>(num(flags, "--throttle", 0)));
            // -1 stands for an absent flag, which leaves 0 free as a byte count the user can ask
            // for.
            peer.set_stall_after(num(flags, "--stall-after", -1));
            peer.set_close_after(num(flags, "--close-after", -1));
            peer.set_header_delay(std::chrono::milliseconds(num(flags, "--header-delay", 0)));
            // The setters take the positive sense while the switches say "no", hence the negation
            // here and for close_notify.
            peer.set_content_length(!flags.count("--no-length"));
            peer.set_close_notify(!flags.count("--no-close-notify"));
            peer.set_partial_without_content_range(num(flags, "--partial-length", -1));
            peer.set_ignore_ranges(flags.count("--ignore-ranges") > 0);
            std::printf("%s/\n", peer.url("").c_str());
            std::fflush(stdout);
            run_until(num(flags, "--seconds", 0));
            std::fprintf(stderr, "%d requests on %d connections\n", peer.request_count(), peer.connection_count());
        } else if (mode == "live-flv") {
            if (!parse_flags(argc, argv, 3, flags))
                return usage();
            morvu::peers::LiveFlvOptions o;
            if (flags.count("--path"))
                o.path = flags["--path"];
            o.burst = std::chrono::milliseconds(num(flags, "--burst", 0));
            o.initial_lead = std::chrono::milliseconds(num(flags, "--lead", 0));
            morvu::peers::LiveFlvPeer peer(argv[2], o, static_cast<uint16_t>(num(flags, "--port", 0)));
            std::printf("%s\n", peer.url().c_str());
            std::fflush(stdout);
            run_until(num(flags, "--seconds", 0));
        } else if (mode == "udp-ts") {
            // Two positional arguments are needed here, so the count is checked before argv[3] is
            // read and the flags start at 4.
            if (argc < 4 || !parse_flags(argc, argv, 4, flags))
                return usage();
            morvu::peers::UdpTsOptions o;
            o.port = static_cast<uint16_t>(std::atoi(argv[3]));
            o.byte_rate = static_cast<uint64_t>(num(flags, "--rate", 0));
            o.loop = flags.count("--loop") > 0;
            // The time limit is handed to the peer itself. That is why run_until gets 0 below and
            // ends only on finished() or a signal.
            o.max_duration = std::chrono::seconds(num(flags, "--seconds", 10));
            morvu::peers::UdpTsPeer peer(argv[2], o);
            std::printf("udp://%s:%u\n", o.host.c_str(), static_cast<unsigned>(o.port));
            std::fflush(stdout);
            run_until(0, [&] { return peer.finished(); });
            std::fprintf(stderr, "%llu datagrams\n", static_cast<unsigned long long>(peer.datagrams_sent()));
        } else if (mode == "udp-relay") {
            if (!parse_flags(argc, argv, 3, flags))
                return usage();
            morvu::peers::RelayOptions o;
            o.target_port = static_cast<uint16_t>(std::atoi(argv[2]));
            o.port = static_cast<uint16_t>(num(flags, "--port", 0));
            o.seed = static_cast<uint32_t>(num(flags, "--seed", 1));
            // Turns percent into a fraction: "--loss 2.5" gives 0.025. An absent flag, or text
            // without a leading number, gives 0.
            auto pct = [&](const char *k) {
                auto it = flags.find(k);
                return it == flags.end() ? 0.0 : std::atof(it->second.c_str()) / 100.0;
            };
            o.to_target.loss = pct("--loss");
            o.to_target.delay_ms = static_cast<int>(num(flags, "--delay", 0));
            o.to_target.jitter_ms = static_cast<int>(num(flags, "--jitter", 0));
            o.to_target.reorder = pct("--reorder");
            // The reorder flags exist only for the direction towards the target; to_client keeps
            // the defaults of its options.
            o.to_target.reorder_gap = static_cast<int>(num(flags, "--reorder-gap", 1));
            o.to_client.loss = pct("--back-loss");
            o.to_client.delay_ms = static_cast<int>(num(flags, "--back-delay", 0));
            o.to_client.jitter_ms = static_cast<int>(num(flags, "--back-jitter", 0));
            morvu::peers::UdpRelay relay(o);
            std::printf("udp://%s:%u\n", o.host.c_str(), static_cast<unsigned>(relay.port()));
            std::fflush(stdout);
            run_until(num(flags, "--seconds", 0));
            const auto a = relay.to_target(), b = relay.to_client();
            std::fprintf(stderr, "to target: %llu forwarded, %llu dropped; to client: %llu forwarded, %llu dropped\n",
                         static_cast<unsigned long long>(a.forwarded), static_cast<unsigned long long>(a.dropped),
                         static_cast<unsigned long long>(b.forwarded), static_cast<unsigned long long>(b.dropped));
        } else if (mode == "srt") {
            // Each count is 0 or 1, so a sum of 1 means exactly one role. "--listen 9000 --call
            // 9001" sums to 2 and prints the usage.
            if (!parse_flags(argc, argv, 2, flags) ||
                flags.count("--listen") + flags.count("--call") + flags.count("--rendezvous") != 1)
                return usage();
            return run_srt(flags);
        } else {
            return usage();
        }
    } catch (const std::exception &e) {
        // Setup errors thrown by the peers, such as a port that cannot be bound, end here with
        // exit code 1.
        std::fprintf(stderr, "morvu-peer: %s\n", e.what());
        return 1;
    }
    return 0;
}
