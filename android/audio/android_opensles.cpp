/*
 * Plays 16-bit PCM through an OpenSL ES buffer queue and presents it as an audio output object.
 * Creation builds the engine and output mix, which last until the output is freed; open adds a
 * player, a ring of equal buffers and a thread that starts paused. The thread fills the ring slot
 * by slot and enqueues each slot, and the player's callback wakes it when a buffer has been
 * played. Control functions set flags under wakeup_mutex for the thread to act on. Close joins the
 * thread before it destroys the player and the ring, so a new open can follow.
 */
#include "android/audio/android_opensles.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <SLES/OpenSLES_Android.h>
#include <android/log.h>

#include "android/audio/android_audiotrack.h"
#include "android/jni/sdl_jni.h"
#include "player/sdl/sdl_mutex.h"
#include "player/sdl/sdl_thread.h"

#include "android/vyx_log.h"

namespace {

// Compared by address to recognise outputs made here.
const SDL_Class kOpenSLESClass = {"OpenSLES"};

// Number of ring slots and also the queue's length, so the whole ring can be queued at once: 255 *
// 10 ms = 2.55 s of sound.
const int kBufferCount = 255;
const int kMilliPerBuffer = 10;

// Placed in the output's opaque block. The flags, the volumes and the waiting are guarded by
// wakeup_mutex.
struct OpenSLESOutput {
    SDL_cond *wakeup_cond;
    SDL_mutex *wakeup_mutex;

    SDL_Thread *audio_tid;
    SDL_Thread _audio_tid;

    SDL_AudioSpec spec;
    SLDataFormat_PCM format_pcm;
    int32_t bytes_per_frame;
    int32_t milli_per_buffer;
    int32_t frames_per_buffer;
    int32_t bytes_per_buffer;

    // The engine object and the output mix live from creation to free. The player and the three
    // interfaces after it live from open to close and are null outside that span.
    SLObjectItf slObject;
    SLEngineItf slEngine;
    SLObjectItf slOutputMixObject;
    SLObjectItf slPlayerObject;
    SLAndroidSimpleBufferQueueItf slBufferQueueItf;
    SLVolumeItf slVolumeItf;
    SLPlayItf slPlayItf;

    uint8_t need_set_volume;
    float left_volume;
    float right_volume;

    uint8_t abort_request;
    uint8_t pause_on;
    uint8_t need_flush;

