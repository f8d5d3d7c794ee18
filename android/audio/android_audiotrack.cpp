/*
 * Plays PCM through one Java AudioTrack and presents it to the player as an audio output object.
 * The first half wraps the Java calls: it checks settings, creates the track and copies native
 * bytes into a reused Java array. The second half is the output itself: open creates the track and
 * a thread that starts paused, and the thread repeats a cycle of handling requests, having a chunk
 * filled and writing it. The control functions only leave flags and values under wakeup_mutex and
 * signal the condition. Close raises the abort flag and joins the thread, which frees the track as
 * it leaves, so close must come before another open.
 */
#include "android/audio/android_audiotrack.h"

#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/jni/sdl_jni.h"
#include "player/sdl/sdl_mutex.h"
#include "player/sdl/sdl_thread.h"
#include "player/sdl/sdl_timer.h"

#include "android/vyx_log.h"

namespace {

// Pairs a channel count with the Java channel constant, so both directions of the conversion read
// the same table.
struct ChannelRow {
    int sdl;
    int android;
    const char *sdl_name;
    const char *android_name;
};
const ChannelRow kChannels[] = {
    {2, 12, "2-chan", "CHANNEL_OUT_STEREO"},
    {1, 4, "1-chan", "CHANNEL_OUT_MONO"},
};

struct FormatRow {
    int sdl;
    int android;
    const char *sdl_name;
    const char *android_name;
};
// A format must have a row here to be converted, but a row alone does not admit it:
// SDL_Android_AudioTrack_new_from_spec has its own list of accepted values.
const FormatRow kFormats[] = {
    {AUDIO_S16SYS, 2, "AUDIO_S16SYS", "ENCODING_PCM_16BIT"},
    {AUDIO_U8, 3, "AUDIO_U8", "ENCODING_PCM_8BIT"},
    {0x8120, 4, "AUDIO_F32", "ENCODING_PCM_FLOAT"},
};

// Linear search that returns a pointer into the static table, or null when no row matches. The
// array size is deduced from the argument, so a table can grow without a change here.
template <typename Row, size_t N> const Row *row_by_sdl(const Row (&rows)[N], int v)
{
    for (const Row &r : rows)
        if (r.sdl == v)
            return &r;
    return nullptr;
}

// The reverse lookup, used to tell the caller which settings the track really got.
template <typename Row, size_t N> const Row *row_by_android(const Row (&rows)[N], int v)
{
    for (const Row &r : rows)
        if (r.android == v)
            return &r;
    return nullptr;
}

// Bytes requested from the fill callback on each pass. In 16-bit stereo that is 2048 / 4 = 512
// frames, about 11.6 ms at 44100 Hz.
const int kChunkBytes = 2048;

}  // namespace

// State shared by the control functions and the output thread. It outlives each open and close
// pair and is released in aout_free_l.
struct SDL_Aout_Opaque {
    SDL_cond *wakeup_cond;
    SDL_mutex *wakeup_mutex;
    // Copy of what the caller asked for, callbacks included. The track may run at another rate,
    // which is reported through the obtained spec instead.
    SDL_AudioSpec spec;
    // Created by open and handed to the thread, which frees it and resets this pointer when it
    // ends.
    SDL_Android_AudioTrack *atrack;
    // Receives each filled chunk. It survives close, and is replaced by the next open or freed
    // with the output.
    uint8_t *buffer;
    int32_t buffer_size;
    uint8_t need_flush;
    uint8_t pause_on;
    // Written under the mutex but also atomically, because the thread's loop condition reads it
    // without the lock.
    uint8_t abort_request;
    uint8_t need_set_volume;
    float left_volume;
    float right_volume;
    SDL_Thread *audio_tid;
    // Storage for the thread object that audio_tid refers to, so it has to stay in place until the
    // thread is joined.
    SDL_Thread _audio_tid;
    // Read once during open, so the getter needs no Java call.
    int32_t audio_session_id;
    float speed;
    uint8_t speed_changed;
};

