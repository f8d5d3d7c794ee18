// Loss lists: random operations across the sequence wrap against a set
// model, the documented merge and split cases, refusal of wire-borne
// nonsense, report pacing of ranges, and the fresh-loss revoke table.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/list.h"
#include "tests/srt-lists/loss_model.h"

namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

// The highest sequence number. Numbers are 31 bits wide and continue from here to 0, so the pair
// kMax - 1, 1 names four numbers: kMax - 1, kMax, 0 and 1.
const int32_t kMax = 0x7FFFFFFF;
// ORed onto a small number, this makes it negative while the low 31 bits still look plausible.
// Such values must be refused as they stand; masking the bit off would turn them into ordinary
// sequence numbers.
const int32_t kBit31 = static_cast<int32_t>(0x80000000u);

// Flattens ranges into single numbers by walking each pair forward, so {kMax - 1, 1} gives four
// entries. A pair whose last lies just before its first would expand to nearly the whole cycle.
// Node boundaries are lost: {10, 10}, {11, 12} and {10, 12} give the same result.
std::vector<int32_t> expand(const Ranges& ranges)
{
    std::vector<int32_t> out;
    for (const auto& r : ranges)
        for (int64_t i = 0; i < lossmodel::count(r.first, r.second); ++i)
            out.push_back(lossmodel::advance(r.first, i));
    return out;
}

// Empties the list as it reads, so length checks on the contents have to come before this call.
// The loop can end on -1 because a held sequence is never negative.
std::vector<int32_t> drain(CSndLossList& list)
{
    std::vector<int32_t> out;
    for (int32_t s = list.getLostSeq(); s != -1; s = list.getLostSeq())
        out.push_back(s);
    return out;
}

// The raw report words.
std::vector<int32_t> reportWords(CRcvLossList& list, int limit, int rtt, int rttVar, bool filterOnly,
                                 uint64_t now)
{
    // The buffer is four words longer than the limit, and those words keep the fill pattern unless
    // the report overruns. With a zero or negative limit there are just the four words, and all of
    // them must stay untouched.
    std::vector<int32_t> words(limit > 0 ? limit + 4 : 4, 0x5A5A5A5A);
    // Starts out negative so that the check for len >= 0 also fails when the call leaves the
    // length unset.
    int len = -7;
    list.getLossArray(words.data(), len, limit, rtt, rttVar, filterOnly, now);
    EXPECT_GE(len, 0);
    EXPECT_LE(len, limit > 0 ? limit : 0);
    // Nothing is written past the limit.
    for (size_t i = static_cast<size_t>(std::max(len, 0)); i < words.size(); ++i)
        EXPECT_EQ(words[i], 0x5A5A5A5A) << "word " << i;
    words.resize(std::max(len, 0));
    return words;
}

// Every held range, each written whole (no pacing delay).
Ranges fullReport(CRcvLossList& list, uint64_t now = 1)
{
    // With rtt and rttVar at 0 the threshold is 0, so every range is due on every call, even when
    // the previous report at the same time has just renewed it. That is why the callers can repeat
    // this without moving the clock.
    const std::vector<int32_t> words = reportWords(list, 1024, 0, 0, false, now);
    Ranges out;
    EXPECT_TRUE(lossmodel::decodeReport(words.data(), static_cast<int>(words.size()), out));
    return out;
}

// Lets a braced list be written inside the gtest macros: the preprocessor splits macro arguments
// at commas within braces but not at commas within parentheses.
std::vector<int32_t> rangeWords(std::initializer_list<int32_t> w)
{
    return std::vector<int32_t>(w);
}

// Marks the first word of a range the way decodeReport expects it. The result is negative as an
// int32_t, which is how RemovalKeepsTimeAndMark later picks the range starts out of a list of
// words.
int32_t rangeStart(int32_t s)
{
    return static_cast<int32_t>(static_cast<uint32_t>(s) | 0x80000000u);
}

// ---------------------------------------------------------------------------
// Sender list

TEST(SndLossList, DocumentedMerges)
{
    // insert returns how many numbers were new, not how many were named. 15..25 over 10..20 adds
    // just 21..25, so 5. Later 21..29 meets 10..25 and the single 30, adds 26..29 and leaves one
    // run 10..30 of 21 numbers. remove(12) then takes 10, 11 and 12, leaving 18.
    CSndLossList list(1024);
    EXPECT_EQ(list.insert(10, 20), 11);
    EXPECT_EQ(list.insert(15, 25), 5);
    EXPECT_EQ(list.getLossLength(), 16);
    EXPECT_EQ(list.insert(30, 30), 1);
    EXPECT_EQ(list.insert(21, 29), 4);
    EXPECT_EQ(list.getLossLength(), 21);
    list.remove(12);
    EXPECT_EQ(list.getLossLength(), 18);
    std::vector<int32_t> expect;
    for (int32_t s = 13; s <= 30; ++s)
        expect.push_back(s);
    EXPECT_EQ(drain(list), expect);
    EXPECT_EQ(list.getLossLength(), 0);
}

struct SndOp
{
    // For 'r' just a is used; b and expect are filled with 0.
    char what;      // 'i' insert, 'r' remove up to
    int32_t a, b;
    int expect;     // result of insert
};

struct SndCase
{
    const char* name;
    int size;
    std::vector<SndOp> ops;
    Ranges content;   // what remains, in order
};

