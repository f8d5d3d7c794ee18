// Send buffer: message cutting and numbering, growth of the block circle,
// first transmission and retransmission reads, acknowledgement, drops and
// the size statistics.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/sndbuffer.h"

// Reaches into the buffer where a test would otherwise have to wait for
// real time or for 67 million messages.
struct CSndBufferTestAccess
{
    // Replaces the counter behind the message numbers, so the next message added takes exactly
    // `n`. Blocks already held keep the numbers they were given.
    static void setNextMsgNo(CSndBuffer& b, int32_t n) { b.m_iNextMsgNo = n; }

    // Moves the origin time of `count` blocks, from `offset` after the first
    // one, `us` microseconds into the past.
    static void age(CSndBuffer& b, int offset, int count, uint64_t us)
    {
        // The walk starts at the oldest block still held, so acknowledged data doesn't count
        // towards `offset`. The caller keeps `offset + count` within the blocks held; past that
        // the loop would change blocks without data.
        CSndBuffer::Block* p = b.m_pFirstBlock;
        for (int i = 0; i < offset; ++i)
            p = p->m_pNext;
        // The origin time is unsigned: `us` has to be smaller than the stored time, or the
        // subtraction wraps to a huge value and the block looks new instead of old.
        for (int i = 0; i < count; ++i, p = p->m_pNext)
            p->m_ullOriginTime_us -= us;
    }
};

namespace {

// The top two bits tell where a block stands in its message: bit 31 marks the first, bit 30 the
// last. A message that fits in one block has both, and a block in the middle has neither.
const uint32_t kBoundaryMask = 0xC0000000u;
const uint32_t kFirst = 0x80000000u;
const uint32_t kLast = 0x40000000u;
const uint32_t kSolo = 0xC0000000u;
const uint32_t kSubsequent = 0;
const uint32_t kInOrder = 0x20000000u;
// The low 26 bits hold the message number, at most 67,108,863. The bits above it, such as the
// in-order flag in bit 29 and the key flags in bits 27-28, must be masked off before comparing
// numbers.
const uint32_t kMsgNoMask = 0x03FFFFFFu;

// Fills a string with bytes that repeat only after 256 positions, because 7 and 256 share no
// factor. Blocks cut at 1316 therefore start differently: 1316 * 7 mod 256 is 252, so with seed 0
// the first block begins with 0 and the second with 252. Swapped or shifted blocks show up in a
// comparison.
std::string pattern(int len, int seed = 0)
{
    std::string s(size_t(len), '\0');
    for (int i = 0; i < len; ++i)
        s[size_t(i)] = char((i * 7 + seed) & 0xFF);
    return s;
}

// Own copy of what one read returned, so it stays valid whatever happens to the buffer afterwards.
// The word is kept unsigned so that bit 31 compares cleanly with the masks above.
struct Block
{
    std::string data;
    uint32_t word;
    uint64_t srctime;
};

// Every block for first transmission, in order.
std::vector<Block> readAll(CSndBuffer& b, int keyFlags = 0)
{
    // Reading moves the buffer's current position, so a second call returns just the blocks that
    // were not read before. The blocks stay held until they are acknowledged or dropped.
    std::vector<Block> out;
    for (;;)
    {
        char* data = nullptr;
        int word = 0;
        uint64_t srctime = 0;
        const int len = b.readData(&data, word, srctime, keyFlags);
        if (len <= 0)
            break;
        // The length has to be passed along with the pointer, since the data may contain zero
        // bytes and has no terminator.
        out.push_back({std::string(data, size_t(len)), uint32_t(word), srctime});
    }
    return out;
}

void addMsg(CSndBuffer& b, const std::string& s, int ttl = -1, bool inorder = false, uint64_t srctime = 0)
{
    // The number given to the message is thrown away here; tests that check numbering call
    // `addBuffer` themselves.
    int msgno = 0;
    b.addBuffer(s.data(), int(s.size()), ttl, inorder, srctime, msgno);
}

// One message and the blocks expected from it. `boundaries` and `lengths` are read with the same
// index and must have the same number of entries.
struct SplitCase
{
    int len;
    int mss;
    std::vector<uint32_t> boundaries;
    std::vector<int> lengths;
};

class SndBufferSplit : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(SndBufferSplit, BoundaryBitsAndPayload)
{
    const SplitCase& c = GetParam();
    // 64 blocks is far more than the largest case needs, so a failure here points at the cutting
    // and not at growth.
    CSndBuffer b(64, c.mss);
    const std::string msg = pattern(c.len, 3);

