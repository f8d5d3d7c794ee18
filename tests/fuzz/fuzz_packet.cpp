// Fuzz target: a datagram as the channel delivers it (header words and
// control payload words converted to host order), every accessor and
// naming function, clone and destruction, pack of each control type, and
// sequence arithmetic on arbitrary 32-bit pairs.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "srtcore/packet.h"

namespace
{

// Aborts on a false condition, which the fuzzer records as a crash; unlike assert, it still works
// when NDEBUG is defined.
void check(bool ok)
{
    if (!ok)
        abort();
}

// The caller must have 4 readable bytes at p. memcpy lets p be unaligned, and the bytes are kept
// in memory order with no swap.
uint32_t readWord(const uint8_t* p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Volatile, so the compiler can't drop the accessor calls whose results are only added here.
volatile size_t g_sink;

void sink(const std::string& s)
{
    g_sink += s.size();
}

void exerciseAccessors(CPacket& p)
{
    g_sink += p.isControl();
    g_sink += size_t(p.getType());
    g_sink += size_t(p.getExtendedType()) + size_t(p.getControlFlags());
    g_sink += size_t(p.getAckSeqNo());
    g_sink += size_t(p.getMsgBoundary()) + p.getMsgOrderFlag() + size_t(p.getMsgCryptoFlags());
    g_sink += p.getRexmitFlag();
    g_sink += size_t(p.getMsgSeq(true)) + size_t(p.getMsgSeq(false)) + p.getMsgTimeStamp();
    // The bounds are 26 bits with true and 27 bits with false.
    check(p.getMsgSeq(true) >= 0 && p.getMsgSeq(true) <= 0x3FFFFFF);
    check(p.getMsgSeq(false) >= 0 && p.getMsgSeq(false) <= 0x7FFFFFF);
    check(int(p.getType()) >= 0 && int(p.getType()) <= 0x7FFF);
    sink(MessageTypeStr(p.getType(), p.getExtendedType()));
    sink(PacketMessageFlagStr(p.m_nHeader[1]));

    // The setter may change only the bits under MSGNO_ENCKEYSPEC. Word 1 is put back afterwards
    // because callers go on to use the same packet.
    const uint32_t w1 = p.m_nHeader[1];
    p.setMsgCryptoFlags(EncryptionKeySpec(w1 & 3));
    check((p.m_nHeader[1] & ~CPacket::MSGNO_ENCKEYSPEC) == (w1 & ~CPacket::MSGNO_ENCKEYSPEC));
    check(int(p.getMsgCryptoFlags()) == int(w1 & 3));
    p.m_nHeader[1] = w1;

    iovec* v = p.getPacketVector();
    check(v[0].iov_len == 16 && v[0].iov_base == p.m_nHeader);
    check(v[1].iov_base == p.m_pcData && v[1].iov_len == p.getLength());
}

void exerciseClone(const CPacket& p)
{
    CPacket* c = p.clone();
    check(memcmp(c->m_nHeader, p.m_nHeader, 16) == 0);
    check(c->getLength() == p.getLength());
    if (p.getLength() > 0 && p.m_pcData)
    {
        // The clone must hold its own copy of the payload, not the same pointer.
        check(c->m_pcData != p.m_pcData);
        check(memcmp(c->m_pcData, p.m_pcData, p.getLength()) == 0);
    }
    // A clone of a clone, with both deleted: a buffer shared between them would be freed twice.
    CPacket* cc = c->clone();
    delete c;
    delete cc;
}

void exercisePack(const uint8_t* data, size_t size)
{
    // The last two entries do not fit the 15-bit type field: -1 is stored as 0x7FFF and 0x18001 as
    // 1.
    static const int types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x7FFE, 0x7FFF, -1, 0x18001};
    std::vector<char> payload(data, data + size);
    const int32_t value = size >= 4 ? int32_t(readWord(data)) : int32_t(size);
    for (int type : types)
    {
        // Variant 0 passes value and payload, 1 passes null for both, and 2 repeats 0 on a packet
        // that already has an allocated payload.
        for (int variant = 0; variant < 3; ++variant)
        {
            CPacket p;
            // Marker words: pack must leave words 2 and 3 as they are, while word 1 is not
            // compared.
            p.m_nHeader[1] = 0x5A5A5A5Au;
            p.m_nHeader[2] = 0x01020304u;
            p.m_nHeader[3] = 0xA0B0C0D0u;
            if (variant == 2)
            {
                p.allocate(size);     // pack over an owned payload
                if (size)
                    memcpy(p.m_pcData, data, size);
            }
            const int32_t* vp = variant == 1 ? nullptr : &value;
            char* pl = variant == 1 || payload.empty() ? nullptr : payload.data();
            p.pack(type, vp, pl, pl ? payload.size() : 0);

            check((p.m_nHeader[0] & 0x80000000u) != 0);
            check(((p.m_nHeader[0] >> 16) & 0x7FFFu) == (uint32_t(type) & 0x7FFFu));
            check(p.m_nHeader[2] == 0x01020304u && p.m_nHeader[3] == 0xA0B0C0D0u);
            // These types must end up with one zero word as payload, whatever was passed in. The
            // test uses the unmasked type, so -1 and 0x18001 are not held to it.
            if (type == 1 || type == 4 || type == 5 || type == 6 || type == 8 || (type == 0x7FFF && !pl))
            {
                check(p.getLength() == 4);
                check(readWord(reinterpret_cast<const uint8_t*>(p.m_pcData)) == 0);
            }
            exerciseAccessors(p);
            exerciseClone(p);
        }
    }
}

void exerciseSeq(int32_t a, int32_t b)
{
    const int32_t TH = CSeqArith::m_iSeqNoTH;
    const int32_t MAX = CSeqArith::m_iMaxSeqNo;

    const int32_t c = CSeqArith::cmp(a, b);
    const int32_t rc = CSeqArith::cmp(b, a);
    // Swapping the arguments must negate the result. Unsigned arithmetic avoids the overflow of
    // negating INT32_MIN.
    check(uint32_t(c) == 0u - uint32_t(rc));
    const int32_t o = CSeqArith::offset(a, b);
    const int32_t ro = CSeqArith::offset(b, a);
    check(uint32_t(o) == 0u - uint32_t(ro));
    g_sink += size_t(CSeqArith::length(a, b)) + size_t(CSeqArith::add(a, b));
    g_sink += size_t(CSeqArith::inc(a)) + size_t(CSeqArith::dec(a));
    check(CSeqArith::cmp(a, a) == 0 && CSeqArith::offset(a, a) == 0 && CSeqArith::length(a, a) == 1);

    // Negative values are not sequence numbers; for them only the checks above apply.
    if (a < 0 || b < 0)
        return;

    // Valid numbers.
    check(CSeqArith::inc(CSeqArith::dec(a)) == a);
    check(CSeqArith::dec(CSeqArith::inc(a)) == a);
    const int32_t inc = CSeqArith::inc(a);
    check(inc >= 0 && inc <= MAX);
    check(CSeqArith::add(a, 1) == inc);
    check(o >= -(TH + 2) && o <= TH + 2);
    // The offset must equal b - a modulo 2^31. With a = 0x7FFFFFFF and b = 0, b - a is
    // -2147483647; an offset of 1 differs from it by exactly 2^31 and passes.
    const int64_t R = int64_t(1) << 31;
    check(((int64_t(o) - (int64_t(b) - a)) % R + R) % R == 0);

    // Keeps the step below the threshold, so that offset gives n back even when s wraps past MAX.
    // Length counts both ends, hence n + 1.
    const int32_t n = b % TH;
    const int32_t s = CSeqArith::add(a, n);
    check(s >= 0 && s <= MAX);
    check(CSeqArith::offset(a, s) == n);
    check(CSeqArith::length(a, s) == n + 1);
    if (n > 0)
        check(CSeqArith::cmp(s, a) > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The datagram as received: header words from network order, and for a
    // control packet each whole payload word too (trailing bytes as they are).
    CPacket p;
    // Zero-filled, so an input shorter than 16 bytes leaves the rest of the header zero.
    uint8_t hdr[16] = {0};
    memcpy(hdr, data, size < 16 ? size : 16);
    for (int i = 0; i < 4; ++i)
        p.m_nHeader[i] = ntohl(readWord(hdr + 4 * i));

    std::vector<char> buf;
    if (size > 16)
        buf.assign(data + 16, data + size);
    // Points into buf, which must not be resized while p is in use.
    p.m_pcData = buf.empty() ? nullptr : buf.data();
    p.setLength(buf.size());
    // Needs the header words converted first. A 10-byte payload has the words at 0 and 4 swapped
    // and its last 2 bytes untouched.
    if (p.isControl())
        for (size_t i = 0; i + 4 <= buf.size(); i += 4)
        {
            uint32_t w;
            memcpy(&w, &buf[i], 4);
            w = ntohl(w);
            memcpy(&buf[i], &w, 4);
        }

    exerciseAccessors(p);
    exerciseClone(p);
    // The cap bounds the cost, as the input is packed 45 times (15 types, 3 variants).
    exercisePack(data, size < 64 ? size : 64);

    for (size_t i = 0; i + 8 <= size; i += 8)
        exerciseSeq(int32_t(readWord(data + i)), int32_t(readWord(data + i + 4)));
    // Gives even an input under 8 bytes one pair to test.
    exerciseSeq(int32_t(p.m_nHeader[0]), int32_t(p.m_nHeader[1]));
    return 0;
}
