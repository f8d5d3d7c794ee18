/*
 * Plays one end of an SRT connection over a loopback UDP socket, as listener, caller or rendezvous
 * side, with options that make it misbehave on purpose. The constructor opens the sockets and
 * starts one thread, and run() on that thread does all sending and receiving. Each pass of its
 * loop sleeps in poll, drains the socket, answers probes, then drives the handshake or sends what
 * is due. connect_done is the one gate from handshake to sending. Other threads see the results
 * through flags and copies made under lock_. stop() has to join the thread before Impl is freed.
 */
#include "srt_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "socket_util.hpp"

namespace morvu::peers {

using namespace srtwire;

namespace {

// Past this count log_event stops keeping events in memory; the log file goes on.
constexpr size_t kLogLimit = 1 << 20;      // events kept
// Counted in 32-bit words, so 32 MiB. Beyond it events are still kept, but with their headers
// only.
constexpr size_t kLogWordLimit = 8 << 20;  // control payload words kept with them
// 2^20 = 1048576 slots, indexed by the low bits of the sequence number. A packet can be sent again
// until that many newer ones have gone out.
constexpr size_t kRingBits = 20;           // sent-message records kept
constexpr uint64_t kKeepAliveUs = 1000000;

struct Address {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool v6() const { return ss.ss_family == AF_INET6; }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
    // Compares raw bytes, padding included. This works because ss starts zeroed both in made
    // addresses and in those recvfrom fills.
    bool same(const Address &o) const { return len == o.len && std::memcmp(&ss, &o.ss, len) == 0; }
    void words(uint32_t out[4]) const
    {
        if (v6())
            address_words(&reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, true, out);
        else
            address_words(&reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, false, out);
    }
};

// A colon in the text selects IPv6. The host must be numeric, since inet_pton does no name lookup.
Address make_address(const std::string &host, uint16_t port)
{
    Address a;
    if (host.find(':') != std::string::npos) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&a.ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr);
        a.len = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&a.ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

// Returns a bound socket or throws; on a failed bind it closes the descriptor itself, so the
// caller has nothing to clean up. Port 0 lets the kernel choose.
int open_socket(const Address &a)
{
    const int fd = socket(a.ss.ss_family, SOCK_DGRAM, 0);
    if (fd < 0)
        throw std::runtime_error("srt peer: no socket");
    // The kernel may grant less than these 8 MiB, which is not treated as an error.
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (bind(fd, a.sa(), a.len) != 0) {
        close(fd);
        throw std::runtime_error("srt peer: cannot bind");
    }
    return fd;
}

// What went out under one sequence number, to send it again.
struct Sent {
    // Tells a slot that was never written from a record whose sequence number really is 0.
    bool valid = false;
    int32_t seq = 0;
    uint32_t msgno = 0;
    // Kept so that a re-send carries the timestamp of the first send.
    uint32_t ts = 0;
    // Selects the payload: the file offset or the pattern number. It counts from 0 and is
    // independent of the sequence number, which starts at the ISN and wraps.
    uint64_t index = 0;     // message index
    uint64_t sent_us = 0;   // pattern: send time written into the payload
};

}  // namespace

// Working state of run(). The constructor fills it before the thread starts and the destructor
// frees it after the join, so none of it needs the lock.
struct SrtPeer::Impl {
    Address self, peer;
    bool have_peer = false;
    int32_t peer_id = 0;            // the stack's socket id
    std::mt19937 rng{std::random_device{}()};
    FILE *logf = nullptr;
    size_t log_words = 0;
    std::string file;               // MPEG-TS source

    // Handshake.
    std::vector<uint8_t> answer;    // listener: the answer as sent first
    // Counts every answerable request over the peer's life, repeats included; a new caller does
    // not reset it.
    uint64_t answers_tried = 0;
    bool answer_held = false;       // listener: connected, answer not yet sent
    // Each retry has its own timestamp and the answer echoes one of them, which shows the try it
    // belongs to and gives the round trip.
    std::map<uint32_t, uint64_t> req_sent;   // caller: timestamp -> send time
    uint64_t last_req = 0, connect_deadline = 0;
    std::vector<uint8_t> request;   // caller: the CONCLUSION's payload words
    std::vector<uint32_t> req_words;
    std::vector<uint8_t> answered;  // caller: the request the answer echoed
    int repeats_sent = 0;

    // Clock of the connection: ts(t) = t_req + (t - t_answer).
    uint32_t t_req = 0;
    // For a caller that recognises the echoed timestamp this is the send time of that request, not
    // the arrival of the answer.
    uint64_t t_answer = 0;
    uint64_t start = 0;             // peer's own clock start

    // Sending.
    int32_t next_seq = 0;
    uint64_t next_index = 0;
    uint32_t next_msgno = 1;
    uint64_t next_send = 0;         // due time of the next message
    // The scaling keeps fractions of a microsecond, which matter at high rates: a gap of 10.5 µs
    // is held as 10752.
    uint64_t interval_us = 0;       // rate's gap, scaled by 1024
    // Due time of the next message in the same 1/1024 µs units; 0 means the schedule has not
    // started.
    uint64_t send_credit = 0;
    bool sending_done = false;
    uint64_t done_at = 0;
    int32_t acked = 0;              // highest acknowledged sequence (first not yet)
    uint64_t last_sent_any = 0;
    bool ack_beyond_sent = false;
    // Allocated in full up front, so sending never has to grow it.
    std::vector<Sent> ring = std::vector<Sent>(size_t(1) << kRingBits);

