// The SoundTouch wrapper: tempo change at unchanged pitch, output bounded by
// the caller's buffer with the rest delivered later, refused arguments.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "android/audio/soundtouch_wrap.h"

namespace {

constexpr double kToneHz = 440.0;
constexpr short kAmplitude = 8000;
constexpr short kGuard = 0x5a5a;

struct Handle {
    void *h = vyx_soundtouch_create();
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { vyx_soundtouch_destroy(h); }
};

// A sine on every channel, continuing its phase from chunk to chunk.
class Tone {
public:
    Tone(int rate, int channels) : rate_(rate), channels_(channels) {}
    std::vector<short> next(int frames) {
        std::vector<short> v((size_t)frames * channels_);
        for (int i = 0; i < frames; i++, pos_++) {
            short s = (short)std::lround(kAmplitude * std::sin(2 * M_PI * kToneHz * pos_ / rate_));
            for (int c = 0; c < channels_; c++)
                v[(size_t)i * channels_ + c] = s;
        }
        return v;
    }

private:
    int rate_, channels_;
    long pos_ = 0;
};

// Feeds one processor and collects everything it gives out. Every call gets
// a buffer of `capacity` values followed by guard values that must stay
// untouched.
struct Stretcher {
    Handle handle;
    float speed;
    int channels, rate;
    std::vector<short> out;
    long frames_in = 0;
    int calls_filled = 0;  // calls that filled the whole buffer

    Stretcher(float speed_, int channels_, int rate_)
        : speed(speed_), channels(channels_), rate(rate_) {}

    int put(const std::vector<short> &in, int capacity) {
        const int guard = 64;
        std::vector<short> buf((size_t)capacity + guard, kGuard);
        std::copy(in.begin(), in.end(), buf.begin());
        int bytes = vyx_soundtouch_translate(handle.h, buf.data(), speed, 1.0f / speed,
                                             (int)in.size(), 2, channels, rate, capacity);
        EXPECT_GE(bytes, 0);
        if (bytes < 0)
            return bytes;
        EXPECT_LE(bytes, capacity * 2);
        EXPECT_EQ(bytes % (2 * channels), 0);
        for (int i = capacity; i < capacity + guard; i++)
            if (buf[i] != kGuard) {
                ADD_FAILURE() << "value " << i << " beyond the capacity of " << capacity
                              << " was written";
                break;
            }
        out.insert(out.end(), buf.begin(), buf.begin() + bytes / 2);
        frames_in += (long)in.size() / channels;
        if (capacity / channels > 0 && bytes / 2 / channels == capacity / channels)
            calls_filled++;
        return bytes;
    }

    // Takes out what the processor has ready, `capacity` values per call.
    void drain(int capacity) {
        for (int i = 0; i < 100000; i++)
            if (put({}, capacity) <= 0)
                return;
        ADD_FAILURE() << "the processor never ran dry";
    }

    long frames_out() const { return (long)(out.size() / channels); }
    short at(long frame) const { return out[(size_t)frame * channels]; }
};

// First and last frame (channel 0) at more than a quarter of the tone's
// amplitude; {-1, -1} when there is none.
std::pair<long, long> tone_span(const Stretcher &s) {
    long first = -1, last = -1;
    for (long i = 0; i < s.frames_out(); i++)
        if (std::abs(s.at(i)) > kAmplitude / 4) {
            if (first < 0)
                first = i;
            last = i;
        }
    return {first, last};
}

// Dominant frequency from the rising zero crossings of channel 0 in
// [from, to).
double crossing_hz(const Stretcher &s, long from, long to) {
    long crossings = 0;
    for (long i = from + 1; i < to; i++)
        if (s.at(i - 1) < 0 && s.at(i) >= 0)
            crossings++;
    return crossings * (double)s.rate / (double)(to - from);
}

struct TempoCase {
    float speed;
    int channels;
    int rate;
};

class TempoTest : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoTest, ChangesDurationKeepsPitch) {
    const TempoCase c = GetParam();
    Stretcher s(c.speed, c.channels, c.rate);
    Tone tone(c.rate, c.channels);
    const int chunk = 1024;
    const long tone_frames = 3L * c.rate;
    // Slow speeds give out more than they take in: room for that.
    const int capacity = chunk * c.channels * 3;
    for (long done = 0; done < tone_frames; done += chunk)
        s.put(tone.next(chunk), capacity);
    const std::vector<short> silence((size_t)chunk * c.channels, 0);
    for (long done = 0; done < c.rate; done += chunk)
        s.put(silence, capacity);
    s.drain(capacity);

    auto [first, last] = tone_span(s);
    ASSERT_GE(first, 0) << "no tone came out";
    const double expected = tone_frames / c.speed;
    EXPECT_NEAR((double)(last - first + 1), expected, expected * 0.03);

    const long margin = (last - first) / 10;
    EXPECT_NEAR(crossing_hz(s, first + margin, last - margin), kToneHz, kToneHz * 0.02);
}

