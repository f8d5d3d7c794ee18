// ACK window (overwrite and acknowledge cases) and the packet-time window's
// estimators (receive speed, byte rate, bandwidth), zero intervals included.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "srtcore/window.h"

namespace {

using ACKWindowTools::Seq;

// Holds the storage and the two indices that the ACKWindowTools functions work on, so a test can
// preset head and tail, read them back and pass the time by hand. The owning class CACKWindow is
// given no time, so exact round trips are checked here.
struct Ring
{
    explicit Ring(size_t n) : seq(n, Seq{0, 0, 0}) { seq[0].iACKSeqNo = -1; }
    void store(int32_t ackNo, int32_t data, uint64_t now)
    {
        ACKWindowTools::store(seq.data(), seq.size(), head, tail, ackNo, data, now);
    }
    // Returns the time since the matching store, or -1 when ackNo is not held. The tests rely on
    // data being written only on a match.
    int ack(int32_t ackNo, int32_t& data, uint64_t now)
    {
        return ACKWindowTools::acknowledge(seq.data(), seq.size(), head, tail, ackNo, data, now);
    }
    std::vector<Seq> seq;
    int head = 0;
    int tail = 0;
};

TEST(ACKWindow, OverwritesTheOldest)
{
    Ring r(1024);
    // One slot stays free so that a full ring differs from an empty one. Store 1024 wraps into
    // slot 0 and leaves head at 1, which pushes the tail on to slot 2.
    for (int k = 0; k < 1025; ++k)
        r.store(k, 1000 + k, 10 * k);
    // The ring keeps 1023 records: the two oldest are gone.
    int32_t data = -7;
    EXPECT_EQ(r.ack(0, data, 20000), -1);
    EXPECT_EQ(r.ack(1, data, 20000), -1);
    EXPECT_EQ(data, -7);
    // Record 2 was stored at time 20 with data 1002. Acknowledging it also drops what is older,
    // but the newest record must still be found below.
    EXPECT_EQ(r.ack(2, data, 20000), 20000 - 20);
    EXPECT_EQ(data, 1002);
    EXPECT_EQ(r.ack(1024, data, 20000), 20000 - 10240);
    EXPECT_EQ(data, 2024);

    // The same through the owning class.
    CACKWindow<1024> w;
    for (int k = 0; k < 1025; ++k)
        w.store(k, k);
    EXPECT_EQ(w.acknowledge(0, data), -1);
    // The class reads its own clock here, so only the sign of the round trip can be checked.
    EXPECT_GE(w.acknowledge(1024, data), 0);
    EXPECT_EQ(data, 1024);
}

TEST(ACKWindow, Acknowledge)
{
    struct Case
    {
        const char* name;
        int stores;         // ACK numbers 100.. stored at times 1000 * i
        int preHead;        // head and tail before storing (wrapped rings start late)
        int32_t ackNo;
        int expectRtt;      // at now = 1000000
        // -1 stands for an untouched output, since the loop sets data to -1 before the call.
        int32_t expectData;
        // Equal indices mean an empty ring. Emptying an unwrapped ring puts both back to 0, while
        // a wrapped one leaves both just past the newest record, as in 3 and 3.
        int head, tail;     // afterwards
    };
    const size_t n = 8;
    // In the wrapped rows ACK 101 lies in slot 7, the last one, so the tail moves to (7 + 1) % 8 =
    // 0. ACK 103 lies in slot 1, so the tail moves to 2.
    const std::vector<Case> cases = {
        {"newest empties the ring", 3, 0, 102, 1000000 - 2000, 202, 0, 0},
        {"older moves the tail past it", 3, 0, 100, 1000000, 200, 3, 1},
        {"middle one", 5, 0, 102, 1000000 - 2000, 202, 5, 3},
        {"unknown", 3, 0, 99, -1, -1, 3, 0},
        {"empty ring", 0, 0, 100, -1, -1, 0, 0},
        {"reset marker is not an ACK", 0, 0, -1, -1, -1, 0, 0},
        {"wire value with bit 31", 3, 0, static_cast<int32_t>(0x80000064u), -1, -1, 3, 0},
        // head 6 + 5 stores: records at 6, 7, 0, 1, 2; head 3, tail 6.
        {"wrapped, before the end", 5, 6, 101, 1000000 - 1000, 201, 3, 0},
        {"wrapped, after the end", 5, 6, 103, 1000000 - 3000, 203, 3, 2},
        {"wrapped, newest", 5, 6, 104, 1000000 - 4000, 204, 3, 3},
        {"wrapped, unknown", 5, 6, 105, -1, -1, 3, 6},
        // A full ring: 9 stores into 8 records drop the first two.
        {"full ring", 9, 0, 101, -1, -1, 1, 2},
        {"full ring, oldest left", 9, 0, 102, 1000000 - 2000, 202, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(n);
        r.head = r.tail = c.preHead;
        for (int i = 0; i < c.stores; ++i)
            r.store(100 + i, 200 + i, 1000 * i);
        int32_t data = -1;
        EXPECT_EQ(r.ack(c.ackNo, data, 1000000), c.expectRtt);
        EXPECT_EQ(data, c.expectData);
        EXPECT_EQ(r.head, c.head);
        EXPECT_EQ(r.tail, c.tail);
    }
}

TEST(ACKWindow, AfterEmptyingAndWraps)
{
    Ring r(4);
    int32_t data;
    r.store(1, 11, 100);
    EXPECT_EQ(r.ack(1, data, 150), 50);
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 0);
    // Emptying puts the reset marker back in slot 0, so the old number there can't match again.
    EXPECT_EQ(r.seq[0].iACKSeqNo, -1);
    EXPECT_EQ(r.ack(1, data, 150), -1);   // acknowledged once only

    // The round trip is the difference in 32 bits.
    r.store(2, 12, 0xFFFFFFF0ull);
    // The low halves are 0x10 and 0xFFFFFFF0, and their difference modulo 2^32 is 0x20, so a clock
    // that passes 2^32 between store and acknowledge does no harm.
    EXPECT_EQ(r.ack(2, data, 0x100000010ull), 0x20);

    // A ring whose indices were damaged is restarted, not overrun.
    r.head = 77;
    // Both values lie outside the 4 slots, so using either as an index would leave the vector.
    r.tail = -3;
    EXPECT_EQ(r.ack(2, data, 0), -1);
    r.store(3, 13, 5);
    EXPECT_EQ(r.ack(3, data, 6), 1);
    EXPECT_EQ(data, 13);

    int h = 0, t = 0;
    // With a size of 0 neither call may touch the null storage or divide by the size.
    ACKWindowTools::store(nullptr, 0, h, t, 1, 1);
    EXPECT_EQ(ACKWindowTools::acknowledge(nullptr, 0, h, t, 1, data), -1);
}

// ---------------------------------------------------------------------------
// Estimators

std::vector<int> fill(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> v;
    // Each pair is a count and a value: {{2, 5}, {1, 7}} gives 5, 5, 7.
    for (const auto& r : runs)
        v.insert(v.end(), r.first, r.second);
    return v;
}

TEST(PktTimeWindow, ReceiveSpeed)
{
    struct Case
    {
        const char* name;
        std::vector<int> intervals;   // 16
        std::vector<int> sizes;       // 16
        int packets;
        int bytes;
    };
    // Intervals strictly between median / 8 and median * 8 count, and more than half of the 16
    // must, or both results are 0. With eight outliers only 8 remain, with seven 9 do. Each packet
    // adds 44 header bytes: 1316 + 44 = 1360 bytes every 1000 us is 1360000 per second. In
    // "integer mean", 15992 / 16 is cut to 999, and 1000000 / 999 rounds up to 1002, while the
    // byte rate uses the uncut sum.
    const std::vector<Case> cases = {
        {"uniform 1000 us", fill({{16, 1000}}), fill({{16, 1316}}), 1000, 1360000},
        {"fresh window", fill({{16, 1000000}}), fill({{16, 1456}}), 1, 1500},
        {"eight outliers", fill({{8, 1000}, {8, 100000}}), fill({{16, 1316}}), 0, 0},
        {"seven outliers", fill({{9, 1000}, {7, 100000}}), fill({{16, 1316}}), 1000, 1360000},
        {"all zero", fill({{16, 0}}), fill({{16, 1316}}), 0, 0},
        {"seven zeros", fill({{7, 0}, {9, 1000}}), fill({{16, 1316}}), 1000, 1360000},
        {"nine zeros", fill({{9, 0}, {7, 1000}}), fill({{16, 1316}}), 0, 0},
        // median / 8 and median * 8 themselves do not count.
        {"bounds excluded", fill({{9, 800}, {4, 100}, {3, 6400}}), fill({{16, 956}}), 1250, 1250000},
        {"just inside the bounds", fill({{8, 800}, {4, 101}, {4, 6399}}), fill({{16, 956}}), 494, 493828},
        // The mean interval is an integer division before the ceiling.
        {"integer mean", fill({{8, 999}, {8, 1000}}), fill({{16, 0}}), 1002, 44023},
        {"zero-byte payloads", fill({{16, 2000}}), fill({{16, 0}}), 500, 22000},
        {"largest intervals", fill({{16, INT32_MAX}}), fill({{16, 1456}}), 1, 1},
        {"negative intervals", fill({{16, -1000}}), fill({{16, 1316}}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.intervals.size(), 16u);
        ASSERT_EQ(c.sizes.size(), 16u);
        // The intervals are const and are paired with sizes by index, so any reordering for the
        // median has to happen in this copy.
        std::vector<int> scratch(16);
        // Starting at -1 shows that bytes is written even when the result is 0.
        int bytes = -1;
        EXPECT_EQ(CPktTimeWindowTools::getPktRcvSpeed_in(c.intervals.data(), scratch.data(), c.sizes.data(), 16,
                                                         bytes),
                  c.packets);
        EXPECT_EQ(bytes, c.bytes);
    }

    int bytes = -1;
    EXPECT_EQ(CPktTimeWindowTools::getPktRcvSpeed_in(nullptr, nullptr, nullptr, 0, bytes), 0);
    EXPECT_EQ(bytes, 0);
}

TEST(PktTimeWindow, Bandwidth)
{
    struct Case
    {
        const char* name;
        std::vector<int> probes;   // 64
        int expect;
    };
    // The median is added once more to the intervals it accepts: "one slower" gives (1000 + 1500 +
    // 63 * 1000) / 65, about 1007.7 us, and so 993. In "halves" the median is 10000, so the 100s
    // fall below 10000 / 8 = 1250 and drop out, leaving 1000000 / 10000 = 100.
    const std::vector<Case> cases = {
        {"fresh window", fill({{64, 1000}}), 1000},
        {"uniform 500 us", fill({{64, 500}}), 2000},
        {"newest left out of the median", fill({{63, 1000}, {1, 1000000}}), 1000},
        {"halves", fill({{32, 100}, {32, 10000}}), 100},
        // (1000 + 63 * 1000 + 1001) / 65 us on average.
        {"ceiling of the mean", fill({{63, 1000}, {1, 1001}}), 1000},
        {"one slower", fill({{1, 1500}, {63, 1000}}), 993},
        {"all zero", fill({{64, 0}}), 1000000},
        {"zero median", fill({{40, 0}, {24, 1000}}), 1000000},
        {"largest intervals", fill({{64, INT32_MAX}}), 1},
        {"negative intervals", fill({{64, -5}}), 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.probes.size(), 64u);
        std::vector<int> scratch(64);
        EXPECT_EQ(CPktTimeWindowTools::getBandwidth_in(c.probes.data(), scratch.data(), 64), c.expect);
    }

    // Tiny windows still work.
    int one[1] = {250}, two[2] = {250, 400}, scratch[2];
    EXPECT_EQ(CPktTimeWindowTools::getBandwidth_in(one, scratch, 1), 4000);
    // Without the newest the median is 250, so the mean is (250 + 250 + 400) / 3 = 300 and 1000000
    // / 300 rounds up to 3334.
    EXPECT_EQ(CPktTimeWindowTools::getBandwidth_in(two, scratch, 2), 3334);
    // No probes at all give 0, unlike probes of zero length, which give 1000000.
    EXPECT_EQ(CPktTimeWindowTools::getBandwidth_in(nullptr, scratch, 0), 0);
}

TEST(PktTimeWindow, StartValues)
{
    int arr[16], probes[64], sizes[16];
    CPktTimeWindowTools::initializeWindowArrays(arr, probes, sizes, 16, 64);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(arr[i], 1000000);
        EXPECT_EQ(sizes[i], 1456);
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(probes[i], 1000);

    // A new window must estimate from these same start values: one packet a second of 1456 + 44
    // bytes, and one probe every 1000 us.
    CPktTimeWindow<16, 64> w;
    int bytes = -1;
    EXPECT_EQ(w.getPktRcvSpeed(bytes), 1);
    EXPECT_EQ(bytes, 1500);
    EXPECT_EQ(w.getBandwidth(), 1000);
}

TEST(PktTimeWindow, RecordsArrivals)
{
    CPktTimeWindow<16, 64> w;
    // One second ahead of the clock, so the first arrival is later than the window's creation.
    const uint64_t t0 = CTimer::getTime() + 1000000;
    // 17 arrivals: the first interval (since creation) is pushed out.
    for (int k = 0; k <= 16; ++k)
        w.onPktArrival(1316, t0 + 1000 * k);
    int bytes = -1;
    EXPECT_EQ(w.getPktRcvSpeed(bytes), 1000);
    EXPECT_EQ(bytes, 1360000);

    // Time that runs backwards (as given) records 0, never a wrapped value.
    for (int k = 0; k < 16; ++k)
        w.onPktArrival(1316, t0 - k);
    // Sixteen arrivals replace all 16 intervals with 0, and a zero median yields no speed.
    EXPECT_EQ(w.getPktRcvSpeed(bytes), 0);
    EXPECT_EQ(bytes, 0);

    // A gap too long for 32 bits saturates.
    CPktTimeWindow<16, 16> gap;
    // Each gap is exactly 2^32 us, whose low 32 bits are 0. Cutting it to 32 bits would record 0
    // and give speed 0 instead of 1.
    for (int k = 0; k <= 16; ++k)
        gap.onPktArrival(100, t0 + k * 0x100000000ull);
    EXPECT_EQ(gap.getPktRcvSpeed(bytes), 1);
}

TEST(PktTimeWindow, RecordsProbes)
{
    struct Case
    {
        const char* name;
        int size;
        uint64_t gap;
        int expect;
    };
    // The gap is scaled to a full payload of 1456 bytes: 500 * 1456 / 728 = 1000 us for the half
    // payload. Sizes of 0 or less skip the scaling, which would divide by zero or turn the gap
    // negative. The one-byte gap times 1456 no longer fits in 32 bits.
    const std::vector<Case> cases = {
        {"full payload", 1456, 500, 2000},
        {"half payload counts double", 728, 500, 1000},
        {"empty payload unscaled", 0, 500, 2000},
        {"negative size unscaled", -3, 500, 2000},
        {"same microsecond", 1456, 0, 1000000},
        {"one byte saturates", 1, 0x7FFFFFFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPktTimeWindow<16, 64> w;
        const uint64_t t0 = 1000000000;
        // 64 pairs fill the probe window, so no start value is left in the estimate.
        for (int k = 0; k < 64; ++k) {
            // The pairs start 10 seconds apart. Only the gap inside a pair may count, not the
            // distance to the pair before.
            const uint64_t at = t0 + uint64_t(k) * 10000000;
            w.probe1Arrival(at);
            w.probe2Arrival(c.size, at + c.gap);
        }
        EXPECT_EQ(w.getBandwidth(), c.expect);
    }

    // A second probe packet without a first: measured from time 0, which
    // saturates and is left out as an outlier.
    CPktTimeWindow<16, 64> w;
    w.probe2Arrival(1456, 5000000000ull);
    // The other 63 probes still hold 1000, so the mean is (1000 + 63 * 1000) / 64 = 1000.
    EXPECT_EQ(w.getBandwidth(), 1000);
}

}  // namespace
