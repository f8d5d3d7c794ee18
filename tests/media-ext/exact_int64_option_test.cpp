// The exact 64-bit option type: decimal text stored with all 64 bits,
// wrong text refused with FFmpeg's error, everything else as int64.
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <string>

#include "ffmpeg_log_capture.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

struct Holder {
    // Must stay the first member: the av_opt functions take a pointer to the object and find its
    // AVClass pointer at the start.
    const AVClass *klass;
    int64_t exact;
    int64_t plain;
    int64_t bounded;
    int64_t with_default;
};

#define OFF(x) offsetof(Holder, x)
// The limits of an AVOption are doubles, so (double)INT64_MAX is really 2^63, one more than an
// int64 can hold. The default 2^53 + 1 is the smallest positive integer that a double cannot
// represent. The null row ends the table.
const AVOption kOptions[] = {
    {"exact", "AVApplicationContext", OFF(exact), AV_OPT_TYPE_EXACT_INT64, {.i64 = 0}, (double)INT64_MIN, (double)INT64_MAX, AV_OPT_FLAG_DECODING_PARAM},
    {"plain", "standard int64", OFF(plain), AV_OPT_TYPE_INT64, {.i64 = 0}, (double)INT64_MIN, (double)INT64_MAX, AV_OPT_FLAG_DECODING_PARAM},
    {"bounded", "", OFF(bounded), AV_OPT_TYPE_EXACT_INT64, {.i64 = 5}, -10, 100, AV_OPT_FLAG_DECODING_PARAM},
    {"with_default", "", OFF(with_default), AV_OPT_TYPE_EXACT_INT64, {.i64 = (1LL << 53) + 1}, (double)INT64_MIN, (double)INT64_MAX, 0},
    {nullptr},
};
#undef OFF

const AVClass kClass = {
    "Holder", av_default_item_name, kOptions, LIBAVUTIL_VERSION_INT,
};

class ExactInt64 : public ::testing::Test {
protected:
    void SetUp() override {
        // Set first, because av_opt_set_defaults finds the option table through this pointer.
        h.klass = &kClass;
        av_opt_set_defaults(&h);
    }
    Holder h{};
};

struct TextCase {
    const char *text;   // nullptr: absent
    int result;         // 0 or the AVERROR
    int64_t value;      // stored value when result is 0
};

// Leading blanks and a plus sign are accepted, a trailing blank is not. One step past either int64
// limit gives ERANGE, and text that is not wholly a decimal number gives EINVAL.
const TextCase kTextCases[] = {
    {"9007199254740993", 0, (1LL << 53) + 1},
    {"-9007199254740993", 0, -(1LL << 53) - 1},
    {"9223372036854775807", 0, INT64_MAX},
    {"-9223372036854775808", 0, INT64_MIN},
    {"-8070450532247928833", 0, -8070450532247928833LL},
    {"0", 0, 0},
    {"-1", 0, -1},
    {"+42", 0, 42},
    {"  17", 0, 17},
    {"140737488355328", 0, 140737488355328LL},  // a typical user-space address
    {"9223372036854775808", AVERROR(ERANGE), 0},
    {"-9223372036854775809", AVERROR(ERANGE), 0},
    {"0x10", AVERROR(EINVAL), 0},
    {"12abc", AVERROR(EINVAL), 0},
    {"12 ", AVERROR(EINVAL), 0},
    {"1e3", AVERROR(EINVAL), 0},
    {"", AVERROR(EINVAL), 0},
    {"-", AVERROR(EINVAL), 0},
    {"abc", AVERROR(EINVAL), 0},
    {nullptr, AVERROR(EINVAL), 0},
};

TEST_F(ExactInt64, TextIsStoredExactlyOrRefused) {
    for (const auto &c : kTextCases) {
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("(absent)"));
        // 777 is not among the expected values, so a field left alone can be told from one that
        // was written.
        h.exact = 777;
        EXPECT_EQ(av_opt_set(&h, "exact", c.text, 0), c.result);
        // A refused text leaves the stored value alone.
        EXPECT_EQ(h.exact, c.result == 0 ? c.value : 777);
        if (c.result == 0) {
            int64_t back = 0;
            EXPECT_EQ(av_opt_get_int(&h, "exact", 0, &back), 0);
            EXPECT_EQ(back, c.value);
        }
    }
}

TEST_F(ExactInt64, DictionarySettingMatchesTextSetting) {
    for (const auto &c : kTextCases) {
        // av_dict_set with a null value deletes the key instead of storing it, so the absent case
        // has no dictionary form.
        if (!c.text)
            continue;
        SCOPED_TRACE(c.text);
        AVDictionary *d = nullptr;
        av_dict_set(&d, "exact", c.text, 0);
        h.exact = 777;
        EXPECT_EQ(av_opt_set_dict(&h, &d), c.result);
        EXPECT_EQ(h.exact, c.result == 0 ? c.value : 777);
        // Needed on both paths, since an entry whose value was refused may still be in the
        // dictionary.
        av_dict_free(&d);
    }
}