INSTANTIATE_TEST_SUITE_P(Rates, TempoTest,
                         ::testing::Values(TempoCase{1.5f, 2, 44100}, TempoCase{0.75f, 2, 44100},
                                           TempoCase{1.5f, 1, 48000}, TempoCase{0.75f, 1, 22050},
                                           TempoCase{2.0f, 2, 44100}, TempoCase{1.0f, 2, 44100}),
                         [](const ::testing::TestParamInfo<TempoCase> &info) {
                             return "x" + std::to_string((int)std::lround(info.param.speed * 100)) +
                                    "_" + std::to_string(info.param.channels) + "ch_" +
                                    std::to_string(info.param.rate);
                         });

TEST(SoundTouchWrap, SpeedOneGivesBackWhatWentIn) {
    // At every call the frames given out trail the frames put in by no more
    // than the processor holds (well under a fifth of a second).
    Stretcher s(1.0f, 2, 44100);
    Tone tone(44100, 2);
    const long held_max = 44100 / 5;
    for (int i = 0; i < 200; i++) {
        s.put(tone.next(441), 441 * 2 * 2);
        long held = s.frames_in - s.frames_out();
        ASSERT_GE(held, 0) << "call " << i;
        ASSERT_LE(held, held_max) << "call " << i;
    }
    EXPECT_GT(s.frames_out(), 0);
}

TEST(SoundTouchWrap, DoubleSpeedHalvesEachBlock) {
    // Blocks of 4096 stereo frames at speed 2 come out as about 2048 frames
    // each: what the calls have given out trails half of what went in by no
    // more than the processor holds.
    Stretcher s(2.0f, 2, 44100);
    Tone tone(44100, 2);
    const int blocks = 40;
    const long held_max = 44100 / 5;
    for (int i = 0; i < blocks; i++) {
        s.put(tone.next(4096), 4096 * 2);
        long behind = s.frames_in / 2 - s.frames_out();
        ASSERT_GE(behind, 0) << "block " << i;
        ASSERT_LE(behind, held_max) << "block " << i;
    }
    EXPECT_NEAR((double)s.frames_out() / blocks, 2048.0, 2048 * 0.05);
}

TEST(SoundTouchWrap, CollectsInputBeforeGivingOutput) {
    Stretcher s(1.5f, 2, 44100);
    Tone tone(44100, 2);
    EXPECT_EQ(s.put(tone.next(64), 64 * 2), 0);
    EXPECT_EQ(s.put({}, 64 * 2), 0);
}

struct BoundCase {
    const char *name;
    float speed;
    int chunk_frames;
    int extra_values;  // capacity = input values + extra (odd: half a frame)
};

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, SurplusComesOutLaterUnchanged) {
    // Each processor gets the same input; one hands out everything at once,
    // the other only what fits in a buffer just as large as the input. After
    // draining, both have given out the same samples.
    const BoundCase c = GetParam();
    const int channels = 2, rate = 44100;
    Stretcher wide(c.speed, channels, rate), tight(c.speed, channels, rate);
    Tone tone(rate, channels);
    const int values = c.chunk_frames * channels;
    for (long done = 0; done < 2L * rate; done += c.chunk_frames) {
        auto in = tone.next(c.chunk_frames);
        wide.put(in, values * 8 + 4 * rate * channels);
        tight.put(in, values + c.extra_values);
    }
    EXPECT_GT(tight.calls_filled, 0) << "the buffer never limited the output";
    const long pending = wide.frames_out() - tight.frames_out();
    if (c.speed < 1.0f) {
        EXPECT_GT(pending, 0) << "nothing was left over for later";
    }
    tight.drain(values + c.extra_values);
    wide.drain(values * 8);
    ASSERT_EQ(tight.out.size(), wide.out.size());
    EXPECT_TRUE(tight.out == wide.out) << "samples differ after draining";
}

