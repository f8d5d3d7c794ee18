// The MediaCodec nodes' byte-level routines: which streams the codec gate
// lets through, codec data for "csd-0" (avcC / hvcC to start codes, the
// MPEG-4 ES descriptor), the in-place length-prefix conversion, SPS reading
// and the sender-text scan, the colour-format table, the plane layout of an
// output buffer and the reorder of held output buffers. Inputs are heap
// buffers of their exact size, so that under ASan any read past them fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "android/mediacodec/amc_codec_data.h"
#include "ffmpeg_log_capture.hpp"
#include "fixtures.hpp"
#include "h264_bits.hpp"
#include "log_capture.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <android/log.h>

namespace {

using Bytes = std::vector<uint8_t>;
using morvu::test::LogCapture;

// Builds the result in a separate vector, and the braced list copies its parts, so a caller may
// pass the very variable it assigns to, as start_coded does with `out`.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes count up from `first` and wrap after 0xFF, so filled(0x100, 0x42) holds each byte
// value once. Neighbouring bytes differ, which makes a unit copied from one position too far show
// up, and two zero bytes never meet, so the payload cannot imitate a start code.
Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i);
    return b;
}

// High byte first, as the length fields of avcC and hvcC records are stored: be16(0x100) gives 01
// 00. Values above 0xFFFF lose their upper bits, so a unit can be at most 65535 bytes long.
Bytes be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// A heap block of exactly n bytes holding p[0..n): under ASan any access
// past it fails.
std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *p, size_t n) {
    // With n of 0 this still yields a non-null pointer to an empty block, so the routines under
    // test get a valid address with length 0. The copy is skipped then because an empty vector's
    // data() may be null, which memcpy does not accept.
    auto block = std::make_unique<uint8_t[]>(n);
    if (n)
        std::memcpy(block.get(), p, n);
    return block;
}

// Puts a four-byte start code in front of each unit and joins them. This is the form the
// conversion tests expect as output and the packet tests feed in as input.
Bytes start_coded(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto &u : units)
        out = cat({out, {0, 0, 0, 1}, u});
    return out;
}

// The single line logged under the player's tag, or "" when there is none.
std::string only_line(const LogCapture &log, int *prio = nullptr) {
    std::string text;
    int n = 0;
    for (const auto &l : log.lines()) {
        if (l.tag != "VEZARAZA")
            continue;
        // Later matches overwrite the text and the priority, which does no harm because more than
        // one match returns the "<several lines>" marker, and no test expects that. Without a
        // match `prio` is not written, so callers look at it only when they expect a message.
        text = l.text;
        if (prio)
            *prio = l.prio;
        n++;
    }
    return n == 1 ? text : (n == 0 ? "" : "<several lines>");
}

// ---- avcC / hvcC to start codes ----

// avcC header: version, profile, compatibility, level, 0xFC | (size - 1).
Bytes avcc_header(int nal_size = 4) { return {1, 100, 0, 31, uint8_t(0xFC | (nal_size - 1))}; }

// One record and what its conversion must give. `out` is compared only for an rc of 0; for a
// failure run_convert asks instead that the reported length is 0. An out_size of 0 selects the
// default, so a zero-byte output buffer cannot be expressed.
struct ConvertCase {
    const char *name;
    Bytes record;
    size_t out_size;  // 0: the record's size + 20, as the nodes allocate
    int rc;
    Bytes out;
    const char *message;  // "" when nothing is logged
    size_t nal_size;      // 0: not checked
};

void run_convert(const ConvertCase &c, bool hevc) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Exact-size heap copies: ASan catches any access past either.
    auto in = exact_copy(c.record.data(), c.record.size());
    // The 20 spare bytes cover the usual record with few sets. Each unit grows by 2 bytes, from a
    // two-byte length to a four-byte start code, so records with many sets outgrow this size; the
    // cases with 31 and 16 SPS use that.
    const size_t out_size = c.out_size ? c.out_size : c.record.size() + 20;
    auto out = std::make_unique<uint8_t[]>(out_size);
    // 12345 matches no expected length, so the routine has to write the length itself, on success
    // as well as on failure.
    size_t out_len = 12345, nal = 0;
    int rc = hevc ? convert_hevc_nal_units(in.get(), c.record.size(), out.get(), out_size, &out_len, &nal)
                  : convert_sps_pps(in.get(), c.record.size(), out.get(), out_size, &out_len, &nal);
    EXPECT_EQ(rc, c.rc);
    int prio = 0;
    EXPECT_EQ(only_line(log, &prio), c.message);
    if (*c.message) {
        EXPECT_EQ(prio, ANDROID_LOG_ERROR);
    }
    if (rc == 0) {
        ASSERT_EQ(out_len, c.out.size());
        EXPECT_EQ(Bytes(out.get(), out.get() + out_len), c.out);
    } else {
        // A failed conversion has to report length 0, so that a caller who misses the return code
        // does not pass on half-written codec data.
        EXPECT_EQ(out_len, 0u);
    }
    if (c.nal_size) {
        EXPECT_EQ(nal, c.nal_size);
    }
}

// Drives the avcC conversion through good, cut and oversized records. In a record the byte after
// the header holds the SPS count in its low five bits under three set bits, so 0xE1 means one SPS
// and 0xFF means 31; the PPS count is a plain byte.
TEST(ConvertSpsPps, Records) {
    const Bytes sps = filled(6, 0x67), pps = filled(3, 0x68);
    const Bytes long_sps = filled(0x80, 0x80);  // a length byte of 0x80
    // 31 is the largest count five bits can hold. Each two-byte set takes 4 bytes in the record
    // and 6 in the output, so the record is 6 + 31 x 4 + 1 = 131 bytes and the output 31 x 6 =
    // 186. The default buffer of 151 bytes is therefore too small, while one of exactly 186 works.
    Bytes sets31 = cat({avcc_header(), {0xFF}});
    Bytes out31;
    for (int k = 0; k < 31; k++) {
        sets31 = cat({sets31, be16(2), {0x67, uint8_t(k)}});
        out31 = cat({out31, {0, 0, 0, 1, 0x67, uint8_t(k)}});
    }
    // The PPS count of zero. It has to be there even without any PPS: the case "no PPS count"
    // leaves this byte out and is refused.
    sets31.push_back(0);
    // In the two "past the end" cases the number in the message is the count of bytes left, 6 and
    // 3, not the length the record claims. The last two cases bracket the output check: start
    // codes and units need 4 + 6 + 4 + 3 = 17 bytes, so 16 fails and 17 succeeds.
    const std::vector<ConvertCase> cases = {
        {"no parameter sets in 7 bytes", cat({avcc_header(), {0xE0, 0}}), 0, 0, {}, "", 4},
        {"6 bytes", cat({avcc_header(), {0xE0}}), 0, -1, {}, "Input Metadata too small", 0},
        {"one SPS and one PPS", cat({avcc_header(3), {0xE1}, be16(6), sps, {1}, be16(3), pps}), 0, 0,
         start_coded({sps, pps}), "", 3},
        {"2-byte NAL size", cat({avcc_header(2), {0xE1}, be16(6), sps, {0}}), 0, 0, start_coded({sps}), "", 2},
        {"length of 0x80 bytes", cat({avcc_header(), {0xE1}, be16(0x80), long_sps, {0}}), 0, 0,
         start_coded({long_sps}), "", 4},
        {"31 SPS, no PPS", sets31, out31.size(), 0, out31, "", 4},
        {"31 SPS in record + 20 bytes", sets31, 0, -1, {}, "Output SPS/PPS buffer too small", 4},
        {"SPS past the end", cat({avcc_header(), {0xE1}, be16(7), sps}), 0, -1, {},
         "SPS size does not match NAL specified size 6", 0},
        {"PPS past the end", cat({avcc_header(), {0xE1}, be16(6), sps, {1}, be16(0xFFFF), pps}), 0, -1, {},
         "SPS size does not match NAL specified size 3", 0},
        {"no PPS count", cat({avcc_header(), {0xE1}, be16(6), sps}), 0, -1, {},
         "PPS too small after processing SPS/PPS 0", 0},
        {"SPS length cut", cat({avcc_header(), {0xE1}, {0}}), 0, -1, {}, "SPS is too small 1", 0},
        {"output one byte short", cat({avcc_header(), {0xE1}, be16(6), sps, {1}, be16(3), pps}), 16, -1, {},
         "Output SPS/PPS buffer too small", 0},
        {"output exactly enough", cat({avcc_header(), {0xE1}, be16(6), sps, {1}, be16(3), pps}), 17, 0,
         start_coded({sps, pps}), "", 4},
    };
    for (const auto &c : cases)
        run_convert(c, false);
}

