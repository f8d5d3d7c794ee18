// The Android video output (see android_vout.h).
#include "android/video/android_vout.h"

#include <android/log.h>
#include <android/native_window_jni.h>
#include <stdlib.h>

#include "android/video/android_nativewindow.h"
#include "android/video/android_vout_overlay_amediacodec.h"
#include "android/video/vyx_egl.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

#include "android/vyx_log.h"

namespace {

// A growable list of proxies: pushing onto a full list doubles it.
struct ProxyList {
    SDL_AMediaCodecBufferProxy **items;
    size_t capacity;
    size_t size;
};

// On failure the capacity stays 0, so the list is consistently empty and list_free can still take
// it.
bool list_init(ProxyList *list, size_t capacity)
{
    list->items = static_cast<SDL_AMediaCodecBufferProxy **>(calloc(capacity, sizeof(*list->items)));
    list->capacity = list->items ? capacity : 0;
    list->size = 0;
    return list->items != nullptr;
}

// Grows 32, 64, 128 and so on. The realloc result goes through a temporary: if it fails, the old
// array and its entries remain intact.
bool list_push(ProxyList *list, SDL_AMediaCodecBufferProxy *proxy)
{
    if (list->size >= list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 32;
        void *items = realloc(list->items, capacity * sizeof(*list->items));
        if (!items)
            return false;
        list->items = static_cast<SDL_AMediaCodecBufferProxy **>(items);
        list->capacity = capacity;
    }
    list->items[list->size++] = proxy;
    return true;
}

void list_free(ProxyList *list)
{
    free(list->items);
    list->items = nullptr;
    list->capacity = list->size = 0;
}

// The index has to be -1 rather than zero, because 0 is a valid codec output index.
void proxy_reset(SDL_AMediaCodecBufferProxy *proxy)
{
    *proxy = SDL_AMediaCodecBufferProxy{};
    proxy->buffer_index = -1;
}

}  // namespace

struct SDL_Vout_Opaque {
    ANativeWindow *native_window;  // one reference held
    SDL_AMediaCodec *acodec;       // one reference held
    int null_native_window_warned;
    int next_buffer_id;
    // Owns each proxy made, whether lent out or idle; func_free_l frees them through this list.
    ProxyList all_proxies;
    // Idle proxies ready for reuse. The pointers are also in all_proxies, so freeing them through
    // this list as well would be a double free.
    ProxyList free_proxies;
    VYX_EGL *egl;
};

namespace {

const SDL_Class g_vout_class = {"ANativeWindow_Vout"};

// Picks the overlay type from the frame's pixel format; formats other than the MediaCodec ones go
// to the FFmpeg-backed overlay. The creators are called with the output's mutex held.
SDL_VoutOverlay *func_create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    SDL_LockMutex(vout->mutex);
    SDL_VoutOverlay *overlay;
    switch (frame_format) {
    case PIX_FMT_AMC_SURFACE:
        overlay = SDL_VoutAMediaCodec_CreateOverlay(width, height, vout);
        break;
    case PIX_FMT_AMC_BUFFER_SEMIPLANAR:
    case PIX_FMT_AMC_BUFFER_PLANAR:
        overlay = SDL_VoutAMediaCodec_CreateOverlay_buffer(width, height, vout);
        break;
    default:
        overlay = SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
        break;
    }
    SDL_UnlockMutex(vout->mutex);
    return overlay;
}