extern "C" {

// Translates the player's spec into Java constants. An unknown channel count or format becomes 0,
// which the checks in SDL_Android_AudioTrack_new_from_spec reject, so there is no separate error
// path here.
SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_sdl_spec(JNIEnv *env, const SDL_AudioSpec *sdl_spec)
{
    SDL_Android_AudioTrack_Settings spec;
    spec.stream_type = 3;
    spec.sample_rate_in_hz = sdl_spec->freq;
    const ChannelRow *c = row_by_sdl(kChannels, sdl_spec->channels);
    spec.channel_config = c ? c->android : 0;
    const FormatRow *f = row_by_sdl(kFormats, sdl_spec->format);
    spec.audio_format = f ? f->android : 0;
    spec.buffer_size_in_bytes = (int32_t)sdl_spec->size;
    spec.mode = 1;
    return SDL_Android_AudioTrack_new_from_spec(env, &spec);
}

// Validates before allocating, so bad settings return null with nothing to undo, while later
// failures free the struct first. The buffer size in the incoming settings has no effect: the
// track is sized from the platform's minimum and the stored copy is overwritten with that result.
SDL_Android_AudioTrack *SDL_Android_AudioTrack_new_from_spec(JNIEnv *env,
                                                             const SDL_Android_AudioTrack_Settings *spec)
{
    static const char kFn[] = "SDL_Android_AudioTrack_new_from_spec";
    switch (spec->channel_config) {
    case 4:
        ALOGI("SDL_Android_AudioTrack: %s", "CHANNEL_OUT_MONO");
        break;
    case 12:
        ALOGI("SDL_Android_AudioTrack: %s", "CHANNEL_OUT_STEREO");
        break;
    default:
        ALOGE("%s: invalid channel %d", kFn, spec->channel_config);
        return nullptr;
    }
    // Only 2 and 3 go on. The 0 left by a failed lookup and the table's 4 both end here with null.
    switch (spec->audio_format) {
    case 2:
        ALOGI("SDL_Android_AudioTrack: %s", "ENCODING_PCM_16BIT");
        break;
    case 3:
        ALOGI("SDL_Android_AudioTrack: %s", "ENCODING_PCM_8BIT");
        break;
    default:
        ALOGE("%s: invalid format %d", kFn, spec->audio_format);
        return nullptr;
    }
    if (spec->sample_rate_in_hz <= 0) {
        ALOGE("%s: invalid sample rate %d", kFn, spec->sample_rate_in_hz);
        return nullptr;
    }
    SDL_Android_AudioTrack *atrack = static_cast<SDL_Android_AudioTrack *>(calloc(1, sizeof(*atrack)));
    if (!atrack) {
        ALOGE("%s: mallocz faild.\n", kFn);
        return nullptr;
    }
    atrack->spec = *spec;
    // Brings the rate into 4000 to 48000 by doubling or halving, which keeps a simple ratio to the
    // requested rate: 3000 becomes 6000 and 96000 becomes 48000, while 44100 is untouched. The
    // zero check above matters here, since doubling 0 would never end the loop. The caller must
    // read the final rate back through SDL_Android_AudioTrack_get_target_spec.
    while (atrack->spec.sample_rate_in_hz < 4000)
        atrack->spec.sample_rate_in_hz *= 2;
    while (atrack->spec.sample_rate_in_hz > 48000)
        atrack->spec.sample_rate_in_hz /= 2;

    int min = Z2BC_android_media_AudioTrack__getMinBufferSize(env, atrack->spec.sample_rate_in_hz,
                                                              atrack->spec.channel_config,
                                                              atrack->spec.audio_format);
    // The exception check stands first so that it runs whatever min holds; a pending Java
    // exception must not reach the next JNI call.
    if (Z2B_ExceptionCheck__catchAll(env) || min <= 0) {
        ALOGE("%s: Z2BC_AudioTrack__getMinBufferSize: return %d:", kFn, min);
        free(atrack);
        return nullptr;
    }
    // Twice the minimum gives the track room for more than the bare amount. A reported 7072 bytes
    // becomes 14144, and that doubled figure is what min_buffer_size holds from here on.
    min *= 2;
    atrack->thiz = Z2BC_android_media_AudioTrack__AudioTrack__asGlobalRef__catchAll(
        env, atrack->spec.stream_type, atrack->spec.sample_rate_in_hz, atrack->spec.channel_config,
        atrack->spec.audio_format, min, atrack->spec.mode);
    if (!atrack->thiz) {
        free(atrack);
        return nullptr;
    }
    atrack->min_buffer_size = min;
    atrack->spec.buffer_size_in_bytes = min;
    atrack->max_volume = 1.0f;
    atrack->min_volume = 0.0f;

    float init_volume = 1.0f;
    if (init_volume < atrack->min_volume)
        init_volume = atrack->min_volume;
    if (init_volume > atrack->max_volume)
        init_volume = atrack->max_volume;
    ALOGI("%s: init volume as %f/(%f,%f)", kFn, (double)init_volume, (double)atrack->min_volume,
          (double)atrack->max_volume);
    Z2BC_android_media_AudioTrack__setStereoVolume__catchAll(env, atrack->thiz, init_volume, init_volume);
    return atrack;
}

// Reports the settings in use after the rate adjustment. The size is the track's doubled buffer,
// not the 2048-byte chunk the thread works with.
void SDL_Android_AudioTrack_get_target_spec(SDL_Android_AudioTrack *atrack, SDL_AudioSpec *sdl_spec)
{
    const ChannelRow *c = row_by_android(kChannels, atrack->spec.channel_config);
    const FormatRow *f = row_by_android(kFormats, atrack->spec.audio_format);
    sdl_spec->freq = atrack->spec.sample_rate_in_hz;
    sdl_spec->channels = (uint8_t)(c ? c->sdl : 0);
    sdl_spec->format = (uint16_t)(f ? f->sdl : 0);
    sdl_spec->size = (uint32_t)atrack->spec.buffer_size_in_bytes;
    sdl_spec->silence = 0;
}

int SDL_Android_AudioTrack_get_min_buffer_size(SDL_Android_AudioTrack *atrack)
{
    return atrack->min_buffer_size;
}

void SDL_Android_AudioTrack_play(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    Z2BC_android_media_AudioTrack__play__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_pause(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    Z2BC_android_media_AudioTrack__pause__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_flush(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    Z2BC_android_media_AudioTrack__flush__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_stop(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    Z2BC_android_media_AudioTrack__stop__catchAll(env, atrack->thiz);
}

void SDL_Android_AudioTrack_set_volume(JNIEnv *env, SDL_Android_AudioTrack *atrack, float left, float right)
{
    Z2BC_android_media_AudioTrack__setStereoVolume__catchAll(env, atrack->thiz, left, right);
}

// Makes sure the Java array can hold size bytes. The result is size when the present array is big
// enough, the new capacity after an allocation, or -1, so callers compare it with what they need.
// New arrays are at least min_buffer_size long: with 14144 there, a first write of 2048 bytes
// allocates 14144 and later chunks reuse it.
int SDL_Android_AudioTrack_reserve_byte_buffer(JNIEnv *env, SDL_Android_AudioTrack *atrack, int size)
{
    if (atrack->byte_buffer && size <= atrack->byte_buffer_capacity)
        return size;
    Z2B_DeleteGlobalRef__p(env, reinterpret_cast<jobject *>(&atrack->byte_buffer));
    // Zeroed before the allocation, so that if it fails the next call does not take the old
    // capacity for a usable array.
    atrack->byte_buffer_capacity = 0;
    int capacity = size > atrack->min_buffer_size ? size : atrack->min_buffer_size;
    jbyteArray array = Z2B_NewByteArray__asGlobalRef__catchAll(env, capacity);
    if (!array)
        return -1;
    atrack->byte_buffer = array;
    atrack->byte_buffer_capacity = capacity;
    return capacity;
}

// Copies the native bytes into the reserved Java array and passes that to the track. A size of
// zero or less is returned unchanged without touching Java. Otherwise the result is what the Java
// write returned, which can be short or a negative error code, or -1 when the array or a call
// failed.
int SDL_Android_AudioTrack_write(JNIEnv *env, SDL_Android_AudioTrack *atrack, uint8_t *data, int size)
{
    if (size <= 0)
        return size;
    int reserved = SDL_Android_AudioTrack_reserve_byte_buffer(env, atrack, size);
    if (reserved < size) {
        ALOGE("%s failed %d < %d\n", "SDL_Android_AudioTrack_write", reserved, size);
        return -1;
    }
    env->SetByteArrayRegion(atrack->byte_buffer, 0, size, reinterpret_cast<const jbyte *>(data));
    if (Z2B_ExceptionCheck__catchAll(env))
        return -1;
    // The array is usually longer than the data, so the length must be passed; bytes past size are
    // left over from earlier writes or allocation.
    int written = Z2BC_android_media_AudioTrack__write(env, atrack->thiz, atrack->byte_buffer, 0, size);
    if (Z2B_ExceptionCheck__catchAll(env))
        return -1;
    return written;
}

// An exception gives 0, so the caller cannot tell it from a real 0.
int SDL_Android_AudioTrack_getAudioSessionId(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    int id = Z2BC_android_media_AudioTrack__getAudioSessionId(env, atrack->thiz);
    if (Z2B_ExceptionCheck__catchAll(env))
        return 0;
    return id;
}

int SDL_Android_AudioTrack_setSpeed(JNIEnv *env, SDL_Android_AudioTrack *atrack, float speed)
{
    Z2BC_android_media_AudioTrack__setSpeed(env, atrack->thiz, atrack->spec.sample_rate_in_hz, speed);
    return Z2B_ExceptionCheck__catchAll(env) ? 1 : 0;
}

// Accepts null. The Java track is released before its global reference is dropped, because the
// reference is needed to make that call.
void SDL_Android_AudioTrack_free(JNIEnv *env, SDL_Android_AudioTrack *atrack)
{
    if (!atrack)
        return;
    Z2B_DeleteGlobalRef__p(env, reinterpret_cast<jobject *>(&atrack->byte_buffer));
    atrack->byte_buffer_capacity = 0;
    if (atrack->thiz) {
        Z2BC_android_media_AudioTrack__release(env, atrack->thiz);
        // A throwing release() must not leave its exception to the next Java call.
        Z2B_ExceptionCheck__catchAll(env);
        Z2B_DeleteGlobalRef__p(env, &atrack->thiz);
    }
    free(atrack);
}

// A null env is replaced by the calling thread's own, which lets code without a JNIEnv at hand,
// such as the OpenSL ES output, ask for the rate.
int audiotrack_get_native_output_sample_rate(JNIEnv *env)
{
    if (!env && SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s: SetupThreadEnv failed", "audiotrack_get_native_output_sample_rate");
        return -1;
    }
    int rate = Z2BC_android_media_AudioTrack__getNativeOutputSampleRate(env, 3);
    if (Z2B_ExceptionCheck__catchAll(env) || rate <= 0)
        return -1;
    return rate;
}

}  // extern "C"

namespace {

// Its address identifies outputs of this kind; the type test compares pointers and not the text.
const SDL_Class kAudioTrackClass = {"AudioTrack"};

// Whether the track now plays at the speed: the platform changes the speed
// itself from API 23 (playback parameters), and below that by the playback
// rate, which needs a native output rate; at API 2 and below, or with the
// level unknown, nothing changes.
bool track_took_speed(JNIEnv *env, SDL_Android_AudioTrack *atrack, float speed)
{
    if (SDL_Android_AudioTrack_setSpeed(env, atrack, speed))
        return false;
    const int level = SDL_Android_GetApiLevel();
    if (level <= 2)
        return false;
    if (level <= 22)
        return audiotrack_get_native_output_sample_rate(env) > 0;
    return true;
}

// Size of one sample across the channels, for example 2 * 2 = 4 for 16-bit stereo. A channel count
// of 0 is taken as 1, so the result is at least 1 and can be used as a divisor.
int frame_bytes(const SDL_AudioSpec *spec)
{
    int bytes = spec->format == AUDIO_U8 ? 1 : 2;
    int channels = spec->channels > 0 ? spec->channels : 1;
    return bytes * channels;
}

// Body of the output thread. Each pass applies pending requests under the mutex, fills a chunk
// with the mutex released, and writes it. The loop ends only at its top test, so the callback and
// its userdata must stay valid until close has joined the thread.
int aout_thread_n(JNIEnv *env, SDL_Aout *aout)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_Android_AudioTrack *atrack = opaque->atrack;
    // These are read once because open fills them in before it starts the thread.
    SDL_AudioCallback audio_cblk = opaque->spec.callback;
    SDL_AudioPcmCallback pcm_cblk = opaque->spec.pcm_callback;
    void *userdata = opaque->spec.userdata;
    uint8_t *buffer = opaque->buffer;
    const int copy_size = kChunkBytes;
    const int frame = frame_bytes(&opaque->spec);
    // The track plays the speed itself when it took it; else each chunk is
    // cut to keep pace (the content then loses each chunk's tail).
    bool speed_in_track = true;
    // Far enough in the past for the first short write to be logged at once.
    int64_t last_write_log_ms = -1000000;

    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);

    // Open sets pause_on before starting the thread, so this plays only if the pause was lifted
    // before the thread got here; otherwise the pause branch below makes the first play call.
    if (!opaque->abort_request && !opaque->pause_on)
        SDL_Android_AudioTrack_play(env, atrack);

    while (!__atomic_load_n(&opaque->abort_request, __ATOMIC_ACQUIRE)) {
        SDL_LockMutex(opaque->wakeup_mutex);
        if (!opaque->abort_request && opaque->pause_on) {
            SDL_Android_AudioTrack_pause(env, atrack);
            SDL_Android_AudioTrack_flush(env, atrack);
            // A wake-up may also come from a flush, volume or speed request, or from the timeout,
            // so the condition is tested again each time. Those requests stay pending until the
            // pause ends.
            while (!opaque->abort_request && opaque->pause_on)
                SDL_CondWaitTimeout(opaque->wakeup_cond, opaque->wakeup_mutex, 1000);
            if (!opaque->abort_request && !opaque->pause_on) {
                if (opaque->need_flush) {
                    opaque->need_flush = 0;
                    SDL_Android_AudioTrack_flush(env, atrack);
                }
                SDL_Android_AudioTrack_play(env, atrack);
            }
        }
        if (opaque->need_flush) {
            opaque->need_flush = 0;
            SDL_Android_AudioTrack_flush(env, atrack);
        }
        // Both volumes are read in the same locked stretch that clears the flag, so the thread
        // cannot combine the left value of one call with the right value of another.
        if (opaque->need_set_volume) {
            opaque->need_set_volume = 0;
            SDL_Android_AudioTrack_set_volume(env, atrack, opaque->left_volume, opaque->right_volume);
        }
        // The answer is kept across passes, as the track is told only when the speed changes.
        if (opaque->speed_changed) {
            opaque->speed_changed = 0;
            speed_in_track = track_took_speed(env, atrack, opaque->speed);
        }
        // Copied under the lock so the cut below works with one value even if the speed is changed
        // during the fill.
        const float speed = opaque->speed;
        SDL_UnlockMutex(opaque->wakeup_mutex);

        // Called without the mutex, so the control functions do not have to wait for the fill.
        audio_cblk(userdata, buffer, copy_size);

        SDL_LockMutex(opaque->wakeup_mutex);
        // Catches a flush asked for during the fill. The mutex is released before the Java call,
        // and the chunk just filled is still written afterwards.
        if (opaque->need_flush) {
            opaque->need_flush = 0;
            SDL_UnlockMutex(opaque->wakeup_mutex);
            SDL_Android_AudioTrack_flush(env, atrack);
        } else {
            SDL_UnlockMutex(opaque->wakeup_mutex);
        }

        int n = copy_size;
        // Cuts the chunk when the track did not take a faster speed. At 1.5 in 16-bit stereo, 2048
        // / 1.5 gives 1365, and removing 1365 % 4 = 1 leaves 1364, so the write still ends on a
        // whole frame. Speeds up to 1.001 write the full chunk.
        if ((double)speed > 1.001 && !speed_in_track) {
            n = (int)((float)copy_size / speed);
            n -= n % frame;
        }
        // Sees the length after the cut, so it is given the same bytes as the track.
        if (pcm_cblk)
            pcm_cblk(userdata, opaque->spec.channels, opaque->spec.freq, buffer, n);
        int written = SDL_Android_AudioTrack_write(env, atrack, buffer, n);
        if (written != n) {
            const int64_t now = (int64_t)SDL_GetTickHR();
            if (now - last_write_log_ms >= 1000) {
                ALOGW("AudioTrack: not all data copied %d/%d", written, n);
                last_write_log_ms = now;
            }
            if (written <= 0) {
                // A track that takes nothing must not make the loop pull
                // audio at CPU speed: wait for a chunk's playing time.
                const int bytes_per_second = opaque->spec.freq * frame;
                // For 16-bit stereo at 44100 Hz this is 2048 * 1000 / 176400 = 11 ms. A rate of 0
                // falls back to 10 ms, and a result that rounds down to 0 is waited as 1.
                uint32_t ms = bytes_per_second > 0 ? (uint32_t)((int64_t)copy_size * 1000 / bytes_per_second) : 10;
                SDL_LockMutex(opaque->wakeup_mutex);
                // Tested with the mutex held, as close sets the flag and signals under the same
                // mutex; the signal therefore cannot slip in between this test and the wait.
                if (!opaque->abort_request)
                    SDL_CondWaitTimeout(opaque->wakeup_cond, opaque->wakeup_mutex, ms > 0 ? ms : 1);
                SDL_UnlockMutex(opaque->wakeup_mutex);
            }
        }
    }

    SDL_Android_AudioTrack_free(env, atrack);
    opaque->atrack = nullptr;
    return 0;
}

// A JNIEnv belongs to one thread, so the new thread obtains its own instead of being given the one
// open used.
int aout_thread(void *arg)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(arg);
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("aout_thread: SDL_AndroidJni_SetupEnv: failed");
        return -1;
    }
    return aout_thread_n(env, aout);
}

