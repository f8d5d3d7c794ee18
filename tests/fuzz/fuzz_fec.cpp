// The "fec" filter's receiving side from arbitrary bytes, through the
// connection's filter host with a real unit queue. The first byte picks a
// configuration from the table; then each record is a packet:
//   byte 0: sequence step (signed; -128 jumps ahead by 2^(byte 1 & 30))
//   byte 1: bit 0 FEC packet, bits 1-2 key flags, bit 3 in-order flag
//   bytes 2-3: length (big-endian, modulo 1457)
//   then up to that many payload bytes (the rest zero).
// The units handed back must be in order, fit their units and never carry
// message number 0; the queue must keep its units.
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "srtcore/core.h"
#include "srtcore/logging.h"
#include "srtcore/packetfilter.h"
#include "srtcore/queue.h"

namespace
{
const char* const kConfigs[] = {
    "fec,cols:4",
    "fec,cols:10,rows:1,arq:onreq",
    "fec,cols:5,rows:3",
    "fec,cols:5,rows:3,layout:even",
    "fec,cols:5,rows:-3",
    "fec,cols:2,rows:4,arq:never",
    "fec,cols:3,rows:2,arq:always,layout:even",
    "fec,cols:127,rows:2",
    "fec,cols:2,rows:127",
};

#define check(x)                                                                  \
    do                                                                            \
    {                                                                             \
        if (!(x))                                                                 \
        {                                                                         \
            fprintf(stderr, "fuzz_fec: check failed at line %d: %s\n", __LINE__, #x); \
            abort();                                                              \
        }                                                                         \
    } while (0)

CUDT& parent()
{
    static CUDT* u = [] {
        srt_logger_config.setMaxLevel(LOG_CRIT);
        PacketFilter::globalInit();
        CUDT* c = new CUDT();
        c->open();
        return c;
    }();
    return *u;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    CUDT& conn = parent();
    const char* cfg = kConfigs[data[0] % (sizeof(kConfigs) / sizeof(kConfigs[0]))];
    CUnitQueue q;
    check(q.init(16, 1500, AF_INET) == 0);
    PacketFilter host;
    check(host.configure(&conn, &q, cfg));

    int32_t seq = CSeqArith::inc(conn.rcvCurrSeq());
    size_t at = 1;
    while (at + 4 <= size)
    {
        const int8_t step = int8_t(data[at]);
        const uint8_t flags = data[at + 1];
        const size_t len = ((size_t(data[at + 2]) << 8) | data[at + 3]) % 1457;
        at += 4;
        if (step == -128)
            seq = CSeqArith::add(seq, int32_t(1) << (flags & 30));
        else if (step >= 0)
            seq = CSeqArith::add(seq, step);
        else
            for (int i = step; i < 0; ++i)
                seq = CSeqArith::dec(seq);

        CUnit* u = q.getNextAvailUnit();
        check(u != nullptr);
        CPacket& p = u->m_Packet;
        p.m_nHeader[0] = uint32_t(seq);
        p.m_nHeader[1] = 0xC0000000u | ((flags & 1) ? 0 : 7u) | (uint32_t((flags >> 1) & 3) << 27) |
                         ((flags & 8) ? 0x20000000u : 0);
        p.m_nHeader[2] = uint32_t(at * 2654435761u);
        p.m_nHeader[3] = 1;
        const size_t take = std::min(len, size - at);
        memcpy(p.m_pcData, data + at, take);
        memset(p.m_pcData + take, 0, len - take);
        at += take;
        p.setLength(len);

        std::vector<CUnit*> incoming;
        loss_seqs_t loss;
        host.receive(u, incoming, loss);
        for (size_t i = 0; i < incoming.size(); ++i)
        {
            const CPacket& r = incoming[i]->m_Packet;
            check(r.getLength() <= 1500);
            check(r.getMsgSeq(true) != 0);
            check(incoming[i]->m_iFlag == CUnit::FREE);
            if (i > 0)
                check(CSeqArith::cmp(incoming[i - 1]->m_Packet.m_iSeqNo, r.m_iSeqNo) <= 0);
        }
        for (const auto& l : loss)
            check(CSeqArith::cmp(l.first, l.second) <= 0);
    }
    return 0;
}
