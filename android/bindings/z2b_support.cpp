/*
 * Wraps the JNI primitives under the Java bindings so that exceptions, references, lookups and
 * texts are handled in one way. The exception checks are the base: class, member and array
 * functions make their JNI call and then ask Z2B_ExceptionCheck__catchAll whether it threw.
 * Functions that return a local reference leave its release to the caller, while the asGlobalRef
 * ones trade it for a global reference that outlives the native call. The text functions decode
 * UTF-8 into the UTF-16 units of a Java string, or cut a text to fit a fixed buffer. The cached
 * API level is the only state shared between calls.
 */
#include "android/bindings/z2b_support.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "android/bindings/z2b_classes.h"

namespace {

// The platform API level, 0 until read; any thread may read it first, and
// concurrent first reads store the same value.
std::atomic<int32_t> g_api_level{0};

}  // namespace

extern "C" {

jboolean Z2B_ExceptionCheck__throwAny(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return JNI_FALSE;
    // ExceptionDescribe clears the exception: keep it and throw it again.
    jthrowable exception = env->ExceptionOccurred();
    env->ExceptionDescribe();
    if (exception) {
        env->Throw(exception);
        // Only the extra local reference goes away here; the rethrown exception stays pending, and
        // JNI allows this call in that state.
        env->DeleteLocalRef(exception);
    }
    return JNI_TRUE;
}

jboolean Z2B_ExceptionCheck__catchAll(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return JNI_FALSE;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return JNI_TRUE;
}

int Z2B_ThrowExceptionOfClass(JNIEnv *env, jclass clazz, const char *msg)
{
    if (env->ThrowNew(clazz, msg) != JNI_OK)
        Z2B_LOGE("%s: Failed: msg: '%s'\n", __func__, msg ? msg : "");
    return 0;
}

int Z2B_ThrowException(JNIEnv *env, const char *class_sign, const char *msg)
{
    int ret = -1;
    // FindClass must not run with an exception pending, so an earlier one is logged and dropped,
    // and the new one takes its place.
    if (Z2B_ExceptionCheck__catchAll(env))
        Z2B_LOGE("pending exception throwed.\n");
    jclass exception_class = Z2B_FindClass__catchAll(env, class_sign);
    if (!exception_class) {
        Z2B_LOGE("%s: failed\n", __func__);
        return ret;
    }
    ret = Z2B_ThrowExceptionOfClass(env, exception_class, msg);
    if (ret)
        Z2B_LOGE("%s: failed\n", __func__);
    // The class reference is released with the new exception already pending, which JNI permits.
    Z2B_DeleteLocalRef(env, exception_class);
    return ret;
}

int Z2B_ThrowIllegalStateException(JNIEnv *env, const char *msg)
{
    return Z2B_ThrowException(env, "java/lang/IllegalStateException", msg);
}

// Adds a global reference and leaves obj itself alone, so a caller holding a local reference still
// has to delete it. A null obj also ends in the failure branch, since NewGlobalRef answers null
// for it.
jobject Z2B_NewGlobalRef__catchAll(JNIEnv *env, jobject obj)
{
    jobject global = env->NewGlobalRef(obj);
    if (Z2B_ExceptionCheck__catchAll(env) || !global) {
        Z2B_LOGE("%s: failed\n", __func__);
        if (global)
            env->DeleteGlobalRef(global);
        return NULL;
    }
    return global;
}

void Z2B_DeleteLocalRef(JNIEnv *env, jobject obj)
{
    if (obj)
        env->DeleteLocalRef(obj);
}

// Nulls the caller's variable after the release, so a second call on the same variable does
// nothing.
void Z2B_DeleteLocalRef__p(JNIEnv *env, jobject *obj)
{
    if (!obj)
        return;
    Z2B_DeleteLocalRef(env, *obj);
    *obj = NULL;
}

void Z2B_DeleteGlobalRef(JNIEnv *env, jobject obj)
{
    if (obj)
        env->DeleteGlobalRef(obj);
}

void Z2B_DeleteGlobalRef__p(JNIEnv *env, jobject *obj)
{
    if (!obj)
        return;
    Z2B_DeleteGlobalRef(env, *obj);
    *obj = NULL;
}

void Z2B_ReleaseStringUTFChars(JNIEnv *env, jstring str, const char *c_str)
{
    if (!str || !c_str)
        return;
    env->ReleaseStringUTFChars(str, c_str);
}

// Clears the caller's pointer after the release, so the characters cannot be released twice
// through it.
void Z2B_ReleaseStringUTFChars__p(JNIEnv *env, jstring str, const char **c_str)
{
    if (!str || !c_str)
        return;
    Z2B_ReleaseStringUTFChars(env, str, *c_str);
    *c_str = NULL;
}

jclass Z2B_FindClass__catchAll(JNIEnv *env, const char *class_sign)
{
    jclass clazz = env->FindClass(class_sign);
    if (Z2B_ExceptionCheck__catchAll(env) || !clazz) {
        Z2B_LOGE("%s: failed\n", __func__);
        Z2B_DeleteLocalRef(env, clazz);
        return NULL;
    }
    return clazz;
}

// A local class reference ends with the native call and is valid on one thread only; the global
// one can be cached and shared. The local is deleted whether or not the global could be made.
jclass Z2B_FindClass__asGlobalRef__catchAll(JNIEnv *env, const char *class_sign)
{
    jclass local = Z2B_FindClass__catchAll(env, class_sign);
    if (!local) {
        Z2B_LOGE("%s: failed: %s\n", __func__, class_sign);
        return NULL;
    }
    jclass global = (jclass)Z2B_NewGlobalRef__catchAll(env, local);
    Z2B_DeleteLocalRef(env, local);
    if (!global) {
        Z2B_LOGE("%s: failed: %s\n", __func__, class_sign);
        return NULL;
    }
    return global;
}

}  // extern "C"

