// Audio and video output wrappers, the audio routines and the output that
// shows nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "player/sdl/sdl_aout.h"
#include "player/sdl/sdl_vout.h"

namespace {

// What the fake audio output's slots saw; the output's private block.
struct AoutCalls {
    // Each count goes up once per slot call, so a test can tell a call the wrapper forwarded from
    // one it answered by itself.
    int open = 0, pause = 0, flush = 0, volume = 0, close = 0, rate = 0, playback_volume = 0,
        set_latency = 0, free = 0;
    // Starts at a value no test passes, so a pause slot that never ran cannot be taken for a 0 or
    // a 1.
    int last_pause = -1;
    float left = 0, right = 0, last_rate = 0, last_playback_volume = 0;
    double last_latency = 0;
    // Kept only to compare addresses with what the caller passed; nothing is read through these
    // pointers.
    const SDL_AudioSpec *desired = nullptr;
    SDL_AudioSpec *obtained = nullptr;
};

// Valid only for outputs built by fake_aout_with_all_slots(), whose private block is sized for
// this record and holds one.
AoutCalls *calls_of(SDL_Aout *a) { return reinterpret_cast<AoutCalls *>(a->opaque); }

// Every slot that returns a value gives one that differs from the wrapper's default: -7 against
// -1, 0.125 against 0, 50 against 30 and 4242 against 0. An answer that did not come from the slot
// therefore shows. free_l is left alone here, so these outputs take the plain release.
SDL_Aout *fake_aout_with_all_slots()
{
    SDL_Aout *a = SDL_Aout_CreateInternal(sizeof(AoutCalls));
    if (!a)
        return nullptr;
    // Starts the record's life inside the raw block, so that its initial values, such as
    // last_pause = -1, really apply. No destructor call is needed later because the record holds
    // only plain values and pointers.
    new (a->opaque) AoutCalls();
    // The slots are plain function pointers, so the lambdas cannot capture; they reach their
    // counters through the output's private block instead.
    a->open_audio = [](SDL_Aout *a, const SDL_AudioSpec *d, SDL_AudioSpec *o) {
        calls_of(a)->open++;
        calls_of(a)->desired = d;
        calls_of(a)->obtained = o;
        return -7;
    };
    a->pause_audio = [](SDL_Aout *a, int on) { calls_of(a)->pause++, calls_of(a)->last_pause = on; };
    a->flush_audio = [](SDL_Aout *a) { calls_of(a)->flush++; };
    a->set_volume = [](SDL_Aout *a, float l, float r) {
        calls_of(a)->volume++, calls_of(a)->left = l, calls_of(a)->right = r;
    };
    a->close_audio = [](SDL_Aout *a) { calls_of(a)->close++; };
    a->func_set_playback_rate = [](SDL_Aout *a, float r) {
        calls_of(a)->rate++, calls_of(a)->last_rate = r;
    };
    a->func_set_playback_volume = [](SDL_Aout *a, float v) {
        calls_of(a)->playback_volume++, calls_of(a)->last_playback_volume = v;
    };
    a->func_set_default_latency_seconds = [](SDL_Aout *a, double s) {
        calls_of(a)->set_latency++, calls_of(a)->last_latency = s;
    };
    // A binary fraction, held exactly, and unlike the 0.2 that a test sets as the default latency.
    a->func_get_latency_seconds = [](SDL_Aout *) { return 0.125; };
    a->func_get_audio_persecond_callbacks = [](SDL_Aout *) { return 50; };
    a->func_get_audio_session_id = [](SDL_Aout *) { return 4242; };
    return a;
}

// The calls without a result only have to return; those with one must give the same defaults as an
// output whose slots are empty.
TEST(AoutWrappers, NullOutputGetsDefaults)
{
    SDL_AudioSpec spec{};
    EXPECT_EQ(SDL_AoutOpenAudio(nullptr, &spec, &spec), -1);
    SDL_AoutPauseAudio(nullptr, 1);
    SDL_AoutFlushAudio(nullptr);
    SDL_AoutSetStereoVolume(nullptr, 1, 1);
    SDL_AoutCloseAudio(nullptr);
    SDL_AoutSetPlaybackRate(nullptr, 2);
    SDL_AoutSetPlaybackVolume(nullptr, 2);
    SDL_AoutSetDefaultLatencySeconds(nullptr, 1);
    EXPECT_EQ(SDL_AoutGetLatencySeconds(nullptr), 0);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(nullptr), 0);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(nullptr), 30);
    SDL_AoutFree(nullptr);
    SDL_AoutFreeP(nullptr);
    // A valid pointer to a null output is a different case from the null pointer-to-pointer above,
    // and both are accepted.
    SDL_Aout *none = nullptr;
    SDL_AoutFreeP(&none);
}