    int msgno = -1;
    b.addBuffer(msg.data(), c.len, -1, true, 0, msgno);
    // Numbering in a new buffer starts at 1.
    EXPECT_EQ(1, msgno);
    EXPECT_EQ(int(c.boundaries.size()), b.getCurrBufSize());

    const std::vector<Block> blocks = readAll(b);
    // Has to stop the test on a mismatch, because the loop below uses the index of a block to look
    // up the expected values.
    ASSERT_EQ(c.boundaries.size(), blocks.size());
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.boundaries[i], blocks[i].word & kBoundaryMask);
        EXPECT_EQ(kInOrder, blocks[i].word & kInOrder);
        // Each block repeats the number of its message, so the pieces can be matched to each
        // other.
        EXPECT_EQ(1u, blocks[i].word & kMsgNoMask);
        EXPECT_EQ(size_t(c.lengths[i]), blocks[i].data.size());
        joined += blocks[i].data;
    }
    EXPECT_EQ(msg, joined);
}

// 3000 bytes are cut as 1316 + 1316 + 368. The cases around the limit matter most: 1316 stays a
// single block, 1317 leaves a last block of 1 byte, and 2632 gives two full blocks without an
// empty third one.
INSTANTIATE_TEST_SUITE_P(Messages, SndBufferSplit,
                         ::testing::Values(SplitCase{3000, 1316, {kFirst, kSubsequent, kLast}, {1316, 1316, 368}},
                                           SplitCase{1316, 1316, {kSolo}, {1316}},
                                           SplitCase{1317, 1316, {kFirst, kLast}, {1316, 1}},
                                           SplitCase{2632, 1316, {kFirst, kLast}, {1316, 1316}},
                                           SplitCase{1, 1316, {kSolo}, {1}},
                                           SplitCase{5, 1, {kFirst, kSubsequent, kSubsequent, kSubsequent, kLast},
                                                     {1, 1, 1, 1, 1}}));

TEST(SndBuffer, FlagsOfTheReadWord)
{
    CSndBuffer b(8, 100);
    addMsg(b, pattern(10), -1, false, 0);
    addMsg(b, pattern(10), -1, true, 777);
    addMsg(b, pattern(10), -1, false, 0);

    char* data = nullptr;
    int word = 0;
    uint64_t srctime = 0;

    // Key flags land in bits 27-28; without a source time the origin time
    // stands in.
    const uint64_t before = CTimer::getTime();
    // The key flags are shifted up by 27, so 2 appears as 0x10000000 in the word. `before` was
    // taken after the messages were added, which makes it an upper limit for the origin time
    // returned here.
    ASSERT_EQ(10, b.readData(&data, word, srctime, 2));
    EXPECT_EQ(0u, uint32_t(word) & kInOrder);
    EXPECT_EQ(2u, (uint32_t(word) >> 27) & 3u);
    EXPECT_GT(srctime, 0u);
    EXPECT_LE(srctime, before);

    ASSERT_EQ(10, b.readData(&data, word, srctime, 1));
    EXPECT_EQ(kInOrder, uint32_t(word) & kInOrder);
    EXPECT_EQ(1u, (uint32_t(word) >> 27) & 3u);
    EXPECT_EQ(2u, uint32_t(word) & kMsgNoMask);
    // A source time given by the caller comes back unchanged, even one as far from the clock as
    // 777.
    EXPECT_EQ(777u, srctime);

    // Encryption needed but impossible: nothing to send, the block is passed.
    EXPECT_EQ(0, b.readData(&data, word, srctime, -1));
    // With ordinary key flags there is still nothing to read, which shows that the refused read
    // moved past the third block rather than leaving it for a retry.
    EXPECT_EQ(0, b.readData(&data, word, srctime, 0));
    // Neither the reads nor the refusal free anything: all three blocks wait for an
    // acknowledgement.
    EXPECT_EQ(3, b.getCurrBufSize());
}