// Returns 0 with the thread running but paused, or -1 after freeing any track it made. The
// previous thread must have been closed already, because atrack, buffer and audio_tid are all
// overwritten here.
int aout_open_audio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("aout_open_audio: AttachCurrentThread: failed");
        return -1;
    }
    opaque->spec = *desired;
    opaque->atrack = SDL_Android_AudioTrack_new_from_sdl_spec(env, desired);
    if (!opaque->atrack) {
        ALOGE("aout_open_audio_n: failed to new AudioTrcak()");
        return -1;
    }
    opaque->buffer_size = SDL_Android_AudioTrack_get_min_buffer_size(opaque->atrack);
    if (opaque->buffer_size <= 0) {
        ALOGE("aout_open_audio_n: failed to getMinBufferSize()");
        SDL_Android_AudioTrack_free(env, opaque->atrack);
        opaque->atrack = nullptr;
        return -1;
    }
    // Every fill writes a whole chunk, whatever the track's minimum buffer.
    if (opaque->buffer_size < kChunkBytes)
        opaque->buffer_size = kChunkBytes;
    // Releases the chunk left by an earlier open; on the first open the pointer must be null,
    // which free accepts.
    free(opaque->buffer);
    opaque->buffer = static_cast<uint8_t *>(malloc((size_t)opaque->buffer_size));
    if (!opaque->buffer) {
        ALOGE("aout_open_audio_n: failed to allocate buffer");
        SDL_Android_AudioTrack_free(env, opaque->atrack);
        opaque->atrack = nullptr;
        return -1;
    }
    if (obtained) {
        SDL_Android_AudioTrack_get_target_spec(opaque->atrack, obtained);
        // The chunk the engine's fill callback is asked for.
    }
    opaque->audio_session_id = SDL_Android_AudioTrack_getAudioSessionId(env, opaque->atrack);
    ALOGI("audio_session_id = %d\n", opaque->audio_session_id);

    // Set before the thread exists, so it sees them from its first read. Clearing abort_request is
    // what allows an open after a close. Volume, speed and flush requests are not reset, so one
    // still pending is applied by the new thread.
    opaque->pause_on = 1;
    opaque->abort_request = 0;
    opaque->audio_tid = SDL_CreateThreadEx(&opaque->_audio_tid, aout_thread, aout, "ff_aout_android");
    if (!opaque->audio_tid) {
        ALOGE("aout_open_audio_n: failed to create audio thread");
        SDL_Android_AudioTrack_free(env, opaque->atrack);
        opaque->atrack = nullptr;
        return -1;
    }
    return 0;
}

