/*
 * Connects the Java player class to the native player: JNI_OnLoad registers the natives, and each
 * one finds its player through a pointer kept in a field of the Java object. That field owns one
 * reference, and a running native holds another through PlayerRef, so a release on one thread
 * cannot free a player in use on another. Events travel the other way: message_loop takes messages
 * from the player and posts them to Java through a reference to the object's weak this.
 * native_setup has to run before the other player natives can do anything, and release or reset
 * undoes it in a fixed order.
 */
#include "android/jni/vyxplayer_jni.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <android/log.h>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "android/jni/jni_data_output.h"
#include "android/jni/ip_detect_jni.h"
#include "android/jni/jni_inject.h"
#include "android/jni/sdl_jni.h"
#include "android/jni/vyxplayer_android.h"
#include "android/jni/vyxio_androidio.h"
#include "android/mediacodec/sdl_amediacodec.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/sdl/sdl_thread.h"
#include "player/vyxmeta.h"
#include "player/vyxplayer.h"

#include "android/vyx_log.h"

// ISE reports a missing player, a wrong state or a failed global reference; OOME a failed
// allocation or string conversion; IAE a bad argument; VME is what remains for other player
// errors.
#define ISE "java/lang/IllegalStateException"
#define OOME "java/lang/OutOfMemoryError"
#define IAE "java/lang/IllegalArgumentException"
#define VME "com/morvu/player/VezArazaException"

namespace {

// The class reference and the mutex that guards the native fields, shared with other units through
// jni_host_class(). JNI_OnLoad fills it before it registers the natives that lock it.
JniHostClass g_clazz;

// Whether profiling began and ended; never cleared. Any Java thread may
// call the profiling natives.
std::atomic<int> g_monstartup_called{0};
std::atomic<int> g_moncleanup_called{0};

void VezArazaPlayer_native_init(JNIEnv *env, jclass clazz)
{
    ALOGD("%s\n", "VezArazaPlayer_native_init");
}

void VezArazaPlayer_native_profileBegin(JNIEnv *env, jclass clazz, jstring libName)
{
    ALOGD("%s\n", "VezArazaPlayer_native_profileBegin");
    if (!libName)
        return;
    // A cheap early exit only. The exchange below decides which of two racing callers starts
    // profiling.
    if (g_monstartup_called.load()) {
        ALOGW("monstartup already called\b");
        return;
    }
    const char *name = env->GetStringUTFChars(libName, nullptr);
    if (!name) {
        SDL_JNI_ThrowException(env, "java/lang/OutOfMemoryError", "mpjni: monstartup: libName.string oom");
        return;
    }
    // The flag is raised only once the name is in hand, so a call that failed to get its string
    // leaves profiling free to be started later. Of two threads that both passed the first check,
    // one reads 0 here and goes on; the other reads 1 and just releases its string.
    if (g_monstartup_called.exchange(1)) {
        ALOGW("monstartup already called\b");
        env->ReleaseStringUTFChars(libName, name);
        return;
    }
    monstartup(name);
    ALOGD("monstartup: %s\n", name);
    env->ReleaseStringUTFChars(libName, name);
}

void VezArazaPlayer_native_profileEnd(JNIEnv *env, jclass clazz)
{
    ALOGD("%s\n", "VezArazaPlayer_native_profileEnd");
    // exchange tests and sets in one step, so moncleanup runs at most once even when two threads
    // end profiling together.
    if (g_moncleanup_called.exchange(1)) {
        ALOGW("moncleanu already called\b");
        return;
    }
    moncleanup();
    ALOGD("moncleanup\n");
}

void VezArazaPlayer_native_setLogLevel(JNIEnv *env, jclass clazz, jint level)
{
    ALOGD("%s(%d)\n", "VezArazaPlayer_native_setLogLevel", level);
    // The level is global, not tied to the player object the Java caller may have at hand.
    vyxmp_global_set_log_level(level);
}

// ---------------------------------------------------------------------------
// Native fields of the host object. The JNI class mutex is held only while
// a field is read or written and while the reference count is raised;
// never while Java runs or a player is destroyed.

VezArazaPlayer *jni_get_media_player(JNIEnv *env, jobject thiz)
{
    // Reading the pointer and raising its count must be one step under the mutex. Otherwise a
    // release on another thread could swap the field and drop the last reference in between, and
    // the count would be raised on freed memory. The caller owes one vyxmp_dec_ref_p, which
    // PlayerRef pays; an empty field gives null.
    pthread_mutex_lock(&g_clazz.mutex);
    VezArazaPlayer *mp = reinterpret_cast<VezArazaPlayer *>(
        (intptr_t)Z2BC_com_morvu_player_VezArazaPlayer__mNativeMediaPlayer__get__catchAll(env, thiz));
    if (mp)
        vyxmp_inc_ref(mp);
    pthread_mutex_unlock(&g_clazz.mutex);
    return mp;
}

// Stores mp in the field with a reference of the field's own and drops the one held for the
// previous player. Null empties the field. The caller's own reference to mp is not consumed, so
// native_setup still has to drop the one it got from creation.
VezArazaPlayer *jni_set_media_player(JNIEnv *env, jobject thiz, VezArazaPlayer *mp)
{
    pthread_mutex_lock(&g_clazz.mutex);
    VezArazaPlayer *old = reinterpret_cast<VezArazaPlayer *>(
        (intptr_t)Z2BC_com_morvu_player_VezArazaPlayer__mNativeMediaPlayer__get__catchAll(env, thiz));
    // Raised before the old reference is dropped, so storing the player that is already there
    // cannot destroy it on the way.
    if (mp)
        vyxmp_inc_ref(mp);
    Z2BC_com_morvu_player_VezArazaPlayer__mNativeMediaPlayer__set__catchAll(env, thiz, (intptr_t)mp);
    pthread_mutex_unlock(&g_clazz.mutex);
    // The last reference destroys the player (threads joined, Java called).
    if (old)
        vyxmp_dec_ref_p(&old);
    return old;
}

// Swaps the field's global reference for a new one to `source` (none for
// null); the old object is closed and released after the mutex is let go,
// since its close() may call back into a native.
jobject jni_swap_global_field(JNIEnv *env, jobject thiz, jobject source,
                              jlong (*get)(JNIEnv *, jobject), void (*set)(JNIEnv *, jobject, jlong),
                              void (*close)(JNIEnv *, jobject))
{
    // If the new global reference cannot be made, the swap still goes ahead with null: the old
    // object is closed and the field is left empty. The returned reference belongs to the field,
    // so callers may use it but must not delete it.
    jobject fresh = nullptr;
    if (source) {
        fresh = env->NewGlobalRef(source);
        if (Z2B_ExceptionCheck__catchAll(env))
            fresh = nullptr;
    }
    pthread_mutex_lock(&g_clazz.mutex);
    jobject old = reinterpret_cast<jobject>((intptr_t)get(env, thiz));
    set(env, thiz, (intptr_t)fresh);
    pthread_mutex_unlock(&g_clazz.mutex);
    if (old) {
        close(env, old);
        Z2B_DeleteGlobalRef__p(env, &old);
    }
    return fresh;
}

jobject jni_set_media_data_source(JNIEnv *env, jobject thiz, jobject source)
{
    return jni_swap_global_field(env, thiz, source,
                                 Z2BC_com_morvu_player_VezArazaPlayer__mNativeMediaDataSource__get__catchAll,
                                 Z2BC_com_morvu_player_VezArazaPlayer__mNativeMediaDataSource__set__catchAll,
                                 Z2BC_com_morvu_player_misc_IMediaDataSource__close__catchAll);
}

void close_android_io(JNIEnv *env, jobject io)
{
    Z2BC_com_morvu_player_misc_IAndroidIO__close__catchAll(env, io);
}

jobject jni_set_media_android_io(JNIEnv *env, jobject thiz, jobject io)
{
    return jni_swap_global_field(env, thiz, io,
                                 Z2BC_com_morvu_player_VezArazaPlayer__mNativeAndroidIO__get__catchAll,
                                 Z2BC_com_morvu_player_VezArazaPlayer__mNativeAndroidIO__set__catchAll,
                                 close_android_io);
}

// Descriptors duplicated by _setDataSourceFd, per player, closed at
// release (reset included) or when the source is refused.
std::mutex g_fd_mutex;
// Guarded by g_fd_mutex, not by the class mutex. The key is the player's address, which a later
// player may be given again, so an entry must be gone before its player is freed.
std::map<VezArazaPlayer *, int> g_player_fds;

// Takes ownership of fd. A descriptor kept earlier for the same player is replaced and closed:
// with 57 in the map and 60 coming in, 60 is stored and 57 closed, after the lock has been let go.
void keep_player_fd(VezArazaPlayer *mp, int fd)
{
    int old = -1;
    {
        std::lock_guard<std::mutex> lock(g_fd_mutex);
        auto it = g_player_fds.find(mp);
        if (it != g_player_fds.end())
            old = it->second;
        g_player_fds[mp] = fd;
    }
    if (old >= 0)
        close(old);
}

// Erasing the entry under the lock hands the descriptor to one caller, so two releases of the same
// player cannot close it twice. A player without an entry, such as one opened from a path, is left
// alone.
void close_player_fd(VezArazaPlayer *mp)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_fd_mutex);
        auto it = g_player_fds.find(mp);
        if (it == g_player_fds.end())
            return;
        fd = it->second;
        g_player_fds.erase(it);
    }
    close(fd);
}