TEST(SndLossList, Cases)
{
    // The expected counts are the size of the new range less what is already held. "new head
    // swallows" inserts 26 numbers over 7 held ones, giving 19; "bridge two ranges" inserts 21, of
    // which 15..20 and 30..35 are held, giving 9. Removal goes up to a number whether or not that
    // number is held: in "remove a gap", 15 is absent, yet 10..12 go.
    const std::vector<SndCase> cases = {
        {"single into empty", 16, {{'i', 7, 7, 1}}, {{7, 7}}},
        {"duplicate single", 16, {{'i', 7, 7, 1}, {'i', 7, 7, 0}}, {{7, 7}}},
        {"same first, longer", 16, {{'i', 7, 7, 1}, {'i', 7, 9, 2}, {'i', 7, 8, 0}}, {{7, 9}}},
        {"inside a range", 16, {{'i', 5, 9, 5}, {'i', 6, 8, 0}, {'i', 9, 9, 0}}, {{5, 9}}},
        {"adjacent singles", 16, {{'i', 5, 5, 1}, {'i', 6, 6, 1}, {'i', 4, 4, 1}}, {{4, 6}}},
        {"before the head", 64, {{'i', 20, 25, 6}, {'i', 10, 12, 3}}, {{10, 12}, {20, 25}}},
        {"new head swallows", 64, {{'i', 20, 25, 6}, {'i', 30, 30, 1}, {'i', 5, 30, 19}}, {{5, 30}}},
        {"bridge two ranges", 64, {{'i', 10, 20, 11}, {'i', 30, 40, 11}, {'i', 15, 35, 9}}, {{10, 40}}},
        {"range over many", 64, {{'i', 10, 10, 1}, {'i', 12, 12, 1}, {'i', 14, 16, 3}, {'i', 18, 18, 1},
                                 {'i', 9, 17, 4}}, {{9, 18}}},
        {"across the wrap", 16, {{'i', kMax - 1, 1, 4}}, {{kMax - 1, 1}}},
        {"merge across the wrap", 32, {{'i', kMax - 3, kMax - 2, 2}, {'i', 1, 2, 2}, {'i', kMax - 2, 1, 3}},
         {{kMax - 3, 2}}},
        {"head before the wrap", 32, {{'i', 2, 4, 3}, {'i', kMax, 0, 2}}, {{kMax, 0}, {2, 4}}},
        {"remove before head", 32, {{'i', 10, 12, 3}, {'r', 9, 0, 0}}, {{10, 12}}},
        {"remove head single", 32, {{'i', 10, 10, 1}, {'i', 12, 12, 1}, {'r', 10, 0, 0}}, {{12, 12}}},
        {"remove into a range", 32, {{'i', 10, 20, 11}, {'r', 14, 0, 0}}, {{15, 20}}},
        {"remove a gap", 32, {{'i', 10, 12, 3}, {'i', 20, 22, 3}, {'r', 15, 0, 0}}, {{20, 22}}},
        {"remove all", 32, {{'i', 10, 12, 3}, {'i', 20, 22, 3}, {'r', 22, 0, 0}}, {}},
        {"remove past all", 32, {{'i', 10, 12, 3}, {'r', 1000, 0, 0}}, {}},
        {"remove across the wrap", 32, {{'i', kMax - 2, 3, 7}, {'r', 0, 0, 0}}, {{1, 3}}},
        // Acknowledged sequences are forgotten: inserting them again adds them.
        {"insert after remove", 64, {{'i', 10, 20, 11}, {'r', 15, 0, 0}, {'i', 12, 18, 4}, {'i', 12, 40, 20}},
         {{12, 40}}},
        {"fills the whole size", 8, {{'i', kMax - 3, 3, 8}, {'i', 4, 4, 0}, {'i', kMax - 4, kMax - 4, 0}},
         {{kMax - 3, 3}}},
    };
    for (const SndCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSndLossList list(c.size);
        for (const SndOp& op : c.ops) {
            if (op.what == 'i')
                EXPECT_EQ(list.insert(op.a, op.b), op.expect) << "insert " << op.a << ".." << op.b;
            else
                list.remove(op.a);
        }
        // The length is compared first because drain leaves the list empty.
        const std::vector<int32_t> expect = expand(c.content);
        EXPECT_EQ(list.getLossLength(), static_cast<int>(expect.size()));
        EXPECT_EQ(drain(list), expect);
    }
}

// Values a peer may send: none of them may change the list.
TEST(SndLossList, RefusesWhatDoesNotFit)
{
    const int size = 64;
    struct Wild
    {
        const char* name;
        int32_t a, b;
    };
    // The limit applies to the whole span from the first to the last held number, gaps included,
    // not to the count. With 100..110 held and size 64, inserting 46 would make the span 46..110,
    // which is 65 numbers, and 164 would make it 100..164, also 65. A reversed pair such as 110,
    // 105 reads as a forward range of 2^31 - 4 numbers, so it is too long for the list.
    const std::vector<Wild> wild = {
        {"first with bit 31", kBit31 | 100, 110},
        {"last with bit 31", 100, kBit31 | 110},
        {"minus one", -1, -1},
        {"int min", INT32_MIN, INT32_MIN},
        {"reversed", 110, 105},
        {"reversed by one", 106, 105},
        {"one more than the size", 0, size},
        {"far after", 100 + size, 100 + size},
        {"span too wide after", 150, 170},
        {"span too wide before", 100 - size + 10, 100 - size + 10},
        {"half a cycle away", 100 + 0x40000000, 100 + 0x40000000},
        {"just before half a cycle", 100 + 0x3FFFFFFE, 100 + 0x3FFFFFFE},
    };
    for (const Wild& w : wild) {
        SCOPED_TRACE(w.name);
        CSndLossList list(size);
        ASSERT_EQ(list.insert(100, 110), 11);
        EXPECT_EQ(list.insert(w.a, w.b), 0);
        // Without its top bit this would be 200, which lies past 110 and would clear the list.
        // Negative numbers therefore have to be ignored before any distance is worked out.
        list.remove(kBit31 | 200);
        list.remove(-1);
        list.remove(INT32_MIN);
        EXPECT_EQ(list.getLossLength(), 11);
        EXPECT_EQ(drain(list), expand({{100, 110}}));
    }

    // Into an empty list too: only a range of at most `size` is taken.
    CSndLossList list(size);
    // An empty list has no head to measure a span from, so here the range's own validity and
    // length decide. 0..64 is 65 numbers, one too many.
    EXPECT_EQ(list.insert(110, 105), 0);
    EXPECT_EQ(list.insert(0, size), 0);
    EXPECT_EQ(list.insert(-5, 3), 0);
    EXPECT_EQ(list.getLossLength(), 0);
    EXPECT_EQ(list.getLostSeq(), -1);
    // The largest range that fits, laid across the wrap: kMax - 10..kMax gives 11 numbers and
    // 0..52 gives 53, together exactly 64. It also shows that the refusals before it left the list
    // usable.
    EXPECT_EQ(list.insert(kMax - 10, size - 12), size);
    EXPECT_EQ(list.getLossLength(), size);
}

