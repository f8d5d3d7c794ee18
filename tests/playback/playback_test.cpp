// Playback end to end through the player handle on the Linux host
// pipeline: a file plays to completion with its events in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "platform/host/host_vout.h"
#include "platform/host/host_pipeline.h"
#include "player/vyxplayer.h"

namespace {

struct Session {
    HostMsgLog *log = host_msg_log_create();
    VezArazaPlayer *mp = nullptr;
    SDL_Vout *vout = nullptr;

    explicit Session(const std::string &url) {
        vyxmp_global_init();
        mp = vyxmp_create(host_msg_loop);
        vyxmp_set_weak_thiz(mp, log);
        FFPlayer *ffp = mp->ffplayer;
        HostVoutConfig vcfg;
        SDL_VoutHost_DefaultConfig(&vcfg);
        vout = SDL_VoutHost_Create(&vcfg);
        ffp->vout = vout;
        HostAoutConfig acfg;
        SDL_AoutHost_DefaultConfig(&acfg);
        acfg.keep_pcm = 1;
        ffp->pipeline = ffpipeline_create_host(&acfg);
        EXPECT_EQ(vyxmp_set_data_source(mp, url.c_str()), 0);
    }
    ~Session() {
        vyxmp_stop(mp);
        vyxmp_shutdown(mp);
        vyxmp_dec_ref_p(&mp);
        host_msg_log_wait_loops_ended(log, 1, 10000);
        host_msg_log_free(log);
    }
    std::vector<int> events() {
        std::vector<HostMsgRecord> recs(host_msg_log_count(log));
        recs.resize(host_msg_log_copy(log, 0, recs.data(), recs.size()));
        std::vector<int> out;
        for (auto &r : recs)
            out.push_back(r.what);
        return out;
    }
};

TEST(Playback, FilePlaysToCompletion) {
    Session s(morvu::test::fixture("av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_PREPARED, 0, 10000, &rec), 0);
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_COMPLETED, 0, 15000, &rec), 0);
    EXPECT_GE(SDL_VoutHost_GetDisplayCount(s.vout), 60);
    auto ev = s.events();
    auto pos = [&](int what) {
        for (size_t i = 0; i < ev.size(); i++)
            if (ev[i] == what)
                return (long)i;
        return -1L;
    };
    EXPECT_LT(pos(FFP_MSG_PREPARED), pos(FFP_MSG_VIDEO_RENDERING_START));
    EXPECT_LT(pos(FFP_MSG_VIDEO_RENDERING_START), pos(FFP_MSG_COMPLETED));
    EXPECT_GE(pos(FFP_MSG_AUDIO_RENDERING_START), 0);
    EXPECT_EQ(pos(FFP_MSG_ERROR), -1);
}

TEST(Playback, MissingFileEndsWithAnError) {
    Session s("/nonexistent/file.mp4");
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_ERROR, 0, 10000, &rec), 0);
    EXPECT_LT(rec.arg1, 0);
}

}  // namespace
