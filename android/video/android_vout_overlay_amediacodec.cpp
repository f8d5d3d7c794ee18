// Overlays of MediaCodec pictures (see android_vout_overlay_amediacodec.h).
#include "android/video/android_vout_overlay_amediacodec.h"

#include <android/log.h>
#include <stdlib.h>

#include "android/video/android_vout.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "android/vyx_log.h"

// Both kinds begin with mutex, output and proxy, so releaseFrame_l serves both.
struct SDL_VoutOverlay_Opaque {
    SDL_mutex *mutex;
    SDL_Vout *vout;  // not owned
    SDL_AMediaCodecBufferProxy *buffer_proxy;
    // Backing store for overlay->pitches and overlay->pixels: create_overlay points the overlay at
    // these arrays, so fills change them in place and they must live as long as the overlay. A
    // stride has 16 bits, so a picture of four bytes per pixel can be at most 16383 pixels wide
    // (65532 bytes).
    uint16_t pitches[AV_NUM_DATA_POINTERS];
    uint8_t *pixels[AV_NUM_DATA_POINTERS];
    // Buffer overlay only: the RGB picture and the buffer behind its pixels.
    AVFrame *managed_frame;
    // Allocated by the first fill and reused by later ones; null until then.
    AVBufferRef *frame_buffer;
};

namespace {

// The two classes share one name, so code tells the kinds apart by the address of the class
// object. Merging them would make a surface overlay pass for a buffer overlay.
const SDL_Class g_surface_class = {"AndroidMediaCodecVoutOverlay"};
const SDL_Class g_buffer_class = {"AndroidMediaCodecVoutOverlay"};

// Guards the entry points: overlay, private block and class must all be set. It does not tell the
// two kinds apart; buffer_fill_frame compares the class itself for that.
bool check_object(SDL_VoutOverlay *overlay, const char *func_name)
{
    if (!overlay || !overlay->opaque || !overlay->opaque_class) {
        ALOGE("%s.%s: invalid pipeline\n", overlay && overlay->opaque_class ? overlay->opaque_class->name : "null",
              func_name);
        return false;
    }
    return true;
}

// Gives a held proxy back without showing its picture. Does nothing when the overlay holds none,
// so fill, unref and free can call it in any state.
void release_proxy(SDL_VoutOverlay_Opaque *opaque)
{
    if (opaque->buffer_proxy)
        SDL_VoutAndroid_releaseBufferProxyP(opaque->vout, &opaque->buffer_proxy, false);
}

int overlay_lock(SDL_VoutOverlay *overlay)
{
    return SDL_LockMutex(overlay->opaque->mutex);
}

int overlay_unlock(SDL_VoutOverlay *overlay)
{
    return SDL_UnlockMutex(overlay->opaque->mutex);
}

// Drops only the borrowed codec buffer; the overlay and its RGB buffer stay and can be filled
// again.
void overlay_unref(SDL_VoutOverlay *overlay)
{
    if (check_object(overlay, "func_unref"))
        release_proxy(overlay->opaque);
}

// Also undoes a half-built overlay: create_overlay calls it after a failed step, when later fields
// are still zero.
void overlay_free_l(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return;
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    if (opaque) {
        release_proxy(opaque);
        // The frame holds bare pointers into frame_buffer and owns no pixels, so the two are
        // released separately. In a surface overlay both are null, which these FFmpeg calls
        // accept.
        av_frame_free(&opaque->managed_frame);
        av_buffer_unref(&opaque->frame_buffer);
        SDL_DestroyMutexP(&opaque->mutex);
        free(opaque);
    }
    free(overlay);
}

// Clears every plane entry, so no pointer from earlier use survives in an overlay without pixels;
// the size comes from the new frame.
void set_empty_planes(SDL_VoutOverlay *overlay, const AVFrame *frame, uint32_t format)
{
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
        opaque->pixels[i] = nullptr;
        opaque->pitches[i] = 0;
    }
    overlay->format = format;
    overlay->planes = 1;
    overlay->is_private = 1;
    overlay->w = frame->width;
    overlay->h = frame->height;
}

int surface_fill_frame(SDL_VoutOverlay *overlay, const AVFrame *frame)
{
    if (!check_object(overlay, "func_fill_frame") || !frame)
        return -1;
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    // An overlay holds at most one proxy. Storing the new one first would lose the old pointer,
    // and its buffer would never get back to the codec.
    release_proxy(opaque);
    opaque->buffer_proxy = static_cast<SDL_AMediaCodecBufferProxy *>(frame->opaque);
    set_empty_planes(overlay, frame, SDL_FCC__AMC);
    return 0;
}

// Copies the managed frame's pointer and stride into the arrays the overlay exposes. At creation
// data[0] is still null, so only the stride is useful then; each fill calls this again once the
// buffer exists.
void point_at_managed_frame(SDL_VoutOverlay *overlay)
{
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    overlay->planes = 1;
    opaque->pixels[0] = opaque->managed_frame->data[0];
    opaque->pitches[0] = (uint16_t)opaque->managed_frame->linesize[0];
}