namespace {

// One member lookup: the identifier, or null (logged) on an exception or none.
template <typename Id>
Id lookup__catchAll(JNIEnv *env, Id id, const char *func, const char *name, const char *sign)
{
    // The lookup has already run as an argument of this call, so a missing member shows up here as
    // a pending NoSuchMethodError or NoSuchFieldError.
    if (Z2B_ExceptionCheck__catchAll(env) || !id) {
        Z2B_LOGE("%s: failed: %s %s\n", func, name, sign);
        return NULL;
    }
    return id;
}

}  // namespace

extern "C" {

jmethodID Z2B_GetMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup__catchAll(env, env->GetMethodID(clazz, name, sign), __func__, name, sign);
}

jmethodID Z2B_GetStaticMethodID__catchAll(JNIEnv *env, jclass clazz, const char *name,
                                          const char *sign)
{
    return lookup__catchAll(env, env->GetStaticMethodID(clazz, name, sign), __func__, name, sign);
}

jfieldID Z2B_GetFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name, const char *sign)
{
    return lookup__catchAll(env, env->GetFieldID(clazz, name, sign), __func__, name, sign);
}

jfieldID Z2B_GetStaticFieldID__catchAll(JNIEnv *env, jclass clazz, const char *name,
                                        const char *sign)
{
    return lookup__catchAll(env, env->GetStaticFieldID(clazz, name, sign), __func__, name, sign);
}

jbyteArray Z2B_NewByteArray__catchAll(JNIEnv *env, jsize capacity)
{
    jbyteArray array = env->NewByteArray(capacity);
    if (Z2B_ExceptionCheck__catchAll(env) || !array)
        return NULL;
    return array;
}

jbyteArray Z2B_NewByteArray__asGlobalRef__catchAll(JNIEnv *env, jsize capacity)
{
    jbyteArray local = Z2B_NewByteArray__catchAll(env, capacity);
    if (!local)
        return NULL;
    jbyteArray global = (jbyteArray)Z2B_NewGlobalRef__catchAll(env, local);
    Z2B_DeleteLocalRef(env, local);
    return global;
}

int Z2B_GetSystemAndroidApiLevel(JNIEnv *env)
{
    // Relaxed order is enough because the level is a lone number and no other data is published
    // through it.
    int level = g_api_level.load(std::memory_order_relaxed);
    if (level > 0)
        return level;
    // Build$VERSION is bound by the first loader; before it there is nothing to read.
    if (!class_Z2BC_android_os_Build__VERSION.id || !class_Z2BC_android_os_Build__VERSION.static_field_SDK_INT)
        return 0;
    level = Z2BC_android_os_Build__VERSION__SDK_INT__get__catchAll(env);
    // Storing a 0 leaves the cache in its unread state, so a failed read is not remembered.
    g_api_level.store(level, std::memory_order_relaxed);
    Z2B_LOGI("API-Level: %d\n", level);
    return level;
}

/* ------------------------------------------------------------------ */
/* Texts                                                               */

