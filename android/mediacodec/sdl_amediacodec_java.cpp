/*
 * Fills the function table of an SDL_AMediaCodec in one of two ways, so that callers drive a Java
 * MediaCodec and a fake ring alike. The private state sits in opaque, and the address of
 * opaque_class tells the kinds apart, not the name in it. A Java method gets the calling thread's
 * JNIEnv, makes its binding call, then catches any exception and turns it into an error result.
 * After configure and start, input goes dequeue, write, queue, and output goes dequeue, then
 * release. The serial marks a generation of output buffers and changes when the Java kind stops or
 * flushes.
 */
#include "android/mediacodec/sdl_amediacodec_java.h"

#include <string.h>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"

#include "android/vyx_log.h"

namespace {

const SDL_Class g_amediacodec_java_class = {"AMediaCodecJava"};
const SDL_Class g_amediacodec_dummy_class = {"AMediaCodecDummy"};

/* ---- Java kind ---- */

struct JavaOpaque {
    jobject android_media_codec;   // global reference
    jobject output_buffer_info;    // global reference, made at the first output dequeue
    // Set by a successful configure and cleared when dequeueInputBuffer throws. Start, stop and
    // flush leave it alone, so after such a failure it takes another configure to set it again.
    bool is_input_buffer_valid;
};

JavaOpaque *java(SDL_AMediaCodec *acodec)
{
    return (JavaOpaque *)acodec->opaque;
}

// A JNIEnv belongs to one thread, while input and output may run on different ones, so it is
// fetched per call and not stored in the codec. A null name means that the caller logs the failure
// itself.
JNIEnv *thread_env(const char *name)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        if (name)
            ALOGE("%s: SetupThreadEnv failed", name);
        return nullptr;
    }
    return env;
}

// Without a JNI environment nothing is released or freed, and the codec stays whole for another
// attempt. A null codec counts as already deleted.
sdl_amedia_status_t java_delete(SDL_AMediaCodec *acodec)
{
    static const char *const name = "SDL_AMediaCodecJava_delete";
    ALOGI("%s\n", name);
    if (!acodec)
        return SDL_AMEDIA_OK;
    JNIEnv *env = thread_env(name);
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    JavaOpaque *opaque = java(acodec);
    if (opaque) {
        // The release call needs the global reference, so it comes first. The references go next,
        // and the struct that stores them goes last.
        if (opaque->android_media_codec)
            Z2BC_android_media_MediaCodec__release__catchAll(env, opaque->android_media_codec);
        Z2B_DeleteGlobalRef__p(env, &opaque->output_buffer_info);
        Z2B_DeleteGlobalRef__p(env, &opaque->android_media_codec);
    }
    SDL_AMediaCodec_FreeInternal(acodec);
    return SDL_AMEDIA_OK;
}

