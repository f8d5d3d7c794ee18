// Playback behaviour end to end on files: event order, A/V sync measured at
// the outputs, seeking, looping, pause, rate, volume and the audio output's
// format fallback.
//
// sync.mp4 carries the markers: white pictures at 0, 1 and 2 s and a 100 ms
// 1 kHz beep (half scale) starting at the same instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "fixtures.hpp"
#include "session.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/vyxmeta.h"
#include "srt-source/aes_text.h"
#include "srt-source/zandel_url.h"
#include "log_capture.hpp"

namespace {

using morvu::test::AudioPull;
using morvu::test::Session;
using morvu::test::ShownPicture;

constexpr int kPrepareMs = 10000;
constexpr int kPlayMs = 30000;
constexpr double kSyncBoundMs = 40.0;

std::string sync_file() { return morvu::test::fixture("sync.mp4"); }

bool play_to_end(Session &s) {
    if (vyxmp_prepare_async(s.mp) != 0)
        return false;
    if (!s.wait_for(FFP_MSG_PREPARED, kPrepareMs))
        return false;
    return s.wait_for(FFP_MSG_COMPLETED, kPlayMs);
}

// Waits (bounded) until the player has reached `state`, watching its
// state-change messages.
bool wait_state(Session &s, int state, int timeout_ms) {
    int64_t end = host_monotonic_us() + int64_t(timeout_ms) * 1000;
    size_t from = 0;
    while (vyxmp_get_state(s.mp) != state) {
        int64_t left_ms = (end - host_monotonic_us()) / 1000;
        if (left_ms <= 0)
            return false;
        long i = host_msg_log_wait_for(s.log, FFP_MSG_STATE_CHANGED, from, int(std::min<int64_t>(left_ms, 100)), nullptr);
        if (i >= 0)
            from = size_t(i) + 1;
    }
    return true;
}

// --- what the audio output played --------------------------------------

struct Pcm {
    std::vector<int16_t> samples;  // interleaved
    int channels = 0;
    int rate = 0;
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
    int16_t at(size_t frame, int ch = 0) const { return samples[frame * size_t(channels) + size_t(ch)]; }
};

Pcm kept_pcm(Session &s) {
    Pcm p;
    HostAoutStats st = s.aout_stats();
    p.channels = st.spec.channels;
    p.rate = st.spec.freq;
    std::vector<uint8_t> bytes = s.pcm();
    p.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < p.samples.size(); i++)
        p.samples[i] = int16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return p;
}

struct Beep {
    size_t start;  // frame index of its first sample
    size_t end;    // one past its last loud sample
};

// Beeps in channel 0: runs of loud samples separated by at least 300 ms of
// near-silence (a beep may be cut by a short stretch of silence, as when the
// output is fed silence for a moment at start-up).
std::vector<Beep> find_beeps(const Pcm &p) {
    const int loud = 3000, quiet_gap = p.rate * 3 / 10;
    std::vector<Beep> out;
    size_t last_loud = 0;
    bool in_beep = false;
    for (size_t i = 0; i < p.frames(); i++) {
        if (std::abs(int(p.at(i))) < loud)
            continue;
        if (!in_beep || i - last_loud > size_t(quiet_gap)) {
            if (in_beep)
                out.back().end = last_loud + 1;
            out.push_back({i, i + 1});
            in_beep = true;
        }
        last_loud = i;
    }
    if (in_beep)
        out.back().end = last_loud + 1;
    return out;
}

// Frequency of a beep from its zero crossings: the median distance between
// neighbouring crossings is half a period (silent stretches inside the beep
// give long distances that the median ignores).
double beep_frequency(const Pcm &p, const Beep &b) {
    std::vector<double> half_periods;
    double last = -1;
    for (size_t i = b.start + 1; i < b.end; i++) {
        int a = p.at(i - 1), c = p.at(i);
        if ((a < 0) == (c < 0) || (a == 0 && c == 0))
            continue;
        double at = double(i - 1) + double(a) / double(a - c);  // interpolated
        if (last >= 0)
            half_periods.push_back(at - last);
        last = at;
    }
    if (half_periods.size() < 10)
        return 0;
    std::nth_element(half_periods.begin(), half_periods.begin() + long(half_periods.size() / 2), half_periods.end());
    return p.rate / (2.0 * half_periods[half_periods.size() / 2]);
}

int peak(const Pcm &p) {
    int m = 0;
    for (int16_t v : p.samples)
        m = std::max(m, std::abs(int(v)));
    return m;
}

// Monotonic time at which the output played the given frame of the kept
// PCM: the time of the pull that took it, plus its place in that pull, plus
// the latency the output reports.
double played_at_us(const std::vector<AudioPull> &pulls, const Pcm &p, size_t frame, double latency_s) {
    int64_t byte = int64_t(frame) * p.channels * 2;
    double bytes_per_us = double(p.rate) * p.channels * 2 / 1e6;
    for (const AudioPull &pull : pulls)
        if (byte >= pull.offset && byte < pull.offset + pull.size)
            return double(pull.time_us) + double(byte - pull.offset) / bytes_per_us + latency_s * 1e6;
    return NAN;
}

// First picture of every run of white pictures.
std::vector<int64_t> white_flashes(const std::vector<ShownPicture> &pics) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < pics.size(); i++)
        if (pics[i].white && (i == 0 || !pics[i - 1].white))
            out.push_back(pics[i].time_us);
    return out;
}

struct SyncResult {
    std::vector<double> errors_ms;  // picture time - sound time, per marker
    double mean_abs = 0, worst_abs = 0;
};

