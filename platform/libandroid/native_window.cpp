// Native-window stand-in: in-memory buffers, one producer at a time, and a
// record of every posted frame (see morvu_native_window_host.h).
#include <android/native_window.h>
#include <android/native_window_jni.h>

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "morvu_native_window_host.h"

namespace {

// Windows created and not yet destroyed, across the process. Atomic because windows are created
// and released without a shared lock.
std::atomic<int> g_live{0};

// One posted picture. info.size matches the bytes in pixels and drops to 0 together with them, so
// a reader can tell from info alone whether the picture is still there.
struct Frame {
    MorvuPostedFrame info;
    std::vector<uint8_t> pixels;
};

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication, so the product cannot overflow
    // where time_t is 32 bits. The clock is monotonic: stamps order frames but are not wall-clock
    // times.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct ANativeWindow {
    // Starts at 1, the reference the creator owns and must give back with ANativeWindow_release.
    std::atomic<int> refs{1};
    std::mutex mutex;
    // Geometry of the buffers handed out now, and what was asked for next.
    int32_t width = 0, height = 0, format = 0;
    int32_t want_width = 0, want_height = 0, want_format = 0;
    // Extra pixels per row for buffers from ANativeWindow_lock; frames given to
    // morvu_native_window_post bring their own stride.
    int32_t stride_extra = 0;
    // Who may post now. A CPU lock takes this slot too, so locking and a connected producer
    // exclude each other.
    int producer = MORVU_PRODUCER_NONE;
    bool locked = false;
    // Copy of what ANativeWindow_lock handed out. unlockAndPost records from it, so geometry
    // changes made during the lock do not alter the frame's description.
    ANativeWindow_Buffer lock_buffer{};
    std::vector<uint8_t> buffer;
    std::deque<Frame> frames;
    size_t keep_pixels = 1000;
    size_t kept = 0;  // frames that still hold pixels (the newest ones)
};

namespace {

// Row length in pixels, not bytes. YV12 rows are rounded up to 16 before the extra is added: width
// 100 gives 112, and with an extra of 8 gives 120.
int32_t stride_of(const ANativeWindow *w, int32_t width, int32_t format)
{
    int32_t s = width;
    if (format == MORVU_HAL_PIXEL_FORMAT_YV12)
        s = (s + 15) & ~15;
    return s + w->stride_extra;
}

// Makes the requested geometry current. The caller must hold the window's mutex. It runs only when
// a buffer is about to be produced, so the getters report the old size until then.
void apply_wanted_l(ANativeWindow *w)
{
    w->width = w->want_width;
    w->height = w->want_height;
    w->format = w->want_format;
}

// Copies a picture to the end of the frame list, then trims old pixels to the limit. The caller
// must hold the mutex, and pixels must cover the full size computed from height, stride and
// format, padding included.
void record_l(ANativeWindow *w, int producer, const void *pixels, int32_t width, int32_t height,
              int32_t stride, int32_t format)
{
    Frame f;
    f.info.width = width;
    f.info.height = height;
    f.info.stride = stride;
    f.info.format = format;
    f.info.producer = producer;
    f.info.time_ns = now_ns();
    f.info.size = morvu_native_window_buffer_size(height, stride, format);
    if (w->keep_pixels > 0) {
        f.pixels.assign((const uint8_t *)pixels, (const uint8_t *)pixels + f.info.size);
        w->kept++;
    } else {
        // With a limit of 0 the frame is still counted and described, but has no bytes to read.
        f.info.size = 0;
    }
    w->frames.push_back(std::move(f));
    // Drop the pixels of the oldest frames that still hold some.
    for (auto it = w->frames.begin(); w->kept > w->keep_pixels && it != w->frames.end(); ++it) {
        if (!it->pixels.empty()) {
            // Swapping with an empty vector gives the memory back; clear() would keep the capacity
            // allocated.
            std::vector<uint8_t>().swap(it->pixels);
            it->info.size = 0;
            w->kept--;
        }
    }
}

}  // namespace

