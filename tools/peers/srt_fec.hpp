// XOR parity (FEC) as the test peer sends it, and the packet-filter text
// it offers and agrees in the handshake. Independent of the stack: nothing
// here is shared with srtcore/.
//
// The data packets, in sequence order from the first one, fill the cells of
// a matrix whose rows hold `cols` consecutive packets. Every row is a row
// group; a column group takes the packets at one position of `rows`
// consecutive rows. In the even layout column i starts at the first packet
// + i; in the staircase layout the column starts are staggered (5 columns,
// 3 rows: +0, +6, +12, +3, +9) and packets before a column's start belong to
// no column group. Each group moves on by cols x rows packets per cycle.
//
// A parity (FEC) packet is a data packet with message number 0:
//   header word 0  the sequence number of the group's last packet
//   header word 1  solo boundary, message number 0, no order or retransmit
//                  flag, the key flags of the last packet fed
//   header word 2  XOR of the group's timestamps
//   payload byte 0 group index, signed: -1 a row, 0..cols-1 a column
//   payload byte 1 XOR of the key flags (bits 27-28 of word 1, as 0..3)
//   payload 2..3   XOR of the payload lengths, each 16-bit big-endian
//   payload 4..    XOR of the payloads, each zero-padded to payload_size
//                  bytes (a longer payload is XORed over its first
//                  payload_size bytes only)
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "srt_wire.hpp"

