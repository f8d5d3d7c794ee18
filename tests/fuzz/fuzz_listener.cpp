// Fuzz target: connection requests into a listener of the real socket
// registry. The listener is bound and listening in the registry (its own
// multiplexer on loopback); the input's datagrams, from a few loopback
// addresses, go through the dispatch step of a receive queue without worker
// thread whose listener it is, so the listener's handshake code and the
// registry's newConnection run on the fuzzing thread. Accepted connections
// join the listener's multiplexer as they would for a real request. Between
// datagrams the input accepts, closes and runs idle passes and collector
// steps.
//
// Input: a sequence of operations, each an opcode byte and its arguments.
// Requests may be raw bytes or one of three valid requests (a version-5
// CONCLUSION with its extension blocks, a version-4 CONCLUSION, a
// version-5 INDUCTION) with chosen socket id, ISN and bytes patched.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "../srt-core/core_fixture.h"
#include "fuzz_common.h"
#include "srtcore/api.h"
#include "srtcore/logging.h"

using fuzzsrt::check;
using fuzzsrt::Reader;

namespace
{

const int PAYLOAD = 1456;
const int BACKLOG = 3;

CUDTUnited& reg()
{
    return CUDT::s_UDTUnited;
}

// Plain UDP sockets standing for the callers: the answers land there.
struct Callers
{
    coretest::RawPeer a, c;
    int b = -1;
    sockaddr_in bAddr{};
    Callers()
    {
        b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = coretest::loopback(0, "127.0.0.2");
        bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t l = sizeof bAddr;
        getsockname(b, reinterpret_cast<sockaddr*>(&bAddr), &l);
    }
    const sockaddr_in& addr(uint8_t sel) const
    {
        switch (sel % 3)
        {
        case 0:
            return a.addr;
        case 1:
            return bAddr;
        default:
            return c.addr;
        }
    }
    // Throws away what the stack sent them.
    void drain()
    {
        uint8_t buf[2048];
        for (int fd : {a.fd, b, c.fd})
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
            {
            }
    }
};

// The three valid requests, as wire bytes.
std::vector<uint8_t> g_requests[3];

std::vector<uint8_t> plainRequest(int version, UDTRequestType type, int32_t sockType)
{
    CHandShake hs = coretest::conclusion(300, 1000);
    hs.m_iVersion = version;
    hs.m_iType = sockType;
    hs.m_iReqType = type;
    CPacket p;
    coretest::makeHsPacket(p, CHandShake::m_iContentSize);
    size_t len = CHandShake::m_iContentSize;
    hs.store_to(p.m_pcData, Ref(len));
    p.setLength(len);
    p.m_iID = 0;
    p.m_iTimeStamp = 4242;
    return fuzzsrt::wireDatagram(p);
}

void buildRequests()
{
    CPacket v5;
    coretest::Listening::request(v5, 1000, 4242);
    g_requests[0] = fuzzsrt::wireDatagram(v5);
    g_requests[1] = plainRequest(4, URQ_CONCLUSION, UDT_DGRAM);
    g_requests[2] = plainRequest(5, URQ_INDUCTION, 0);
}

int32_t g_listener = -1;

void startListening()
{
    g_listener = reg().newSocket(AF_INET, SOCK_DGRAM);
    const bool off = false;
    reg().lookup(g_listener)->setOpt(SRTO_RCVBLOCK, &off, sizeof off);
    sockaddr_in a = coretest::loopback();
    reg().bind(g_listener, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    reg().listen(g_listener, BACKLOG);
}

void putWord(std::vector<uint8_t>& d, size_t at, uint32_t v)
{
    if (at + 4 <= d.size())
    {
        v = htonl(v);
        memcpy(&d[at], &v, 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    srt_logger_config.setMaxLevel(0);   // no log lines while fuzzing
    reg().startup();
    buildRequests();
    startListening();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Callers callers;
    Reader in{data, size};

    // Bounded work in the registry: everything goes now and then (cleanup
    // closes and deletes it at once), and the listener comes back.
    if (reg().socketCount() + reg().closedCount() > 48)
    {
        reg().cleanup();
        reg().startup();
        startListening();
    }
    CUDT* listener = reg().lookup(g_listener);
    check(listener != nullptr);

    std::set<int32_t> accepted;
    {
        CRcvQueue q;
        q.init(16, PAYLOAD, AF_INET, 16, nullptr, nullptr);
        check(q.setListener(listener) == 0);

        uint8_t op;
        int steps = 0;
        while (in.get(op) && steps++ < 200)
        {
            switch (op & 7)
            {
            case 0:
            case 1:
            case 2:
            {
                // One of the valid requests from a caller: socket id, ISN,
                // timestamp, then up to two patched bytes.
                std::vector<uint8_t> d = g_requests[(op >> 3) % 3];
                const uint8_t src = in.byte(), id = in.byte(), isn = in.byte(), ts = in.byte();
                putWord(d, 8, uint32_t(ts) * 1000u);
                putWord(d, 16 + 8, 1000u + isn);
                putWord(d, 16 + 24, 300u + id);
                for (int k = 0; k < ((op >> 5) & 3); ++k)
                {
                    const uint8_t at = in.byte(), v = in.byte();
                    if (!d.empty())
                        d[at % d.size()] = v;
                }
                CUnit* u = q.unitQueue()->getNextAvailUnit();
                if (u && fuzzsrt::toUnit(u, d.data(), d.size(), PAYLOAD))
                    q.worker_ProcessUnit(u, reinterpret_cast<const sockaddr*>(&callers.addr(src)));
                break;
            }
            case 3:
            {
                // Raw bytes as a datagram, id 0 or as they come.
                const uint8_t src = in.byte(), l0 = in.byte(), l1 = in.byte();
                const uint8_t* bytes;
                const size_t n = in.take((size_t(l0) | size_t(l1) << 8) % 600, bytes);
                std::vector<uint8_t> d(bytes, bytes + n);
                if ((op & 0x80) && d.size() >= 16)
                    memset(&d[12], 0, 4);
                CUnit* u = q.unitQueue()->getNextAvailUnit();
                if (u && fuzzsrt::toUnit(u, d.data(), d.size(), PAYLOAD))
                    q.worker_ProcessUnit(u, reinterpret_cast<const sockaddr*>(&callers.addr(src)));
                break;
            }
            case 4:
            {
                // The application accepts (non-blocking: none queued is
                // (6, 2)).
                try
                {
                    const int32_t s = reg().accept(g_listener, nullptr, nullptr);
                    check(s > 0 && s != g_listener);
                    check(accepted.insert(s).second);   // handed out once
                    const int st = reg().getStatus(s);
                    check(st == SRTS_CONNECTED || st == SRTS_BROKEN);
                    check(reg().muxID(s) == reg().muxID(g_listener));
                }
                catch (CUDTException& e)
                {
                    check(e.getErrorCode() == 6002);
                }
                break;
            }
            case 5:
            {
                // The application closes one of its accepted sockets.
                if (accepted.empty())
                    break;
                std::set<int32_t>::iterator i = accepted.begin();
                std::advance(i, in.byte() % accepted.size());
                try
                {
                    reg().close(*i);
                }
                catch (CUDTException&)
                {
                }
                break;
            }
            case 6:
                reg().checkBrokenSockets();
                break;
            default:
                q.worker_ProcessIdle();
                break;
            }
            check(reg().getStatus(g_listener) == SRTS_LISTENING);
        }
        q.removeListener(listener);
    }

    // What the input left: taken and closed.
    for (;;)
    {
        try
        {
            accepted.insert(reg().accept(g_listener, nullptr, nullptr));
        }
        catch (CUDTException&)
        {
            break;
        }
    }
    for (int32_t s : accepted)
    {
        try
        {
            reg().close(s);
        }
        catch (CUDTException&)
        {
        }
    }
    callers.drain();
    return 0;
}