TEST(SndLossList, SizeIsClamped)
{
    // Zero and negative sizes behave like size 1. The list holds one number, refuses the pair 3..4
    // and also refuses 4 while 3 is held, then takes 4 once 3 has been popped.
    for (int size : {0, -5, 1}) {
        SCOPED_TRACE(size);
        CSndLossList list(size);
        EXPECT_EQ(list.insert(3, 4), 0);
        EXPECT_EQ(list.insert(3, 3), 1);
        EXPECT_EQ(list.insert(4, 4), 0);
        EXPECT_EQ(list.getLostSeq(), 3);
        EXPECT_EQ(list.insert(4, 4), 1);
    }
}

// Resident memory of this process, in bytes.
long residentBytes()
{
    // The first field of statm is the total program size and the second the resident set, both in
    // pages, hence the multiplication by the page size. Where /proc is not available the result is
    // -1, and the caller's check for a positive starting value stops the test.
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    const int n = fscanf(f, "%ld %ld", &pages, &resident);
    fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

// The sender list is sized from the peer's flow window (twice it) and the
// receiver list from a URL option: a huge value must not make a list take
// gigabytes, and the list still holds a wide span.
TEST(LossLists, HugeSizeStaysBounded)
{
    // Has to be read before either list is built, since the growth is the difference to this
    // value. Resident size counts pages actually in memory, not address space that is merely
    // reserved.
    const long before = residentBytes();
    ASSERT_GT(before, 0);
    CSndLossList snd(INT32_MAX);
    CRcvLossList rcv(INT32_MAX);
    const long grown = residentBytes() - before;
    // Tens of megabytes (several times that under a sanitizer's shadow
    // memory), not the gigabytes a full-size array would take.
    EXPECT_LT(grown, 512L << 20) << "resident growth " << (grown >> 20) << " MB";

    // 2^20 numbers must still fit although the requested size is cut down. kMax - 10..wide - 12 is
    // 11 numbers before the wrap and wide - 11 from 0 on, exactly wide in all. Adding the number
    // wide would stretch the span to wide + 12, which is refused, so the real limit lies below
    // that.
    const int32_t wide = 1 << 20;
    EXPECT_EQ(snd.insert(kMax - 10, wide - 12), wide);
    EXPECT_EQ(snd.insert(wide, wide), 0);
    EXPECT_EQ(snd.getLossLength(), wide);
    // The same span as for the sender list, but held as two short ranges of 12 and 9 numbers. The
    // refusal of wide that follows therefore comes from the span, not from the count of 21.
    EXPECT_TRUE(rcv.insert(kMax - 10, 0, 1));
    EXPECT_TRUE(rcv.insert(wide - 20, wide - 12, 1));
    EXPECT_FALSE(rcv.insert(wide, wide, 1));
    EXPECT_EQ(rcv.getLossLength(), 12 + 9);
    // 3..2 runs forward through the whole cycle, so it clears the list; it is not refused as a
    // reversed pair.
    EXPECT_TRUE(rcv.remove(3, 2));
    EXPECT_EQ(rcv.getLossLength(), 0);
}

// Random operations over a window that slides across the wrap, with
// occasional values no honest peer would send.
TEST(SndLossList, MatchesSetModel)
{
    // Fixed seeds make a run repeatable with the same standard library, and the trace names the
    // seed that failed. An ASSERT leaves the whole test at the first difference, because after
    // that list and model no longer hold the same contents and later mismatches would say nothing.
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Every third seed uses a list of 16, where inserts hit the span limit much more often
        // than with 256.
        const int size = seed % 3 == 0 ? 16 : 256;
        CSndLossList list(size);
        lossmodel::SndModel model(size);
        int32_t cursor = kMax - 3000 + rnd(0, 500);

        for (int step = 0; step < 6000; ++step) {
            const int op = rnd(0, 99);
            if (op < 50) {
                // Starts range from 20 behind the cursor to 40 beyond a full list's width, so
                // overlaps, new heads and refusals for span all come up. One range in four may be
                // as long as size + 1 numbers, one more than can ever fit.
                int32_t a = lossmodel::advance(cursor, rnd(-20, size + 40));
                int32_t b = lossmodel::advance(a, rnd(0, rnd(0, 3) == 0 ? size : 12));
                // About one insert in 31 is spoiled: a or b becomes any 32-bit value, b lands 1 to
                // 5 before a, or the range gets size + 1 to size + 4 numbers. The model decides
                // for each whether it is refused, since a random value can also turn out to fit.
                if (rnd(0, 30) == 0) {
                    switch (rnd(0, 3)) {
                    case 0: a = static_cast<int32_t>(rng()); break;
                    case 1: b = static_cast<int32_t>(rng()); break;
                    case 2: b = lossmodel::advance(a, -rnd(1, 5)); break;
                    default: b = lossmodel::advance(a, size + rnd(0, 3)); break;
                    }
                }
                ASSERT_EQ(list.insert(a, b), model.insert(a, b)) << "insert " << a << ".." << b;
            } else if (op < 70) {
                // The cursor moves only here, by up to 25, and later inserts follow it. Over 6000
                // steps that carries the window from below kMax past 0. The removal point lies
                // between 30 behind and 10 ahead of it, so some calls find nothing to remove.
                cursor = lossmodel::advance(cursor, rnd(0, 25));
                const int32_t upto = rnd(0, 40) == 0 ? static_cast<int32_t>(rng())
                                                     : lossmodel::advance(cursor, rnd(-30, 10));
                list.remove(upto);
                model.remove(upto);
            } else {
                ASSERT_EQ(list.getLostSeq(), model.pop());
            }
            ASSERT_EQ(list.getLossLength(), model.length()) << "step " << step;
        }
        // Comparing the drained order, not just the contents, checks that the list hands out
        // numbers in cyclic order, with those before the wrap ahead of 0.
        EXPECT_EQ(drain(list), model.set().ordered());
    }
}