// Player results of the natives marked "mapped".
void map_result(JNIEnv *env, int retval)
{
    // Anything but 0 throws, positive values included. The exception is only pending after this
    // call, so a native should return soon and make no further ordinary JNI calls.
    if (retval == 0)
        return;
    if (retval == EVYXWRONGSTATE)
        SDL_JNI_ThrowException(env, ISE, nullptr);
    else if (retval == EVYXNOMEM)
        SDL_JNI_ThrowException(env, OOME, nullptr);
    else
        SDL_JNI_ThrowException(env, VME, nullptr);
}

// A player for the native, or null with `ise` thrown when it has none.
struct PlayerRef {
    // Holds a counted reference for as long as the native runs, which keeps the player alive even
    // if another thread releases it meanwhile. It does not throw by itself: each native tests it
    // and chooses between an exception and a default answer. Do not copy a PlayerRef, as both
    // copies would drop the same reference.
    VezArazaPlayer *mp;
    PlayerRef(JNIEnv *env, jobject thiz) : mp(jni_get_media_player(env, thiz)) {}
    ~PlayerRef() { vyxmp_dec_ref_p(&mp); }
    explicit operator bool() const { return mp != nullptr; }
};

// ---------------------------------------------------------------------------
// Event delivery.

void post_event2(JNIEnv *env, jobject weak_this, int what, int arg1, int arg2, jobject obj)
{
    Z2BC_com_morvu_player_VezArazaPlayer__postEventFromNative__catchAll(env, weak_this, what, arg1, arg2, obj);
}

void post_event(JNIEnv *env, jobject weak_this, int what, int arg1, int arg2)
{
    post_event2(env, weak_this, what, arg1, arg2, nullptr);
}

// The payload is read as UTF-8 text. With no payload, or when the string cannot be made, the event
// is still posted with a null object.
void post_text_event(JNIEnv *env, jobject weak_this, int what, int arg1, int arg2, const Message &msg)
{
    jstring text = nullptr;
    if (msg.payload) {
        text = Z2B_NewStringFromUTF8(env, static_cast<const char *>(msg.payload));
        // Clears an exception from the conversion, since the post below calls into Java and must
        // not start with one pending.
        Z2B_ExceptionCheck__catchAll(env);
    }
    post_event2(env, weak_this, what, arg1, arg2, text);
    // The loop thread does not return to Java between messages, so local references would pile up
    // until it detached if they were not deleted one by one.
    Z2B_DeleteLocalRef__p(env, reinterpret_cast<jobject *>(&text));
}

