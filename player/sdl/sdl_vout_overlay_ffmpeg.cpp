/*
 * Shows decoded pictures through an overlay record, either by keeping a reference to the decoded
 * frame or by converting it into a buffer the overlay owns. Creation picks the layout from the
 * output's format, checks that the geometry fits and installs the operation slots; the buffer
 * itself waits for the first conversion. Each fill drops the previous frame reference, then
 * repoints the pitches and pixels arrays at the source it used. Conversion tries libyuv first and
 * FFmpeg's scaler second. Filling does not take the overlay's mutex, so callers sharing an overlay
 * between threads hold it through the lock slots.
 */
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <android/log.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

const char kTag[] = "VEZARAZA";

#define OVL_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define OVL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

const SDL_Class g_vout_overlay_ffmpeg_class = {"FFmpegVoutOverlay"};

// The overlay's private block. The overlay's pitches and pixels point at
// the arrays here.
struct FFmpegOverlayOpaque {
    SDL_mutex *mutex;
    AVFrame *managed_frame;     // describes the overlay's own buffer
    AVBufferRef *frame_buffer;  // behind managed_frame, made at the first conversion
    // How many entries a conversion copies into its destination arrays; the others stay null
    // there.
    int planes;
    AVFrame *linked_frame;      // reference to a decoded frame shown without a copy
    // Sixteen bits per pitch is what forces the range checks before a store: a line size of 65536
    // would be kept as 0.
    uint16_t pitches[AV_NUM_DATA_POINTERS];
    uint8_t *pixels[AV_NUM_DATA_POINTERS];
    // Set after the first scaler conversion, so the log gets one line per overlay and not one per
    // picture.
    int no_neon_warned;
    // Kept between fills and rebuilt when the picture size, the formats or the flags change.
    struct SwsContext *img_convert_ctx;
    int sws_flags;
};

// The header leaves the block's type incomplete, so the slots reach it through this cast. It holds
// for overlays created here; the fill slot compares opaque_class before relying on it.
FFmpegOverlayOpaque *opaque_of(SDL_VoutOverlay *overlay)
{
    return reinterpret_cast<FFmpegOverlayOpaque *>(overlay->opaque);
}

// Also the cleanup path for a failed creation, so it copes with a half-built overlay: the block
// comes from calloc, and the FFmpeg free functions accept pointers that are still null.
void overlay_free_l(SDL_VoutOverlay *overlay)
{
    /* Every normal end frees overlays: a debug line, not an error. */
    OVL_LOGD("SDL_Overlay(ffmpeg): overlay_free_l(%p)\n", overlay);
    if (!overlay || !overlay->opaque)
        return;
    FFmpegOverlayOpaque *opaque = opaque_of(overlay);

    sws_freeContext(opaque->img_convert_ctx);
    // managed_frame holds plain pointers into frame_buffer and no reference of its own, so freeing
    // the frame leaves the pixels alone; they go with av_buffer_unref below.
    av_frame_free(&opaque->managed_frame);
    if (opaque->linked_frame) {
        av_frame_unref(opaque->linked_frame);
        av_frame_free(&opaque->linked_frame);
    }
    av_buffer_unref(&opaque->frame_buffer);
    SDL_DestroyMutexP(&opaque->mutex);

    memset(opaque, 0, sizeof(*opaque));
    free(opaque);
    memset(overlay, 0, sizeof(*overlay));
    free(overlay);
}

int overlay_lock(SDL_VoutOverlay *overlay)
{
    return SDL_LockMutex(opaque_of(overlay)->mutex);
}

int overlay_unlock(SDL_VoutOverlay *overlay)
{
    return SDL_UnlockMutex(opaque_of(overlay)->mutex);
}

// Plane line sizes of the overlay's buffer; false when the geometry cannot
// be held: a pitch beyond 16 bits or a buffer size beyond an int.
bool managed_geometry(AVPixelFormat format, int padded_width, int height,
                      int linesizes[AV_NUM_DATA_POINTERS])
{
    if (padded_width <= 0 || height <= 0)
        return false;
    // FFmpeg writes four entries here while the loop below reads AV_NUM_DATA_POINTERS of them, so
    // the caller must pass a zeroed array.
    if (av_image_fill_linesizes(linesizes, format, padded_width) < 0)
        return false;
    // RV32 takes 4 bytes a pixel: width 16380 gives a pitch of 65520 and passes, while width 16381
    // is padded to 16384, giving 65536, and is refused.
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
        if (linesizes[i] < 0 || linesizes[i] > UINT16_MAX)
            return false;
    // The row alignment of 1 must match the one in obtain_managed_frame_buffer, otherwise the size
    // checked is not the size allocated.
    return av_image_get_buffer_size(format, padded_width, height, 1) > 0;
}

