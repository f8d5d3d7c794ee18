// Record layouts of the project's FFmpeg build. Packets, demuxer records
// and index entries cross between the framework, the engine and components
// installed from outside by value, so their layouts are binding.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

// Pins the sizes, field offsets and constant values of FFmpeg records, mostly at compile time, so
// a header change that moves a checked field stops this file from building. The runtime tests take
// what offsetof does not show: how flags and size share one word of an index entry, and how a
// packet sits inside a stream. The expected numbers assume eight-byte pointers, which is why the
// pointer size is asserted first.
static_assert(sizeof(void *) == 8, "layouts below are those of 64-bit builds");

// The last field, next_frag_index, starts at 104 and takes 8 bytes, so 112 leaves no tail padding.
// A field added at the end changes this size even when the offsets below still hold.
static_assert(sizeof(AVPacket) == 112, "AVPacket size");
static_assert(offsetof(AVPacket, buf) == 0);
static_assert(offsetof(AVPacket, pts) == 8);
static_assert(offsetof(AVPacket, dts) == 16);
static_assert(offsetof(AVPacket, data) == 24);
static_assert(offsetof(AVPacket, size) == 32);
static_assert(offsetof(AVPacket, stream_index) == 36);
static_assert(offsetof(AVPacket, reserved1) == 40);
static_assert(offsetof(AVPacket, reserved2) == 44);
static_assert(offsetof(AVPacket, stream_codec_id) == 48);
static_assert(offsetof(AVPacket, flags) == 52);
static_assert(offsetof(AVPacket, side_data) == 56);
static_assert(offsetof(AVPacket, side_data_elems) == 64);
// side_data_elems is a four-byte int at 64, and the eight-byte alignment of duration leaves bytes
// 68 to 71 as padding.
static_assert(offsetof(AVPacket, duration) == 72);
static_assert(offsetof(AVPacket, pos) == 80);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(offsetof(AVPacket, convergence_duration) == 88);
#pragma GCC diagnostic pop
static_assert(offsetof(AVPacket, frag_index) == 96);
static_assert(offsetof(AVPacket, next_frag_index) == 104);

static_assert(AV_PKT_FLAG_KEY == 0x1 && AV_PKT_FLAG_CORRUPT == 0x2 && AV_PKT_FLAG_DISCARD == 0x4 &&
              AV_PKT_FLAG_TRUSTED == 0x8 && AV_PKT_FLAG_DISPOSABLE == 0x10);
static_assert(AV_PKT_FLAG_DISCONTINUITY == 0x100);
static_assert(AV_PKT_FLAG_FRAGMENT_START == 0x4000);
// These are enum constants numbered by position, so an entry inserted ahead of them would shift
// their values without any compile error elsewhere.
static_assert(AV_PKT_DATA_DOVI_CONF == 29);
static_assert(AV_PKT_DATA_DICTIONARY == 30);
static_assert(AV_CODEC_FLAG2_INSERT_SILENCE == 0x40000);
static_assert(AV_OPT_TYPE_BOOL == 18);
static_assert(AV_OPT_TYPE_EXACT_INT64 == 19);