    // The ring: kBufferCount slots of bytes_per_buffer each. The queue reads directly from this
    // memory, so a slot must not be rewritten or freed while it is queued.
    uint8_t *buffer;
    int64_t buffer_capacity;
};

// The cast holds only for outputs made by SDL_AoutAndroid_CreateForOpenSLES, which sizes the
// opaque block for this struct.
OpenSLESOutput *output_of(SDL_Aout *aout) { return reinterpret_cast<OpenSLESOutput *>(aout->opaque); }

// The acquire load pairs with the release store in aout_close_audio, so the flag can be tested
// without the mutex.
bool aborting(OpenSLESOutput *o) { return __atomic_load_n(&o->abort_request, __ATOMIC_ACQUIRE) != 0; }

// Queued buffers, or 0 when the state cannot be read.
SLuint32 queued_count(OpenSLESOutput *o)
{
    SLAndroidSimpleBufferQueueState state = {0, 0};
    if ((*o->slBufferQueueItf)->GetState(o->slBufferQueueItf, &state) != SL_RESULT_SUCCESS) {
        ALOGE("%s: slBufferQueueItf->GetState() failed\n", "aout_thread_n");
        // Zero counts as free room, so a failed read does not keep the thread in its waiting loop.
        return 0;
    }
    return state.count;
}

void set_play_state(OpenSLESOutput *o, SLuint32 state) { (*o->slPlayItf)->SetPlayState(o->slPlayItf, state); }

// Body of the output thread. Slots are queued in ring order and played in the same order, so once
// fewer than kBufferCount are queued, next_slot is one the player has finished with. Clearing the
// queue frees every slot, which keeps that true from whatever position the ring has reached.
int aout_thread_n(void *arg)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(arg);
    OpenSLESOutput *o = output_of(aout);
    SLAndroidSimpleBufferQueueItf queue = o->slBufferQueueItf;
    SDL_AudioCallback audio_cblk = o->spec.callback;
    SDL_AudioPcmCallback pcm_cblk = o->spec.pcm_callback;
    void *userdata = o->spec.userdata;
    const int bytes_per_buffer = o->bytes_per_buffer;

    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);

    SDL_LockMutex(o->wakeup_mutex);
    const bool play_now = !o->abort_request && !o->pause_on;
    SDL_UnlockMutex(o->wakeup_mutex);
    if (play_now)
        set_play_state(o, SL_PLAYSTATE_PLAYING);

    int next_slot = 0;
    while (!aborting(o)) {
        SLuint32 queued = queued_count(o);

        SDL_LockMutex(o->wakeup_mutex);
        // Waits while paused or while the ring is fully queued. In the second case the player has
        // to be playing, or the queue would never drain.
        while (!o->abort_request && (o->pause_on || queued >= (SLuint32)kBufferCount)) {
            if (!o->pause_on)
                set_play_state(o, SL_PLAYSTATE_PLAYING);
            // A wake-up can mean a played buffer, a request or just the timeout, so the count is
            // read again before the condition is retested.
            SDL_CondWaitTimeout(o->wakeup_cond, o->wakeup_mutex, 1000);
            queued = queued_count(o);
            // The pause reaches the player here, after a wait has returned. During playback the
            // buffer callback brings that about within roughly one buffer's time.
            if (o->pause_on)
                set_play_state(o, SL_PLAYSTATE_PAUSED);
        }
        if (!o->abort_request && !o->pause_on)
            set_play_state(o, SL_PLAYSTATE_PLAYING);
        // A flush asked for during a pause stays pending until the loop above lets go, and is
        // carried out here before the next fill.
        if (o->need_flush) {
            o->need_flush = 0;
            (*queue)->Clear(queue);
        }
        if (o->need_set_volume) {
            o->need_set_volume = 0;
            // The player has one level for both sides, so the two volumes are averaged: 1.0 and
            // 0.5 give 0.75, which becomes -250 millibels.
            SLmillibel level = aout_volume_to_millibel((o->left_volume + o->right_volume) / 2);
            ALOGI("slVolumeItf->SetVolumeLevel((%f, %f) -> %d)\n", (double)o->left_volume, (double)o->right_volume,
                  (int)level);
            SLresult r = (*o->slVolumeItf)->SetVolumeLevel(o->slVolumeItf, level);
            if (r != SL_RESULT_SUCCESS)
                ALOGE("slVolumeItf->SetVolumeLevel failed %d\n", (int)r);
        }
        SDL_UnlockMutex(o->wakeup_mutex);
        // Woken by close with the queue still full: the next slot is still
        // queued (perhaps being played), so it must not be filled again.
        if (aborting(o))
            break;

        // With 1920-byte buffers, slot 3 starts at byte 5760. After slot 254 the index returns to
        // 0.
        uint8_t *chunk = o->buffer + (int64_t)next_slot * bytes_per_buffer;
        next_slot = (next_slot + 1) % kBufferCount;

        // The mutex is free during the fill, so control functions and the player's callback are
        // not held up by it.
        audio_cblk(userdata, chunk, bytes_per_buffer);

        // A flush asked during the fill drops what was queued; the fresh
        // chunk still goes out, unless another flush came meanwhile.
        SDL_LockMutex(o->wakeup_mutex);
        bool flush = o->need_flush != 0;
        o->need_flush = 0;
        SDL_UnlockMutex(o->wakeup_mutex);
        if (flush) {
            (*queue)->Clear(queue);
            SDL_LockMutex(o->wakeup_mutex);
            flush = o->need_flush != 0;
            o->need_flush = 0;
            SDL_UnlockMutex(o->wakeup_mutex);
            if (flush) {
                ALOGE("flush");
                (*queue)->Clear(queue);
                // Leaves the fresh chunk out of the queue. Its slot is simply passed over, which
                // does no harm because the queue has just been emptied.
                continue;
            }
        }

        if (pcm_cblk)
            pcm_cblk(userdata, o->spec.channels, o->spec.freq, chunk, bytes_per_buffer);

        // Enqueue takes the address and does not copy, so the chunk belongs to the player from
        // here until it has been played or cleared.
        SLresult r = (*queue)->Enqueue(queue, chunk, (SLuint32)bytes_per_buffer);
        if (r == SL_RESULT_BUFFER_INSUFFICIENT) {
            ALOGE("SL_RESULT_BUFFER_INSUFFICIENT\n");
        } else if (r != SL_RESULT_SUCCESS) {
            // Any other error ends the thread. Nothing more is queued after that, and the thread
            // is still joined by the next close.
            ALOGE("slBufferQueueItf->Enqueue() = %d\n", (int)r);
            break;
        }
    }
    return 0;
}