// Casts without checking, so callers must have proved that the line sizes fit. Copying the whole
// array also resets planes the source does not have.
void point_overlay_at(SDL_VoutOverlay *overlay, uint8_t *const *data, const int *linesize)
{
    FFmpegOverlayOpaque *opaque = opaque_of(overlay);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        opaque->pixels[i] = data[i];
        opaque->pitches[i] = (uint16_t)linesize[i];
    }
}

bool frame_pitches_fit(const AVFrame *frame)
{
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
        if (frame->linesize[i] < 0 || frame->linesize[i] > UINT16_MAX)
            return false;
    return true;
}

// Allocates once per overlay: format and padded size are fixed at creation, so later pictures
// reuse the buffer. After a failure frame_buffer is still null and the next conversion tries
// again.
bool obtain_managed_frame_buffer(FFmpegOverlayOpaque *opaque)
{
    if (opaque->frame_buffer)
        return true;
    AVFrame *managed = opaque->managed_frame;
    AVPixelFormat format = (AVPixelFormat)managed->format;
    int size = av_image_get_buffer_size(format, managed->width, managed->height, 1);
    if (size <= 0)
        return false;
    AVBufferRef *buffer = av_buffer_alloc(size);
    if (!buffer)
        return false;
    // Points the planes into the one block, packed back to back. For yuv420p at 1920x1080 that is
    // 2073600 bytes of luma and twice 518400 of chroma, 3110400 in all.
    if (av_image_fill_arrays(managed->data, managed->linesize, buffer->data, format,
                             managed->width, managed->height, 1) < 0) {
        av_buffer_unref(&buffer);
        return false;
    }
    opaque->frame_buffer = buffer;
    return true;
}

}  // namespace