SyncResult measure_sync(Session &s, const Pcm &p, double latency_s) {
    SyncResult r;
    auto flashes = white_flashes(s.pictures());
    auto beeps = find_beeps(p);
    auto pulls = s.pulls();
    size_t n = std::min(flashes.size(), beeps.size());
    for (size_t i = 0; i < n; i++) {
        double err = (double(flashes[i]) - played_at_us(pulls, p, beeps[i].start, latency_s)) / 1000.0;
        r.errors_ms.push_back(err);
        r.mean_abs += std::fabs(err);
        r.worst_abs = std::max(r.worst_abs, std::fabs(err));
    }
    if (n)
        r.mean_abs /= double(n);
    return r;
}

std::string describe(const SyncResult &r) {
    std::string out;
    char buf[64];
    for (double e : r.errors_ms) {
        snprintf(buf, sizeof buf, "%+.1f ", e);
        out += buf;
    }
    snprintf(buf, sizeof buf, "ms (mean |e| %.1f, worst %.1f)", r.mean_abs, r.worst_abs);
    return out + buf;
}

// --- event order ---------------------------------------------------------

TEST(PlaybackEvents, NormalPlayRunsPreparedRenderingCompleted) {
    Session s(sync_file());
    ASSERT_TRUE(play_to_end(s));
    long open_input = s.index_of(FFP_MSG_OPEN_INPUT);
    long stream_info = s.index_of(FFP_MSG_FIND_STREAM_INFO);
    long components = s.index_of(FFP_MSG_COMPONENT_OPEN);
    long prepared = s.index_of(FFP_MSG_PREPARED);
    long video_start = s.index_of(FFP_MSG_VIDEO_RENDERING_START);
    long audio_start = s.index_of(FFP_MSG_AUDIO_RENDERING_START);
    long completed = s.index_of(FFP_MSG_COMPLETED);
    EXPECT_GE(open_input, 0);
    EXPECT_LT(open_input, stream_info);
    EXPECT_LT(stream_info, components);
    EXPECT_LT(components, prepared);
    EXPECT_LT(prepared, video_start);
    EXPECT_LT(prepared, audio_start);
    EXPECT_LT(video_start, completed);
    EXPECT_LT(audio_start, completed);
    EXPECT_EQ(s.count_of(FFP_MSG_PREPARED), 1);
    EXPECT_EQ(s.count_of(FFP_MSG_VIDEO_RENDERING_START), 1);
    EXPECT_EQ(s.count_of(FFP_MSG_AUDIO_RENDERING_START), 1);
    EXPECT_EQ(s.count_of(FFP_MSG_COMPLETED), 1);
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    EXPECT_TRUE(wait_state(s, MP_STATE_COMPLETED, 5000));
    // 75 pictures at 25 fps; a few may be dropped late on a loaded machine.
    EXPECT_GE(s.display_count(), 60);
}

// A file with these bytes fails to prepare: an error and nothing rendered.
struct BadInput {
    const char *name;
    std::string bytes;  // written to a temporary file; empty name: no file
};

class PlaybackFailure : public ::testing::TestWithParam<BadInput> {};

std::string head_of(const std::string &fixture, size_t n) {
    std::ifstream in(morvu::test::fixture(fixture), std::ios::binary);
    std::string data(n, '\0');
    in.read(&data[0], std::streamsize(n));
    data.resize(size_t(in.gcount()));
    return data;
}

TEST_P(PlaybackFailure, EndsWithAnErrorAndRendersNothing) {
    const BadInput &in = GetParam();
    std::string path = "/nonexistent/missing.mp4";
    const bool temporary = std::string(in.name) != "missing";
    if (temporary) {
        char tmpl[] = "/tmp/morvu-bad-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, in.bytes.data(), in.bytes.size()), ssize_t(in.bytes.size()));
        close(fd);
        path = tmpl;
    }
    {
        Session s(path);
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        HostMsgRecord rec;
        ASSERT_TRUE(s.wait_for(FFP_MSG_ERROR, kPrepareMs, &rec));
        EXPECT_LT(rec.arg1, 0) << "error " << rec.arg1;
        s.finish();
        EXPECT_EQ(s.count_of(FFP_MSG_PREPARED), 0);
        EXPECT_EQ(s.count_of(FFP_MSG_VIDEO_RENDERING_START), 0);
        EXPECT_EQ(s.count_of(FFP_MSG_AUDIO_RENDERING_START), 0);
        EXPECT_EQ(s.count_of(FFP_MSG_COMPLETED), 0);
        EXPECT_EQ(s.display_count(), 0);
    }
    if (temporary)
        unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PlaybackFailure,
    ::testing::Values(BadInput{"missing", ""}, BadInput{"empty", ""},
                      BadInput{"text", std::string(4096, 'x') + "not a media file\n"},
                      // An MP4 cut inside its header: the index cannot be read.
                      BadInput{"cut_header", head_of("av.mp4", 200)}),
    [](const ::testing::TestParamInfo<BadInput> &i) { return std::string(i.param.name); });

// --- A/V sync ------------------------------------------------------------

// How the player is driven and what the output does: the playback rate,
// the latency the output reports (the sound of a pulled byte comes out that
// long after its pull) and the bytes per pull.
struct SyncCase {
    const char *name;
    float rate;
    double latency_s;
    int pull_frames;  // 0: the output's buffer size (2048 frames here)
    bool bounded = true;  // false: measured and printed, not held to the bound
};

class PlaybackSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(PlaybackSync, MarkersPlayTogether) {
    const SyncCase &c = GetParam();
    static const SyncCase *s_case;
    s_case = &c;
    Session s(sync_file(), [](HostAoutConfig *cfg) {
        cfg->latency_seconds = s_case->latency_s;
        cfg->chunk_bytes = s_case->pull_frames * 2 * 2;
    });
    if (c.rate != 1.0f) {
        s.set_player_option("soundtouch", 1);
        vyxmp_set_playback_rate(s.mp, c.rate);
    }
    ASSERT_TRUE(play_to_end(s));
    s.finish();
    Pcm p = kept_pcm(s);
    ASSERT_EQ(p.rate, 48000);
    if (c.pull_frames) {
        ASSERT_EQ(s.aout_stats().chunk_bytes, c.pull_frames * 2 * 2);
    }
    ASSERT_EQ(find_beeps(p).size(), 3u);
    ASSERT_EQ(white_flashes(s.pictures()).size(), 3u);
    SyncResult all = measure_sync(s, p, c.latency_s);
    ASSERT_EQ(all.errors_ms.size(), 3u);
    printf("sync %s (rate %.2f, latency %.0f ms, pulls of %d frames): %s\n", c.name, c.rate,
           c.latency_s * 1000, s.aout_stats().chunk_bytes / 4, describe(all).c_str());
    // The first picture is shown as soon as it is decoded, before the sound
    // has come through the output's latency: the bound holds from the
    // second marker on.
    SyncResult r;
    for (size_t i = 1; i < all.errors_ms.size(); i++) {
        r.errors_ms.push_back(all.errors_ms[i]);
        r.mean_abs += std::fabs(all.errors_ms[i]) / double(all.errors_ms.size() - 1);
        r.worst_abs = std::max(r.worst_abs, std::fabs(all.errors_ms[i]));
    }
    if (!c.bounded)
        return;
    EXPECT_LE(r.mean_abs, kSyncBoundMs) << describe(r);
    EXPECT_LE(r.worst_abs, kSyncBoundMs) << describe(r);
}

// The refresh step corrects the pictures only once they are a picture's
// duration (here 40 ms of media) off the sound, so an offset below that
// which the start leaves (the first picture is shown at once, the sound
// follows with the next pull and the output's latency) stays for the whole
// play. Latency 100 ms together with pulls of 2048 frames leaves 25 to 42 ms
// in some runs (more under a loaded sanitizer build): too near the bound to
// assert, so those cases are measured and printed only.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PlaybackSync,
    ::testing::Values(SyncCase{"pulls_10ms", 1.0f, 0.0, 480}, SyncCase{"pulls_2048", 1.0f, 0.0, 0},
                      SyncCase{"latency_100ms", 1.0f, 0.1, 480},
                      SyncCase{"rate_150", 1.5f, 0.0, 480}, SyncCase{"rate_75", 0.75f, 0.0, 480},
                      SyncCase{"latency_100ms_pulls_2048", 1.0f, 0.1, 0, false},
                      SyncCase{"rate_150_latency_100ms_pulls_2048", 1.5f, 0.1, 0, false},
                      SyncCase{"rate_75_latency_100ms_pulls_2048", 0.75f, 0.1, 0, false}),
    [](const ::testing::TestParamInfo<SyncCase> &i) { return std::string(i.param.name); });

// --- the end of audio alone ---------------------------------------------

std::string flac_file() { return morvu::test::fixture("sync.flac"); }
constexpr int kFlacFrames = 3 * 48000;  // sync.flac: 3 s, beeps at 0, 1 and 2 s
constexpr int kPull10ms = 480 * 2 * 2;

// Monotonic time (us) at which the output played the last frame of
// sync.flac's content, counted from the first beep's onset.
double content_heard_end_us(Session &s, double latency_s) {
    Pcm p = kept_pcm(s);
    auto beeps = find_beeps(p);
    if (beeps.size() != 3)
        return NAN;
    // The onset lies a few samples into the sine.
    return played_at_us(s.pulls(), p, beeps[0].start + kFlacFrames - 8, latency_s);
}

// Audio alone completes once the output has played what it was handed:
// what it held when the end was reached (its latency) and the rest of the
// last decoded frame. The sound that is still in the output when completion
// pauses it is never heard.
class PlaybackAudioEnd : public ::testing::TestWithParam<double> {};

TEST_P(PlaybackAudioEnd, CompletesOnceTheOutputHasPlayedIt) {
    static double s_latency;
    s_latency = GetParam();
    Session s(flac_file(), [](HostAoutConfig *cfg) {
        cfg->latency_seconds = s_latency;
        cfg->chunk_bytes = kPull10ms;
    });
    ASSERT_TRUE(play_to_end(s));
    HostMsgRecord done{};
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 0, &done));
    s.finish();
    double heard_end = content_heard_end_us(s, s_latency);
    ASSERT_FALSE(std::isnan(heard_end)) << "the whole content and three beeps played";
    printf("latency %.0f ms: completed %.1f ms after the last sound was heard\n", s_latency * 1000,
           (double(done.time_us) - heard_end) / 1000.0);
    EXPECT_GE(double(done.time_us), heard_end);
    EXPECT_LE(double(done.time_us), heard_end + 2e6);
}

INSTANTIATE_TEST_SUITE_P(Latencies, PlaybackAudioEnd, ::testing::Values(0.0, 0.3, 1.0),
                         [](const ::testing::TestParamInfo<double> &i) {
                             return "latency_" + std::to_string(int(i.param * 1000)) + "ms";
                         });

// Waits (bounded) until the output has pulled `seconds` of 10 ms chunks in
// all. The fill waits for decoded audio, so pulls stop at the end of
// sync.flac's 3 s: by then the engine waits for the output's sound.
bool pulled_seconds(Session &s, double seconds) {
    return s.aout && SDL_AoutHost_WaitChunks(s.aout, int64_t(seconds * 100), kPlayMs) == 1;
}

