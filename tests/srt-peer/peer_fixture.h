// Stack sockets against the independent SRT peer: peer option shorthands
// and readers of the peer's packet log.
#ifndef MORVU_TESTS_SRT_PEER_FIXTURE_H
#define MORVU_TESTS_SRT_PEER_FIXTURE_H

#include <algorithm>
#include <memory>
#include <vector>

#include "../srt-api/api_fixture.h"
#include "srt_peer.hpp"

namespace peertest
{
using namespace apitest;
using morvu::peers::SrtPeer;
using morvu::peers::SrtPeerEvent;
using morvu::peers::SrtPeerOptions;
namespace wire = morvu::peers::srtwire;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif

inline SrtPeerOptions listenerPeer(const char* host = "127.0.0.1")
{
    SrtPeerOptions o;
    o.host = host;
    return o;
}

inline SrtPeerOptions callerPeer(uint16_t target, const char* host = "127.0.0.1")
{
    SrtPeerOptions o;
    o.role = SrtPeerOptions::Role::Caller;
    o.host = host;
    o.target_port = target;
    return o;
}

// Control packets of `type` in the peer's log.
inline std::vector<SrtPeerEvent> controls(const SrtPeer& p, int type)
{
    std::vector<SrtPeerEvent> out;
    for (auto& e : p.log())
        if (e.pkt.control() && e.pkt.type() == type)
            out.push_back(e);
    return out;
}

// Gaps between consecutive events in milliseconds.
inline std::vector<double> gapsMs(const std::vector<SrtPeerEvent>& ev)
{
    std::vector<double> g;
    for (size_t i = 1; i < ev.size(); ++i)
        g.push_back(double(ev[i].at_us - ev[i - 1].at_us) / 1000.0);
    return g;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Pattern messages read from a stack connection.
struct PatternRead
{
    std::vector<uint32_t> order;           // pattern indices as read
    std::vector<uint64_t> sent_us;         // the peer's send time in each
    std::vector<uint64_t> latency_us;      // send time -> read
    int bad = 0;                           // not an intact pattern message
};

// Reads pattern messages until `count` arrived, the stream broke or
// `bound_ms` passed (read timeouts are waited through).
inline PatternRead readPattern(CUDT* u, size_t count, int bound_ms)
{
    PatternRead r;
    std::vector<char> buf(1500);
    const uint64_t end = SrtPeer::now_us() + uint64_t(bound_ms) * 1000;
    while (r.order.size() < count && SrtPeer::now_us() < end)
    {
        uint64_t src = 0;
        int n = 0;
        const int e = code([&] { n = u->recvmsg(buf.data(), int(buf.size()), src); });
        if (e == 6003)
            continue;
        if (e != 0)
            break;
        uint32_t ix = 0;
        uint64_t sent = 0;
        if (!wire::pattern_check(reinterpret_cast<uint8_t*>(buf.data()), size_t(n), &ix, &sent))
        {
            ++r.bad;
            continue;
        }
        r.order.push_back(ix);
        r.sent_us.push_back(sent);
        r.latency_us.push_back(SrtPeer::now_us() - sent);
    }
    return r;
}

// A stack caller connected (or not) to a peer on 127.0.0.1 or ::1.
inline int32_t callerTo(const SrtPeer& p, bool v6, int timeout_ms, int* err)
{
    const int32_t c = reg().newSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
    setInt(c, SRTO_CONNTIMEO, timeout_ms);
    if (v6)
    {
        sockaddr_in6 a = apitest::v6(p.port());
        *err = code([&] { reg().connect(c, sa(a), sizeof a); });
    }
    else
    {
        sockaddr_in a = v4(p.port());
        *err = code([&] { reg().connect(c, sa(a), sizeof a); });
    }
    return c;
}

}  // namespace peertest

#endif