TEST(SndBuffer, MessageNumbersWrapAfterLargest)
{
    CSndBuffer b(8, 100);
    int msgno = 0;
    b.addBuffer("a", 1, -1, false, 0, msgno);
    EXPECT_EQ(1, msgno);
    b.addBuffer("b", 1, -1, false, 0, msgno);
    EXPECT_EQ(2, msgno);

    // Jumps close to the end of the range. Three more messages then take 0x3FFFFFD, 0x3FFFFFE and
    // 1: the number after 0x3FFFFFE is 1, so 0 is skipped on the wrap.
    CSndBufferTestAccess::setNextMsgNo(b, 0x3FFFFFD);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i)
    {
        b.addBuffer("x", 1, -1, false, 0, msgno);
        got.push_back(msgno);
    }
    EXPECT_EQ((std::vector<int>{0x3FFFFFD, 0x3FFFFFE, 1}), got);

    // The number in the packet word follows the same sequence.
    const std::vector<Block> blocks = readAll(b);
    ASSERT_EQ(5u, blocks.size());
    // Blocks 0 and 1 are the messages added before the jump, so block 3 is the second one after it
    // and block 4 the one that wrapped.
    EXPECT_EQ(0x3FFFFFEu, blocks[3].word & kMsgNoMask);
    EXPECT_EQ(1u, blocks[4].word & kMsgNoMask);
}

struct GrowthCase
{
    const char* name;
    std::vector<int> blocksPerMessage; // added in order, none acknowledged
    // Blocks in the circle afterwards, used or not, as opposed to the number of blocks holding
    // data.
    int expectedSize;
};

class SndBufferGrowth : public ::testing::TestWithParam<GrowthCase>
{
};

TEST_P(SndBufferGrowth, SizeAfterAdding)
{
    const GrowthCase& c = GetParam();
    const int mss = 10;
    CSndBuffer b(64, mss);
    int total = 0;
    for (int n : c.blocksPerMessage)
    {
        // A length of `n * mss` fills exactly `n` blocks. The running total serves as the seed, so
        // the messages differ.
        addMsg(b, pattern(n * mss, total));
        total += n;
    }
    EXPECT_EQ(c.expectedSize, b.getBlockCount());
    EXPECT_EQ(total, b.getCurrBufSize());
    EXPECT_EQ(size_t(total), readAll(b).size());
}

// The circle grows as soon as the data would fill it, so one block stays free: 63 blocks fit in
// 64, but 64 need 128. What is already held counts too, as 40 + 23 stays at 64 while 40 + 24
// grows. A single message of 200 blocks must get all the room it needs at once, 256.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SndBufferGrowth,
    ::testing::Values(GrowthCase{"RoomLeft", {63}, 64}, GrowthCase{"WholeSizeInOne", {64}, 128},
                      GrowthCase{"FillsRemainingRoom", {40, 24}, 128}, GrowthCase{"OneShortOfRoom", {40, 23}, 64},
                      GrowthCase{"SeveralAreasAtOnce", {200}, 256}),
    [](const ::testing::TestParamInfo<GrowthCase>& i) { return std::string(i.param.name); });

