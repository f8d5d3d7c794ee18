// Packet building, field extraction, naming and payload ownership.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "srtcore/packet.h"

namespace
{

// Checks CPacket and the two functions that turn its flag bits into text, mostly against tables of
// expected results. The pack tests start from marker values, call pack() and compare header words,
// length, payload pointer and I/O vector. The field tests write header words directly and read
// them back through the getters and the named views, then the other way round. The tests in
// between follow the payload through allocate, pack, clone and destruction, where the memory
// checker has to notice a leak or a double free that no assertion would see.
struct PackCase
{
    const char* name;
    int type;
    bool give_value;
    // Passed to pack() by address when give_value is set; otherwise pack() gets a null pointer,
    // which is a different case from a value of 0.
    int32_t value;
    bool give_payload;
    size_t size;
    uint32_t word0;
    uint32_t word1;        // expected word 1 (starts as 0xAAAA5555)
    int payload;           // 0: given buffer, 1: pad word, 2: untouched
    size_t length;
};

// A nonzero pattern, so a pack() that leaves word 1 alone can be told from one that writes zero
// into it.
const uint32_t kWord1Before = 0xAAAA5555u;

// Word 0 is built from the control bit 31, the type in the 15 bits below it and a subtype in the
// low 16 bits. For UMSG_EXT the value goes into that low half and word 1 stays as it was, so
// 0x12340006 yields 0xFFFF0006. In the last row, type 0x18001 is cut to 15 bits, giving 1 and thus
// 0x80010000, yet it is not treated as a keepalive: payload and length stay untouched.
const PackCase kPackCases[] = {
    {"handshake", UMSG_HANDSHAKE, false, 0, true, 48, 0x80000000u, kWord1Before, 0, 48},
    {"keepalive", UMSG_KEEPALIVE, false, 0, false, 0, 0x80010000u, kWord1Before, 1, 4},
    {"ack with value", UMSG_ACK, true, 77, true, 24, 0x80020000u, 77, 0, 24},
    {"ack without value", UMSG_ACK, false, 0, true, 16, 0x80020000u, kWord1Before, 0, 16},
    {"lossreport", UMSG_LOSSREPORT, false, 0, true, 8, 0x80030000u, kWord1Before, 0, 8},
    {"cgwarning", UMSG_CGWARNING, false, 0, false, 0, 0x80040000u, kWord1Before, 1, 4},
    {"shutdown", UMSG_SHUTDOWN, false, 0, false, 0, 0x80050000u, kWord1Before, 1, 4},
    {"ackack", UMSG_ACKACK, true, 0x7FFFFFFF, false, 0, 0x80060000u, 0x7FFFFFFFu, 1, 4},
    {"dropreq", UMSG_DROPREQ, true, 12345, true, 8, 0x80070000u, 12345, 0, 8},
    {"peererror", UMSG_PEERERROR, true, 4000, false, 0, 0x80080000u, 4000, 1, 4},
    {"sack", UMSG_SACK, false, 0, true, 12, 0x80090000u, kWord1Before, 0, 12},
    {"ext kmreq, no buffer", UMSG_EXT, true, 3, false, 0, 0xFFFF0003u, kWord1Before, 1, 4},
    {"ext hsreq, buffer", UMSG_EXT, true, 1, true, 12, 0xFFFF0001u, kWord1Before, 0, 12},
    {"ext subtype masked", UMSG_EXT, true, 0x12340006, false, 0, 0xFFFF0006u, kWord1Before, 1, 4},
    {"unknown type 10", 10, true, 5, true, 8, 0x800A0000u, kWord1Before, 2, 3},
    {"type beyond 15 bits", 0x18001, false, 0, false, 0, 0x80010000u, kWord1Before, 2, 3},
};

} // namespace

TEST(SrtPacket, FreshPacket)
{
    CPacket p;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.m_nHeader[i], 0u);
    EXPECT_EQ(p.getLength(), 0u);
    EXPECT_EQ(p.m_pcData, nullptr);
    // The vector has two entries, header first and payload second, so both parts can go out in one
    // system call without being copied together.
    iovec* v = p.getPacketVector();
    EXPECT_EQ(v[0].iov_base, static_cast<void*>(p.m_nHeader));
    // Four header words of 4 bytes each.
    EXPECT_EQ(v[0].iov_len, 16u);
    EXPECT_EQ(v[1].iov_base, nullptr);
    EXPECT_EQ(v[1].iov_len, 0u);
}