int buffer_fill_frame(SDL_VoutOverlay *overlay, const AVFrame *frame)
{
    if (!check_object(overlay, "func_fill_frame") || !frame)
        return -1;
    if (overlay->opaque_class != &g_buffer_class) {
        ALOGE("%s.%s: unsupported method\n", overlay->opaque_class->name, "func_fill_frame");
        return -1;
    }
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    release_proxy(opaque);
    // The proxy is taken over before the pixels are looked at, so the early return below can give
    // the buffer back too.
    opaque->buffer_proxy = static_cast<SDL_AMediaCodecBufferProxy *>(frame->opaque);
    // A fake frame has no codec buffer behind it: nothing to convert from.
    if (!frame->data[0]) {
        ALOGE("%s.%s: frame without pixels\n", overlay->opaque_class->name, "func_fill_frame");
        release_proxy(opaque);
        return -1;
    }
    AVFrame *managed = opaque->managed_frame;
    // Allocated once, with the size given at creation: 1920x1080 in RGB0 takes 1920 * 1080 * 4 =
    // 8294400 bytes at alignment 1. Frames are therefore expected to have that same size.
    if (!opaque->frame_buffer) {
        int size = av_image_get_buffer_size(AV_PIX_FMT_RGB0, managed->width, managed->height, 1);
        opaque->frame_buffer = size > 0 ? av_buffer_alloc(size) : nullptr;
        if (!opaque->frame_buffer) {
            ALOGE("OOM in opaque_obtain_managed_frame_buffer");
            return -1;
        }
        // Only sets data and linesize to point into the buffer; no pixels are copied.
        av_image_fill_arrays(managed->data, managed->linesize, opaque->frame_buffer->data, AV_PIX_FMT_RGB0,
                             managed->width, managed->height, 1);
    }
    point_at_managed_frame(overlay);
    const AVPixelFormat src_format =
        frame->format == PIX_FMT_AMC_BUFFER_PLANAR ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV21;
    // The conversion reads the codec's own memory through frame->data, so the proxy must stay held
    // until it is done.
    const int dst_linesize[1] = {overlay->pitches[0]};
    vyx_image_convert(frame->width, frame->height, AV_PIX_FMT_RGB0, overlay->pixels, dst_linesize, src_format,
                      frame->data, frame->linesize);
    // The codec buffer goes back at once.
    release_proxy(opaque);
    // The format changes only after the conversion, and VYX_EGL_prepareRenderer picks its renderer
    // by it.
    overlay->format = SDL_FCC_RV32;
    overlay->planes = 1;
    overlay->is_private = 1;
    overlay->w = frame->width;
    overlay->h = frame->height;
    return 0;
}

// Builds both kinds. The zeroed allocations matter: they let overlay_free_l clean up after any
// step that fails.
SDL_VoutOverlay *create_overlay(int width, int height, SDL_Vout *vout, const SDL_Class *klass)
{
    ALOGD("SDL_VoutAMediaCodec_CreateOverlay(w=%d, h=%d, fmt=_AMC vout=%p)\n", width, height, (void *)vout);
    SDL_VoutOverlay *overlay = static_cast<SDL_VoutOverlay *>(calloc(1, sizeof(SDL_VoutOverlay)));
    SDL_VoutOverlay_Opaque *opaque =
        overlay ? static_cast<SDL_VoutOverlay_Opaque *>(calloc(1, sizeof(SDL_VoutOverlay_Opaque))) : nullptr;
    if (!opaque) {
        ALOGE("overlay allocation failed");
        free(overlay);
        return nullptr;
    }
    // Attached before the mutex is made, so that overlay_free_l finds the block if that fails.
    overlay->opaque = opaque;
    opaque->mutex = SDL_CreateMutex();
    if (!opaque->mutex) {
        ALOGE("SDL_CreateMutex failed");
        overlay_free_l(overlay);
        return nullptr;
    }
    opaque->vout = vout;
    overlay->opaque_class = klass;
    overlay->w = width;
    overlay->h = height;
    overlay->format = SDL_FCC__AMC;
    overlay->is_private = 1;
    overlay->pitches = opaque->pitches;
    overlay->pixels = opaque->pixels;
    overlay->free_l = overlay_free_l;
    overlay->lock = overlay_lock;
    overlay->unlock = overlay_unlock;
    overlay->unref = overlay_unref;
    overlay->func_fill_frame = klass == &g_buffer_class ? buffer_fill_frame : surface_fill_frame;
    if (klass == &g_buffer_class) {
        opaque->managed_frame = av_frame_alloc();
        if (!opaque->managed_frame) {
            ALOGE("overlay->opaque->frame allocation failed\n");
            overlay_free_l(overlay);
            return nullptr;
        }
        opaque->managed_frame->format = AV_PIX_FMT_RGB0;
        opaque->managed_frame->width = width;
        opaque->managed_frame->height = height;
        // Gives the overlay a valid stride before any pixels exist: width 1920 gives 7680, the
        // same value av_image_fill_arrays sets later for packed rows.
        opaque->managed_frame->linesize[0] = width * 4;
        point_at_managed_frame(overlay);
    }
    return overlay;
}

}  // namespace

extern "C" {

SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay(int width, int height, SDL_Vout *vout)
{
    return create_overlay(width, height, vout, &g_surface_class);
}

SDL_VoutOverlay *SDL_VoutAMediaCodec_CreateOverlay_buffer(int width, int height, SDL_Vout *vout)
{
    return create_overlay(width, height, vout, &g_buffer_class);
}

bool SDL_VoutOverlayAMediaCodec_isKindOf(SDL_VoutOverlay *overlay)
{
    return check_object(overlay, "SDL_VoutOverlayAMediaCodec_isKindOf");
}

int SDL_VoutOverlayAMediaCodec_releaseFrame_l(SDL_VoutOverlay *overlay, bool render)
{
    if (!check_object(overlay, "SDL_VoutOverlayAMediaCodec_releaseFrame_l"))
        return -1;
    SDL_VoutOverlay_Opaque *opaque = overlay->opaque;
    return SDL_VoutAndroid_releaseBufferProxyP_l(opaque->vout, &opaque->buffer_proxy, render);
}

}  // extern "C"