// Works with the caller's env instead of fetching one. The crypto argument is cast to jobject, so
// it must be a Java object reference or null.
sdl_amedia_status_t java_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec, const SDL_AMediaFormat *format,
                                           jobject android_surface, void *crypto, uint32_t flags)
{
    ALOGD("%s", "SDL_AMediaCodecJava_configure_surface");
    JavaOpaque *opaque = java(acodec);
    jobject android_format = SDL_AMediaFormatJava_getObject(env, format);
    ALOGE("configure acodec:%p format:%p: surface:%p", (void *)opaque->android_media_codec,
          (void *)android_format, (void *)android_surface);
    Z2BC_android_media_MediaCodec__configure(env, opaque->android_media_codec, android_format, android_surface,
                                             (jobject)crypto, (jint)flags);
    if (Z2B_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    opaque->is_input_buffer_valid = true;
    return SDL_AMEDIA_OK;
}

// start, stop and flush: one Java call each; a successful stop or flush
// starts a new generation of output buffers.
sdl_amedia_status_t java_lifecycle_call(SDL_AMediaCodec *acodec, const char *name, const char *failure,
                                        void (*call)(JNIEnv *, jobject), bool new_serial)
{
    ALOGD("%s", name);
    JNIEnv *env = thread_env(name);
    if (!env)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    // The new generation begins before the call: the codec takes its output
    // buffers back inside it, and a buffer the video output releases from
    // then on must not go back to it. A failed call keeps the old one.
    const int32_t old_serial = SDL_AMediaCodec_getSerial(acodec);
    // With serial 7, a flush first installs a fresh one, say 8, so a buffer remembered under 7 no
    // longer matches while Java is flushing. If the flush throws, 7 is put back.
    if (new_serial)
        SDL_AMediaCodec_setSerial(acodec, SDL_AMediaCodec_create_object_serial());
    call(env, java(acodec)->android_media_codec);
    if (Z2B_ExceptionCheck__catchAll(env)) {
        // The failure text is itself the format string, so it must hold exactly one %s, which
        // takes the name.
        ALOGE(failure, name);
        if (new_serial)
            SDL_AMediaCodec_setSerial(acodec, old_serial);
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    return SDL_AMEDIA_OK;
}

sdl_amedia_status_t java_start(SDL_AMediaCodec *acodec)
{
    return java_lifecycle_call(acodec, "SDL_AMediaCodecJava_start", "%s: start failed",
                               Z2BC_android_media_MediaCodec__start, false);
}

sdl_amedia_status_t java_stop(SDL_AMediaCodec *acodec)
{
    return java_lifecycle_call(acodec, "SDL_AMediaCodecJava_stop", "%s: stop", Z2BC_android_media_MediaCodec__stop,
                               true);
}

sdl_amedia_status_t java_flush(SDL_AMediaCodec *acodec)
{
    return java_lifecycle_call(acodec, "SDL_AMediaCodecJava_flush", "%s: flush",
                               Z2BC_android_media_MediaCodec__flush, true);
}

// Returns the number of bytes stored, which can be less than size, so the caller should queue that
// count and not the one it asked for. The result is -1 when the buffer could not be reached.
ssize_t java_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size)
{
    static const char *const name = "SDL_AMediaCodecJava_writeInputData";
    JNIEnv *env = thread_env(name);
    if (!env)
        return -1;
    jobjectArray buffers =
        Z2BC_android_media_MediaCodec__getInputBuffers__catchAll(env, java(acodec)->android_media_codec);
    if (!buffers)
        return -1;
    ssize_t ret = -1;
    jsize count = env->GetArrayLength(buffers);
    // The index is compared unsigned, so a negative one cast to size_t turns huge and is refused
    // like any other past the end. With 4 buffers, 0 to 3 pass and 4 fails.
    if (Z2B_ExceptionCheck__catchAll(env) || (size_t)(uint32_t)count <= idx) {
        ALOGE("%s: idx(%d) < count(%d)\n", name, (int)idx, (int)count);
    } else {
        jobject buffer = env->GetObjectArrayElement(buffers, (jsize)idx);
        if (Z2B_ExceptionCheck__catchAll(env) || !buffer) {
            ALOGE("%s: GetObjectArrayElement failed\n", name);
        } else {
            jlong capacity = env->GetDirectBufferCapacity(buffer);
            void *address = env->GetDirectBufferAddress(buffer);
            if (capacity >= 0 && address) {
                // Clamps to the buffer: 5000 bytes into a capacity of 4096 copy 4096 and return
                // 4096. A size of 0 skips memcpy and returns 0.
                size_t n = size < (size_t)capacity ? size : (size_t)capacity;
                if (n)
                    memcpy(address, data, n);
                ret = (ssize_t)n;
            }
            // Local references are dropped by hand because an attached native thread may loop for
            // long without returning to Java, and they would pile up until the reference table is
            // full.
            Z2B_DeleteLocalRef__p(env, &buffer);
        }
    }
    jobject local = buffers;
    Z2B_DeleteLocalRef__p(env, &local);
    return ret;
}

// A result of -1 has two meanings: MediaCodec returns it when no input buffer came free within
// timeoutUs, and this function returns it on failure. If the Java call threw,
// java_isInputBuffersValid reports false from then on, which tells the two apart.
ssize_t java_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    static const char *const name = "SDL_AMediaCodecJava_dequeueInputBuffer";
    JNIEnv *env = thread_env(name);
    if (!env)
        return -1;
    JavaOpaque *opaque = java(acodec);
    jint index = Z2BC_android_media_MediaCodec__dequeueInputBuffer(env, opaque->android_media_codec, timeoutUs);
    if (Z2B_ExceptionCheck__catchAll(env)) {
        ALOGE("%s: dequeueInputBuffer failed", name);
        opaque->is_input_buffer_valid = false;
        return -1;
    }
    return index;
}