// Translates a player message into the what, arg1 and arg2 that the Java side expects. Many
// messages share what 200 and put their kind in arg1, which leaves only arg2 for a value:
// FFP_MSG_BUFFERING_START with arg1 5 is posted as (200, 701, 5), and the message's own arg2 is
// not passed on. A new message needs a case here, or it is only logged as unknown.
void deliver(JNIEnv *env, jobject weak_this, const Message &msg)
{
    const int a = msg.arg1, b = msg.arg2;
    switch (msg.what) {
    case FFP_MSG_FLUSH:
        ALOGD("FFP_MSG_FLUSH:\n");
        post_event(env, weak_this, 0, 0, 0);
        break;
    case FFP_MSG_ERROR:
        ALOGD("FFP_MSG_ERROR: %d\n", a);
        // The player's error code travels in arg2; arg1 is the same for each error.
        post_event(env, weak_this, 100, -10000, a);
        break;
    case FFP_MSG_PREPARED:
        ALOGD("FFP_MSG_PREPARED:\n");
        post_event(env, weak_this, 1, 0, 0);
        break;
    case FFP_MSG_COMPLETED:
        ALOGD("FFP_MSG_COMPLETED:\n");
        post_event(env, weak_this, 2, 0, 0);
        break;
    case FFP_MSG_VIDEO_SIZE_CHANGED:
        ALOGD("FFP_MSG_VIDEO_SIZE_CHANGED: %d, %d\n", a, b);
        post_event(env, weak_this, 5, a, b);
        break;
    case FFP_MSG_SAR_CHANGED:
        ALOGD("FFP_MSG_SAR_CHANGED: %d, %d\n", a, b);
        post_event(env, weak_this, 10001, a, b);
        break;
    case FFP_MSG_VIDEO_RENDERING_START:
        ALOGD("FFP_MSG_VIDEO_RENDERING_START:\n");
        post_event(env, weak_this, 200, 3, 0);
        break;
    case FFP_MSG_AUDIO_RENDERING_START:
        ALOGD("FFP_MSG_AUDIO_RENDERING_START:\n");
        post_event(env, weak_this, 200, 10002, 0);
        break;
    case FFP_MSG_VIDEO_ROTATION_CHANGED:
        ALOGD("FFP_MSG_VIDEO_ROTATION_CHANGED: %d\n", a);
        post_event(env, weak_this, 200, 10001, a);
        break;
    case FFP_MSG_AUDIO_DECODED_START:
        ALOGD("FFP_MSG_AUDIO_DECODED_START:\n");
        post_event(env, weak_this, 200, 10003, 0);
        break;
    case FFP_MSG_VIDEO_DECODED_START:
        ALOGD("FFP_MSG_VIDEO_DECODED_START:\n");
        post_event(env, weak_this, 200, 10004, 0);
        break;
    case FFP_MSG_OPEN_INPUT:
        ALOGD("FFP_MSG_OPEN_INPUT:\n");
        post_event(env, weak_this, 200, 10005, 0);
        break;
    case FFP_MSG_FIND_STREAM_INFO:
        ALOGD("FFP_MSG_FIND_STREAM_INFO:\n");
        post_event(env, weak_this, 200, 10006, 0);
        break;
    case FFP_MSG_COMPONENT_OPEN:
        ALOGD("FFP_MSG_COMPONENT_OPEN:\n");
        post_event(env, weak_this, 200, 10007, 0);
        break;
    case FFP_MSG_VIDEO_SEEK_RENDERING_START:
        ALOGD("FFP_MSG_VIDEO_SEEK_RENDERING_START:\n");
        post_event(env, weak_this, 200, 10008, a);
        break;
    case FFP_MSG_AUDIO_SEEK_RENDERING_START:
        ALOGD("FFP_MSG_AUDIO_SEEK_RENDERING_START:\n");
        post_event(env, weak_this, 200, 10009, a);
        break;
    case FFP_MSG_BUFFERING_START:
        ALOGD("FFP_MSG_BUFFERING_START:\n");
        post_event(env, weak_this, 200, 701, a);
        break;
    case FFP_MSG_BUFFERING_END:
        ALOGD("FFP_MSG_BUFFERING_END:\n");
        post_event(env, weak_this, 200, 702, a);
        break;
    case FFP_MSG_BUFFERING_PROGRESS:
        // Not logged, unlike its neighbours; both values go through unchanged.
        post_event(env, weak_this, 3, a, b);
        break;
    case FFP_MSG_SEEK_COMPLETE:
        ALOGD("FFP_MSG_SEEK_COMPLETE:\n");
        post_event(env, weak_this, 4, 0, 0);
        break;
    case FFP_MSG_SUBTITLE_TEXT:
        post_text_event(env, weak_this, 99, 0, 0, msg);
        break;
    case FFP_MSG_ACCURATE_SEEK_COMPLETE:
        ALOGD("FFP_MSG_ACCURATE_SEEK_COMPLETE:\n");
        post_event(env, weak_this, 200, 10100, a);
        break;
    case FFP_MSG_FRAME_IMAGE:
        post_text_event(env, weak_this, 6, a, b, msg);
        break;
    case FFP_MSG_FIRST_AUDIO_PACKET_RECV:
        ALOGD("FFP_MSG_FIRST_AUDIO_PACKET_RECV:\n");
        post_event(env, weak_this, 200, 10102, 0);
        break;
    case FFP_MSG_FIRST_VIDEO_PACKET_RECV:
        ALOGD("FFP_MSG_FIRST_VIDEO_PACKET_RECV:\n");
        post_event(env, weak_this, 200, 10101, 0);
        break;
    // Known messages that Java is not told about. Listing them keeps them out of the
    // unknown-message log below.
    case 503:
    case 504:
    case FFP_MSG_STATE_CHANGED:
        break;
    default:
        ALOGE("unknown FFP_MSG_xxx(%d)\n", msg.what);
        break;
    }
}

void message_loop_n(JNIEnv *env, VezArazaPlayer *mp)
{
    // The loop's own reference to the weak this: _release swaps the
    // player's out under the player mutex before deleting it.
    pthread_mutex_lock(&mp->mutex);
    jobject weak_this = nullptr;
    if (jobject shared = static_cast<jobject>(vyxmp_get_weak_thiz(mp)))
        weak_this = env->NewGlobalRef(shared);
    pthread_mutex_unlock(&mp->mutex);
    // With no weak this there is nobody to post to, so the loop ends at once without taking a
    // message.
    if (!weak_this)
        return;

    // A negative result from vyxmp_get_msg is the one way out of the loop. Each message starts
    // zeroed, and its payload is released after delivery, so deliver must not keep the pointer.
    while (true) {
        Message msg{};
        if (vyxmp_get_msg(mp, &msg, 1) < 0)
            break;
        deliver(env, weak_this, msg);
        message_release_payload(&msg);
    }
    Z2B_DeleteGlobalRef__p(env, &weak_this);
}

}  // namespace

// Thread function given to vyxmp_android_create. It drops one reference to the player on both ways
// out, so whoever starts the thread must raise one for it first. That reference also keeps the
// player valid while the loop is still finishing after a release.
extern "C" int message_loop(void *arg)
{
    VezArazaPlayer *mp = static_cast<VezArazaPlayer *>(arg);
    ALOGD("%s\n", "message_loop");
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s: SetupThreadEnv failed\n", "message_loop");
        vyxmp_dec_ref_p(&mp);
        return -1;
    }
    message_loop_n(env, mp);
    vyxmp_dec_ref_p(&mp);
    ALOGD("message_loop exit");
    return 0;
}

// The codec-selection callback of the pipeline; opaque is the weak this.
extern "C" bool mediacodec_select_callback(void *opaque, MediaCodecChoice *mcc)
{
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s: SetupThreadEnv failed\n", "mediacodec_select_callback");
        return false;
    }
    jstring name = Z2BC_com_morvu_player_VezArazaPlayer__onSelectCodec__withCString(
        env, static_cast<jobject>(opaque), mcc->mime_type, mcc->profile, mcc->level);
    bool found = false;
    // The wrapper may leave an exception pending, and GetStringUTFChars must not be called with
    // one, so the check comes first. The exception is cleared further down, because the calling
    // thread has no Java caller that could handle it.
    if (!env->ExceptionCheck() && name) {
        const char *text = env->GetStringUTFChars(name, nullptr);
        if (text) {
            // The destination has a fixed size, which is passed along to bound the copy.
            Z2B_CopyModifiedUTF8(mcc->codec_name, sizeof(mcc->codec_name), text);
            env->ReleaseStringUTFChars(name, text);
            found = true;
        }
    }
    if (Z2B_ExceptionCheck__catchAll(env) || !found) {
        ALOGE("%s: onSelectCodec failed\n", "mediacodec_select_callback");
        found = false;
    }
    Z2B_DeleteLocalRef__p(env, reinterpret_cast<jobject *>(&name));
    return found;
}

