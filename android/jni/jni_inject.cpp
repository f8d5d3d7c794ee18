/*
 * Carries engine events to the host's Java code and brings its answers back. The callback gets the
 * thread's JNI environment, refuses ids that known() does not list, fills a new Bundle from the
 * record that the id implies, and calls onNativeInvoke with it. Query and I/O-control records are
 * then written in place, so the engine reads the answers from the memory it passed in. The id
 * alone decides how data is cast, so id and record layout must agree. No state is kept between
 * events.
 */
#include "android/jni/jni_inject.h"

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"
#include "libavformat/application.h"
#include "player/ff_hooks.h"

#include "android/vyx_log.h"

// FIRST and LAST are inclusive bounds: known() accepts the four ids from 0x12100 to 0x12103 by
// range, and they have no case of their own in the callback.
#define AVAPP_EVENT_HTTP_STATE_FIRST 0x12100
#define AVAPP_EVENT_HTTP_STATE_LAST  0x12103
#define AVAPP_CTRL_WILL_HTTP_OPEN_IO 0x20003
#define AVAPP_CTRL_WILL_LIVE_OPEN    0x20005
#define AVAPP_CTRL_WILL_CONCAT_OPEN  0x20007

// The bridge's own callback; the engine exports the forwarder of this name.
namespace bridge {
namespace {

// Like the other two put helpers, this clears a Java exception and reports nothing, so a value
// that could not be stored does not stop the event from being sent.
void put_string(JNIEnv *env, jobject bundle, const char *key, const char *value)
{
    Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, key, value);
}

void put_int(JNIEnv *env, jobject bundle, const char *key, int value)
{
    Z2BC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, key, value);
}

void put_long(JNIEnv *env, jobject bundle, const char *key, int64_t value)
{
    Z2BC_android_os_Bundle__putLong__withCString__catchAll(env, bundle, key, value);
}

// A key the host did not set reads as 0, the same as a 0 it did set.
int get_int(JNIEnv *env, jobject bundle, const char *key)
{
    return Z2BC_android_os_Bundle__getInt__withCString__catchAll(env, bundle, key, 0);
}

// Copies the string under key into out (cut, terminated); absent: out stays.
// False when reading raised an exception.
bool get_string(JNIEnv *env, jobject bundle, const char *key, char *out, int out_len)
{
    jstring jkey = env->NewStringUTF(key);
    if (Z2B_ExceptionCheck__catchAll(env) || !jkey)
        return false;
    // This call leaves a Java exception pending, so that the check after it can tell a failed read
    // from an absent key. The exception has to be cleared before the string is touched, since most
    // JNI calls are not allowed while one is pending.
    jstring value = Z2BC_android_os_Bundle__getString(env, bundle, jkey);
    bool ok = !Z2B_ExceptionCheck__catchAll(env);
    if (ok && value) {
        const char *c = env->GetStringUTFChars(value, nullptr);
        if (c) {
            Z2B_CopyModifiedUTF8(out, out_len, c);
            env->ReleaseStringUTFChars(value, c);
        } else {
            ok = !Z2B_ExceptionCheck__catchAll(env);
        }
    }
    // Engine threads may stay in native code for their whole life, where local references are not
    // freed by a return to Java, so both are deleted by hand.
    Z2B_DeleteLocalRef__p(env, reinterpret_cast<jobject *>(&value));
    Z2B_DeleteLocalRef__p(env, reinterpret_cast<jobject *>(&jkey));
    return ok;
}

// Gate for the switch in inject_callback, and the two must be changed together. An id added here
// without a case there falls into the default branch and has its data read as an AVAppHttpRecord.
bool known(int id)
{
    switch (id) {
    case AVAPP_EVENT_WILL_HTTP_OPEN:
    case AVAPP_EVENT_DID_HTTP_OPEN:
    case AVAPP_EVENT_WILL_HTTP_SEEK:
    case AVAPP_EVENT_DID_HTTP_SEEK:
    case FFP_EVENT_TCP_CONNECTED_ADDRESS:
    case AVAPP_EVENT_IO_TRAFFIC:
    case FFP_EVENT_DNS_WILL_QUERY:
    case FFP_EVENT_DNS_DID_QUERY:
    case FFP_EVENT_KEYFRAME_TEXT:
    case FFP_EVENT_RTMP_FIRST_VIDEO:
    case FFP_EVENT_RTMP_FIRST_AUDIO:
    case FFP_EVENT_QUERY_DNS:
    case FFP_EVENT_QUERY_PLAYBACK_RATE:
    case AVAPP_CTRL_WILL_TCP_OPEN:
    case AVAPP_CTRL_DID_TCP_OPEN:
    case AVAPP_CTRL_WILL_HTTP_OPEN_IO:
    case AVAPP_CTRL_WILL_LIVE_OPEN:
    case AVAPP_CTRL_WILL_CONCAT_OPEN:
        return true;
    default:
        return id >= AVAPP_EVENT_HTTP_STATE_FIRST && id <= AVAPP_EVENT_HTTP_STATE_LAST;
    }
}

