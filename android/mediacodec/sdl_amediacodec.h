/*
 * SDL_AMediaCodec: the player's handle on one platform video decoder.
 *
 * A codec is of one kind (a Java android/media/MediaCodec, or a dummy that
 * decodes nothing and passes timing through); on top of the kind it keeps
 * a reference count (the decoder node and the video output both hold it),
 * an object serial that changes whenever the codec is created, stopped or
 * flushed (so output buffers of an older generation never go back to it),
 * and a ring of five fake frames: frames with a time but no codec buffer,
 * flagged AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME, that travel the output path
 * of real ones.
 *
 * Results: 0 is success; SDL_AMEDIA_ERROR_UNKNOWN (-10000) is the failure
 * of start, stop, flush, queueInputBuffer, releaseOutputBuffer,
 * configure_surface and delete; dequeueOutputBuffer fails with -1000,
 * dequeueInputBuffer and writeInputData with -1. Output indices >= 0 are
 * buffers; AMEDIACODEC__INFO_TRY_AGAIN_LATER (-1), _OUTPUT_FORMAT_CHANGED
 * (-2) and _OUTPUT_BUFFERS_CHANGED (-3, absorbed by the Java kind).
 *
 * Threads: the reference count and the serial counter change atomically
 * (decoder, input and video refresh threads all hold references). The fake
 * ring has its own mutex. Nothing else here locks: the decoder node
 * serialises its own calls, and the video output releases buffers under
 * its mutex.
 */
#ifndef MORVU_ANDROID_SDL_AMEDIACODEC_H
#define MORVU_ANDROID_SDL_AMEDIACODEC_H

#include <jni.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "android/mediacodec/sdl_amediaformat.h"
#include "player/sdl/sdl_class.h"
#include "player/sdl/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t sdl_amedia_status_t;

#define SDL_AMEDIA_OK 0
#define SDL_AMEDIA_ERROR_UNKNOWN (-10000)

#define AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED (-3)
#define AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED (-2)
#define AMEDIACODEC__INFO_TRY_AGAIN_LATER (-1)
#define AMEDIACODEC__UNKNOWN_ERROR (-1000)

#define AMEDIACODEC__BUFFER_FLAG_KEY_FRAME 0x1
#define AMEDIACODEC__BUFFER_FLAG_CODEC_CONFIG 0x2
#define AMEDIACODEC__BUFFER_FLAG_END_OF_STREAM 0x4
/* Not a MediaCodec flag: a fake frame (a time without a codec buffer). */
#define AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME 0x1000

#define SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY 5

typedef struct SDL_AMediaCodecBufferInfo {
    int32_t offset;
    int32_t size;
    int64_t presentationTimeUs;
    uint32_t flags;
} SDL_AMediaCodecBufferInfo;

typedef struct SDL_AMediaCodec_FakeEntry {
    int64_t index;
    int32_t offset;
    int32_t size;
    int64_t time_us;
    uint32_t flags;
} SDL_AMediaCodec_FakeEntry;

/* Every operation works under the mutex; abort_request is tested before
 * taking it (and again at the end of the two dequeues). Once aborted the
 * ring stays aborted. */
typedef struct SDL_AMediaCodec_FakeFifo {
    SDL_AMediaCodec_FakeEntry fakes[SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY];
    int32_t begin;
    int32_t end;
    int32_t size; /* guarded by mutex; read without it by FakeFifo_size */
    volatile int32_t abort_request;
    SDL_mutex *mutex;
    SDL_cond *wakeup_enqueue_cond; /* "room": an entry was taken out */
    SDL_cond *wakeup_dequeue_cond; /* "data": an entry was put in */
} SDL_AMediaCodec_FakeFifo;

typedef struct SDL_AMediaCodec_Opaque SDL_AMediaCodec_Opaque;
typedef struct SDL_AMediaCodec SDL_AMediaCodec;

struct SDL_AMediaCodec {
    volatile int32_t ref_count; /* atomic */
    const SDL_Class *opaque_class;
    SDL_AMediaCodec_FakeFifo fake_fifo;
    SDL_AMediaCodec_Opaque *opaque;
    bool is_configured;
    bool is_started;
    int32_t object_serial;

    sdl_amedia_status_t (*func_delete)(SDL_AMediaCodec *acodec);
    sdl_amedia_status_t (*func_configure)(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *format,
                                          void *surface, void *crypto, uint32_t flags);
    sdl_amedia_status_t (*func_configure_surface)(JNIEnv *env, SDL_AMediaCodec *acodec,
                                                  const SDL_AMediaFormat *format, jobject android_surface,
                                                  void *crypto, uint32_t flags);
    sdl_amedia_status_t (*func_start)(SDL_AMediaCodec *acodec);
    sdl_amedia_status_t (*func_stop)(SDL_AMediaCodec *acodec);
    sdl_amedia_status_t (*func_flush)(SDL_AMediaCodec *acodec);
    ssize_t (*func_writeInputData)(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size);
    ssize_t (*func_dequeueInputBuffer)(SDL_AMediaCodec *acodec, int64_t timeoutUs);
    sdl_amedia_status_t (*func_queueInputBuffer)(SDL_AMediaCodec *acodec, size_t idx, off_t offset,
                                                 size_t size, uint64_t time, uint32_t flags);
    ssize_t (*func_dequeueOutputBuffer)(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                        int64_t timeoutUs);
    SDL_AMediaFormat *(*func_getOutputFormat)(SDL_AMediaCodec *acodec);
    sdl_amedia_status_t (*func_releaseOutputBuffer)(SDL_AMediaCodec *acodec, size_t idx, bool render);
    uint8_t *(*func_getOutputBuffer)(SDL_AMediaCodec *acodec, size_t idx, size_t *out_size);
    bool (*func_isInputBuffersValid)(SDL_AMediaCodec *acodec);
};