namespace morvu::peers::srtfec {

constexpr int8_t kRowIndex = -1;
constexpr size_t kFecHeaderBytes = 4;
constexpr int kMaxCols = 127;   // the index byte is signed, -1 is a row
constexpr int kMaxRows = 127;

// Key flags of a data packet's word 1 (0 none, 1 even, 2 odd key).
inline uint8_t key_flags(uint32_t word1) { return uint8_t((word1 >> 27) & 3); }

// "type,key:value,..." taken byte for byte: every item after the type has
// exactly one ':'; later keys replace earlier ones. False on a bad text.
inline bool parse_filter(const std::string &text, std::string &type, std::map<std::string, std::string> &params)
{
    params.clear();
    type.clear();
    if (text.empty())
        return false;
    std::vector<std::string> items(1);
    for (char c : text) {
        if (c == ',')
            items.emplace_back();
        else
            items.back().push_back(c);
    }
    type = items[0];
    for (size_t i = 1; i < items.size(); ++i) {
        const size_t colon = items[i].find(':');
        if (colon == std::string::npos || items[i].find(':', colon + 1) != std::string::npos)
            return false;
        params[items[i].substr(0, colon)] = items[i].substr(colon + 1);
    }
    return true;
}

inline std::string filter_text(const std::string &type, const std::map<std::string, std::string> &params)
{
    std::string s = type;
    for (const auto &kv : params)
        s += "," + kv.first + ":" + kv.second;
    return s;
}

// The text both sides use after a FILTER block from the other side: an own
// empty text takes the peer's; the types must match; the initiator lets the
// peer's values replace its own, the responder only adds keys it lacks; in
// rendezvous the texts must be equal. False: the peer's text is refused.
inline bool agree_filter(const std::string &own, const std::string &peer, bool initiator, bool rendezvous,
                         std::string &out)
{
    std::string ptype, otype;
    std::map<std::string, std::string> pp, op;
    if (!parse_filter(peer, ptype, pp))
        return false;
    if (own.empty()) {
        out = peer;
        return true;
    }
    if (rendezvous && own != peer)
        return false;
    if (!parse_filter(own, otype, op) || otype != ptype)
        return false;
    for (const auto &kv : pp)
        if (initiator || !op.count(kv.first))
            op[kv.first] = kv.second;
    out = filter_text(otype, op);
    return true;
}

struct FecConfig {
    int cols = 0;
    int rows = 1;                 // column group size; 1: rows only
    bool columns_only = false;    // rows given negative: no row parity
    bool staircase = true;
    int arq = 1;                  // 0 never, 1 onreq, 2 always
    size_t payload_size = 1316;   // the receiver's payload size
};

// A whole decimal number in [lo, hi], sign allowed, nothing else.
inline bool strict_int(const std::string &s, long lo, long hi, long &out)
{
    if (s.empty() || s.size() > 12 || !(std::isdigit(uint8_t(s[0])) || (s[0] == '-' && s.size() > 1)))
        return false;
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (*end != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// An "fec" text: cols 2..127 (required), rows 1..127 or -127..-2 (default
// 1; negative: columns only), layout even/staircase/stair (longer texts
// judged by their first five bytes; default staircase), arq
// never/onreq/always (default onreq). Other keys are ignored.
inline bool parse_fec(const std::string &text, FecConfig &out, std::string *why = nullptr)
{
    auto fail = [&](const char *m) {
        if (why)
            *why = m;
        return false;
    };
    std::string type;
    std::map<std::string, std::string> p;
    if (!parse_filter(text, type, p))
        return fail("bad filter text");
    if (type != "fec")
        return fail("not an fec filter");
    FecConfig c;
    c.payload_size = out.payload_size;
    long v = 0;
    if (!p.count("cols") || !strict_int(p["cols"], 2, kMaxCols, v))
        return fail("cols must be 2..127");
    c.cols = int(v);
    if (p.count("rows") && !p["rows"].empty()) {
        if (!strict_int(p["rows"], -kMaxRows, kMaxRows, v) || v == 0 || v == -1)
            return fail("rows must be 1..127 or -127..-2");
        c.columns_only = v < 0;
        c.rows = int(v < 0 ? -v : v);
    }
    const std::string layout = p.count("layout") ? p["layout"].substr(0, 5) : "";
    if (layout == "even")
        c.staircase = false;
    else if (layout == "stair" || layout.empty())
        c.staircase = true;
    else
        return fail("layout must be even or staircase");
    const std::string arq = p.count("arq") ? p["arq"] : "";
    if (arq.empty() || arq == "onreq")
        c.arq = 1;
    else if (arq == "never")
        c.arq = 0;
    else if (arq == "always")
        c.arq = 2;
    else
        return fail("arq must be never, onreq or always");
    out = c;
    return true;
}

// Offset from the first packet of each column's first packet.
inline std::vector<int> column_starts(int cols, int rows, bool staircase)
{
    std::vector<int> s(static_cast<size_t>(cols));
    int off = 0;
    for (int k = 0; k < cols; ++k) {
        s[size_t(k)] = staircase ? off : k;
        off = (k % rows == rows - 1) ? k + 1 : off + cols + 1;
    }
    return s;
}

// One group's running XOR.
struct Parity {
    uint16_t length_net = 0;   // XOR of big-endian lengths, as bytes 2..3 read
    uint8_t flags = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> clip;
    int count = 0;

    void reset(size_t size)
    {
        length_net = 0;
        flags = 0;
        ts = 0;
        clip.assign(size, 0);
        count = 0;
    }
    void add(uint32_t word1, uint32_t timestamp, const uint8_t *data, size_t n)
    {
        length_net ^= uint16_t(n & 0xFFFF);
        flags ^= key_flags(word1);
        ts ^= timestamp;
        for (size_t i = 0; i < n && i < clip.size(); ++i)
            clip[i] ^= data[i];
        ++count;
    }
    srtwire::Packet packet(int8_t index, int32_t seq, uint32_t word1_flags, uint32_t dest) const
    {
        srtwire::Packet p;
        p.h[0] = uint32_t(seq) & 0x7FFFFFFFu;
        p.h[1] = srtwire::kBoundarySolo | (word1_flags & (3u << 27));
        p.h[2] = ts;
        p.h[3] = dest;
        p.data.resize(kFecHeaderBytes + clip.size());
        p.data[0] = uint8_t(index);
        p.data[1] = flags;
        p.data[2] = uint8_t(length_net >> 8);
        p.data[3] = uint8_t(length_net);
        std::copy(clip.begin(), clip.end(), p.data.begin() + kFecHeaderBytes);
        return p;
    }
};

// The sending side: fed every data packet as it goes out (dropped ones
// too), in sequence order; hands back the parity packets due after it.
class FecSender {
public:
    FecSender(const FecConfig &c, int32_t first_seq)
        : c_(c), first_(first_seq), starts_(column_starts(c.cols, c.rows, c.staircase))
    {
        row_.reset(c.payload_size);
        cols_.resize(size_t(c.cols));
        for (auto &g : cols_)
            g.reset(c.payload_size);
    }

    std::vector<srtwire::Packet> feed(const srtwire::Packet &d)
    {
        std::vector<srtwire::Packet> out;
        const int32_t seq = int32_t(d.h[0] & 0x7FFFFFFFu);
        const int64_t pos = srtwire::seq_offset(first_, seq);
        if (pos < 0)
            return out;
        const int64_t cols = c_.cols, rows = c_.rows;
        const int c = int(pos % cols);
        if (c == 0)
            row_.reset(c_.payload_size);
        row_.add(d.h[1], d.h[2], d.data.data(), d.data.size());
        if (c == cols - 1 && !c_.columns_only)
            out.push_back(row_.packet(kRowIndex, seq, d.h[1], d.h[3]));
        if (rows > 1 && pos >= starts_[size_t(c)]) {
            const int64_t j = ((pos - starts_[size_t(c)]) / cols) % rows;   // place in the column
            Parity &g = cols_[size_t(c)];
            if (j == 0)
                g.reset(c_.payload_size);
            g.add(d.h[1], d.h[2], d.data.data(), d.data.size());
            if (j == rows - 1)
                out.push_back(g.packet(int8_t(c), seq, d.h[1], d.h[3]));
        }
        return out;
    }

private:
    FecConfig c_;
    int32_t first_;
    std::vector<int> starts_;
    Parity row_;
    std::vector<Parity> cols_;
};

}  // namespace morvu::peers::srtfec