sdl_amedia_status_t java_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                          uint64_t time, uint32_t flags)
{
    JNIEnv *env = thread_env(nullptr);
    if (!env) {
        ALOGE("SDL_AMediaCodecJava_queueInputBuffer: SetupThreadEnv failed");
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    Z2BC_android_media_MediaCodec__queueInputBuffer(env, java(acodec)->android_media_codec, (jint)idx,
                                                    (jint)offset, (jint)size, (jlong)time, (jint)flags);
    if (Z2B_ExceptionCheck__catchAll(env))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    return SDL_AMEDIA_OK;
}

// Returns a buffer index, a negative MediaCodec info code or the error constant. One BufferInfo
// object is made without a lock and reused by later calls, so only one thread at a time may
// dequeue output from a codec.
ssize_t java_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs)
{
    static const char *const name = "SDL_AMediaCodecJava_dequeueOutputBuffer";
    JNIEnv *env = thread_env(name);
    if (!env)
        return AMEDIACODEC__UNKNOWN_ERROR;
    JavaOpaque *opaque = java(acodec);
    if (!opaque->output_buffer_info) {
        opaque->output_buffer_info = Z2BC_android_media_MediaCodec__BufferInfo__BufferInfo__asGlobalRef__catchAll(env);
        if (!opaque->output_buffer_info)
            return AMEDIACODEC__UNKNOWN_ERROR;
    }
    for (;;) {
        jint index = Z2BC_android_media_MediaCodec__dequeueOutputBuffer(env, opaque->android_media_codec,
                                                                        opaque->output_buffer_info, timeoutUs);
        if (Z2B_ExceptionCheck__catchAll(env)) {
            ALOGI("%s: Exception\n", name);
            return AMEDIACODEC__UNKNOWN_ERROR;
        }
        // This notice matters to callers that cache the Java output buffer array. Nothing here
        // does, so it is swallowed and the wait starts again with the full timeoutUs.
        if (index == AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED) {
            ALOGI("%s: INFO_OUTPUT_BUFFERS_CHANGED\n", name);
            continue;
        }
        if (index == AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED) {
            ALOGI("%s: INFO_OUTPUT_FORMAT_CHANGED\n", name);
            return index;
        }
        // Negative codes describe no buffer, so info is filled only for an index of 0 or more and
        // is otherwise left untouched.
        if (index >= 0 && info) {
            jobject bi = opaque->output_buffer_info;
            info->offset = Z2BC_android_media_MediaCodec__BufferInfo__offset__get__catchAll(env, bi);
            info->size = Z2BC_android_media_MediaCodec__BufferInfo__size__get__catchAll(env, bi);
            info->presentationTimeUs =
                Z2BC_android_media_MediaCodec__BufferInfo__presentationTimeUs__get__catchAll(env, bi);
            info->flags = (uint32_t)Z2BC_android_media_MediaCodec__BufferInfo__flags__get__catchAll(env, bi);
        }
        return index;
    }
}

// The caller owns the returned handle and must delete it. The handle holds a global reference of
// its own, so the local one can go at once, whether or not wrapping worked.
SDL_AMediaFormat *java_getOutputFormat(SDL_AMediaCodec *acodec)
{
    JNIEnv *env = thread_env("SDL_AMediaCodecJava_getOutputFormat");
    if (!env)
        return nullptr;
    jobject format = Z2BC_android_media_MediaCodec__getOutputFormat__catchAll(env, java(acodec)->android_media_codec);
    if (!format)
        return nullptr;
    SDL_AMediaFormat *aformat = SDL_AMediaFormatJava_init(env, format);
    Z2B_DeleteLocalRef__p(env, &format);
    return aformat;
}

// With render true the buffer goes to the configured surface, with false it is dropped. Either way
// the index belongs to the codec again and must not be used until it is dequeued anew.
sdl_amedia_status_t java_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render)
{
    static const char *const name = "SDL_AMediaCodecJava_releaseOutputBuffer";
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != JNI_OK) {
        ALOGE("%s(%d, %s): SetupThreadEnv failed", name, (int)idx, render ? "true" : "false");
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    Z2BC_android_media_MediaCodec__releaseOutputBuffer(env, java(acodec)->android_media_codec, (jint)idx,
                                                       render ? JNI_TRUE : JNI_FALSE);
    if (Z2B_ExceptionCheck__catchAll(env)) {
        ALOGE("%s: releaseOutputBuffer\n", name);
        return SDL_AMEDIA_ERROR_UNKNOWN;
    }
    return SDL_AMEDIA_OK;
}