// Called by OpenSL ES after each played buffer: only wakes the thread.
void aout_opensles_callback(SLAndroidSimpleBufferQueueItf caller, void *context)
{
    // The context is the output given to RegisterCallback, so it must outlive the player.
    OpenSLESOutput *o = output_of(static_cast<SDL_Aout *>(context));
    SDL_LockMutex(o->wakeup_mutex);
    SDL_CondSignal(o->wakeup_cond);
    SDL_UnlockMutex(o->wakeup_mutex);
}

// Runs at every close, after a failed open and at free: joins only a
// thread that was started, and touches the player's interfaces only while
// the player exists. Safe to run any number of times.
void aout_close_audio(SDL_Aout *aout)
{
    OpenSLESOutput *o = output_of(aout);
    SDL_LockMutex(o->wakeup_mutex);
    __atomic_store_n(&o->abort_request, 1, __ATOMIC_RELEASE);
    SDL_CondSignal(o->wakeup_cond);
    SDL_UnlockMutex(o->wakeup_mutex);

    // The join comes before the player is touched, because the thread uses the same interfaces
    // without checking them for null.
    if (o->audio_tid) {
        SDL_WaitThread(o->audio_tid, nullptr);
        o->audio_tid = nullptr;
    }
    if (o->slPlayerObject) {
        if (o->slPlayItf)
            (*o->slPlayItf)->SetPlayState(o->slPlayItf, SL_PLAYSTATE_STOPPED);
        if (o->slBufferQueueItf)
            (*o->slBufferQueueItf)->Clear(o->slBufferQueueItf);
    }
    // Interfaces stop being valid once their object is destroyed, so they are cleared first. The
    // null queue pointer is also how aout_get_latency_seconds recognises a closed output.
    o->slBufferQueueItf = nullptr;
    o->slVolumeItf = nullptr;
    o->slPlayItf = nullptr;
    if (o->slPlayerObject) {
        (*o->slPlayerObject)->Destroy(o->slPlayerObject);
        o->slPlayerObject = nullptr;
    }
    // Freed only after the player is destroyed, since until then the queue could still be reading
    // from the ring.
    free(o->buffer);
    o->buffer = nullptr;
    o->buffer_capacity = 0;
}

// Common exit for a failed open. Close checks each part for null, so it can undo an open that
// stopped at any step.
int open_fail(SDL_Aout *aout)
{
    aout_close_audio(aout);
    return -1;
}