extern "C" {

int vyx_image_convert(int width, int height,
                      enum AVPixelFormat dst_format, uint8_t *const *dst_data, const int *dst_linesize,
                      enum AVPixelFormat src_format, const uint8_t *const *src_data,
                      const int *src_linesize)
{
    if (!dst_data || !dst_linesize || !src_data || !src_linesize || !dst_data[0])
        return -1;
    // Stays -1 for a pair that no branch handles, which sends the fill slot to the scaler just as
    // a libyuv failure does.
    int ret = -1;
    switch (src_format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        // libyuv names 32-bit formats by the little-endian word, so its ABGR is R, G, B, A in
        // memory and matches the byte order of FFmpeg's RGB0.
        if (dst_format == AV_PIX_FMT_RGB565LE)
            ret = libyuv::I420ToRGB565(src_data[0], src_linesize[0], src_data[1], src_linesize[1],
                                       src_data[2], src_linesize[2], dst_data[0], dst_linesize[0],
                                       width, height);
        else if (dst_format == AV_PIX_FMT_RGB0)
            ret = libyuv::I420ToABGR(src_data[0], src_linesize[0], src_data[1], src_linesize[1],
                                     src_data[2], src_linesize[2], dst_data[0], dst_linesize[0],
                                     width, height);
        break;
    case AV_PIX_FMT_NV21:
        // Pixel format 24 carries the NV12 layout here: luma, then U and V
        // interleaved with U first.
        if (dst_format == AV_PIX_FMT_RGB0)
            ret = libyuv::NV12ToABGR(src_data[0], src_linesize[0], src_data[1], src_linesize[1],
                                     dst_data[0], dst_linesize[0], width, height);
        break;
    default:
        break;
    }
    return ret == 0 ? 0 : -1;
}

SDL_VoutOverlay *SDL_VoutFFmpeg_CreateOverlay(int width, int height, int frame_format,
                                              SDL_Vout *vout)
{
    // Without an output the format is 0, which ends in the default case below and returns null.
    uint32_t overlay_format = vout ? vout->overlay_format : 0;
    if (overlay_format == SDL_FCC__ES2)
        overlay_format = frame_format == AV_PIX_FMT_YUV444P10LE ? SDL_FCC_I4AL : SDL_FCC_YV12;
    OVL_LOGD("SDL_VoutFFmpeg_CreateOverlay(w=%d, h=%d, fmt=%.4s(0x%x, dp=%p)\n", width, height,
             (const char *)&overlay_format, overlay_format, vout);

    SDL_VoutOverlay *overlay = static_cast<SDL_VoutOverlay *>(calloc(1, sizeof(SDL_VoutOverlay)));
    FFmpegOverlayOpaque *opaque =
        static_cast<FFmpegOverlayOpaque *>(calloc(1, sizeof(FFmpegOverlayOpaque)));
    // Handled with plain free calls because overlay_free_l returns early when there is no private
    // block and would leave the overlay record allocated.
    if (!overlay || !opaque) {
        OVL_LOGE("overlay allocation failed");
        free(opaque);
        free(overlay);
        return nullptr;
    }
    // From here on overlay_free_l can reach everything allocated, so the later failures go through
    // it.
    overlay->opaque = reinterpret_cast<SDL_VoutOverlay_Opaque *>(opaque);
    opaque->mutex = SDL_CreateMutex();
    if (!opaque->mutex) {
        OVL_LOGE("overlay allocation failed");
        overlay_free_l(overlay);
        return nullptr;
    }
    opaque->sws_flags = SWS_BILINEAR;

    overlay->opaque_class = &g_vout_overlay_ffmpeg_class;
    overlay->format = overlay_format;
    overlay->w = width;
    overlay->h = height;
    overlay->pitches = opaque->pitches;
    overlay->pixels = opaque->pixels;
    overlay->free_l = overlay_free_l;
    overlay->lock = overlay_lock;
    overlay->unlock = overlay_unlock;
    overlay->func_fill_frame = SDL_VoutFFmpeg_ConvertPicture;

    AVPixelFormat buffer_format;
    int alignment;
    int planes;
    // alignment counts pixels, not bytes. buffer_format must have the same memory layout as the
    // dst_format the fill slot picks for this overlay format, since conversions write into this
    // buffer. YV12 can share I420's entry because the fill slot swaps the chroma planes.
    switch (overlay_format) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
        buffer_format = AV_PIX_FMT_YUV420P;
        alignment = 16;
        planes = 3;
        break;
    case SDL_FCC_RV32:
        buffer_format = AV_PIX_FMT_RGB0;
        alignment = 4;
        planes = 1;
        break;
    case SDL_FCC_RV24:
        buffer_format = AV_PIX_FMT_RGB24;
        alignment = 16;
        planes = 1;
        break;
    case SDL_FCC_RV16:
        buffer_format = AV_PIX_FMT_RGB565LE;
        alignment = 8;
        planes = 1;
        break;
    case SDL_FCC_BGRA:
        buffer_format = AV_PIX_FMT_BGRA;
        alignment = 4;
        planes = 1;
        break;
    case SDL_FCC_I4AL:
        buffer_format = AV_PIX_FMT_YUV444P10LE;
        alignment = 16;
        planes = 3;
        break;
    default:
        OVL_LOGE("SDL_VoutFFmpeg_CreateOverlay(...): unknown format %.4s(0x%x)\n",
                 (const char *)&overlay_format, overlay_format);
        overlay_free_l(overlay);
        return nullptr;
    }

    // Width rounded up to the alignment, computed wide so that no int
    // overflows; the height is kept.
    long long padded = ((long long)width + alignment - 1) / alignment * alignment;
    int linesizes[AV_NUM_DATA_POINTERS] = {};
    // The order matters: the test on padded guards the cast to int. A width of INT_MAX rounds up
    // to 2147483648 with alignment 16 and is refused before the cast.
    bool geometry_ok = width > 0 && padded <= INT_MAX &&
                       managed_geometry(buffer_format, (int)padded, height, linesizes);
    if (geometry_ok) {
        opaque->managed_frame = av_frame_alloc();
        opaque->linked_frame = av_frame_alloc();
    }
    if (!geometry_ok || !opaque->managed_frame || !opaque->linked_frame) {
        OVL_LOGE("overlay->opaque->frame allocation failed\n");
        overlay_free_l(overlay);
        return nullptr;
    }
    AVFrame *managed = opaque->managed_frame;
    managed->format = buffer_format;
    managed->width = (int)padded;
    managed->height = height;
    memcpy(managed->linesize, linesizes, sizeof(linesizes));

    // No buffer exists yet, so the pixels are null until a fill succeeds, while the pitches
    // already hold the padded line sizes.
    point_overlay_at(overlay, managed->data, managed->linesize);
    opaque->planes = planes;
    overlay->planes = planes;
    return overlay;
}