INSTANTIATE_TEST_SUITE_P(Buffers, BoundTest,
                         ::testing::Values(BoundCase{"slow_1024", 0.75f, 1024, 0},
                                           BoundCase{"slow_odd_300", 0.5f, 300, 1},
                                           BoundCase{"fast_64", 1.5f, 64, 0}),
                         [](const ::testing::TestParamInfo<BoundCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SoundTouchWrap, PartialFrameAtTheEndIsIgnored) {
    Stretcher whole(0.75f, 2, 44100), odd(0.75f, 2, 44100);
    Tone tone(44100, 2);
    for (int i = 0; i < 40; i++) {
        auto in = tone.next(1000);
        whole.put(in, 8000);
        in.push_back(12345);
        odd.put(in, 8001);
    }
    EXPECT_GT(whole.frames_out(), 0);
    EXPECT_TRUE(whole.out == odd.out);
}

TEST(SoundTouchWrap, ClearedProcessorStartsAfresh) {
    // A processor that held a tone and was cleared gives out, for the same
    // input, exactly what a new processor gives out: nothing of the tone
    // comes back.
    Stretcher used(1.5f, 2, 44100), fresh(1.5f, 2, 44100);
    Tone tone(44100, 2);
    for (int i = 0; i < 10; i++)
        used.put(tone.next(1024), 4096 * 4);
    ASSERT_GT(used.frames_out(), 0);
    used.put(tone.next(1024), 4096 * 4);  // leaves input inside
    vyx_soundtouch_clear(used.handle.h);
    used.out.clear();
    Tone other(44100, 2);
    for (int i = 0; i < 20; i++) {
        auto in = other.next(1024);
        used.put(in, 4096 * 4);
        fresh.put(in, 4096 * 4);
    }
    used.drain(4096);
    fresh.drain(4096);
    EXPECT_GT(fresh.frames_out(), 0);
    EXPECT_TRUE(used.out == fresh.out);
}

TEST(SoundTouchWrap, NullHandle) {
    short buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(vyx_soundtouch_translate(nullptr, buf, 1.5f, 1 / 1.5f, 8, 2, 2, 44100, 8), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(buf[i], i + 1);
    vyx_soundtouch_clear(nullptr);
    vyx_soundtouch_destroy(nullptr);
}

TEST(SoundTouchWrap, CreatedAndDestroyedUnused) {
    // The leak checker of the sanitizer build sees what is not released.
    void *h = vyx_soundtouch_create();
    ASSERT_NE(h, nullptr);
    vyx_soundtouch_destroy(h);
}

struct BadCase {
    const char *name;
    bool null_data;
    float speed, pitch;
    int count, bytes_per_sample, channels, sample_rate, capacity;
};

TEST(SoundTouchWrap, RefusesBadArgumentsWithoutTakingInput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const BadCase cases[] = {
        {"null buffer", true, 1.5f, 0.66f, 2048, 2, 2, 44100, 2048},
        {"negative count", false, 1.5f, 0.66f, -2, 2, 2, 44100, 2048},
        {"capacity below count", false, 1.5f, 0.66f, 2048, 2, 2, 44100, 2046},
        {"negative capacity", false, 1.5f, 0.66f, 0, 2, 2, 44100, -1},
        {"capacity beyond the byte range", false, 1.5f, 0.66f, 0, 2, 2, 44100, INT_MAX / 2 + 1},
        {"8-bit samples", false, 1.5f, 0.66f, 2048, 1, 2, 44100, 2048},
        {"32-bit samples", false, 1.5f, 0.66f, 2048, 4, 2, 44100, 2048},
        {"no channels", false, 1.5f, 0.66f, 2048, 2, 0, 44100, 2048},
        {"negative channels", false, 1.5f, 0.66f, 2048, 2, -2, 44100, 2048},
        {"17 channels", false, 1.5f, 0.66f, 2048, 2, 17, 44100, 2048},
        {"sample rate 0", false, 1.5f, 0.66f, 2048, 2, 2, 0, 2048},
        {"negative sample rate", false, 1.5f, 0.66f, 2048, 2, 2, -44100, 2048},
        {"speed 0", false, 0.0f, 1.0f, 2048, 2, 2, 44100, 2048},
        {"negative speed", false, -1.5f, 0.66f, 2048, 2, 2, 44100, 2048},
        {"speed NaN", false, nan, 1.0f, 2048, 2, 2, 44100, 2048},
        {"speed infinite", false, inf, 0.0f, 2048, 2, 2, 44100, 2048},
        {"speed 1000", false, 1000.0f, 0.001f, 2048, 2, 2, 44100, 2048},
        {"pitch 0", false, 1.5f, 0.0f, 2048, 2, 2, 44100, 2048},
        {"pitch NaN", false, 1.5f, nan, 2048, 2, 2, 44100, 2048},
        {"pitch 1e-6", false, 1.0f, 1e-6f, 2048, 2, 2, 44100, 2048},
    };
    // One processor sees every refused call between valid ones, the other
    // only the valid ones: their outputs must match.
    Stretcher plain(1.5f, 2, 44100), probed(1.5f, 2, 44100);
    Tone tone(44100, 2);
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto in = tone.next(1024);
        plain.put(in, 4096);
        probed.put(in, 4096);

        std::vector<short> buf(4096, kGuard);
        int r = vyx_soundtouch_translate(probed.handle.h, c.null_data ? nullptr : buf.data(),
                                         c.speed, c.pitch, c.count, c.bytes_per_sample,
                                         c.channels, c.sample_rate, c.capacity);
        EXPECT_EQ(r, -EINVAL);
        for (short v : buf)
            if (v != kGuard) {
                ADD_FAILURE() << "buffer written";
                break;
            }
    }
    plain.drain(4096);
    probed.drain(4096);
    EXPECT_GT(plain.frames_out(), 0);
    EXPECT_TRUE(plain.out == probed.out);
}

}  // namespace