// Returns the ring size in bytes on success, not 0, and -1 on failure. Accepts 16-bit mono or
// stereo from 8000 to 48000 Hz. An output that is already open must be closed first, since the
// player, ring and thread pointers are replaced.
int aout_open_audio(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    static const char kFn[] = "aout_open_audio";
    OpenSLESOutput *o = output_of(aout);
    o->spec = *desired;

    const int native_rate = audiotrack_get_native_output_sample_rate(nullptr);
    ALOGI("OpenSL-ES: native sample rate %d Hz\n", native_rate);

    if (desired->format != AUDIO_S16SYS) {
        ALOGE("%s: not AUDIO_S16SYS", kFn);
        return open_fail(aout);
    }
    if (desired->channels != 1 && desired->channels != 2) {
        ALOGE("%s: not 1,2 channel", kFn);
        return open_fail(aout);
    }
    if (desired->freq < 8000 || desired->freq > 48000) {
        ALOGE("%s: unsupport freq %d Hz", kFn, desired->freq);
        return open_fail(aout);
    }
    int rate = desired->freq;
    // Up to API level 20 a rate below the native one is raised to it: 44100 on a 48000 Hz device
    // opens the player at 48000. The caller learns this from obtained->freq and has to supply data
    // at that rate.
    if (SDL_Android_GetApiLevel() <= 20 && native_rate > 0 && desired->freq < native_rate) {
        ALOGW("OpenSL-ES: force resample %lu to native sample rate %d\n", (unsigned long)desired->freq, native_rate);
        rate = native_rate;
    }

    SLDataFormat_PCM *pcm = &o->format_pcm;
    pcm->formatType = SL_DATAFORMAT_PCM;
    pcm->numChannels = desired->channels;
    // OpenSL ES takes this rate in millihertz, so 44100 Hz is written as 44100000.
    pcm->samplesPerSec = (SLuint32)rate * 1000;
    pcm->bitsPerSample = SL_PCMSAMPLEFORMAT_FIXED_16;
    pcm->containerSize = SL_PCMSAMPLEFORMAT_FIXED_16;
    pcm->channelMask = desired->channels == 1 ? SL_SPEAKER_FRONT_CENTER
                                              : (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT);
    pcm->endianness = SL_BYTEORDER_LITTLEENDIAN;

    SLDataLocator_AndroidSimpleBufferQueue loc_bufq = {SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, kBufferCount};
    SLDataSource audio_source = {&loc_bufq, pcm};
    SLDataLocator_OutputMix loc_outmix = {SL_DATALOCATOR_OUTPUTMIX, o->slOutputMixObject};
    SLDataSink audio_sink = {&loc_outmix, nullptr};

    const SLInterfaceID ids[3] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE, SL_IID_VOLUME, SL_IID_PLAY};
    // The thread relies on these three interfaces, so they are marked as required and player
    // creation fails if one is unavailable.
    const SLboolean req[3] = {SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE};
    SLEngineItf engine = o->slEngine;
    if ((*engine)->CreateAudioPlayer(engine, &o->slPlayerObject, &audio_source, &audio_sink, 3, ids, req) !=
        SL_RESULT_SUCCESS) {
        // Reset so that the cleanup does not call into a player that was not created. The failed
        // GetInterface calls below do the same for their pointers.
        o->slPlayerObject = nullptr;
        ALOGE("%s: slEngine->CreateAudioPlayer() failed", kFn);
        return open_fail(aout);
    }
    SLObjectItf player = o->slPlayerObject;
    if ((*player)->Realize(player, SL_BOOLEAN_FALSE) != SL_RESULT_SUCCESS) {
        ALOGE("%s: slPlayerObject->Realize() failed", kFn);
        return open_fail(aout);
    }
    if ((*player)->GetInterface(player, SL_IID_PLAY, &o->slPlayItf) != SL_RESULT_SUCCESS) {
        o->slPlayItf = nullptr;
        ALOGE("%s: slPlayerObject->GetInterface(SL_IID_PLAY) failed", kFn);
        return open_fail(aout);
    }
    if ((*player)->GetInterface(player, SL_IID_VOLUME, &o->slVolumeItf) != SL_RESULT_SUCCESS) {
        o->slVolumeItf = nullptr;
        ALOGE("%s: slPlayerObject->GetInterface(SL_IID_VOLUME) failed", kFn);
        return open_fail(aout);
    }
    if ((*player)->GetInterface(player, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &o->slBufferQueueItf) !=
        SL_RESULT_SUCCESS) {
        o->slBufferQueueItf = nullptr;
        ALOGE("%s: slPlayerObject->GetInterface(SL_IID_ANDROIDSIMPLEBUFFERQUEUE) failed", kFn);
        return open_fail(aout);
    }
    // Registered while the player has not yet been started, as OpenSL ES requires a stopped player
    // for this call.
    if ((*o->slBufferQueueItf)->RegisterCallback(o->slBufferQueueItf, aout_opensles_callback, aout) !=
        SL_RESULT_SUCCESS) {
        ALOGE("%s: slBufferQueueItf->RegisterCallback() failed", kFn);
        return open_fail(aout);
    }

    o->bytes_per_frame = (int32_t)(pcm->numChannels * pcm->bitsPerSample / 8);
    o->milli_per_buffer = kMilliPerBuffer;
    // The rate is in millihertz and the length in milliseconds, hence the division by 1000000. At
    // 44100 Hz this gives 441 frames, so 1764 bytes per stereo buffer and 449820 for the ring.
    // Fractions are dropped: 11025 Hz gives 110 frames.
    o->frames_per_buffer = (int32_t)((uint32_t)o->milli_per_buffer * pcm->samplesPerSec / 1000000u);
    o->bytes_per_buffer = o->bytes_per_frame * o->frames_per_buffer;
    o->buffer_capacity = (int64_t)kBufferCount * o->bytes_per_buffer;
    ALOGI("OpenSL-ES: bytes_per_frame  = %d bytes\n", o->bytes_per_frame);
    ALOGI("OpenSL-ES: milli_per_buffer = %d ms\n", o->milli_per_buffer);
    ALOGI("OpenSL-ES: frame_per_buffer = %d frames\n", o->frames_per_buffer);
    ALOGI("OpenSL-ES: bytes_per_buffer = %d bytes\n", o->bytes_per_buffer);
    ALOGI("OpenSL-ES: buffer_capacity  = %d bytes\n", (int)o->buffer_capacity);

    o->buffer = static_cast<uint8_t *>(malloc((size_t)o->buffer_capacity));
    if (!o->buffer) {
        ALOGE("%s: failed to alloc buffer %d\n", kFn, (int)o->buffer_capacity);
        return open_fail(aout);
    }
    memset(o->buffer, 0, (size_t)o->buffer_capacity);

    // Every slot is queued as silence, which is zero in signed 16-bit samples. The thread
    // therefore starts with a full queue, and slot 0, where it begins, is the first to come free.
    for (int i = 0; i < kBufferCount; i++) {
        if ((*o->slBufferQueueItf)->Enqueue(o->slBufferQueueItf, o->buffer + (int64_t)i * o->bytes_per_buffer,
                                            (SLuint32)o->bytes_per_buffer) != SL_RESULT_SUCCESS) {
            ALOGE("%s: slBufferQueueItf->Enqueue(000...) failed", kFn);
            return open_fail(aout);
        }
    }

    o->pause_on = 1;
    // An earlier close or failed open leaves this flag at 1, and a thread started with it set
    // would end at once.
    __atomic_store_n(&o->abort_request, 0, __ATOMIC_RELEASE);
    o->audio_tid = SDL_CreateThreadEx(&o->_audio_tid, aout_thread_n, aout, "ff_aout_opensles");
    if (!o->audio_tid) {
        ALOGE("%s: failed to SDL_CreateThreadEx", kFn);
        return open_fail(aout);
    }

    if (obtained) {
        *obtained = *desired;
        // The size reported is that of the whole ring and not of a single callback request.
        obtained->size = (uint32_t)o->buffer_capacity;
        obtained->freq = rate;
    }
    return (int)o->buffer_capacity;
}

