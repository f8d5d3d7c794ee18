// SRT on the wire, as the test peer speaks it: packet header words,
// control types, the 48-byte handshake record, handshake extension blocks
// with their text packing, and the payload of a numbered pattern message.
// Independent of the stack: nothing here is shared with srtcore/.
//
// All 32-bit words travel big-endian. A control packet's payload is a run
// of such words; texts inside it are packed four bytes to a word with the
// first byte of each group in the least significant byte, so every group
// of four stands reversed on the wire.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace morvu::peers::srtwire {

// Header word 0: bit 31 set for control packets; data packets carry the
// 31-bit sequence number. Control: bits 16-30 type, bits 0-15 subtype.
constexpr uint32_t kControl = 0x80000000u;
// Header word 1 of data packets.
constexpr uint32_t kBoundarySolo = 0xC0000000u;   // bits 30-31: whole message
constexpr uint32_t kInOrder = 1u << 29;
constexpr uint32_t kRexmit = 1u << 26;
constexpr uint32_t kMsgNoMask = 0x03FFFFFFu;       // 26 bits
constexpr uint32_t kMaxMsgNo = 0x3FFFFFEu;         // then back to 1
constexpr int32_t kMaxSeq = 0x7FFFFFFF;

enum CtrlType : int {
    kHandshake = 0,
    kKeepAlive = 1,
    kAck = 2,
    kLossReport = 3,
    kCongestion = 4,
    kShutdown = 5,
    kAckAck = 6,
    kDropReq = 7,
    kPeerError = 8,
    kSack = 9,
    kExtension = 0x7FFF,
};

// The probe: a bare header with word 3 = kProbeRequest, word 1 the counter;
// the answer echoes word 1 with word 3 = kProbeAnswer.
constexpr uint32_t kProbeRequest = 0xFFFFFFFFu;
constexpr uint32_t kProbeAnswer = 0xFFFFFFFEu;

// Handshake request types (record word 5).
constexpr int32_t kInduction = 1;
constexpr int32_t kWaveAHand = 0;     // rendezvous
constexpr int32_t kConclusion = -1;
constexpr int32_t kAgreement = -2;    // rendezvous
constexpr int32_t kReject = 1002;

// Handshake record type word (version 5): extension flags and key length.
constexpr uint32_t kExtHsReq = 0x1;
constexpr uint32_t kExtKmReq = 0x2;
constexpr uint32_t kExtConfig = 0x4;

// Extension block commands (header word: command << 16 | content words).
constexpr int kCmdHsReq = 1;
constexpr int kCmdHsRsp = 2;
constexpr int kCmdSid = 5;
constexpr int kCmdSmoother = 6;
constexpr int kCmdFilter = 7;

// SRT flags of HSREQ/HSRSP word 1.
constexpr uint32_t kFlagTsbpdSnd = 0x01;
constexpr uint32_t kFlagTsbpdRcv = 0x02;
constexpr uint32_t kFlagCrypt = 0x04;
constexpr uint32_t kFlagTlPktDrop = 0x08;
constexpr uint32_t kFlagNakReport = 0x10;
constexpr uint32_t kFlagRexmit = 0x20;
constexpr uint32_t kFlagStreamApi = 0x40;
constexpr uint32_t kAllLiveFlags = 0x3F;

constexpr size_t kHeaderBytes = 16;
constexpr size_t kRecordBytes = 48;
constexpr size_t kRecordWords = 12;
constexpr size_t kMessageBytes = 1316;   // 7 MPEG-TS packets

// Cyclic 31-bit sequence arithmetic.
inline int32_t seq_inc(int32_t s) { return s == kMaxSeq ? 0 : s + 1; }
inline int32_t seq_add(int32_t s, int32_t n)
{
    return int32_t((uint32_t(s) + uint32_t(n)) & 0x7FFFFFFFu);
}
// Signed distance from a to b.
inline int32_t seq_offset(int32_t a, int32_t b)
{
    int32_t d = int32_t((uint32_t(b) - uint32_t(a)) & 0x7FFFFFFFu);
    return d > 0x3FFFFFFF ? d - 0x7FFFFFFF - 1 : d;
}