// 1 MB of extradata: sixteen 65535-byte SPS and a PPS. The nodes' output
// of record + 20 bytes cannot hold the 17 start codes (2 more bytes a unit
// than the record spends on lengths): refused cleanly; a larger output works.
TEST(ConvertSpsPps, OneMegabyte) {
    // 0xF0 is the count 16 under the three set bits. The record comes to 6 + 16 x 65537 + 5 =
    // 1048603 bytes and the output to 16 x 65539 + 6 = 1048630, a difference of 27. Hence record +
    // 27 is an exact fit and record + 20 is 7 bytes short.
    Bytes rec = cat({avcc_header(), {0xF0}});
    Bytes expect;
    for (int k = 0; k < 16; k++) {
        // 0xFFFF is the longest unit a two-byte length can describe. Each unit is filled with its
        // own index, so units that are swapped or shifted into each other show up in the
        // comparison.
        Bytes unit(0xFFFF, uint8_t(k));
        rec = cat({rec, be16(unit.size()), unit});
        expect = cat({expect, {0, 0, 0, 1}, unit});
    }
    rec = cat({rec, {1}, be16(2), {0x68, 0xCE}});
    expect = cat({expect, {0, 0, 0, 1, 0x68, 0xCE}});
    ASSERT_GT(rec.size(), 1000000u);
    run_convert({"record + 20", rec, 0, -1, {}, "Output SPS/PPS buffer too small", 4}, false);
    run_convert({"record + 27", rec, rec.size() + 27, 0, expect, "", 4}, false);
}

// hvcC: 22 header bytes (the NAL size in the low bits of byte 21), the
// array count, then arrays of {type, count, {length, unit}...}.
Bytes hvcc(int nal_size, uint8_t arrays) {
    // Only the first byte, the NAL size and the array count are set; the other header bytes stay
    // zero. The 1 in front also keeps the record from looking like start-code data, which the
    // routine refuses. For a NAL size of 4 byte 21 becomes 0xFF, for 2 it becomes 0xFD.
    Bytes h(23, 0);
    h[0] = 1;
    h[21] = uint8_t(0xFC | (nal_size - 1));
    h[22] = arrays;
    return h;
}

TEST(ConvertHevcNalUnits, Records) {
    const Bytes vps = filled(5, 0x40), sps = filled(0x100, 0x42), pps = filled(4, 0x44);
    // The low six bits of each array's first byte are the unit type: 0xA0, 0xA1 and 0xA2 give 32,
    // 33 and 34 for VPS, SPS and PPS. The SPS length 0x100 has its value only in the high byte, so
    // a reader that drops or swaps length bytes gets the wrong size.
    const Bytes three = cat({hvcc(4, 3), {0xA0}, be16(1), be16(5), vps, {0xA1}, be16(1), be16(0x100), sps, {0xA2},
                             be16(1), be16(4), pps});
    // Three bytes or data that already has start codes are refused without a log line, while a
    // record that is merely cut logs an error. In the last case the output needs 4 + 5 + 4 + 256 +
    // 4 + 4 = 277 bytes and gets 276.
    const std::vector<ConvertCase> cases = {
        {"3 bytes", {1, 2, 3}, 0, -1, {}, "", 0},
        {"start codes 00 00 01", cat({{0, 0, 1}, filled(30, 0x40)}), 0, -1, {}, "", 0},
        {"start codes 00 00 00 01", cat({{0, 0, 0, 1}, filled(30, 0x40)}), 0, -1, {}, "", 0},
        {"22 bytes", Bytes(22, 1), 0, -1, {}, "Input Metadata too small", 0},
        {"no arrays", hvcc(2, 0), 0, 0, {}, "", 2},
        {"VPS, SPS of 0x100 bytes, PPS", three, 0, 0, start_coded({vps, sps, pps}), "", 4},
        {"two units in one array", cat({hvcc(3, 1), {0xA1}, be16(2), be16(5), vps, be16(4), pps}), 0, 0,
         start_coded({vps, pps}), "", 3},
        {"array header cut", cat({hvcc(4, 1), {0xA0, 0}}), 0, -1, {}, "Input Metadata too small", 0},
        {"unit length cut", cat({hvcc(4, 1), {0xA0}, be16(1), {0}}), 0, -1, {}, "Input Metadata too small", 0},
        {"unit past the end", cat({hvcc(4, 1), {0xA0}, be16(1), be16(6), vps}), 0, -1, {},
         "NAL unit size does not match Input Metadata size", 0},
        {"more arrays than present", cat({hvcc(4, 2), {0xA0}, be16(1), be16(5), vps}), 0, -1, {},
         "Input Metadata too small", 0},
        {"output too small", three, 4 + 5 + 4 + 0x100 + 4 + 3, -1, {}, "Output buffer too small", 0},
    };
    for (const auto &c : cases)
        run_convert(c, true);
}

// ---- MPEG-4 ES descriptor ----