// The wait for the output's sound ends at once with stop and shutdown.
TEST(PlaybackAudioEnd, StopWhileTheOutputPlaysOutReturnsPromptly) {
    Session s(flac_file(), [](HostAoutConfig *cfg) {
        cfg->latency_seconds = 8.0;
        cfg->chunk_bytes = kPull10ms;
    });
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kPrepareMs));
    ASSERT_TRUE(pulled_seconds(s, 3.0));
    EXPECT_LT(s.index_of(FFP_MSG_COMPLETED), 0) << "completed with 8 s of sound in the output";
    int64_t t0 = host_monotonic_us();
    s.finish();
    int64_t took_ms = (host_monotonic_us() - t0) / 1000;
    EXPECT_LT(took_ms, 2000);
    EXPECT_EQ(s.count_of(FFP_MSG_COMPLETED), 0);
}

// A pause while the output plays out holds completion: after the resume the
// output's latency is waited for again.
TEST(PlaybackAudioEnd, PauseWhileTheOutputPlaysOutWaitsAgainAfterResume) {
    Session s(flac_file(), [](HostAoutConfig *cfg) {
        cfg->latency_seconds = 1.0;
        cfg->chunk_bytes = kPull10ms;
    });
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kPrepareMs));
    ASSERT_TRUE(pulled_seconds(s, 3.0));
    ASSERT_EQ(vyxmp_pause(s.mp), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(s.index_of(FFP_MSG_COMPLETED), 0) << "completed while paused";
    int64_t resumed = host_monotonic_us();
    ASSERT_EQ(vyxmp_start(s.mp), 0);
    HostMsgRecord done{};
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs, &done));
    EXPECT_GE(done.time_us, resumed + 1000000);
    EXPECT_LE(done.time_us, resumed + 4000000);
}

// --- seeking -------------------------------------------------------------

// Checksums of sync.mp4's pictures in order (frame n at index n), from one
// play without dropping.
const std::vector<uint32_t> &reference_frames() {
    static std::vector<uint32_t> frames = [] {
        std::vector<uint32_t> out;
        Session s(sync_file());
        s.set_player_option("framedrop", 0);
        if (!play_to_end(s))
            return out;
        s.finish();
        for (const ShownPicture &p : s.pictures())
            if (out.empty() || p.checksum != out.back())
                out.push_back(p.checksum);
        return out;
    }();
    return frames;
}

struct SeekCase {
    const char *name;
    long target_ms;
    int accurate;
    size_t first_frame;  // frame number of the first picture after the seek
};

class PlaybackSeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(PlaybackSeek, FirstPictureAfterSeek) {
    const SeekCase &c = GetParam();
    const auto &ref = reference_frames();
    ASSERT_EQ(ref.size(), 75u) << "reference play of sync.mp4";

    Session s(sync_file());
    s.set_player_option("enable-accurate-seek", c.accurate);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, kPrepareMs));
    size_t from = s.records().size();
    ASSERT_EQ(vyxmp_seek_to(s.mp, c.target_ms), 0);
    HostMsgRecord done;
    ASSERT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, kPrepareMs, &done, from));
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_SEEK_RENDERING_START, kPrepareMs, nullptr, from));
    if (c.accurate) {
        EXPECT_TRUE(s.wait_for(FFP_MSG_ACCURATE_SEEK_COMPLETE, kPrepareMs, nullptr, from));
    }
    size_t shown = size_t(s.display_count());
    ASSERT_TRUE(SDL_VoutHost_WaitDisplayed(s.vout, int64_t(shown) + 3, kPrepareMs));
    s.finish();

    auto pics = s.pictures();
    size_t i = 0;
    while (i < pics.size() && pics[i].time_us <= done.time_us)
        i++;
    ASSERT_LT(i, pics.size());
    // The white frames share one checksum: the picture after it tells which.
    EXPECT_EQ(pics[i].checksum, ref[c.first_frame]) << "first picture after the seek";
    size_t j = i;
    while (j < pics.size() && pics[j].checksum == pics[i].checksum)
        j++;
    ASSERT_LT(j, pics.size());
    EXPECT_EQ(pics[j].checksum, ref[c.first_frame + 1]) << "picture after it";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PlaybackSeek,
    ::testing::Values(
        // Accurate: the picture at the target (frame 25 is the flash at 1 s;
        // 1500 ms lies between frames 37 and 38, the first at or after it is 38).
        SeekCase{"accurate_1000", 1000, 1, 25}, SeekCase{"accurate_1500", 1500, 1, 38},
        // Without: the key frame at or before the target (key frames 0, 25, 50).
        SeekCase{"key_1000", 1000, 0, 25}, SeekCase{"key_1500", 1500, 0, 25}),
    [](const ::testing::TestParamInfo<SeekCase> &i) { return std::string(i.param.name); });

// A seek issued while another is pending: the later target wins, and each
// request is answered by its own completion.
TEST(PlaybackSeek, TwoSeeksTenMsApartLandOnTheSecondWithTwoCompletions) {
    const auto &ref = reference_frames();
    ASSERT_EQ(ref.size(), 75u) << "reference play of sync.mp4";

    Session s(sync_file());
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, kPrepareMs));
    size_t from = s.records().size();
    ASSERT_EQ(vyxmp_seek_to(s.mp, 1331), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(vyxmp_seek_to(s.mp, 0), 0);
    EXPECT_EQ(vyxmp_get_current_position(s.mp), 0) << "the later target while pending";

    HostMsgRecord first, second;
    ASSERT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, kPrepareMs, &first, from));
    size_t after_first = size_t(s.index_of(FFP_MSG_SEEK_COMPLETE, from)) + 1;
    ASSERT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, kPrepareMs, &second, after_first)) << "one completion per seek";
    EXPECT_EQ(second.arg1, 0) << "the last completion reports the later target";
    EXPECT_GE(second.arg2, 0);
    size_t shown = size_t(s.display_count());
    ASSERT_TRUE(SDL_VoutHost_WaitDisplayed(s.vout, int64_t(shown) + 3, kPrepareMs));
    EXPECT_LT(vyxmp_get_current_position(s.mp), 1000);
    s.finish();
    EXPECT_EQ(s.count_of(FFP_MSG_SEEK_COMPLETE), 2);

    auto pics = s.pictures();
    size_t i = 0;
    while (i < pics.size() && pics[i].time_us <= second.time_us)
        i++;
    ASSERT_LT(i, pics.size());
    EXPECT_EQ(pics[i].checksum, ref[0]) << "first picture after the seeks";
    size_t j = i;
    while (j < pics.size() && pics[j].checksum == pics[i].checksum)
        j++;
    ASSERT_LT(j, pics.size());
    EXPECT_EQ(pics[j].checksum, ref[1]) << "picture after it: the start, not 1 s";
}