// Only a resume signals; the thread notices a pause at its next wake-up or pass.
void aout_pause_audio(SDL_Aout *aout, int pause_on)
{
    OpenSLESOutput *o = output_of(aout);
    SDL_LockMutex(o->wakeup_mutex);
    o->pause_on = pause_on != 0;
    if (!pause_on)
        SDL_CondSignal(o->wakeup_cond);
    SDL_UnlockMutex(o->wakeup_mutex);
}

void aout_flush_audio(SDL_Aout *aout)
{
    OpenSLESOutput *o = output_of(aout);
    SDL_LockMutex(o->wakeup_mutex);
    o->need_flush = 1;
    SDL_CondSignal(o->wakeup_cond);
    SDL_UnlockMutex(o->wakeup_mutex);
}

void aout_set_volume(SDL_Aout *aout, float left, float right)
{
    OpenSLESOutput *o = output_of(aout);
    SDL_LockMutex(o->wakeup_mutex);
    ALOGI("aout_set_volume(%f, %f)", (double)left, (double)right);
    o->left_volume = left;
    o->right_volume = right;
    o->need_set_volume = 1;
    SDL_CondSignal(o->wakeup_cond);
    SDL_UnlockMutex(o->wakeup_mutex);
}

// What is queued, in steps of one buffer (10 ms).
double aout_get_latency_seconds(SDL_Aout *aout)
{
    OpenSLESOutput *o = output_of(aout);
    SLAndroidSimpleBufferQueueState state = {0, 0};
    // Without a readable queue the answer is that of a full ring, 2.55 s. Otherwise 100 queued
    // buffers give 1.0 s.
    if (!o->slBufferQueueItf ||
        (*o->slBufferQueueItf)->GetState(o->slBufferQueueItf, &state) != SL_RESULT_SUCCESS) {
        ALOGE("%s failed\n", "aout_get_latency_seconds");
        return (double)kMilliPerBuffer * kBufferCount / 1000.0;
    }
    return (double)o->milli_per_buffer * state.count / 1000.0;
}

