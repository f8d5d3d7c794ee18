// Cyclic sequence arithmetic against two independent models: the formulas
// evaluated in 64-bit and wrapped to 32 bits (any int32 input, including
// wire values with bit 31 set), and, for valid numbers, plain stepping
// around the 31-bit ring.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "srtcore/packet.h"

namespace
{

const int64_t TH = 0x3FFFFFFF;
const int64_t MAX = 0x7FFFFFFF;

int32_t w(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

int64_t iabs(int64_t v)
{
    return v < 0 ? -v : v;
}

// Exact-value models (64-bit, wrapped at the end).
int32_t mCmp(int64_t a, int64_t b)
{
    return iabs(a - b) < TH ? w(a - b) : w(b - a);
}
int32_t mLength(int64_t a, int64_t b)
{
    return a <= b ? w(b - a + 1) : w(b - a + MAX + 2);
}
int32_t mOffset(int64_t a, int64_t b)
{
    if (iabs(a - b) < TH)
        return w(b - a);
    return a < b ? w(b - a - MAX - 1) : w(b - a + MAX + 1);
}
int32_t mInc(int64_t a)
{
    return a == MAX ? 0 : w(a + 1);
}
int32_t mDec(int64_t a)
{
    return a == 0 ? int32_t(MAX) : w(a - 1);
}
int32_t mAdd(int64_t a, int64_t n)
{
    return MAX - a >= n ? w(a + n) : w(a + n - 0x80000000LL);
}

std::vector<int32_t> boundaryValues()
{
    std::vector<int32_t> v;
    const int64_t centres[] = {0, 1, TH, TH + 1, 0x40000000, MAX, MAX - 1, INT32_MIN,
                               int64_t(INT32_MIN) + 1, -1, -TH, -0x40000000};
    for (int64_t c : centres)
        for (int d = -2; d <= 2; ++d)
        {
            const int64_t x = c + d;
            if (x >= INT32_MIN && x <= INT32_MAX)
                v.push_back(int32_t(x));
        }
    return v;
}

void checkPair(int32_t a, int32_t b)
{
    ASSERT_EQ(CSeqArith::cmp(a, b), mCmp(a, b)) << a << " " << b;
    ASSERT_EQ(CSeqArith::length(a, b), mLength(a, b)) << a << " " << b;
    ASSERT_EQ(CSeqArith::offset(a, b), mOffset(a, b)) << a << " " << b;
    ASSERT_EQ(CSeqArith::add(a, b), mAdd(a, b)) << a << " " << b;
}

} // namespace

TEST(SrtSeqArith, WrapEdgeCases)
{
    EXPECT_GT(CSeqArith::cmp(0, 0x7FFFFFFF), 0);
    EXPECT_LT(CSeqArith::cmp(0x7FFFFFFF, 0), 0);
    EXPECT_EQ(CSeqArith::offset(0x7FFFFFFF, 0), 1);
    EXPECT_EQ(CSeqArith::offset(0, 0x7FFFFFFF), -1);
    EXPECT_EQ(CSeqArith::length(0x7FFFFFFF, 0), 2);
    EXPECT_EQ(CSeqArith::length(5, 5), 1);
    EXPECT_EQ(CSeqArith::inc(0x7FFFFFFF), 0);
    EXPECT_EQ(CSeqArith::dec(0), 0x7FFFFFFF);
    EXPECT_EQ(CSeqArith::add(0x7FFFFFFF, 1), 0);
    EXPECT_EQ(CSeqArith::add(0x7FFFFFF0, 0x20), 0x10);
    // The full cycle does not fit: documented as INT32_MIN.
    EXPECT_EQ(CSeqArith::length(1, 0), INT32_MIN);
}

TEST(SrtSeqArith, BoundaryPairsMatchExactModel)
{
    const std::vector<int32_t> v = boundaryValues();
    for (int32_t a : v)
    {
        ASSERT_EQ(CSeqArith::inc(a), mInc(a)) << a;
        ASSERT_EQ(CSeqArith::dec(a), mDec(a)) << a;
        for (int32_t b : v)
            checkPair(a, b);
    }
}

TEST(SrtSeqArith, RandomPairsMatchExactModel)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int64_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 200000; ++i)
    {
        const int32_t a = int32_t(any(rng));
        const int32_t b = int32_t(any(rng));
        ASSERT_EQ(CSeqArith::inc(a), mInc(a));
        ASSERT_EQ(CSeqArith::dec(a), mDec(a));
        checkPair(a, b);
        // Nearby pairs exercise the threshold branches more often.
        checkPair(a, w(int64_t(a) + (b % 4096)));
        checkPair(a, w(int64_t(a) + TH + (b % 8)));
    }
}

// Valid numbers: step around the ring and compare with what the operations
// say about the distance.
TEST(SrtSeqArith, ValidNumbersAgreeWithRingStepping)
{
    const int32_t starts[] = {0, 1, 100, int32_t(TH - 3), 0x40000000, int32_t(MAX - 700), int32_t(MAX)};
    for (int32_t a : starts)
    {
        int32_t x = a;
        for (int k = 0; k <= 1500; ++k)
        {
            ASSERT_EQ(CSeqArith::add(a, k), x) << a << "+" << k;
            ASSERT_EQ(CSeqArith::offset(a, x), k);
            ASSERT_EQ(CSeqArith::offset(x, a), -k);
            ASSERT_EQ(CSeqArith::length(a, x), k + 1);
            if (k > 0)
            {
                ASSERT_GT(CSeqArith::cmp(x, a), 0);
                ASSERT_LT(CSeqArith::cmp(a, x), 0);
            }
            ASSERT_EQ(CSeqArith::dec(CSeqArith::inc(x)), x);
            ASSERT_EQ(CSeqArith::inc(CSeqArith::dec(x)), x);
            x = (x == MAX) ? 0 : x + 1;
        }
    }
}

// For valid numbers the offset is always congruent to b - a modulo 2^31
// and, when the numbers are closer than the threshold on the ring, it is
// the short way round; cmp agrees in sign.
TEST(SrtSeqArith, ValidRandomPairsAreRingConsistent)
{
    std::mt19937 rng(777);
    std::uniform_int_distribution<int32_t> valid(0, INT32_MAX);
    const int64_t R = int64_t(1) << 31;
    for (int i = 0; i < 200000; ++i)
    {
        const int32_t a = valid(rng);
        const int32_t b = (i % 2) ? valid(rng) : CSeqArith::add(a, valid(rng) % 100000);
        const int64_t off = CSeqArith::offset(a, b);
        ASSERT_EQ(((off - (int64_t(b) - a)) % R + R) % R, 0) << a << " " << b;
        ASSERT_LE(iabs(off), TH + 2);
        const int64_t fwd = ((int64_t(b) - a) % R + R) % R;
        if (fwd < TH)
        {
            ASSERT_EQ(off, fwd);
        }
        else if (R - fwd < TH)
        {
            ASSERT_EQ(off, fwd - R);
        }
        const int32_t c = CSeqArith::cmp(b, a);
        if (off > 0 && fwd < TH)
        {
            ASSERT_GT(c, 0);
        }
        if (off < 0 && R - fwd < TH)
        {
            ASSERT_LT(c, 0);
        }
        if (a == b)
        {
            ASSERT_EQ(c, 0);
        }
        const int32_t len = CSeqArith::length(a, b);
        if (len != INT32_MIN)
        {
            ASSERT_EQ(int64_t(len), fwd + 1);
        }
    }
}