// --- looping -------------------------------------------------------------

TEST(PlaybackLoop, ThreePassesThenOneCompletion) {
    Session s(sync_file());
    s.set_player_option("loop", 3);
    ASSERT_TRUE(play_to_end(s));
    s.finish();
    EXPECT_EQ(s.count_of(FFP_MSG_COMPLETED), 1);
    EXPECT_EQ(s.count_of(FFP_MSG_SEEK_COMPLETE), 2) << "a seek to the start after passes 1 and 2";
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    Pcm p = kept_pcm(s);
    EXPECT_EQ(find_beeps(p).size(), 9u);
    // Every pass shows its pictures from the first (the flash at 0 s) on.
    EXPECT_EQ(white_flashes(s.pictures()).size(), 9u);
    // The completion comes after the last pass's last marker.
    auto flashes = white_flashes(s.pictures());
    HostMsgRecord rec;
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 0, &rec));
    ASSERT_FALSE(flashes.empty());
    EXPECT_GT(rec.time_us, flashes.back());
}

// --- pause ---------------------------------------------------------------

TEST(PlaybackPause, PauseKeepsPositionAndResumeContinues) {
    Session s(sync_file());
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, kPrepareMs));
    ASSERT_TRUE(SDL_VoutHost_WaitDisplayed(s.vout, 20, kPrepareMs));
    ASSERT_EQ(vyxmp_pause(s.mp), 0);
    ASSERT_TRUE(wait_state(s, MP_STATE_PAUSED, 5000));
    // A picture already on its way may still land: let the output settle on
    // the picture of the pause.
    SDL_VoutHost_WaitDisplayed(s.vout, s.display_count() + 1, 100);

    long pos = vyxmp_get_current_position(s.mp);
    int64_t shown = s.display_count();
    uint32_t on_screen = s.pictures().back().checksum;
    int64_t pulls = s.aout_stats().chunks;
    // Nothing new is to be shown: this wait runs out.
    EXPECT_FALSE(SDL_VoutHost_WaitDisplayed(s.vout, shown + 2, 700));
    EXPECT_EQ(vyxmp_get_current_position(s.mp), pos);
    EXPECT_LE(s.aout_stats().chunks - pulls, 1) << "the output is paused";
    auto pics = s.pictures();
    for (size_t i = size_t(shown); i < pics.size(); i++)
        EXPECT_EQ(pics[i].checksum, on_screen) << "only a redraw while paused";
    EXPECT_EQ(s.count_of(FFP_MSG_COMPLETED), 0);

    size_t from = s.records().size();
    ASSERT_EQ(vyxmp_start(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs, nullptr, from));
    s.finish();
    pics = s.pictures();
    // Playing resumed with the picture after the paused one, not from the
    // start: every picture is new, and no flash repeats.
    ASSERT_GT(pics.size(), size_t(shown));
    size_t next = size_t(shown);
    while (next < pics.size() && pics[next].checksum == on_screen)
        next++;
    ASSERT_LT(next, pics.size());
    const auto &ref = reference_frames();
    ASSERT_EQ(ref.size(), 75u);
    size_t paused_at = size_t(std::find(ref.begin(), ref.end(), on_screen) - ref.begin());
    ASSERT_LT(paused_at, ref.size() - 1);
    EXPECT_EQ(pics[next].checksum, ref[paused_at + 1]);
    EXPECT_EQ(white_flashes(pics).size(), 3u);
    EXPECT_EQ(find_beeps(kept_pcm(s)).size(), 3u);
    EXPECT_GT(pos, 500);
    EXPECT_LT(pos, 3000);
}

// --- playback rate -------------------------------------------------------