// ---------------------------------------------------------------------------
// Receiver list

TEST(RcvLossList, NodeShapes)
{
    {
        // A single tail is never extended.
        CRcvLossList list(64);
        // 5 and 6 come back as two separate words, not as a range 5..6, although they are
        // adjacent.
        EXPECT_TRUE(list.insert(5, 5, 0));
        EXPECT_TRUE(list.insert(6, 6, 0));
        EXPECT_EQ(reportWords(list, 16, 0, 0, false, 1), rangeWords({5, 6}));
    }
    {
        CRcvLossList list(64);
        EXPECT_TRUE(list.insert(5, 7, 0));
        // Here the tail is already a range, so the adjacent 8..9 joins it and one node 5..9 is
        // reported.
        EXPECT_TRUE(list.insert(8, 9, 0));
        EXPECT_EQ(list.getLossLength(), 5);
        EXPECT_EQ(reportWords(list, 16, 0, 0, false, 1), rangeWords({rangeStart(5), 9}));

        // Split, then shorten the second part to a single.
        EXPECT_TRUE(list.remove(7));
        EXPECT_EQ(reportWords(list, 16, 0, 0, false, 1), rangeWords({rangeStart(5), 6, rangeStart(8), 9}));
        EXPECT_TRUE(list.remove(9));
        EXPECT_EQ(reportWords(list, 16, 0, 0, false, 1), rangeWords({rangeStart(5), 6, 8}));
        EXPECT_FALSE(list.remove(9));
        EXPECT_FALSE(list.remove(7));
        EXPECT_TRUE(list.remove(5));
        EXPECT_EQ(reportWords(list, 16, 0, 0, false, 1), rangeWords({6, 8}));
        EXPECT_EQ(list.getFirstLostSeq(), 6);
        EXPECT_EQ(list.getLossLength(), 2);
    }
}

struct RcvOp
{
    char what;   // 'i' insert, 'r' remove one, 'R' remove range
    int32_t a, b;
    bool expect;
};

struct RcvCase
{
    const char* name;
    // Bounds the span from the first held to the last held number, so it is a limit on distance
    // and not on how many numbers are held.
    int size;
    std::vector<RcvOp> ops;
    Ranges content;   // node by node
};

TEST(RcvLossList, Cases)
{
    // Inserts only append. What lies at or before the tail is cut off: 15..25 after 10..20 becomes
    // 21..25 and extends the node to 10..25, while 5..12 after the single 10 becomes a new node
    // 11..12. If nothing remains, as with 12..20, the call returns false. Range removal returns
    // true even when it meets nothing held. The span is measured from the current first number, so
    // once 100..104 are gone, 110..125 is 16 numbers and fits.
    const std::vector<RcvCase> cases = {
        {"remove range across the wrap", 64, {{'i', kMax - 3, 3, true}, {'R', kMax - 1, 1, true}},
         {{kMax - 3, kMax - 2}, {2, 3}}},
        {"range over the wrap, one node", 64, {{'i', kMax - 1, 1, true}}, {{kMax - 1, 1}}},
        {"extend tail over the wrap", 64, {{'i', kMax - 2, kMax, true}, {'i', 0, 2, true}}, {{kMax - 2, 2}}},
        {"remove first of a range", 64, {{'i', 10, 12, true}, {'r', 10, 0, true}}, {{11, 12}}},
        {"remove first of a pair", 64, {{'i', 10, 11, true}, {'r', 10, 0, true}}, {{11, 11}}},
        {"remove last of a pair", 64, {{'i', 10, 11, true}, {'r', 11, 0, true}}, {{10, 10}}},
        {"remove the only", 64, {{'i', 10, 10, true}, {'r', 10, 0, true}, {'i', 40, 41, true}}, {{40, 41}}},
        {"remove absent", 64, {{'i', 10, 12, true}, {'i', 20, 20, true}, {'r', 15, 0, false}, {'r', 9, 0, false},
                               {'r', 21, 0, false}, {'r', 5000, 0, false}}, {{10, 12}, {20, 20}}},
        {"remove the tail", 64, {{'i', 10, 12, true}, {'i', 20, 20, true}, {'r', 20, 0, true}, {'i', 13, 14, true}},
         {{10, 14}}},
        {"range removal over several", 64, {{'i', 10, 12, true}, {'i', 15, 15, true}, {'i', 17, 20, true},
                                            {'i', 30, 31, true}, {'R', 11, 18, true}},
         {{10, 10}, {19, 20}, {30, 31}}},
        {"range removal inside one", 64, {{'i', 10, 20, true}, {'R', 12, 13, true}}, {{10, 11}, {14, 20}}},
        {"range removal of nothing held", 64, {{'i', 10, 12, true}, {'R', 13, 100, true}, {'R', 0, 9, true}},
         {{10, 12}}},
        {"whole cycle", 64, {{'i', 10, 12, true}, {'i', 20, 30, true}, {'R', 0, kMax, true}}, {}},
        {"whole cycle from inside", 64, {{'i', 10, 12, true}, {'i', 20, 30, true}, {'R', 25, 24, true}}, {}},
        // first > last as plain numbers: the range runs forward over the wrap.
        {"reversed pair keeps the gap", 64, {{'i', 10, 30, true}, {'R', 21, 14, true}}, {{15, 20}}},
        {"reversed pair over nodes", 64, {{'i', 10, 12, true}, {'i', 20, 22, true}, {'i', 30, 32, true},
                                          {'R', 31, 11, true}}, {{12, 12}, {20, 22}, {30, 30}}},
        {"wrapping removal", 64, {{'i', kMax - 5, 5, true}, {'R', kMax - 1, 2, true}},
         {{kMax - 5, kMax - 2}, {3, 5}}},
        {"reaching back is cut", 64, {{'i', 10, 20, true}, {'i', 15, 25, true}}, {{10, 25}}},
        {"reaching back after single", 64, {{'i', 10, 10, true}, {'i', 5, 12, true}}, {{10, 10}, {11, 12}}},
        {"nothing new", 64, {{'i', 10, 20, true}, {'i', 12, 20, false}, {'i', 5, 8, false}}, {{10, 20}}},
        {"fills the size", 16, {{'i', 100, 104, true}, {'i', 110, 115, true}, {'i', 116, 116, false}},
         {{100, 104}, {110, 115}}},
        {"after removals the span shrinks", 16, {{'i', 100, 104, true}, {'i', 110, 115, true},
                                                 {'R', 100, 104, true}, {'i', 120, 125, true}},
         {{110, 115}, {120, 125}}},
    };
    for (const RcvCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRcvLossList list(c.size);
        for (const RcvOp& op : c.ops) {
            if (op.what == 'i')
                EXPECT_EQ(list.insert(op.a, op.b, 0), op.expect) << "insert " << op.a << ".." << op.b;
            else if (op.what == 'r')
                EXPECT_EQ(list.remove(op.a), op.expect) << "remove " << op.a;
            else
                EXPECT_EQ(list.remove(op.a, op.b), op.expect) << "remove " << op.a << ".." << op.b;
        }
        // Compared as ranges, not as flattened numbers, so a wrongly joined or split node fails
        // even when the numbers held are right. The report leaves the contents in place, so the
        // length and first sequence can be checked after it.
        EXPECT_EQ(fullReport(list), c.content);
        EXPECT_EQ(list.getLossLength(), static_cast<int>(expand(c.content).size()));
        EXPECT_EQ(list.getFirstLostSeq(), c.content.empty() ? -1 : c.content.front().first);
    }
}