// Expects the output's mutex held. Takes one of three routes by overlay format: handing the buffer
// back to the codec for rendering, drawing with EGL, or copying on the CPU.
int display_overlay_l(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    SDL_Vout_Opaque *opaque = vout->opaque;
    ANativeWindow *window = opaque->native_window;
    if (!window) {
        if (!opaque->null_native_window_warned) {
            opaque->null_native_window_warned = 1;
            ALOGW("func_display_overlay_l: NULL native_window");
        }
        return -1;
    }
    opaque->null_native_window_warned = 1;
    if (!overlay) {
        ALOGE("func_display_overlay_l: NULL overlay");
        return -1;
    }
    if (overlay->w <= 0 || overlay->h <= 0) {
        ALOGE("func_display_overlay_l: invalid overlay dimensions(%d, %d)", overlay->w, overlay->h);
        return -1;
    }
    switch (overlay->format) {
    // A window accepts one kind of producer at a time, so EGL has to let go of it before the codec
    // can draw there; the copying route below does the same for the CPU.
    case SDL_FCC__AMC:
        // MediaCodec draws it into the Surface itself.
        VYX_EGL_terminate(opaque->egl);
        return SDL_VoutOverlayAMediaCodec_releaseFrame_l(overlay, true);
    case SDL_FCC_I420:
    case SDL_FCC_RV24:
    case SDL_FCC_I4AL:
        return VYX_EGL_display(opaque->egl, window, overlay);
    case SDL_FCC_YV12:
    case SDL_FCC_RV32:
    case SDL_FCC_RV16:
        // These three can go either way: the output's overlay format decides between EGL and
        // copying.
        if (vout->overlay_format == SDL_FCC__ES2)
            return VYX_EGL_display(opaque->egl, window, overlay);
        break;
    // An unlisted format also reaches the copier, which returns -1 if its table has no row for it.
    default:
        break;
    }
    // Copying: the window's buffers go to the CPU.
    VYX_EGL_terminate(opaque->egl);
    return SDL_Android_NativeWindow_display_l(window, overlay);
}

int func_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    // Held for the whole display, so that the window, the EGL wrapper and the codec cannot be
    // swapped in the middle of a frame.
    SDL_LockMutex(vout->mutex);
    int ret = display_overlay_l(vout, overlay);
    SDL_UnlockMutex(vout->mutex);
    return ret;
}

// Also used on a half-built output from the constructor. It does not take the mutex, which it
// destroys, so no other thread may still be using the output.
void func_free_l(SDL_Vout *vout)
{
    if (!vout)
        return;
    SDL_Vout_Opaque *opaque = vout->opaque;
    if (opaque) {
        for (size_t i = 0; i < opaque->all_proxies.size; i++) {
            proxy_reset(opaque->all_proxies.items[i]);
            free(opaque->all_proxies.items[i]);
        }
        list_free(&opaque->all_proxies);
        list_free(&opaque->free_proxies);
        if (opaque->native_window) {
            ANativeWindow_release(opaque->native_window);
            opaque->native_window = nullptr;
        }
        VYX_EGL_freep(&opaque->egl);
        SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    }
    SDL_DestroyMutexP(&vout->mutex);
    free(vout->opaque);
    free(vout);
}

}  // namespace