namespace {

// ---------------------------------------------------------------------------
// The natives.

// Converts a Java string for the call's duration; ok() is false (with an
// OutOfMemoryError thrown) when the text cannot be had.
class JavaUtf {
public:
    JavaUtf(JNIEnv *env, jstring s, const char *oom_msg) : env_(env), s_(s)
    {
        // A null string also makes ok() false but throws nothing. A caller that accepts null has
        // to test the string itself, as setOption does for its value.
        if (!s)
            return;
        c_ = env->GetStringUTFChars(s, nullptr);
        if (!c_)
            SDL_JNI_ThrowException(env, OOME, oom_msg);
    }
    ~JavaUtf()
    {
        if (c_)
            env_->ReleaseStringUTFChars(s_, c_);
    }
    bool ok() const { return c_ != nullptr; }
    const char *get() const { return c_; }

private:
    JNIEnv *env_;
    jstring s_;
    const char *c_ = nullptr;
};

void VezArazaPlayer_setDataSourceAndHeaders(JNIEnv *env, jobject thiz, jstring path, jobjectArray keys,
                                            jobjectArray values)
{
    ALOGD("%s\n", "VezArazaPlayer_setDataSourceAndHeaders");
    PlayerRef ref(env, thiz);
    // The argument is checked before the player, so a null path raises IllegalArgumentException
    // even on a released object.
    if (!path) {
        SDL_JNI_ThrowException(env, IAE, "mpjni: setDataSource: null path");
        return;
    }
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setDataSource: null mp");
        return;
    }
    JavaUtf c_path(env, path, "mpjni: setDataSource: path.string oom");
    if (!c_path.ok())
        return;
    char loggable[1024];
    ALOGV("setDataSource: path %s", ffp_loggable_url(c_path.get(), 0, loggable, sizeof(loggable)));
    // c_path is freed when this native returns, so its pointer is valid for this call only.
    map_result(env, vyxmp_set_data_source(ref.mp, c_path.get()));
}

void VezArazaPlayer_setDataSourceFd(JNIEnv *env, jobject thiz, jint fd)
{
    ALOGD("%s\n", "VezArazaPlayer_setDataSourceFd");
    PlayerRef ref(env, thiz);
    // Descriptor 0 is refused together with the negative ones.
    if (fd <= 0) {
        SDL_JNI_ThrowException(env, IAE, "mpjni: setDataSourceFd: null fd");
        return;
    }
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setDataSourceFd: null mp");
        return;
    }
    // The player gets a descriptor of its own, so the Java caller may close the one it passed in.
    // For fd 42 duplicated as 57 the source becomes "pipe:57".
    int dupFd = dup(fd);
    ALOGD("setDataSourceFd: dup(%d)=%d\n", fd, dupFd);
    if (dupFd < 0) {
        SDL_JNI_ThrowException(env, IAE, "mpjni: setDataSourceFd: dup failed");
        return;
    }
    char uri[128];
    snprintf(uri, sizeof(uri), "pipe:%d", dupFd);
    int retval = vyxmp_set_data_source(ref.mp, uri);
    // From here the duplicate has exactly one owner: the map if the player took the source, or
    // this function, which closes it at once, if it did not. This comes before map_result so that
    // an exception cannot leave the descriptor without an owner.
    if (retval == 0)
        keep_player_fd(ref.mp, dupFd);
    else
        close(dupFd);
    map_result(env, retval);
}

void VezArazaPlayer_setDataSourceCallback(JNIEnv *env, jobject thiz, jobject callback)
{
    ALOGD("%s\n", "VezArazaPlayer_setDataSourceCallback");
    PlayerRef ref(env, thiz);
    if (!callback) {
        SDL_JNI_ThrowException(env, IAE, "mpjni: setDataSourceCallback: null fd");
        return;
    }
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setDataSourceCallback: null mp");
        return;
    }
    // The field takes over the new global reference and the previous source is closed. This
    // precedes vyxmp_set_data_source because the address below is built from the reference; if the
    // player then refuses it, the field keeps the object until the next swap or the release.
    jobject source = jni_set_media_data_source(env, thiz, callback);
    if (!source) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: jni_set_media_data_source: NewGlobalRef");
        return;
    }
    ALOGD("setDataSourceCallback: %ld\n", (long)(intptr_t)source);
    char uri[128];
    // The address carries the reference itself as a decimal number: a handle of 0x1234 gives
    // "vyxmediadatasource:4660". It is meaningful only in this process and only while the field
    // holds the reference.
    snprintf(uri, sizeof(uri), "vyxmediadatasource:%ld", (long)(intptr_t)source);
    map_result(env, vyxmp_set_data_source(ref.mp, uri));
}

// A null surface is allowed and detaches the current one. Without a player the call is silently
// ignored, as with the other setters that do not throw.
void VezArazaPlayer_setVideoSurface(JNIEnv *env, jobject thiz, jobject surface)
{
    ALOGD("%s\n", "VezArazaPlayer_setVideoSurface");
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_android_set_surface(env, ref.mp, surface);
}

void VezArazaPlayer_prepareAsync(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_prepareAsync");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: prepareAsync: null mp");
        return;
    }
    // Player errors reach Java as exceptions here. start, stop, pause and seekTo do not map a
    // result, so there only a missing player throws.
    map_result(env, vyxmp_prepare_async(ref.mp));
}

void VezArazaPlayer_start(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_start");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: start: null mp");
        return;
    }
    vyxmp_start(ref.mp);
}

void VezArazaPlayer_stop(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: stop: null mp");
        return;
    }
    vyxmp_stop(ref.mp);
}

void VezArazaPlayer_seekTo(JNIEnv *env, jobject thiz, jlong msec)
{
    ALOGD("%s\n", "VezArazaPlayer_seekTo");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: seekTo: null mp");
        return;
    }
    vyxmp_seek_to(ref.mp, (long)msec);
}

void VezArazaPlayer_pause(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: pause: null mp");
        return;
    }
    vyxmp_pause(ref.mp);
}

jboolean VezArazaPlayer_isPlaying(JNIEnv *env, jobject thiz)
{
    // A query on a released object answers a neutral value instead of throwing; here that is
    // false, and for position and duration 0.
    PlayerRef ref(env, thiz);
    return ref && vyxmp_is_playing(ref.mp) ? JNI_TRUE : JNI_FALSE;
}