TEST(SrtPacket, PackTable)
{
    for (const PackCase& c : kPackCases)
    {
        SCOPED_TRACE(c.name);
        char buf[64];
        memset(buf, 0x5A, sizeof buf);
        // Together with the length of 3 set below, this stands for a payload from earlier use. The
        // rows with an unknown type expect both to survive pack().
        char untouched[3] = {1, 2, 3};
        CPacket p;
        p.m_nHeader[1] = kWord1Before;
        // Words 2 and 3 get markers because pack() must not write them, whatever the type.
        p.m_nHeader[2] = 0x11111111u;
        p.m_nHeader[3] = 0x22222222u;
        p.m_pcData = untouched;
        p.setLength(3);

        p.pack(c.type, c.give_value ? &c.value : nullptr, c.give_payload ? buf : nullptr, c.size);

        EXPECT_EQ(p.m_nHeader[0], c.word0);
        EXPECT_EQ(p.m_nHeader[1], c.word1);
        EXPECT_EQ(p.m_nHeader[2], 0x11111111u);
        EXPECT_EQ(p.m_nHeader[3], 0x22222222u);
        EXPECT_EQ(p.getLength(), c.length);
        if (c.payload == 0)
            EXPECT_EQ(p.m_pcData, buf);
        else if (c.payload == 1)
        {
            ASSERT_NE(p.m_pcData, nullptr);
            EXPECT_NE(p.m_pcData, buf);
            EXPECT_NE(p.m_pcData, untouched);
            // Copied out with memcpy because m_pcData is a char pointer, and reading it through a
            // uint32_t pointer would rest on its alignment and break the aliasing rules.
            uint32_t word;
            memcpy(&word, p.m_pcData, 4);
            EXPECT_EQ(word, 0u);
        }
        else
            EXPECT_EQ(p.m_pcData, untouched);
        EXPECT_TRUE(p.isControl());
        iovec* v = p.getPacketVector();
        // The second vector entry has to stay in step with the payload pointer and length, also in
        // rows where pack() changed neither. A stale entry would send the wrong bytes.
        EXPECT_EQ(v[1].iov_base, static_cast<void*>(p.m_pcData));
        EXPECT_EQ(v[1].iov_len, c.length);
    }
}

// The pad word is per packet and restored to zero by every pack, even after
// the channel byte-swapped or someone scribbled over it.
TEST(SrtPacket, PadWordIsPerPacket)
{
    CPacket a, b;
    a.pack(UMSG_KEEPALIVE);
    b.pack(UMSG_SHUTDOWN);
    EXPECT_NE(a.m_pcData, b.m_pcData);
    // Spoils the pad word of one packet. If the word were shared between packets, the check on b
    // below would read 0xFFFFFFFF.
    memset(a.m_pcData, 0xFF, 4);
    uint32_t word;
    memcpy(&word, b.m_pcData, 4);
    EXPECT_EQ(word, 0u);
    // Packs the same packet again, which has to write the zero anew instead of trusting what the
    // first pack() left there.
    a.pack(UMSG_ACKACK, nullptr);
    memcpy(&word, a.m_pcData, 4);
    EXPECT_EQ(word, 0u);
}

// One row holds three raw header words and what each getter should make of them. Word 1 carries
// the boundary in bits 31 and 30, the order flag in bit 29, the crypto flags in bits 28 and 27,
// the retransmission flag in bit 26 and the message number below.
struct FieldCase
{
    uint32_t word0, word1, word2;
    bool control;
    int type, ext;
    PacketBoundary boundary;
    bool order;
    int crypto;
    bool rexmit;
    // The message number has two readings. With the retransmission flag in use it has 26 bits; in
    // the old layout bit 26 belongs to the number, so 0x04000000 reads as 0 or as 0x4000000.
    int32_t msg_rexmit, msg_old;
};

