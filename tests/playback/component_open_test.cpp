// Opening the stream components on the real engine: the frame-rate test and
// the skipping of a high frame rate, and streams without a decoder in this
// build (a cover picture, a subtitle stream).
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "fixtures.hpp"
#include "log_capture.hpp"
#include "player/ff_ffplay.h"
#include "session.hpp"

namespace {

using morvu::test::Session;

constexpr int kPrepareMs = 10000;
constexpr int kPlayMs = 30000;

struct ComponentCase {
    const char *name;
    const char *file;
    const char *option;  // player option set to `value`, null: none
    int value;
    // What the components became.
    bool video_open;
    bool subtitle_open;
    bool high_fps;
    const char *log_line;   // a line that must be logged (null: none)
    const char *never_log;  // a line that must not be (null: none)
};

void PrintTo(const ComponentCase &c, std::ostream *os) { *os << c.name; }

class ComponentOpen : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(ComponentOpen, OpensWhatTheStreamAndOptionsAllow) {
    const ComponentCase &c = GetParam();
    morvu::test::LogCapture logs;
    Session s(morvu::test::fixture(c.file));
    if (c.option)
        s.set_player_option(c.option, c.value);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kPrepareMs));

    FFPlayer *ffp = s.mp->ffplayer;
    StreamState *is = ffp->is;
    ASSERT_NE(is, nullptr);
    // Written by the read thread before it posted the prepared message.
    EXPECT_EQ(is->video_stream >= 0, c.video_open);
    EXPECT_EQ(is->subtitle_stream >= 0, c.subtitle_open);
    EXPECT_GE(is->audio_stream, 0) << "the audio plays in every case";
    EXPECT_EQ(is->is_video_high_fps != 0, c.high_fps);
    if (c.video_open) {
        ASSERT_NE(is->viddec.avctx, nullptr);
        const AVDiscard want = c.high_fps ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        EXPECT_EQ(is->viddec.avctx->skip_frame, want);
        EXPECT_EQ(is->viddec.avctx->skip_loop_filter, want);
        EXPECT_EQ(is->viddec.avctx->skip_idct, want);
    } else {
        EXPECT_EQ(is->show_mode, 2) << "audio only";
    }

    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs));
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    if (!c.subtitle_open) {
        SDL_LockMutex(is->subtitleq.mutex);
        int queued = is->subtitleq.nb_packets;
        SDL_UnlockMutex(is->subtitleq.mutex);
        EXPECT_EQ(queued, 0) << "no subtitle packets queued";
    }
    s.finish();
    if (c.log_line) {
        EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
    }
    if (c.never_log) {
        EXPECT_FALSE(logs.contains(c.never_log)) << c.never_log;
    }
    if (c.video_open) {
        EXPECT_GT(s.display_count(), 0);
    } else {
        EXPECT_EQ(s.display_count(), 0);
    }
}

const std::string kNoPngDecoder = "No codec could be found with id " + std::to_string(AV_CODEC_ID_PNG);
const std::string kNoMovTextDecoder = "No codec could be found with id " + std::to_string(AV_CODEC_ID_MOV_TEXT);

INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentOpen,
    ::testing::Values(
        // av.mp4 runs at 25 fps: normal under the default "max-fps" of 31.
        ComponentCase{"normal_fps", "av.mp4", nullptr, 0, true, false, false, "fps: 25.000000 (normal)",
                      "(too high)"},
        // Above "max-fps": non-reference frames are skipped.
        ComponentCase{"high_fps", "av.mp4", "max-fps", 20, true, false, true, "fps: 25.000000 (too high)",
                      nullptr},
        // "max-fps" -1: the rate is not judged at all.
        ComponentCase{"fps_not_judged", "av.mp4", "max-fps", -1, true, false, false, nullptr, "fps: "},
        // The cover picture of an MP3 is PNG, which this build does not
        // decode: the component fails (-22) and the sound plays alone.
        ComponentCase{"no_decoder", "cover.mp3", nullptr, 0, false, false, false, kNoPngDecoder.c_str(),
                      nullptr},
        // A subtitle stream: this build has no subtitle decoder, so the
        // component fails (-22) before the "subtitle" option is looked at,
        // whatever it says; no subtitle packet is queued and playing goes on.
        ComponentCase{"subtitle_off", "subtitle.mp4", nullptr, 0, true, false, false,
                      kNoMovTextDecoder.c_str(), nullptr},
        ComponentCase{"subtitle_on", "subtitle.mp4", "subtitle", 1, true, false, false,
                      kNoMovTextDecoder.c_str(), nullptr}),
    [](const ::testing::TestParamInfo<ComponentCase> &i) { return std::string(i.param.name); });

}  // namespace