TEST_F(ExactInt64, PointerRoundTripThroughDictSetInt) {
    // The way a context address travels: av_dict_set_int, then the
    // protocol's options are set from the dictionary.
    int64_t address = (int64_t)(intptr_t)&h;
    AVDictionary *d = nullptr;
    ASSERT_GE(av_dict_set_int(&d, "exact", address, 0), 0);
    ASSERT_EQ(av_opt_set_dict(&h, &d), 0);
    EXPECT_EQ(av_dict_count(d), 0);  // consumed
    // The address survives being written as decimal text and parsed again, which takes all 64
    // bits.
    EXPECT_EQ((void *)(intptr_t)h.exact, (void *)&h);
    av_dict_free(&d);
}

TEST_F(ExactInt64, StandardInt64GoesThroughADouble) {
    ASSERT_EQ(av_opt_set(&h, "plain", "9007199254740993", 0), 0);
    // 9007199254740993 is 2^53 + 1 and lies halfway between two doubles. It rounds to the even
    // one, 9007199254740992, so the plain type loses the last unit.
    EXPECT_EQ(h.plain, 1LL << 53);
    ASSERT_EQ(av_opt_set(&h, "exact", "9007199254740993", 0), 0);
    EXPECT_EQ(h.exact, (1LL << 53) + 1);
}

TEST_F(ExactInt64, GetAsTextIsSignedDecimal) {
    for (int64_t v : std::initializer_list<int64_t>{(1LL << 53) + 1, -1, 0, INT64_MIN, INT64_MAX}) {
        h.exact = v;
        uint8_t *out = nullptr;
        ASSERT_EQ(av_opt_get(&h, "exact", 0, &out), 0);
        EXPECT_EQ(std::string((char *)out), std::to_string(v));
        // av_opt_get allocates the text, and the caller has to free it.
        av_free(out);
    }
}

TEST_F(ExactInt64, RangeIsCheckedForTextAndNumbers) {
    morvu::test::FFmpegLogCapture log;
    // Both limits belong to the range: 100 is stored, while 101 and -11 are refused.
    EXPECT_EQ(av_opt_set(&h, "bounded", "100", 0), 0);
    EXPECT_EQ(h.bounded, 100);
    EXPECT_EQ(av_opt_set(&h, "bounded", "101", 0), AVERROR(ERANGE));
    EXPECT_EQ(av_opt_set(&h, "bounded", "-11", 0), AVERROR(ERANGE));
    EXPECT_TRUE(log.contains("Value 101.000000 for parameter 'bounded' out of range [-10 - 100]"));
    EXPECT_EQ(av_opt_set_int(&h, "bounded", 1000, 0), AVERROR(ERANGE));
    // Still the first value: none of the three refused settings, two as text and one as a number,
    // touched the field.
    EXPECT_EQ(h.bounded, 100);
    EXPECT_EQ(av_opt_set_int(&h, "exact", INT64_MIN, 0), 0);
    EXPECT_EQ(h.exact, INT64_MIN);
    EXPECT_EQ(av_opt_set_int(&h, "exact", (1LL << 53) + 1, 0), 0);
    EXPECT_EQ(h.exact, (1LL << 53) + 1);
}

TEST_F(ExactInt64, DefaultsCopyAndDefaultCheckAreExact) {
    EXPECT_EQ(h.with_default, (1LL << 53) + 1);
    EXPECT_EQ(h.bounded, 5);
    EXPECT_GT(av_opt_is_set_to_default_by_name(&h, "with_default", 0), 0);
    // One less than the default. As doubles the two would be equal, so only an exact comparison
    // can report that the value has changed.
    h.with_default = 1LL << 53;
    EXPECT_EQ(av_opt_is_set_to_default_by_name(&h, "with_default", 0), 0);

    Holder copy{};
    copy.klass = &kClass;
    // Needs more than 53 bits, so a copy that went through a double would not be equal.
    h.exact = -(1LL << 60) - 3;
    ASSERT_EQ(av_opt_copy(&copy, &h), 0);
    EXPECT_EQ(copy.exact, h.exact);
    // The copy takes the value changed above, not the default from the option table.
    EXPECT_EQ(copy.with_default, 1LL << 53);

    const AVOption *o = av_opt_find(&h, "exact", nullptr, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, AV_OPT_TYPE_EXACT_INT64);
}

}  // namespace
