/*
 * Passes interleaved 16-bit audio through a SoundTouch processor held behind an opaque pointer and
 * writes the result over the caller's input. A translate call checks its arguments, applies
 * factors and format, puts the input in and then takes out what is ready, so audio can stay in the
 * processor between calls. Creation and translation catch C++ exceptions at this C interface and
 * report them as null or a negative errno value.
 */
#include "android/audio/soundtouch_wrap.h"

#include <cerrno>
#include <climits>
#include <new>
#include <type_traits>

#include <soundtouch/SoundTouch.h>

static_assert(std::is_same<soundtouch::SAMPLETYPE, short>::value,
              "SoundTouch must be built with 16-bit integer samples");

namespace {

constexpr int kBytesPerSample = (int)sizeof(short);

bool factor_ok(float f) {
    // Also false for NaN.
    return f >= VYX_SOUNDTOUCH_FACTOR_MIN && f <= VYX_SOUNDTOUCH_FACTOR_MAX;
}

bool arguments_ok(const short *data, float speed, float pitch, int count, int bytes_per_sample,
                  int channels, int sample_rate, int capacity) {
    return data && count >= 0 && capacity >= count && capacity <= INT_MAX / kBytesPerSample &&
           bytes_per_sample == kBytesPerSample && channels >= 1 &&
           channels <= SOUNDTOUCH_MAX_CHANNELS && sample_rate >= 1 && factor_ok(speed) &&
           factor_ok(pitch);
}

}  // namespace

void *vyx_soundtouch_create(void) {
    try {
        return new soundtouch::SoundTouch();
    } catch (...) {
        return nullptr;
    }
}

int vyx_soundtouch_translate(void *handle, short *data, float speed, float pitch, int count,
                             int bytes_per_sample, int channels, int sample_rate, int capacity) {
    if (!handle)
        return 0;
    if (!arguments_ok(data, speed, pitch, count, bytes_per_sample, channels, sample_rate,
                      capacity))
        return -EINVAL;

    auto *st = static_cast<soundtouch::SoundTouch *>(handle);
    try {
        // Double speed at the original pitch is speed 2.0 with pitch 0.5: the faster rate alone
        // would raise the sound by an octave.
        st->setPitch(pitch);
        st->setRate(speed);
        st->setSampleRate((unsigned)sample_rate);
        st->setChannels((unsigned)channels);

        // The division drops an incomplete last frame: 2049 stereo values give 1024 frames.
        unsigned in_frames = (unsigned)(count / channels);
        if (in_frames > 0)
            st->putSamples(data, in_frames);

        // Whole frames that fit in the caller's buffer; one receive takes at
        // most a second of audio.
        unsigned room = (unsigned)(capacity / channels);
        unsigned batch = (unsigned)(sample_rate / channels);
        // A sample rate below the channel count divides to 0, and asking for 0 frames would end
        // the loop with output still waiting.
        if (batch == 0)
            batch = 1;
        short *out = data;
        int bytes = 0;
        while (room > 0) {
            unsigned got = st->receiveSamples(out, room < batch ? room : batch);
            if (got == 0)
                break;
            out += (size_t)got * channels;
            room -= got;
            // At most capacity values in all, and capacity <= INT_MAX / 2.
            bytes += (int)got * channels * bytes_per_sample;
        }
        return bytes;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (...) {
        // Shares its code with refused arguments, but here settings and input may already have
        // reached the processor.
        return -EINVAL;
    }
}

void vyx_soundtouch_clear(void *handle) {
    if (handle)
        static_cast<soundtouch::SoundTouch *>(handle)->clear();
}

void vyx_soundtouch_destroy(void *handle) {
    if (!handle)
        return;
    auto *st = static_cast<soundtouch::SoundTouch *>(handle);
    st->clear();
    delete st;
}
