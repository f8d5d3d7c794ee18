// Registries, dictionary, prefix test, thread pool, AVL tree, byte FIFO and
// map of the player's utilities. Dictionary, tree and FIFO are run against
// FFmpeg's own implementation on seeded random operation sequences.
#include "player/vyx_utils.h"

#include <android/log.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/mem.h>
#include <libavutil/tree.h>
}

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.hpp"

namespace {

// ---------------------------------------------------------------------
// Registries

int audio_cb_a(void *, int, int, uint8_t *, int) { return 0; }
// A second function with the same signature lets the test tell replacement from a slot that keeps
// its first value. The callbacks are compared by address and not called here.
int audio_cb_b(void *, int, int, uint8_t *, int) { return 0; }
int video_cb_a(void *, int, int, int, uint8_t *, int) { return 0; }

// Four threads race into the registration and a fifth call follows. Exactly two banner lines may
// result, so this test must make the first registration of its process; an earlier one would
// already have used up the banner.
TEST(Registry, RegisterAllLogsBannerOnceAcrossThreads)
{
    // The capture has to exist before the threads start, since the first call to get through may
    // log at once.
    morvu::test::LogCapture logs;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([] { vyxav_register_all(); });
    for (auto &t : threads)
        t.join();
    vyxav_register_all();

    std::vector<morvu::test::LogLine> banner;
    for (const auto &l : logs.lines())
        if (l.text.find("custom modules") != std::string::npos)
            banner.push_back(l);
    // A fatal assertion, because the lines below index both elements.
    ASSERT_EQ(banner.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test that tolerates
    // trailing text such as a line break.
    EXPECT_EQ(banner[0].text.rfind("===== custom modules begin =====", 0), 0u);
    EXPECT_EQ(banner[1].text.rfind("===== custom modules end =====", 0), 0u);
    for (const auto &l : banner) {
        EXPECT_EQ(l.prio, ANDROID_LOG_INFO);
        EXPECT_EQ(l.tag, "VEZARAZA");
    }
}

// The slots are process-wide state. The null checks at the top hold only if nothing registered a
// callback earlier, which is why the test ends by clearing both slots.
TEST(Registry, OutputCallbacksStartNullAndAreReplaced)
{
    EXPECT_EQ(vyxav_get_audio_output_callback(), nullptr);
    EXPECT_EQ(vyxav_get_video_output_callback(), nullptr);

    vyxav_register_audio_output_callback(audio_cb_a);
    EXPECT_EQ(vyxav_get_audio_output_callback(), &audio_cb_a);
    EXPECT_EQ(vyxav_get_video_output_callback(), nullptr);  // separate slots
    vyxav_register_audio_output_callback(audio_cb_b);
    EXPECT_EQ(vyxav_get_audio_output_callback(), &audio_cb_b);
    vyxav_register_video_output_callback(video_cb_a);
    EXPECT_EQ(vyxav_get_video_output_callback(), &video_cb_a);

    // Null is accepted like any other value and empties the slot.
    vyxav_register_audio_output_callback(nullptr);
    vyxav_register_video_output_callback(nullptr);
    EXPECT_EQ(vyxav_get_audio_output_callback(), nullptr);
    EXPECT_EQ(vyxav_get_video_output_callback(), nullptr);
}

// ---------------------------------------------------------------------
// Dictionary

std::vector<std::pair<std::string, std::string>> ff_entries(const AVDictionary *d)
{
    // An empty key with the ignore-suffix flag is a prefix of every key, so each lookup returns
    // the entry after e until null ends the walk. The strings are copied, so the result stays
    // valid after the dictionary changes. A null dictionary gives an empty list.
    std::vector<std::pair<std::string, std::string>> out;
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        out.emplace_back(e->key, e->value);
    return out;
}

// The same walk through the player's own lookup. Both helpers return the same type in stored
// order, so a plain == compares contents and order at once.
std::vector<std::pair<std::string, std::string>> vyx_entries(const VyxAVDictionary *d)
{
    std::vector<std::pair<std::string, std::string>> out;
    const VyxAVDictionaryEntry *e = nullptr;
    while ((e = vyx_av_dict_get(d, "", e, VYX_AV_DICT_IGNORE_SUFFIX)))
        out.emplace_back(e->key, e->value);
    return out;
}

// Index of an entry returned by a lookup, -1 for none.
int ff_index(const AVDictionary *d, const AVDictionaryEntry *e)
{
    // FFmpeg keeps the dictionary struct private, so the position is found by subtracting the
    // address of the first entry, which the match-all lookup returns. Entries lie in one array:
    // the third one gives 2. A null entry must leave here, before the subtraction.
    if (!e)
        return -1;
    const AVDictionaryEntry *first = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    return static_cast<int>(e - first);
}

// One generator drives both implementations, and each step compares return values and then the
// whole contents, so a failure names the first seed and step that diverged. Taking the remainder
// of raw mt19937 output, rather than using a standard distribution, makes a seed replay
// identically with every standard library.
TEST(Dictionary, RandomOperationsMatchFFmpeg)
{
    // Keys that collide under case folding and prefix matching.
    const char *keys[] = {"a", "A", "ab", "aB", "abc", "b", "B", "bcd", "", "androidio-inject-callback"};
    const char *values[] = {"1", "two", "", "x y", "VALUE"};
    // These FFmpeg bits are passed unchanged to both sides, so the test also requires the player's
    // flag constants to have the same values.
    const int flag_bits[] = {AV_DICT_MATCH_CASE, AV_DICT_IGNORE_SUFFIX, AV_DICT_DONT_OVERWRITE,
                             AV_DICT_APPEND, AV_DICT_MULTIKEY};

    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        AVDictionary *ff = nullptr;
        VyxAVDictionary *vy = nullptr;

        for (int step = 0; step < 400; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            const char *key = keys[pick(10)];
            int flags = 0;
            // Each bit is set independently with a chance of one in four, so combinations occur as
            // well as plain calls; about 24 percent of steps carry no flag.
            for (int bit : flag_bits)
                if (pick(4) == 0)
                    flags |= bit;
            // Of ten values, 0 to 4 set or remove an entry, 5 sets an integer, 6 to 8 look up and
            // 9 copies, so changes outnumber pure reads.
            int op = pick(10);
            if (op < 5) {
                // A null value, drawn one time in eight, asks for removal of the matching entry.
                const char *value = pick(8) == 0 ? nullptr : values[pick(5)];
                if (!value)
                    flags &= ~AV_DICT_APPEND;  // FFmpeg leaks the old value then
                bool own = pick(4) == 0;  // hand over heap copies
                int r1, r2;
                if (own) {
                    // With these two flags the dictionary takes over the buffers instead of
                    // duplicating them. Each side therefore needs its own copies, made by the
                    // allocator it frees with: av_strdup for FFmpeg, strdup for the player. One
                    // shared buffer would be released twice.
                    int own_flags = flags | AV_DICT_DONT_STRDUP_KEY | AV_DICT_DONT_STRDUP_VAL;
                    r1 = av_dict_set(&ff, av_strdup(key), value ? av_strdup(value) : nullptr, own_flags);
                    r2 = vyx_av_dict_set(&vy, strdup(key), value ? strdup(value) : nullptr, own_flags);
                } else {
                    r1 = av_dict_set(&ff, key, value, flags);
                    r2 = vyx_av_dict_set(&vy, key, value, flags);
                }
                ASSERT_EQ(r1, r2);
            } else if (op < 6) {
                // Half of the values cover the signed 32-bit range, as a draw of 0 gives
                // -2147483648 and a draw of 4294967295 gives 2147483647. The other half are the
                // two 64-bit extremes, which need the longest texts.
                int64_t v = pick(2) ? static_cast<int64_t>(rng()) - (1LL << 31)
                                    : (pick(2) ? INT64_MIN : INT64_MAX);
                ASSERT_EQ(av_dict_set_int(&ff, key, v, flags), vyx_av_dict_set_int(&vy, key, v, flags));
            } else if (op < 9) {
                // Walk every match; both must return the same positions.
                int get_flags = flags & (AV_DICT_MATCH_CASE | AV_DICT_IGNORE_SUFFIX);
                // Null cursors start the search at the first entry; each result is then passed
                // back to continue behind it.
                const AVDictionaryEntry *a = nullptr;
                const VyxAVDictionaryEntry *b = nullptr;
                do {
                    a = av_dict_get(ff, key, a, get_flags);
                    b = vyx_av_dict_get(vy, key, b, get_flags);
                    // The player's struct is visible, so its index comes straight from elems.
                    // Comparing before the loop condition matters: when a is null the index is -1,
                    // so b must be null too and neither walk can run past the other.
                    ASSERT_EQ(ff_index(ff, a), b ? static_cast<int>(b - vy->elems) : -1);
                } while (a);
            } else {
                // Copy into a dictionary that already holds an entry.
                AVDictionary *ff2 = nullptr;
                VyxAVDictionary *vy2 = nullptr;
                av_dict_set(&ff2, "a", "seed", 0);
                vyx_av_dict_set(&vy2, "a", "seed", 0);
                // Without the multikey bit, a copied entry acts on a matching one already present
                // instead of being added beside it. The seeded "a" thus meets replacement,
                // appending or refusal to overwrite, depending on the remaining flags.
                int copy_flags = flags & ~AV_DICT_MULTIKEY;
                ASSERT_EQ(av_dict_copy(&ff2, ff, copy_flags), vyx_av_dict_copy(&vy2, vy, copy_flags));
                ASSERT_EQ(ff_entries(ff2), vyx_entries(vy2));
                av_dict_free(&ff2);
                vyx_av_dict_free(&vy2);
                ASSERT_EQ(vy2, nullptr);
            }
            // These checks follow every kind of step, lookups included, so a read that altered the
            // dictionary would show as well. The lists are compared in stored order, which pins
            // down where a removal or replacement leaves the other entries.
            ASSERT_EQ(av_dict_count(ff), vyx_av_dict_count(vy));
            ASSERT_EQ(ff == nullptr, vy == nullptr);  // both drop an emptied dictionary
            ASSERT_EQ(ff_entries(ff), vyx_entries(vy));
        }
        av_dict_free(&ff);
        vyx_av_dict_free(&vy);
        EXPECT_EQ(vy, nullptr);
    }
}

TEST(Dictionary, LookupReadsFFmpegDictionary)
{
    AVDictionary *ff = nullptr;
    av_dict_set(&ff, "timeout", "5", 0);
    av_dict_set(&ff, "AndroidIO-Inject-Callback", "12345", 0);
    av_dict_set(&ff, "user_agent", "x", 0);

    // The player's lookup runs directly on memory that FFmpeg allocated. This works only while
    // both structs, and their entry structs, have the same layout; a reordered or added field in
    // either would break it.
    const auto *as_vyx = reinterpret_cast<const VyxAVDictionary *>(ff);
    EXPECT_EQ(vyx_av_dict_count(as_vyx), 3);
    // The stored key has capitals and the searched one has none. Matching ignores case unless told
    // otherwise, so this lookup succeeds and the one with the match-case flag below finds nothing.
    const VyxAVDictionaryEntry *e =
        vyx_av_dict_get(as_vyx, "androidio-inject-callback", nullptr, VYX_AV_DICT_IGNORE_SUFFIX);
    ASSERT_NE(e, nullptr);
    // Same record, not a look-alike.
    EXPECT_EQ(static_cast<const void *>(e),
              static_cast<const void *>(av_dict_get(ff, "androidio-inject-callback", nullptr,
                                                    AV_DICT_IGNORE_SUFFIX)));
    EXPECT_STREQ(e->value, "12345");
    EXPECT_EQ(vyx_av_dict_get(as_vyx, "androidio-inject-callback", nullptr, VYX_AV_DICT_MATCH_CASE),
              nullptr);
    // FFmpeg allocated the dictionary, so FFmpeg frees it. The cast pointer and the entry are
    // dangling from here on.
    av_dict_free(&ff);
}

TEST(Dictionary, RemovalWithAppendReleasesEntry)
{
    VyxAVDictionary *d = nullptr;
    ASSERT_EQ(vyx_av_dict_set(&d, "k", "v", 0), 0);
    ASSERT_EQ(vyx_av_dict_set(&d, "other", "w", 0), 0);
    // "K" matches "k" because case is ignored, and the null value means removal even though the
    // append flag is set. Of the two entries, "other" remains.
    ASSERT_EQ(vyx_av_dict_set(&d, "K", nullptr, VYX_AV_DICT_APPEND), 0);
    EXPECT_EQ(vyx_av_dict_count(d), 1);
    EXPECT_EQ(vyx_av_dict_get(d, "k", nullptr, 0), nullptr);
    vyx_av_dict_free(&d);  // the leak checker sees the rest
}

TEST(Dictionary, SetIntWritesDecimalAndFreepClears)
{
    VyxAVDictionary *d = nullptr;
    // The caller supplies no string here, so the flag must not keep the function from giving the
    // dictionary text of its own. INT64_MIN is the longest case: 20 characters plus the
    // terminator.
    ASSERT_EQ(vyx_av_dict_set_int(&d, "min", INT64_MIN, VYX_AV_DICT_DONT_STRDUP_VAL), 0);
    EXPECT_STREQ(vyx_av_dict_get(d, "min", nullptr, 0)->value, "-9223372036854775808");
    vyx_av_dict_free(&d);

    // The block comes from plain malloc, so the release must be compatible with it. The function
    // takes the address of the pointer, which is how it can clear the caller's variable.
    char *block = static_cast<char *>(malloc(16));
    vyx_av_freep(&block);
    EXPECT_EQ(block, nullptr);
    vyx_av_freep(&block);  // freeing a cleared pointer is harmless
}

// ---------------------------------------------------------------------
// Prefix test

TEST(StrStart, Cases)
{
    struct Case {
        const char *text, *prefix;
        int result;
        const char *rest;  // expected rest, relative to text
    };
    const Case cases[] = {
        {"zandel://k", "zandel://", 1, "k"},
        {"zandel://", "zandel://", 1, ""},
        {"zandel:/", "zandel://", 0, nullptr},
        {"", "zandel://", 0, nullptr},
        {"Zandel://k", "zandel://", 0, nullptr},  // case-sensitive
        {"anything", "", 1, "anything"},
        {"", "", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
        // The sentinel shows whether the output was written: on a mismatch the pointer must keep
        // its previous value.
        const char *sentinel = "untouched";
        const char *rest = sentinel;
        ASSERT_EQ(vyx_av_strstart(c.text, c.prefix, &rest), c.result);
        if (c.result) {
            EXPECT_EQ(rest, c.text + strlen(c.text) - strlen(c.rest));
        } else {
            EXPECT_EQ(rest, sentinel);
        }
        // The output pointer is optional; passing null must not change the result.
        EXPECT_EQ(vyx_av_strstart(c.text, c.prefix, nullptr), c.result);
    }
}

// ---------------------------------------------------------------------
// AVL tree

int cmp_int(const void *a, const void *b)
{
    // Subtracting two comparisons yields -1, 0 or 1 and cannot overflow as x - y could. For 3 and
    // 5 this is 0 - 1 = -1.
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// The tree enumeration hands one opaque pointer to both its compare and its visit function, so the
// bounds and the collected values share one object.
struct Range {
    int lo, hi;
    std::vector<int> seen;
};

// The sign steers the walk: -1 means the element lies below the range, so only its right side can
// still match, and 1 the reverse. With bounds 5 and 10, the element 3 gives -1, 6 gives 0 and 12
// gives 1.
int range_cmp(void *opaque, void *elem)
{
    auto *r = static_cast<Range *>(opaque);
    int v = *static_cast<int *>(elem);
    return v < r->lo ? -1 : v > r->hi ? 1 : 0;
}

int collect(void *opaque, void *elem)
{
    static_cast<Range *>(opaque)->seen.push_back(*static_cast<int *>(elem));
    return 0;
}

// Height of the subtree; flags a broken order, balance or state field.
int check_avl(const VyxAVTreeNode *n, int lo, int hi, bool *ok)
{
    if (!n)
        return 0;
    // Both bounds are inclusive and tighten on the way down, excluding the parent's own value:
    // below a root of 9 the left side may hold at most 8. An equal key stored twice is thus
    // flagged too.
    int v = *static_cast<int *>(n->elem);
    if (v < lo || v > hi)
        *ok = false;
    int hl = check_avl(n->child[0], lo, v - 1, ok);
    int hr = check_avl(n->child[1], v + 1, hi, ok);
    // The state field must equal the right height minus the left height, measured here from the
    // actual children. The flag is only ever cleared, so the caller has to start it as true.
    if (hr - hl != n->state || n->state < -1 || n->state > 1)
        *ok = false;
    return 1 + (hl > hr ? hl : hr);
}

TEST(Tree, RandomOperationsMatchFFmpeg)
{
    // The trees keep pointers to these integers, not copies, so the array must outlive them.
    // Sharing it also lets results of both trees be compared by address.
    static int values[64];
    for (int i = 0; i < 64; i++)
        values[i] = i * 3;  // gaps, so that absent keys have neighbours

    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        AVTreeNode *ff = nullptr;
        VyxAVTreeNode *vy = nullptr;
        int probe;  // a key that may fall between stored values

        for (int step = 0; step < 600; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Odd seeds draw from all 64 keys and build larger trees; even seeds use the first 12,
            // so repeated inserts and successful removals are frequent.
            int *key = &values[pick(seed % 2 ? 64 : 12)];  // small range: many hits
            int op = pick(10);
            if (op < 5) {
                // An insert takes the spare node and nulls the caller's pointer if the key was
                // new. If the key was present the node stays with the caller, so both sides must
                // agree on whether it was used.
                AVTreeNode *ff_node = av_tree_node_alloc();
                VyxAVTreeNode *vy_node = vyx_av_tree_node_alloc();
                void *r1 = av_tree_insert(&ff, key, cmp_int, &ff_node);
                void *r2 = vyx_av_tree_insert(&vy, key, cmp_int, &vy_node);
                ASSERT_EQ(r1, r2);
                ASSERT_EQ(ff_node == nullptr, vy_node == nullptr);
                // Whatever was left over is released with the allocator it came from; both calls
                // accept null.
                av_free(ff_node);
                free(vy_node);
            } else if (op < 8) {
                // A null node turns the insert call into a removal. The unlinked node comes back
                // through the same pointer and belongs to the caller; it stays null if the key was
                // absent.
                AVTreeNode *ff_node = nullptr;
                VyxAVTreeNode *vy_node = nullptr;
                void *r1 = av_tree_insert(&ff, key, cmp_int, &ff_node);
                void *r2 = vyx_av_tree_insert(&vy, key, cmp_int, &vy_node);
                ASSERT_EQ(r1, r2);
                ASSERT_EQ(ff_node == nullptr, vy_node == nullptr);
                av_free(ff_node);
                free(vy_node);
            } else {
                // The probe is the key minus one, itself or plus one. Stored values are multiples
                // of 3, so around 6 only the 6 can hit, while 5 and 7 must be answered with
                // neighbours.
                probe = *key + pick(3) - 1;
                void *n1[2] = {nullptr, nullptr}, *n2[2] = {nullptr, nullptr};
                ASSERT_EQ(av_tree_find(ff, &probe, cmp_int, n1), vyx_av_tree_find(vy, &probe, cmp_int, n2));
                // The two slots receive the nearest elements below and above the probe, compared
                // as pointers into the shared array.
                ASSERT_EQ(n1[0], n2[0]);
                ASSERT_EQ(n1[1], n2[1]);
                ASSERT_EQ(av_tree_find(ff, &probe, cmp_int, nullptr),
                          vyx_av_tree_find(vy, &probe, cmp_int, nullptr));
            }

            // Enumeration shows order but not shape, so balance and state fields are verified
            // separately on the player's tree after each step.
            bool ok = true;
            check_avl(vy, INT_MIN, INT_MAX, &ok);
            ASSERT_TRUE(ok);

            // With no compare function every element is visited, so the zero bounds are ignored.
            Range all{0, 0, {}}, a{0, 0, {}}, b{0, 0, {}};
            av_tree_enumerate(ff, &all, nullptr, collect);
            Range mine{0, 0, {}};
            vyx_av_tree_enumerate(vy, &mine, nullptr, collect);
            ASSERT_EQ(all.seen, mine.seen);
            // The lower bound runs from -10 to 189 and the width from 0 to 59, so ranges can begin
            // before the smallest value, 0, and end beyond the largest possible, 189.
            a.lo = b.lo = pick(200) - 10;
            a.hi = b.hi = a.lo + pick(60);
            av_tree_enumerate(ff, &a, range_cmp, collect);
            vyx_av_tree_enumerate(vy, &b, range_cmp, collect);
            ASSERT_EQ(a.seen, b.seen);
        }
        // Destroying a tree releases its nodes only; the elements are static memory.
        av_tree_destroy(ff);
        vyx_av_tree_destroy(vy);
    }
    EXPECT_EQ(vyx_av_tree_node_size, av_tree_node_size);
}

// ---------------------------------------------------------------------
// Byte FIFO

struct Source {
    // The cursor moves with each call, so the two FIFOs must be fed from separate Source objects
    // over the same bytes.
    const uint8_t *data;
    int left;
};

// Producer for generic writes: hands out what it has, 0 when dry.
int source_func(void *opaque, void *dest, int len)
{
    auto *s = static_cast<Source *>(opaque);
    // The count is cut to what is left: with 3 bytes left, a request for 8 returns 3 and the next
    // one returns 0. Returning fewer bytes than asked is how the write learns that the producer
    // ran dry.
    int n = len < s->left ? len : s->left;
    if (n > 0) {
        memcpy(dest, s->data, static_cast<size_t>(n));
        s->data += n;
    }
    s->left -= n;
    return n;
}

// Appending, instead of writing to a fixed place, joins the pieces in order when the held bytes
// wrap around the buffer end and arrive in more than one call.
void sink_func(void *opaque, void *src, int len)
{
    auto *v = static_cast<std::vector<uint8_t> *>(opaque);
    const auto *p = static_cast<const uint8_t *>(src);
    v->insert(v->end(), p, p + len);
}

// The buffers have different addresses, so pointers are compared as offsets from their start. A
// failed assertion leaves only this helper, so the caller has to test for a fatal failure itself.
void expect_same_state(const AVFifoBuffer *a, const VyxAVFifoBuffer *b)
{
    ASSERT_EQ(av_fifo_size(a), vyx_av_fifo_size(b));
    ASSERT_EQ(av_fifo_space(a), vyx_av_fifo_space(b));
    ASSERT_EQ(a->end - a->buffer, b->end - b->buffer);
    ASSERT_EQ(a->rptr - a->buffer, b->rptr - b->buffer);
    ASSERT_EQ(a->wptr - a->buffer, b->wptr - b->buffer);
    ASSERT_EQ(a->rndx, b->rndx);
    ASSERT_EQ(a->wndx, b->wndx);
}

TEST(Fifo, RandomOperationsMatchFFmpeg)
{
    for (unsigned seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(n)); };
        unsigned initial = static_cast<unsigned>(pick(40));
        AVFifoBuffer *ff = av_fifo_alloc(initial);
        VyxAVFifoBuffer *vy = vyx_av_fifo_alloc(initial);
        ASSERT_NE(ff, nullptr);
        ASSERT_NE(vy, nullptr);
        // Start the running totals near the 32-bit wrap on some seeds.
        if (seed % 3 == 0) {
            // The start is 16 below 2 to the 32. After writing 20 bytes wndx is 4, and the
            // unsigned difference 4 - 0xFFFFFFF0 is still 20. Both totals begin equal, so the FIFO
            // still counts as empty.
            ff->rndx = ff->wndx = vy->rndx = vy->wndx = 0xFFFFFFF0u;
        }

        for (int step = 0; step < 500; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            int size = av_fifo_size(ff), space = av_fifo_space(ff);
            // The length never exceeds the free space, and may be zero. The bytes are drawn once
            // and given to both sides.
            std::vector<uint8_t> data(static_cast<size_t>(pick(space + 1)));
            for (auto &byte : data)
                byte = static_cast<uint8_t>(rng());
            int n = static_cast<int>(data.size());
            // Operations that produce no output leave both vectors empty, so the common comparison
            // after the switch holds for them too.
            std::vector<uint8_t> out1, out2;

            switch (pick(11)) {
            case 0:
            case 1:
                ASSERT_EQ(av_fifo_generic_write(ff, data.data(), n, nullptr),
                          vyx_av_fifo_generic_write(vy, data.data(), n, nullptr));
                break;
            case 2: {
                // A producer that may run dry before the requested size.
                int avail = pick(n + 1);
                // The producer holds at most n bytes, so the returned count can fall short of the
                // request and must do so equally on both sides.
                Source s1{data.data(), avail}, s2{data.data(), avail};
                ASSERT_EQ(av_fifo_generic_write(ff, &s1, n, source_func),
                          vyx_av_fifo_generic_write(vy, &s2, n, source_func));
                break;
            }
            case 3:
            case 4: {
                int len = pick(size + 1);
                out1.assign(static_cast<size_t>(len), 0);
                // The two outputs are prefilled with different bytes. A position that neither
                // implementation wrote would then differ, instead of passing as equal.
                out2.assign(static_cast<size_t>(len), 1);
                if (len) {
                    av_fifo_generic_read(ff, out1.data(), len, nullptr);
                    vyx_av_fifo_generic_read(vy, out2.data(), len, nullptr);
                } else {
                    out1.clear();
                    out2.clear();
                }
                break;
            }
            case 5: {
                int len = pick(size + 1);
                av_fifo_generic_read(ff, &out1, len, sink_func);
                vyx_av_fifo_generic_read(vy, &out2, len, sink_func);
                break;
            }
            case 6: {
                int len = pick(size + 1);
                // Unlike the read above, a peek must leave the read position alone, which the
                // state comparison confirms.
                av_fifo_generic_peek(ff, &out1, len, sink_func);
                vyx_av_fifo_generic_peek(vy, &out2, len, sink_func);
                break;
            }
            case 7: {
                int offset = pick(size + 1);
                // Offset and length together stay within the held bytes: with 10 held and an
                // offset of 4, the length is 0 to 6.
                int len = pick(size - offset + 1);
                out1.assign(static_cast<size_t>(len), 0);
                out2.assign(static_cast<size_t>(len), 1);
                av_fifo_generic_peek_at(ff, out1.data(), offset, len, nullptr);
                vyx_av_fifo_generic_peek_at(vy, out2.data(), offset, len, nullptr);
                break;
            }
            case 8: {
                int len = pick(size + 1);
                av_fifo_drain(ff, len);
                vyx_av_fifo_drain(vy, len);
                break;
            }
            case 9: {
                unsigned add = static_cast<unsigned>(pick(50));
                ASSERT_EQ(av_fifo_grow(ff, add), vyx_av_fifo_grow(vy, add));
                break;
            }
            case 10:
                // A reset is kept rare, one in eight of these steps, since it empties the FIFO and
                // ends whatever wrapped state had built up. The other steps ask for a capacity of
                // 0 to 119, which may be below the present one.
                if (pick(8) == 0) {
                    av_fifo_reset(ff);
                    vyx_av_fifo_reset(vy);
                } else {
                    unsigned to = static_cast<unsigned>(pick(120));
                    ASSERT_EQ(av_fifo_realloc2(ff, to), vyx_av_fifo_realloc2(vy, to));
                }
                break;
            }
            ASSERT_EQ(out1, out2);
            expect_same_state(ff, vy);
            // Stops the test after a failure inside the helper, which could not end it from there.
            if (HasFatalFailure())
                return;
            // The held bytes themselves, in order.
            int held = av_fifo_size(ff);
            out1.clear();
            out2.clear();
            // Peeking consumes nothing, so this check does not disturb the random sequence.
            if (held) {
                av_fifo_generic_peek(ff, &out1, held, sink_func);
                vyx_av_fifo_generic_peek(vy, &out2, held, sink_func);
            }
            ASSERT_EQ(out1, out2);
        }
        av_fifo_freep(&ff);
        vyx_av_fifo_freep(&vy);
        EXPECT_EQ(vy, nullptr);
    }
}