static_assert(sizeof(AVInputFormat) == 176, "AVInputFormat size");
static_assert(offsetof(AVInputFormat, name) == 0);
static_assert(offsetof(AVInputFormat, long_name) == 8);
static_assert(offsetof(AVInputFormat, flags) == 16);
static_assert(offsetof(AVInputFormat, extensions) == 24);
static_assert(offsetof(AVInputFormat, codec_tag) == 32);
static_assert(offsetof(AVInputFormat, priv_class) == 40);
static_assert(offsetof(AVInputFormat, mime_type) == 48);
static_assert(offsetof(AVInputFormat, next) == 56);
static_assert(offsetof(AVInputFormat, raw_codec_id) == 64);
static_assert(offsetof(AVInputFormat, priv_data_size) == 68);
// From here on the record is a run of eight-byte function pointers, up to 168 + 8 = 176. A
// callback inserted or reordered would make a caller with the other layout call the wrong
// function.
static_assert(offsetof(AVInputFormat, read_probe) == 72);
static_assert(offsetof(AVInputFormat, read_header) == 80);
static_assert(offsetof(AVInputFormat, read_header2) == 88);
static_assert(offsetof(AVInputFormat, read_packet) == 96);
static_assert(offsetof(AVInputFormat, read_close) == 104);
static_assert(offsetof(AVInputFormat, read_seek) == 112);
static_assert(offsetof(AVInputFormat, read_timestamp) == 120);
static_assert(offsetof(AVInputFormat, read_play) == 128);
static_assert(offsetof(AVInputFormat, read_pause) == 136);
static_assert(offsetof(AVInputFormat, read_seek2) == 144);
static_assert(offsetof(AVInputFormat, get_device_list) == 152);
static_assert(offsetof(AVInputFormat, create_device_capabilities) == 160);
static_assert(offsetof(AVInputFormat, free_device_capabilities) == 168);

static_assert(sizeof(AVIndexEntry) == 32, "AVIndexEntry size");
static_assert(offsetof(AVIndexEntry, pos) == 0);
static_assert(offsetof(AVIndexEntry, following_frag_index) == 8);
static_assert(offsetof(AVIndexEntry, timestamp) == 16);
// The four bytes from 24 to 27 hold the flags and size bit-fields. offsetof cannot be applied to a
// bit-field, so the first test below checks that word by its contents.
static_assert(offsetof(AVIndexEntry, min_distance) == 28);
static_assert(AVINDEX_KEYFRAME == 1 && AVINDEX_DISCARD_FRAME == 2 && AVINDEX_FRAGMENT_START == 4);

static_assert(AVSEEK_FLAG_BACKWARD == 1 && AVSEEK_FLAG_BYTE == 2 && AVSEEK_FLAG_ANY == 4 &&
              AVSEEK_FLAG_FRAME == 8);
static_assert(AVSEEK_FLAG_FRAGMENT == 0x20);

// Being last, with no padding after it, this field leaves the offsets of the fields ahead of it
// unchanged.
static_assert(offsetof(AVStream, seek_sample_time) + sizeof(int64_t) == sizeof(AVStream),
              "seek_sample_time is the last field of AVStream");

TEST(RecordLayout, IndexEntryPacksThreeFlagBitsBelowTheSize) {
    AVIndexEntry e;
    std::memset(&e, 0, sizeof(e));
    e.flags = AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME | AVINDEX_FRAGMENT_START;
    // The value fits in 28 bits, so it stays positive in a signed 29-bit field. With all three
    // flags set the word is 0x0ABCDEF1 << 3 | 7 = 0x55E6F78F.
    e.size = 0x0ABCDEF1;
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char *>(&e) + 24, sizeof(word));
    EXPECT_EQ(word & 7u, 7u);
    EXPECT_EQ(word >> 3, 0x0ABCDEF1u);
    // With all bits set, a signed three-bit field reads back as -1, not 7. Masking still gives 4,
    // so flags must be tested by mask and not compared whole.
    EXPECT_EQ(e.flags & AVINDEX_FRAGMENT_START, AVINDEX_FRAGMENT_START);
}

TEST(RecordLayout, AttachedPictureGrowsTheStreamRecord) {
    // The stream record embeds a packet by value; a stream opened by the
    // framework starts with seek_sample_time cleared.
    AVFormatContext *fc = avformat_alloc_context();
    ASSERT_NE(fc, nullptr);
    AVStream *st = avformat_new_stream(fc, nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->seek_sample_time, 0);
    EXPECT_EQ(st->attached_pic.frag_index, 0);
    // Frees the stream along with the context that owns it.
    avformat_free_context(fc);
}
