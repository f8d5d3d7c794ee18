/*
 * Lets the engine read media through a Java IAndroidIO object as if it were a URL protocol. Open
 * finds the object through an option and takes a global reference to it; read, seek and close call
 * its methods and turn Java exceptions into error codes. Bytes pass through one reusable Java
 * array that belongs to the context. The rest of the code is a separate native that encodes a byte
 * array as Base64, with the function that registers it.
 */
#include "android/jni/vyxio_androidio.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"

#include "android/vyx_log.h"

namespace {

// Lives in the context's priv_data. Nothing here sets the fields before first use, so that memory
// must start zeroed: read tests jbuffer before it has ever made one.
struct AndroidIOContext {
    // Global reference taken by open. Null means not open, and read, seek and close then return
    // EINVAL.
    jobject android_io;
    // Also a global reference, since it has to outlive the call that made it and may be used from
    // another thread.
    jbyteArray jbuffer;
    int32_t jbuffer_capacity;
};
// The 32 matches the last value of the protocol record below and must change with it. With 8-byte
// pointers the struct takes 24 bytes.
static_assert(sizeof(AndroidIOContext) <= 32, "private data of the protocol record");

const char kPrefix[] = "androidio:";

AndroidIOContext *context_of(VyxURLContext *h)
{
    return h ? static_cast<AndroidIOContext *>(h->priv_data) : nullptr;
}

bool setup_env(VyxURLContext *h, JNIEnv **env, const char *func)
{
    if (SDL_JNI_SetupThreadEnv(env) != 0) {
        av_log(h, AV_LOG_ERROR, "%s: SDL_JNI_SetupThreadEnv: failed", func);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int vyxio_androidio_open(VyxURLContext *h, const char *url, int flags, VyxAVDictionary **options)
{
    AndroidIOContext *c = context_of(h);
    if (!c)
        return -1;
    // The prefix is optional: "androidio:abc" and "abc" both reach the host as "abc".
    if (url && strncmp(url, kPrefix, sizeof(kPrefix) - 1) == 0)
        url += sizeof(kPrefix) - 1;
    VyxAVDictionaryEntry *e =
        vyx_av_dict_get(options ? *options : nullptr, "androidio-inject-callback", nullptr, VYX_AV_DICT_IGNORE_SUFFIX);
    if (!e)
        return -1;
    // The option holds a Java object reference written as a decimal number. Text that is not a
    // number gives 0, which is refused below. The reference must still be valid now, as the global
    // reference is made from it.
    const jlong ref = strtoll(e->value ? e->value : "0", nullptr, 10);
    JNIEnv *env = nullptr;
    if (!setup_env(h, &env, "vyxio_androidio_open"))
        return AVERROR(EINVAL);
    if (ref == 0)
        return AVERROR(EINVAL);
    c->android_io = env->NewGlobalRef(reinterpret_cast<jobject>((intptr_t)ref));
    if (Z2B_ExceptionCheck__catchAll(env) || !c->android_io)
        return AVERROR(ENOMEM);
    int ret = Z2BC_com_morvu_player_misc_IAndroidIO__open__withCString(env, c->android_io, url ? url : "");
    if (Z2B_ExceptionCheck__catchAll(env))
        return AVERROR(EINVAL);
    // Any result of 0 or more from the host counts as success and becomes 0; a negative one is
    // passed on as the error.
    return ret >= 0 ? 0 : ret;
}

int vyxio_androidio_read(VyxURLContext *h, unsigned char *buf, int size)
{
    AndroidIOContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    JNIEnv *env = nullptr;
    if (!setup_env(h, &env, "vyxio_androidio_read"))
        return AVERROR(EINVAL);
    if (!c->jbuffer || c->jbuffer_capacity < size) {
        Z2B_DeleteGlobalRef__p(env, reinterpret_cast<jobject *>(&c->jbuffer));
        // Grows to twice the old capacity or to size, whichever is larger: from 4096, a read of
        // 5000 gives 8192 and a read of 10000 gives 10000. The old bytes are not kept, since each
        // read starts from an empty array.
        int capacity = c->jbuffer_capacity * 2 > size ? c->jbuffer_capacity * 2 : size;
        // Zeroed before the allocation, so a failure leaves a null array with capacity 0 and the
        // next read tries again.
        c->jbuffer_capacity = 0;
        c->jbuffer = Z2B_NewByteArray__asGlobalRef__catchAll(env, capacity);
        if (!c->jbuffer)
            return AVERROR(ENOMEM);
        c->jbuffer_capacity = capacity;
    }
    int count = Z2BC_com_morvu_player_misc_IAndroidIO__read(env, c->android_io, c->jbuffer, size);
    if (Z2B_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    // A negative count ends the stream, while 0 means no data yet and asks the caller to try
    // again.
    if (count < 0)
        return AVERROR_EOF;
    if (count == 0)
        return AVERROR(EAGAIN);
    // The host may answer more than was asked for: nothing of it is trusted.
    if (count > size)
        return AVERROR(EIO);
    env->GetByteArrayRegion(c->jbuffer, 0, count, reinterpret_cast<jbyte *>(buf));
    if (Z2B_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    return count;
}

// Position and whence go to the host unchanged, and its answer comes back unchanged, so the host
// decides which whence values it supports and what a negative result means.
int64_t vyxio_androidio_seek(VyxURLContext *h, int64_t pos, int whence)
{
    AndroidIOContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    JNIEnv *env = nullptr;
    if (!setup_env(h, &env, "vyxio_androidio_seek"))
        return AVERROR(EINVAL);
    jlong ret = Z2BC_com_morvu_player_misc_IAndroidIO__seek(env, c->android_io, pos, whence);
    if (Z2B_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    return ret;
}

int vyxio_androidio_close(VyxURLContext *h)
{
    JNIEnv *env = nullptr;
    if (!setup_env(h, &env, "vyxio_androidio_close"))
        return AVERROR(EINVAL);
    AndroidIOContext *c = context_of(h);
    if (!c || !c->android_io)
        return AVERROR(EINVAL);
    Z2B_DeleteGlobalRef__p(env, reinterpret_cast<jobject *>(&c->jbuffer));
    c->jbuffer_capacity = 0;
    // An exception from the host's close is cleared so that the reference below is still released.
    // That leaves android_io null, and a second close returns EINVAL.
    Z2BC_com_morvu_player_misc_IAndroidIO__close__catchAll(env, c->android_io);
    Z2B_DeleteGlobalRef__p(env, &c->android_io);
    return 0;
}

const VyxURLProtocol vyxio_androidio_protocol = {
    "vyxioandroidio",
    vyxio_androidio_open,
    vyxio_androidio_read,
    vyxio_androidio_seek,
    vyxio_androidio_close,
    nullptr,
    nullptr,
    32,
};

}  // extern "C"

namespace {

const char kFFmpegApiClass[] = "com/morvu/player/ffmpeg/FFmpegApi";
// The global reference keeps the class, and with it the registered native, from being unloaded.
jclass g_ffmpeg_api_class = nullptr;

jstring FFmpegApi_av_base64_encode(JNIEnv *env, jclass clazz, jbyteArray in)
{
    if (!in)
        return nullptr;
    const jsize n = env->GetArrayLength(in);
    if (n <= 0)
        return nullptr;
    // (n + 2) / 3 * 4 + 2 must fit the encoder's int size.
    if ((size_t)n > ((size_t)INT32_MAX - 2) / 4 * 3 - 2)
        return nullptr;
    jbyte *bytes = env->GetByteArrayElements(in, nullptr);
    if (!bytes)
        return nullptr;
    // Four characters for every three bytes begun, plus a terminator: 5 bytes give 2 * 4 + 1 = 9.
    // The largest length let through gives 2147483645, which still fits the int cast.
    const size_t out_size = ((size_t)n + 2) / 3 * 4 + 1;
    char *out = static_cast<char *>(malloc(out_size + 1));
    jstring result = nullptr;
    if (out) {
        out[out_size] = '\0';
        if (av_base64_encode(out, (int)out_size, reinterpret_cast<const uint8_t *>(bytes), n))
            result = Z2B_NewStringFromUTF8(env, out);
        free(out);
    }
    // JNI_ABORT frees the elements without copying them back, as they were only read.
    env->ReleaseByteArrayElements(in, bytes, JNI_ABORT);
    return result;
}

// Name and signature must match the Java declaration, here byte[] to String. The count given to
// RegisterNatives must grow with this table.
JNINativeMethod g_ffmpeg_api_methods[] = {
    {(char *)"av_base64_encode", (char *)"([B)Ljava/lang/String;", (void *)FFmpegApi_av_base64_encode},
};

}  // namespace

// Must run on a thread whose class loader can see the application's classes; on a thread attached
// from native code FindClass finds only system classes. Returns -1 only when the class cannot be
// found or referenced; a failed registration is cleared and still returns 0.
extern "C" int FFmpegApi_global_init(JNIEnv *env)
{
    jclass local = env->FindClass(kFFmpegApiClass);
    if (Z2B_ExceptionCheck__catchAll(env) || !local) {
        ALOGE("FindClass failed: %s", kFFmpegApiClass);
        return -1;
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    if (Z2B_ExceptionCheck__catchAll(env) || !global) {
        ALOGE("FindClass::NewGlobalRef failed: %s", kFFmpegApiClass);
        env->DeleteLocalRef(local);
        return -1;
    }
    env->DeleteLocalRef(local);
    g_ffmpeg_api_class = global;
    if (env->RegisterNatives(g_ffmpeg_api_class, g_ffmpeg_api_methods, 1) != JNI_OK)
        Z2B_ExceptionCheck__catchAll(env);
    return 0;
}