TEST(Fifo, AllocArrayRefusesLikeFFmpeg)
{
    // The table has zero counts, an ordinary 64 bytes, a product that overflows size_t, and one
    // byte more than INT_MAX. No outcome is written down: FFmpeg's own answer is the expectation
    // for each.
    const std::pair<size_t, size_t> cases[] = {
        {0, 4}, {4, 0}, {16, 4}, {SIZE_MAX / 2, 4}, {1, static_cast<size_t>(INT_MAX) + 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " x " + std::to_string(c.second));
        AVFifoBuffer *ff = av_fifo_alloc_array(c.first, c.second);
        VyxAVFifoBuffer *vy = vyx_av_fifo_alloc_array(c.first, c.second);
        ASSERT_EQ(ff == nullptr, vy == nullptr);
        if (ff) {
            EXPECT_EQ(av_fifo_space(ff), vyx_av_fifo_space(vy));
        }
        av_fifo_freep(&ff);
        vyx_av_fifo_freep(&vy);
    }
    // Both release functions must accept a null argument.
    vyx_av_fifo_freep(nullptr);
    vyx_av_fifo_free(nullptr);
}

// ---------------------------------------------------------------------
// Thread pool

// A task that holds its worker until released, so tests can queue work
// behind it.
struct Gate {
    // The mutex guards both flags. Neither is ever reset, so a gate serves for one task.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(m);
        // The wait is bounded so that a pool which never starts the task fails the test instead of
        // hanging it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        // The flag is set under the lock and stays set, so a release that comes before the task
        // starts waiting is not lost.
        open = true;
        cv.notify_all();
    }
    static void task(void *opaque, void *)
    {
        auto *g = static_cast<Gate *>(opaque);
        std::unique_lock<std::mutex> lock(g->m);
        g->entered = true;
        g->cv.notify_all();
        // Waiting gives up the mutex, which lets wait_entered and release proceed while the worker
        // is held. There is no time limit, so the worker stays here until release is called.
        g->cv.wait(lock, [&] { return g->open; });
    }
};