int SDL_VoutFFmpeg_ConvertPicture(SDL_VoutOverlay *overlay, const AVFrame *frame)
{
    if (!overlay || !overlay->opaque || overlay->opaque_class != &g_vout_overlay_ffmpeg_class ||
        !frame)
        return -1;
    FFmpegOverlayOpaque *opaque = opaque_of(overlay);
    // Plane pointers taken from an earlier linked fill must not be used after this line, whatever
    // this call returns.
    av_frame_unref(opaque->linked_frame);

    // Pictures larger than the overlay would not fit its buffer.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > overlay->w ||
        frame->height > overlay->h) {
        OVL_LOGE("SDL_VoutFFmpeg_ConvertPicture: frame %dx%d does not fit overlay %dx%d\n",
                 frame->width, frame->height, overlay->w, overlay->h);
        return -1;
    }

    const AVPixelFormat frame_format = (AVPixelFormat)frame->format;
    AVPixelFormat dst_format;
    bool use_linked = false;
    bool swap_uv = false;
    switch (overlay->format) {
    // YV12 is I420 with V stored ahead of U, while FFmpeg keeps U in plane 1.
    case SDL_FCC_YV12:
        swap_uv = true;
        /* fall through */
    case SDL_FCC_I420:
        // Keeping yuvj420p as its own destination means that a copy by the scaler, when linking is
        // refused, does not change the sample range.
        if (frame_format == AV_PIX_FMT_YUV420P || frame_format == AV_PIX_FMT_YUVJ420P) {
            dst_format = frame_format;
            use_linked = true;
        } else {
            dst_format = AV_PIX_FMT_YUV420P;
        }
        break;
    case SDL_FCC_RV32:
        dst_format = AV_PIX_FMT_RGB0;
        break;
    case SDL_FCC_RV24:
        dst_format = AV_PIX_FMT_RGB24;
        break;
    case SDL_FCC_RV16:
        dst_format = AV_PIX_FMT_RGB565LE;
        break;
    case SDL_FCC_BGRA:
        dst_format = AV_PIX_FMT_BGRA;
        break;
    case SDL_FCC_I4AL:
        dst_format = AV_PIX_FMT_YUV444P10LE;
        use_linked = frame_format == AV_PIX_FMT_YUV444P10LE;
        break;
    default:
        OVL_LOGE("SDL_VoutFFmpeg_ConvertPicture: unexpected overlay format %.4s(%d)",
                 (const char *)&overlay->format, (int)overlay->format);
        return -1;
    }

    // A frame whose line sizes do not fit the 16-bit pitches (or run
    // bottom-up) is copied instead of linked.
    if (use_linked && frame_pitches_fit(frame)) {
        // The new reference keeps the picture data alive after the caller releases its own frame,
        // until the next fill or the overlay's end.
        if (av_frame_ref(opaque->linked_frame, frame) < 0)
            return -1;
        point_overlay_at(overlay, opaque->linked_frame->data, opaque->linked_frame->linesize);
        // Changes the overlay's view alone; the linked frame keeps FFmpeg's plane order.
        if (swap_uv) {
            std::swap(opaque->pixels[1], opaque->pixels[2]);
            std::swap(opaque->pitches[1], opaque->pitches[2]);
        }
        return 0;
    }
    // The buffer has the overlay's padded width and its height, and the check above limits the
    // frame to the overlay's size, so the picture fits.
    if (!obtain_managed_frame_buffer(opaque)) {
        OVL_LOGE("OOM in opaque_obtain_managed_frame_buffer");
        return -1;
    }
    point_overlay_at(overlay, opaque->managed_frame->data, opaque->managed_frame->linesize);

    uint8_t *dst_data[AV_NUM_DATA_POINTERS] = {};
    int dst_linesize[AV_NUM_DATA_POINTERS] = {};
    for (int i = 0; i < opaque->planes; ++i) {
        dst_data[i] = opaque->pixels[i];
        dst_linesize[i] = opaque->pitches[i];
    }
    // Unlike the linked case, the overlay's arrays stay as they are and the conversion targets are
    // exchanged, because the planes are still to be written.
    if (swap_uv) {
        // V lands in the overlay's plane 1.
        std::swap(dst_data[1], dst_data[2]);
        std::swap(dst_linesize[1], dst_linesize[2]);
    }

    if (vyx_image_convert(frame->width, frame->height, dst_format, dst_data, dst_linesize,
                          frame_format, frame->data, frame->linesize) == 0)
        return 0;

    // The scaler's fast unscaled YUV-to-RGB routines leave the last column
    // of an odd-width picture unwritten; its accurate path writes it.
    int sws_flags = opaque->sws_flags;
    // Added to a local copy, so a later even-width picture goes back to the base flags.
    if ((frame->width & 1) && (av_pix_fmt_desc_get(dst_format)->flags & AV_PIX_FMT_FLAG_RGB))
        sws_flags |= SWS_ACCURATE_RND;
    // Both sizes are equal, so this changes the format without scaling. FFmpeg frees a context it
    // cannot reuse, so the result must replace the field even when it is null.
    opaque->img_convert_ctx = sws_getCachedContext(
        opaque->img_convert_ctx, frame->width, frame->height, frame_format, frame->width,
        frame->height, dst_format, sws_flags, nullptr, nullptr, nullptr);
    if (!opaque->img_convert_ctx) {
        OVL_LOGE("sws_getCachedContext failed");
        return -1;
    }
    sws_scale(opaque->img_convert_ctx, frame->data, frame->linesize, 0, frame->height, dst_data,
              dst_linesize);
    if (!opaque->no_neon_warned) {
        opaque->no_neon_warned = 1;
        OVL_LOGE("non-neon image convert %s -> %s", av_get_pix_fmt_name(frame_format),
                 av_get_pix_fmt_name(dst_format));
    }
    return 0;
}

}  // extern "C"