TEST(AoutWrappers, OutputWithoutSlotsGetsDefaults)
{
    // The size is arbitrary: no slot is installed, so nothing in this test uses the private block.
    SDL_Aout *a = SDL_Aout_CreateInternal(16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->mutex, nullptr);
    ASSERT_NE(a->opaque, nullptr);
    SDL_AudioSpec spec{};
    EXPECT_EQ(SDL_AoutOpenAudio(a, &spec, &spec), -1);
    SDL_AoutPauseAudio(a, 1);
    SDL_AoutFlushAudio(a);
    SDL_AoutSetStereoVolume(a, 1, 1);
    SDL_AoutCloseAudio(a);
    SDL_AoutSetPlaybackRate(a, 2);
    SDL_AoutSetPlaybackVolume(a, 2);
    EXPECT_EQ(SDL_AoutGetLatencySeconds(a), 0);
    // With no slot to call, the value still lands in the record, and the getter falls back on that
    // record.
    SDL_AoutSetDefaultLatencySeconds(a, 0.3);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(a), 0.3);
    // Going down from 0.3 to 0.05 shows that the last value wins, not the largest.
    SDL_AoutSetDefaultLatencySeconds(a, 0.05);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(a), 0.05);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(a), 0);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(a), 30);
    SDL_AoutFreeP(&a);  // plain release: ASan checks nothing leaks
    EXPECT_EQ(a, nullptr);
}

// Follows each argument through its wrapper into the slot, then uses the counts to show that one
// wrapper call makes exactly one slot call.
TEST(AoutWrappers, SlotsReceiveTheirArguments)
{
    SDL_Aout *a = fake_aout_with_all_slots();
    ASSERT_NE(a, nullptr);
    AoutCalls *c = calls_of(a);
    SDL_AudioSpec wanted{}, obtained{};

    // A null desired spec is turned down by the wrapper itself: the result is its own -1 and the
    // slot's count stays at 0.
    EXPECT_EQ(SDL_AoutOpenAudio(a, nullptr, &obtained), -1);
    EXPECT_EQ(c->open, 0);
    // The slot's result comes back unchanged, not folded into 0 or -1.
    EXPECT_EQ(SDL_AoutOpenAudio(a, &wanted, &obtained), -7);
    EXPECT_EQ(c->desired, &wanted);
    EXPECT_EQ(c->obtained, &obtained);
    EXPECT_EQ(SDL_AoutOpenAudio(a, &wanted, nullptr), -7);  // obtained is optional
    EXPECT_EQ(c->open, 2);

    SDL_AoutPauseAudio(a, 1);
    EXPECT_EQ(c->last_pause, 1);
    SDL_AoutPauseAudio(a, 0);
    EXPECT_EQ(c->last_pause, 0);
    SDL_AoutFlushAudio(a);
    // Unequal sides reveal swapped channels, and both values are exact in binary, so plain
    // equality is enough.
    SDL_AoutSetStereoVolume(a, 0.25f, 0.75f);
    EXPECT_EQ(c->left, 0.25f);
    EXPECT_EQ(c->right, 0.75f);
    SDL_AoutCloseAudio(a);
    SDL_AoutSetPlaybackRate(a, 1.5f);
    EXPECT_EQ(c->last_rate, 1.5f);
    SDL_AoutSetPlaybackVolume(a, 0.5f);
    EXPECT_EQ(c->last_playback_volume, 0.5f);
    EXPECT_EQ(c->pause, 2);
    EXPECT_EQ(c->flush, 1);
    EXPECT_EQ(c->volume, 1);
    EXPECT_EQ(c->close, 1);
    EXPECT_EQ(c->rate, 1);
    EXPECT_EQ(c->playback_volume, 1);

    // The slot hears the default latency and the record keeps it too; the
    // get slot answers for itself.
    SDL_AoutSetDefaultLatencySeconds(a, 0.2);
    EXPECT_EQ(c->set_latency, 1);
    EXPECT_DOUBLE_EQ(c->last_latency, 0.2);
    EXPECT_DOUBLE_EQ(a->minimal_latency_seconds, 0.2);
    EXPECT_DOUBLE_EQ(SDL_AoutGetLatencySeconds(a), 0.125);
    EXPECT_EQ(SDL_AoutGetAudioPerSecondCallBacks(a), 50);
    EXPECT_EQ(SDL_AoutGetAudioSessionId(a), 4242);
    SDL_AoutFreeP(&a);
}