// Records the order tasks ran in; run by one worker, read after the join.
struct Recorder {
    std::mutex m;
    std::vector<intptr_t> order;
    static void task(void *opaque, void *index)
    {
        auto *r = static_cast<Recorder *>(opaque);
        std::lock_guard<std::mutex> lock(r->m);
        // The task number travels in the pointer argument itself and is cast back; it is never
        // dereferenced.
        r->order.push_back(reinterpret_cast<intptr_t>(index));
    }
};

void noop(void *, void *) {}

TEST(ThreadPool, CreateLimits)
{
    // The rows sit on both sides of each limit: 1 to 100 threads and 1 to 1024 queue slots are
    // accepted, while 0, 101 and 1025 are not.
    const struct {
        int threads, queue;
        bool ok;
    } cases[] = {{0, 1, false},  {101, 1, false}, {-1, 8, false}, {1, 0, false},
                 {1, 1025, false}, {1, 1, true},  {100, 1024, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, queue " + std::to_string(c.queue));
        VyxThreadPool *pool = vyx_threadpool_create(c.threads, c.queue, 0);
        ASSERT_EQ(pool != nullptr, c.ok);
        if (pool) {
            EXPECT_EQ(vyx_threadpool_destroy(pool, VYX_THREADPOOL_GRACEFUL), 0);
        }
    }
}

TEST(ThreadPool, NullArguments)
{
    EXPECT_EQ(vyx_threadpool_add(nullptr, noop, nullptr, nullptr, 0), -1);
    EXPECT_EQ(vyx_threadpool_destroy(nullptr, VYX_THREADPOOL_GRACEFUL), -1);
    EXPECT_EQ(vyx_threadpool_free(nullptr), -1);
    VyxThreadPool *pool = vyx_threadpool_create(1, 4, 0);
    ASSERT_NE(pool, nullptr);
    // A valid pool with no task function gets the same -1 as a missing pool.
    EXPECT_EQ(vyx_threadpool_add(pool, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(vyx_threadpool_destroy(pool, VYX_THREADPOOL_IMMEDIATE), 0);
}

// The ring starts at one slot and grows while its contents wrap around;
// 1024 queued tasks fill it, and every task runs in the order it was added.
TEST(ThreadPool, GrowthKeepsOrderUpToFullQueue)
{
    for (int initial : {1, 3, 4}) {
        SCOPED_TRACE("initial queue " + std::to_string(initial));
        VyxThreadPool *pool = vyx_threadpool_create(1, initial, 0);
        ASSERT_NE(pool, nullptr);
        Gate gate;
        Recorder rec;
        ASSERT_EQ(vyx_threadpool_add(pool, Gate::task, &gate, nullptr, 0), 0);
        // The gate task must have left the queue before the filling starts. Otherwise it could
        // still take up one of the 1024 places and an add in the loop would be refused.
        gate.wait_entered();  // the ring's head has moved on by one
        for (intptr_t i = 0; i < VYX_THREADPOOL_MAX_QUEUE; i++)
            ASSERT_EQ(vyx_threadpool_add(pool, Recorder::task, &rec, reinterpret_cast<void *>(i), 0), 0);
        // The only worker is held, so nothing can drain and the 1025th waiting task must be
        // refused with -3, the code for a full queue.
        EXPECT_EQ(vyx_threadpool_add(pool, Recorder::task, &rec, nullptr, 0), -3);
        // The release has to come before the graceful destroy, which waits for the worker; in the
        // other order both would wait forever.
        gate.release();
        ASSERT_EQ(vyx_threadpool_destroy(pool, VYX_THREADPOOL_GRACEFUL), 0);

        ASSERT_EQ(rec.order.size(), static_cast<size_t>(VYX_THREADPOOL_MAX_QUEUE));
        for (intptr_t i = 0; i < VYX_THREADPOOL_MAX_QUEUE; i++)
            ASSERT_EQ(rec.order[static_cast<size_t>(i)], i);
    }
}

// Same, with the worker consuming while the producer adds, so growth
// happens at varying ring positions.
TEST(ThreadPool, OrderUnderConcurrentConsumption)
{
    VyxThreadPool *pool = vyx_threadpool_create(1, 2, 0);
    ASSERT_NE(pool, nullptr);
    Recorder rec;
    // The generator affects only when the producer pauses, not what it adds.
    std::mt19937 rng(7);
    intptr_t next = 0;
    while (next < 20000) {
        // The number advances only after an accepted add. A full queue, -3, retries the same
        // number, so the recorded order can be checked as 0 to 19999 without gaps.
        int r = vyx_threadpool_add(pool, Recorder::task, &rec, reinterpret_cast<void *>(next), 0);
        if (r == 0)
            next++;
        else if (r == -3)
            std::this_thread::yield();
        else
            FAIL() << "add returned " << r;
        if (rng() % 64 == 0)
            std::this_thread::yield();
    }
    ASSERT_EQ(vyx_threadpool_destroy(pool, VYX_THREADPOOL_GRACEFUL), 0);
    // Reading the record without its mutex is fine here because destroy has joined the worker.
    ASSERT_EQ(rec.order.size(), 20000u);
    for (intptr_t i = 0; i < 20000; i++)
        ASSERT_EQ(rec.order[static_cast<size_t>(i)], i);
}

// Shutdown while the only worker is busy: graceful runs everything that
// was queued, immediate starts nothing more. Meanwhile adding fails with
// -4, a second destroy fails with -4 and free refuses while the worker runs.
TEST(ThreadPool, ShutdownModes)
{
    for (int mode : {VYX_THREADPOOL_GRACEFUL, VYX_THREADPOOL_IMMEDIATE}) {
        SCOPED_TRACE(mode == VYX_THREADPOOL_GRACEFUL ? "graceful" : "immediate");
        VyxThreadPool *pool = vyx_threadpool_create(1, 16, 0);
        ASSERT_NE(pool, nullptr);
        Gate gate;
        Recorder rec;
        ASSERT_EQ(vyx_threadpool_add(pool, Gate::task, &gate, nullptr, 0), 0);
        gate.wait_entered();
        for (intptr_t i = 0; i < 10; i++)
            ASSERT_EQ(vyx_threadpool_add(pool, Recorder::task, &rec, reinterpret_cast<void *>(i), 0), 0);

        // The start value 1 stands for "not returned yet", as the results expected from destroy
        // are 0 or a negative code.
        std::atomic<int> destroy_result{1};
        std::thread destroyer([&] { destroy_result = vyx_threadpool_destroy(pool, mode); });
        // Wait until the shutdown is visible: from then on adding fails.
        int r;
        // Numbering continues after the ten queued tasks, so extra ends up as the total accepted:
        // if three more get in before the shutdown, it is 13 and the order must be 0 to 12.
        intptr_t extra = 10;
        // Each accepted task waits in the queue; pausing between tries lets
        // the destroyer run long before the queue could fill up.
        while ((r = vyx_threadpool_add(pool, Recorder::task, &rec, reinterpret_cast<void *>(extra), 0)) == 0) {
            extra++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The thread must be joined before FAIL returns, since destroying a joinable std::thread
        // terminates the program, and the join needs the gate open first.
        if (r != -4) {
            gate.release();
            destroyer.join();
            FAIL() << "add returned " << r << " before the shutdown was seen";
        }
        // The held worker keeps the first destroy from finishing, so the pool still exists while
        // these two calls are made on it.
        EXPECT_EQ(vyx_threadpool_destroy(pool, mode), -4);
        EXPECT_EQ(vyx_threadpool_free(pool), -1);
        EXPECT_EQ(destroy_result.load(), 1);  // still joining the busy worker

        gate.release();
        destroyer.join();
        EXPECT_EQ(destroy_result.load(), 0);

        if (mode == VYX_THREADPOOL_GRACEFUL) {
            ASSERT_EQ(rec.order.size(), static_cast<size_t>(extra));
            for (intptr_t i = 0; i < extra; i++)
                EXPECT_EQ(rec.order[static_cast<size_t>(i)], i);
        } else {
            // Every recording task was queued behind the gate, so an immediate shutdown leaves
            // none that had started.
            EXPECT_TRUE(rec.order.empty());
        }
    }
}

// Every created worker runs: as many tasks as threads meet at a barrier.
// Many small tasks from several producers all run once with both arguments.
TEST(ThreadPool, AllWorkersRunAndTasksRunOnce)
{
    constexpr int kThreads = 6;
    VyxThreadPool *pool = vyx_threadpool_create(kThreads, 8, 0);
    ASSERT_NE(pool, nullptr);

    // Each task occupies its worker until all have arrived. With fewer than six workers running,
    // the last tasks could not start, the waits would time out after ten seconds, and met would
    // stay below six.
    struct Barrier {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        std::atomic<int> met{0};
    } barrier;
    // The lambda captures nothing, so it converts to the plain function pointer the pool takes;
    // its state comes in through the opaque argument.
    auto meet = [](void *opaque, void *) {
        auto *b = static_cast<Barrier *>(opaque);
        std::unique_lock<std::mutex> lock(b->m);
        b->arrived++;
        b->cv.notify_all();
        if (b->cv.wait_for(lock, std::chrono::seconds(10), [&] { return b->arrived == kThreads; }))
            b->met++;
    };
    for (int i = 0; i < kThreads; i++)
        ASSERT_EQ(vyx_threadpool_add(pool, meet, &barrier, nullptr, 0), 0);

    struct Tally {
        std::atomic<long> runs{0};
        std::atomic<long> sum{0};
    } tally;
    auto count = [](void *opaque, void *value) {
        auto *t = static_cast<Tally *>(opaque);
        t->runs++;
        t->sum += reinterpret_cast<intptr_t>(value);
    };
    constexpr int kProducers = 3, kPerProducer = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        // The producer number is captured by value because the loop changes it; everything else is
        // by reference and outlives the threads, which are joined below.
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                // Each value is unique across producers: number 2 with i = 5 gives 6005, and
                // together they cover 0 to 8999.
                void *value = reinterpret_cast<void *>(static_cast<intptr_t>(p * kPerProducer + i));
                int r;
                while ((r = vyx_threadpool_add(pool, count, &tally, value, 0)) == -3)
                    std::this_thread::yield();
                ASSERT_EQ(r, 0);
            }
        });
    }
    // All producers must finish before the pool is destroyed, or their adds would meet a pool that
    // is shutting down.
    for (auto &t : producers)
        t.join();
    ASSERT_EQ(vyx_threadpool_destroy(pool, VYX_THREADPOOL_GRACEFUL), 0);

    EXPECT_EQ(barrier.met.load(), kThreads);
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(tally.runs.load(), n);
    // The count alone would miss one task lost and another run twice; the sum catches that. For
    // 9000 tasks it is 9000 * 8999 / 2 = 40495500.
    EXPECT_EQ(tally.sum.load(), n * (n - 1) / 2);
}

