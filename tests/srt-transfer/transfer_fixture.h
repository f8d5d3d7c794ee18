// A connection accepted from a raw UDP peer on loopback (socket 200, its
// receive side starting at sequence 1000), with helpers that feed it data
// packets as the receive worker would and collect the control packets it
// sends back.
#ifndef MORVU_TESTS_SRT_TRANSFER_FIXTURE_H
#define MORVU_TESTS_SRT_TRANSFER_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "../srt-core/core_fixture.h"
#include "srtcore/rcvbuffer.h"

namespace transfertest
{

using coretest::Datagram;

constexpr int32_t ISN = 1000;
constexpr uint32_t SOLO = 0xC0000000u;   // boundary: the whole message

struct Connected
{
    explicit Connected(const std::function<void(CUDT&)>& opts = nullptr,
                       const std::function<void(CUDT&)>& callerOpts = nullptr)
        : L(reg, opts)
    {
        EXPECT_EQ(URQ_CONCLUSION, L.answer(callerOpts));
        u = L.accepted.get();
        if (!u)
            return;
        Datagram d;
        while (L.peer.recv(d, 50))   // the handshake answer
        {
        }
    }

    // One data packet into the connection; the unit's payload is `len`
    // bytes of (seq & 0xFF). Word 1 = boundary | msgno (| rexmit bit 26).
    int data(int32_t seq, int32_t ts, int len = 100, int32_t msgno = -1, bool rexmit = false)
    {
        CUnitQueue* q = u->rcvQueue()->unitQueue();
        CUnit* unit = q->getNextAvailUnit();
        if (!unit)
        {
            q->increase();
            unit = q->getNextAvailUnit();
        }
        if (!unit)
            return -100;
        CPacket& p = unit->m_Packet;
        p.m_iSeqNo = seq;
        const uint32_t no = uint32_t(msgno < 0 ? (seq - ISN + 1) & 0x3FFFFFF : msgno);
        p.m_nHeader[1] = SOLO | no | (rexmit ? (1u << 26) : 0u);
        p.m_iTimeStamp = ts;
        p.m_iID = 200;
        memset(p.m_pcData, seq & 0xFF, size_t(len));
        p.setLength(size_t(len));
        return u->processData(unit);
    }

    // Control packets of `type` the peer receives within `ms` (others are
    // dropped).
    std::vector<Datagram> collect(int type, int ms = 100)
    {
        std::vector<Datagram> out;
        Datagram d;
        while (L.peer.recv(d, ms))
            if ((d.hdr[0] & 0x80000000u) && int((d.hdr[0] >> 16) & 0x7FFF) == type)
                out.push_back(d);
        return out;
    }

    // A control packet to the connection, as the worker hands it over
    // (host order, payload words).
    bool ctrl(int type, int32_t word1, int32_t ts, std::vector<int32_t> words)
    {
        CPacket p;
        p.pack(type, &word1, words.empty() ? nullptr : words.data(), words.size() * 4);
        if (type == UMSG_LOSSREPORT || type == UMSG_SACK)
            p.m_nHeader[1] = uint32_t(word1);
        p.m_iTimeStamp = ts;
        p.m_iID = 200;
        return u->processCtrl(p);
    }

    coretest::FakeRegistry reg;
    coretest::Listening L;
    CUDT* u = nullptr;
};

inline int errorCode(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (CUDTException& e)
    {
        return e.getErrorCode();
    }
    return 0;
}

// A listener (socket 100, latency 1000 ms for several repair rounds, then
// `opts`) on a multiplexer with its receive worker; its first caller
// becomes socket 200, held in `accepted` and published in `acc` (both
// written on the worker).
struct WorkerListener
{
    coretest::FakeRegistry reg;
    coretest::Mux mux{true};
    CUDT listener;
    std::unique_ptr<CUDT> accepted;
    std::atomic<CUDT*> acc{nullptr};

    explicit WorkerListener(const std::function<void(CUDT&)>& opts = nullptr)
    {
        listener.setSocketID(100);
        int latency = 1000;
        listener.setOpt(SRTO_LATENCY, &latency, sizeof latency);
        if (opts)
            opts(listener);
        listener.setQueues(&mux.sq, &mux.rq);
        listener.open();
        listener.setListenState();
        reg.add(&listener);
        reg.onNew = [this](int32_t, const sockaddr* peer, CHandShake* hs, CPacket& pkt) {
            const int r = coretest::Listening::acceptAs200(accepted, listener, mux, peer, hs, pkt);
            if (r == 1)
                acc = accepted.get();
            return r;
        };
    }
    ~WorkerListener() { reg.onNew = nullptr; }
};

}  // namespace transfertest

#endif