// Growth while the data wraps around the circle must keep every block in
// place and in order, for first transmission and for retransmission.
TEST(SndBuffer, GrowthWithWrappedDataKeepsOrder)
{
    const int mss = 4;
    CSndBuffer b(16, mss);
    std::vector<std::string> sent;
    // Keeps a copy of each message in the order added. As every message is exactly one block long,
    // an index into `sent` is also a block position.
    auto add = [&](int seed) {
        sent.push_back(pattern(mss, seed));
        addMsg(b, sent.back());
    };

    // 12 blocks fit in the circle of 16 without growth. Reading them all puts the current position
    // behind the last one, so later blocks count as new.
    for (int i = 0; i < 12; ++i)
        add(i);
    ASSERT_EQ(12u, readAll(b).size());
    b.ackData(10);
    // Follows the acknowledgement, so `sent[0]` again stands for the oldest block held and matches
    // offset 0 of a retransmission read.
    sent.erase(sent.begin(), sent.begin() + 10);

    // Wraps past the entry block, then needs more than the circle holds.
    for (int i = 12; i < 40; ++i)
        add(i);
    // Two blocks were left and 28 were added. That makes 30, more than 16 can hold, and the circle
    // grows to 32 while its data lies across the wrap.
    EXPECT_EQ(32, b.getBlockCount());
    ASSERT_EQ(30, b.getCurrBufSize());

    const std::vector<Block> fresh = readAll(b);
    // Two of the 30 blocks were read before growth and must not be offered as new again, hence the
    // shift by 2 in the comparison below.
    ASSERT_EQ(28u, fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i)
        EXPECT_EQ(sent[i + 2], fresh[i].data) << "block " << i;

    // Offsets count from the oldest unacknowledged block, so this pass covers the two blocks sent
    // earlier as well as the 28 newer ones.
    for (int off = 0; off < 30; ++off)
    {
        char* data = nullptr;
        int word = 0;
        uint64_t srctime = 0;
        int msglen = 0;
        ASSERT_EQ(mss, b.readData(&data, off, word, srctime, msglen));
        EXPECT_EQ(sent[size_t(off)], std::string(data, size_t(mss))) << "offset " << off;
    }
}

TEST(SndBuffer, AckMovesFirstAndCurrentAndIsBounded)
{
    CSndBuffer b(8, 100);
    for (int i = 0; i < 3; ++i)
        addMsg(b, pattern(50, i));

    int bytes = 0, span = 0;
    EXPECT_EQ(3, b.getCurrBufSize(bytes, span));
    EXPECT_EQ(150, bytes);

    // Acknowledged before it was sent: sending resumes after the ACK.
    b.ackData(2);
    // The byte count has to shrink with the blocks: two messages of 50 bytes leave, and 150
    // becomes 50.
    EXPECT_EQ(1, b.getCurrBufSize(bytes, span));
    EXPECT_EQ(50, bytes);
    const std::vector<Block> rest = readAll(b);
    // The current position still stood at the first block when the ACK arrived. It is carried
    // along, so just the third message is read and no acknowledged block is sent.
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(pattern(50, 2), rest[0].data);

    // An acknowledgement beyond the data held empties the buffer, no more.
    b.ackData(5);
    // Five blocks are acknowledged while one is held. The counts stop at zero instead of going
    // negative.
    EXPECT_EQ(0, b.getCurrBufSize(bytes, span));
    EXPECT_EQ(0, bytes);
    addMsg(b, pattern(20, 9));
    // After being emptied this way the buffer still works: the new message is counted once and can
    // be read.
    EXPECT_EQ(1, b.getCurrBufSize(bytes, span));
    EXPECT_EQ(20, bytes);
    ASSERT_EQ(1u, readAll(b).size());
}

struct TtlCase
{
    const char* name;
    // In milliseconds, whereas the age below is in microseconds. -1 means the message does not
    // expire.
    int ttl;
    uint64_t ageUs;
    int offset;      // into a 3-block message
    int expected;    // result of the retransmission read
    // Blocks from the offset to the end of the message, so it shrinks as the read starts further
    // in: 3, 2 and 1 for offsets 0, 1 and 2. It is compared for expired messages alone.
    int expectedLen; // msglen when expired
};