TEST(RcvLossList, RefusesWireNonsense)
{
    const int size = 64;
    // One list serves all the cases below, since none may change it; each is followed by a
    // comparison with held, so a change shows up at the case that caused it.
    CRcvLossList list(size);
    ASSERT_TRUE(list.insert(100, 110, 0));
    const Ranges held = {{100, 110}};

    struct Wild
    {
        const char* name;
        int32_t a, b;
    };
    const std::vector<Wild> inserts = {
        {"bit 31 first", kBit31 | 120, 125}, {"bit 31 last", 120, kBit31 | 125}, {"minus one", -1, -1},
        {"reversed", 125, 120},              {"longer than the list", 120, 120 + size},
        {"beyond the span", 100 + size, 100 + size},
        {"half a cycle on", 120 + 0x40000000, 121 + 0x40000000},
        {"far behind", 100 - 0x30000000, 101 - 0x30000000},
    };
    for (const Wild& w : inserts) {
        SCOPED_TRACE(w.name);
        EXPECT_FALSE(list.insert(w.a, w.b, 0));
        EXPECT_EQ(fullReport(list), held);
    }

    const std::vector<Wild> removals = {
        {"bit 31 first", kBit31 | 100, 110}, {"bit 31 last", 100, kBit31 | 110},
        {"both negative", INT32_MIN, -1},
    };
    for (const Wild& w : removals) {
        SCOPED_TRACE(w.name);
        EXPECT_FALSE(list.remove(w.a, w.b));
        EXPECT_EQ(fullReport(list), held);
    }
    // 105 is held, so if the top bit of the last value were dropped, remove would succeed and find
    // would return true. In the range calls one invalid end is enough for refusal, even when the
    // other end is the held 100.
    for (int32_t s : {-1, INT32_MIN, kBit31 | 105}) {
        EXPECT_FALSE(list.remove(s));
        list.setFilter(s, s, 0);
        list.setFilter(100, s, 0);
        EXPECT_FALSE(list.find(s, 105));
        EXPECT_FALSE(list.find(100, s));
    }
    EXPECT_EQ(fullReport(list), held);
    EXPECT_EQ(list.getLossLength(), 11);

    // Huge removals cost what the list holds, not what they name: each of
    // these spans about 2^31 sequences.
    CRcvLossList big(1 << 14);
    // Fills the list with 5461 separate pairs, leaving out every third number, across the wrap.
    // That gives 10922 held numbers in nodes that cannot be joined, so the removals below have
    // many nodes to go through.
    const int32_t base = kMax - 8000;
    for (int s = 0; s + 1 < (1 << 14); s += 3)
        ASSERT_TRUE(big.insert(lossmodel::advance(base, s), lossmodel::advance(base, s + 1), 0));
    ASSERT_GT(big.getLossLength(), 10000);
    // The pair 3..4 is one of those inserted, so 4 is held and has to survive as a single: its
    // node is cut at the front by a range that came all the way round the cycle.
    EXPECT_TRUE(big.remove(5, 3));   // everything but the sequence 4
    EXPECT_EQ(fullReport(big), (Ranges{{4, 4}}));
    EXPECT_TRUE(big.insert(6, 9, 0));
    EXPECT_TRUE(big.remove(kMax, kMax - 1));   // the whole cycle
    EXPECT_EQ(big.getLossLength(), 0);
    // Removing from an empty list still returns true, because the result for a range says that its
    // numbers were valid, not that something was removed.
    EXPECT_TRUE(big.remove(0, kMax));
    EXPECT_EQ(big.getLossLength(), 0);
    EXPECT_EQ(big.getFirstLostSeq(), -1);
    // After being emptied the list has no old first number left to measure from, so it takes a new
    // start as if fresh.
    EXPECT_TRUE(big.insert(7, 9, 0));
    EXPECT_EQ(fullReport(big), (Ranges{{7, 9}}));
}