    // Parity, and re-sends waiting for their NAK delay (due time -> sequence).
    std::unique_ptr<srtfec::FecSender> fec;
    // A multimap, because all losses named in one NAK share the same due time.
    std::multimap<uint64_t, int32_t> nak_due;
    uint64_t connected_at = 0;

    // Rendezvous: 1 waving, 2 attention, 3 fine, 5 connected.
    int rdv_state = 0;
    int32_t cookie = 0;

    // Probes waiting for their answer time.
    std::multimap<uint64_t, std::pair<Address, uint32_t>> probes;

    // Flood sockets.
    std::vector<int> flood_fds;
    uint64_t next_flood = 0;

    // Microseconds cut to 32 bits, so the value wraps after about 71.6 minutes.
    uint32_t ts(uint64_t now) const { return uint32_t(t_req + (now - t_answer)); }
};

// The steady clock does not jump with wall-clock changes, so differences between two readings can
// be used as durations.
uint64_t SrtPeer::now_us()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

SrtPeer::SrtPeer(SrtPeerOptions options) : opt_(std::move(options))
{
    // Checked before anything is allocated, so this throw leaves nothing to release.
    if (!detail::is_loopback_address(opt_.host))
        throw std::runtime_error("srt peer: loopback addresses only");
    impl_ = new Impl;
    try {
        if (!opt_.ts_file.empty())
            impl_->file = detail::read_file(opt_.ts_file);
        impl_->self = make_address(opt_.host, opt_.port);
        fd_ = open_socket(impl_->self);
        // With port 0 the kernel has chosen one by now; getsockname tells which, and port_ reports
        // it.
        Address bound;
        bound.len = sizeof bound.ss;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&bound.ss), &bound.len);
        port_ = ntohs(bound.v6() ? reinterpret_cast<sockaddr_in6 *>(&bound.ss)->sin6_port
                                 : reinterpret_cast<sockaddr_in *>(&bound.ss)->sin_port);
        if (!opt_.log_path.empty()) {
            impl_->logf = std::fopen(opt_.log_path.c_str(), "w");
            if (!impl_->logf)
                throw std::runtime_error("srt peer: cannot write " + opt_.log_path);
        }
        for (int i = 0; i < opt_.flood_ports; ++i)
            impl_->flood_fds.push_back(open_socket(make_address(opt_.host, 0)));
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the sockets and Impl are
        // released here before passing the error on.
        if (fd_ >= 0)
            close(fd_);
        for (int f : impl_->flood_fds)
            close(f);
        delete impl_;
        throw;
    }
    // Masked to 30 bits and made odd, so the id is never 0. A destination id of 0 is what marks a
    // handshake request to a listener.
    own_id_ = int32_t(impl_->rng() & 0x3FFFFFFF) | 1;
    impl_->start = now_us();
    // Bits per message times 1000000 over the rate gives the gap in µs, then scaled by 1024. At
    // 8000000 bit/s one byte takes 1 µs, so the gap is kMessageBytes µs. Without a rate it stays 0
    // and no messages are sent.
    if (opt_.rate_bps > 0)
        impl_->interval_us = kMessageBytes * 8 * 1000000ull * 1024 / opt_.rate_bps;
    else if (opt_.nostreamid)
        impl_->interval_us = 1000 * 1024;   // the refusal goes out anyway
    // Started last, because run() uses the sockets, the file, the log and the interval without
    // further checks.
    thread_ = std::thread([this] { run(); });
}

// The thread must have ended before the descriptors are closed and Impl is deleted, since it uses
// both until its loop exits.
SrtPeer::~SrtPeer()
{
    stop();
    if (fd_ >= 0)
        close(fd_);
    for (int f : impl_->flood_fds)
        close(f);
    if (impl_->logf)
        std::fclose(impl_->logf);
    delete impl_;
}

// Can be called again, because joinable() is false after the first join. The loop looks at the
// flag once per pass and sleeps at most 10 ms in between.
void SrtPeer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

