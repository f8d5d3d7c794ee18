// An SRT peer for loopback tests, independent of the stack: as listener it
// answers a quick-handshake CONCLUSION, as caller it sends one to a stack
// listener; then it sends a live stream of 1316-byte messages (an MPEG-TS
// file or numbered pattern messages) at a set rate, answers ACKs with
// ACKACKs, re-sends what NAKs ask for, keeps the connection alive and shuts
// it down at the end. It answers probes and logs every packet it receives.
// As rendezvous partner it meets the other side as initiator, then sends.
// With an agreed "fec" filter it sends row and column parity (srt_fec.hpp).
// Knobs make it misbehave in the ways tests need. Each instance has its own
// socket and thread; several may run in one process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "srt_fec.hpp"
#include "srt_wire.hpp"

namespace morvu::peers {

// Parity and loss knobs, usable on their own from a test:
//   SrtPeerOptions o; o.fec = SrtPeerFec::with("fec,cols:10,rows:1,arq:onreq");
//   o.fec.drop_every = 10; o.fec.drop_phase = 3; o.fec.drop_until_ms = 700;
//   o.fec.nak_delay_ms = 300;
struct SrtPeerFec {
    // FILTER text offered in the handshake (caller and rendezvous) and
    // agreed with the other side's (listener: the other side's keys are
    // added where this text lacks them; caller: its values win). Parity goes
    // out when the agreed text is a valid "fec" configuration; any text may
    // be offered, valid or not.
    std::string filter;
    size_t payload_size = 1316;       // parity clip: the receiver's payload size
    // Messages dropped on their first send (re-sent only when NAKed, and
    // still covered by the parity): these indexes, and every index with
    // index % drop_every == drop_phase while less than drop_until_ms have
    // passed since the connection (-1: for the whole stream).
    std::vector<uint64_t> drop;
    uint64_t drop_every = 0;
    uint64_t drop_phase = 0;
    int drop_until_ms = -1;
    int nak_delay_ms = 0;             // re-sends for a NAK wait this long

    static SrtPeerFec with(std::string text)
    {
        SrtPeerFec f;
        f.filter = std::move(text);
        return f;
    }
};

struct SrtPeerOptions {
    // Rendezvous: both sides send to each other from their own ports
    // (`port`, `target_port`), this one acting as initiator.
    enum class Role { Listener, Caller, Rendezvous };
    Role role = Role::Listener;
    std::string host = "127.0.0.1";   // own address: loopback only, v4 or v6
    uint16_t port = 0;                // own port (0: any)
    uint16_t target_port = 0;         // caller: the stack listener's port on `host`

    // Handshake.
    uint32_t version = 0x010300;      // SRT version sent in HSREQ/HSRSP
    int rcv_latency_ms = 120;         // own receiver latency
    int peer_latency_ms = 0;          // latency proposed for the peer's receiving
    int mss = 1500;
    int flow_window = 8192;
    std::string stream_id;            // caller: sent in a SID block when set
    std::string smoother = "bbr|type=1";  // caller: SMOOTHER text ("" none)
    int32_t isn = 0;                  // caller: own ISN (0: random)
    int connect_timeout_ms = 3000;    // caller, rendezvous: gives up re-sending after it
    int32_t cookie = 0;               // rendezvous: own cookie (0: random, not 0)

    // Sending, once connected. Pattern messages unless `ts_file` is set.
    std::string ts_file;
    uint64_t rate_bps = 0;            // payload bits per second; 0 sends nothing
    uint64_t messages = 0;            // how many (0: until stopped; a file once)
    int start_delay_ms = 0;           // after the connection is made
    int64_t never_send = -1;          // this message index never goes out
    int linger_ms = 3000;             // after the last message: serve NAKs
                                      // until all is acknowledged, at most this
    bool shutdown_at_end = true;

