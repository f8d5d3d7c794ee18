// Media metadata of an opened input: the input node, one child per stream.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "player/vyxmeta.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Owns one root node for the length of a test. The destructor also runs when a failed ASSERT
// returns early, so the node is destroyed on that path too.
struct Meta {
    MediaMeta *m = vyxmeta_create();
    ~Meta() { vyxmeta_destroy_p(&m); }
};

// Turns a null result into "(none)", because building a std::string from a null pointer is
// undefined. Tests can then compare an absent key like any other text.
std::string get(MediaMeta *m, const char *key) {
    const char *v = vyxmeta_get_string_l(m, key);
    return v ? v : "(none)";
}

TEST(MediaMeta, DescribesAnOpenedFile) {
    AVFormatContext *ic = nullptr;
    ASSERT_EQ(avformat_open_input(&ic, morvu::test::fixture("av.mp4").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
    Meta meta;
    ASSERT_NE(meta.m, nullptr);
    // Only the fill runs under the lock. The reads below go without it, as this test has a single
    // thread.
    vyxmeta_lock(meta.m);
    vyxmeta_set_avformat_context_l(meta.m, ic);
    vyxmeta_unlock(meta.m);

    EXPECT_EQ(get(meta.m, "format"), "mov,mp4,m4a,3gp,3g2,mj2");
    // Three seconds in microseconds, give or take 0.1 s. The default of -1 lies far outside that
    // range, so a missing key fails instead of passing.
    EXPECT_NEAR(vyxmeta_get_int64_l(meta.m, "duration_us", -1), 3000000, 100000);
    EXPECT_EQ(vyxmeta_get_int64_l(meta.m, "start_us", -1), 0);
    EXPECT_GT(vyxmeta_get_int64_l(meta.m, "bitrate", 0), 0);
    ASSERT_EQ(vyxmeta_get_children_count_l(meta.m), 2u);

    // Streams are told apart by their type key, not by index, so their order in the file does not
    // matter.
    for (size_t i = 0; i < 2; i++) {
        MediaMeta *c = vyxmeta_get_child_l(meta.m, i);
        ASSERT_NE(c, nullptr);
        std::string type = get(c, "type");
        if (type == "video") {
            EXPECT_EQ(get(c, "codec_name"), "h264");
            EXPECT_EQ(get(c, "codec_profile"), "High");
            EXPECT_EQ(vyxmeta_get_int64_l(c, "codec_profile_id", -1), FF_PROFILE_H264_HIGH);
            EXPECT_EQ(get(c, "codec_pixel_format"), "yuv420p");
            EXPECT_EQ(vyxmeta_get_int64_l(c, "width", 0), 320);
            EXPECT_EQ(vyxmeta_get_int64_l(c, "height", 0), 240);
            EXPECT_EQ(vyxmeta_get_int64_l(c, "fps_num", 0), 25);
            EXPECT_EQ(vyxmeta_get_int64_l(c, "fps_den", 0), 1);
            EXPECT_NE(get(c, "codec_long_name"), "(none)");
        } else {
            EXPECT_EQ(type, "audio");
            EXPECT_EQ(get(c, "codec_name"), "aac");
            EXPECT_EQ(vyxmeta_get_int64_l(c, "sample_rate", 0), 44100);
            EXPECT_EQ(vyxmeta_get_int64_l(c, "channel_layout", 0), (int64_t)AV_CH_LAYOUT_STEREO);
            // Read as text because a numeric read would return its default for a missing key; this
            // shows that audio has no such key at all.
            EXPECT_EQ(get(c, "codec_pixel_format"), "(none)");
            EXPECT_EQ(get(c, "width"), "(none)");
        }
    }

    // A second description of the same input replaces the children.
    vyxmeta_set_avformat_context_l(meta.m, ic);
    // Appending instead of replacing would give 4 here.
    EXPECT_EQ(vyxmeta_get_children_count_l(meta.m), 2u);
    // The input is closed before meta goes out of scope, so destroying the nodes must not depend
    // on the context.
    avformat_close_input(&ic);
}

TEST(MediaMeta, StreamKeysFollowTheCodecParameters) {
    AVFormatContext *ic = avformat_alloc_context();
    ic->duration = AV_NOPTS_VALUE;
    ic->start_time = AV_NOPTS_VALUE;
    // Index 0 is video, 1 audio, 2 subtitle and 3 to 19 data. Twenty streams exceed the first 13
    // slots, so the child array has to grow while it is being filled.
    for (int i = 0; i < 20; i++) {
        AVStream *st = avformat_new_stream(ic, nullptr);
        st->codecpar->codec_type = i == 0 ? AVMEDIA_TYPE_VIDEO : i == 1 ? AVMEDIA_TYPE_AUDIO
                                 : i == 2 ? AVMEDIA_TYPE_SUBTITLE : AVMEDIA_TYPE_DATA;
    }
    // Video without a decoder in this build: no profile, level or long name.
    AVCodecParameters *v = ic->streams[0]->codecpar;
    v->codec_id = AV_CODEC_ID_HEVC;
    // Profile and level are set so that their missing keys below cannot be put down to unset
    // fields.
    v->profile = 1;
    v->level = 93;
    v->width = 1280;
    v->height = 720;
    // The two rates differ on purpose: the tbr keys must come from r_frame_rate (25/1) and the fps
    // keys from avg_frame_rate (24000/1001).
    ic->streams[0]->r_frame_rate = AVRational{25, 1};
    ic->streams[0]->avg_frame_rate = AVRational{24000, 1001};
    ic->streams[0]->sample_aspect_ratio = AVRational{1, 1};
    // Conflicts with the stream's own 1:1; the 4:3 expected below shows that the codec parameters
    // win.
    v->sample_aspect_ratio = AVRational{4, 3};
    // Audio whose codec has a fixed sample size: bit rate from the format.
    AVCodecParameters *a = ic->streams[1]->codecpar;
    a->codec_id = AV_CODEC_ID_PCM_S16LE;
    a->sample_rate = 8000;
    a->channels = 2;
    // A deliberately wrong rate that must be ignored: 8000 samples x 2 channels x 16 bits gives
    // 256000.
    a->bit_rate = 5;
    av_dict_set(&ic->streams[1]->metadata, "language", "fin", 0);

    Meta meta;
    vyxmeta_set_avformat_context_l(meta.m, ic);
    ASSERT_EQ(vyxmeta_get_children_count_l(meta.m), 20u);
    EXPECT_EQ(meta.m->children_capacity, 26);  // 13, doubled once
    // Index 20 is within the capacity of 26 but past the last child, so the lookup must be bounded
    // by the count.
    EXPECT_EQ(vyxmeta_get_child_l(meta.m, 20), nullptr);

    MediaMeta *vc = vyxmeta_get_child_l(meta.m, 0);
    EXPECT_EQ(get(vc, "codec_name"), "hevc");
    EXPECT_EQ(get(vc, "type"), "video");
    EXPECT_EQ(get(vc, "codec_profile"), "(none)");
    EXPECT_EQ(get(vc, "codec_level"), "(none)");
    EXPECT_EQ(get(vc, "codec_long_name"), "(none)");
    EXPECT_EQ(vyxmeta_get_int64_l(vc, "tbr_num", 0), 25);
    EXPECT_EQ(vyxmeta_get_int64_l(vc, "fps_num", 0), 24000);
    EXPECT_EQ(vyxmeta_get_int64_l(vc, "fps_den", 0), 1001);
    EXPECT_EQ(vyxmeta_get_int64_l(vc, "sar_num", 0), 4);
    EXPECT_EQ(vyxmeta_get_int64_l(vc, "sar_den", 0), 3);

    MediaMeta *ac = vyxmeta_get_child_l(meta.m, 1);
    EXPECT_EQ(vyxmeta_get_int64_l(ac, "bitrate", 0), 8000 * 2 * 16);
    EXPECT_EQ(get(ac, "language"), "fin");
    EXPECT_EQ(get(vyxmeta_get_child_l(meta.m, 2), "type"), "timedtext");
    // Data streams still get a child, which keeps child indexes equal to stream indexes.
    EXPECT_EQ(get(vyxmeta_get_child_l(meta.m, 3), "type"), "unknown");

    // No input format, unknown duration and start, no bit rate: no keys.
    EXPECT_EQ(get(meta.m, "format"), "(none)");
    EXPECT_EQ(get(meta.m, "duration_us"), "(none)");
    EXPECT_EQ(get(meta.m, "bitrate"), "(none)");
    // This context was allocated by hand and never opened, so it is freed rather than closed; its
    // streams go with it.
    avformat_free_context(ic);
}

TEST(MediaMeta, ValuesResetAndNullArguments) {
    Meta meta;
    vyxmeta_set_int64_l(meta.m, "Video", -7);
    EXPECT_EQ(vyxmeta_get_int64_l(meta.m, "video", 0), -7);  // keys match case-insensitively
    // Replaces the integer stored under the same key; the text "3" then reads back as the number
    // 3.
    vyxmeta_set_string_l(meta.m, "video", "3");
    EXPECT_EQ(vyxmeta_get_int64_l(meta.m, "video", 0), 3);
    EXPECT_EQ(vyxmeta_get_int64_l(meta.m, "missing", 42), 42);
    MediaMeta *child = vyxmeta_create();
    EXPECT_EQ(vyxmeta_append_child_l(meta.m, child), child);
    vyxmeta_reset(meta.m);
    EXPECT_EQ(get(meta.m, "video"), "(none)");
    EXPECT_EQ(vyxmeta_get_children_count_l(meta.m), 1u);  // children stay

    EXPECT_EQ(vyxmeta_append_child_l(meta.m, nullptr), nullptr);
    EXPECT_EQ(vyxmeta_append_child_l(nullptr, nullptr), nullptr);
    EXPECT_EQ(vyxmeta_lock(nullptr), 0);
    EXPECT_EQ(vyxmeta_unlock(nullptr), 0);
    EXPECT_EQ(vyxmeta_get_children_count_l(nullptr), 0u);
    vyxmeta_set_avformat_context_l(meta.m, nullptr);
    vyxmeta_destroy(nullptr);
    // A valid pointer to a null node, a different case from passing null itself as above.
    MediaMeta *none = nullptr;
    vyxmeta_destroy_p(&none);
}

}  // namespace