inline uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
inline void put32(uint8_t *p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

// A whole packet as host-order header words and, for control packets,
// host-order payload words (a data payload stays bytes).
struct Packet {
    uint32_t h[4] = {0, 0, 0, 0};
    std::vector<uint32_t> words;   // control payload
    std::vector<uint8_t> data;     // data payload

    bool control() const { return (h[0] & kControl) != 0; }
    int type() const { return int((h[0] >> 16) & 0x7FFF); }

    static Packet ctrl(int type, uint32_t word1, uint32_t ts, uint32_t dest)
    {
        Packet p;
        p.h[0] = kControl | (uint32_t(type & 0x7FFF) << 16);
        p.h[1] = word1;
        p.h[2] = ts;
        p.h[3] = dest;
        return p;
    }

    // Wire bytes; a control packet without payload words carries a 4-byte
    // zero pad word.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b(kHeaderBytes);
        for (int i = 0; i < 4; ++i)
            put32(&b[size_t(4 * i)], h[i]);
        if (control()) {
            const size_t n = words.empty() ? 1 : words.size();
            b.resize(kHeaderBytes + 4 * n, 0);
            for (size_t i = 0; i < words.size(); ++i)
                put32(&b[kHeaderBytes + 4 * i], words[i]);
        } else if (!data.empty()) {
            b.resize(kHeaderBytes + data.size());
            std::memcpy(&b[kHeaderBytes], data.data(), data.size());
        }
        return b;
    }

    // False for fewer than 16 bytes. Trailing 1-3 bytes of a control
    // payload are dropped.
    static bool parse(const uint8_t *b, size_t n, Packet &p)
    {
        if (n < kHeaderBytes)
            return false;
        for (int i = 0; i < 4; ++i)
            p.h[i] = get32(b + 4 * i);
        p.words.clear();
        p.data.clear();
        if (p.control()) {
            for (size_t o = kHeaderBytes; o + 4 <= n; o += 4)
                p.words.push_back(get32(b + o));
        } else {
            p.data.assign(b + kHeaderBytes, b + n);
        }
        return true;
    }
};

// The handshake record, twelve words in this order.
struct Record {
    int32_t version = 0;
    uint32_t type = 0;
    int32_t isn = 0;
    int32_t mss = 0;
    int32_t flow_window = 0;
    int32_t req_type = 0;
    int32_t socket_id = 0;
    int32_t cookie = 0;
    uint32_t peer_ip[4] = {0, 0, 0, 0};

    void store(std::vector<uint32_t> &w) const
    {
        w.resize(std::max(w.size(), kRecordWords));
        w[0] = uint32_t(version);
        w[1] = type;
        w[2] = uint32_t(isn);
        w[3] = uint32_t(mss);
        w[4] = uint32_t(flow_window);
        w[5] = uint32_t(req_type);
        w[6] = uint32_t(socket_id);
        w[7] = uint32_t(cookie);
        for (int i = 0; i < 4; ++i)
            w[size_t(8 + i)] = peer_ip[i];
    }
    bool load(const std::vector<uint32_t> &w)
    {
        if (w.size() < kRecordWords)
            return false;
        version = int32_t(w[0]);
        type = w[1];
        isn = int32_t(w[2]);
        mss = int32_t(w[3]);
        flow_window = int32_t(w[4]);
        req_type = int32_t(w[5]);
        socket_id = int32_t(w[6]);
        cookie = int32_t(w[7]);
        for (int i = 0; i < 4; ++i)
            peer_ip[i] = w[size_t(8 + i)];
        return true;
    }
};