TEST(RcvLossList, FindAndFilterMeet)
{
    // Ranges 10..20, 30, 40..50.
    struct Case
    {
        int32_t a, b;
        bool found;
        int32_t marked;   // first of the range that gets marked, -1 none (or a single)
    };
    // A filter call marks the first range it meets and no other: 5..100 covers all three but marks
    // just the one at 10. In 25..35 the first one met is the single 30, whose report is one word
    // either way, so no mark can be seen and -1 is expected.
    const std::vector<Case> cases = {
        {10, 10, true, 10}, {5, 12, true, 10},  {15, 16, true, 10},  {20, 20, true, 10},
        {21, 29, false, -1}, {25, 35, true, -1}, {30, 30, true, -1},  {31, 45, true, 40},
        {45, 60, true, 40},  {51, 60, false, -1}, {0, 9, false, -1}, {5, 100, true, 10},
        {45, 12, true, 40},  // given the wrong way round: only the range holding 45 meets
        {25, 12, false, -1},
    };
    const uint64_t t0 = 1000000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b));
        CRcvLossList list(64);
        ASSERT_TRUE(list.insert(10, 20, t0));
        ASSERT_TRUE(list.insert(30, 30, t0));
        ASSERT_TRUE(list.insert(40, 50, t0));
        EXPECT_EQ(list.find(c.a, c.b), c.found);
        // Marking also sets the range's report time. A time one second back makes the marked range
        // due in the report that follows; with the current time it would be written as its first
        // sequence alone and look unmarked.
        list.setFilter(c.a, c.b, t0 - 1000000);
        // Only marked ranges are written whole with filterOnly.
        const std::vector<int32_t> words = reportWords(list, 64, 1000, 0, true, t0 + 10);
        // An unmarked range still appears, but as its first number alone. With 5..12 marked, the
        // expected words are the range 10..20, then 30, then 40.
        std::vector<int32_t> expect;
        for (int32_t first : {10, 30, 40}) {
            if (first == c.marked) {
                expect.push_back(rangeStart(first));
                expect.push_back(first == 10 ? 20 : 50);
            } else {
                expect.push_back(first);
            }
        }
        EXPECT_EQ(words, expect);
    }
}

// Random operations across the wrap: appended losses with gaps, arrivals
// of single sequences, range removals from the front (late delivery) and
// anywhere (drop requests), searches, and the full report each step.
TEST(RcvLossList, MatchesSetModel)
{
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919);
        auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const int size = seed % 4 == 0 ? 24 : 300;
        CRcvLossList list(size);
        lossmodel::RcvModel model(size);
        // Starts 2200 to 2500 below kMax and is pushed on by the late deliveries, so the losses
        // cross the wrap during the run.
        int32_t front = kMax - 2500 + rnd(0, 300);   // oldest sequence still of interest

        for (int step = 0; step < 3000; ++step) {
            const int op = rnd(0, 99);
            const int32_t tail = model.set().empty() ? front : model.set().last();
            if (op < 35) {
                // One insert in four starts at the tail or up to 8 behind it, so part or all of
                // the range is cut off. The others start 1 to 12 after the tail: 1 continues it
                // directly, a larger step leaves a gap.
                int32_t a = lossmodel::advance(tail, rnd(0, 3) == 0 ? rnd(-8, 0) : rnd(1, 12));
                int32_t b = lossmodel::advance(a, rnd(0, rnd(0, 5) == 0 ? size : 8));
                if (rnd(0, 25) == 0) {
                    switch (rnd(0, 2)) {
                    case 0: a = static_cast<int32_t>(rng()); break;
                    case 1: b = lossmodel::advance(a, -rnd(1, 4)); break;
                    default: b = static_cast<int32_t>(rng()); break;
                    }
                }
                ASSERT_EQ(list.insert(a, b, 0), model.insert(a, b)) << "insert " << a << ".." << b;
            } else if (op < 60) {
                int32_t s;
                const std::vector<int32_t> held = model.set().ordered();
                // Two removals in three pick a held number, so splits and shortened nodes come up
                // often. The rest aim near the window or, rarely, anywhere at all, and mostly
                // check the false result.
                if (!held.empty() && rnd(0, 2) != 0)
                    s = held[rnd(0, static_cast<int>(held.size()) - 1)];
                else
                    s = rnd(0, 30) == 0 ? static_cast<int32_t>(rng()) : lossmodel::advance(front, rnd(-5, size));
                ASSERT_EQ(list.remove(s), model.remove(s)) << "remove " << s;
            } else if (op < 72) {
                // Late delivery: everything from the front up to a point.
                const int32_t to = lossmodel::advance(model.set().empty() ? front : model.set().first(), rnd(0, 20));
                // front..to can run almost round the cycle. If the list was empty at front 100 and
                // an insert reached back to 95, to may be 97; then 100..97 leaves just 98 and 99.
                // Both sides must treat that the same way.
                ASSERT_EQ(list.remove(front, to), model.remove(front, to));
                front = lossmodel::advance(to, 1);
            } else if (op < 80) {
                int32_t a = lossmodel::advance(front, rnd(-10, size));
                int32_t b = lossmodel::advance(a, rnd(0, 30));
                // Swapping the ends turns a short removal into one that keeps little more than the
                // numbers between them.
                if (rnd(0, 10) == 0)
                    std::swap(a, b);
                if (rnd(0, 20) == 0) {
                    a = static_cast<int32_t>(rng());
                    b = static_cast<int32_t>(rng());
                }
                ASSERT_EQ(list.remove(a, b), model.remove(a, b)) << "remove " << a << ".." << b;
            } else {
                const int32_t a = lossmodel::advance(front, rnd(-10, size + 10));
                // b may lie up to 3 before a, and find then has to look at a alone.
                const int32_t b = lossmodel::advance(a, rnd(-3, 20));
                ASSERT_EQ(list.find(a, b), model.find(a, b)) << "find " << a << ".." << b;
            }
            ASSERT_EQ(list.getLossLength(), model.length()) << "step " << step;
            ASSERT_EQ(list.getFirstLostSeq(), model.first());
            // Flattened before the comparison because the model keeps plain numbers and no node
            // boundaries. A span of at most 300 gives at most 300 words, so the report's limit of
            // 1024 never cuts it short.
            ASSERT_EQ(expand(fullReport(list)), model.set().ordered()) << "step " << step;
        }
    }
}