// ---------------------------------------------------------------------
// Map

TEST(Map, OrderedAccess)
{
    // Only the addresses of these variables matter. They live on the stack, so the map must never
    // free its values.
    int a = 0, b = 0, c = 0;
    VyxMap *m = vyx_map_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vyx_map_get_min_key(m), -1);
    EXPECT_EQ(vyx_map_index_get(m, 0), nullptr);

    vyx_map_put(m, 5, &a);
    vyx_map_put(m, 3, &b);
    // Positions follow key order, not insertion order: key 3 was added last but comes first. An
    // index outside the contents, on either side, gives null.
    EXPECT_EQ(vyx_map_index_get(m, 0), &b);
    EXPECT_EQ(vyx_map_index_get(m, 1), &a);
    EXPECT_EQ(vyx_map_index_get(m, 2), nullptr);
    EXPECT_EQ(vyx_map_index_get(m, -1), nullptr);
    EXPECT_EQ(vyx_map_get_min_key(m), 3);

    // Putting an existing key swaps its value without adding an entry, so with the new smallest
    // key the size becomes 3, not 4.
    vyx_map_put(m, 5, &c);  // replaces
    vyx_map_put(m, INT64_MIN, &a);
    EXPECT_EQ(vyx_map_size(m), 3u);
    EXPECT_GE(vyx_map_max_size(m), vyx_map_size(m));
    EXPECT_EQ(vyx_map_get(m, 5), &c);
    EXPECT_EQ(vyx_map_get(m, 4), nullptr);
    EXPECT_EQ(vyx_map_get_min_key(m), INT64_MIN);

    std::vector<std::pair<int64_t, void *>> seen;
    vyx_map_traversal_handle(m, &seen, [](void *opaque, int64_t key, void *value) {
        static_cast<std::vector<std::pair<int64_t, void *>> *>(opaque)->emplace_back(key, value);
    });
    // Traversal goes in ascending signed order, so INT64_MIN comes first.
    const std::vector<std::pair<int64_t, void *>> expected = {{INT64_MIN, &a}, {3, &b}, {5, &c}};
    EXPECT_EQ(seen, expected);

    // Removal reports 0 whether or not the key was there; only a null map gives -1.
    EXPECT_EQ(vyx_map_remove(m, 3), 0);
    EXPECT_EQ(vyx_map_remove(m, 3), 0);  // absent key
    EXPECT_EQ(vyx_map_get(m, 3), nullptr);
    EXPECT_EQ(vyx_map_size(m), 2u);
    // Clearing empties the map but keeps it usable; destroy is still needed afterwards.
    vyx_map_clear(m);
    EXPECT_EQ(vyx_map_size(m), 0u);
    EXPECT_EQ(vyx_map_get_min_key(m), -1);
    vyx_map_destroy(m);
}

TEST(Map, NullMap)
{
    EXPECT_EQ(vyx_map_size(nullptr), 0u);
    EXPECT_EQ(vyx_map_max_size(nullptr), 0u);
    EXPECT_EQ(vyx_map_remove(nullptr, 1), -1);
    EXPECT_EQ(vyx_map_get(nullptr, 1), nullptr);
    EXPECT_EQ(vyx_map_index_get(nullptr, 0), nullptr);
    EXPECT_EQ(vyx_map_get_min_key(nullptr), -1);
    // These functions return nothing, so reaching the end without a crash is the whole check.
    vyx_map_put(nullptr, 1, nullptr);
    vyx_map_clear(nullptr);
    vyx_map_destroy(nullptr);
}

}  // namespace