extern "C" {

// For YV12 this covers the luma plane only; the buffer size function adds chroma itself. Formats
// not listed count as 4 bytes, so the result is never 0.
int morvu_native_window_bytes_per_pixel(int32_t format)
{
    switch (format) {
    case WINDOW_FORMAT_RGB_565:
        return 2;
    case 3:  // RGB_888
        return 3;
    case MORVU_HAL_PIXEL_FORMAT_YV12:
        return 1;
    default:
        return 4;
    }
}

size_t morvu_native_window_buffer_size(int32_t height, int32_t stride, int32_t format)
{
    if (height <= 0 || stride <= 0)
        return 0;
    if (format == MORVU_HAL_PIXEL_FORMAT_YV12) {
        // Each chroma row is half the luma stride rounded up to 16, and an odd height rounds up to
        // one more chroma row. Stride 112 and height 50 give a chroma stride of 64, so 5600 + 2 *
        // 64 * 25 = 8800 bytes.
        size_t cstride = size_t(((stride / 2) + 15) & ~15);
        return size_t(stride) * height + 2 * cstride * size_t((height + 1) / 2);
    }
    return size_t(stride) * height * morvu_native_window_bytes_per_pixel(format);
}

ANativeWindow *morvu_native_window_create(int32_t width, int32_t height, int32_t format)
{
    if (width <= 0 || height <= 0 || format <= 0)
        return nullptr;
    ANativeWindow *w = new ANativeWindow;
    w->width = w->want_width = width;
    w->height = w->want_height = height;
    w->format = w->want_format = format;
    g_live++;
    return w;
}

int morvu_native_window_ref_count(ANativeWindow *window)
{
    return window ? window->refs.load() : 0;
}

int morvu_native_window_live_count(void)
{
    return g_live.load();
}

void morvu_native_window_set_stride_extra(ANativeWindow *window, int32_t extra_pixels)
{
    if (!window || extra_pixels < 0)
        return;
    std::lock_guard<std::mutex> l(window->mutex);
    window->stride_extra = extra_pixels;
}

// Sets how many of the newest frames keep their pixels. A lower limit takes effect at the next
// recorded frame, not at this call.
void morvu_native_window_set_keep_pixels(ANativeWindow *window, int frames)
{
    if (!window || frames < 0)
        return;
    std::lock_guard<std::mutex> l(window->mutex);
    window->keep_pixels = size_t(frames);
}

// Claims the window for one producer. It fails while another is connected or a CPU lock is held,
// and also when the same producer connects twice.
int morvu_native_window_connect(ANativeWindow *window, int producer)
{
    if (!window || producer <= MORVU_PRODUCER_NONE)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    if (window->producer != MORVU_PRODUCER_NONE)
        return -EINVAL;
    window->producer = producer;
    return 0;
}

int morvu_native_window_disconnect(ANativeWindow *window, int producer)
{
    if (!window)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    // Only the producer that holds the slot can free it.
    if (window->producer != producer)
        return -EINVAL;
    window->producer = MORVU_PRODUCER_NONE;
    return 0;
}

int morvu_native_window_producer(ANativeWindow *window)
{
    if (!window)
        return MORVU_PRODUCER_NONE;
    std::lock_guard<std::mutex> l(window->mutex);
    return window->producer;
}

// Starts a buffer for a producer that fills its own memory: pending geometry becomes current and
// is reported. Any output pointer may be null, but the window may not.
void morvu_native_window_dequeue_geometry(ANativeWindow *window, int32_t *width, int32_t *height,
                                          int32_t *format)
{
    std::lock_guard<std::mutex> l(window->mutex);
    apply_wanted_l(window);
    if (width)
        *width = window->width;
    if (height)
        *height = window->height;
    if (format)
        *format = window->format;
}

// Records a finished picture from the caller's memory, which can be reused after return because
// the bytes are copied. The producer must match the connected one, and stride is in pixels.
int morvu_native_window_post(ANativeWindow *window, int producer, const void *pixels, int32_t width,
                             int32_t height, int32_t stride, int32_t format)
{
    if (!window || !pixels || width <= 0 || height <= 0 || stride < width)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    if (window->producer != producer)
        return -EINVAL;
    record_l(window, producer, pixels, width, height, stride, format);
    return 0;
}

size_t morvu_native_window_frame_count(ANativeWindow *window)
{
    if (!window)
        return 0;
    std::lock_guard<std::mutex> l(window->mutex);
    return window->frames.size();
}

int morvu_native_window_frame_info(ANativeWindow *window, size_t index, MorvuPostedFrame *out)
{
    if (!window || !out)
        return -1;
    std::lock_guard<std::mutex> l(window->mutex);
    if (index >= window->frames.size())
        return -1;
    *out = window->frames[index].info;
    return 0;
}

// Copies at most capacity bytes and returns the number copied. 0 also means that the frame's
// pixels were dropped or the index is out of range.
size_t morvu_native_window_frame_pixels(ANativeWindow *window, size_t index, void *dst, size_t capacity)
{
    if (!window || !dst)
        return 0;
    std::lock_guard<std::mutex> l(window->mutex);
    if (index >= window->frames.size())
        return 0;
    const std::vector<uint8_t> &p = window->frames[index].pixels;
    size_t n = p.size() < capacity ? p.size() : capacity;
    if (n)
        memcpy(dst, p.data(), n);
    return n;
}

void morvu_native_window_clear_frames(ANativeWindow *window)
{
    if (!window)
        return;
    std::lock_guard<std::mutex> l(window->mutex);
    window->frames.clear();
    // Must be reset with the list, or later posts would count pixels that no longer exist and trim
    // too early.
    window->kept = 0;
}

// ---- the platform's interface ----

void ANativeWindow_acquire(ANativeWindow *window)
{
    if (window)
        window->refs++;
}

void ANativeWindow_release(ANativeWindow *window)
{
    // The decrement and the test are one atomic step, so just one of several releasing threads
    // sees 0 and deletes the window.
    if (window && --window->refs == 0) {
        delete window;
        g_live--;
    }
}

int32_t ANativeWindow_getWidth(ANativeWindow *window)
{
    if (!window)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    return window->width;
}

int32_t ANativeWindow_getHeight(ANativeWindow *window)
{
    if (!window)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    return window->height;
}

int32_t ANativeWindow_getFormat(ANativeWindow *window)
{
    if (!window)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    return window->format;
}

// Stores a request that the next lock or dequeue applies. Width and height must be both zero or
// both positive; zeros leave the earlier request in place, so (0, 0, format) changes only the
// format.
int32_t ANativeWindow_setBuffersGeometry(ANativeWindow *window, int32_t width, int32_t height, int32_t format)
{
    if (!window || width < 0 || height < 0 || format < 0 || ((width == 0) != (height == 0)))
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    if (width > 0) {
        window->want_width = width;
        window->want_height = height;
    }
    if (format > 0)
        window->want_format = format;
    return 0;
}

int32_t ANativeWindow_lock(ANativeWindow *window, ANativeWindow_Buffer *out_buffer, ARect *in_out_dirty_bounds)
{
    if (!window || !out_buffer)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    if (window->locked || window->producer != MORVU_PRODUCER_NONE)
        return -EINVAL;
    apply_wanted_l(window);
    int32_t stride = stride_of(window, window->width, window->format);
    // Each lock starts from a zeroed buffer and keeps nothing of the previous picture. The bits
    // pointer stays valid until a later lock refills this vector or the window is destroyed.
    window->buffer.assign(morvu_native_window_buffer_size(window->height, stride, window->format), 0);
    window->producer = MORVU_PRODUCER_CPU;
    window->locked = true;
    ANativeWindow_Buffer b{};
    b.width = window->width;
    b.height = window->height;
    b.stride = stride;
    b.format = window->format;
    b.bits = window->buffer.data();
    window->lock_buffer = b;
    *out_buffer = b;
    // Since old contents are gone, the dirty area is widened to the whole buffer to make the
    // caller redraw everything.
    if (in_out_dirty_bounds) {
        in_out_dirty_bounds->left = 0;
        in_out_dirty_bounds->top = 0;
        in_out_dirty_bounds->right = b.width;
        in_out_dirty_bounds->bottom = b.height;
    }
    return 0;
}

int32_t ANativeWindow_unlockAndPost(ANativeWindow *window)
{
    if (!window)
        return -EINVAL;
    std::lock_guard<std::mutex> l(window->mutex);
    if (!window->locked)
        return -EINVAL;
    const ANativeWindow_Buffer &b = window->lock_buffer;
    record_l(window, MORVU_PRODUCER_CPU, window->buffer.data(), b.width, b.height, b.stride, b.format);
    window->locked = false;
    window->producer = MORVU_PRODUCER_NONE;
    return 0;
}

// Reads the window pointer from the Java object's mNativeObject field and takes a reference, which
// the caller must release. A field holding 0 yields null.
ANativeWindow *ANativeWindow_fromSurface(JNIEnv *env, jobject surface)
{
    if (!env || !surface)
        return nullptr;
    jclass cls = env->GetObjectClass(surface);
    jfieldID fid = cls ? env->GetFieldID(cls, "mNativeObject", "J") : nullptr;
    if (cls)
        env->DeleteLocalRef(cls);
    if (!fid) {
        // A failed field lookup leaves a Java exception pending, which must be cleared before
        // further JNI calls.
        env->ExceptionClear();
        return nullptr;
    }
    ANativeWindow *w = reinterpret_cast<ANativeWindow *>(intptr_t(env->GetLongField(surface, fid)));
    ANativeWindow_acquire(w);
    return w;
}

// ---- natives of the Java Surface stand-in ----

#define SURFACE_NATIVE(ret, name) JNIEXPORT ret JNICALL Java_android_view_Surface_##name

// Handles travel through Java as jlong; going through intptr_t fits the pointer width on 32-bit
// systems. Zero becomes null, which the functions called with it here accept.
static ANativeWindow *W(jlong p)
{
    return reinterpret_cast<ANativeWindow *>(intptr_t(p));
}

SURFACE_NATIVE(jlong, nativeCreate)(JNIEnv *, jclass, jint width, jint height, jint format)
{
    return jlong(intptr_t(morvu_native_window_create(width, height, format)));
}

SURFACE_NATIVE(void, nativeRelease)(JNIEnv *, jclass, jlong p)
{
    ANativeWindow_release(W(p));
}

SURFACE_NATIVE(jint, nativeRefCount)(JNIEnv *, jclass, jlong p)
{
    return morvu_native_window_ref_count(W(p));
}

SURFACE_NATIVE(jint, nativeLiveWindows)(JNIEnv *, jclass)
{
    return morvu_native_window_live_count();
}

SURFACE_NATIVE(void, nativeSetStrideExtra)(JNIEnv *, jclass, jlong p, jint extra)
{
    morvu_native_window_set_stride_extra(W(p), extra);
}

SURFACE_NATIVE(void, nativeSetKeepPixels)(JNIEnv *, jclass, jlong p, jint frames)
{
    morvu_native_window_set_keep_pixels(W(p), frames);
}

SURFACE_NATIVE(jint, nativeFrameCount)(JNIEnv *, jclass, jlong p)
{
    return jint(morvu_native_window_frame_count(W(p)));
}

// width, height, stride, format, producer, time (ns), size
SURFACE_NATIVE(jboolean, nativeFrameInfo)(JNIEnv *env, jclass, jlong p, jint index, jlongArray out)
{
    MorvuPostedFrame f;
    // The array length is read only after the null check, and a short array is refused before
    // anything is written.
    if (index < 0 || !out || env->GetArrayLength(out) < 7 ||
        morvu_native_window_frame_info(W(p), size_t(index), &f) != 0)
        return JNI_FALSE;
    jlong v[7] = {f.width, f.height, f.stride, f.format, f.producer, f.time_ns, jlong(f.size)};
    env->SetLongArrayRegion(out, 0, 7, v);
    return JNI_TRUE;
}

SURFACE_NATIVE(jbyteArray, nativeFramePixels)(JNIEnv *env, jclass, jlong p, jint index)
{
    MorvuPostedFrame f;
    if (index < 0 || morvu_native_window_frame_info(W(p), size_t(index), &f) != 0 || f.size == 0)
        return nullptr;
    std::vector<uint8_t> bytes(f.size);
    // Info and pixels are read under separate locks, so the frame may lose its bytes in between.
    // The Java array is therefore sized by the count actually copied.
    size_t n = morvu_native_window_frame_pixels(W(p), size_t(index), bytes.data(), bytes.size());
    jbyteArray a = env->NewByteArray(jsize(n));
    if (a)
        env->SetByteArrayRegion(a, 0, jsize(n), reinterpret_cast<const jbyte *>(bytes.data()));
    return a;
}

SURFACE_NATIVE(void, nativeClearFrames)(JNIEnv *, jclass, jlong p)
{
    morvu_native_window_clear_frames(W(p));
}

}  // extern "C"