TEST(Mpeg4EsDescriptor, Layout) {
    struct Case {
        // Size of the codec's extradata. The three lengths below nest around it: the innermost
        // descriptor holds e bytes, the one around it e + 24 and the outermost e + 32.
        size_t e;
        Bytes es_len, dcd_len, dsi_len;
    };
    // Lengths are written in four bytes of seven bits, with the top bit set on all but the last.
    // For e = 200 the outer length is 232 = 1 x 128 + 104, written 80 80 81 68. The cases 95 and
    // 96 sit on either side of the step where the outer length goes from 127 to 128.
    const std::vector<Case> cases = {
        {20, {0x80, 0x80, 0x80, 52}, {0x80, 0x80, 0x80, 44}, {0x80, 0x80, 0x80, 20}},
        {95, {0x80, 0x80, 0x80, 127}, {0x80, 0x80, 0x80, 119}, {0x80, 0x80, 0x80, 95}},
        // From 96 bytes on the sizes need a second 7-bit group.
        {96, {0x80, 0x80, 0x81, 0x00}, {0x80, 0x80, 0x80, 120}, {0x80, 0x80, 0x80, 96}},
        {200, {0x80, 0x80, 0x81, 0x68}, {0x80, 0x80, 0x81, 0x60}, {0x80, 0x80, 0x81, 0x48}},
        {20000, {0x80, 0x81, 0x9C, 0x40}, {0x80, 0x81, 0x9C, 0x38}, {0x80, 0x81, 0x9C, 0x20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.e);
        const Bytes extra = filled(c.e, 0x30);
        auto in = exact_copy(extra.data(), c.e);
        size_t len = 0;
        // The bit rate has bits above 32 set, and the descriptor must carry only the low four
        // bytes, 01 02 03 04, in both of its rate fields. The returned block belongs to the caller
        // and is released with av_free.
        uint8_t *d = amc_mpeg4_es_descriptor(in.get(), c.e, 0x7700000000LL | 0x01020304, &len);
        ASSERT_NE(d, nullptr);
        // One tag byte, four length bytes and the outer content of e + 32 bytes make e + 37.
        ASSERT_EQ(len, c.e + 37);
        const Bytes got(d, d + len);
        av_free(d);
        const Bytes rate = {1, 2, 3, 4};
        const Bytes expect = cat({{0x03}, c.es_len, {0x00, 0x01, 0x00, 0x04}, c.dcd_len, {0x20, 0x11, 0, 0, 0},
                                  rate, rate, {0x05}, c.dsi_len, extra, {0x06, 0x80, 0x80, 0x80, 0x01, 0x02}});
        EXPECT_EQ(got, expect);
    }
}

// Both refusals return null. The 7 in `len` is there to show that a refusal resets the length
// instead of leaving the caller's old value.
TEST(Mpeg4EsDescriptor, Refusals) {
    size_t len = 7;
    EXPECT_EQ(amc_mpeg4_es_descriptor(nullptr, 4, 0, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // A size that the four-byte field cannot hold.
    const uint8_t one = 1;
    // Four groups of seven bits hold at most 2^28 - 1. Only one real byte stands behind the
    // claimed size, so the refusal has to come before any of the data is read.
    EXPECT_EQ(amc_mpeg4_es_descriptor(&one, size_t(1) << 28, 0, &len), nullptr);
}

// ---- length prefixes to start codes, in place ----

Bytes convert_in_parts(Bytes data, size_t nal_size, const std::vector<size_t> &cuts) {
    // The conversion state lives across all parts, and that is what lets a prefix or a unit
    // continue in the next part. `cuts` must be ascending positions inside the data; with no cuts
    // the whole packet goes through as one part.
    H264ConvertState st = {0, 0};
    size_t pos = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(data.size());
    for (size_t end : ends) {
        // Each part in a heap block of its own exact size.
        auto part = exact_copy(data.data() + pos, end - pos);
        convert_h264_stream_to_start_codes(part.get(), end - pos, nal_size, &st);
        std::memcpy(data.data() + pos, part.get(), end - pos);
        pos = end;
    }
    return data;
}

// Each case gives the same result whether the packet arrives whole or in pieces. The lengths 0x80
// and 0x100 are chosen so that a length byte read as signed, or one dropped from the sum, would
// send the conversion to the wrong place.
TEST(StartCodeConversion, Packets) {
    const Bytes a = filled(5, 0x65), b = filled(0x80, 0x41), c = filled(0x100, 0x01);
    struct Case {
        const char *name;
        size_t nal_size;
        Bytes in, out;
    };
    // Prefixes of 1 or 2 bytes stay as they are, since a start code needs at least 3. In "unit
    // past the end" the length 9 covers the 5 bytes of `a` and the next 4, so those count as
    // payload and are not turned into a start code. After a length of 2^31 the rest of the packet
    // stays untouched as well.
    const std::vector<Case> cases = {
        {"4-byte prefix", 4, cat({{0, 0, 0, 5}, a}), cat({{0, 0, 0, 1}, a})},
        {"3-byte prefix", 3, cat({{0, 0, 5}, a}), cat({{0, 0, 1}, a})},
        {"2-byte prefix left alone", 2, cat({{0, 5}, a}), cat({{0, 5}, a})},
        {"1-byte prefix left alone", 1, cat({{5}, a}), cat({{5}, a})},
        {"three units, lengths with the high bit", 4, cat({{0, 0, 0, 5}, a, {0, 0, 0, 0x80}, b, {0, 0, 1, 0}, c}),
         cat({{0, 0, 0, 1}, a, {0, 0, 0, 1}, b, {0, 0, 0, 1}, c})},
        {"3-byte prefixes of 0x80 and 0x100", 3, cat({{0, 0, 0x80}, b, {0, 1, 0}, c}),
         cat({{0, 0, 1}, b, {0, 0, 1}, c})},
        {"empty unit", 4, cat({{0, 0, 0, 0}, {0, 0, 0, 5}, a}), cat({{0, 0, 0, 1}, {0, 0, 0, 1}, a})},
        {"unit past the end", 4, cat({{0, 0, 0, 9}, a, {0, 0, 0, 5}}), cat({{0, 0, 0, 1}, a, {0, 0, 0, 5}})},
        {"length of 2^31 stops", 4, cat({{0x80, 0, 0, 0}, a, {0, 0, 0, 5}}), cat({{0, 0, 0, 1}, a, {0, 0, 0, 5}})},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(convert_in_parts(k.in, k.nal_size, {}), k.out);
        // The same packet split in two at every position, and in three.
        for (size_t cut = 1; cut < k.in.size(); cut++) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(convert_in_parts(k.in, k.nal_size, {cut}), k.out);
            // The middle part is two bytes long, so with cut = 1 a four-byte prefix is spread over
            // three calls: byte 0, bytes 1 and 2, then byte 3 with the payload.
            if (cut + 2 < k.in.size()) {
                EXPECT_EQ(convert_in_parts(k.in, k.nal_size, {cut, cut + 2}), k.out);
            }
        }
    }
}

// A prefix cut by the end of one part keeps its partial value in the state.
TEST(StartCodeConversion, StateAcrossParts) {
    // A complete three-byte unit, then the first two bytes of the next prefix. Both are zero, so
    // the partial length is still 0 and only nal_pos = 2 shows that a prefix is under way.
    Bytes p1 = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0};
    Bytes p2 = {1, 2, 'x'};
    H264ConvertState st = {0, 0};
    convert_h264_stream_to_start_codes(p1.data(), p1.size(), 4, &st);
    EXPECT_EQ(st.nal_pos, 2u);
    EXPECT_EQ(st.nal_len, 0);
    convert_h264_stream_to_start_codes(p2.data(), p2.size(), 4, &st);
    EXPECT_EQ(p1, (Bytes{0, 0, 0, 1, 'a', 'b', 'c', 0, 0}));
    // Together with the two zeros that end p1 these bytes form 00 00 00 01. The length has to be
    // gathered before it is overwritten: 00 00 01 02 is 258, and after 'x' 257 bytes are still to
    // come.
    EXPECT_EQ(p2, (Bytes{0, 1, 'x'}));
    EXPECT_EQ(st.nal_len, 0x102 - 1);  // 'x' consumed of a 0x102-byte unit
    // A nal_pos of 4 means the prefix is complete, so the next bytes belong to the payload until
    // nal_len runs out.
    EXPECT_EQ(st.nal_pos, 4u);
}

// ---- codec gate ----

constexpr uint32_t tag(char a, char b, char c, char d) {
    // The first character goes into the lowest byte, the order FFmpeg uses for codec tags. The
    // casts through uint8_t keep a character above 0x7F from spreading its sign bit over the other
    // characters.
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

TEST(CodecGate, Table) {
    // The first field opens H.264 and the second HEVC. The last one by itself opens the H.264,
    // HEVC and MPEG-4 streams that the cases try with it.
    const AmcGateOptions avc_only = {1, 0, 0, 0, 0}, none = {0, 0, 0, 0, 0}, all = {0, 0, 0, 0, 1};
    const AmcGateOptions each = {2, 1, 1, 1, 0};
    // One stream, the options it is tried with, and the outcome. A refused stream expects an empty
    // mime type and zero profile and level, which are the values the choice was cleared to before
    // the call.
    struct Case {
        AVCodecID id;
        int profile, level;
        uint32_t codec_tag;
        AmcGateOptions opts;
        bool ok;
        const char *mime;
        int out_profile, out_level;
        const char *message;
        int prio;
    };
    const int I = ANDROID_LOG_INFO, W = ANDROID_LOG_WARN, E = ANDROID_LOG_ERROR;
    // The larger H.264 profiles are a base number plus a flag bit: 578 is 66 + 512 (constrained),
    // 2158 is 110 + 2048 and 2292 is 244 + 2048 (intra). An MPEG-4 stream with unknown profile and
    // level (-99) comes out as 0 and 1. The option is looked at before the tag: DX50 with MPEG-4
    // closed logs "disabled", not the divx message.
    const std::vector<Case> cases = {
        {AV_CODEC_ID_H264, 66, 30, 0, avc_only, true, "video/avc", 66, 30, "open: MediaCodec: H264_BASELINE: enabled\n", I},
        {AV_CODEC_ID_H264, 578, 31, 0, avc_only, true, "video/avc", 578, 31,
         "open: MediaCodec: H264_CONSTRAINED_BASELINE: enabled\n", I},
        {AV_CODEC_ID_H264, 77, 40, 0, each, true, "video/avc", 77, 40, "open: MediaCodec: H264_MAIN: enabled\n", I},
        {AV_CODEC_ID_H264, 88, 40, 0, avc_only, true, "video/avc", 88, 40, "open: MediaCodec: H264_EXTENDED: enabled\n", I},
        {AV_CODEC_ID_H264, 100, 51, 0, all, true, "video/avc", 100, 51, "open: MediaCodec: H264_HIGH: enabled\n", I},
        {AV_CODEC_ID_H264, 110, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_10: disabled\n", W},
        {AV_CODEC_ID_H264, 2158, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_10_INTRA: disabled\n", W},
        {AV_CODEC_ID_H264, 2170, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_10_INTRA: disabled\n", W},
        {AV_CODEC_ID_H264, 122, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_10_422: disabled\n", W},
        {AV_CODEC_ID_H264, 144, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_10_444: disabled\n", W},
        {AV_CODEC_ID_H264, 244, 40, 0, avc_only, false, "", 0, 0,
         "open: MediaCodec: H264_HIGH_444_PREDICTIVE: disabled\n", W},
        {AV_CODEC_ID_H264, 2292, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_HIGH_444_INTRA: disabled\n", W},
        {AV_CODEC_ID_H264, 44, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: H264_CAVLC_444: disabled\n", W},
        {AV_CODEC_ID_H264, -99, 40, 0, avc_only, false, "", 0, 0, "open: MediaCodec: (-99) unknown profile: disabled\n", W},
        {AV_CODEC_ID_H264, 100, 40, 0, none, false, "", 0, 0, "open: MediaCodec: AVC/H264 is disabled. codec_id:27 \n", E},
        {AV_CODEC_ID_HEVC, 1, 120, 0, each, true, "video/hevc", 1, 120, "", 0},
        {AV_CODEC_ID_HEVC, 2, 93, 0, all, true, "video/hevc", 2, 93, "", 0},
        {AV_CODEC_ID_HEVC, 1, 120, 0, avc_only, false, "", 0, 0, "open: MediaCodec/HEVC is disabled. codec_id:173 \n", E},
        {AV_CODEC_ID_MPEG2VIDEO, 4, 8, 0, each, true, "video/mpeg2", 4, 8, "", 0},
        {AV_CODEC_ID_MPEG2VIDEO, 4, 8, 0, avc_only, false, "", 0, 0,
         "open: MediaCodec/MPEG2VIDEO is disabled. codec_id:2 \n", E},
        {AV_CODEC_ID_MPEG4, 0, 3, tag('m', 'p', '4', 'v'), each, true, "video/mp4v-es", 0, 3, "", 0},
        {AV_CODEC_ID_MPEG4, -99, -99, tag('X', 'V', 'I', 'D'), all, true, "video/mp4v-es", 0, 1, "", 0},
        {AV_CODEC_ID_MPEG4, 0, 3, tag('D', 'X', '5', '0'), each, false, "", 0, 0, "open: divx is not supported \n", E},
        {AV_CODEC_ID_MPEG4, 0, 3, tag('D', 'X', 'G', 'A'), all, false, "", 0, 0, "open: divx is not supported \n", E},
        {AV_CODEC_ID_MPEG4, 0, 3, tag('D', 'I', 'V', 'X'), each, true, "video/mp4v-es", 0, 3, "", 0},
        {AV_CODEC_ID_MPEG4, 0, 3, tag('D', 'X', '5', '0'), avc_only, false, "", 0, 0,
         "open: MediaCodec/MPEG4 is disabled. codec_id:12 \n", E},
        {AV_CODEC_ID_VP8, 0, 0, 0, all, false, "", 0, 0, "open:create: not H264 or H265/HEVC, codec_id:{id} \n", E},
        {AV_CODEC_ID_H263, 0, 0, 0, all, false, "", 0, 0, "open:create: not H264 or H265/HEVC, codec_id:{id} \n", E},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(avcodec_get_name(c.id)) + " profile " + std::to_string(c.profile));
        AVCodecParameters *par = avcodec_parameters_alloc();
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = c.id;
        par->profile = c.profile;
        par->level = c.level;
        par->codec_tag = c.codec_tag;
        // Cleared so that any field the gate sets by mistake for a refused stream is visible. The
        // codec name is filled in beforehand to show that the gate leaves it alone on both
        // outcomes.
        MediaCodecChoice mcc;
        std::memset(&mcc, 0, sizeof(mcc));
        std::strcpy(mcc.codec_name, "OMX.kept");
        LogCapture log;
        EXPECT_EQ(amc_codec_gate("open", par, &c.opts, &mcc), c.ok);
        EXPECT_STREQ(mcc.mime_type, c.mime);
        EXPECT_EQ(mcc.profile, c.out_profile);
        EXPECT_EQ(mcc.level, c.out_level);
        EXPECT_STREQ(mcc.codec_name, "OMX.kept");
        // The "{id}" in an expected message is replaced by the codec's number from the FFmpeg
        // headers in use, so the table does not have to spell it out.
        std::string message = c.message;
        const size_t id_at = message.find("{id}");
        if (id_at != std::string::npos)
            message.replace(id_at, 4, std::to_string(int(c.id)));
        int prio = 0;
        EXPECT_EQ(only_line(log, &prio), message);
        if (*c.message) {
            EXPECT_EQ(prio, c.prio);
        }
        avcodec_parameters_free(&par);
    }
}

// ---- SPS reading ----


struct SpsFields {
    uint32_t profile = 100, level = 31, sps_id = 0, chroma = 1, poc_type = 0, refs = 4;
    // Sizes count macroblocks of 16 pixels, less one: 80 x 16 = 1280 wide and 45 x 16 = 720 high.
    uint32_t w_mbs_minus1 = 79, h_map_minus1 = 44, frame_mbs_only = 1;
    bool cropping = false;
};

// An SPS from the byte after the NAL header.
Bytes make_sps(const SpsFields &f) {
    morvu::test::H264Bits w;
    w.u(8, f.profile);
    w.u(8, 0);  // constraint flags, reserved
    w.u(8, f.level);
    w.ue(f.sps_id);
    // Only these profiles carry the chroma format, the two bit depths and the two flags after
    // them. Writing them for Baseline would shift the fields that follow, and the parser would
    // read a wrong size.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244 || f.profile == 44) {
        w.ue(f.chroma);
        if (f.chroma == 3)
            w.u(1, 0);
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        w.u(1, 0);
    }
    w.ue(0);  // log2_max_frame_num_minus4
    // Type 0 is followed by one more field and type 2 by none. Type 1 has further fields that are
    // not written here, so poc_type must be 0 or 2.
    w.ue(f.poc_type);
    if (f.poc_type == 0)
        w.ue(2);
    w.ue(f.refs);
    w.u(1, 0);
    w.ue(f.w_mbs_minus1);
    w.ue(f.h_map_minus1);
    // When this flag is 0 one more flag follows it, and the parser has to skip that to stay
    // aligned.
    w.u(1, f.frame_mbs_only);
    if (!f.frame_mbs_only)
        w.u(1, 0);
    w.u(1, 1);
    w.u(1, f.cropping);
    // The four crop offsets are left, right, top and bottom. For 4:2:0 frames the vertical unit is
    // two lines, so a bottom offset of 4 removes 8 lines and turns 1088 into 1080.
    if (f.cropping) {
        w.ue(0);
        w.ue(0);
        w.ue(0);
        w.ue(4);
    }
    w.u(1, 0);  // vui_parameters_present
    // The returned bytes include emulation prevention: after two zero bytes a 03 is inserted
    // before a byte below 4. The Fields test checks this on one SPS before it relies on it.
    return w.rbsp();
}

// -7 is a value no valid SPS yields, so a field that still holds it was not written by the parser.
struct SpsResult {
    int level = -7, profile = -7, refs = -7, width = -7, height = -7;
    bool interlaced = false;
};

// Copies only the first `len` bytes, so a cut SPS ends exactly at the end of its block; `len` must
// not exceed the size of `sps`.
SpsResult parse_exact(const Bytes &sps, size_t len) {
    auto buf = exact_copy(sps.data(), len);
    SpsResult r;
    parse_h264_sps(buf.get(), len, &r.level, &r.profile, &r.interlaced, &r.refs, &r.width, &r.height);
    return r;
}

TEST(ParseH264Sps, Fields) {
    struct Case {
        const char *name;
        SpsFields f;
        int width, height;
        bool interlaced;
    };
    // 120 x 16 = 1920 and 68 x 16 = 1088. The SPS also carries a crop of 8 lines, yet 1088 is
    // expected, because the parser reports the coded size and not the visible one.
    SpsFields hd;
    hd.profile = 100;
    hd.level = 40;
    hd.w_mbs_minus1 = 119;
    hd.h_map_minus1 = 67;
    hd.cropping = true;
    // An interlaced stream: 22 x 16 = 352 wide and 9 map units x 16 = 144 high. A map unit covers
    // two macroblock rows here, so the full frame has 288 lines, but the result keeps the
    // undoubled number.
    SpsFields base;
    base.profile = 66;
    base.level = 30;
    base.poc_type = 2;
    base.refs = 1;
    base.w_mbs_minus1 = 21;
    base.h_map_minus1 = 8;
    base.frame_mbs_only = 0;
    SpsFields c444;
    c444.profile = 244;
    c444.chroma = 3;
    c444.w_mbs_minus1 = 19;
    c444.h_map_minus1 = 14;
    SpsFields escaped;  // 00 00 after the profile, then a byte below 4
    escaped.profile = 66;
    escaped.level = 0;
    // 63 is coded as six zero bits and then 64 in binary, 0000001000000, so its first byte is 02.
    // Behind the zero bytes for constraints and level this forces the inserted 03, and a parser
    // that does not drop it reads all later fields wrongly.
    escaped.sps_id = 63;
    escaped.w_mbs_minus1 = 39;
    escaped.h_map_minus1 = 29;
    const std::vector<Case> cases = {
        {"High 1280x720", SpsFields{}, 1280, 720, false},
        {"High 1920x1088, cropped", hd, 1920, 1088, false},
        {"Baseline fields (map units, no doubling)", base, 352, 144, true},
        {"High 4:4:4", c444, 320, 240, false},
        {"emulation prevention", escaped, 640, 480, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sps = make_sps(c.f);
        // Makes sure that the input really contains the inserted 03; otherwise the case would pass
        // without testing its removal.
        if (c.f.sps_id == 63) {
            ASSERT_EQ(Bytes(sps.begin(), sps.begin() + 4), (Bytes{66, 0, 0, 3}));
        }
        SpsResult r = parse_exact(sps, sps.size());
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.profile, int(c.f.profile));
        EXPECT_EQ(r.level, int(c.f.level));
        EXPECT_EQ(r.refs, int(c.f.refs));
        EXPECT_EQ(r.interlaced, c.interlaced);
    }
}

// Every cut of the SPS: nothing past the data is read (ASan), and a size
// that is not wholly inside the data is not reported.
TEST(ParseH264Sps, Truncated) {
    const Bytes sps = make_sps(SpsFields{});
    bool saw_unchanged = false;
    for (size_t len = 0; len <= sps.size(); len++) {
        SCOPED_TRACE(len);
        SpsResult r = parse_exact(sps, len);
        // Width and height must be written together or not at all; a caller could not tell a
        // half-updated pair from a real size.
        if (r.width == -7) {
            EXPECT_EQ(r.height, -7);
            saw_unchanged = true;
        } else {
            EXPECT_EQ(r.width, 1280);
            EXPECT_EQ(r.height, 720);
        }
    }
    // Guards the loop itself: at least one short length has to leave the size unset. The full
    // length is checked again below, so a parser that reports nothing cannot pass either.
    EXPECT_TRUE(saw_unchanged);
    EXPECT_EQ(parse_exact(sps, sps.size()).width, 1280);
}

// 16384 is the largest side accepted: 1024 x 16 passes, while 1025 x 16 = 16400 and 5001 x 16 =
// 80016 leave the side that is checked at its start value.
TEST(ParseH264Sps, SizesBeyondLimits) {
    SpsFields wide;
    wide.w_mbs_minus1 = 1024;  // 16400 wide
    SpsFields tall;
    tall.h_map_minus1 = 5000;
    SpsFields largest;
    largest.w_mbs_minus1 = 1023;
    largest.h_map_minus1 = 1023;
    EXPECT_EQ(parse_exact(make_sps(wide), make_sps(wide).size()).width, -7);
    EXPECT_EQ(parse_exact(make_sps(tall), make_sps(tall).size()).height, -7);
    SpsResult r = parse_exact(make_sps(largest), make_sps(largest).size());
    EXPECT_EQ(r.width, 16384);
    EXPECT_EQ(r.height, 16384);
    // 32 leading zero bits: the largest Exp-Golomb value.
    Bytes zeros = {66, 0, 31, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // 0xF8 starts with five 1 bits, which are five fields of value 0, up to and including the
    // reference count. The next zero bit is a flag, so the width is the field that runs into the
    // long row of zeros, and the size must stay unset.
    r = parse_exact(zeros, zeros.size());
    EXPECT_EQ(r.width, -7);
    EXPECT_EQ(r.height, -7);
}

// ---- parameter sets at the head of a packet ----

TEST(H264ParameterSetLength, Packets) {
    // The low five bits of a unit's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
    // 0x65 is 5 (IDR), 0x06 is 6 (SEI), 0x09 is 9 (AUD) and 0x41 is 1 (slice).
    const Bytes sps = {0x67, 0x64, 0, 0x1F, 0xAC}, pps = {0x68, 0xEE, 0x3C, 0x80}, idr = {0x65, 0x88, 0x84, 0};
    const Bytes sei = {0x06, 0x05, 0x01, 0x11, 0x80}, aud = {0x09, 0xF0}, slice = {0x41, 0x9A};
    struct Case {
        const char *name;
        Bytes data;
        size_t length;
    };
    const Bytes sps_pps = start_coded({sps, pps});
    // The expected length runs from the packet's first byte to the end of the PPS, so units in
    // front of it count too: an AUD adds 4 + 2 = 6 bytes. The result is 0 when there is no SPS,
    // and also when nothing follows the sets.
    const std::vector<Case> cases = {
        {"SPS PPS IDR", start_coded({sps, pps, idr}), sps_pps.size()},
        {"AUD SPS PPS IDR", start_coded({aud, sps, pps, idr}), 6 + sps_pps.size()},
        {"SEI before the PPS is passed over", start_coded({sps, sei, pps, idr}), 4 * 3 + 5 + 5 + 4},
        {"SEI after the PPS ends the sets", start_coded({sps, pps, sei, idr}), sps_pps.size()},
        {"types 13 and 15 passed over", start_coded({sps, {0x0D, 1}, {0x0F, 1}, pps, idr}), 4 * 4 + 5 + 2 + 2 + 4},
        {"3-byte start codes", cat({{0, 0, 1}, sps, {0, 0, 1}, pps, {0, 0, 1}, slice}), 3 + 5 + 3 + 4},
        {"no SPS", start_coded({pps, idr}), 0},
        {"slice only", start_coded({slice}), 0},
        {"sets only", sps_pps, 0},
        {"not start-code data", cat({{0, 0, 0, 5}, sps}), 0},
        {"empty", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto buf = exact_copy(c.data.data(), c.data.size());
        EXPECT_EQ(h264_parameter_set_length(buf.get(), c.data.size()), c.length);
    }
}

// ---- sender text and SPS size from a packet ----

struct Scan {
    std::string text;
    int width, height;
    bool text_tail_clear;
};

Scan scan_exact(const Bytes &data, const std::string &text_before = "", int w = -7, int h = -7) {
    auto buf = exact_copy(data.data(), data.size());
    char text[AMC_SENDER_TEXT_SIZE];
    // The buffer is filled with 'Z' before the earlier text goes in, so the bytes after the text
    // are zero only if the scan cleared them itself.
    std::memset(text, 'Z', sizeof(text));
    std::memcpy(text, text_before.c_str(), text_before.size() + 1);
    amc_scan_h264_units(buf.get(), data.size(), text, &w, &h);
    // strnlen keeps the read inside the buffer even if the scan were to leave it without a
    // terminating zero.
    Scan s{std::string(text, strnlen(text, sizeof(text))), w, h, true};
    for (size_t k = s.text.size(); k < sizeof(text); k++)
        s.text_tail_clear = s.text_tail_clear && text[k] == 0;
    return s;
}

TEST(ScanH264Units, Packets) {
    const Bytes sps = cat({{0x67}, make_sps(SpsFields{})});
    const Bytes idr = {0x65, 0x88, 0x84, 0x21, 0xA0};
    // An SEI unit (0x06) with payload type 0xF3 = 243, length 5, the text and a closing 0x80.
    const Bytes hello = {0x06, 0xF3, 0x05, 'h', 'e', 'l', 'l', 'o', 0x80};
    struct Case {
        const char *name;
        Bytes data;
        std::string before;
        std::string text;
        int width, height;
    };
    // A text is replaced only by an SEI of type 243; otherwise the earlier one stays, as "kept"
    // shows. A length byte larger than the data is cut to what is there: 0x50 claims 80 bytes,
    // three are present, and the text is "abc".
    const std::vector<Case> cases = {
        {"SEI 243", start_coded({hello, idr}), "", "hello", -7, -7},
        {"SEI 243 and SPS", start_coded({sps, hello, idr}), "", "hello", 1280, 720},
        {"shorter text after a longer one", start_coded({hello}), "quor-a-much-longer-text", "hello", -7, -7},
        {"text ends at a zero byte", start_coded({{0x06, 0xF3, 0x06, 'a', 'b', 0, 'c', 'd', 'e', 0x80}}), "x", "ab", -7,
         -7},
        {"text length byte past the end", cat({{0, 0, 0, 1}, {0x06, 0xF3, 0x50, 'a', 'b', 'c'}}), "", "abc", -7, -7},
        {"SEI payload type 5 ignored", start_coded({{0x06, 0x05, 0x05, 'h', 'e', 'l', 'l', 'o', 0x80}, idr}), "kept",
         "kept", -7, -7},
        {"no SPS: size unchanged", start_coded({idr}), "kept", "kept", -7, -7},
        {"SPS with two zero bytes after the profile ignored", start_coded({{0x67, 0x42, 0, 0, 0x1F, 0x80}, idr}), "",
         "", -7, -7},
        {"4 bytes: nothing scanned", {0, 0, 1, 0x06}, "kept", "kept", -7, -7},
        {"3-byte start codes", cat({{0, 0, 1}, sps, {0, 0, 1}, hello}), "", "hello", 1280, 720},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scan s = scan_exact(c.data, c.before);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.height, c.height);
        // The tail is checked only when the scan wrote a new text. When the old one is kept, the
        // 'Z' filling behind it is still there and the check would fail.
        if (c.text != c.before) {
            EXPECT_TRUE(s.text_tail_clear) << "no tail of the earlier text";
        }
    }
}

// Every cut of a packet with an SPS and a sender text: nothing read past
// its end (ASan), never a size or text from beyond it.
TEST(ScanH264Units, EveryCutStaysInside) {
    const Bytes sps = cat({{0x67}, make_sps(SpsFields{})});
    const Bytes pkt = start_coded({sps, {0x06, 0xF3, 0x09, 'q', 'u', 'o', 'r', '-', '0', '0', '0', '1', 0x80}});
    for (size_t len = 0; len <= pkt.size(); len++) {
        SCOPED_TRACE(len);
        Scan s = scan_exact(Bytes(pkt.begin(), pkt.begin() + len));
        EXPECT_TRUE(s.width == -7 || s.width == 1280);
        // Compares the text with as many leading characters of the full one, so a cut packet may
        // give a shorter text but no foreign byte. An empty text passes as well.
        EXPECT_EQ(std::string("quor-0001").compare(0, s.text.size(), s.text), 0);
        EXPECT_TRUE(s.text.empty() || s.text_tail_clear);
    }
    // A 512-byte text buffer always ends in a zero, even for a 255-byte text.
    Bytes long_text = {0, 0, 0, 1, 0x06, 0xF3, 0xFF};
    // Exactly as many bytes as the length byte 0xFF names, with no closing byte after them, so the
    // text ends where the heap block ends.
    long_text.resize(long_text.size() + 255, 'x');
    Scan s = scan_exact(long_text);
    EXPECT_EQ(s.text, std::string(255, 'x'));
}

// ---- colour formats and planes ----

TEST(ColorFormat, Table) {
    // Pairs of codec colour format and expected pixel format number. In BufferPlanes below 0
    // stands for planar and 24 for semi-planar data.
    const std::vector<std::pair<int, int>> table = {
        {19, 0}, {21, 24}, {0x7FA30C00, 24}, {0x7FA30C04, 24}, {0x7FA30C03, 24}, {0x7F000100, 24},
        {0x7F000001, 24}, {0x7FA30C06, 0}, {261, 24}, {0, 0},
    };
    for (const auto &[color, pix] : table)
        EXPECT_EQ(amc_color_format_to_pixel_format(color), pix) << color;
    morvu::test::FFmpegLogCapture log;
    EXPECT_EQ(amc_color_format_to_pixel_format(0x7F420888), -1);
    EXPECT_EQ(amc_color_format_to_pixel_format(20), -1);
    bool found = false;
    // Both notations must be in the same line, so the hex form from one message and the decimal
    // form from another do not count.
    for (const auto &l : log.lines())
        found = found || (l.find("0x7f420888") != std::string::npos && l.find("2135033992") != std::string::npos);
    EXPECT_TRUE(found) << "the format in hex and decimal";
    EXPECT_TRUE(log.contains("0x14") && log.contains("(20)"));
}

TEST(BufferPlanes, Layout) {
    struct Case {
        const char *name;
        int pix;
        size_t size;
        int stride, slice, width, height;
        int rc;
        std::vector<ptrdiff_t> offsets;  // -1: null plane
        std::vector<int> linesizes;
    };
    // For 1280x720 the luma plane takes 921600 bytes and each chroma plane a quarter of that,
    // 230400, which puts the third plane at 1152000 and the end at 1382400. A stride below the
    // width, 0 included, is replaced by the width. A slice height of 1088 would need 2088960 bytes
    // and is refused.
    const std::vector<Case> cases = {
        {"planar 1280x720", 0, 1382400, 1280, 720, 1280, 720, 0, {0, 921600, 1152000}, {1280, 640, 640}},
        {"unknown format is planar", -1, 1382400, 1280, 720, 1280, 720, 0, {0, 921600, 1152000}, {1280, 640, 640}},
        {"semi-planar 1280x720", 24, 1382400, 1280, 720, 1280, 720, 0, {0, 921600, -1}, {1280, 1280, 0}},
        {"semi-planar, padded", 24, 1344 * 736 * 3 / 2, 1344, 736, 1280, 720, 0, {0, 1344 * 736, -1}, {1344, 1344, 0}},
        {"stride and slice height 0", 0, 320 * 240 * 3 / 2, 0, 0, 320, 240, 0, {0, 76800, 96000}, {320, 160, 160}},
        {"stride below the width", 24, 320 * 240 * 3 / 2, 100, 0, 320, 240, 0, {0, 76800, -1}, {320, 320, 0}},
        {"planar one byte short", 0, 1382399, 1280, 720, 1280, 720, -1, {}, {}},
        {"semi-planar one byte short", 24, 1382399, 1280, 720, 1280, 720, -1, {}, {}},
        {"slice height beyond the buffer", 24, 1382400, 1280, 1088, 1280, 720, -1, {}, {}},
        {"empty buffer", 0, 0, 1280, 720, 1280, 720, -1, {}, {}},
        {"no picture size", 0, 1382400, 1280, 720, 0, 0, -1, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One spare byte keeps data() non-null in the empty case, so the refusal there comes from
        // the size and not from a null pointer.
        std::vector<uint8_t> buf(c.size + 1);
        // An address that is only compared, not read through. It shows that a refused call leaves
        // the caller's plane pointers and line sizes as they were.
        uint8_t *const sentinel = reinterpret_cast<uint8_t *>(0x10);
        uint8_t *data[3] = {sentinel, sentinel, sentinel};
        int linesize[3] = {-5, -5, -5};
        int rc = amc_buffer_planes(c.pix, buf.data(), c.size, c.stride, c.slice, c.width, c.height, data, linesize);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(data[k], sentinel);
                EXPECT_EQ(linesize[k], -5);
            }
            continue;
        }
        for (int k = 0; k < 3; k++) {
            if (c.offsets[k] < 0) {
                EXPECT_EQ(data[k], nullptr);
            } else {
                EXPECT_EQ(data[k] - buf.data(), c.offsets[k]) << k;
            }
            EXPECT_EQ(linesize[k], c.linesizes[k]) << k;
        }
    }
    uint8_t *data[3] = {};
    int linesize[3] = {};
    EXPECT_EQ(amc_buffer_planes(0, nullptr, 1382400, 1280, 720, 1280, 720, data, linesize), -1);
}

// ---- reorder of held output buffers ----

BufferedOutput out_buf(int index, double pts, uint32_t flags = 0) {
    BufferedOutput b;
    std::memset(&b, 0, sizeof(b));
    b.buffer_index = index;
    b.acodec_serial = 7;
    // A NaN has no defined conversion to an integer, so a buffer without a pts gets -1 as its
    // codec time.
    b.buffer_info.presentationTimeUs = std::isnan(pts) ? -1 : int64_t(pts * 1e6);
    b.buffer_info.flags = flags;
    b.pts = pts;
    return b;
}

TEST(Reorder, OneHeld) {
    BufferedOutput held[1];
    int fill = 0;
    BufferedOutput out;
    // pts 2, 1, 3: 2 is held; 1 is older than it and shown at once; 3 sends 2.
    BufferedOutput two = out_buf(10, 2.0);
    // The return value tells what to do: 0 means the new buffer was stored and there is nothing to
    // show, 1 means `out` is to be shown, and -1 means the new buffer is to be released and the
    // held ones are unchanged.
    EXPECT_EQ(amc_reorder_step(held, 1, &fill, &two, &out), 0);
    EXPECT_EQ(fill, 1);
    BufferedOutput one = out_buf(11, 1.0);
    ASSERT_EQ(amc_reorder_step(held, 1, &fill, &one, &out), 1);
    EXPECT_EQ(out.buffer_index, 11);
    EXPECT_EQ(out.pts, 1.0);
    BufferedOutput three = out_buf(12, 3.0);
    ASSERT_EQ(amc_reorder_step(held, 1, &fill, &three, &out), 1);
    EXPECT_EQ(out.buffer_index, 10);
    EXPECT_EQ(out.pts, 2.0);
    EXPECT_EQ(held[0].buffer_index, 12);
    // The same pts as the held one: release the new buffer unrendered.
    BufferedOutput same = out_buf(13, 3.0);
    EXPECT_EQ(amc_reorder_step(held, 1, &fill, &same, &out), -1);
    EXPECT_EQ(held[0].buffer_index, 12);
    // No pts (NaN) compares with nothing.
    BufferedOutput none = out_buf(14, NAN);
    EXPECT_EQ(amc_reorder_step(held, 1, &fill, &none, &out), -1);
    EXPECT_EQ(held[0].buffer_index, 12);
}

TEST(Reorder, SeveralHeld) {
    BufferedOutput held[3];
    int fill = 0;
    BufferedOutput out;
    int index = 0;
    // While there is room each buffer is stored and nothing goes out, whatever its pts; `index`
    // gives each one its own buffer number.
    for (double pts : {5.0, 9.0, 7.0}) {
        BufferedOutput b = out_buf(index++, pts);
        EXPECT_EQ(amc_reorder_step(held, 3, &fill, &b, &out), 0);
    }
    // The held buffers are kept newest first, so the next one to show is in the last slot.
    EXPECT_EQ(held[0].pts, 9.0);
    EXPECT_EQ(held[1].pts, 7.0);
    EXPECT_EQ(held[2].pts, 5.0);
    // 6 is newer than the smallest (5): 5 goes out, 6 is held in its place.
    BufferedOutput six = out_buf(index++, 6.0);
    ASSERT_EQ(amc_reorder_step(held, 3, &fill, &six, &out), 1);
    EXPECT_EQ(out.pts, 5.0);
    EXPECT_EQ(held[2].pts, 6.0);
    // 4 is older than everything held: shown itself.
    BufferedOutput four = out_buf(index++, 4.0);
    ASSERT_EQ(amc_reorder_step(held, 3, &fill, &four, &out), 1);
    // Buffer 4 comes straight back, and the held ones stay 9, 7 and 6.
    EXPECT_EQ(out.buffer_index, four.buffer_index);
}

// NaN compares false with everything, so a sort that swaps only neighbours would get stuck on it
// and leave 1 in front of 3. The expected result needs the values on both sides of the NaN to be
// compared with each other.
TEST(Reorder, SortKeepsNaNInPlace) {
    BufferedOutput e[3] = {out_buf(0, 1.0), out_buf(1, NAN), out_buf(2, 3.0)};
    amc_sort_buffered_output(e, 3);
    EXPECT_EQ(e[0].pts, 3.0);
    EXPECT_TRUE(std::isnan(e[1].pts));
    EXPECT_EQ(e[2].pts, 1.0);
}

// ---- the fixtures through FFmpeg ----

// Types of the start-code units of data; empty when anything other than
// start codes and units is found.
std::vector<int> unit_types(const uint8_t *d, size_t n, bool hevc) {
    std::vector<int> types;
    size_t i = 0;
    while (i < n) {
        // A start code needs at least one byte of unit behind it, hence the 5. The inner loop
        // stops only at a start code or at the end, so this fails when the data does not begin
        // with a start code or ends right after one.
        if (i + 5 > n || d[i] || d[i + 1] || d[i + 2] || d[i + 3] != 1)
            return {};
        i += 4;
        // HEVC keeps the six-bit type above the lowest bit of the first byte, H.264 in the low
        // five bits: 0x42 gives 33 and 0x67 gives 7.
        types.push_back(hevc ? (d[i] >> 1) & 0x3F : d[i] & 0x1F);
        // Only four-byte start codes end a unit. A three-byte one is taken as part of the current
        // unit, which is right for converted data, where each unit gets four bytes.
        while (i < n && !(i + 3 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1))
            i++;
    }
    return types;
}

struct Input {
    AVFormatContext *fmt = nullptr;
    explicit Input(const std::string &path) {
        // A constructor cannot use the ASSERT macros, because they return a value-less `return`
        // from the function. The failure is recorded instead, and the test then stops at its own
        // null check of video() when the open failed.
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0)
            ADD_FAILURE() << "cannot open " << path;
    }
    ~Input() { avformat_close_input(&fmt); }
    // Returns the first video stream's parameters, or null when there is none or the file did not
    // open. They belong to the format context and are valid only while this Input lives.
    AVCodecParameters *video() const {
        for (unsigned k = 0; fmt && k < fmt->nb_streams; k++)
            if (fmt->streams[k]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                return fmt->streams[k]->codecpar;
        return nullptr;
    }
};

TEST(CodecDataFixtures, Csd0FromMp4Extradata) {
    struct Case {
        const char *file;
        bool hevc;
        std::vector<int> types;
    };
    for (const Case &c : {Case{"av.mp4", false, {7, 8}}, Case{"hevc.mp4", true, {32, 33, 34}}}) {
        SCOPED_TRACE(c.file);
        Input in(morvu::test::fixture(c.file));
        AVCodecParameters *par = in.video();
        ASSERT_NE(par, nullptr);
        ASSERT_GT(par->extradata_size, 0);
        const size_t out_size = size_t(par->extradata_size) + 20;
        std::vector<uint8_t> out(out_size);
        size_t len = 0, nal = 0;
        int rc = c.hevc ? convert_hevc_nal_units(par->extradata, par->extradata_size, out.data(), out_size, &len, &nal)
                        : convert_sps_pps(par->extradata, par->extradata_size, out.data(), out_size, &len, &nal);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(nal, 4u);
        EXPECT_EQ(unit_types(out.data(), len, c.hevc), c.types);
        if (!c.hevc) {
            int w = 0, h = 0;
            // Scans the converted parameter sets as if they were a packet, so a start code in the
            // wrong place shows up as a missing size. The text argument may be null when only the
            // size is wanted.
            amc_scan_h264_units(out.data(), len, nullptr, &w, &h);
            EXPECT_EQ(w, 320);
            EXPECT_EQ(h, 240);
        }
        AmcGateOptions opts = {1, 1, 0, 0, 0};
        MediaCodecChoice mcc = {};
        EXPECT_TRUE(amc_codec_gate("fixture", par, &opts, &mcc));
        EXPECT_STREQ(mcc.mime_type, c.hevc ? "video/hevc" : "video/avc");
    }
}

// sei243.ts: each key packet carries the next sender text and an SPS of
// the picture's size; the other packets change neither.
TEST(CodecDataFixtures, SenderTextsOfKeyPackets) {
    Input in(morvu::test::fixture("sei243.ts"));
    ASSERT_NE(in.video(), nullptr);
    ASSERT_EQ(in.fmt->nb_streams, 2u);  // with AAC
    EXPECT_EQ(in.video()->width, 320);
    char text[AMC_SENDER_TEXT_SIZE] = {};
    std::vector<std::string> texts;
    AVPacket *pkt = av_packet_alloc();
    int packets = 0;
    while (av_read_frame(in.fmt, pkt) >= 0) {
        if (in.fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            packets++;
            // Reset for each packet, so a size found in one packet cannot be mistaken for one in
            // the next.
            int w = -1, h = -1;
            amc_scan_h264_units(pkt->data, size_t(pkt->size), text, &w, &h);
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                texts.push_back(text);
                EXPECT_EQ(w, 320);
                EXPECT_EQ(h, 240);
                EXPECT_GT(h264_parameter_set_length(pkt->data, size_t(pkt->size)), 0u);
                std::memset(text, 0, sizeof(text));  // the node clears it at the key picture
            } else {
                EXPECT_EQ(w, -1);
                EXPECT_STREQ(text, "");
            }
        }
        // av_read_frame hands out a new reference each time; without this the data of all packets
        // would stay allocated.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(packets, 50);
    EXPECT_EQ(texts, (std::vector<std::string>{"quor-0001", "quor-0002"}));
}

// hd1080.ts: the SPS codes 1920x1088; the parameter sets cut from a key
// packet, as new codec data, decode that packet at the stream's 1920x1080.
TEST(CodecDataFixtures, HdParameterSetsDecode) {
    Input in(morvu::test::fixture("hd1080.ts"));
    AVCodecParameters *par = in.video();
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->width, 1920);
    EXPECT_EQ(par->height, 1080);
    AVPacket *pkt = av_packet_alloc();
    int keys = 0;
    while (av_read_frame(in.fmt, pkt) >= 0) {
        if (pkt->flags & AV_PKT_FLAG_KEY) {
            keys++;
            int w = 0, h = 0;
            amc_scan_h264_units(pkt->data, size_t(pkt->size), nullptr, &w, &h);
            EXPECT_EQ(w, 1920);
            EXPECT_EQ(h, 1088);
            const size_t len = h264_parameter_set_length(pkt->data, size_t(pkt->size));
            // Something must follow the sets in the same packet: the cut has to end before the
            // picture data.
            ASSERT_GT(len, 6u);
            ASSERT_LT(len, size_t(pkt->size));
            const std::vector<int> types = unit_types(pkt->data, len, false);
            ASSERT_FALSE(types.empty());
            EXPECT_EQ(types.back(), 8);

            // A new decoder for each key packet, so that no parameter set or picture is carried
            // over from the one before.
            const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
            AVCodecContext *ctx = avcodec_alloc_context3(codec);
            // FFmpeg may read past the end of extradata and wants zeroed padding there. The block
            // must come from FFmpeg's allocator, because avcodec_free_context releases it together
            // with the context.
            ctx->extradata = static_cast<uint8_t *>(av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(ctx->extradata, pkt->data, len);
            ctx->extradata_size = int(len);
            // One thread keeps the decoder from holding pictures back for frame threading.
            ctx->thread_count = 1;
            ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
            AVFrame *frame = av_frame_alloc();
            ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
            // The null packet starts draining, so the decoder gives out its single picture at once
            // instead of waiting for more input to settle the display order.
            avcodec_send_packet(ctx, nullptr);
            EXPECT_EQ(avcodec_receive_frame(ctx, frame), 0);
            EXPECT_EQ(frame->width, 1920);
            // The decoder applies the crop from the SPS and gives 1080 lines, while the scan above
            // reports the coded 1088 for the same data.
            EXPECT_EQ(frame->height, 1080);
            av_frame_free(&frame);
            avcodec_free_context(&ctx);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    EXPECT_EQ(keys, 2);
}

}  // namespace