// Lives outside the output because the free slot releases the private block, and a count kept
// there would be gone before the test could read it.
int g_free_slot_calls = 0;

TEST(AoutWrappers, FreeUsesTheFreeSlot)
{
    SDL_Aout *a = SDL_Aout_CreateInternal(1);
    ASSERT_NE(a, nullptr);
    g_free_slot_calls = 0;
    // A free slot takes over the whole teardown. The mutex and the private block are reached
    // through the output, so the output itself has to go last.
    a->free_l = [](SDL_Aout *a) {
        g_free_slot_calls++;
        SDL_DestroyMutexP(&a->mutex);
        free(a->opaque);
        free(a);
    };
    // The wrapper clears the caller's pointer even when the slot did the releasing.
    SDL_AoutFreeP(&a);
    EXPECT_EQ(g_free_slot_calls, 1);
    EXPECT_EQ(a, nullptr);
}

// The size is bytes per sample times channels times samples, for example 2 * 2 * 1024 = 4096 for
// 16-bit stereo. Silence is the middle of the sample range: 0 for signed samples and 0x80 for
// unsigned 8-bit ones.
TEST(AudioSpec, CalculateFillsSilenceAndSize)
{
    struct Case {
        uint16_t format;
        uint8_t channels;
        uint16_t samples;
        uint32_t size;
        uint8_t silence;
    };
    const Case cases[] = {
        {AUDIO_S16SYS, 2, 1024, 4096, 0x00},
        {AUDIO_U8, 2, 1024, 2048, 0x80},
        {AUDIO_U8, 1, 512, 512, 0x80},
        {AUDIO_S16SYS, 6, 2048, 24576, 0x00},
        {AUDIO_S16SYS, 1, 0, 0, 0x00},
        {AUDIO_S16SYS, 255, 65535, 2u * 255u * 65535u, 0x00},  // no 16-bit wrap
    };
    for (const Case &c : cases) {
        SDL_AudioSpec spec{};
        spec.format = c.format;
        spec.channels = c.channels;
        spec.samples = c.samples;
        // Junk in both result fields proves that they are written, even in the rows where the
        // expected value is 0.
        spec.silence = 0x33;
        spec.size = 77;
        SDL_CalculateAudioSpec(&spec);
        EXPECT_EQ(spec.size, c.size) << std::hex << c.format << " " << int(c.channels);
        EXPECT_EQ(spec.silence, c.silence) << std::hex << c.format;
    }
    SDL_CalculateAudioSpec(nullptr);
}

// Mixes into a copy, so one starting vector can serve several calls. The length passed on is in
// bytes and comes from src, so dst_start must hold at least as many samples.
std::vector<int16_t> mixed(const std::vector<int16_t> &dst_start, const std::vector<int16_t> &src,
                           int volume)
{
    std::vector<int16_t> dst = dst_start;
    SDL_MixAudio(reinterpret_cast<uint8_t *>(dst.data()),
                 reinterpret_cast<const uint8_t *>(src.data()),
                 (uint32_t)(src.size() * sizeof(int16_t)), volume);
    return dst;
}