TEST(SrtPacket, FieldExtractionTable)
{
    const FieldCase cases[] = {
        {0x00000000u, 0x00000000u, 0, false, 0, 0, PB_SUBSEQUENT, false, 0, false, 0, 0},
        {0x7FFFFFFFu, 0x07FFFFFFu, 1, false, 0x7FFF, 0xFFFF, PB_SUBSEQUENT, false, 0, true, 0x3FFFFFF, 0x7FFFFFF},
        {0x80020000u, 0xC0000001u, 2, true, 2, 0, PB_SOLO, false, 0, false, 1, 1},
        {0xFFFF0005u, 0x80000000u, 3, true, 0x7FFF, 5, PB_FIRST, false, 0, false, 0, 0},
        {0x80090000u, 0x40000000u, 4, true, 9, 0, PB_LAST, false, 0, false, 0, 0},
        {0x00000001u, 0x20000000u, 5, false, 0, 1, PB_SUBSEQUENT, true, 0, false, 0, 0},
        {0x00000001u, 0x08000000u, 6, false, 0, 1, PB_SUBSEQUENT, false, 1, false, 0, 0x08000000 & 0x7FFFFFF},
        {0x00000001u, 0x10000000u, 7, false, 0, 1, PB_SUBSEQUENT, false, 2, false, 0, 0},
        {0x00000001u, 0x18000000u, 8, false, 0, 1, PB_SUBSEQUENT, false, 3, false, 0, 0},
        {0x00000001u, 0x04000000u, 0xFFFFFFFFu, false, 0, 1, PB_SUBSEQUENT, false, 0, true, 0, 0x4000000},
        {0x00000001u, 0xFFFFFFFFu, 9, false, 0, 1, PB_SOLO, true, 3, true, 0x3FFFFFF, 0x7FFFFFF},
    };
    for (const FieldCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.word0 << " " << c.word1);
        CPacket p;
        p.m_nHeader[0] = c.word0;
        p.m_nHeader[1] = c.word1;
        p.m_nHeader[2] = c.word2;
        EXPECT_EQ(p.isControl(), c.control);
        // The getters extract bits without looking at the control bit. The second row is a data
        // packet, 0x7FFFFFFF, and still yields type 0x7FFF and subtype 0xFFFF, so callers have to
        // test isControl() first.
        EXPECT_EQ(int(p.getType()), c.type);
        EXPECT_EQ(p.getExtendedType(), c.ext);
        EXPECT_EQ(p.getControlFlags(), c.ext);
        // The whole of word 1 is returned as a signed number, without masking; a word with bit 31
        // set comes out negative.
        EXPECT_EQ(p.getAckSeqNo(), int32_t(c.word1));
        EXPECT_EQ(p.getMsgBoundary(), c.boundary);
        EXPECT_EQ(p.getMsgOrderFlag(), c.order);
        EXPECT_EQ(int(p.getMsgCryptoFlags()), c.crypto);
        EXPECT_EQ(p.getRexmitFlag(), c.rexmit);
        EXPECT_EQ(p.getMsgSeq(true), c.msg_rexmit);
        EXPECT_EQ(p.getMsgSeq(false), c.msg_old);
        EXPECT_EQ(p.getMsgTimeStamp(), c.word2);
        // The views alias the header words.
        EXPECT_EQ(uint32_t(p.m_iSeqNo), c.word0);
        // The cast back to unsigned compares bit patterns, since the signed view of a word such as
        // 0xC0000001 is negative.
        EXPECT_EQ(uint32_t(p.m_iMsgNo), c.word1);
        EXPECT_EQ(uint32_t(p.m_iTimeStamp), c.word2);
    }
}

TEST(SrtPacket, ViewsWriteThrough)
{
    CPacket p;
    p.m_iSeqNo = 0x7FFFFFFF;
    // Minus one sets all 32 bits, which shows that the view covers the whole word, flag bits
    // included.
    p.m_iMsgNo = -1;
    p.m_iTimeStamp = 123;
    p.m_iID = 0x12345678;
    EXPECT_EQ(p.m_nHeader[0], 0x7FFFFFFFu);
    EXPECT_EQ(p.m_nHeader[1], 0xFFFFFFFFu);
    EXPECT_EQ(p.m_nHeader[2], 123u);
    EXPECT_EQ(p.m_nHeader[3], 0x12345678u);
}