extern "C" {

SDL_Vout *SDL_VoutAndroid_CreateForANativeWindow(void)
{
    SDL_Vout *vout = SDL_Vout_CreateInternal(sizeof(SDL_Vout_Opaque));
    if (!vout)
        return nullptr;
    SDL_Vout_Opaque *opaque = vout->opaque;
    bool lists = list_init(&opaque->all_proxies, 32);
    // The call stands left of && so that it runs even if the first list failed; func_free_l then
    // finds both lists initialised.
    lists = list_init(&opaque->free_proxies, 32) && lists;
    opaque->egl = VYX_EGL_create();
    if (!lists || !opaque->egl) {
        // Called directly because the free_l pointer is only installed further down.
        func_free_l(vout);
        return nullptr;
    }
    vout->opaque_class = &g_vout_class;
    vout->create_overlay = func_create_overlay;
    vout->display_overlay = func_display_overlay;
    vout->free_l = func_free_l;
    return vout;
}

SDL_Vout *SDL_VoutAndroid_CreateForAndroidSurface(void)
{
    return SDL_VoutAndroid_CreateForANativeWindow();
}

// The class address shows that opaque really has this file's layout. It is set at creation and not
// changed here afterwards, so the test needs no lock.
static bool is_android_vout(SDL_Vout *vout)
{
    return vout && vout->opaque && vout->opaque_class == &g_vout_class;
}

// Takes its own reference, so the caller keeps and releases its own. Passing the current window
// again changes nothing and leaves EGL running.
void SDL_VoutAndroid_SetNativeWindow(SDL_Vout *vout, ANativeWindow *native_window)
{
    if (!is_android_vout(vout))
        return;
    SDL_Vout_Opaque *opaque = vout->opaque;
    SDL_LockMutex(vout->mutex);
    if (opaque->native_window != native_window) {
        // EGL lets go first, while the old window is still held by the output's reference.
        VYX_EGL_terminate(opaque->egl);
        if (opaque->native_window)
            ANativeWindow_release(opaque->native_window);
        if (native_window)
            ANativeWindow_acquire(native_window);
        opaque->native_window = native_window;
        opaque->null_native_window_warned = 0;
    }
    SDL_UnlockMutex(vout->mutex);
}

void SDL_VoutAndroid_SetAndroidSurface(JNIEnv *env, SDL_Vout *vout, jobject android_surface)
{
    // No Surface, no window (the platform's lookup does not take null).
    if (!android_surface) {
        SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
        return;
    }
    // Returns a window with a reference that belongs to this function. If the lookup fails, the
    // output keeps its previous window.
    ANativeWindow *native_window = ANativeWindow_fromSurface(env, android_surface);
    if (!native_window) {
        ALOGE("%s: ANativeWindow_fromSurface: failed\n", "SDL_VoutAndroid_SetAndroidSurface");
        return;
    }
    SDL_VoutAndroid_SetNativeWindow(vout, native_window);
    // SDL_VoutAndroid_SetNativeWindow has acquired its own reference, so the one from the lookup
    // must go or the window would leak.
    ANativeWindow_release(native_window);
}

void SDL_VoutAndroid_setAMediaCodec(SDL_Vout *vout, SDL_AMediaCodec *acodec)
{
    if (acodec)
        ALOGE("%s(%p)\n", "SDL_VoutAndroid_setAMediaCodec", (void *)acodec);
    if (!is_android_vout(vout))
        return;
    SDL_Vout_Opaque *opaque = vout->opaque;
    SDL_LockMutex(vout->mutex);
    // Handing in the current codec again leaves the count alone. After a real change, proxies
    // still out from the old codec fail the serial test on release, so their indexes are not used
    // on the new one.
    if (opaque->acodec != acodec) {
        SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
        opaque->acodec = acodec;
        if (acodec)
            SDL_AMediaCodec_increaseReference(acodec);
    }
    SDL_UnlockMutex(vout->mutex);
}

// The mutex covers only the read: another thread can replace the codec right afterwards and drop
// the output's reference, so the caller needs some other hold on it.
SDL_AMediaCodec *SDL_VoutAndroid_peekAMediaCodec(SDL_Vout *vout)
{
    if (!is_android_vout(vout))
        return nullptr;
    SDL_LockMutex(vout->mutex);
    SDL_AMediaCodec *acodec = vout->opaque->acodec;
    SDL_UnlockMutex(vout->mutex);
    return acodec;
}

void SDL_VoutAndroid_invalidateAllBuffers(SDL_Vout *vout)
{
    if (!is_android_vout(vout))
        return;
    // Nothing to change: a proxy of an older codec is known by its serial.
    SDL_LockMutex(vout->mutex);
    SDL_UnlockMutex(vout->mutex);
}

// Takes the most recently freed proxy, and allocates only when none is idle. The pool thus grows
// to the largest number lent out at once and then stays there.
SDL_AMediaCodecBufferProxy *SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int acodec_serial, int buffer_index,
                                                              SDL_AMediaCodecBufferInfo *buffer_info)
{
    if (!is_android_vout(vout))
        return nullptr;
    SDL_Vout_Opaque *opaque = vout->opaque;
    SDL_LockMutex(vout->mutex);
    SDL_AMediaCodecBufferProxy *proxy = nullptr;
    if (opaque->free_proxies.size > 0) {
        proxy = opaque->free_proxies.items[--opaque->free_proxies.size];
        // Also clears is_free; otherwise the next release would be taken for a second one and
        // ignored.
        proxy_reset(proxy);
    } else {
        proxy = static_cast<SDL_AMediaCodecBufferProxy *>(calloc(1, sizeof(*proxy)));
        if (proxy) {
            proxy_reset(proxy);
            // A proxy has to be registered before it is lent out, since func_free_l would not find
            // it otherwise; if that fails, it is freed at once.
            if (!list_push(&opaque->all_proxies, proxy)) {
                free(proxy);
                proxy = nullptr;
            }
        }
    }
    if (proxy) {
        // The id numbers each loan, not each proxy, so a reused proxy gets a new one.
        proxy->buffer_id = opaque->next_buffer_id++;
        proxy->acodec_serial = acodec_serial;
        proxy->buffer_index = buffer_index;
        if (buffer_info)
            proxy->buffer_info = *buffer_info;
    }
    SDL_UnlockMutex(vout->mutex);
    return proxy;
}