// Only resuming signals. A pause is noticed at the top of the next pass, so a chunk already being
// filled is still written.
void aout_pause_audio(SDL_Aout *aout, int pause_on)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_LockMutex(opaque->wakeup_mutex);
    opaque->pause_on = pause_on ? 1 : 0;
    if (!pause_on)
        SDL_CondSignal(opaque->wakeup_cond);
    SDL_UnlockMutex(opaque->wakeup_mutex);
}

// Returns without waiting for the flush to happen. Requests made before the thread looks at the
// flag merge into one.
void aout_flush_audio(SDL_Aout *aout)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_LockMutex(opaque->wakeup_mutex);
    opaque->need_flush = 1;
    SDL_CondSignal(opaque->wakeup_cond);
    SDL_UnlockMutex(opaque->wakeup_mutex);
}

void aout_set_volume(SDL_Aout *aout, float left, float right)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_LockMutex(opaque->wakeup_mutex);
    opaque->left_volume = left;
    opaque->right_volume = right;
    opaque->need_set_volume = 1;
    SDL_CondSignal(opaque->wakeup_cond);
    SDL_UnlockMutex(opaque->wakeup_mutex);
}

// Stores the speed without a range check; the thread finds out whether the track accepts it and
// otherwise shortens the chunks.
void aout_set_playback_rate(SDL_Aout *aout, float speed)
{
    if (!aout)
        return;
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_LockMutex(opaque->wakeup_mutex);
    opaque->speed = speed;
    opaque->speed_changed = 1;
    SDL_CondSignal(opaque->wakeup_cond);
    SDL_UnlockMutex(opaque->wakeup_mutex);
}