jlong VezArazaPlayer_getCurrentPosition(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    return ref ? (jlong)vyxmp_get_current_position(ref.mp) : 0;
}

jlong VezArazaPlayer_getDuration(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    return ref ? (jlong)vyxmp_get_duration(ref.mp) : 0;
}

// Tears the player down in an order that matters; the caller must hold its own reference to mp,
// since the field's one is dropped on the way. The surface goes first, then vyxmp_shutdown stops
// the player, and only then are the things it used taken away: the weak this, the descriptor, the
// field and the data source.
void release_player(JNIEnv *env, jobject thiz, VezArazaPlayer *mp)
{
    vyxmp_android_set_surface(env, mp, nullptr);
    vyxmp_shutdown(mp);
    pthread_mutex_lock(&mp->mutex);
    // Taken out under the player mutex because message_loop_n copies this reference under the same
    // mutex: it finds either a live reference or null. The same reference is the opaque of the
    // inject and codec callbacks, hence the shutdown before it is deleted.
    jobject weak_this = static_cast<jobject>(vyxmp_set_weak_thiz(mp, nullptr));
    pthread_mutex_unlock(&mp->mutex);
    Z2B_DeleteGlobalRef__p(env, &weak_this);
    // Closed only after the shutdown: a descriptor number freed earlier could be given to another
    // file while the player was still reading from it.
    close_player_fd(mp);
    jni_set_media_player(env, thiz, nullptr);
    // The player's address may hold this reference as a number, so it is released last. Java's
    // close() is called on the way.
    jni_set_media_data_source(env, thiz, nullptr);
}

void VezArazaPlayer_release(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_release");
    // A second release finds the field empty and does nothing, so an explicit release followed by
    // the finalizer is fine.
    PlayerRef ref(env, thiz);
    if (ref)
        release_player(env, thiz, ref.mp);
}

void VezArazaPlayer_native_setup(JNIEnv *env, jobject thiz, jobject weak_this);

// Replaces the player of this Java object with a new one. Nothing is copied from the old player,
// so options, volume and surface have to be set again. If the new player cannot be made,
// native_setup throws and the object is left without one.
void VezArazaPlayer_reset(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_reset");
    PlayerRef ref(env, thiz);
    if (!ref)
        return;
    pthread_mutex_lock(&ref.mp->mutex);
    // Taken out before release_player, which would otherwise delete it; it then finds null there.
    // The reference is needed once more to set up the new player and is deleted at the end.
    jobject weak_this = static_cast<jobject>(vyxmp_set_weak_thiz(ref.mp, nullptr));
    pthread_mutex_unlock(&ref.mp->mutex);
    release_player(env, thiz, ref.mp);
    // The new player points at the same Java object with a reference of its own.
    VezArazaPlayer_native_setup(env, thiz, weak_this);
    Z2B_DeleteGlobalRef__p(env, &weak_this);
}

void VezArazaPlayer_setVolume(JNIEnv *env, jobject thiz, jfloat left, jfloat right)
{
    ALOGD("%s\n", "VezArazaPlayer_setVolume");
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_android_set_volume(env, ref.mp, left, right);
}

jint VezArazaPlayer_getAudioSessionId(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_getAudioSessionId");
    PlayerRef ref(env, thiz);
    return ref ? vyxmp_android_get_audio_session_id(env, ref.mp) : 0;
}

// Creates the player and stores it in the Java object, dropping any player stored before. The
// player receives a global reference to weak_this, because the argument is a local one that ends
// with this call.
void VezArazaPlayer_native_setup(JNIEnv *env, jobject thiz, jobject weak_this)
{
    ALOGD("%s\n", "VezArazaPlayer_native_setup");
    VezArazaPlayer *mp = vyxmp_android_create(::message_loop);
    if (!mp) {
        SDL_JNI_ThrowException(env, OOME, "mpjni: native_setup: vyxmp_create() failed");
        return;
    }
    jni_set_media_player(env, thiz, mp);
    // One global reference serves three purposes: target of the events, opaque of the inject
    // callback and opaque of the codec callback. Only the player's weak this slot counts as its
    // owner, and release_player deletes it from there.
    jobject weak = weak_this ? env->NewGlobalRef(weak_this) : nullptr;
    pthread_mutex_lock(&mp->mutex);
    vyxmp_set_weak_thiz(mp, weak);
    pthread_mutex_unlock(&mp->mutex);
    vyxmp_set_inject_opaque(mp, weak);
    vyxmp_android_set_mediacodec_select_callback(mp, mediacodec_select_callback, weak);
    // Drops the creator's reference. The field holds its own since jni_set_media_player, so the
    // player lives on until release.
    vyxmp_dec_ref_p(&mp);
}

void VezArazaPlayer_native_finalize(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_native_finalize");
    // For an object already released this finds no player and ends quietly.
    VezArazaPlayer_release(env, thiz);
}

void VezArazaPlayer_setOption(JNIEnv *env, jobject thiz, jint category, jstring name, jstring value)
{
    ALOGD("%s\n", "VezArazaPlayer_setOption");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setOption: null mp");
        return;
    }
    // A null name is ignored without an exception, while a missing player throws.
    if (!name)
        return;
    JavaUtf c_name(env, name, "mpjni: setOption: name.string oom");
    if (!c_name.ok())
        return;
    JavaUtf c_value(env, value, "mpjni: setOption: value.string oom");
    // A null value is legal and is passed on as a null pointer. Only a string that could not be
    // converted ends the call, with the exception already thrown.
    if (value && !c_value.ok())
        return;
    vyxmp_set_option(ref.mp, category, c_name.get(), c_value.get());
}

void VezArazaPlayer_setOptionLong(JNIEnv *env, jobject thiz, jint category, jstring name, jlong value)
{
    ALOGD("%s\n", "VezArazaPlayer_setOptionLong");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setOptionLong: null mp");
        return;
    }
    if (!name)
        return;
    JavaUtf c_name(env, name, "mpjni: setOptionLong: name.string oom");
    if (!c_name.ok())
        return;
    vyxmp_set_option_int(ref.mp, category, c_name.get(), value);
}

jstring VezArazaPlayer_getColorFormatName(JNIEnv *env, jclass clazz, jint format)
{
    const char *name = SDL_AMediaCodec_getColorFormatName(format);
    return name ? Z2B_NewStringFromUTF8(env, name) : nullptr;
}

