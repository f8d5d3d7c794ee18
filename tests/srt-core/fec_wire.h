// FEC packets written the way a peer's sender puts them on the wire, for
// tests of the receiving side: the XOR of a group's payloads (zero-padded
// to the payload size), of their big-endian lengths, key flags and
// timestamps; index -1 for a row, the column otherwise; message number 0;
// the sequence number of the group's last packet.
#ifndef MORVU_TESTS_SRT_CORE_FEC_WIRE_H
#define MORVU_TESTS_SRT_CORE_FEC_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace fecwire
{
struct Datagram
{
    uint32_t hdr[4] = {0, 0, 0, 0};
    std::vector<char> payload;
    bool isFec() const { return (hdr[1] & 0x03FFFFFFu) == 0; }
};

inline int32_t seqAdd(int32_t s, int n)
{
    return int32_t((uint32_t(s) + uint32_t(n)) & 0x7FFFFFFFu);
}

// A data packet: message number msgno, boundary solo, key flags kflg.
inline Datagram data(int32_t seq, size_t len, int msgno, uint32_t ts, int kflg = 0, bool inorder = false)
{
    Datagram d;
    d.hdr[0] = uint32_t(seq);
    d.hdr[1] = 0xC0000000u | (inorder ? 0x20000000u : 0) | (uint32_t(kflg & 3) << 27) | uint32_t(msgno & 0x03FFFFFF);
    d.hdr[2] = ts;
    d.payload.resize(len);
    for (size_t i = 0; i < len; ++i)
        d.payload[i] = char((uint32_t(seq) * 31u + uint32_t(i) * 7u + uint32_t(msgno)) & 0xFFu);
    return d;
}

// The FEC packet of `group` (in any order) with index `index`.
inline Datagram fec(const std::vector<const Datagram*>& group, int8_t index, size_t payload_size, int32_t last_seq)
{
    Datagram f;
    f.payload.assign(payload_size + 4, 0);
    uint16_t len_x = 0;
    uint8_t flag_x = 0;
    uint32_t ts_x = 0;
    for (const Datagram* d : group)
    {
        const uint16_t len = uint16_t(d->payload.size());
        len_x ^= uint16_t((len >> 8) | (len << 8));   // big-endian bytes as stored
        flag_x ^= uint8_t((d->hdr[1] >> 27) & 3);
        ts_x ^= d->hdr[2];
        for (size_t i = 0; i < d->payload.size() && i < payload_size; ++i)
            f.payload[4 + i] ^= d->payload[i];
    }
    f.payload[0] = char(index);
    f.payload[1] = char(flag_x);
    memcpy(&f.payload[2], &len_x, 2);
    f.hdr[0] = uint32_t(last_seq);
    f.hdr[1] = 0xC0000000u;
    f.hdr[2] = ts_x;
    return f;
}

// Base offsets of the column groups of one matrix (even: k; staircase:
// steps of cols + 1 that restart after every `rows` columns).
inline std::vector<size_t> columnOffsets(size_t cols, size_t rows, bool staircase)
{
    std::vector<size_t> out;
    size_t off = 0;
    for (size_t k = 0; k < cols; ++k)
    {
        if (!staircase)
        {
            out.push_back(k);
            continue;
        }
        out.push_back(off);
        if (k % rows == rows - 1)
            off = k + 1;
        else
            off += cols + 1;
    }
    return out;
}

// The FEC packets a sender emits right after data packet `i` of `dat`
// (dat[0] is the first packet of the filter): the row's after the row's
// last packet (unless columns only, rows_cfg < 0), then each column
// group's after its last packet.
inline std::vector<Datagram> parityAfter(const std::vector<Datagram>& dat, size_t i, size_t cols, int rows_cfg,
                                         bool staircase, size_t payload_size)
{
    const size_t rows = size_t(rows_cfg < 0 ? -rows_cfg : rows_cfg);
    std::vector<Datagram> out;
    if (rows_cfg >= 1 && i % cols == cols - 1)
    {
        std::vector<const Datagram*> g;
        for (size_t k = 0; k < cols; ++k)
            g.push_back(&dat[i - k]);
        out.push_back(fec(g, -1, payload_size, int32_t(dat[i].hdr[0])));
    }
    if (rows < 2)
        return out;
    const std::vector<size_t> coloff = columnOffsets(cols, rows, staircase);
    const size_t m = cols * rows;
    for (size_t c = 0; c < cols; ++c)
    {
        const size_t last_rel = coloff[c] + (rows - 1) * cols;
        if (i < last_rel || (i - last_rel) % m != 0)
            continue;
        std::vector<const Datagram*> g;
        for (size_t k = 0; k < rows; ++k)
            g.push_back(&dat[i - k * cols]);
        out.push_back(fec(g, int8_t(c), payload_size, int32_t(dat[i].hdr[0])));
    }
    return out;
}

// The stream a sender emits for `count` data packets from `first`.
inline std::vector<Datagram> stream(int32_t first, int count, size_t cols, int rows_cfg, bool staircase,
                                    size_t payload_size, size_t len = 100)
{
    std::vector<Datagram> dat;
    for (int i = 0; i < count; ++i)
        dat.push_back(data(seqAdd(first, i), len + size_t(i % 7), i + 1, 1000u + uint32_t(i) * 33u, 1 + (i % 2),
                           i % 3 == 0));
    std::vector<Datagram> out;
    for (size_t i = 0; i < dat.size(); ++i)
    {
        out.push_back(dat[i]);
        for (Datagram& f : parityAfter(dat, i, cols, rows_cfg, staircase, payload_size))
            out.push_back(f);
    }
    return out;
}
}  // namespace fecwire

#endif