// Also used for outputs that were only partly created, so each part is checked. Objects go in
// reverse order of creation: player, output mix, then engine.
void aout_free_l(SDL_Aout *aout)
{
    if (!aout)
        return;
    OpenSLESOutput *o = output_of(aout);
    // Close locks the mutex and signals the condition, so it can run only when both were created.
    if (o->wakeup_mutex && o->wakeup_cond)
        aout_close_audio(aout);
    if (o->slOutputMixObject) {
        (*o->slOutputMixObject)->Destroy(o->slOutputMixObject);
        o->slOutputMixObject = nullptr;
    }
    o->slEngine = nullptr;
    if (o->slObject) {
        (*o->slObject)->Destroy(o->slObject);
        o->slObject = nullptr;
    }
    SDL_DestroyCondP(&o->wakeup_cond);
    SDL_DestroyMutexP(&o->wakeup_mutex);
    SDL_DestroyMutexP(&aout->mutex);
    free(aout->opaque);
    free(aout);
}

SDL_Aout *create_fail(SDL_Aout *aout, const char *call)
{
    ALOGE("%s: %s failed", "SDL_AoutAndroid_CreateForOpenSLES", call);
    aout_free_l(aout);
    return nullptr;
}

}  // namespace

extern "C" {

// Converts a linear volume with 2000 * log10(volume), which is decibels times 100: 0.5 gives -602
// and 0.1 gives -2000. Values near zero, zero itself and negatives return the minimum before the
// logarithm is taken, and volumes above 1 are held at 0, so there is no amplification.
SLmillibel aout_volume_to_millibel(float volume)
{
    if ((double)volume < 1e-8)
        return SL_MILLIBEL_MIN;
    SLmillibel level = (SLmillibel)lroundf(log10f(volume) * 2000);
    return level > 0 ? 0 : level;
}

// Each step needs the one before it: the engine object is realized before its interface is
// fetched, and that interface creates the mix. The player is left to open, because it depends on
// the audio format. Any failure frees what exists and returns null.
SDL_Aout *SDL_AoutAndroid_CreateForOpenSLES(void)
{
    SDL_Aout *aout = SDL_Aout_CreateInternal(sizeof(OpenSLESOutput));
    if (!aout)
        return nullptr;
    OpenSLESOutput *o = output_of(aout);
    o->wakeup_cond = SDL_CreateCond();
    o->wakeup_mutex = SDL_CreateMutex();
    if (!o->wakeup_cond || !o->wakeup_mutex) {
        aout_free_l(aout);
        return nullptr;
    }

    if (slCreateEngine(&o->slObject, 0, nullptr, 0, nullptr, nullptr) != SL_RESULT_SUCCESS) {
        o->slObject = nullptr;
        return create_fail(aout, "slCreateEngine()");
    }
    if ((*o->slObject)->Realize(o->slObject, SL_BOOLEAN_FALSE) != SL_RESULT_SUCCESS)
        return create_fail(aout, "slObject->Realize()");
    if ((*o->slObject)->GetInterface(o->slObject, SL_IID_ENGINE, &o->slEngine) != SL_RESULT_SUCCESS) {
        o->slEngine = nullptr;
        return create_fail(aout, "slObject->GetInterface()");
    }
    const SLInterfaceID ids[1] = {SL_IID_VOLUME};
    // Volume on the mix is optional, so a device without it does not fail here; the thread sets
    // the level on the player.
    const SLboolean req[1] = {SL_BOOLEAN_FALSE};
    if ((*o->slEngine)->CreateOutputMix(o->slEngine, &o->slOutputMixObject, 1, ids, req) != SL_RESULT_SUCCESS) {
        o->slOutputMixObject = nullptr;
        return create_fail(aout, "slEngine->CreateOutputMix()");
    }
    if ((*o->slOutputMixObject)->Realize(o->slOutputMixObject, SL_BOOLEAN_FALSE) != SL_RESULT_SUCCESS)
        return create_fail(aout, "slOutputMixObject->Realize()");

    aout->opaque_class = &kOpenSLESClass;
    aout->free_l = aout_free_l;
    aout->open_audio = aout_open_audio;
    aout->pause_audio = aout_pause_audio;
    aout->flush_audio = aout_flush_audio;
    aout->set_volume = aout_set_volume;
    aout->close_audio = aout_close_audio;
    aout->func_get_latency_seconds = aout_get_latency_seconds;
    return aout;
}

int SDL_AoutAndroid_IsObjectOfOpenSLES(SDL_Aout *aout)
{
    return aout && aout->opaque_class == &kOpenSLESClass;
}

}  // extern "C"