// The proxy goes back to the pool first and its buffer is dealt with afterwards; the held mutex
// keeps SDL_VoutAndroid_obtainBufferProxy from reusing the proxy in between. The caller's pointer
// is cleared on each path, even when the codec refuses the buffer.
int SDL_VoutAndroid_releaseBufferProxyP_l(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxyp, bool render)
{
    if (!proxyp)
        return 0;
    SDL_AMediaCodecBufferProxy *proxy = *proxyp;
    *proxyp = nullptr;
    if (!proxy || !is_android_vout(vout))
        return 0;
    SDL_Vout_Opaque *opaque = vout->opaque;
    const char *name = "SDL_VoutAndroid_releaseBufferProxy_l";
    if (proxy->is_free) {
        // Pushing it again would hand one proxy to two pictures.
        ALOGW("%s: [%d] proxy released twice, ignored\n", name, proxy->buffer_id);
        return 0;
    }
    // If the push fails, the proxy is merely not reused: all_proxies still owns it and frees it
    // with the output.
    if (list_push(&opaque->free_proxies, proxy))
        proxy->is_free = true;
    const bool fake = (proxy->buffer_info.flags & AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME) != 0;
    // An index means something only to the codec that issued it. If a proxy has serial 3 and the
    // current codec serial 4, index 2 would name an unrelated buffer, so nothing is released and 0
    // is returned.
    if (!SDL_AMediaCodec_isSameSerial(opaque->acodec, proxy->acodec_serial)) {
        ALOGW("%s: [%d] ???????? proxy %d: vout: %d idx: %d render: %s fake: %s", name, proxy->buffer_id,
              proxy->acodec_serial, opaque->acodec ? SDL_AMediaCodec_getSerial(opaque->acodec) : 0,
              proxy->buffer_index, render ? "true" : "false", fake ? "YES" : "NO");
        return 0;
    }
    if (proxy->buffer_index < 0) {
        ALOGE("%s: [%d] invalid AMediaCodec buffer index %d\n", name, proxy->buffer_id, proxy->buffer_index);
        return 0;
    }
    if (fake) {
        proxy->buffer_index = -1;
        return 0;
    }
    // With render true the codec sends the buffer to its Surface; with false the buffer is only
    // given back and the picture is dropped.
    sdl_amedia_status_t st = SDL_AMediaCodec_releaseOutputBuffer(opaque->acodec, (size_t)proxy->buffer_index, render);
    if (st != SDL_AMEDIA_OK) {
        ALOGW("%s: [%d] !!!!!!!! proxy %d: vout: %d idx: %d render: %s, fake: %s", name, proxy->buffer_id,
              proxy->acodec_serial, SDL_AMediaCodec_getSerial(opaque->acodec), proxy->buffer_index,
              render ? "true" : "false", fake ? "YES" : "NO");
        // Cleared after a refusal too, so the proxy does not keep an index that has already been
        // handed in.
        proxy->buffer_index = -1;
        return -1;
    }
    proxy->buffer_index = -1;
    return 0;
}

// Locking form for callers without the mutex. An empty pointer returns early without taking the
// lock, and for an output of another class the caller's pointer is still cleared.
int SDL_VoutAndroid_releaseBufferProxyP(SDL_Vout *vout, SDL_AMediaCodecBufferProxy **proxyp, bool render)
{
    if (!proxyp || !*proxyp || !is_android_vout(vout)) {
        if (proxyp)
            *proxyp = nullptr;
        return 0;
    }
    SDL_LockMutex(vout->mutex);
    int ret = SDL_VoutAndroid_releaseBufferProxyP_l(vout, proxyp, render);
    SDL_UnlockMutex(vout->mutex);
    return ret;
}

}  // extern "C"
