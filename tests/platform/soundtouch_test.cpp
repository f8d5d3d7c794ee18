// SoundTouch as the audio path uses it: 16-bit interleaved samples in and
// out, tempo change without pitch change.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

#include <soundtouch/SoundTouch.h>

// Runs two seconds of a stereo tone through SoundTouch at three tempos and checks that the number
// of frames coming out is close to the input's divided by the tempo.
static_assert(std::is_same<soundtouch::SAMPLETYPE, short>::value,
              "SoundTouch must be built with integer samples");

namespace {

std::vector<short> sine(int frames, int rate, int channels) {
    std::vector<short> v(frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[i * channels + c] = (short)(10000 * std::sin(2 * M_PI * 440 * i / rate));
    return v;
}

size_t stretched_frames(double tempo) {
    soundtouch::SoundTouch st;
    st.setSampleRate(44100);
    st.setChannels(2);
    st.setTempo(tempo);
    auto in = sine(88200, 44100, 2);
    st.putSamples(in.data(), 88200);
    // Pushes out the frames still held in the processing; without it the tail would be missing
    // from the count.
    st.flush();
    // SoundTouch counts frames, one sample per channel, so 4096 stereo frames need twice as many
    // shorts.
    std::vector<short> out(4096 * 2);
    size_t total = 0;
    unsigned got;
    while ((got = st.receiveSamples(out.data(), 4096)) > 0)
        total += got;
    return total;
}

TEST(SoundTouch, TempoChangesTheSampleCount) {
    size_t same = stretched_frames(1.0);
    size_t faster = stretched_frames(1.25);
    size_t slower = stretched_frames(0.8);
    EXPECT_NEAR((double)same, 88200, 88200 * 0.02);
    // 70560 frames expected; the tolerance stays 2% of the input, 1764 frames, at each tempo.
    EXPECT_NEAR((double)faster, 88200 / 1.25, 88200 * 0.02);
    EXPECT_NEAR((double)slower, 88200 / 0.8, 88200 * 0.02);
}

}  // namespace