class SndBufferTtl : public ::testing::TestWithParam<TtlCase>
{
};

TEST_P(SndBufferTtl, RetransmissionRead)
{
    const TtlCase& c = GetParam();
    const int mss = 100;
    CSndBuffer b(16, mss);
    // 250 bytes become blocks of 100, 100 and 50. The message behind it has no TTL and stays at
    // its real age, so an expiry count that ran over the message end would show.
    addMsg(b, pattern(250), c.ttl);
    addMsg(b, pattern(10), -1);
    CSndBufferTestAccess::age(b, 0, 3, c.ageUs);

    char* data = nullptr;
    int word = 0;
    uint64_t srctime = 0;
    // A value no case expects, so an expired read that left `msglen` untouched would fail.
    int msglen = -7;
    EXPECT_EQ(c.expected, b.readData(&data, c.offset, word, srctime, msglen));
    if (c.expected == -1)
    {
        EXPECT_EQ(c.expectedLen, msglen);
        // On expiry the word carries the bare message number, without boundary or in-order bits.
        EXPECT_EQ(1, word);
    }
    else
    {
        EXPECT_EQ(1u, uint32_t(word) & kMsgNoMask);
        // Offset 2 begins at byte 200 and gives the last 50 bytes, which checks that the offset is
        // counted in blocks.
        EXPECT_EQ(pattern(250).substr(size_t(c.offset * mss), size_t(c.expected)),
                  std::string(data, size_t(c.expected)));
    }
}

// An age of 150 ms exceeds a TTL of 100 ms, and 50 ms does not. A TTL of 0 is a real limit and not
// a switch for "no limit": a message aged by 2 ms is already expired.
INSTANTIATE_TEST_SUITE_P(
    Expiry, SndBufferTtl,
    ::testing::Values(TtlCase{"ExpiredAtStart", 100, 150000, 0, -1, 3},
                      TtlCase{"ExpiredFromMiddle", 100, 150000, 1, -1, 2},
                      TtlCase{"ExpiredLastBlock", 100, 150000, 2, -1, 1},
                      TtlCase{"NotYetExpired", 100, 50000, 2, 50, 0},
                      TtlCase{"ZeroTtlExpiresAfterAMillisecond", 0, 2000, 0, -1, 3},
                      TtlCase{"Forever", -1, 1000000, 1, 100, 0}),
    [](const ::testing::TestParamInfo<TtlCase>& i) { return std::string(i.param.name); });

TEST(SndBuffer, ExpiredMessageIsSkippedForFirstTransmission)
{
    CSndBuffer b(16, 100);
    addMsg(b, pattern(250), 100);
    addMsg(b, pattern(10, 5), -1);

    char* data = nullptr;
    int word = 0;
    uint64_t srctime = 0;
    ASSERT_EQ(100, b.readData(&data, word, srctime, 0)); // first block sent

    // Ages just the three blocks of the first message, 150 ms against its TTL of 100 ms.
    CSndBufferTestAccess::age(b, 0, 3, 150000);
    int msglen = 0;
    ASSERT_EQ(-1, b.readData(&data, 0, word, srctime, msglen));
    // The count starts at offset 0 and so includes the block that was already sent.
    EXPECT_EQ(3, msglen);

    // The rest of the expired message is not sent for the first time.
    const std::vector<Block> next = readAll(b);
    // Two blocks of the first message had not been read, yet the second message is all that
    // remains. The expired retransmission read moved the current position past them.
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(pattern(10, 5), next[0].data);
}

TEST(SndBuffer, RetransmissionReadOutsideTheDataGivesNothing)
{
    CSndBuffer b(16, 100);
    // 150 bytes make two blocks, so the valid offsets are 0 and 1.
    addMsg(b, pattern(150));
    char* data = nullptr;
    int word = 0;
    uint64_t srctime = 0;
    int msglen = 0;
    EXPECT_EQ(0, b.readData(&data, 2, word, srctime, msglen));
    EXPECT_EQ(0, b.readData(&data, -1, word, srctime, msglen));
    // A valid offset works after the two refused ones and returns the short last block of 50
    // bytes.
    EXPECT_EQ(50, b.readData(&data, 1, word, srctime, msglen));
}