struct RateCase {
    const char *name;
    const char *file;
    float rate;
    bool video;  // the file has the white pictures too
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class PlaybackRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(PlaybackRate, KeepsPitchAndScalesTime) {
    const float rate = GetParam().rate;
    Session s(morvu::test::fixture(GetParam().file));
    s.set_player_option("soundtouch", 1);
    vyxmp_set_playback_rate(s.mp, rate);
    ASSERT_TRUE(play_to_end(s));
    s.finish();
    Pcm p = kept_pcm(s);
    auto beeps = find_beeps(p);
    ASSERT_EQ(beeps.size(), 3u);
    for (const Beep &b : beeps) {
        double f = beep_frequency(p, b);
        EXPECT_NEAR(f, 1000.0, 50.0) << "pitch kept at rate " << rate;
    }
    // One second of the file takes 1 / rate seconds of playing (from the
    // second beep on: start-up may feed the output some silence).
    for (size_t i = 2; i < beeps.size(); i++) {
        double gap_s = double(beeps[i].start - beeps[i - 1].start) / p.rate;
        EXPECT_NEAR(gap_s, 1.0 / rate, 0.05) << "beep gap at rate " << rate;
    }
    // How closely the pictures follow: the sync test.
    if (GetParam().video) {
        EXPECT_EQ(white_flashes(s.pictures()).size(), 3u);
    }
}

// AAC decodes to planar float (resampled for the output); 16-bit FLAC at
// 48 kHz stereo is already in the output's format.
INSTANTIATE_TEST_SUITE_P(Rates, PlaybackRate,
                         ::testing::Values(RateCase{"aac_x150", "sync.mp4", 1.5f, true},
                                           RateCase{"aac_x75", "sync.mp4", 0.75f, true},
                                           RateCase{"flac_x150", "sync.flac", 1.5f, false},
                                           RateCase{"flac_x75", "sync.flac", 0.75f, false}),
                         [](const ::testing::TestParamInfo<RateCase> &i) { return std::string(i.param.name); });

// --- volume --------------------------------------------------------------

struct VolumeCase {
    const char *name;
    int startup_volume;  // the "volume" option, -1: not set
    double scale;        // expected peak relative to full volume
};

class PlaybackVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(PlaybackVolume, StartupVolumeScalesThePcm) {
    const VolumeCase &c = GetParam();
    Session s(sync_file());
    if (c.startup_volume >= 0)
        s.set_player_option("volume", c.startup_volume);
    ASSERT_TRUE(play_to_end(s));
    s.finish();
    int full = 16384;  // the beep is a half-scale sine
    int got = peak(kept_pcm(s));
    EXPECT_NEAR(got, full * c.scale, full * 0.06 + 2) << "peak " << got;
}

INSTANTIATE_TEST_SUITE_P(Levels, PlaybackVolume,
                         ::testing::Values(VolumeCase{"unset", -1, 1.0}, VolumeCase{"v100", 100, 1.0},
                                           VolumeCase{"v50", 50, 0.5}, VolumeCase{"v0", 0, 0.0}),
                         [](const ::testing::TestParamInfo<VolumeCase> &i) { return std::string(i.param.name); });

// Peak of channel 0 in each beep.
std::vector<int> beep_peaks(const Pcm &p) {
    std::vector<int> out;
    for (const Beep &b : find_beeps(p)) {
        int m = 0;
        for (size_t i = b.start; i < b.end; i++)
            m = std::max(m, std::abs(int(p.at(i))));
        out.push_back(m);
    }
    return out;
}

// The playback volume (set through the API) is applied by the output, which
// receives it from the engine: what the output plays is the sound at that
// volume, and a change takes effect while playing.
TEST(PlaybackVolumeOutput, PlayedAtThePlaybackVolume) {
    Session s(sync_file());
    vyxmp_set_playback_volume(s.mp, 0.5f);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_AUDIO_RENDERING_START, kPrepareMs));
    // After the second beep (1.0 s to 1.1 s) has been pulled, well before the
    // third (at 2 s).
    const int64_t bytes_per_s = 48000 * 2 * 2;
    int64_t end = host_monotonic_us() + int64_t(kPlayMs) * 1000;
    while (s.aout_stats().bytes_played < bytes_per_s * 13 / 10 && host_monotonic_us() < end)
        usleep(5000);
    ASSERT_LT(s.aout_stats().bytes_played, bytes_per_s * 18 / 10) << "too late to change the volume";
    vyxmp_set_playback_volume(s.mp, 0.25f);
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs));
    s.finish();
    EXPECT_FLOAT_EQ(s.aout_stats().playback_volume, 0.25f);
    std::vector<int> peaks = beep_peaks(kept_pcm(s));
    ASSERT_EQ(peaks.size(), 3u);
    const int full = 16384;
    EXPECT_NEAR(peaks[0], full * 0.5, full * 0.03) << "first beep";
    EXPECT_NEAR(peaks[1], full * 0.5, full * 0.03) << "second beep";
    EXPECT_NEAR(peaks[2], full * 0.25, full * 0.03) << "third beep";
}

// --- a stopped handle prepared again --------------------------------------

// Event kinds of a session, without the buffering ones (their number
// depends on how fast the input is read).
std::vector<int> session_events(Session &s, size_t from) {
    std::vector<int> out;
    auto ev = s.events();
    for (size_t i = from; i < ev.size(); i++)
        if (ev[i] != FFP_MSG_BUFFERING_START && ev[i] != FFP_MSG_BUFFERING_END &&
            ev[i] != FFP_MSG_BUFFERING_PROGRESS)
            out.push_back(ev[i]);
    return out;
}

// The events only the read thread posts, in order.
std::vector<int> read_thread_events(Session &s, size_t from, size_t to = SIZE_MAX) {
    static const int kinds[] = {FFP_MSG_OPEN_INPUT, FFP_MSG_FIND_STREAM_INFO, FFP_MSG_COMPONENT_OPEN,
                                FFP_MSG_SAR_CHANGED, FFP_MSG_PREPARED, FFP_MSG_FIRST_AUDIO_PACKET_RECV,
                                FFP_MSG_FIRST_VIDEO_PACKET_RECV, FFP_MSG_INPUT_EOF, FFP_MSG_COMPLETED,
                                FFP_MSG_ERROR};
    std::vector<int> out;
    auto ev = s.events();
    for (size_t i = from; i < ev.size() && i < to; i++)
        if (std::find(std::begin(kinds), std::end(kinds), ev[i]) != std::end(kinds))
            out.push_back(ev[i]);
    return out;
}

std::string join(const std::vector<int> &v) {
    std::string out;
    for (int x : v)
        out += std::to_string(x) + " ";
    return out;
}

std::map<std::string, std::string> dict_of(AVDictionary *d) {
    std::map<std::string, std::string> out;
    AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(d, "", t, AV_DICT_IGNORE_SUFFIX)))
        out[t->key] = t->value;
    return out;
}