// Shared body of the two codec queries. get returns its text in memory that is freed here with
// free(), which accepts null, so no extra branch is needed. A negative result or no text gives
// Java null without an exception.
jstring codec_info(JNIEnv *env, jobject thiz, const char *entry, const char *ise,
                   int (*get)(VezArazaPlayer *, char **))
{
    ALOGD("%s\n", entry);
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, ise);
        return nullptr;
    }
    char *text = nullptr;
    jstring result = nullptr;
    if (get(ref.mp, &text) >= 0 && text) {
        result = Z2B_NewStringFromUTF8(env, text);
    }
    free(text);
    return result;
}

jstring VezArazaPlayer_getVideoCodecInfo(JNIEnv *env, jobject thiz)
{
    return codec_info(env, thiz, "VezArazaPlayer_getVideoCodecInfo", "mpjni: getVideoCodecInfo: null mp",
                      vyxmp_get_video_codec_info);
}

jstring VezArazaPlayer_getAudioCodecInfo(JNIEnv *env, jobject thiz)
{
    return codec_info(env, thiz, "VezArazaPlayer_getAudioCodecInfo", "mpjni: getAudioCodecInfo: null mp",
                      vyxmp_get_audio_codec_info);
}

// Copies one value as a string, numbers too. With neither a value nor a default the key is left
// out of the bundle, so Java must expect it to be missing. The caller must hold the meta lock.
void fill_meta_string(JNIEnv *env, jobject bundle, MediaMeta *meta, const char *key, const char *default_value)
{
    const char *value = vyxmeta_get_string_l(meta, key);
    if (!value)
        value = default_value;
    if (value)
        Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, key, value);
}

// Builds a Bundle with the container's values and, under "streams", a list holding one Bundle per
// typed stream. It returns null when there is no meta yet or when a Java object could not be made;
// in the latter case the exception is left pending for the caller.
jobject VezArazaPlayer_getMediaMeta(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_getMediaMeta");
    PlayerRef ref(env, thiz);
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: getMediaMeta: null mp");
        return nullptr;
    }
    MediaMeta *meta = vyxmp_get_meta_l(ref.mp);
    if (!meta)
        return nullptr;
    // Held until done, across the Java calls, because the strings read below belong to the meta.
    // Each path after this line must leave through done.
    vyxmeta_lock(meta);
    jobject result = nullptr;
    // Declared this early because C++ does not let the gotos below jump over an initialisation.
    jobject list = nullptr;
    jobject bundle = Z2BC_android_os_Bundle__Bundle(env);
    if (env->ExceptionCheck() || !bundle)
        goto done;
    fill_meta_string(env, bundle, meta, VYXM_KEY_FORMAT, nullptr);
    fill_meta_string(env, bundle, meta, VYXM_KEY_DURATION_US, nullptr);
    fill_meta_string(env, bundle, meta, VYXM_KEY_START_US, nullptr);
    fill_meta_string(env, bundle, meta, VYXM_KEY_BITRATE, nullptr);
    // A missing stream index is reported as the string "-1", so these three keys are present even
    // without such a stream.
    fill_meta_string(env, bundle, meta, VYXM_KEY_VIDEO_STREAM, "-1");
    fill_meta_string(env, bundle, meta, VYXM_KEY_AUDIO_STREAM, "-1");
    fill_meta_string(env, bundle, meta, VYXM_KEY_TIMEDTEXT_STREAM, "-1");

    list = Z2BC_java_util_ArrayList__ArrayList(env);
    if (env->ExceptionCheck() || !list)
        goto done;
    for (size_t i = 0; i < vyxmeta_get_children_count_l(meta); ++i) {
        MediaMeta *child = vyxmeta_get_child_l(meta, i);
        if (!child)
            continue;
        jobject stream = Z2BC_android_os_Bundle__Bundle(env);
        if (env->ExceptionCheck() || !stream)
            goto done;
        fill_meta_string(env, stream, child, VYXM_KEY_TYPE, VYXM_VAL_TYPE__UNKNOWN);
        fill_meta_string(env, stream, child, VYXM_KEY_LANGUAGE, nullptr);
        const char *type = vyxmeta_get_string_l(child, VYXM_KEY_TYPE);
        // A child without a type is not added to the list, so positions can differ from child
        // indexes: for children of type video, none and audio the list has two entries, and the
        // audio stream with index 2 stands at position 1.
        if (type) {
            static const char *const kCodecKeys[] = {
                VYXM_KEY_CODEC_NAME, VYXM_KEY_CODEC_PROFILE, VYXM_KEY_CODEC_LEVEL, VYXM_KEY_CODEC_LONG_NAME,
                VYXM_KEY_CODEC_PIXEL_FORMAT, VYXM_KEY_BITRATE, VYXM_KEY_CODEC_PROFILE_ID};
            static const char *const kVideoKeys[] = {VYXM_KEY_WIDTH, VYXM_KEY_HEIGHT, VYXM_KEY_FPS_NUM,
                                                     VYXM_KEY_FPS_DEN, VYXM_KEY_TBR_NUM, VYXM_KEY_TBR_DEN,
                                                     VYXM_KEY_SAR_NUM, VYXM_KEY_SAR_DEN};
            static const char *const kAudioKeys[] = {VYXM_KEY_SAMPLE_RATE, VYXM_KEY_CHANNEL_LAYOUT};
            for (const char *key : kCodecKeys)
                fill_meta_string(env, stream, child, key, nullptr);
            // Video and audio add their own keys to the common codec keys; other types get the
            // common ones alone.
            if (strcmp(type, VYXM_VAL_TYPE__VIDEO) == 0)
                for (const char *key : kVideoKeys)
                    fill_meta_string(env, stream, child, key, nullptr);
            else if (strcmp(type, VYXM_VAL_TYPE__AUDIO) == 0)
                for (const char *key : kAudioKeys)
                    fill_meta_string(env, stream, child, key, nullptr);
            Z2BC_java_util_ArrayList__add(env, list, stream);
            if (env->ExceptionCheck()) {
                Z2B_DeleteLocalRef__p(env, &stream);
                goto done;
            }
        }
        // The list keeps its own hold on the stream, so the local reference can go. Without this a
        // file with many streams would fill the local reference table.
        Z2B_DeleteLocalRef__p(env, &stream);
    }
    Z2BC_android_os_Bundle__putParcelableArrayList__withCString__catchAll(env, bundle, "streams", list);
    result = bundle;
    // Ownership has moved to result. With bundle null, the cleanup at done does not delete what is
    // being returned; on the failure paths it is still set and gets deleted there.
    bundle = nullptr;
done:
    vyxmeta_unlock(meta);
    Z2B_DeleteLocalRef__p(env, &list);
    Z2B_DeleteLocalRef__p(env, &bundle);
    return result;
}

void VezArazaPlayer_setLoopCount(JNIEnv *env, jobject thiz, jint loop_count)
{
    ALOGD("%s\n", "VezArazaPlayer_setLoopCount");
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_set_loop(ref.mp, loop_count);
}