TEST(SndBuffer, DropLateDataFromTheFront)
{
    CSndBuffer b(16, 100);
    addMsg(b, pattern(150, 1)); // 2 blocks
    addMsg(b, pattern(30, 2));  // 1 block
    addMsg(b, pattern(40, 3));  // 1 block
    // Covers both blocks of the first message and the one of the second. The third message keeps
    // its real age.
    CSndBufferTestAccess::age(b, 0, 3, 200000);

    // The first block was sent; the drop passes the current block.
    char* data = nullptr;
    int word = 0;
    uint64_t srctime = 0;
    ASSERT_EQ(100, b.readData(&data, word, srctime, 0));

    int bytes = -1;
    // Blocks 200 ms old fall behind a threshold of 100 ms ago. The return value counts blocks, 2 +
    // 1, and `bytes` gets their payload, 150 + 30.
    EXPECT_EQ(3, b.dropLateData(bytes, CTimer::getTime() - 100000));
    EXPECT_EQ(180, bytes);

    int held = 0, span = 0;
    EXPECT_EQ(1, b.getCurrBufSize(held, span));
    EXPECT_EQ(40, held);
    const std::vector<Block> rest = readAll(b);
    // The current position pointed at a dropped block, so it must have moved to the first one
    // left.
    ASSERT_EQ(1u, rest.size());
    EXPECT_EQ(pattern(40, 3), rest[0].data);

    // Nothing older than the threshold left.
    EXPECT_EQ(0, b.dropLateData(bytes, CTimer::getTime() - 100000));
    // `bytes` is written even when nothing is dropped; it doesn't keep the 180 from the call
    // before.
    EXPECT_EQ(0, bytes);
}

TEST(SndBuffer, TimeSpanOfHeldData)
{
    CSndBuffer b(16, 100);
    int bytes = -1, span = -1;
    EXPECT_EQ(0, b.getCurrBufSize(bytes, span));
    EXPECT_EQ(0, span);
    EXPECT_EQ(0, bytes);

    addMsg(b, pattern(10));
    EXPECT_EQ(1, b.getCurrBufSize(bytes, span));
    // A single block counts as 1 ms, which sets it apart from an empty buffer with a span of 0.
    EXPECT_EQ(1, span);

    addMsg(b, pattern(10));
    CSndBufferTestAccess::age(b, 0, 1, 30000);
    EXPECT_EQ(2, b.getCurrBufSize(bytes, span));
    // The 30 ms between the first and last block plus 1 give 31. The upper limit leaves room for
    // the time that passes between the two adds.
    EXPECT_GE(span, 31);
    EXPECT_LE(span, 32);
}

TEST(SndBuffer, AverageSizeIsSampledEvery25ms)
{
    CSndBuffer b(16, 100);
    // One second ahead of the clock, so samples the buffer takes by itself while adding come too
    // early to count and the test controls the sampling.
    const uint64_t t0 = CTimer::getTime() + 1000000;
    b.updAvgBufSize(t0);
    int bytes = 0, span = 0;
    EXPECT_EQ(0, b.getAvgBufSize(bytes, span));

    addMsg(b, pattern(10)); // samples at the real time, before t0
    // One microsecond short of 25 ms: the average must still show the empty buffer.
    b.updAvgBufSize(t0 + 24999);
    EXPECT_EQ(0, b.getAvgBufSize(bytes, span));
    b.updAvgBufSize(t0 + 25000);
    EXPECT_EQ(1, b.getAvgBufSize(bytes, span));
    EXPECT_EQ(10, bytes);
}

