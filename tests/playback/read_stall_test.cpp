// The read loop facing a demuxer that fails again and again without
// moving: this test links with --wrap=av_read_frame, and the wrapper, once
// armed and past a few real packets, answers every call with one error
// without reading. A lasting error ends the play with that error in
// bounded time; try-again answers, however many, stay temporary and the
// play goes on once reading works again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "fixtures.hpp"
#include "session.hpp"

namespace {

std::atomic<int> g_error{0};        // the error to answer with, 0: pass every call through
std::atomic<int> g_after{0};        // real packets still to read before answering with it
std::atomic<int> g_fail_calls{-1};  // failing answers left, -1: without end
std::atomic<int> g_failed{0};       // failing answers given

void arm(int error, int after_packets, int fail_calls)
{
    g_failed = 0;
    g_after = after_packets;
    g_fail_calls = fail_calls;
    g_error = error;
}

}  // namespace

extern "C" int __real_av_read_frame(AVFormatContext *s, AVPacket *pkt);
extern "C" int __wrap_av_read_frame(AVFormatContext *s, AVPacket *pkt)
{
    const int error = g_error.load();
    if (error && g_after.load() <= 0 && g_fail_calls.load() != 0) {
        if (g_fail_calls.load() > 0)
            g_fail_calls--;
        g_failed++;
        return error;
    }
    int ret = __real_av_read_frame(s, pkt);
    if (ret >= 0 && error)
        g_after--;
    return ret;
}

namespace {

using morvu::test::Session;

constexpr int kArmAfterPackets = 20;

struct StallCase {
    const char *name;
    int error;
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class LastingReadError : public ::testing::TestWithParam<StallCase> {};

TEST_P(LastingReadError, EndsThePlayWithIt)
{
    const StallCase &c = GetParam();
    arm(c.error, kArmAfterPackets, -1);
    Session s(morvu::test::fixture("av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord err;
    // Without the rule the read loop would retry for ever: no end at all.
    ASSERT_TRUE(s.wait_for(FFP_MSG_ERROR, 20000, &err)) << "the repeated error did not end the play";
    EXPECT_EQ(err.arg1, c.error);
    EXPECT_LT(s.index_of(FFP_MSG_COMPLETED), 0);
    EXPECT_GT(g_failed.load(), 1);
    s.finish();
    arm(0, 0, -1);
}

INSTANTIATE_TEST_SUITE_P(Errors, LastingReadError,
                         ::testing::Values(StallCase{"enomem", AVERROR(ENOMEM)}, StallCase{"eio", AVERROR(EIO)}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

TEST(TemporaryReadError, RepeatedTryAgainThenRecoveringPlaysToTheEnd)
{
    // Far more try-again answers than a lasting error is allowed, spread
    // over a while (the loop waits between them).
    constexpr int kTryAgain = 100;
    arm(AVERROR(EAGAIN), kArmAfterPackets, kTryAgain);
    Session s(morvu::test::fixture("av.mp4"));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 20000)) << "the play did not go on after the try-again answers";
    EXPECT_LT(s.index_of(FFP_MSG_ERROR), 0);
    EXPECT_EQ(g_failed.load(), kTryAgain);
    EXPECT_GE(vyxmp_get_current_position(s.mp), 2400) << "played to the end (3 s)";
    s.finish();
    arm(0, 0, -1);
}

}  // namespace