jint VezArazaPlayer_getLoopCount(JNIEnv *env, jobject thiz)
{
    ALOGD("%s\n", "VezArazaPlayer_getLoopCount");
    PlayerRef ref(env, thiz);
    // Without a player the answer is 1, not 0.
    return ref ? vyxmp_get_loop(ref.mp) : 1;
}

jfloat VezArazaPlayer_getPropertyFloat(JNIEnv *env, jobject thiz, jint id, jfloat default_value)
{
    PlayerRef ref(env, thiz);
    // The caller's own default comes back when there is no player, so Java cannot tell that case
    // from a property the player has no value for.
    return ref ? vyxmp_get_property_float(ref.mp, id, default_value) : default_value;
}

void VezArazaPlayer_setPropertyFloat(JNIEnv *env, jobject thiz, jint id, jfloat value)
{
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_set_property_float(ref.mp, id, value);
}

jlong VezArazaPlayer_getPropertyLong(JNIEnv *env, jobject thiz, jint id, jlong default_value)
{
    PlayerRef ref(env, thiz);
    return ref ? vyxmp_get_property_int64(ref.mp, id, default_value) : default_value;
}

void VezArazaPlayer_setPropertyLong(JNIEnv *env, jobject thiz, jint id, jlong value)
{
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_set_property_int64(ref.mp, id, value);
}

void VezArazaPlayer_setStreamSelected(JNIEnv *env, jobject thiz, jint stream, jboolean selected)
{
    PlayerRef ref(env, thiz);
    if (!ref)
        return;
    // A failure is only logged; Java gets neither a result nor an exception.
    if (vyxmp_set_stream_selected(ref.mp, stream, selected) < 0)
        ALOGE("failed to %s %d", selected ? "select" : "deselect", stream);
}

void VezArazaPlayer_setFrameAtTime(JNIEnv *env, jobject thiz, jstring path, jlong start_time, jlong end_time,
                                   jint num, jint definition)
{
    PlayerRef ref(env, thiz);
    if (!path) {
        SDL_JNI_ThrowException(env, IAE, "mpjni: setFrameAtTime: null path");
        return;
    }
    if (!ref) {
        SDL_JNI_ThrowException(env, ISE, "mpjni: setFrameAtTime: null mp");
        return;
    }
    JavaUtf c_path(env, path, "mpjni: setFrameAtTime: path.string oom");
    if (!c_path.ok())
        return;
    char loggable[1024];
    ALOGV("setFrameAtTime: path %s", ffp_loggable_url(c_path.get(), 0, loggable, sizeof(loggable)));
    vyxmp_set_frame_at_time(ref.mp, c_path.get(), start_time, end_time, num, definition);
}

// Lets the player write the frame straight into the Java array's elements. The array's length is
// the capacity, so an empty array gives 0, as do a null array and a missing player.
jint VezArazaPlayer_getLastFrame(JNIEnv *env, jobject thiz, jbyteArray frame)
{
    if (!frame)
        return 0;
    PlayerRef ref(env, thiz);
    if (!ref)
        return 0;
    jsize length = env->GetArrayLength(frame);
    jbyte *elements = env->GetByteArrayElements(frame, nullptr);
    if (!elements)
        return 0;
    int n = vyxmp_android_get_last_frame(ref.mp, reinterpret_cast<uint8_t *>(elements), length);
    // Mode 0 copies the elements back if the VM had handed out a copy, then frees them. With
    // JNI_ABORT the frame could be lost.
    env->ReleaseByteArrayElements(frame, elements, 0);
    return n;
}

jdouble VezArazaPlayer_getCurrentTime(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    return ref ? vyxmp_get_current_time(ref.mp) : 0.0;
}

void VezArazaPlayer_setForceDisplay(JNIEnv *env, jobject thiz)
{
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_android_set_force_display(ref.mp);
}

jint VezArazaPlayer_setPlayCache(JNIEnv *env, jobject thiz, jint value)
{
    PlayerRef ref(env, thiz);
    // -1 stands for a missing player, as 0 might be a real answer.
    return ref ? vyxmp_set_play_cache(ref.mp, value) : -1;
}

void VezArazaPlayer_setStreanLatency(JNIEnv *env, jobject thiz, jint latency_ms, jlong sender_utc_ms)
{
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_set_delay_ms(ref.mp, latency_ms, sender_utc_ms);
}

}  // namespace

// Kept out of the unnamed namespace and exported with C linkage, so it can be found by symbol name
// as well as through the method table.
extern "C" JNIEXPORT void VezArazaPlayer_set_mute(JNIEnv *env, jobject thiz, jint mute)
{
    PlayerRef ref(env, thiz);
    if (ref)
        vyxmp_set_mute(ref.mp, mute);
}