// The two crypto bits must be cleared before the new value is put in. In the last row 0x12345678
// holds 2 there; clearing gives 0x02345678 and setting 3 gives 0x1A345678. A plain OR would fail
// the second row, where the bits go from 3 to 0.
TEST(SrtPacket, SetCryptoFlagsKeepsOtherBits)
{
    const struct { uint32_t before; int spec; uint32_t after; } cases[] = {
        {0x00000000u, EK_EVEN, 0x08000000u},
        {0xFFFFFFFFu, EK_NOENC, 0xE7FFFFFFu},
        {0xE7FFFFFFu, EK_ODD, 0xF7FFFFFFu},
        {0x12345678u, 3, 0x1A345678u},
    };
    for (const auto& c : cases)
    {
        CPacket p;
        p.m_nHeader[1] = c.before;
        p.setMsgCryptoFlags(EncryptionKeySpec(c.spec));
        EXPECT_EQ(p.m_nHeader[1], c.after) << std::hex << c.before;
    }
}

TEST(SrtPacket, SetLengthMinusOneMeansNothingRead)
{
    CPacket p;
    p.setLength(size_t(-1));
    EXPECT_EQ(p.getLength(), CPacket::NO_LENGTH);
    // The marker is the largest size_t, so it must be recognised before the length is used in sums
    // or as a buffer size.
    EXPECT_EQ(p.getLength(), ~size_t(0));
}

TEST(SrtPacket, AllocateOwnsAndDeallocateFrees)
{
    CPacket p;
    p.allocate(100);
    ASSERT_NE(p.m_pcData, nullptr);
    EXPECT_EQ(p.getLength(), 100u);
    // Writes to the full 100 bytes, so that the memory checker would notice an array that is too
    // short.
    memset(p.m_pcData, 1, 100);
    p.allocate(10);     // frees the first array (ASan reports a leak otherwise)
    EXPECT_EQ(p.getLength(), 10u);
    p.deallocate();
    EXPECT_EQ(p.m_pcData, nullptr);
    EXPECT_EQ(p.getLength(), 0u);
    p.allocate(7);      // freed by the destructor
}

// The packet owns its array when pack() replaces the pointer. The old array must be freed at that
// moment, as nothing refers to it afterwards, and ownership must end with it.
TEST(SrtPacket, PackOverOwnedPayloadFreesIt)
{
    CPacket p;
    p.allocate(64);
    char buf[8] = {0};
    p.pack(UMSG_LOSSREPORT, nullptr, buf, sizeof buf);
    EXPECT_EQ(p.m_pcData, buf);
    // Destruction must not free the caller's buffer (ASan would report it).
}

TEST(SrtPacket, PackWithItsOwnPayloadKeepsIt)
{
    CPacket p;
    p.allocate(16);
    memset(p.m_pcData, 7, 16);
    // The buffer handed in is the one the packet already owns. Freeing the old payload without
    // comparing the pointers would leave m_pcData on freed memory, which the read below would
    // touch.
    p.pack(UMSG_HANDSHAKE, nullptr, p.m_pcData, 16);
    EXPECT_EQ(p.m_pcData[15], 7);
}

TEST(SrtPacket, CloneCopiesHeaderAndOwnsPayload)
{
    char payload[32];
    for (int i = 0; i < 32; ++i)
        payload[i] = char(i);
    CPacket src;
    src.m_nHeader[0] = 0x00000042u;
    src.m_nHeader[1] = 0xC0000007u;
    src.m_nHeader[2] = 99;
    src.m_nHeader[3] = 1234;
    src.m_pcData = payload;
    src.setLength(sizeof payload);

    // clone() returns a heap object that the caller has to delete.
    std::unique_ptr<CPacket> c(src.clone());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c->m_nHeader, src.m_nHeader, 16), 0);
    EXPECT_EQ(c->getLength(), sizeof payload);
    ASSERT_NE(c->m_pcData, payload);
    // Payload and header of the source change after cloning; the clone must still show the old
    // values, which proves a deep copy.
    payload[0] = 100;
    src.m_nHeader[0] = 0;
    EXPECT_EQ(c->m_pcData[0], 0);
    // Starts at byte 1 because byte 0 of the source was just changed to 100.
    EXPECT_EQ(memcmp(c->m_pcData + 1, payload + 1, 31), 0);
    EXPECT_EQ(c->m_nHeader[0], 0x42u);
    // unique_ptr deletes the clone and with it its payload: ASan reports a
    // leak if the clone did not own it, a double free if freed twice.
}

