// Playback end to end through the player handle on the Linux host
// pipeline: a file plays to completion with its events in order.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "session.hpp"

namespace {

using morvu::test::Session;

TEST(Playback, FilePlaysToCompletion) {
    Session s(morvu::test::fixture("av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_PREPARED, 0, 10000, &rec), 0);
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_COMPLETED, 0, 15000, &rec), 0);
    EXPECT_GE(SDL_VoutHost_GetDisplayCount(s.vout), 60);
    EXPECT_LT(s.index_of(FFP_MSG_PREPARED), s.index_of(FFP_MSG_VIDEO_RENDERING_START));
    EXPECT_LT(s.index_of(FFP_MSG_VIDEO_RENDERING_START), s.index_of(FFP_MSG_COMPLETED));
    EXPECT_GE(s.index_of(FFP_MSG_AUDIO_RENDERING_START), 0);
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
}

TEST(Playback, MissingFileEndsWithAnError) {
    Session s("/nonexistent/file.mp4");
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord rec;
    ASSERT_GE(host_msg_log_wait_for(s.log, FFP_MSG_ERROR, 0, 10000, &rec), 0);
    EXPECT_LT(rec.arg1, 0);
}

}  // namespace