// Returns 0 when the event was sent. It returns -1 when there is no environment, opaque or data is
// null, the id is unknown or no Bundle could be made, and also when the host throws during an HTTP
// open or seek, TCP open or I/O-control event. For the other events a host exception is cleared
// and the result stays 0.
int inject_callback(void *opaque, int id, void *data, size_t data_size)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0)
        return -1;
    if (!opaque || !data || !known(id))
        return -1;
    // opaque is already a JNI reference to the host's weak-this object. It is passed on as it is
    // and still belongs to the caller.
    jobject weak_this = static_cast<jobject>(opaque);
    jobject bundle = Z2BC_android_os_Bundle__Bundle__catchAll(env);
    if (!bundle) {
        ALOGE("%s: Z2BC_Bundle__Bundle__catchAll failed for case %d\n", "inject_callback", id);
        return -1;
    }

    int ret = 0;
    switch (id) {
    case AVAPP_EVENT_WILL_HTTP_OPEN:
    case AVAPP_EVENT_DID_HTTP_OPEN:
    case AVAPP_EVENT_WILL_HTTP_SEEK:
    case AVAPP_EVENT_DID_HTTP_SEEK: {
        auto *r = static_cast<AVAppHttpRecord *>(data);
        put_string(env, bundle, "url", r->url);
        put_long(env, bundle, "offset", r->offset);
        put_int(env, bundle, "error", r->error);
        put_int(env, bundle, "http_code", r->http_code);
        put_long(env, bundle, "file_size", r->filesize);
        // The plain variant leaves the exception for the check below, which turns it into -1. The
        // __catchAll variants used by other cases would clear it and hide the failure from the
        // engine.
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke(env, weak_this, id, bundle);
        if (Z2B_ExceptionCheck__catchAll(env))
            ret = -1;
        break;
    }
    case FFP_EVENT_TCP_CONNECTED_ADDRESS: {
        auto *r = static_cast<AVAppTcpAddressRecord *>(data);
        put_string(env, bundle, "ip", r->ip);
        put_int(env, bundle, "family", r->family);
        put_int(env, bundle, "port", r->port);
        put_int(env, bundle, "error", r->error);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    }
    case AVAPP_EVENT_IO_TRAFFIC: {
        auto *r = static_cast<AVAppIoTrafficRecord *>(data);
        put_int(env, bundle, "event_type", id);
        put_int(env, bundle, "bytes", r->bytes);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    }
    case FFP_EVENT_DNS_WILL_QUERY:
    case FFP_EVENT_DNS_DID_QUERY: {
        auto *r = static_cast<AVAppDnsQueryRecord *>(data);
        put_int(env, bundle, "event_type", r->type);
        put_int(env, bundle, "error", r->error);
        put_int(env, bundle, "family", r->family);
        put_string(env, bundle, "hostname", r->host);
        put_string(env, bundle, "ip", r->ip);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    }
    case FFP_EVENT_KEYFRAME_TEXT: {
        // data is raw text here, not a record, and must span AVAPP_KEYFRAME_TEXT_SIZE bytes
        // because the whole size is copied. The terminator goes into the copy, so the engine's
        // text is not changed.
        char text[AVAPP_KEYFRAME_TEXT_SIZE];
        memcpy(text, data, sizeof(text));
        text[sizeof(text) - 1] = '\0';
        put_string(env, bundle, "info", text);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    }
    case FFP_EVENT_RTMP_FIRST_VIDEO:
    case FFP_EVENT_RTMP_FIRST_AUDIO:
        // data points to a single int32_t, which becomes event_type. The event's id reaches the
        // host only as the call's argument.
        put_int(env, bundle, "event_type", *static_cast<int32_t *>(data));
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    case FFP_EVENT_QUERY_DNS:
    case FFP_EVENT_QUERY_PLAYBACK_RATE: {
        auto *r = static_cast<AVAppQueryRecord *>(data);
        put_int(env, bundle, "query_type", r->query_type);
        put_int(env, bundle, "query_int1", r->query_int1);
        put_int(env, bundle, "query_int2", r->query_int2);
        put_int(env, bundle, "query_int3", r->query_int3);
        // Terminated in the record itself before it is read as a C string, so a text that fills
        // the array loses its last byte.
        r->query_arg[sizeof(r->query_arg) - 1] = '\0';
        put_string(env, bundle, "query_arg", r->query_arg);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        // The answers come from the same Bundle, so they can be read only after the call. If the
        // host sets no "result", answered becomes 0. A missing "result_data" leaves answer_arg as
        // the engine filled it, unlike the integers, which are overwritten with 0.
        r->answered = get_int(env, bundle, "result");
        r->answer_int1 = get_int(env, bundle, "result_int1");
        r->answer_int2 = get_int(env, bundle, "result_int2");
        r->answer_int3 = get_int(env, bundle, "result_int3");
        get_string(env, bundle, "result_data", r->answer_arg, (int)sizeof(r->answer_arg));
        break;
    }
    case AVAPP_CTRL_WILL_TCP_OPEN:
    case AVAPP_CTRL_DID_TCP_OPEN: {
        auto *r = static_cast<AVAppTcpRecord *>(data);
        put_int(env, bundle, "error", r->error);
        put_int(env, bundle, "family", r->family);
        r->ip[sizeof(r->ip) - 1] = '\0';
        put_string(env, bundle, "ip", r->ip);
        put_int(env, bundle, "port", r->port);
        put_int(env, bundle, "fd", r->fd);
        // Only an exception counts here: the boolean the host returns is not used, and the TCP
        // record gets no answers.
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke(env, weak_this, id, bundle);
        if (Z2B_ExceptionCheck__catchAll(env))
            ret = -1;
        break;
    }
    case AVAPP_CTRL_WILL_HTTP_OPEN_IO:
    case AVAPP_CTRL_WILL_LIVE_OPEN:
    case AVAPP_CTRL_WILL_CONCAT_OPEN: {
        auto *r = static_cast<AVAppIoControlRecord *>(data);
        // Cleared before the call so that a host exception, which leaves the switch early, cannot
        // leave an old value behind.
        r->is_handled = 0;
        r->url[sizeof(r->url) - 1] = '\0';
        put_string(env, bundle, "url", r->url);
        put_int(env, bundle, "segment_index", r->segment_index);
        put_int(env, bundle, "retry_counter", r->retry_counter);
        jboolean handled = Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke(env, weak_this, id, bundle);
        if (Z2B_ExceptionCheck__catchAll(env)) {
            ret = -1;
            break;
        }
        r->is_handled = handled ? 1 : 0;
        // The URL is read back whether or not the host said it handled the event. The Bundle still
        // holds the URL put in above, so a host that does not replace it gets the same text copied
        // back. If this read throws, is_handled keeps the host's answer although the result is -1.
        if (!get_string(env, bundle, "url", r->url, (int)sizeof(r->url)))
            ret = -1;
        break;
    }
    default:  // the HTTP state events, laid out as the HTTP record
    {
        auto *r = static_cast<AVAppHttpRecord *>(data);
        put_string(env, bundle, "url", r->url);
        put_int(env, bundle, "event_type", id);
        // The offset goes in as an int here but as a long in the HTTP open and seek events, so the
        // host needs a different getter for each.
        put_int(env, bundle, "offset", (int32_t)r->offset);
        put_int(env, bundle, "error", r->error);
        put_int(env, bundle, "http_code", r->http_code);
        Z2BC_com_morvu_player_VezArazaPlayer__onNativeInvoke__catchAll(env, weak_this, id, bundle);
        break;
    }
    }
    // Cases leave with break, never return, so that the Bundle reference is deleted on this one
    // path. A new case must do the same, or references pile up on the engine thread.
    Z2B_DeleteLocalRef__p(env, &bundle);
    return ret;
}

}  // namespace
}  // namespace bridge

extern "C" vyx_inject_callback jni_inject_callback(void) { return bridge::inject_callback; }