/* A zeroed codec with a private block of opaque_size bytes and an
 * initialised fake ring; null (everything freed) when memory runs out. */
SDL_AMediaCodec *SDL_AMediaCodec_CreateInternal(size_t opaque_size);
void SDL_AMediaCodec_FreeInternal(SDL_AMediaCodec *acodec);

/* The next process-wide serial: 1 first, never 0 (0 is skipped on wrap). */
int32_t SDL_AMediaCodec_create_object_serial(void);
/* Sets the serial counter (the last serial handed out); tests of the wrap use it. */
void SDL_AMediaCodec_set_object_serial_counter(uint32_t last);

int32_t SDL_AMediaCodec_increaseReference(SDL_AMediaCodec *acodec);
/* The last reference stops a started codec and deletes it. */
void SDL_AMediaCodec_decreaseReference(SDL_AMediaCodec *acodec);
void SDL_AMediaCodec_decreaseReferenceP(SDL_AMediaCodec **acodec);

/* Deletes at once, whatever the count; 0 for null. */
sdl_amedia_status_t SDL_AMediaCodec_delete(SDL_AMediaCodec *acodec);
sdl_amedia_status_t SDL_AMediaCodec_deleteP(SDL_AMediaCodec **acodec);

sdl_amedia_status_t SDL_AMediaCodec_configure(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *format,
                                              void *surface, void *crypto, uint32_t flags);
/* Afterwards configured and not started, whatever the result. */
sdl_amedia_status_t SDL_AMediaCodec_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec,
                                                      const SDL_AMediaFormat *format, jobject android_surface,
                                                      void *crypto, uint32_t flags);
sdl_amedia_status_t SDL_AMediaCodec_start(SDL_AMediaCodec *acodec);
/* Not started, the fake ring aborted for good, then the kind's stop. */
sdl_amedia_status_t SDL_AMediaCodec_stop(SDL_AMediaCodec *acodec);
/* Empties the fake ring, then the kind's flush. */
sdl_amedia_status_t SDL_AMediaCodec_flush(SDL_AMediaCodec *acodec);
bool SDL_AMediaCodec_isConfigured(SDL_AMediaCodec *acodec);
bool SDL_AMediaCodec_isStarted(SDL_AMediaCodec *acodec);

ssize_t SDL_AMediaCodec_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size);
ssize_t SDL_AMediaCodec_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs);
/* A fake frame (flags with 0x1000) goes into the fake ring, not to the kind. */
sdl_amedia_status_t SDL_AMediaCodec_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset,
                                                     size_t size, uint64_t time, uint32_t flags);
ssize_t SDL_AMediaCodec_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                            int64_t timeoutUs);
/* A new format owned by the caller, or null. */
SDL_AMediaFormat *SDL_AMediaCodec_getOutputFormat(SDL_AMediaCodec *acodec);
sdl_amedia_status_t SDL_AMediaCodec_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render);
/* The output buffer's bytes and size (valid until the buffer is released), or null. */
uint8_t *SDL_AMediaCodec_getOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, size_t *out_size);
bool SDL_AMediaCodec_isInputBuffersValid(SDL_AMediaCodec *acodec);

int32_t SDL_AMediaCodec_getSerial(SDL_AMediaCodec *acodec);
/* The object serial is read by the threads that release buffers while the
 * codec's owner gives it a new one: loads and stores are atomic. */
void SDL_AMediaCodec_setSerial(SDL_AMediaCodec *acodec, int32_t serial);
bool SDL_AMediaCodec_isSameSerial(SDL_AMediaCodec *acodec, int32_t acodec_serial);

void SDL_AMediaCodecFake_abort(SDL_AMediaCodec *acodec);
void SDL_AMediaCodecFake_flushFakeFrames(SDL_AMediaCodec *acodec);
sdl_amedia_status_t SDL_AMediaCodecFake_queueFakeFrame(SDL_AMediaCodec *acodec, size_t idx, off_t offset,
                                                       size_t size, uint64_t time, uint32_t flags);
/* A waiting fake frame without waiting, else the kind's dequeue with the time-out. */
ssize_t SDL_AMediaCodecFake_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs);
ssize_t SDL_AMediaCodecFake_dequeueFakeFrameOnly(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info);

/* The name of a MediaCodec colour-format number ("FormatUnknown" for others). */
const char *SDL_AMediaCodec_getColorFormatName(int colorFormat);

void SDL_AMediaCodec_FakeFifo_init(SDL_AMediaCodec_FakeFifo *fifo);
void SDL_AMediaCodec_FakeFifo_abort(SDL_AMediaCodec_FakeFifo *fifo);
void SDL_AMediaCodec_FakeFifo_destroy(SDL_AMediaCodec_FakeFifo *fifo);
ssize_t SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, int64_t timeoutUs);
sdl_amedia_status_t SDL_AMediaCodec_FakeFifo_queueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, size_t idx,
                                                              off_t offset, size_t size, uint64_t time,
                                                              uint32_t flags);
ssize_t SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(SDL_AMediaCodec_FakeFifo *fifo,
                                                     SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs);
void SDL_AMediaCodec_FakeFifo_flush(SDL_AMediaCodec_FakeFifo *fifo);
int SDL_AMediaCodec_FakeFifo_size(SDL_AMediaCodec_FakeFifo *fifo);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_SDL_AMEDIACODEC_H */