namespace {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes UTF-8 (and the modified-UTF-8 forms) into UTF-16 units; out must
// hold strlen(in) units. Returns the number of units written.
size_t decode_utf8(const unsigned char *in, jchar *out)
{
    // The output cannot outgrow one unit per input byte: sequences of one to three bytes give one
    // unit, four bytes give two, and a replacement uses up at least one byte.
    size_t n = 0;
    while (*in) {
        const unsigned char c = *in;
        if (c < 0x80) {
            out[n++] = c;
            in++;
            continue;
        }
        // Length of the sequence and the range its second byte must be in.
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        uint32_t cp = 0;
        // Looking at in[1] stays within the text, since c is not the terminator and at worst the
        // terminator follows it.
        if (c == 0xC0 && in[1] == 0x80) {  // modified UTF-8's U+0000
            out[n++] = 0;
            in += 2;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;  // no overlong forms; 0xED 0xA0..0xBF are encoded surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            // The second byte's range keeps the result within U+10000 to U+10FFFF: below 0x90
            // after 0xF0 would be an overlong form, above 0x8F after 0xF4 would lie beyond
            // Unicode.
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        }
        // Bytes that cannot start a sequence land here: stray continuation bytes, 0xC0 without
        // 0x80 after it, 0xC1, and 0xF5 upwards.
        if (!len) {
            out[n++] = 0xFFFD;
            in++;
            continue;
        }
        // The longest valid prefix: an invalid sequence is replaced by one
        // U+FFFD, and the byte that broke it starts again.
        int i = 1;
        // The terminator is not a continuation byte, so a text cut off in mid-sequence stops the
        // loop before it reads past the end. For E2 82 41 the loop breaks at i = 2: one U+FFFD is
        // written, two bytes are skipped and 41 is decoded next as "A".
        for (; i < len; i++) {
            const unsigned char b = in[i];
            if (i == 1 ? (b < lo || b > hi) : !is_continuation(b))
                break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (i < len) {
            out[n++] = 0xFFFD;
            in += i;
            continue;
        }
        in += len;
        // Code points beyond 16 bits are split into a surrogate pair. U+1F600 leaves 0xF600 after
        // the subtraction; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[n++] = (jchar)(0xD800 + (cp >> 10));
            out[n++] = (jchar)(0xDC00 + (cp & 0x3FF));
        } else {
            // An encoded surrogate passes through as a single unit: ED A0 BD becomes 0xD83D, and
            // the low half that follows it in Java's form completes the pair.
            out[n++] = (jchar)cp;
        }
    }
    return n;
}

}  // namespace

jstring Z2B_NewStringFromUTF8(JNIEnv *env, const char *utf8)
{
    if (!utf8)
        return NULL;
    const size_t bytes = strlen(utf8);
    jchar stack_units[256];
    jchar *units = stack_units;
    // The byte length serves as the upper bound for the units, so texts up to 256 bytes need no
    // heap memory.
    if (bytes > sizeof(stack_units) / sizeof(stack_units[0])) {
        units = static_cast<jchar *>(malloc(bytes * sizeof(jchar)));
        if (!units) {
            Z2B_ThrowException(env, "java/lang/OutOfMemoryError", "Z2B: string too large");
            return NULL;
        }
    }
    const size_t count = decode_utf8(reinterpret_cast<const unsigned char *>(utf8), units);
    jstring str = NULL;
    if (count <= INT32_MAX)
        str = env->NewString(units, (jsize)count);
    // NewString copies the units, so the heap buffer can go whether or not the string was made.
    if (units != stack_units)
        free(units);
    return str;
}

void Z2B_CopyModifiedUTF8(char *out, int out_len, const char *src)
{
    if (!out || out_len <= 0)
        return;
    // A null source is treated as an empty text, so out still ends up terminated.
    size_t len = src ? strlen(src) : 0;
    if (len > (size_t)out_len - 1) {
        // src[len] is the first byte that does not fit; if it continues a character, that whole
        // character is dropped. With out_len 4, the bytes 61 62 E2 82 AC start at len 3, step back
        // from 82 to E2 and leave "ab".
        len = (size_t)out_len - 1;
        // Do not split a character: step back over its continuation bytes.
        size_t start = len;
        while (start > 0 && is_continuation((unsigned char)src[start]))
            start--;
        len = start;
    }
    if (len)
        memcpy(out, src, len);
    out[len] = '\0';
}

}  // extern "C"
