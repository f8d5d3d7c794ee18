// Fuzz target: arbitrary datagrams through the receive worker's dispatch
// step, on a receive queue without worker thread or socket, with test
// doubles for two connected sockets (one broken), two connectors and a
// listener. Between datagrams the input also drives the connecting side:
// reading stored answers, connecting, failing a connect, idle passes.
//
// Input: byte 0 holds settings (bit 0 listener set, bit 1 the listener
// refuses, bit 2 connections reject data, bit 3 connections keep units);
// then a sequence of operations, each an opcode byte and its arguments.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "../srt-rcvqueue/conn_double.h"
#include "fuzz_common.h"
#include "srtcore/logging.h"
#include "srtcore/rcvqueue.h"

using namespace rqtest;
using fuzzsrt::Reader;
using fuzzsrt::check;

namespace
{

const int PAYLOAD = 256;
const int32_t ID_A = 1;       // connected
const int32_t ID_B = 2;       // connected, broken
const int32_t ID_C = 3;       // connector at peerC
const int32_t ID_D = 4;       // connector at peerD

// A connection double that checks what it is handed and may keep units as
// a receive buffer does.
class FuzzConn : public FakeConn
{
public:
    explicit FuzzConn(int32_t id) : FakeConn(id) {}

    int processData(CUnit* unit) override
    {
        check(!unit->m_Packet.isControl());
        check(unit->m_iFlag == CUnit::FREE);
        check(unit->m_Packet.getLength() <= size_t(PAYLOAD));
        check(unit->m_Packet.m_iID == socketID() || socketID() == ID_C || socketID() == ID_D);
        check(isConnected() && !isBroken());
        if (keepUnits && kept.size() < 64)
        {
            unit->m_iFlag = CUnit::GOOD;
            kept.push_back(unit);
        }
        return FakeConn::processData(unit);
    }
    bool processCtrl(CPacket& packet) override
    {
        check(packet.isControl());
        check(packet.m_iID == socketID());
        check(isConnected() && !isBroken());
        return FakeConn::processCtrl(packet);
    }

    bool keepUnits = false;
    std::vector<CUnit*> kept;
};

class FuzzListener : public FakeListener
{
public:
    FuzzListener() : FakeListener(77) {}
    UDTRequestType processConnectRequestByQuickHandShake(const sockaddr* addr, CPacket& packet) override
    {
        check(packet.m_iID == 0);
        check(addr->sa_family == AF_INET);
        // The listener may rewrite the packet as its answer.
        if (packet.getLength() >= 4)
            memset(packet.m_pcData, 0xA5, 4);
        return FakeListener::processConnectRequestByQuickHandShake(addr, packet);
    }
};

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
    Reader in{data + 1, size - 1};
    const uint8_t settings = data[0];

    const sockaddr_in peerA = loopback(5000);
    const sockaddr_in peerC = loopback(5003);
    const sockaddr_in peerD = loopback(5004, "127.0.0.2");
    const sockaddr_in other = loopback(5009);
    const sockaddr_in* sources[4] = {&peerA, &peerC, &peerD, &other};

    FuzzConn a(ID_A), b(ID_B), c(ID_C), d(ID_D);
    FuzzListener listener;
    listener.result = (settings & 2) ? URQ_ERROR_REJECT : URQ_CONCLUSION;
    for (FuzzConn* x : {&a, &b, &c, &d})
    {
        x->dataResult = (settings & 4) ? -1 : 0;
        x->keepUnits = (settings & 8) != 0;
    }