int aout_get_audio_session_id(SDL_Aout *aout) { return aout->opaque->audio_session_id; }

// Blocks until the thread has finished its current pass and freed the track. Clearing audio_tid
// afterwards means a repeated close does not join again.
void aout_close_audio(SDL_Aout *aout)
{
    SDL_Aout_Opaque *opaque = aout->opaque;
    SDL_LockMutex(opaque->wakeup_mutex);
    __atomic_store_n(&opaque->abort_request, 1, __ATOMIC_RELEASE);
    SDL_CondSignal(opaque->wakeup_cond);
    SDL_UnlockMutex(opaque->wakeup_mutex);
    if (opaque->audio_tid)
        SDL_WaitThread(opaque->audio_tid, nullptr);
    opaque->audio_tid = nullptr;
}

// Close comes first, because a running thread still uses the buffer, the mutex and the condition
// that are destroyed below.
void aout_free_l(SDL_Aout *aout)
{
    if (!aout)
        return;
    aout_close_audio(aout);
    SDL_Aout_Opaque *opaque = aout->opaque;
    free(opaque->buffer);
    opaque->buffer = nullptr;
    opaque->buffer_size = 0;
    SDL_DestroyCondP(&opaque->wakeup_cond);
    SDL_DestroyMutexP(&opaque->wakeup_mutex);
    SDL_DestroyMutexP(&aout->mutex);
    free(aout->opaque);
    free(aout);
}

}  // namespace

