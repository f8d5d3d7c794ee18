// Receive side of the SRT benchmark: one run of the stack as a caller
// receiving pattern messages from `morvu-peer srt` (directly or through
// `morvu-peer udp-relay`), or of a plain UDP receiver taking the same
// sender's datagrams. Prints one line of key=value figures.
//   srt-receive-bench srt PORT MESSAGES [LATENCY_MS]
//   srt-receive-bench raw PORT SECONDS
// The CPU figure is this process's (the sender and relay run apart).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "srt_peer.hpp"
#include "srtcore/api.h"

namespace
{
namespace wire = morvu::peers::srtwire;
using morvu::peers::SrtPeer;

// User plus system time of the whole process, in seconds. RUSAGE_SELF covers every thread, so work
// the SRT stack does on its own threads is included; callers use the difference of two readings.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// 12 MiB (12582912 bytes), requested in both modes so that their figures compare under the same
// setting.
constexpr int kUdpBuffer = 12 << 20;

int runSrt(uint16_t port, long messages, int latency_ms)
{
    CUDTUnited& reg = CUDT::s_UDTUnited;
    reg.startup();
    const int32_t s = reg.newSocket(AF_INET, SOCK_DGRAM);
    CUDT* u = reg.lookup(s);
    // The options go in before connect, because the latency is negotiated in the handshake.
    // Latency and receive timeout are in milliseconds.
    u->setOpt(SRTO_LATENCY, &latency_ms, sizeof latency_ms);
    int timeout = 2000;
    u->setOpt(SRTO_RCVTIMEOUT, &timeout, sizeof timeout);
    int big = kUdpBuffer;
    u->setOpt(SRTO_UDPRCVBUF, &big, sizeof big);
    const sockaddr_in to = loopback(port);
    const uint64_t c0 = SrtPeer::now_us();
    try
    {
        reg.connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    catch (CUDTException& e)
    {
        std::fprintf(stderr, "connect failed: %d\n", e.getErrorCode());
        return 1;
    }
    const double connect_ms = double(SrtPeer::now_us() - c0) / 1000.0;
    const double rtt_ms = double(u->rtt()) / 1000.0;

    std::vector<char> buf(1500);
    std::vector<uint32_t> lat;   // µs
    lat.reserve(size_t(messages));
    long got = 0, bad = 0, out_of_order = 0;
    uint32_t next = 0;
    uint64_t bytes = 0, first = 0, last = 0;
    // Read after the connect, so handshake work stays out of the CPU figure.
    const double cpu0 = cpuSeconds();
    while (got < messages)
    {
        uint64_t src = 0;
        int n = 0;
        try
        {
            n = u->recvmsg(buf.data(), int(buf.size()), src);
        }
        catch (CUDTException& e)
        {
            if (e.getErrorCode() == 6003)
                break;   // the sender stopped
            break;
        }
        const uint64_t now = SrtPeer::now_us();
        uint32_t ix = 0;
        uint64_t sent = 0;
        // A message that fails the check raises bad but not got, so it is also part of missing:
        // with 1000 asked for, 990 good and 2 bad, the line shows missing=10 bad=2.
        if (!wire::pattern_check(reinterpret_cast<uint8_t*>(buf.data()), size_t(n), &ix, &sent))
        {
            ++bad;
            continue;
        }
        // next follows the message just received, so a gap counts once: 0, 1, 4, 5 gives one. A
        // swapped pair counts more: 0, 1, 3, 2, 4 gives three.
        if (ix != next)
            ++out_of_order;
        next = ix + 1;
        if (!first)
            first = now;
        last = now;
        bytes += uint64_t(n);
        // The difference means something only if the sender stamps with the same clock as
        // now_us(). It is capped at 32 bits, about 71 minutes in microseconds.
        lat.push_back(uint32_t(std::min<uint64_t>(now - sent, 0xFFFFFFFFu)));
        ++got;
    }
    const double cpu = cpuSeconds() - cpu0;
    std::sort(lat.begin(), lat.end());
    // Spans first to last arrival, so connect time and the final timeout don't lower the goodput.
    // With fewer than two distinct arrival times it is 0, and the rates print as 0.
    const double secs = last > first ? double(last - first) / 1e6 : 0;
    const double mbps = secs > 0 ? double(bytes) * 8 / secs / 1e6 : 0;
    // Needs lat sorted. The index is size * p / 100, held to the last element: 1000 samples put
    // p99 at index 990, and a single sample answers for each percentile.
    auto pct = [&](size_t p) { return lat.empty() ? 0.0 : double(lat[std::min(lat.size() - 1, lat.size() * p / 100)]) / 1000.0; };
    reg.close(s);
    // Counters are the worker's: read them after it let go of the socket.
    for (int i = 0; i < 3000 && u->rcvListNode()->m_bOnList.load(); ++i)
        usleep(1000);
    std::printf("received=%ld missing=%ld bad=%ld out_of_order=%ld goodput_mbps=%.1f p50_ms=%.2f p99_ms=%.2f "
                "max_ms=%.2f cpu_s=%.3f cpu_s_per_mbps=%.5f dropped=%d retrans=%d loss_reported=%d "
                "connect_ms=%.2f rtt_ms=%.2f connect_rtts=%.2f\n",
                got, messages - got, bad, out_of_order, mbps, pct(50), pct(99), lat.empty() ? 0.0 : lat.back() / 1000.0,
                cpu, mbps > 0 ? cpu / (mbps * secs) : 0.0, u->m_stats.rcvDropTotal, u->m_stats.rcvRetrans,
                u->m_stats.rcvLossTotal, connect_ms, rtt_ms, rtt_ms > 0 ? connect_ms / rtt_ms : 0.0);
    // Comes after the printf, which still reads u->m_stats.
    reg.cleanup();
    return 0;
}

// The same sender into a plain UDP socket: a CONCLUSION starts it, then
// every datagram is counted.
int runRaw(uint16_t port, int seconds)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = kUdpBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    int eff = 0;
    socklen_t el = sizeof eff;
    // The kernel may grant a size other than the one requested, so the effective value is read
    // back and printed.
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &eff, &el);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in to = loopback(port);
    wire::Record r;
    r.version = 5;
    r.type = wire::kExtHsReq;
    r.isn = 1000;
    r.mss = 1500;
    r.flow_window = 8192;
    r.req_type = wire::kConclusion;
    r.socket_id = 77;
    wire::Packet req = wire::Packet::ctrl(wire::kHandshake, 0, 1, 0);
    r.store(req.words);
    wire::append_block(req.words, wire::kCmdHsReq, wire::hs_content(0x010300, wire::kAllLiveFlags, 120, 0));
    const auto bytes = req.bytes();
    // Sending also binds the socket to a local port, which is where the sender's datagrams arrive.
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);

    std::vector<uint8_t> buf(2048);
    uint64_t got = 0, data = 0, first = 0, last = 0;
    const double cpu0 = cpuSeconds();
    // Three seconds beyond the requested time leave room for the start: 10 seconds gives a limit
    // of 13. A blocked recv can overrun it by up to its one-second timeout.
    const uint64_t end = SrtPeer::now_us() + uint64_t(seconds) * 1000000 + 3000000;
    while (SrtPeer::now_us() < end)
    {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0)
        {
            if (first)
                break;   // a second of silence: the sender ended
            continue;
        }
        // Skips control packets, marked by the top bit of the first byte, and anything with no
        // payload after the 16-byte SRT header.
        if (n <= 16 || (buf[0] & 0x80))
            continue;
        const uint64_t now = SrtPeer::now_us();
        if (!first)
            first = now;
        last = now;
        ++got;
        // Counts payload without the header, so the goodput compares with runSrt: a 1332-byte
        // datagram adds 1316.
        data += uint64_t(n - 16);
    }
    const double cpu = cpuSeconds() - cpu0;
    const double secs = last > first ? double(last - first) / 1e6 : 0;
    const double mbps = secs > 0 ? double(data) * 8 / secs / 1e6 : 0;
    std::printf("received=%llu goodput_mbps=%.1f cpu_s=%.3f cpu_s_per_mbps=%.5f udp_rcvbuf_effective=%d\n",
                static_cast<unsigned long long>(got), mbps, cpu, mbps > 0 ? cpu / (mbps * secs) : 0.0, eff);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: srt-receive-bench srt PORT MESSAGES [LATENCY_MS] | raw PORT SECONDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const uint16_t port = uint16_t(std::atoi(argv[2]));
    // Without a fourth argument the latency is 120 ms.
    if (mode == "srt")
        return runSrt(port, std::atol(argv[3]), argc > 4 ? std::atoi(argv[4]) : 120);
    if (mode == "raw")
        return runRaw(port, std::atoi(argv[3]));
    return 2;
}