    {
        CRcvQueue q;
        q.init(8, PAYLOAD, AF_INET, 16, nullptr, nullptr);
        a.setPeer(peerA);
        connectTo(q, a);
        connectTo(q, b);
        b.broken = true;
        const uint64_t far = CTimer::getTime() + 3600ull * 1000000;
        c.lastReq = d.lastReq = CTimer::getTime();
        q.registerConnector(ID_C, &c, AF_INET, reinterpret_cast<const sockaddr*>(&peerC), far);
        q.registerConnector(ID_D, &d, AF_INET, reinterpret_cast<const sockaddr*>(&peerD), far);
        if (settings & 1)
            check(q.setListener(&listener) == 0);

        bool cConnected = false, dConnected = false, cFailed = false, dFailed = false;
        uint8_t op;
        int steps = 0;
        while (in.get(op) && steps++ < 256)
        {
            switch (op & 7)
            {
            case 0:
            case 1:
            case 2:
            case 3:
            {
                // A datagram: source, length, bytes; with bit 4 of the
                // opcode its destination id is taken from a small set.
                uint8_t src = 0, l0 = 0, l1 = 0, idsel = 0;
                if (!in.get(src) || !in.get(l0) || !in.get(l1))
                    break;
                if (op & 0x10)
                    in.get(idsel);
                const uint8_t* bytes;
                const size_t n = in.take((size_t(l0) | size_t(l1) << 8) % 320, bytes);
                std::vector<uint8_t> dgram(bytes, bytes + n);
                if ((op & 0x10) && dgram.size() >= 16)
                {
                    static const uint32_t ids[] = {0, ID_A, ID_B, ID_C, ID_D, 0x80000001u, 0x80000000u, 99};
                    const uint32_t id = htonl(ids[idsel % 8]);
                    memcpy(&dgram[12], &id, 4);
                }
                CUnit* u = q.unitQueue()->getNextAvailUnit();
                if (u && fuzzsrt::toUnit(u, dgram.data(), dgram.size(), PAYLOAD))
                {
                    const EConnectStatus st = q.worker_ProcessUnit(u, reinterpret_cast<const sockaddr*>(sources[src % 4]));
                    check(st == CONN_CONTINUE || st == CONN_REJECT || st == CONN_AGAIN);
                    if (int32_t(u->m_Packet.m_iID) < 0)
                        check(st == CONN_AGAIN);
                }
                else
                {
                    q.worker_ProcessIdle();
                }
                break;
            }
            case 4:
            {
                // The connecting thread reads an answer (only when one is
                // stored: an empty read would wait).
                uint8_t which = 0, cap = 0;
                if (!in.get(which) || !in.get(cap))
                    break;
                const int32_t id = (which & 1) ? ID_D : ID_C;
                if (q.storedCtrlCount(id) == 0)
                    break;
                std::vector<char> buf(cap);
                CPacket pkt;
                pkt.m_pcData = buf.empty() ? nullptr : buf.data();
                pkt.setLength(buf.size());
                const int r = q.recvfrom(id, pkt);
                if (r >= 0)
                {
                    check(size_t(r) <= buf.size());
                    check(pkt.isControl());
                }
                else
                {
                    check(pkt.getLength() == CPacket::NO_LENGTH);
                }
                break;
            }
            case 5:
            {
                // A connector completes its connect.
                uint8_t which = 0;
                if (!in.get(which))
                    break;
                FuzzConn& x = (which & 1) ? d : c;
                bool& connected = (which & 1) ? dConnected : cConnected;
                const bool failed = (which & 1) ? dFailed : cFailed;
                if (connected || failed)
                    break;
                connectTo(q, x);
                q.removeConnector(x.socketID());
                connected = true;
                break;
            }
            case 6:
            {
                // A connect fails: what was stored for it goes.
                uint8_t which = 0;
                if (!in.get(which))
                    break;
                FuzzConn& x = (which & 1) ? d : c;
                const bool connected = (which & 1) ? dConnected : cConnected;
                bool& failed = (which & 1) ? dFailed : cFailed;
                if (connected || failed)
                    break;
                q.removeConnector(x.socketID());
                q.worker_ProcessIdle();
                check(q.storedCtrlCount(x.socketID()) == 0);
                check(q.storedDataCount(x.socketID()) == 0);
                failed = true;
                break;
            }
            default:
            {
                // Idle pass; sometimes a connection breaks or closes.
                uint8_t what = 0;
                in.get(what);
                if (what == 1)
                    a.broken = true;
                else if (what == 2)
                    a.closing = true;
                q.worker_ProcessIdle();
                break;
            }
            }

            for (int32_t id : {ID_A, ID_B, ID_C, ID_D})
            {
                check(q.storedCtrlCount(id) <= CRcvQueue::MAX_STORED_CTRL + 1);
                check(q.storedDataCount(id) <= CRcvQueue::MAX_STORED_DATA);
            }
        }

        check(b.eventCount() == 0);
        for (const Event& e : a.events())
            check((e.kind == 'C') == ((e.w0 & 0x80000000u) != 0));
        // The queue goes first; kept units are handed back by the doubles.
        for (FuzzConn* x : {&a, &b, &c, &d})
        {
            for (CUnit* u : x->kept)
                u->m_iFlag = CUnit::FREE;
            x->kept.clear();
        }
    }
    return 0;
}