extern "C" {

// Builds an output with no track and no thread; both wait for open, when the format is known.
// Returns null if the object, the condition or the mutex cannot be made.
SDL_Aout *SDL_AoutAndroid_CreateForAudioTrack(void)
{
    SDL_Aout *aout = SDL_Aout_CreateInternal(sizeof(SDL_Aout_Opaque));
    if (!aout)
        return nullptr;
    SDL_Aout_Opaque *opaque = aout->opaque;
    opaque->wakeup_cond = SDL_CreateCond();
    opaque->wakeup_mutex = SDL_CreateMutex();
    opaque->speed = 1.0f;
    if (!opaque->wakeup_cond || !opaque->wakeup_mutex) {
        SDL_DestroyCondP(&opaque->wakeup_cond);
        SDL_DestroyMutexP(&opaque->wakeup_mutex);
        SDL_AoutFree(aout);
        return nullptr;
    }
    aout->opaque_class = &kAudioTrackClass;
    aout->free_l = aout_free_l;
    aout->open_audio = aout_open_audio;
    aout->pause_audio = aout_pause_audio;
    aout->flush_audio = aout_flush_audio;
    aout->set_volume = aout_set_volume;
    aout->close_audio = aout_close_audio;
    aout->func_set_playback_rate = aout_set_playback_rate;
    aout->func_get_audio_session_id = aout_get_audio_session_id;
    return aout;
}

int SDL_AoutAndroid_IsObjectOfAudioTrack(SDL_Aout *aout)
{
    return aout && aout->opaque_class == &kAudioTrackClass;
}

void SDL_Init_AoutAndroid(JNIEnv *env) {}

}  // extern "C"
