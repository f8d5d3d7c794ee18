// Bad input through the whole player: each generated bad file ends in
// bounded time (twice its length plus a second, from prepare) with the
// outcome its row expects: an error, a clean end (completion before the
// end of the media), or played to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>

#include "fixtures.hpp"
#include "session.hpp"

namespace {

using morvu::test::Session;

enum class Outcome {
    Error,        // FFP_MSG_ERROR
    CleanEnd,     // FFP_MSG_COMPLETED, whatever was played
    PlayedToEnd,  // FFP_MSG_COMPLETED with the position near the length
    Ended,        // either of the first two: it only has to end
};

struct HostileCase {
    const char *name;
    const char *file;        // under the fixture folder
    double length_s;         // of the media the file was made from
    Outcome outcome;
    bool optional;           // skipped when the file is absent
};

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, EndsInBoundedTimeWithTheExpectedOutcome)
{
    const HostileCase &c = GetParam();
    const std::string path = morvu::test::fixture(c.file);
    if (!exists(path)) {
        if (c.optional)
            GTEST_SKIP() << path << " is not generated in this tree";
        FAIL() << "missing fixture " << path;
    }
    const int bound_ms = int(2000 * c.length_s) + 1000;

    Session s(path);
    const int64_t start_us = host_monotonic_us();
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    auto end_seen = [&] { return s.index_of(FFP_MSG_ERROR) >= 0 || s.index_of(FFP_MSG_COMPLETED) >= 0; };
    // Waits a while past the bound (so that a late end is told from a
    // hang), then judges the time the end was reported.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms + 5000);
    while (!end_seen() && std::chrono::steady_clock::now() < give_up)
        s.wait_for(FFP_MSG_COMPLETED, 50);
    ASSERT_TRUE(end_seen()) << c.file << " did not end";
    long position = vyxmp_get_current_position(s.mp);
    s.finish();

    int64_t end_us = 0;
    for (const HostMsgRecord &r : s.records())
        if (!end_us && (r.what == FFP_MSG_ERROR || r.what == FFP_MSG_COMPLETED))
            end_us = r.time_us;
    EXPECT_LE((end_us - start_us) / 1000.0, double(bound_ms)) << "ended too late";

    const bool error = s.index_of(FFP_MSG_ERROR) >= 0;
    const bool completed = s.index_of(FFP_MSG_COMPLETED) >= 0;
    switch (c.outcome) {
    case Outcome::Error:
        EXPECT_TRUE(error) << "expected an error";
        EXPECT_FALSE(completed);
        break;
    case Outcome::CleanEnd:
        EXPECT_TRUE(completed) << "expected a clean end";
        EXPECT_FALSE(error);
        break;
    case Outcome::PlayedToEnd:
        EXPECT_TRUE(completed) << "expected the end";
        EXPECT_FALSE(error);
        EXPECT_GE(position, long(c.length_s * 1000 * 0.8)) << "played to the end";
        break;
    case Outcome::Ended:
        EXPECT_TRUE(error || completed);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileInput,
    ::testing::Values(
        // A video sample size (0x10000000) that an index entry cannot
        // hold: the index ends before that sample, and what comes before it
        // plays to the end.
        HostileCase{"huge_video_sample", "hostile/huge_video_sample.mp4", 3, Outcome::Ended, false},
        HostileCase{"oversized_sample", "hostile/oversized_sample.mp4", 3, Outcome::Ended, true},
        HostileCase{"trun_overflow", "hostile/trun_overflow.mp4", 3, Outcome::Ended, true},
        HostileCase{"bitflip_mp4", "hostile/bitflip.mp4", 3, Outcome::PlayedToEnd, false},
        // The index is cut: what it still describes ends cleanly.
        HostileCase{"moov_cut_mp4", "hostile/moov_cut.mp4", 3, Outcome::CleanEnd, false},
        HostileCase{"flv_tag_size", "hostile/flv_tag_size.flv", 3, Outcome::CleanEnd, false},
        HostileCase{"ts_pids", "hostile/ts_pids.ts", 3, Outcome::CleanEnd, false},
        HostileCase{"adts_junk", "hostile/adts_junk.aac", 3, Outcome::PlayedToEnd, false},
        HostileCase{"mp3_junk", "hostile/mp3_junk.mp3", 3, Outcome::PlayedToEnd, false},
        HostileCase{"flac_junk", "hostile/flac_junk.flac", 2, Outcome::CleanEnd, false},
        // Nothing to decode: the source really ended, the engine completes.
        HostileCase{"flac_no_frames", "hostile/flac_no_frames.flac", 2, Outcome::CleanEnd, false},
        HostileCase{"garbage", "hostile/garbage.bin", 1, Outcome::Error, false},
        HostileCase{"empty", "hostile/empty.mp4", 1, Outcome::Error, false}),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

}  // namespace