TEST(SrtPacket, CloneOfOwnedAndEmptyPackets)
{
    CPacket owned;
    owned.allocate(5);
    memcpy(owned.m_pcData, "abcde", 5);
    CPacket* c1 = owned.clone();
    // The source payload is freed before the clone is read, so a clone that merely copied the
    // pointer would read freed memory. The second clone repeats this with a source that is itself
    // a clone.
    owned.deallocate();
    EXPECT_EQ(memcmp(c1->m_pcData, "abcde", 5), 0);
    CPacket* c2 = c1->clone();
    delete c1;
    EXPECT_EQ(memcmp(c2->m_pcData, "abcde", 5), 0);
    delete c2;

    CPacket empty;
    CPacket* c3 = empty.clone();
    EXPECT_EQ(c3->getLength(), 0u);
    delete c3;

    CPacket control;
    control.pack(UMSG_KEEPALIVE);
    CPacket* c4 = control.clone();
    // The pad word belongs to one packet, so the clone needs storage of its own; a copied pointer
    // would dangle once the source is gone.
    EXPECT_NE(c4->m_pcData, control.m_pcData);
    EXPECT_EQ(c4->getLength(), 4u);
    delete c4;
}

// The subtype counts only for type 0x7FFF: the pair 3 and 5 still gives "lossreport". Values
// outside the known names, negative ones included, must give an "unknown" text and not index past
// a table.
TEST(SrtPacket, MessageTypeStrTable)
{
    const struct { int type, ext; const char* name; } cases[] = {
        {0, 0, "handshake"}, {1, 0, "keepalive"}, {2, 0, "ack"}, {3, 0, "lossreport"},
        {4, 0, "cgwarning"}, {5, 0, "shutdown"}, {6, 0, "ackack"}, {7, 0, "dropreq"},
        {8, 0, "peererror"}, {9, 0, "sack"}, {10, 0, "unknown"}, {-1, 0, "unknown"},
        {0x7FFE, 0, "unknown"}, {3, 5, "lossreport"},
        {0x7FFF, 0, "EXT:none"}, {0x7FFF, 1, "EXT:hsreq"}, {0x7FFF, 2, "EXT:hsrsp"},
        {0x7FFF, 3, "EXT:kmreq"}, {0x7FFF, 4, "EXT:kmrsp"}, {0x7FFF, 5, "EXT:sid"},
        {0x7FFF, 6, "EXT:smoother"}, {0x7FFF, 7, "EXT:unknown"}, {0x7FFF, -1, "EXT:unknown"},
        {0x7FFF, 0xFFFF, "EXT:unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageTypeStr(c.type, c.ext), c.name) << c.type << "/" << c.ext;
}

// The text lists boundary, order, crypto and retransmission in that order. A crypto value of 3,
// both bits set, matches no single key and is printed as an error marker.
TEST(SrtPacket, PacketMessageFlagStrTable)
{
    const struct { uint32_t word1; const char* text; } cases[] = {
        {0x00000000u, "PB_SUBSEQUENT ORD_RELAXED EK_NOENC SN_ORIGINAL"},
        {0x40000000u, "PB_LAST ORD_RELAXED EK_NOENC SN_ORIGINAL"},
        {0x80000000u, "PB_FIRST ORD_RELAXED EK_NOENC SN_ORIGINAL"},
        {0xE0000000u, "PB_SOLO ORD_REQUIRED EK_NOENC SN_ORIGINAL"},
        {0x08000000u, "PB_SUBSEQUENT ORD_RELAXED EK_EVEN SN_ORIGINAL"},
        {0x10000000u, "PB_SUBSEQUENT ORD_RELAXED EK_ODD SN_ORIGINAL"},
        {0x18000000u, "PB_SUBSEQUENT ORD_RELAXED EK*ERROR SN_ORIGINAL"},
        {0x04000000u, "PB_SUBSEQUENT ORD_RELAXED EK_NOENC SN_REXMIT"},
        {0xFFFFFFFFu, "PB_SOLO ORD_REQUIRED EK*ERROR SN_REXMIT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PacketMessageFlagStr(c.word1), c.text) << std::hex << c.word1;
}
