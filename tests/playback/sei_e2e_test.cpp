// The sender text carried in H.264 SEI reaches the display step: a key
// frame that carries it hands it to the host as the key-frame text event.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "platform/host/host_vout.h"
#include "platform/host/host_pipeline.h"
#include "player/ff_hooks.h"
#include "player/vyxplayer.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_texts;

int record_inject(void *, int what, void *data, size_t size)
{
    if (what == FFP_EVENT_KEYFRAME_TEXT && data && size == 1024) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_texts.emplace_back(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), 1024));
    }
    return 0;
}

// Played with one decoding thread and with frame threads: the text stays
// with its picture whichever decoding thread parsed it.
class SeiPlayback : public ::testing::TestWithParam<const char *> {};

TEST_P(SeiPlayback, SenderTextReachesTheHostForTheTaggedPictures) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_texts.clear();
    }
    vyxmp_global_init();
    vyxmp_global_set_inject_callback(record_inject);
    HostMsgLog *log = host_msg_log_create();
    VezArazaPlayer *mp = vyxmp_create(host_msg_loop);
    vyxmp_set_weak_thiz(mp, log);
    FFPlayer *ffp = mp->ffplayer;
    HostVoutConfig vcfg;
    SDL_VoutHost_DefaultConfig(&vcfg);
    SDL_Vout *vout = SDL_VoutHost_Create(&vcfg);
    ffp->vout = vout;
    ffp->pipeline = ffpipeline_create_host(nullptr);
    vyxmp_set_inject_opaque(mp, mp);
    vyxmp_set_option(mp, 2, "threads", GetParam());

    ASSERT_EQ(vyxmp_set_data_source(mp, morvu::test::fixture("sei.ts").c_str()), 0);
    ASSERT_EQ(vyxmp_prepare_async(mp), 0);
    HostMsgRecord rec;
    EXPECT_GE(host_msg_log_wait_for(log, FFP_MSG_COMPLETED, 0, 20000, &rec), 0);
    EXPECT_GE(SDL_VoutHost_GetDisplayCount(vout), 70);

    vyxmp_stop(mp);
    vyxmp_shutdown(mp);
    vyxmp_dec_ref_p(&mp);
    host_msg_log_wait_loops_ended(log, 1, 10000);
    host_msg_log_free(log);
    vyxmp_global_set_inject_callback(nullptr);

    std::lock_guard<std::mutex> lock(g_mutex);
    // Three access units carry the text; it goes with the next picture the
    // decoder outputs, and the display reports it for key frames. With the
    // fixture's B-frames only the first key frame is that picture.
    ASSERT_GE(g_texts.size(), 1u);
    ASSERT_LE(g_texts.size(), 3u);
    for (const auto &t : g_texts)
        EXPECT_EQ(t, "1600000000000123");
}

INSTANTIATE_TEST_SUITE_P(Threads, SeiPlayback, ::testing::Values("1", "2", "4", "auto"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) + "_threads";
                         });

}  // namespace
