// Fuzz target: data and control datagrams into a connected connection. A
// listener (socket 100) on a multiplexer whose receive queue has no worker
// thread and no channel accepts one caller (socket 200, receive side from
// sequence 1000); the input then drives the worker's steps for it: data
// packets around the receive window, control packets of every type with
// words near the live sequences, raw datagrams, timer passes, reads and
// statistics calls, and ends with a close.
//
// Input: byte 0 holds settings (bit 0 stream mode instead of messages,
// bit 1 no timestamp-based delivery, bit 2 reorder tolerance 3); then
// operations, each an opcode byte and its arguments.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "../srt-core/core_fixture.h"
#include "fuzz_common.h"
#include "srtcore/logging.h"
#include "srtcore/rcvbuffer.h"

using fuzzsrt::check;
using fuzzsrt::Reader;

namespace
{

const int32_t ISN = 1000;
const int32_t ACCEPTED = 200;

// A sequence number near the ones in play: the receive side's start, the
// last received or a far one, moved by a signed step.
int32_t nearSeq(CUDT* u, uint8_t sel, uint8_t step)
{
    int32_t base = ISN;
    switch (sel & 3)
    {
    case 1:
        base = u->rcvCurrSeq();
        break;
    case 2:
        base = u->rcvLastAck();
        break;
    case 3:
        base = ISN + 0x3FFFFFFF;
        break;
    }
    return int32_t((uint32_t(base) + uint32_t(int32_t(int8_t(step)))) & 0x7FFFFFFFu);
}

// Dispatches one unit filled by `fill` from `from`, as the worker would.
template <class Fill>
void dispatch(CRcvQueue& q, const sockaddr_in& from, Fill fill)
{
    CUnit* unit = q.unitQueue()->getNextAvailUnit();
    if (!unit)
    {
        q.worker_ProcessIdle();   // a read that found no unit brings nothing
        return;
    }
    if (!fill(unit))
    {
        q.worker_ProcessIdle();
        return;
    }
    const EConnectStatus st = q.worker_ProcessUnit(unit, reinterpret_cast<const sockaddr*>(&from));
    check(st == CONN_CONTINUE || st == CONN_REJECT || st == CONN_AGAIN);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    srt_logger_config.setMaxLevel(0);   // no log lines while fuzzing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t settings = data[0];
    Reader in{data + 1, size - 1};

    coretest::FakeRegistry reg;
    // The same options on both sides, so that they agree.
    const auto opts = [settings](CUDT& x) {
        const bool off = false;
        x.setOpt(SRTO_RCVBLOCK, &off, sizeof off);
        if (settings & 1)
        {
            const int type = SRTT_FILE;
            x.setOpt(SRTO_TRANSTYPE, &type, sizeof type);
        }
        if (settings & 2)
            x.setOpt(SRTO_TSBPD, &off, sizeof off);
        if (settings & 4)
        {
            const int ttl = 3;
            x.setOpt(SRTO_LOSSMAXTTL, &ttl, sizeof ttl);
        }
    };
    coretest::Listening L(reg, opts);
    if (L.answer(opts) != URQ_CONCLUSION || !L.accepted)
        return 0;
    CUDT* u = L.accepted.get();
    CRcvQueue& q = L.mux.rq;
    q.worker_ProcessIdle();   // takes the new connection over
    const sockaddr_in peer = L.peer.addr;
    const sockaddr_in other = coretest::loopback(ntohs(peer.sin_port), "127.0.0.2");
    const uint64_t t0 = CTimer::getTime();
    int64_t lastRecvTotal = 0;

    uint8_t op;
    int steps = 0;
    while (in.get(op) && steps++ < 300)
    {
        const sockaddr_in& from = (op & 0x80) ? other : peer;
        switch (op & 7)
        {
        case 0:
        case 1:
        {
            // A data packet: sequence near the window, message number,
            // flags (boundary, order, key bits, retransmission), timestamp
            // around now, payload length.
            const uint8_t sel = in.byte(), step = in.byte(), msg = in.byte(), flags = in.byte();
            const uint8_t tsStep = in.byte(), len = in.byte();
            dispatch(q, from, [&](CUnit* unit) {
                CPacket& p = unit->m_Packet;
                p.m_iSeqNo = nearSeq(u, sel, step);
                p.m_nHeader[CPacket::PH_MSGNO] = (uint32_t(flags) << 24) | uint32_t(msg);
                const int64_t now = int64_t(CTimer::getTime() - t0) + 4242;
                p.m_iTimeStamp = int32_t(now + (int64_t(int8_t(tsStep)) * 20000));
                p.m_iID = ACCEPTED;
                const size_t n = size_t(len) * 6 % (size_t(q.getPayloadSize()) + 1);
                memset(p.m_pcData, int(sel), n);
                p.setLength(n);
                return true;
            });
            break;
        }
        case 2:
        {
            // A control packet: type, word 1 and up to 8 payload words,
            // each a sequence near the live ones (bit 7 of its selector
            // sets bit 31, as a loss range head has) or raw.
            static const int types[] = {UMSG_HANDSHAKE, UMSG_KEEPALIVE, UMSG_ACK,     UMSG_LOSSREPORT,
                                        UMSG_CGWARNING, UMSG_SHUTDOWN,  UMSG_ACKACK,  UMSG_DROPREQ,
                                        UMSG_PEERERROR, UMSG_SACK,      UMSG_EXT,     42};
            const uint8_t t = in.byte(), w1 = in.byte(), nwords = in.byte() % 9;
            std::vector<int32_t> words;
            for (uint8_t i = 0; i < nwords; ++i)
            {
                const uint8_t sel = in.byte(), step = in.byte();
                if (sel & 0x40)
                {
                    int32_t raw = int32_t(uint32_t(sel) << 24 | uint32_t(step) << 16 | uint32_t(in.byte()) << 8 |
                                          in.byte());
                    words.push_back(raw);
                }
                else
                {
                    int32_t s = nearSeq(u, sel, step);
                    if (sel & 0x80)
                        s = int32_t(uint32_t(s) | 0x80000000u);
                    words.push_back(s);
                }
            }
            const int type = types[t % (sizeof types / sizeof types[0])];
            dispatch(q, from, [&](CUnit* unit) {
                CPacket& p = unit->m_Packet;
                const size_t n = words.size() * 4;
                if (n > size_t(q.getPayloadSize()))
                    return false;
                p.m_nHeader[0] = 0x80000000u | (uint32_t(type) << 16) | ((t & 0x80) ? uint32_t(w1) : 0u);
                p.m_nHeader[1] = uint32_t(w1);
                p.m_iTimeStamp = int32_t(CTimer::getTime() - t0);
                p.m_iID = ACCEPTED;
                if (n)
                    memcpy(p.m_pcData, words.data(), n);
                p.setLength(n);
                return true;
            });
            break;
        }
        case 3:
        {
            // Raw bytes as a datagram to the connection.
            const uint8_t l0 = in.byte(), l1 = in.byte();
            const uint8_t* bytes;
            const size_t n = in.take((size_t(l0) | size_t(l1) << 8) % 400, bytes);
            std::vector<uint8_t> dgram(bytes, bytes + n);
            if (dgram.size() >= 16)
            {
                const uint32_t id = htonl(uint32_t(ACCEPTED));
                memcpy(&dgram[12], &id, 4);
            }
            dispatch(q, from, [&](CUnit* unit) {
                return fuzzsrt::toUnit(unit, dgram.data(), dgram.size(), size_t(q.getPayloadSize()));
            });
            break;
        }
        case 4:
            // Timer passes: the worker's own and the connection's.
            q.worker_ProcessIdle();
            if (u->isConnected() && !u->isBroken() && !u->isClosing())
                u->checkTimers();
            break;
        case 5:
        {
            // The application reads (never blocks: receiving is
            // non-blocking).
            const uint8_t cap = in.byte();
            std::vector<char> buf(size_t(cap) * 6 + 1);
            try
            {
                int r;
                if (op & 0x40)
                    r = u->recv(buf.data(), int(buf.size()));
                else
                {
                    uint64_t src = 0;
                    r = u->recvmsg(buf.data(), int(buf.size()), src);
                }
                check(r <= int(buf.size()));
            }
            catch (CUDTException&)
            {
            }
            break;
        }
        case 6:
        {
            CBytePerfMon perf;
            try
            {
                u->bstats(&perf, (op & 0x40) != 0, (op & 0x20) != 0);
                check(perf.pktRecvTotal >= lastRecvTotal);
                lastRecvTotal = perf.pktRecvTotal;
            }
            catch (CUDTException&)
            {
            }
            break;
        }
        default:
            // The connection's own reports, now.
            if (u->isConnected() && !u->isBroken() && !u->isClosing())
                u->sendCtrl((op & 0x40) ? UMSG_KEEPALIVE : UMSG_ACK);
            break;
        }
    }

    u->close();
    q.worker_ProcessIdle();
    return 0;
}