    // Misbehaviour.
    bool silent = false;              // answer nothing (handshakes, probes)
    bool reject_all = false;          // listener: REJECT every request
    bool wrong_isn = false;           // listener: answer with ISN + 1
    int answer_mss = 0;               // listener: MSS put in the answer (0: the smaller)
    int drop_answers = 0;             // listener: the first N answers are not sent
    int answer_after_messages = 0;    // listener: connected at the first request,
                                      // the answer goes out behind this many
                                      // messages (a slow or reordered answer)
    bool ack_beyond = false;          // send one ACK beyond what the stack sent
    int probe_delay_ms = 0;           // probe answers wait this long
    bool nostreamid = false;          // the first message is the 64-byte refusal
    int repeat_conclusion = 0;        // caller: sends the answered request
                                      // again this many times, 20 ms apart
    int flood_ports = 0;              // caller: CONCLUSIONs from this many ports
                                      // every 10 ms, instead of connecting
    std::string log_path;             // a line per received packet, if set

    SrtPeerFec fec;
    bool varied_lengths = false;      // pattern messages of 16..1316 bytes by index
};

// Pattern message length of `index` (varied_lengths).
inline size_t varied_length(uint64_t index) { return 16 + size_t(index * 397 % (srtwire::kMessageBytes - 15)); }

// One received datagram. The log keeps the first 2^20 of them, with their
// control payload words up to 2^23 words in all (headers only after that).
struct SrtPeerEvent {
    uint64_t at_us = 0;               // steady clock
    size_t bytes = 0;                 // header included
    srtwire::Packet pkt;              // data packets: header only
};

struct SrtPeerCounts {
    uint64_t sent = 0;                // original data packets
    uint64_t retransmitted = 0;
    uint64_t acks = 0;
    uint64_t naks = 0;
    uint64_t keepalives_sent = 0;
    uint64_t requests = 0;            // handshakes received
    uint64_t answers = 0;             // handshake answers sent
    uint64_t rejects = 0;             // caller: REJECT answers received
    uint64_t probes = 0;              // probe answers sent
    uint64_t fec_sent = 0;            // parity packets
    uint64_t dropped = 0;             // data packets held back on first send
};

class SrtPeer {
public:
    // Binds and starts the peer's thread. Throws std::runtime_error on a
    // non-loopback address, an unreadable file or a socket failure.
    explicit SrtPeer(SrtPeerOptions options);
    ~SrtPeer();
    SrtPeer(const SrtPeer &) = delete;
    SrtPeer &operator=(const SrtPeer &) = delete;

    uint16_t port() const { return port_; }
    int32_t socket_id() const { return own_id_; }
    bool connected() const { return connected_.load(); }
    bool wait_connected(int ms) const;
    // Every message sent and the shutdown (if asked) gone out.
    bool finished() const { return finished_.load(); }
    bool wait_finished(int ms) const;
    // Caller: the stack's shutdown arrived / the connection was refused for good.
    bool peer_closed() const { return peer_closed_.load(); }
    bool failed() const { return failed_.load(); }
    // Caller: round trip of the answered request (µs); -1 before.
    int64_t handshake_rtt_us() const { return hs_rtt_us_.load(); }
    int32_t isn() const { return isn_.load(); }
    std::string stream_id() const;
    // The FILTER text agreed in the handshake ("" none); whether parity goes out.
    std::string filter() const;
    bool fec_active() const { return fec_active_.load(); }
    // Rendezvous: the other side's HSREQ (version, receiver latency ms) once read.
    uint32_t peer_version() const { return peer_version_.load(); }
    int peer_rcv_latency_ms() const { return peer_rcv_latency_.load(); }
    std::vector<SrtPeerEvent> log() const;
    SrtPeerCounts counts() const;
    // Called on the peer's thread for every received stream id.
    void on_stream_id(std::function<void(const std::string &)> f);
    void stop();

    static uint64_t now_us();

private:
    struct Impl;
    void run();

    SrtPeerOptions opt_;
    uint16_t port_ = 0;
    int32_t own_id_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> peer_closed_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> hs_rtt_us_{-1};
    std::atomic<int32_t> isn_{0};
    std::atomic<bool> fec_active_{false};
    std::atomic<uint32_t> peer_version_{0};
    std::atomic<int> peer_rcv_latency_{-1};
    mutable std::mutex lock_;         // guards the fields below
    std::vector<SrtPeerEvent> log_;
    std::string stream_id_;
    std::string filter_;
    SrtPeerCounts counts_;
    std::function<void(const std::string &)> on_sid_;
    Impl *impl_ = nullptr;            // the thread's own state
    std::thread thread_;
};

}  // namespace morvu::peers