// ---------------------------------------------------------------------------
// Report pacing

TEST(RcvLossList, ReportPacing)
{
    const int rtt = 100000;
    const int rttVar = 50000;   // a range is written whole again after 300 ms
    const uint64_t t0 = 5000000000ull;

    CRcvLossList list(256);
    ASSERT_TRUE(list.insert(100, 105, t0));
    ASSERT_TRUE(list.insert(200, 200, t0));

    struct Step
    {
        uint64_t at;
        std::vector<int32_t> words;
    };
    // The steps share one list and depend on their order, as a report written whole restarts the
    // waiting time. A report that gives just the first number does not: the one at 10 ms leaves
    // the range due at t0 + 300000, counted from t0. After that the next whole report comes at t0
    // + 600000. The single 200 is the same word every time.
    const std::vector<Step> steps = {
        {t0 + 10000, {100, 200}},                       // detected 10 ms ago
        {t0 + 299999, {100, 200}},
        {t0 + 300000, {rangeStart(100), 105, 200}},     // due: written whole, time renewed
        {t0 + 300001, {100, 200}},
        {t0 + 599999, {100, 200}},
        {t0 + 600000, {rangeStart(100), 105, 200}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at - t0);
        EXPECT_EQ(reportWords(list, 64, rtt, rttVar, false, s.at), s.words);
    }

    // A report time in the future counts as due (unsigned difference).
    CRcvLossList future(64);
    ASSERT_TRUE(future.insert(10, 11, t0 + 1000));
    EXPECT_EQ(reportWords(future, 64, rtt, rttVar, false, t0), rangeWords({rangeStart(10), 11}));

    // A negative threshold is taken as none.
    CRcvLossList neg(64);
    ASSERT_TRUE(neg.insert(10, 11, t0));
    EXPECT_EQ(reportWords(neg, 64, -1000000, 0, false, t0), rangeWords({rangeStart(10), 11}));
    // The previous report renewed the time to t0, so one second has passed. The two values
    // together do not fit in 32 bits, yet the threshold must still come out large: had it turned
    // negative it would count as none, and 10..11 would be written whole.
    EXPECT_EQ(reportWords(neg, 64, INT32_MAX, INT32_MAX, false, t0 + 1000000), rangeWords({10}));
}

TEST(RcvLossList, ReportLimit)
{
    const uint64_t t0 = 1000000;
    struct Case
    {
        const char* name;
        Ranges ranges;
        int limit;
        std::vector<int32_t> words;
    };
    // Writing goes on only while two words are free, whatever comes next. At limit 3 the single 5
    // is left out although one word remains, and limit 1 writes nothing. A range may fill the
    // buffer exactly, as 4..5 does after the single 1.
    const std::vector<Case> cases = {
        {"three singles, limit 3", {{1, 1}, {3, 3}, {5, 5}}, 3, {1, 3}},
        {"three singles, limit 4", {{1, 1}, {3, 3}, {5, 5}}, 4, {1, 3, 5}},
        {"limit 2 takes one range", {{1, 2}, {4, 5}}, 2, {rangeStart(1), 2}},
        {"single then range fill 3", {{1, 1}, {4, 5}, {7, 7}}, 3, {1, rangeStart(4), 5}},
        {"limit 1 writes nothing", {{1, 1}}, 1, {}},
        {"limit 0 writes nothing", {{1, 1}}, 0, {}},
        {"negative limit", {{1, 1}}, -5, {}},
        {"empty list", {}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRcvLossList list(64);
        for (const auto& r : c.ranges)
            ASSERT_TRUE(list.insert(r.first, r.second, 0));
        EXPECT_EQ(reportWords(list, c.limit, 0, 0, false, t0), c.words);
    }

    // No buffer: nothing written, no crash.
    CRcvLossList list(8);
    ASSERT_TRUE(list.insert(1, 2, 0));
    // A value the call must overwrite: without a buffer the length has to come back as 0, or a
    // caller would read words that were never written.
    int len = 99;
    list.getLossArray(nullptr, len, 10, 0, 0, false);
    EXPECT_EQ(len, 0);
}

TEST(RcvLossList, FilterMarks)
{
    const uint64_t t0 = 9000000000ull;
    const uint64_t old = t0 - 1000000;   // older than the 300 ms threshold
    const int rtt = 100000, rttVar = 50000;

    CRcvLossList list(64);
    ASSERT_TRUE(list.insert(10, 15, old));
    // Only the filter decides: an old unmarked range is not written whole.
    EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0), rangeWords({10}));

    // Marking renews the report time: written whole once the threshold
    // passes after the mark.
    list.setFilter(12, 13, t0);
    // Marking 12..13 marks the whole node 10..15, not just those two numbers, but the range is not
    // due again 1 ms after the mark.
    EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 1000), rangeWords({10}));
    EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 300000), rangeWords({rangeStart(10), 15}));

    // A new range after the marked head starts unmarked.
    ASSERT_TRUE(list.insert(20, 22, old));
    // 10..15 was last written whole at t0 + 300000 and is due once more. 20..22 has been waiting
    // even longer, but without a mark it stays at its first number.
    EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 600000), rangeWords({rangeStart(10), 15, 20}));

    // A tail extension keeps the tail's mark and report time.
    list.setFilter(20, 20, old);
    ASSERT_TRUE(list.insert(23, 24, t0));
    // 10..15 was renewed one microsecond earlier, so just its first number is written. The
    // extended tail is written whole as 20..24: numbers added by an extension share the mark
    // already on the node.
    EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 600001), rangeWords({10, rangeStart(20), 24}));
}

