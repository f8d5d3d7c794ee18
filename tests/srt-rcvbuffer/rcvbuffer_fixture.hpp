// Shared helpers of the receive-buffer tests: units filled from the real
// unit pool, a payload pattern per sequence number.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "srtcore/packet.h"
#include "srtcore/queue.h"
#include "srtcore/rcvbuffer.h"

namespace rcvtest
{

struct Pkt
{
    int32_t seq = 0;
    int len = 100;
    PacketBoundary pb = PB_SOLO;
    int32_t msgno = 1;
    bool inorder = true;
    uint32_t ts = 0;
    int crypto = 0;     // encryption-key bits (0: clear)
};

inline Pkt solo(int32_t seq, int len = 100, uint32_t ts = 0)
{
    Pkt p;
    p.seq = seq;
    p.len = len;
    p.msgno = seq;
    p.ts = ts;
    return p;
}

inline char patternByte(int32_t seq, int i)
{
    return char((uint32_t(seq) * 131u + uint32_t(i) * 7u) & 0xFF);
}

inline std::string payloadOf(const Pkt& p)
{
    std::string s(size_t(p.len), '\0');
    for (int i = 0; i < p.len; ++i)
        s[size_t(i)] = patternByte(p.seq, i);
    return s;
}

// A free unit of the pool filled as `p`. The unit stays free until a buffer
// takes it, so place it before asking for the next one.
inline CUnit* fillUnit(CUnitQueue& q, const Pkt& p)
{
    CUnit* u = q.getNextAvailUnit();
    if (!u)
        return nullptr;
    CPacket& k = u->m_Packet;
    k.m_iSeqNo = p.seq;
    k.m_iMsgNo = int32_t(uint32_t(p.pb) << 30 | (p.inorder ? CPacket::MSGNO_PACKET_INORDER : 0u)
                         | uint32_t(p.crypto & 3) << 27 | (uint32_t(p.msgno) & CPacket::MSGNO_SEQ));
    k.m_iTimeStamp = int32_t(p.ts);
    k.m_iID = 0;
    k.setLength(size_t(p.len));
    for (int i = 0; i < p.len; ++i)
        k.m_pcData[i] = patternByte(p.seq, i);
    return u;
}

class RcvBufferTest : public ::testing::Test
{
protected:
    static const int kMss = 1500;

    void SetUp() override { ASSERT_EQ(0, queue.init(32, kMss, AF_INET)); }

    int place(CRcvBuffer& b, int offset, const Pkt& p)
    {
        CUnit* u = fillUnit(queue, p);
        if (!u)
        {
            ADD_FAILURE() << "unit pool exhausted";
            return -2;
        }
        return b.addData(u, offset);
    }

    // Places `count` solo packets with sequences seq0.. at offsets 0.. and
    // acknowledges them.
    void placeAcked(CRcvBuffer& b, int32_t seq0, int count, int len = 100)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(0, place(b, i, solo(seq0 + i, len)));
        b.ackData(count);
    }

    std::string readAll(CRcvBuffer& b, int chunk = 100000)
    {
        std::vector<char> buf(static_cast<size_t>(chunk));
        std::string out;
        for (;;)
        {
            const int n = b.readBuffer(buf.data(), chunk);
            if (n <= 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        return out;
    }

    static int ackedPkts(CRcvBuffer& b, int* bytes = nullptr)
    {
        int by = 0, span = 0;
        const int n = b.getRcvDataSize(by, span);
        if (bytes)
            *bytes = by;
        return n;
    }

    CUnitQueue queue;
};

}  // namespace rcvtest