// The pointer leads into memory that the codec owns, so it must not be used once idx is released
// or the codec is stopped or flushed. The size reported is the whole capacity; the frame's own
// offset and size come from java_dequeueOutputBuffer.
uint8_t *java_getOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, size_t *out_size)
{
    static const char *const name = "SDL_AMediaCodecJava_getOutputBuffer";
    JNIEnv *env = thread_env(name);
    if (!env)
        return nullptr;
    // MediaCodec.getOutputBuffer exists from API 21 on; below that it is not bound.
    if (!class_Z2BC_android_media_MediaCodec.method_getOutputBuffer)
        return nullptr;
    jobject buffer =
        Z2BC_android_media_MediaCodec__getOutputBuffer__catchAll(env, java(acodec)->android_media_codec, (jint)idx);
    if (!buffer) {
        ALOGE("%s: Z2BC_MediaCodec__getOutputBuffer__catchAll failed\n", name);
        return nullptr;
    }
    jlong capacity = env->GetDirectBufferCapacity(buffer);
    uint8_t *address = (uint8_t *)env->GetDirectBufferAddress(buffer);
    Z2B_DeleteLocalRef__p(env, &buffer);
    if (capacity <= 0 || !address)
        return nullptr;
    if (out_size)
        *out_size = (size_t)capacity;
    return address;
}

bool java_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return java(acodec)->is_input_buffer_valid;
}

/* ---- dummy kind ---- */

struct DummyOpaque {
    // Written by start and stop and read by the validity check, possibly on different threads, so
    // the release stores pair with an acquire load.
    volatile int32_t request_stop;  // atomic
    SDL_AMediaCodec_FakeFifo dummy_fifo;
};

DummyOpaque *dummy(SDL_AMediaCodec *acodec)
{
    return (DummyOpaque *)acodec->opaque;
}

sdl_amedia_status_t dummy_delete(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return SDL_AMEDIA_OK;
    SDL_AMediaCodec_FakeFifo_destroy(&dummy(acodec)->dummy_fifo);
    SDL_AMediaCodec_FreeInternal(acodec);
    return SDL_AMEDIA_OK;
}

sdl_amedia_status_t dummy_configure_surface(JNIEnv *, SDL_AMediaCodec *, const SDL_AMediaFormat *, jobject, void *,
                                            uint32_t)
{
    return SDL_AMEDIA_OK;
}

sdl_amedia_status_t dummy_start(SDL_AMediaCodec *acodec)
{
    __atomic_store_n(&dummy(acodec)->request_stop, 0, __ATOMIC_RELEASE);
    return SDL_AMEDIA_OK;
}

// Raises the flag before aborting the ring, so a thread that leaves the ring because of the abort
// can already see the input as invalid.
sdl_amedia_status_t dummy_stop(SDL_AMediaCodec *acodec)
{
    __atomic_store_n(&dummy(acodec)->request_stop, 1, __ATOMIC_RELEASE);
    SDL_AMediaCodec_FakeFifo_abort(&dummy(acodec)->dummy_fifo);
    return SDL_AMEDIA_OK;
}

sdl_amedia_status_t dummy_flush(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&dummy(acodec)->dummy_fifo);
    return SDL_AMEDIA_OK;
}

// Claims the full size without reading data, so a caller feeding a packet moves on as if it had
// been consumed: 5000 in gives 5000 back.
ssize_t dummy_writeInputData(SDL_AMediaCodec *, size_t, const uint8_t *, size_t size)
{
    return (ssize_t)size;
}

ssize_t dummy_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    return SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(&dummy(acodec)->dummy_fifo, timeoutUs);
}

// Only the description of the frame enters the ring, not its bytes. The fake flag is ORed in, so
// the caller's own flags survive and the output side can tell that no picture stands behind the
// entry.
sdl_amedia_status_t dummy_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset, size_t size,
                                           uint64_t time, uint32_t flags)
{
    return SDL_AMediaCodec_FakeFifo_queueInputBuffer(&dummy(acodec)->dummy_fifo, idx, offset, size, time,
                                                     flags | AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME);
}

ssize_t dummy_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs)
{
    return SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&dummy(acodec)->dummy_fifo, info, timeoutUs);
}

SDL_AMediaFormat *dummy_getOutputFormat(SDL_AMediaCodec *)
{
    return nullptr;
}

// No picture buffer stands behind an index, so releasing or rendering one succeeds without doing
// anything.
sdl_amedia_status_t dummy_releaseOutputBuffer(SDL_AMediaCodec *, size_t, bool)
{
    return SDL_AMEDIA_OK;
}

bool dummy_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return __atomic_load_n(&dummy(acodec)->request_stop, __ATOMIC_ACQUIRE) == 0;
}

}  // namespace