// The peer-address words: the address bytes as they lie in memory, read
// as host words (IPv4 fills word 0 only).
inline void address_words(const void *addr, bool v6, uint32_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
    std::memcpy(out, addr, v6 ? 16 : 4);
}

// Text packing of SID, SMOOTHER and FILTER blocks.
inline std::vector<uint32_t> pack_text(const std::string &s)
{
    std::vector<uint32_t> w((s.size() + 3) / 4, 0);
    for (size_t i = 0; i < s.size(); ++i)
        w[i / 4] |= uint32_t(uint8_t(s[i])) << (8 * (i % 4));
    return w;
}
inline std::string unpack_text(const uint32_t *w, size_t words)
{
    std::string s;
    for (size_t i = 0; i < words * 4; ++i) {
        const char c = char((w[i / 4] >> (8 * (i % 4))) & 0xFF);
        if (c == 0)
            break;
        s.push_back(c);
    }
    return s;
}

// Extension blocks after the record: (command, content words).
struct Block {
    int cmd = 0;
    std::vector<uint32_t> content;
};

inline void append_block(std::vector<uint32_t> &w, int cmd, const std::vector<uint32_t> &content)
{
    w.push_back(uint32_t(cmd) << 16 | uint32_t(content.size() & 0xFFFF));
    w.insert(w.end(), content.begin(), content.end());
}

// The blocks of a handshake payload; a block running past the end ends
// the walk.
inline std::vector<Block> blocks(const std::vector<uint32_t> &w)
{
    std::vector<Block> out;
    size_t i = kRecordWords;
    while (i < w.size()) {
        const size_t len = w[i] & 0xFFFF;
        if (i + 1 + len > w.size())
            break;
        Block b;
        b.cmd = int(w[i] >> 16);
        b.content.assign(w.begin() + long(i + 1), w.begin() + long(i + 1 + len));
        out.push_back(std::move(b));
        i += 1 + len;
    }
    return out;
}

// HSREQ/HSRSP content: version, flags, latency word (version 5: receiver
// latency in bits 16-31, sender latency in bits 0-15, milliseconds).
inline std::vector<uint32_t> hs_content(uint32_t version, uint32_t flags, int rcv_ms, int snd_ms)
{
    return {version, flags, uint32_t(rcv_ms & 0xFFFF) << 16 | uint32_t(snd_ms & 0xFFFF)};
}

// Numbered pattern message of kMessageBytes bytes:
//   0..3 index (from 0), 4..11 send time (steady clock, microseconds),
//   12..15 checksum of bytes 0..11 and 16..end, then bytes derived from the
//   index.
inline uint32_t pattern_checksum(const uint8_t *m, size_t n)
{
    uint32_t h = 2166136261u;   // FNV-1a
    for (size_t i = 0; i < n; ++i) {
        if (i >= 12 && i < 16)
            continue;
        h = (h ^ m[i]) * 16777619u;
    }
    return h;
}
inline void pattern_fill(uint8_t *m, size_t n, uint32_t index, uint64_t sent_us)
{
    put32(m, index);
    put32(m + 4, uint32_t(sent_us >> 32));
    put32(m + 8, uint32_t(sent_us));
    for (size_t i = 16; i < n; ++i)
        m[i] = uint8_t(index * 7u + i);
    put32(m + 12, pattern_checksum(m, n));
}
// False when the message is not an intact pattern message.
inline bool pattern_check(const uint8_t *m, size_t n, uint32_t *index, uint64_t *sent_us)
{
    if (n < 16 || get32(m + 12) != pattern_checksum(m, n))
        return false;
    const uint32_t ix = get32(m);
    for (size_t i = 16; i < n; ++i)
        if (m[i] != uint8_t(ix * 7u + i))
            return false;
    if (index)
        *index = ix;
    if (sent_us)
        *sent_us = uint64_t(get32(m + 4)) << 32 | get32(m + 8);
    return true;
}

}  // namespace morvu::peers::srtwire