namespace {

// The cast to void * hides a function's type from the compiler. A signature string that does not
// match its function compiles and registers but misreads the arguments at run time, so change both
// together. A name may appear twice, as _setDataSource and _setOption do, when the signatures
// differ.
#define NATIVE(name, sig, fn) {(char *)name, (char *)sig, (void *)fn}

// The host class's natives, in the order the class declares them.
JNINativeMethod g_methods[] = {
    NATIVE("_setDataSource", "(Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;)V",
           VezArazaPlayer_setDataSourceAndHeaders),
    NATIVE("_setDataSourceFd", "(I)V", VezArazaPlayer_setDataSourceFd),
    NATIVE("_setDataSource", "(Lcom/morvu/player/misc/IMediaDataSource;)V", VezArazaPlayer_setDataSourceCallback),
    NATIVE("_setVideoSurface", "(Landroid/view/Surface;)V", VezArazaPlayer_setVideoSurface),
    NATIVE("_prepareAsync", "()V", VezArazaPlayer_prepareAsync),
    NATIVE("_start", "()V", VezArazaPlayer_start),
    NATIVE("_stop", "()V", VezArazaPlayer_stop),
    NATIVE("seekTo", "(J)V", VezArazaPlayer_seekTo),
    NATIVE("_pause", "()V", VezArazaPlayer_pause),
    NATIVE("isPlaying", "()Z", VezArazaPlayer_isPlaying),
    NATIVE("getCurrentPosition", "()J", VezArazaPlayer_getCurrentPosition),
    NATIVE("getDuration", "()J", VezArazaPlayer_getDuration),
    NATIVE("_release", "()V", VezArazaPlayer_release),
    NATIVE("_reset", "()V", VezArazaPlayer_reset),
    NATIVE("setVolume", "(FF)V", VezArazaPlayer_setVolume),
    NATIVE("getAudioSessionId", "()I", VezArazaPlayer_getAudioSessionId),
    NATIVE("native_init", "()V", VezArazaPlayer_native_init),
    NATIVE("native_setup", "(Ljava/lang/Object;)V", VezArazaPlayer_native_setup),
    NATIVE("native_finalize", "()V", VezArazaPlayer_native_finalize),
    NATIVE("_setOption", "(ILjava/lang/String;Ljava/lang/String;)V", VezArazaPlayer_setOption),
    NATIVE("_setOption", "(ILjava/lang/String;J)V", VezArazaPlayer_setOptionLong),
    NATIVE("_getColorFormatName", "(I)Ljava/lang/String;", VezArazaPlayer_getColorFormatName),
    NATIVE("_getVideoCodecInfo", "()Ljava/lang/String;", VezArazaPlayer_getVideoCodecInfo),
    NATIVE("_getAudioCodecInfo", "()Ljava/lang/String;", VezArazaPlayer_getAudioCodecInfo),
    NATIVE("_getMediaMeta", "()Landroid/os/Bundle;", VezArazaPlayer_getMediaMeta),
    NATIVE("_setLoopCount", "(I)V", VezArazaPlayer_setLoopCount),
    NATIVE("_getLoopCount", "()I", VezArazaPlayer_getLoopCount),
    NATIVE("_getPropertyFloat", "(IF)F", VezArazaPlayer_getPropertyFloat),
    NATIVE("_setPropertyFloat", "(IF)V", VezArazaPlayer_setPropertyFloat),
    NATIVE("_getPropertyLong", "(IJ)J", VezArazaPlayer_getPropertyLong),
    NATIVE("_setPropertyLong", "(IJ)V", VezArazaPlayer_setPropertyLong),
    NATIVE("_setStreamSelected", "(IZ)V", VezArazaPlayer_setStreamSelected),
    NATIVE("native_profileBegin", "(Ljava/lang/String;)V", VezArazaPlayer_native_profileBegin),
    NATIVE("native_profileEnd", "()V", VezArazaPlayer_native_profileEnd),
    NATIVE("native_setLogLevel", "(I)V", VezArazaPlayer_native_setLogLevel),
    NATIVE("_setFrameAtTime", "(Ljava/lang/String;JJII)V", VezArazaPlayer_setFrameAtTime),
    NATIVE("getLastFrame", "([B)I", VezArazaPlayer_getLastFrame),
    NATIVE("getCurrentTime", "()D", VezArazaPlayer_getCurrentTime),
    NATIVE("_setForceDisplay", "()V", VezArazaPlayer_setForceDisplay),
    NATIVE("_setPlayCache", "(I)I", VezArazaPlayer_setPlayCache),
    NATIVE("_ipDetect", "(Ljava/lang/String;IIIIIII)Ljava/lang/String;", VezArazaPlayer_ipDetect),
    NATIVE("_needIpDetect", "(Z)Z", VezArazaPlayer_needIpDetect),
    NATIVE("_getDetectVer", "()I", VezArazaPlayer_getDetectVer),
    NATIVE("_setStreanLatency", "(IJ)V", VezArazaPlayer_setStreanLatency),
    NATIVE("_getBestIP", "()Ljava/lang/String;", VezArazaPlayer_getBestIP),
    NATIVE("_getIpNum", "()I", VezArazaPlayer_getIpNum),
    NATIVE("_getIpByIndex", "(I)Ljava/lang/String;", VezArazaPlayer_getIpByIndex),
    NATIVE("_setBestIp", "(Ljava/lang/String;)V", VezArazaPlayer_setBestIp),
    NATIVE("_setMute", "(I)V", VezArazaPlayer_set_mute),
};

// A native thread attached to the VM must detach before it exits. message_loop does not do so
// itself and relies on this hook.
void detach_at_thread_end(void) { SDL_JNI_DetachThreadEnv(); }

}  // namespace

extern "C" {

// The pointer stays valid for the life of the library, but the class in it is null until
// JNI_OnLoad has found it.
JniHostClass *jni_host_class(void) { return &g_clazz; }

// Runs once when Java loads the library. It returns -1, which makes the load fail, if there is no
// environment, the host class cannot be found or held, or Z2B_LoadAll fails. Trouble with the
// native table or with FFmpegApi does not stop the load.
JNIEXPORT jint JNI_OnLoad(JavaVM *vm, void *reserved)
{
    JNIEnv *env = nullptr;

    // The VM pointer comes first because native threads need it later to get an environment of
    // their own.
    SDL_JNI_SetJvm(vm);
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK || !env)
        return -1;

    // Must precede RegisterNatives, since a registered native may lock this mutex at once.
    pthread_mutex_init(&g_clazz.mutex, nullptr);

    // The lookup belongs here: during loading FindClass uses the class loader of the calling Java
    // code, whereas on a thread attached from native code it would see only system classes.
    jclass local = env->FindClass(JNI_CLASS_VEZARAZA_PLAYER);
    if (Z2B_ExceptionCheck__catchAll(env) || !local) {
        ALOGE("FindClass failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
        return -1;
    }
    // The local reference ends when this function returns, so a global one is kept for later use.
    g_clazz.clazz = static_cast<jclass>(env->NewGlobalRef(local));
    if (Z2B_ExceptionCheck__catchAll(env) || !g_clazz.clazz) {
        ALOGE("FindClass::NewGlobalRef failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
        env->DeleteLocalRef(local);
        return -1;
    }
    env->DeleteLocalRef(local);

    // A native the class lacks stops the registration there with an
    // exception pending: those before it stay registered and the load goes on.
    if (env->RegisterNatives(g_clazz.clazz, g_methods, sizeof(g_methods) / sizeof(g_methods[0])) != JNI_OK) {
        // Clears the pending exception so that the JNI calls further down may run.
        Z2B_ExceptionCheck__catchAll(env);
        ALOGE("RegisterNatives failed: %s", JNI_CLASS_VEZARAZA_PLAYER);
    }

    vyxmp_global_init();

    vyxmp_global_set_inject_callback(jni_inject_callback());
    vyxmp_global_set_audio_output_callback(jni_audio_output_callback);
    vyxmp_global_set_video_output_callback(jni_video_output_callback);
    // Every player thread leaves the VM when its function returns.
    SDL_SetThreadEndHook(detach_at_thread_end);

    // A host without FFmpegApi loads all the same.
    FFmpegApi_global_init(env);

    jni_data_output_init();

    if (Z2B_LoadAll__catchAll(env) != 0)
        return -1;

    return JNI_VERSION_1_4;
}

JNIEXPORT void JNI_OnUnload(JavaVM *vm, void *reserved)
{
    JNIEnv *env = nullptr;

    // The player library is shut down while the class mutex still exists, and the mutex is
    // destroyed after it.
    vyxmp_global_uninit();
    pthread_mutex_destroy(&g_clazz.mutex);
    if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_4) != JNI_OK || !env)
        return;
    // Needs an environment to drop Java references, so it is skipped when the VM gives none.
    jni_data_output_release(env);
}

}  // extern "C"