extern "C" {

// The Java codec outlives this call and is used from several threads, so the handle needs a global
// reference. That reference is deleted again if no handle can be made, and the local one is
// dropped in both cases.
SDL_AMediaCodec *SDL_AMediaCodecJava_createByCodecName(JNIEnv *env, const char *codec_name)
{
    ALOGD("%s", "SDL_AMediaCodecJava_createByCodecName");
    jobject local = Z2BC_android_media_MediaCodec__createByCodecName__withCString__catchAll(env, codec_name);
    if (!local)
        return nullptr;
    ALOGD("%s", "SDL_AMediaCodecJava_init");
    SDL_AMediaCodec *acodec = nullptr;
    // JNI does not allow a new reference to be made this way while an exception is pending, so
    // that case is treated as a failure.
    jobject global = env->ExceptionCheck() ? nullptr : Z2B_NewGlobalRef__catchAll(env, local);
    if (global) {
        acodec = SDL_AMediaCodec_CreateInternal(sizeof(JavaOpaque));
        if (!acodec) {
            Z2B_DeleteGlobalRef__p(env, &global);
        } else {
            java(acodec)->android_media_codec = global;
            acodec->opaque_class = &g_amediacodec_java_class;
            acodec->func_delete = java_delete;
            acodec->func_configure = nullptr;
            acodec->func_configure_surface = java_configure_surface;
            acodec->func_start = java_start;
            acodec->func_stop = java_stop;
            acodec->func_flush = java_flush;
            acodec->func_writeInputData = java_writeInputData;
            acodec->func_dequeueInputBuffer = java_dequeueInputBuffer;
            acodec->func_queueInputBuffer = java_queueInputBuffer;
            acodec->func_dequeueOutputBuffer = java_dequeueOutputBuffer;
            acodec->func_getOutputFormat = java_getOutputFormat;
            acodec->func_releaseOutputBuffer = java_releaseOutputBuffer;
            acodec->func_getOutputBuffer = java_getOutputBuffer;
            acodec->func_isInputBuffersValid = java_isInputBuffersValid;
            SDL_AMediaCodec_increaseReference(acodec);
            SDL_AMediaCodec_setSerial(acodec, SDL_AMediaCodec_create_object_serial());
        }
    }
    Z2B_DeleteLocalRef__p(env, &local);
    return acodec;
}

// The result is the codec's own global reference, only borrowed: callers must not delete it or use
// it after the codec is deleted.
jobject SDL_AMediaCodecJava_getObject(JNIEnv *, const SDL_AMediaCodec *thiz)
{
    if (!SDL_AMediaCodec_isJavaKind(thiz))
        return nullptr;
    return ((const JavaOpaque *)thiz->opaque)->android_media_codec;
}

bool SDL_AMediaCodec_isJavaKind(const SDL_AMediaCodec *acodec)
{
    return acodec && acodec->opaque && acodec->opaque_class == &g_amediacodec_java_class;
}

SDL_AMediaCodec *SDL_AMediaCodecDummy_create(void)
{
    ALOGI("%s\n", "SDL_AMediaCodecDummy_create");
    SDL_AMediaCodec *acodec = SDL_AMediaCodec_CreateInternal(sizeof(DummyOpaque));
    if (!acodec)
        return nullptr;
    SDL_AMediaCodec_FakeFifo *fifo = &dummy(acodec)->dummy_fifo;
    SDL_AMediaCodec_FakeFifo_init(fifo);
    // The init counts as successful only if all three sync objects exist. The function table is
    // still empty at this point, hence the direct call to dummy_delete.
    if (!fifo->mutex || !fifo->wakeup_enqueue_cond || !fifo->wakeup_dequeue_cond) {
        dummy_delete(acodec);
        return nullptr;
    }
    acodec->opaque_class = &g_amediacodec_dummy_class;
    acodec->func_delete = dummy_delete;
    acodec->func_configure = nullptr;
    acodec->func_configure_surface = dummy_configure_surface;
    acodec->func_start = dummy_start;
    acodec->func_stop = dummy_stop;
    acodec->func_flush = dummy_flush;
    acodec->func_writeInputData = dummy_writeInputData;
    acodec->func_dequeueInputBuffer = dummy_dequeueInputBuffer;
    acodec->func_queueInputBuffer = dummy_queueInputBuffer;
    acodec->func_dequeueOutputBuffer = dummy_dequeueOutputBuffer;
    acodec->func_getOutputFormat = dummy_getOutputFormat;
    acodec->func_releaseOutputBuffer = dummy_releaseOutputBuffer;
    acodec->func_getOutputBuffer = nullptr;
    acodec->func_isInputBuffersValid = dummy_isInputBuffersValid;
    SDL_AMediaCodec_increaseReference(acodec);
    return acodec;
}

bool SDL_AMediaCodec_isDummyKind(const SDL_AMediaCodec *acodec)
{
    return acodec && acodec->opaque_class == &g_amediacodec_dummy_class;
}

}  // extern "C"