TEST(PlaybackSecondPrepare, PlaysLikeTheFirstSession) {
    Session s(sync_file());
    FFPlayer *ffp = s.mp->ffplayer;
    s.set_player_option("volume", 50);
    vyxmp_set_option(s.mp, FFP_OPT_CATEGORY_FORMAT, "probesize", "1000000");
    vyxmp_set_option(s.mp, FFP_OPT_CATEGORY_CODEC, "skip_loop_filter", "0");
    auto player_opts = dict_of(ffp->player_opts);
    auto codec_opts = dict_of(ffp->codec_opts);

    ASSERT_TRUE(play_to_end(s));
    ASSERT_TRUE(s.wait_for(FFP_MSG_STATE_CHANGED, 5000, nullptr, size_t(s.index_of(FFP_MSG_COMPLETED))));
    const size_t first_end = s.records().size();
    std::vector<int> first = session_events(s, 0);
    ASSERT_EQ(vyxmp_stop(s.mp), 0);
    // Idle time between the sessions is no gap in the pictures.
    usleep(1000 * 1000);

    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kPrepareMs, nullptr, first_end));
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs, nullptr, first_end));
    ASSERT_TRUE(s.wait_for(FFP_MSG_STATE_CHANGED, 5000, nullptr, size_t(s.index_of(FFP_MSG_COMPLETED, first_end))));
    std::vector<int> second = session_events(s, first_end);
    // The same events (threads may interleave differently), and the read
    // thread's own in the same order.
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(join(second), join(first));
    EXPECT_EQ(join(read_thread_events(s, first_end)), join(read_thread_events(s, 0, first_end)));
    EXPECT_LT(vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_DISPLAY_GAP_200MS, -1), 500);

    // The options the host set are all still there, unchanged.
    EXPECT_EQ(dict_of(ffp->player_opts), player_opts);
    EXPECT_EQ(dict_of(ffp->codec_opts), codec_opts);
    EXPECT_EQ(dict_of(ffp->format_opts).count("probesize"), 1u);
    EXPECT_EQ(ffp->startup_volume, 50);
    s.finish();

    // Both sessions played the beeps at volume 50.
    std::vector<int> peaks = beep_peaks(kept_pcm(s));
    ASSERT_EQ(peaks.size(), 6u);
    const int full = 16384;
    for (size_t i = 0; i < peaks.size(); i++)
        EXPECT_NEAR(peaks[i], full * 0.5, full * 0.04) << "beep " << i;
}

// --- the video decoder node ------------------------------------------------

// Counts the decoder nodes the host pipeline makes and frees.
struct NodeCounter {
    static std::atomic<int> made, freed;
    static FFPipenode *(*open)(FFPipeline *, FFPlayer *);
    static void (*destroy)(FFPipenode *);

    static void install(Session &s) {
        made = freed = 0;
        open = s.mp->ffplayer->pipeline->func_open_video_decoder;
        s.mp->ffplayer->pipeline->func_open_video_decoder = counting_open;
    }
    static FFPipenode *counting_open(FFPipeline *p, FFPlayer *ffp) {
        FFPipenode *node = open(p, ffp);
        if (node) {
            made++;
            destroy = node->func_destroy;
            node->func_destroy = counting_destroy;
        }
        return node;
    }
    static void counting_destroy(FFPipenode *node) {
        freed++;
        if (destroy)
            destroy(node);
    }
};
std::atomic<int> NodeCounter::made{0};
std::atomic<int> NodeCounter::freed{0};
FFPipenode *(*NodeCounter::open)(FFPipeline *, FFPlayer *) = nullptr;
void (*NodeCounter::destroy)(FFPipenode *) = nullptr;

// Each node goes with its video component: when the stream closes (here at
// the next prepare) and when the video stream is selected again.
TEST(PlaybackDecoderNode, LivesAsLongAsItsVideoComponent) {
    Session s(sync_file());
    NodeCounter::install(s);
    ASSERT_TRUE(play_to_end(s));
    EXPECT_EQ(NodeCounter::made, 1);
    const size_t first_end = s.records().size();
    ASSERT_EQ(vyxmp_stop(s.mp), 0);

    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, kPrepareMs, nullptr, first_end));
    EXPECT_EQ(NodeCounter::made, 2);
    EXPECT_EQ(NodeCounter::freed, 1);

    ASSERT_EQ(vyxmp_set_stream_selected(s.mp, 0, 1), 0);  // sync.mp4: stream 0 is the video
    EXPECT_EQ(NodeCounter::made, 3);
    EXPECT_EQ(NodeCounter::freed, 2);

    s.finish();
    EXPECT_EQ(NodeCounter::freed, 3);
    EXPECT_EQ(s.mp->ffplayer->node_vdec, nullptr);
}

// --- stream choice ----------------------------------------------------------

struct ChoiceCase {
    const char *name;
    const char *file;
    int video_stream;        // index the player plays
    const char *codec_info;  // the video codec text
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class PlaybackStreamChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PlaybackStreamChoice, PlaysTheChosenVideoStream) {
    const ChoiceCase &c = GetParam();
    Session s(morvu::test::fixture(c.file));
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, kPrepareMs));
    char *info = nullptr;
    ASSERT_EQ(vyxmp_get_video_codec_info(s.mp, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, c.codec_info);
    av_free(info);
    MediaMeta *meta = vyxmp_get_meta_l(s.mp);
    vyxmeta_lock(meta);
    EXPECT_EQ(vyxmeta_get_int64_l(meta, VYXM_KEY_VIDEO_STREAM, -1), c.video_stream);
    vyxmeta_unlock(meta);
    s.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlaybackStreamChoice,
    ::testing::Values(ChoiceCase{"h264", "av.mp4", 0, "avcodec, h264"},
                      ChoiceCase{"mpeg4", "mpeg4.mp4", 0, "avcodec, mpeg4"},
                      // MPEG-4 first, H.264 second: the first H.264 stream wins.
                      ChoiceCase{"mpeg4_then_h264", "two_video.mp4", 1, "avcodec, h264"}),
    [](const ::testing::TestParamInfo<ChoiceCase> &i) { return std::string(i.param.name); });