// The part of a range left by a removal is the same loss: it keeps the
// range's report time and filter mark.
TEST(RcvLossList, RemovalKeepsTimeAndMark)
{
    const uint64_t t0 = 9000000000ull;
    const int rtt = 100000, rttVar = 50000;
    struct Case
    {
        const char* name;
        char what;
        int32_t a, b;
        std::vector<int32_t> words;
    };
    // Every piece left over is a range of at least two numbers. A single would be the same one
    // word whether due or not and would show neither time nor mark.
    const std::vector<Case> cases = {
        {"first removed", 'r', 10, 0, {rangeStart(11), 20}},
        {"last removed", 'r', 20, 0, {rangeStart(10), 19}},
        {"split", 'r', 15, 0, {rangeStart(10), 14, rangeStart(16), 20}},
        {"range from the front", 'R', 5, 12, {rangeStart(13), 20}},
        {"range inside", 'R', 12, 17, {rangeStart(10), 11, rangeStart(18), 20}},
        {"wrapping range keeps the gap", 'R', 18, 12, {rangeStart(13), 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRcvLossList list(64);
        ASSERT_TRUE(list.insert(10, 20, t0 - 1000000));
        list.setFilter(10, 20, t0 - 1000000);
        // Reported whole at t0: not due again before t0 + 300 ms.
        ASSERT_EQ(reportWords(list, 64, rtt, rttVar, true, t0), rangeWords({rangeStart(10), 20}));
        if (c.what == 'r')
            ASSERT_TRUE(list.remove(c.a));
        else
            ASSERT_TRUE(list.remove(c.a, c.b));
        // Derives the report for pieces that are not due: of each range just the first number.
        // Range starts are the negative words, and clearing bit 31 gives the number back, so the
        // split case yields 10 and 16.
        std::vector<int32_t> firsts;
        for (int32_t w : c.words)
            if (w < 0)
                firsts.push_back(w & 0x7FFFFFFF);
        // 1 ms after the whole report no piece may be due. A piece that had lost its report time,
        // or gone back to that of the insert, would be written whole here.
        EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 1000), firsts);
        // Still marked: due pieces are written whole although only the
        // filter decides.
        EXPECT_EQ(reportWords(list, 64, rtt, rttVar, true, t0 + 300000), c.words);
    }
}

// ---------------------------------------------------------------------------
// Fresh-loss records

TEST(RcvFreshLoss, Revoke)
{
    using E = CRcvFreshLoss::Emod;
    struct Case
    {
        int32_t first, last;
        bool range;        // revoke(lo, hi) instead of revoke(seq)
        int32_t lo, hi;
        E result;
        int32_t newFirst, newLast;
    };
    // SPLIT leaves the record unchanged, so separating the two parts is left to the caller. The
    // range form drops everything up to hi, whatever lo is: 11..11 on 10..12 leaves 12..12, and
    // 13..20 deletes the record. NONE is returned when the record starts after hi or when either
    // number is invalid. The order is cyclic: for kMax - 1..1, revoking up to kMax leaves 0..1.
    const std::vector<Case> cases = {
        {10, 10, false, 10, 0, E::DELETE, 10, 10},
        {10, 12, false, 11, 0, E::SPLIT, 10, 12},
        {10, 12, false, 12, 0, E::STRIPPED, 10, 11},
        {10, 12, false, 10, 0, E::STRIPPED, 11, 12},
        {10, 12, false, 9, 0, E::NONE, 10, 12},
        {10, 12, false, 13, 0, E::NONE, 10, 12},
        {kMax - 1, 1, false, kMax, 0, E::SPLIT, kMax - 1, 1},
        {kMax - 1, 1, false, 0, 0, E::SPLIT, kMax - 1, 1},
        {kMax - 1, 1, false, 1, 0, E::STRIPPED, kMax - 1, 0},
        {kMax, 2, false, kMax, 0, E::STRIPPED, 0, 2},
        {kMax - 1, 0, false, 0, 0, E::STRIPPED, kMax - 1, kMax},
        {10, 12, false, -1, 0, E::NONE, 10, 12},
        {10, 12, false, kBit31 | 11, 0, E::NONE, 10, 12},
        {10, 12, true, 5, 10, E::STRIPPED, 11, 12},
        {10, 12, true, 10, 11, E::STRIPPED, 12, 12},
        {10, 12, true, 11, 11, E::STRIPPED, 12, 12},   // everything up to hi goes
        {10, 12, true, 5, 12, E::DELETE, 10, 12},
        {10, 12, true, 11, 20, E::DELETE, 10, 12},
        {10, 12, true, 13, 20, E::DELETE, 10, 12},     // the record lies before the range
        {10, 12, true, 1, 9, E::NONE, 10, 12},
        {kMax - 1, 1, true, kMax - 5, kMax, E::STRIPPED, 0, 1},
        {kMax - 1, 1, true, kMax - 5, 0, E::STRIPPED, 1, 1},
        {kMax - 1, 1, true, 0, 1, E::DELETE, kMax - 1, 1},
        {10, 12, true, -1, 11, E::NONE, 10, 12},
        {10, 12, true, 5, kBit31 | 11, E::NONE, 10, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + (c.range ? " range " : " seq ") +
                     std::to_string(c.lo) + ".." + std::to_string(c.hi));
        CRcvFreshLoss rec(c.first, c.last, 5);
        EXPECT_EQ(c.range ? rec.revoke(c.lo, c.hi) : rec.revoke(c.lo), c.result);
        // After DELETE the record is to be dropped, so its bounds are not checked; the last two
        // values in those rows have no effect.
        if (c.result != E::DELETE) {
            EXPECT_EQ(rec.seq[0], c.newFirst);
            EXPECT_EQ(rec.seq[1], c.newLast);
        }
        EXPECT_EQ(rec.ttl, 5);
    }
}

TEST(RcvFreshLoss, StampsCreation)
{
    // Reading the clock on both sides of the constructor brackets its timestamp without assuming
    // how long it takes. Equal values are allowed, as the clock need not advance between the
    // calls.
    const uint64_t before = CTimer::getTime();
    CRcvFreshLoss rec(3, 4, 2);
    const uint64_t after = CTimer::getTime();
    EXPECT_GE(rec.timestamp, before);
    EXPECT_LE(rec.timestamp, after);
    EXPECT_EQ(rec.seq[0], 3);
    EXPECT_EQ(rec.seq[1], 4);
    EXPECT_EQ(rec.ttl, 2);
}

}  // namespace