TEST(SndBuffer, InputRateOverThePeriod)
{
    CSndBuffer b(16, 1316);
    int payload = 0;
    uint64_t period = 0;
    // Starting values that hold until a first period has been measured. The rate is in bytes per
    // second.
    EXPECT_EQ(1250000, b.getInputRate(payload, period));
    EXPECT_EQ(1316, payload);
    EXPECT_EQ(500000u, period);

    // Times ahead of the clock, so that reading the rate does not end the
    // period by itself.
    const uint64_t t0 = CTimer::getTime() + 10000000;
    b.updInputRate(t0, 99, 99999); // starts the period, counts nothing
    b.updInputRate(t0 + 100000, 10, 10000);
    // 100 ms is less than the period of 500 ms, so the starting rate still stands although packets
    // have been counted.
    EXPECT_EQ(1250000, b.getInputRate(payload, period));
    b.updInputRate(t0 + 600000, 10, 12000);
    // Each packet adds 44 bytes to its payload. 22000 + 44 * 20 = 22880 bytes over 600 ms give
    // 38133 bytes per second after integer division. The real 600 ms are used, not the nominal
    // 500.
    EXPECT_EQ((22000 + 44 * 20) * 1000000ll / 600000, b.getInputRate(payload, period));
    // Average payload per packet, without the extra 44 bytes: 22000 / 20.
    EXPECT_EQ(1100, payload);

    // Switched off: no more updates.
    b.setInputRateSmpPeriod(0);
    b.updInputRate(t0 + 700000, 1, 1);
    // 1.4 s after the last measurement, long enough to end a period if sampling were still on.
    b.updInputRate(t0 + 2000000, 1, 1);
    EXPECT_EQ((22000 + 44 * 20) * 1000000ll / 600000, b.getInputRate(payload, period));
    EXPECT_EQ(0u, period);
}

// Gives each test a temporary file of its own, made before the test body and removed after it.
class SndBufferFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // `mkstemp` writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/srt_sndbuffer_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void write(const std::string& s)
    {
        // Truncates, so nothing of earlier content remains. The stream is closed when the function
        // returns, which puts all data in the file before a test opens it for reading.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << s;
    }

    std::string path_;
};

TEST_F(SndBufferFile, WholeAndShortRead)
{
    const std::string content = pattern(3000, 11);
    write(content);

    struct Case
    {
        int ask;
        int expectRead;
        std::vector<uint32_t> boundaries;
    };
    const Case cases[] = {
        {3000, 3000, {kFirst, kSubsequent, kLast}},
        // The file ends early: the message still ends on the last block read.
        {4000, 3000, {kFirst, kSubsequent, kLast}},
        {1000, 1000, {kSolo}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ask);
        // A new buffer and a newly opened stream for each case: numbering starts again at 1 and
        // reading at the beginning of the file.
        CSndBuffer b(8, 1316);
        std::fstream in(path_, std::ios::in | std::ios::binary);
        ASSERT_TRUE(in.is_open());
        // Returns the bytes read, not the bytes asked for. Asking for 4000 would take four blocks,
        // but the 3000 bytes in the file fill three, and the third must carry the end mark.
        EXPECT_EQ(c.expectRead, b.addBufferFromFile(in, c.ask));
        EXPECT_EQ(int(c.boundaries.size()), b.getCurrBufSize());

        const std::vector<Block> blocks = readAll(b);
        ASSERT_EQ(c.boundaries.size(), blocks.size());
        std::string joined;
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            EXPECT_EQ(c.boundaries[i], blocks[i].word & kBoundaryMask) << i;
            // The call has no in-order argument; file data is marked in order regardless.
            EXPECT_EQ(kInOrder, blocks[i].word & kInOrder);
            EXPECT_GT(blocks[i].srctime, 0u); // stamped when added
            joined += blocks[i].data;
        }
        EXPECT_EQ(content.substr(0, size_t(c.expectRead)), joined);

        // A file message takes a number like any other.
        int msgno = 0;
        b.addBuffer("z", 1, -1, false, 0, msgno);
        EXPECT_EQ(2, msgno);
    }
}

} // namespace