namespace {
// Looks every millisecond and once more at the deadline, so a flag set at the last moment still
// counts. With 0 ms it still reads the flag.
bool wait_for(const std::atomic<bool> &flag, int ms)
{
    const uint64_t end = SrtPeer::now_us() + uint64_t(ms) * 1000;
    while (!flag.load()) {
        if (SrtPeer::now_us() > end)
            return flag.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

// connected_ can fall back to false when a listener takes on a new caller, so true tells of the
// moment, not of the rest of the run.
bool SrtPeer::wait_connected(int ms) const { return wait_for(connected_, ms); }
// The far side's shutdown sets finished_ too, so true does not prove that every message went out.
bool SrtPeer::wait_finished(int ms) const { return wait_for(finished_, ms); }

std::string SrtPeer::stream_id() const
{
    std::lock_guard<std::mutex> g(lock_);
    return stream_id_;
}

std::string SrtPeer::filter() const
{
    std::lock_guard<std::mutex> g(lock_);
    return filter_;
}

// Returns a copy, so the caller can walk it while the peer keeps appending. With a long run behind
// it the copy may hold about a million events.
std::vector<SrtPeerEvent> SrtPeer::log() const
{
    std::lock_guard<std::mutex> g(lock_);
    return log_;
}

SrtPeerCounts SrtPeer::counts() const
{
    std::lock_guard<std::mutex> g(lock_);
    return counts_;
}

// The function is called on the peer's thread, once for each SID block read from a new caller, and
// not while lock_ is held.
void SrtPeer::on_stream_id(std::function<void(const std::string &)> f)
{
    std::lock_guard<std::mutex> g(lock_);
    on_sid_ = std::move(f);
}

// The steps are lambdas sharing m and the members by reference, defined first and used by the loop
// at the end. They run only on this thread, so the lock is taken only for members that the
// accessors also touch.
void SrtPeer::run()
{
    Impl &m = *impl_;
    // The result of sendto is ignored: a failed send counts as a datagram lost on the way.
    auto send_to = [&](int fd, const Address &to, const std::vector<uint8_t> &b) {
        sendto(fd, b.data(), b.size(), 0, to.sa(), to.len);
    };
    // For the connected peer only. Whatever goes out here also puts off the next keepalive, while
    // handshake packets sent through send_to do not.
    auto send_pkt = [&](const Packet &p) {
        send_to(fd_, m.peer, p.bytes());
        m.last_sent_any = now_us();
    };
    auto count = [&](uint64_t SrtPeerCounts::*field) {
        std::lock_guard<std::mutex> g(lock_);
        ++(counts_.*field);
    };

    // Builds one data packet from its record.
    std::vector<uint8_t> msg(kMessageBytes);
    auto build_data = [&](const Sent &s, bool rexmit) {
        Packet p;
        p.h[0] = uint32_t(s.seq);
        // Every message fits in one packet, hence the solo boundary. The retransmit flag is the
        // only difference between a re-send and the first send.
        p.h[1] = kBoundarySolo | (s.msgno & kMsgNoMask) | (rexmit ? kRexmit : 0);
        p.h[2] = s.ts;
        p.h[3] = uint32_t(m.peer_id);
        if (opt_.nostreamid && s.index == 0) {
            p.data.assign(64, 0);
            std::memcpy(p.data.data(), "nostreamid", 10);
        } else if (!m.file.empty()) {
            // total_messages keeps the index inside the file, so the offset is valid; the last
            // piece may be shorter than a full message.
            const size_t off = size_t(s.index) * kMessageBytes;
            p.data.assign(m.file.begin() + long(off),
                          m.file.begin() + long(std::min(m.file.size(), off + kMessageBytes)));
        } else {
            // The length follows from the index alone, so a re-send has the same size and, with
            // the stored sent_us, the same bytes.
            const size_t len = opt_.varied_lengths ? varied_length(s.index) : kMessageBytes;
            pattern_fill(msg.data(), len, uint32_t(s.index), s.sent_us);
            p.data.assign(msg.begin(), msg.begin() + long(len));
        }
        return p;
    };
    auto send_data = [&](const Sent &s, bool rexmit) { send_pkt(build_data(s, rexmit)); };
    // Decides whether a first send is held back. With drop_every 10 and drop_phase 3 it picks
    // indexes 3, 13, 23 and so on; a phase not below drop_every matches none. The time limit
    // applies to this rule only, not to the explicit list.
    auto drop_first = [&](uint64_t index, uint64_t now) {
        const SrtPeerFec &f = opt_.fec;
        if (std::find(f.drop.begin(), f.drop.end(), index) != f.drop.end())
            return true;
        return f.drop_every > 0 && index % f.drop_every == f.drop_phase &&
               (f.drop_until_ms < 0 || now - m.connected_at < uint64_t(f.drop_until_ms) * 1000);
    };
    // Re-sends what one sequence number carried, if it is still known.
    auto resend = [&](int32_t s) {
        // Sequences 5 and 1048581 share slot 5, so the stored number has to match; otherwise the
        // record was overwritten and there is nothing to send.
        const Sent &rec = m.ring[size_t(s) & ((1u << kRingBits) - 1)];
        // never_send is checked here as well, or a NAK would deliver the message after all.
        if (!rec.valid || rec.seq != s || int64_t(rec.index) == opt_.never_send)
            return;
        send_data(rec, true);
        count(&SrtPeerCounts::retransmitted);
    };
    auto set_filter = [&](const std::string &text) {
        std::lock_guard<std::mutex> g(lock_);
        filter_ = text;
    };

    // Moves from handshake to sending. isn_, the agreed filter, peer_id and the clock pair t_req
    // and t_answer must be set before the call. connected_ is raised last, so a thread that waits
    // for it finds the rest in place.
    auto connect_done = [&](uint64_t now) {
        m.next_seq = isn_.load();
        m.connected_at = now;
        m.nak_due.clear();
        srtfec::FecConfig fc;
        fc.payload_size = opt_.fec.payload_size;
        const std::string agreed = filter();
        // The parity matrix starts at the first data packet's sequence number. An empty filter, or
        // one parse_fec refuses, leaves the connection without parity.
        if (!agreed.empty() && srtfec::parse_fec(agreed, fc))
            m.fec.reset(new srtfec::FecSender(fc, m.next_seq));
        else
            m.fec.reset();
        fec_active_ = m.fec != nullptr;
        m.acked = m.next_seq;
        m.next_send = now + uint64_t(opt_.start_delay_ms) * 1000;
        m.last_sent_any = now;
        m.send_credit = 0;
        connected_ = true;
    };

    // 0 means endless. A file's size is rounded up, so one byte beyond two full messages makes
    // three. A message limit can only shorten a file, and nostreamid alone sends a single message.
    auto total_messages = [&]() -> uint64_t {
        if (!m.file.empty()) {
            const uint64_t n = (m.file.size() + kMessageBytes - 1) / kMessageBytes;
            return opt_.messages ? std::min<uint64_t>(opt_.messages, n) : n;
        }
        return opt_.nostreamid && !opt_.messages ? 1 : opt_.messages;
    };

    auto log_event = [&](const Packet &p, size_t n, uint64_t now) {
        SrtPeerEvent e;
        e.at_us = now;
        e.bytes = n;
        e.pkt.h[0] = p.h[0];
        e.pkt.h[1] = p.h[1];
        e.pkt.h[2] = p.h[2];
        e.pkt.h[3] = p.h[3];
        e.pkt.words = p.words;
        // The file line is written before the memory limits are checked, so the file has every
        // parsed packet received.
        if (m.logf) {
            std::fprintf(m.logf, "%llu %s %d %zu %08x %08x %08x %08x\n", static_cast<unsigned long long>(now),
                         p.control() ? "ctrl" : "data", p.control() ? p.type() : -1, n, p.h[0], p.h[1], p.h[2],
                         p.h[3]);
        }
        std::lock_guard<std::mutex> g(lock_);
        if (log_.size() >= kLogLimit)
            return;
        // The sum never falls, so once the limit is passed all later events lose their words too.
        m.log_words += e.pkt.words.size();
        if (m.log_words > kLogWordLimit)
            e.pkt.words.clear();   // long runs: headers only
        log_.push_back(std::move(e));
    };

    // The callback is copied under the lock and called after it is released, so it may use
    // stream_id() or counts() without deadlock.
    auto got_stream_id = [&](const std::string &sid) {
        std::function<void(const std::string &)> f;
        {
            std::lock_guard<std::mutex> g(lock_);
            stream_id_ = sid;
            f = on_sid_;
        }
        if (f)
            f(sid);
    };

    // Listener: one quick-handshake request.
    auto answer_request = [&](const Address &from, const Packet &req, uint64_t now) {
        Record r;
        // Only a version 5 CONCLUSION with cookie 0 gets any reply, which is the one-round-trip
        // form of the handshake.
        if (!r.load(req.words) || r.version != 5 || r.req_type != kConclusion || r.cookie != 0)
            return;
        if (opt_.silent)
            return;
        // Sends the caller's own record back with the type changed, cut to the bare record so no
        // extension blocks follow. The connection state is untouched.
        auto reject = [&] {
            Record a = r;
            a.req_type = kReject;
            Packet p = Packet::ctrl(kHandshake, 0, req.h[2], uint32_t(r.socket_id));
            a.store(p.words);
            p.words.resize(kRecordWords);
            send_to(fd_, from, p.bytes());
            count(&SrtPeerCounts::answers);
        };
        if (opt_.reject_all) {
            reject();
            return;
        }
        // A retry from the same address and socket id gets the stored answer without resetting
        // anything. A different address or id falls through and takes over this peer's single
        // connection.
        const bool repeat = m.have_peer && from.same(m.peer) && r.socket_id == m.peer_id && !m.answer.empty();
        if (!repeat) {
            uint32_t hs_flags = 0, latency = 0;
            // agreed starts as the own filter, so that text stands when the caller sends no FILTER
            // block.
            std::string smoother, agreed = opt_.fec.filter;
            bool hsreq = false, filter_ok = true;
            for (const Block &b : blocks(req.words)) {
                if (b.cmd == kCmdHsReq && b.content.size() >= 3) {
                    hsreq = true;
                    hs_flags = b.content[1];
                    latency = b.content[2];
                } else if (b.cmd == kCmdSid) {
                    got_stream_id(unpack_text(b.content.data(), b.content.size()));
                } else if (b.cmd == kCmdSmoother) {
                    smoother = unpack_text(b.content.data(), b.content.size());
                } else if (b.cmd == kCmdFilter) {
                    filter_ok = srtfec::agree_filter(opt_.fec.filter, unpack_text(b.content.data(), b.content.size()),
                                                     false, false, agreed);
                }
            }
            if (!hsreq)
                return;
            if (!filter_ok) {   // the caller's filter cannot be agreed
                reject();
                return;
            }
            // Responder's latencies: own receiver latency raised to the
            // sender latency the caller proposes, and the peer latency to
            // the caller's receiver latency.
            int rcv = opt_.rcv_latency_ms, snd = opt_.peer_latency_ms;
            // The low half is the caller's sender latency, the high half its receiver latency. For
            // 0x00780050 they are 80 and 120 ms: with both flags set, an own 100 stays 100 for
            // receiving, and a peer latency of 50 rises to 120.
            if (hs_flags & kFlagTsbpdSnd)
                rcv = std::max(rcv, int(latency & 0xFFFF));
            if (hs_flags & kFlagTsbpdRcv)
                snd = std::max(snd, int(latency >> 16));
            Record a;
            a.version = 5;
            // The config flag announces the SMOOTHER and FILTER blocks, so it is set only when at
            // least one of them is appended below.
            a.type = kExtHsReq | (smoother.empty() && agreed.empty() ? 0 : kExtConfig);
            a.isn = opt_.wrong_isn ? seq_inc(r.isn) : r.isn;
            a.mss = opt_.answer_mss ? opt_.answer_mss : std::min(opt_.mss, r.mss);
            a.flow_window = opt_.flow_window;
            a.req_type = kConclusion;
            a.socket_id = own_id_;
            a.cookie = 0;
            from.words(a.peer_ip);
            Packet p = Packet::ctrl(kHandshake, 0, req.h[2], uint32_t(r.socket_id));
            a.store(p.words);
            p.words.resize(kRecordWords);
            append_block(p.words, kCmdHsRsp, hs_content(opt_.version, kAllLiveFlags, rcv, snd));
            if (!smoother.empty())
                append_block(p.words, kCmdSmoother, pack_text(smoother));
            if (!agreed.empty())   // the agreed text goes back, so both sides use it
                append_block(p.words, kCmdFilter, pack_text(agreed));
            set_filter(agreed);
            m.answer = p.bytes();
            m.peer = from;
            m.have_peer = true;
            m.peer_id = r.socket_id;
            // Sending uses the caller's number even when wrong_isn put a different one into the
            // answer.
            isn_ = r.isn;
            // Cleared so that the end of this function runs connect_done for the new caller;
            // indexes and message numbers start over with it.
            connected_ = false;
            m.next_index = 0;
            m.next_msgno = 1;
            m.sending_done = false;
            finished_ = false;
        }
        // The answer echoes this request's timestamp.
        put32(&m.answer[8], req.h[2]);
        // With drop_answers 2 the first two requests get no reply and the third does. The
        // connection data above is already stored by then.
        if (m.answers_tried++ < uint64_t(opt_.drop_answers))
            return;
        // Data goes out before the answer here. Requests repeated meanwhile end in this branch;
        // the main loop sends the held answer and clears the flag.
        if (opt_.answer_after_messages > 0 && (!connected_ || m.answer_held)) {
            // Sending starts now; the answer waits for the messages.
            if (!connected_) {
                m.t_req = req.h[2];
                m.t_answer = now;
                connect_done(now);
                m.answer_held = true;
            }
            return;
        }
        send_to(fd_, from, m.answer);
        count(&SrtPeerCounts::answers);
        // Ties the request's timestamp to the present moment, so the peer's later timestamps
        // continue the caller's clock. A repeat skips this and sending goes on undisturbed.
        if (!connected_) {
            m.t_req = req.h[2];
            m.t_answer = now;
            connect_done(now);
        }
    };

    // Caller: the CONCLUSION with HSREQ, SID, SMOOTHER and FILTER;
    // rendezvous: the same as WAVEAHAND or CONCLUSION with the own cookie.
    auto build_request = [&](int32_t socket_id, const Address &to, int32_t req_type = kConclusion,
                             int32_t cookie = 0, int32_t isn = 0) {
        const std::string &filter_text = opt_.fec.filter;
        Record r;
        r.version = 5;
        r.type = kExtHsReq |
                 (opt_.stream_id.empty() && opt_.smoother.empty() && filter_text.empty() ? 0 : kExtConfig);
        // An ISN passed in wins over the option, and the option over a random 30-bit number. 0
        // means "not given" in both places.
        r.isn = isn ? isn : opt_.isn ? opt_.isn : int32_t(m.rng() & 0x3FFFFFFF);
        r.mss = opt_.mss;
        r.flow_window = opt_.flow_window;
        r.req_type = req_type;
        r.socket_id = socket_id;
        r.cookie = cookie;
        to.words(r.peer_ip);
        std::vector<uint32_t> w;
        r.store(w);
        append_block(w, kCmdHsReq, hs_content(opt_.version, kAllLiveFlags, opt_.rcv_latency_ms, opt_.peer_latency_ms));
        if (!opt_.stream_id.empty())
            append_block(w, kCmdSid, pack_text(opt_.stream_id));
        if (!opt_.smoother.empty())
            append_block(w, kCmdSmoother, pack_text(opt_.smoother));
        if (!filter_text.empty())
            append_block(w, kCmdFilter, pack_text(filter_text));
        return std::make_pair(r.isn, w);
    };
    // The words stay the same for every try and only the timestamp changes; it is noted so that
    // on_response can find the try that was answered.
    auto send_request = [&](uint64_t now) {
        const uint32_t t = uint32_t(now - m.start);
        Packet p = Packet::ctrl(kHandshake, 0, t, uint32_t(m.peer_id));   // rendezvous: the other side's id once known
        p.words = m.req_words;
        m.req_sent[t] = now;
        m.last_req = now;
        send_to(fd_, m.peer, p.bytes());
    };

    auto on_response = [&](const Packet &p, uint64_t now) {
        Record r;
        // Once connected, further answers to repeated requests are ignored.
        if (connected_ || !r.load(p.words))
            return;
        // A refusal is only counted. The caller keeps asking until connect_deadline, which is what
        // sets failed_.
        if (r.req_type == kReject || r.req_type > 1000) {
            count(&SrtPeerCounts::rejects);
            return;
        }
        if (r.req_type != kConclusion)
            return;
        auto it = m.req_sent.find(p.h[2]);
        // Rebuilds the answered request with its own timestamp and destination 0, for the main
        // loop to replay when repeat_conclusion asks for it.
        Packet again = Packet::ctrl(kHandshake, 0, p.h[2], 0);
        again.words = m.req_words;
        m.answered = again.bytes();
        // If the answer echoes a request sent 250 µs ago, the round trip is 250 and the clock
        // starts at that request. An unknown timestamp falls back to the present time on the
        // peer's own clock.
        if (it != m.req_sent.end()) {
            hs_rtt_us_ = int64_t(now - it->second);
            m.t_req = it->first;
            m.t_answer = it->second;
        } else {
            m.t_req = uint32_t(now - m.start);
            m.t_answer = now;
        }
        std::string agreed = opt_.fec.filter;
        for (const Block &b : blocks(p.words))
            if (b.cmd == kCmdFilter &&
                !srtfec::agree_filter(opt_.fec.filter, unpack_text(b.content.data(), b.content.size()), true, false,
                                      agreed)) {
                failed_ = true;   // the listener's filter cannot be agreed
                return;
            }
        set_filter(agreed);
        m.peer_id = r.socket_id;
        connect_done(now);
    };

    // Rendezvous, as initiator: WAVEAHAND until the other side is heard;
    // its WAVEAHAND (attention) or CONCLUSION (fine) is answered with a
    // CONCLUSION carrying HSREQ; a CONCLUSION with extension flags in
    // attention or fine connects and is answered once with AGREEMENT; an
    // AGREEMENT connects with nothing more to send. Anything else fails.
    auto rdv_conclusion = [&](uint64_t now) {
        // Passing isn_ keeps the number announced in the WAVEAHAND. Replacing req_words makes the
        // timed retries send this CONCLUSION from now on.
        m.req_words = build_request(own_id_, m.peer, kConclusion, m.cookie, isn_.load()).second;
        send_request(now);
    };
    auto read_conclusion = [&](const Packet &p) {   // its HSREQ and FILTER
        std::string agreed = opt_.fec.filter;
        for (const Block &b : blocks(p.words)) {
            if (b.cmd == kCmdHsReq && b.content.size() >= 3) {
                peer_version_ = b.content[0];
                peer_rcv_latency_ = int(b.content[2] >> 16);
            } else if (b.cmd == kCmdFilter &&
                       !srtfec::agree_filter(opt_.fec.filter, unpack_text(b.content.data(), b.content.size()), true,
                                             true, agreed)) {
                return false;
            }
        }
        set_filter(agreed);
        return true;
    };
    auto on_rendezvous = [&](const Packet &p, uint64_t now) {
        Record r;
        if (connected_ || failed_ || !r.load(p.words) || r.version != 5)
            return;
        // Taken from each accepted record, so the CONCLUSION and AGREEMENT that follow are
        // addressed to the other side's socket.
        m.peer_id = r.socket_id;
        // The low 16 bits of the type field hold the extension flags; without them a CONCLUSION
        // carries no HSREQ and cannot connect.
        const bool ext = (r.type & 0xFFFF) != 0;
        bool connect = false, agreement = false, ok = true;
        if (r.req_type == kWaveAHand && (m.rdv_state == 1 || m.rdv_state == 2)) {
            m.rdv_state = 2;
            rdv_conclusion(now);
        } else if (r.req_type == kConclusion && m.rdv_state == 1) {
            // The CONCLUSION was the first thing heard, so its blocks are read and answered, but
            // the connection waits for one more packet from the other side.
            m.rdv_state = 3;
            ok = read_conclusion(p);
            if (ok)
                rdv_conclusion(now);
        } else if (r.req_type == kConclusion && (m.rdv_state == 2 || m.rdv_state == 3)) {
            if (ext) {
                ok = read_conclusion(p);
                connect = agreement = ok;
            } else {
                rdv_conclusion(now);
            }
        } else if (r.req_type == kAgreement && (m.rdv_state == 2 || m.rdv_state == 3)) {
            connect = true;
        } else {
            ok = false;
        }
        // failed_ is final: the check at the top ignores later packets and the main loop stops its
        // retries.
        if (!ok) {
            m.rdv_state = 1;
            failed_ = true;
            return;
        }
        if (!connect)
            return;
        // Sent only when a CONCLUSION made the connection. A lost one is not repeated, because
        // this lambda returns at once when connected_ is set.
        if (agreement) {   // the record alone, sent this once
            Record a;
            a.version = 5;
            a.isn = isn_.load();
            a.mss = opt_.mss;
            a.flow_window = opt_.flow_window;
            a.req_type = kAgreement;
            a.socket_id = own_id_;
            a.cookie = m.cookie;
            m.peer.words(a.peer_ip);
            Packet ag = Packet::ctrl(kHandshake, 0, uint32_t(now - m.start), uint32_t(m.peer_id));
            a.store(ag.words);
            ag.words.resize(kRecordWords);
            send_to(fd_, m.peer, ag.bytes());
        }
        m.rdv_state = 5;
        // Here timestamps run from the peer's own start and do not follow the other side's clock.
        m.t_req = uint32_t(now - m.start);
        m.t_answer = now;
        connect_done(now);
    };

    auto on_control = [&](const Packet &p, uint64_t now) {
        switch (p.type()) {
        case kAck: {
            count(&SrtPeerCounts::acks);
            // The mark only moves forward, so late or repeated ACKs are harmless. seq_offset
            // compares across the wrap of the sequence number.
            if (!p.words.empty() && seq_offset(m.acked, int32_t(p.words[0])) > 0)
                m.acked = int32_t(p.words[0]);
            // An ACK that carries only the sequence number gets no ACKACK; a longer one gets its
            // header word 1 back.
            if (p.words.size() > 1)
                send_pkt(Packet::ctrl(kAckAck, p.h[1], p.h[2], uint32_t(m.peer_id)));
            break;
        }
        case kLossReport: {
            count(&SrtPeerCounts::naks);
            for (size_t i = 0; i < p.words.size(); ++i) {
                // The high bit marks the first number of a range whose end is the next word:
                // 0x80000005, 0x00000008, 0x0000000C means 5 to 8 and 12. A range that runs
                // backwards gives a negative n and re-sends nothing.
                const int32_t lo = int32_t(p.words[i] & 0x7FFFFFFF);
                int32_t hi = lo;
                if ((p.words[i] & 0x80000000u) && i + 1 < p.words.size())
                    hi = int32_t(p.words[++i] & 0x7FFFFFFF);
                const int32_t n = seq_offset(lo, hi);
                for (int32_t k = 0; k <= n && k < (1 << kRingBits); ++k) {
                    // When the waiting list is full, the packet is sent again at once instead of
                    // being forgotten.
                    if (opt_.fec.nak_delay_ms > 0 && m.nak_due.size() < (size_t(1) << kRingBits))
                        m.nak_due.emplace(now + uint64_t(opt_.fec.nak_delay_ms) * 1000, seq_add(lo, k));
                    else
                        resend(seq_add(lo, k));
                }
            }
            break;
        }
        case kShutdown:
            // The stack closed: nothing more to send, no shutdown back.
            peer_closed_ = true;
            m.sending_done = true;
            finished_ = true;
            break;
        default:
            break;
        }
    };

    const uint64_t begin = now_us();
    if (opt_.role == SrtPeerOptions::Role::Caller) {
        m.peer = make_address(opt_.host, opt_.target_port);
        m.have_peer = true;
        m.connect_deadline = begin + uint64_t(opt_.connect_timeout_ms) * 1000;
        // In flood mode no ordinary request goes out; the loop below sends from the flood sockets
        // instead.
        if (opt_.flood_ports == 0) {
            auto rq = build_request(own_id_, m.peer);
            isn_ = rq.first;
            m.req_words = rq.second;
            send_request(begin);
        }
    } else if (opt_.role == SrtPeerOptions::Role::Rendezvous) {
        m.peer = make_address(opt_.host, opt_.target_port);
        m.have_peer = true;
        m.connect_deadline = begin + uint64_t(opt_.connect_timeout_ms) * 1000;
        // The lowest bit is set so that a random cookie cannot be 0.
        m.cookie = opt_.cookie ? opt_.cookie : int32_t(m.rng() | 1);
        m.rdv_state = 1;
        auto rq = build_request(own_id_, m.peer, kWaveAHand, m.cookie);
        isn_ = rq.first;
        m.req_words = rq.second;
        send_request(begin);
    }

    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
        uint64_t now = now_us();
        // How long to sleep: until the next message, probe answer or timer.
        int64_t wait_us = 10000;
        // Overdue work makes the wait negative, which turns into a poll timeout of 0.
        if (connected_ && !m.sending_done && m.interval_us)
            wait_us = std::min<int64_t>(wait_us, int64_t(m.next_send) - int64_t(now));
        if (!m.probes.empty())
            wait_us = std::min<int64_t>(wait_us, int64_t(m.probes.begin()->first) - int64_t(now));
        if (!m.nak_due.empty())
            wait_us = std::min<int64_t>(wait_us, int64_t(m.nak_due.begin()->first) - int64_t(now));
        fds.assign(1, pollfd{fd_, POLLIN, 0});
        for (int f : m.flood_fds)
            fds.push_back(pollfd{f, POLLIN, 0});
        // Below a millisecond: no sleeping (the rate's gaps may be a few µs).
        poll(fds.data(), fds.size(), wait_us >= 1000 ? int(wait_us / 1000) : 0);
        for (size_t fi = 1; fi < fds.size(); ++fi)   // flood answers: read and drop
            while (recv(fds[fi].fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
            }

        // The limit gives sending and timers their turn even when datagrams arrive faster than
        // they are read.
        for (int budget = 0; budget < 256; ++budget) {
            Address from;
            from.len = sizeof from.ss;
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from.ss), &from.len);
            if (n < 0)
                break;
            now = now_us();
            Packet p;
            if (!Packet::parse(buf.data(), size_t(n), p))
                continue;
            log_event(p, size_t(n), now);
            // Probes are data packets with a special destination id, so they are picked out before
            // other data packets are skipped. They need no connection and are answered from the
            // timed list.
            if (!p.control() && p.h[3] == kProbeRequest) {
                if (!opt_.silent)
                    m.probes.emplace(now + uint64_t(opt_.probe_delay_ms) * 1000, std::make_pair(from, p.h[1]));
                continue;
            }
            if (!p.control())
                continue;
            if (p.type() == kHandshake) {
                count(&SrtPeerCounts::requests);
                // A listener takes requests from any address but only with destination id 0. The
                // other two roles accept handshakes only from the address they called.
                if (opt_.role == SrtPeerOptions::Role::Listener && p.h[3] == 0)
                    answer_request(from, p, now);
                else if (opt_.role == SrtPeerOptions::Role::Caller && from.same(m.peer))
                    on_response(p, now);
                else if (opt_.role == SrtPeerOptions::Role::Rendezvous && from.same(m.peer))
                    on_rendezvous(p, now);
                continue;
            }
            if (m.have_peer && from.same(m.peer) && connected_)
                on_control(p, now);
        }

        now = now_us();
        while (!m.probes.empty() && m.probes.begin()->first <= now) {
            const auto &pr = m.probes.begin()->second;
            Packet a;
            // Echoing the probe's word 1 lets the sender pair the answer with its probe.
            a.h[1] = pr.second;
            a.h[3] = kProbeAnswer;
            send_to(fd_, pr.first, a.bytes());
            count(&SrtPeerCounts::probes);
            m.probes.erase(m.probes.begin());
        }

        if (opt_.role == SrtPeerOptions::Role::Rendezvous && !connected_) {
            // A failed rendezvous stays in the loop until stop(), still logging and answering
            // probes.
            if (failed_)
                continue;
            if (now > m.connect_deadline)
                failed_ = true;
            else if (now - m.last_req >= 100000)
                send_request(now);
            continue;
        }
        if (opt_.role == SrtPeerOptions::Role::Caller && !connected_ && !failed_) {
            if (opt_.flood_ports > 0) {
                if (now >= m.next_flood) {
                    m.next_flood = now + 10000;
                    for (size_t i = 0; i < m.flood_fds.size(); ++i) {
                        // Each flood socket gets its own id, and a fresh random ISN unless one is
                        // set, so the requests look like separate callers.
                        auto rq = build_request(int32_t(own_id_ + int32_t(i)) & 0x3FFFFFFF, m.peer);
                        Packet p = Packet::ctrl(kHandshake, 0, uint32_t(now - m.start), 0);
                        p.words = rq.second;
                        send_to(m.flood_fds[i], m.peer, p.bytes());
                    }
                }
            } else if (now > m.connect_deadline) {
                failed_ = true;
            } else if (now - m.last_req >= 250000) {
                send_request(now);
            }
            continue;
        }
        if (!connected_)
            continue;
        while (!m.nak_due.empty() && m.nak_due.begin()->first <= now) {
            resend(m.nak_due.begin()->second);
            m.nak_due.erase(m.nak_due.begin());
        }

        // Replays the answered CONCLUSION after connecting, at least 20 ms apart, as if the
        // listener's answer had been lost. Only on_response fills m.answered, so this applies to a
        // caller.
        if (m.repeats_sent < opt_.repeat_conclusion && now - m.last_req >= 20000) {
            send_to(fd_, m.peer, m.answered);
            m.last_req = now;
            ++m.repeats_sent;
        }
        if (opt_.ack_beyond && !m.ack_beyond_sent) {
            // Acknowledges far more than the stack (which sends nothing) sent.
            m.ack_beyond_sent = true;
            Packet a = Packet::ctrl(kAck, 1, m.ts(now), uint32_t(m.peer_id));
            a.words = {uint32_t(seq_add(isn_.load(), 100000)), 20000, 10000, 8192, 0, 0, 0};
            send_pkt(a);
        }

        // Messages due by the rate.
        const uint64_t total = total_messages();
        if (!m.sending_done && m.interval_us && now >= m.next_send) {
            // Starting from next_send rather than from now keeps start_delay_ms and the exact
            // schedule.
            if (m.send_credit == 0)
                m.send_credit = m.next_send * 1024;
            int burst = 0;
            // Sends everything that has come due: with a 500 µs gap and a wake-up 1200 µs late,
            // the messages due at 0, 500 and 1000 go out together. At most 64 go per pass, so
            // incoming ACKs and NAKs are still read.
            while (m.send_credit <= now * 1024 && burst++ < 64 && (total == 0 || m.next_index < total)) {
                Sent s;
                s.valid = true;
                s.seq = m.next_seq;
                s.msgno = m.next_msgno;
                s.index = m.next_index;
                s.sent_us = now;
                s.ts = m.ts(now);
                // Recorded before the drop decision, so a NAK can recover a message whose first
                // send was held back.
                m.ring[size_t(s.seq) & ((1u << kRingBits) - 1)] = s;
                const Packet d = build_data(s, false);
                if (int64_t(s.index) != opt_.never_send) {
                    if (drop_first(s.index, now)) {
                        count(&SrtPeerCounts::dropped);
                    } else {
                        send_pkt(d);
                        count(&SrtPeerCounts::sent);
                    }
                }
                if (m.fec)   // parity covers every packet packed, dropped or not
                    for (const Packet &f : m.fec->feed(d)) {
                        send_pkt(f);
                        count(&SrtPeerCounts::fec_sent);
                    }
                // The number advances for dropped and withheld messages too; that gap is what the
                // receiver sees as loss.
                m.next_seq = seq_inc(m.next_seq);
                // Wraps to 1 and not to 0, because message number 0 marks a parity packet.
                m.next_msgno = m.next_msgno >= kMaxMsgNo ? 1 : m.next_msgno + 1;
                ++m.next_index;
                m.send_credit += m.interval_us;
            }
            // A sender that fell far behind (a stalled thread) does not
            // burst to catch up more than 100 ms.
            if (m.send_credit + 100000ull * 1024 < now * 1024)
                m.send_credit = (now - 100000) * 1024;
            m.next_send = m.send_credit / 1024;
            if (total != 0 && m.next_index >= total) {
                m.sending_done = true;
                m.done_at = now;
            }
        }
        // sending_done is tested as well, or a run with fewer messages than answer_after_messages
        // would hold the answer for ever.
        if (m.answer_held && (m.sending_done || m.next_index >= uint64_t(opt_.answer_after_messages))) {
            send_to(fd_, m.peer, m.answer);
            count(&SrtPeerCounts::answers);
            m.answer_held = false;
        }
        if (m.sending_done && !finished_) {
            // acked is the first sequence not yet acknowledged, so everything has arrived once it
            // reaches next_seq.
            const bool all_acked = seq_offset(m.acked, m.next_seq) <= 0;
            // Until then the loop keeps serving NAKs. linger_ms bounds the wait for a far side
            // that does not acknowledge.
            if (all_acked || now - m.done_at > uint64_t(opt_.linger_ms) * 1000) {
                if (opt_.shutdown_at_end)
                    send_pkt(Packet::ctrl(kShutdown, 0, m.ts(now), uint32_t(m.peer_id)));
                finished_ = true;
            }
        }
        // Keeps a quiet connection open during a start delay or while waiting for the last ACKs;
        // it stops once the peer has finished.
        if (!finished_ && !peer_closed_ && now - m.last_sent_any >= kKeepAliveUs) {
            send_pkt(Packet::ctrl(kKeepAlive, 0, m.ts(now), uint32_t(m.peer_id)));
            count(&SrtPeerCounts::keepalives_sent);
        }
    }
    // The file is closed only in the destructor, so this makes the log complete for a reader as
    // soon as stop() returns.
    if (m.logf)
        std::fflush(m.logf);
}

}  // namespace morvu::peers