TEST(MixAudio, ScalesTheSourceOntoTheDestination)
{
    // The odd values show the rounding and the two extremes show the clipping; later checks pick
    // entries 3, 7 and 8 by index.
    const std::vector<int16_t> src = {0, 1, -1, 100, -100, 12345, -12346, INT16_MAX, INT16_MIN};
    const std::vector<int16_t> cleared(src.size(), 0);

    // 128 is full scale: mixed onto silence, the source comes out unchanged.
    EXPECT_EQ(mixed(cleared, src, 128), src);
    EXPECT_EQ(mixed(cleared, src, 0), cleared);
    // Half the amplitude, rounded toward zero.
    EXPECT_EQ(mixed(cleared, src, 64),
              (std::vector<int16_t>{0, 0, 0, 50, -50, 6172, -6173, 16383, -16384}));
    // Beyond the range the volume is held at full scale.
    EXPECT_EQ(mixed(cleared, src, 1000), src);
    // A negative volume is held at 0, so nothing is added.
    EXPECT_EQ(mixed(cleared, src, -5), cleared);

    // Adding onto existing samples clips at the 16-bit limits.
    const std::vector<int16_t> loud(src.size(), 30000);
    const std::vector<int16_t> quiet(src.size(), -30000);
    // 30000 + 32767 = 62767 has to stop at 32767, where a 16-bit sum would wrap to a negative
    // sample.
    EXPECT_EQ(mixed(loud, src, 128)[7], INT16_MAX);
    EXPECT_EQ(mixed(loud, src, 128)[3], 30100);
    EXPECT_EQ(mixed(quiet, src, 128)[8], INT16_MIN);
}

TEST(MixAudio, OddLengthLeavesTheTrailingByte)
{
    uint8_t dst[5] = {0, 0, 0, 0, 0xEE};
    const int16_t src[3] = {1000, -1000, 5};
    // Five bytes hold two whole samples and half of a third, so only 1000 and -1000 are mixed and
    // the marker byte 0xEE must survive.
    SDL_MixAudio(dst, reinterpret_cast<const uint8_t *>(src), 5, 128);
    // Copying the bytes out avoids reading a byte array through an int16_t pointer, which could
    // break alignment and aliasing rules.
    int16_t out[2];
    memcpy(out, dst, 4);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[1], -1000);
    EXPECT_EQ(dst[4], 0xEE);
}

TEST(VoutWrappers, NullAndMissingSlots)
{
    // Zeroed, so every slot pointer in it is null.
    SDL_VoutOverlay overlay{};
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(nullptr, &overlay), -1);
    EXPECT_EQ(SDL_VoutSetOverlayFormat(nullptr, SDL_FCC_RV32), -1);
    EXPECT_EQ(SDL_Vout_CreateOverlay(16, 16, 0, nullptr), nullptr);
    EXPECT_EQ(SDL_VoutLockYUVOverlay(nullptr), -1);
    EXPECT_EQ(SDL_VoutUnlockYUVOverlay(nullptr), -1);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(nullptr, nullptr), -1);
    SDL_VoutUnrefYUVOverlay(nullptr);
    SDL_VoutFreeYUVOverlay(nullptr);
    SDL_VoutFree(nullptr);
    SDL_VoutFreeP(nullptr);

    EXPECT_EQ(SDL_VoutLockYUVOverlay(&overlay), -1);
    EXPECT_EQ(SDL_VoutUnlockYUVOverlay(&overlay), -1);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(&overlay, nullptr), -1);
    SDL_VoutUnrefYUVOverlay(&overlay);

    SDL_Vout *v = SDL_Vout_CreateInternal(8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(v, &overlay), -1);
    EXPECT_EQ(SDL_Vout_CreateOverlay(16, 16, 0, v), nullptr);
    // Needs no slot: the format is simply stored in the output's record, which is why it succeeds
    // where display and overlay creation fail.
    EXPECT_EQ(SDL_VoutSetOverlayFormat(v, SDL_FCC_BGRA), 0);
    EXPECT_EQ(v->overlay_format, 1095911234u);
    SDL_VoutFreeP(&v);
    EXPECT_EQ(v, nullptr);

    // An overlay without a free slot is released plainly.
    SDL_VoutFreeYUVOverlay(static_cast<SDL_VoutOverlay *>(calloc(1, sizeof(SDL_VoutOverlay))));
}

