// Pieces shared by the SRT fuzz targets: a reader over the fuzz input and
// the step that turns a datagram into a receive unit as the channel does.
#ifndef MORVU_TESTS_FUZZ_COMMON_H
#define MORVU_TESTS_FUZZ_COMMON_H

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "srtcore/packet.h"
#include "srtcore/queue.h"

namespace fuzzsrt
{

inline void check(bool ok)
{
    if (!ok)
        abort();
}

struct Reader
{
    const uint8_t* p;
    size_t left;
    bool get(uint8_t& b)
    {
        if (!left)
            return false;
        b = *p++;
        --left;
        return true;
    }
    // The next byte, 0 once the input is used up.
    uint8_t byte()
    {
        uint8_t b = 0;
        get(b);
        return b;
    }
    size_t take(size_t n, const uint8_t*& out)
    {
        if (n > left)
            n = left;
        out = p;
        p += n;
        left -= n;
        return n;
    }
};

// The datagram as the channel hands it over: header words, and the whole
// payload words of a control packet, in host order. False for what the
// channel reports as "again" (too short, or larger than `payload`).
inline bool toUnit(CUnit* u, const uint8_t* d, size_t len, size_t payload)
{
    if (len < CPacket::HDR_SIZE || len - CPacket::HDR_SIZE > payload)
        return false;
    for (int i = 0; i < 4; ++i)
    {
        uint32_t w;
        memcpy(&w, d + i * 4, 4);
        u->m_Packet.m_nHeader[i] = ntohl(w);
    }
    const size_t plen = len - CPacket::HDR_SIZE;
    if (plen)
        memcpy(u->m_Packet.m_pcData, d + CPacket::HDR_SIZE, plen);
    if (u->m_Packet.isControl())
    {
        for (size_t off = 0; off + 4 <= plen; off += 4)
        {
            uint32_t w;
            memcpy(&w, u->m_Packet.m_pcData + off, 4);
            w = ntohl(w);
            memcpy(u->m_Packet.m_pcData + off, &w, 4);
        }
    }
    u->m_Packet.setLength(plen);
    return true;
}

// A packet's header words and payload as they go on the wire.
inline std::vector<uint8_t> wireDatagram(const CPacket& p)
{
    std::vector<uint8_t> out(CPacket::HDR_SIZE + p.getLength());
    for (int i = 0; i < 4; ++i)
    {
        const uint32_t w = htonl(p.m_nHeader[i]);
        memcpy(&out[size_t(i) * 4], &w, 4);
    }
    for (size_t off = 0; off + 4 <= p.getLength(); off += 4)
    {
        uint32_t w;
        memcpy(&w, p.m_pcData + off, 4);
        w = htonl(w);
        memcpy(&out[CPacket::HDR_SIZE + off], &w, 4);
    }
    return out;
}

} // namespace fuzzsrt

#endif