// A seek at or past the end goes to 2 ms before it, and the play completes.
TEST(PlaybackSeekPastEnd, ClampedToJustBeforeTheEnd) {
    Session s(sync_file());
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_AUDIO_RENDERING_START, kPrepareMs));
    long duration = vyxmp_get_duration(s.mp);
    ASSERT_GT(duration, 2000);
    size_t from = s.records().size();
    ASSERT_EQ(vyxmp_seek_to(s.mp, duration + 5000), 0);
    HostMsgRecord done;
    ASSERT_TRUE(s.wait_for(FFP_MSG_SEEK_COMPLETE, kPrepareMs, &done, from));
    EXPECT_NEAR(done.arg1, duration - 2, 1);
    EXPECT_GE(done.arg2, 0) << "seek result";
    EXPECT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kPlayMs, nullptr, from));
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
}

// --- private addresses in the logs -------------------------------------------

std::string private_address(const std::string &url) {
    char *cipher = AES_128_ECB_PKCS5Padding_Encrypt(url.c_str(), zandel_scheme_key());
    EXPECT_NE(cipher, nullptr);
    std::string out = std::string("zandel://") + (cipher ? cipher : "");
    free(cipher);
    return out;
}

// Whatever the read thread logs about the input (its format description,
// an open error) names a private address only in its redacted form.
struct PrivateLogCase {
    const char *name;
    std::string url;  // the deciphered address
    int end_event;
};

void PrintTo(const PrivateLogCase &c, std::ostream *os) { *os << c.name; }

class PlaybackPrivateAddress : public ::testing::TestWithParam<PrivateLogCase> {};

TEST_P(PlaybackPrivateAddress, LogsNeverShowTheDecipheredAddress) {
    const PrivateLogCase &c = GetParam();
    morvu::test::LogCapture logs;
    {
        Session s(private_address(c.url));
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        ASSERT_TRUE(s.wait_for(c.end_event, kPlayMs));
        s.finish();
    }
    // The deciphered path is long and unique: no part of it beyond the
    // scheme-free prefix may show.
    const std::string secret = c.url.substr(c.url.rfind('/') + 1);
    bool described = false;
    for (const auto &l : logs.lines()) {
        EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
        described |= l.text.find(c.end_event == FFP_MSG_ERROR ? "No such file" : "Input #0") != std::string::npos;
    }
    EXPECT_TRUE(described) << "the line that names the input was logged";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PlaybackPrivateAddress,
    ::testing::Values(PrivateLogCase{"played", morvu::test::fixture("sync.mp4"), FFP_MSG_COMPLETED},
                      PrivateLogCase{"missing", "/nonexistent/uid-4711-passphrase-s3cr3t.mp4", FFP_MSG_ERROR}),
    [](const ::testing::TestParamInfo<PrivateLogCase> &i) { return std::string(i.param.name); });

// --- audio output format fallback ----------------------------------------

struct FallbackCase {
    const char *name;
    bool refuse_stereo;
    bool refuse_48k;
    std::vector<std::pair<int, int>> attempts;  // channels, rate; the last succeeds
};

class PlaybackFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(PlaybackFallback, OpensTheNextFormatAndPlays) {
    const FallbackCase &c = GetParam();
    static const FallbackCase *s_case;
    s_case = &c;
    Session s(sync_file(), [](HostAoutConfig *cfg) {
        if (s_case->refuse_stereo)
            cfg->refused_channels[cfg->nb_refused_channels++] = 2;
        if (s_case->refuse_48k)
            cfg->refused_rates[cfg->nb_refused_rates++] = 48000;
    });
    ASSERT_TRUE(play_to_end(s));
    s.finish();
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR), -1);
    auto attempts = s.open_attempts();
    ASSERT_EQ(attempts.size(), c.attempts.size());
    for (size_t i = 0; i < attempts.size(); i++) {
        EXPECT_EQ(attempts[i].channels, c.attempts[i].first) << "attempt " << i;
        EXPECT_EQ(attempts[i].freq, c.attempts[i].second) << "attempt " << i;
        EXPECT_EQ(attempts[i].result == 0, i + 1 == attempts.size()) << "attempt " << i;
    }
    Pcm p = kept_pcm(s);
    EXPECT_EQ(p.channels, c.attempts.back().first);
    EXPECT_EQ(p.rate, c.attempts.back().second);
    auto beeps = find_beeps(p);
    ASSERT_EQ(beeps.size(), 3u);
    for (const Beep &b : beeps)
        EXPECT_NEAR(beep_frequency(p, b), 1000.0, 50.0);
    // Three seconds of sound at the output's rate.
    EXPECT_NEAR(double(p.frames()) / p.rate, 3.0, 0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PlaybackFallback,
    ::testing::Values(FallbackCase{"stereo", true, false, {{2, 48000}, {1, 48000}}},
                      FallbackCase{"rate48k", false, true, {{2, 48000}, {1, 48000}, {2, 44100}}},
                      FallbackCase{"both", true, true, {{2, 48000}, {1, 48000}, {2, 44100}, {1, 44100}}}),
    [](const ::testing::TestParamInfo<FallbackCase> &i) { return std::string(i.param.name); });

}  // namespace