struct OverlaySlots {
    int locks = 0, unlocks = 0, unrefs = 0, fills = 0, frees = 0;
    const AVFrame *frame = nullptr;
};
// Global because the lambdas cannot capture, and because the counts must outlive the overlay that
// the free slot releases.
OverlaySlots g_slots;

TEST(VoutWrappers, OverlaySlotsAreCalled)
{
    // Clears what an earlier run in the same process may have left behind.
    g_slots = {};
    auto *o = static_cast<SDL_VoutOverlay *>(calloc(1, sizeof(SDL_VoutOverlay)));
    ASSERT_NE(o, nullptr);
    // The comma counts first and then yields the result. 11, 12 and 13 differ so that a wrapper
    // calling the wrong slot is noticed.
    o->lock = [](SDL_VoutOverlay *) { return ++g_slots.locks, 11; };
    o->unlock = [](SDL_VoutOverlay *) { return ++g_slots.unlocks, 12; };
    o->unref = [](SDL_VoutOverlay *) { ++g_slots.unrefs; };
    o->func_fill_frame = [](SDL_VoutOverlay *, const AVFrame *f) {
        g_slots.frame = f;
        return ++g_slots.fills, 13;
    };
    // With a free slot set, the wrapper leaves the release to it, so the slot has to free the
    // overlay itself.
    o->free_l = [](SDL_VoutOverlay *o) { ++g_slots.frees, free(o); };
    // Not a real frame, only an address to recognise; nothing may dereference it.
    const AVFrame *marker = reinterpret_cast<const AVFrame *>(&g_slots);

    EXPECT_EQ(SDL_VoutLockYUVOverlay(o), 11);
    EXPECT_EQ(SDL_VoutUnlockYUVOverlay(o), 12);
    SDL_VoutUnrefYUVOverlay(o);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, marker), 13);
    EXPECT_EQ(g_slots.frame, marker);
    SDL_VoutFreeYUVOverlay(o);
    EXPECT_EQ(g_slots.locks, 1);
    EXPECT_EQ(g_slots.unlocks, 1);
    EXPECT_EQ(g_slots.unrefs, 1);
    EXPECT_EQ(g_slots.fills, 1);
    EXPECT_EQ(g_slots.frees, 1);
}

TEST(VoutDummy, DisplaysNothingAndMakesNoOverlay)
{
    SDL_Vout *v = SDL_VoutDummy_Create();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->mutex, nullptr);
    EXPECT_NE(v->opaque, nullptr);
    EXPECT_EQ(v->opaque_class, nullptr);
    // Without this slot SDL_Vout_CreateOverlay has nothing to call, hence the null overlay further
    // down.
    EXPECT_EQ(v->create_overlay, nullptr);

    SDL_VoutOverlay overlay{};
    // Showing a picture reports success although nothing appears, and it can be repeated; only a
    // null overlay is an error.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(v, &overlay), 0);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(v, &overlay), 0);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(v, nullptr), -1);
    EXPECT_EQ(SDL_VoutSetOverlayFormat(v, SDL_FCC_RV32), 0);
    EXPECT_EQ(SDL_Vout_CreateOverlay(320, 240, 0, v), nullptr);
    SDL_VoutFreeP(&v);
    EXPECT_EQ(v, nullptr);
}

// The first character sits in the lowest byte: 'I', '4', '2', '0' are 0x49, 0x34, 0x32, 0x30 and
// give 0x30323449 = 808596553. In SDL_FCC__ES2 the second underscore is itself the first character
// of the code.
TEST(OverlayFormats, FourCharacterCodes)
{
    EXPECT_EQ(SDL_FCC_I420, 808596553u);
    EXPECT_EQ(SDL_FCC_YV12, 842094169u);
    EXPECT_EQ(SDL_FCC_RV16, 909203026u);
    EXPECT_EQ(SDL_FCC_RV24, 875714130u);
    EXPECT_EQ(SDL_FCC_RV32, 842225234u);
    EXPECT_EQ(SDL_FCC_BGRA, 1095911234u);
    EXPECT_EQ(SDL_FCC_I4AL, 1279341641u);
    EXPECT_EQ(SDL_FCC__ES2, 844318047u);
}

}  // namespace
