/*
 * Stands in for a display by recording what it is shown. Overlays come from the engine's FFmpeg
 * overlay code; displaying one builds a record, optionally checksums the pixels and saves a PNG,
 * then publishes the record and wakes waiters. The state lives in the output's opaque block, and
 * its mutex guards the counters, the list and the latest record, while pixel work runs outside the
 * lock. The checksum and PNG writer need only an overlay, so they also work without an output.
 */
#include "platform/host/host_vout.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/host/host_aout.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

namespace {

const SDL_Class g_host_vout_class = {"HostVout"};

// Built by placement new inside the block the engine allocates, so it needs an explicit destructor
// call. cfg and png_dir are set at creation and only read afterwards, which is why they are used
// without the lock.
struct HostVout {
    HostVoutConfig cfg;
    std::string png_dir;

    std::mutex mutex;
    std::condition_variable displayed;
    std::vector<HostVoutPicture> pictures;
    int64_t next_index = 0;
    int64_t display_count = 0;
    int64_t overlay_count = 0;
    /* Record of the latest displayed picture (index -1: none yet). */
    HostVoutPicture latest{-1, 0, 0, 0, 0, 0, 0, 0, 0};
};

HostVout *impl_of(SDL_Vout *vout)
{
    return reinterpret_cast<HostVout *>(vout->opaque);
}

struct PlaneSpan {
    int row_bytes;
    int rows;
};

/* Visible bytes per row and rows of plane i; false when the overlay format
 * has no such plane. */
bool plane_span(const SDL_VoutOverlay *o, int i, PlaneSpan *span)
{
    // Odd sizes round chroma up: a 5 x 3 I420 picture has a 5 x 3 luma plane and two 3 x 2 chroma
    // planes.
    const int w = o->w, h = o->h;
    switch (o->format) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
        if (i >= 3)
            return false;
        *span = i == 0 ? PlaneSpan{w, h} : PlaneSpan{(w + 1) / 2, (h + 1) / 2};
        return true;
    case SDL_FCC_I4AL:
        if (i >= 3)
            return false;
        *span = PlaneSpan{2 * w, h};
        return true;
    case SDL_FCC_RV16:
        *span = PlaneSpan{2 * w, h};
        return i == 0;
    case SDL_FCC_RV24:
        *span = PlaneSpan{3 * w, h};
        return i == 0;
    case SDL_FCC_RV32:
    case SDL_FCC_BGRA:
        *span = PlaneSpan{4 * w, h};
        return i == 0;
    default:
        if (i >= o->planes)
            return false;
        *span = PlaneSpan{o->pitches[i], h};
        return true;
    }
}

/* The FFmpeg layout of an overlay and its planes in FFmpeg's order. */
bool ffmpeg_layout(const SDL_VoutOverlay *o, AVPixelFormat *fmt, const uint8_t *data[4], int linesize[4])
{
    // order[i] is the overlay plane that supplies FFmpeg's plane i. For YV12 it becomes 0, 2, 1,
    // so FFmpeg's U comes from the overlay's third plane and V from its second.
    int order[3] = {0, 1, 2};
    int planes = 1;
    switch (o->format) {
    case SDL_FCC_I420:
        *fmt = AV_PIX_FMT_YUV420P;
        planes = 3;
        break;
    case SDL_FCC_YV12: /* V before U */
        *fmt = AV_PIX_FMT_YUV420P;
        planes = 3;
        order[1] = 2;
        order[2] = 1;
        break;
    case SDL_FCC_I4AL:
        *fmt = AV_PIX_FMT_YUV444P10LE;
        planes = 3;
        break;
    case SDL_FCC_RV16:
        *fmt = AV_PIX_FMT_RGB565LE;
        break;
    case SDL_FCC_RV24:
        *fmt = AV_PIX_FMT_RGB24;
        break;
    case SDL_FCC_RV32:
        *fmt = AV_PIX_FMT_RGB0;
        break;
    case SDL_FCC_BGRA:
        *fmt = AV_PIX_FMT_BGRA;
        break;
    default:
        return false;
    }
    // Checked before the loop below, which indexes both arrays up to the format's plane count.
    if (o->planes < planes || !o->pixels || !o->pitches)
        return false;
    for (int i = 0; i < 4; i++) {
        data[i] = i < planes ? o->pixels[order[i]] : nullptr;
        linesize[i] = i < planes ? o->pitches[order[i]] : 0;
    }
    return true;
}

SDL_VoutOverlay *vout_create_overlay(int width, int height, int frame_format, SDL_Vout *vout)
{
    SDL_VoutOverlay *overlay = SDL_VoutFFmpeg_CreateOverlay(width, height, frame_format, vout);
    if (overlay) {
        HostVout *h = impl_of(vout);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->overlay_count++;
    }
    return overlay;
}

// Takes the lock twice: first to reserve an index, then to publish the finished record. Checksum
// and PNG encoding happen outside it, so readers are not held up by slow work.
int vout_display_overlay(SDL_Vout *vout, SDL_VoutOverlay *overlay)
{
    HostVout *h = impl_of(vout);
    HostVoutPicture pic;
    memset(&pic, 0, sizeof(pic));
    pic.time_us = host_monotonic_us();
    pic.width = overlay->w;
    pic.height = overlay->h;
    pic.format = overlay->format;
    pic.sar_num = overlay->sar_num;
    pic.sar_den = overlay->sar_den;
    if (h->cfg.checksums)
        pic.checksum = host_vout_overlay_checksum(overlay);
    {
        // The index is needed before the PNG is written because it decides whether this picture is
        // saved and names the file.
        std::lock_guard<std::mutex> lock(h->mutex);
        pic.index = h->next_index++;
    }
    // With png_every 3, indexes 0, 3 and 6 are saved. The test for a positive value comes first
    // and keeps the modulo from dividing by zero.
    if (!h->png_dir.empty() && h->cfg.png_every > 0 && pic.index % h->cfg.png_every == 0) {
        char name[32];
        snprintf(name, sizeof(name), "/frame_%06lld.png", (long long)pic.index);
        pic.png_written = host_vout_write_png(overlay, (h->png_dir + name).c_str()) == 0;
    }
    // Published only after the PNG attempt, so a record that readers can see already has its final
    // checksum and png_written.
    std::lock_guard<std::mutex> lock(h->mutex);
    h->latest = pic;
    // Once max_records is reached new records are dropped, not old ones; the latest record and the
    // display count still advance.
    if (!h->cfg.latest_only && (!h->cfg.max_records || h->pictures.size() < h->cfg.max_records))
        h->pictures.push_back(pic);
    h->display_count++;
    h->displayed.notify_all();
    return 0;
}

void vout_free(SDL_Vout *vout)
{
    if (!vout)
        return;
    // The destructor must run before the block is freed, as free alone would leak the strings and
    // vectors held inside.
    impl_of(vout)->~HostVout();
    SDL_DestroyMutexP(&vout->mutex);
    free(vout->opaque);
    free(vout);
}

}  // namespace

extern "C" {

uint32_t host_vout_overlay_checksum(const SDL_VoutOverlay *overlay)
{
    // The running value is carried through all rows and planes, so the result is one CRC over
    // their concatenated bytes. Without pixels it stays at zlib's initial value.
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!overlay || !overlay->pixels || !overlay->pitches)
        return uint32_t(crc);
    PlaneSpan span;
    for (int i = 0; i < overlay->planes && plane_span(overlay, i, &span); i++) {
        const uint8_t *row = overlay->pixels[i];
        if (!row)
            break;
        // Limited to the pitch so that a row never runs into the next one.
        int bytes = std::min<int>(span.row_bytes, overlay->pitches[i]);
        for (int y = 0; y < span.rows; y++, row += overlay->pitches[i])
            crc = crc32(crc, row, uInt(bytes));
    }
    return uint32_t(crc);
}

// Converts the overlay to RGB24, encodes it as a single PNG packet and writes that to path. Every
// failure after the allocations goes through the common clean-up at the end.
int host_vout_write_png(const SDL_VoutOverlay *overlay, const char *path)
{
    AVPixelFormat src_fmt;
    const uint8_t *src[4];
    int src_linesize[4];
    if (!overlay || !path || overlay->w <= 0 || overlay->h <= 0 ||
        !ffmpeg_layout(overlay, &src_fmt, src, src_linesize))
        return AVERROR(EINVAL);

    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec)
        return AVERROR_ENCODER_NOT_FOUND;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *rgb = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    SwsContext *sws = nullptr;
    // Preset for the combined allocation check below; later steps overwrite it with their own
    // result.
    int ret = AVERROR(ENOMEM);
    if (!ctx || !rgb || !pkt)
        goto end;

    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = overlay->w;
    rgb->height = overlay->h;
    if ((ret = av_frame_get_buffer(rgb, 0)) < 0)
        goto end;
    sws = sws_getContext(overlay->w, overlay->h, src_fmt, overlay->w, overlay->h, AV_PIX_FMT_RGB24,
                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
        ret = AVERROR(EINVAL);
        goto end;
    }
    sws_scale(sws, src, src_linesize, 0, overlay->h, rgb->data, rgb->linesize);

    ctx->width = overlay->w;
    ctx->height = overlay->h;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // A single still has no timing, so the value only has to be a valid time base.
    ctx->time_base = AVRational{1, 25};
    if ((ret = avcodec_open2(ctx, codec, nullptr)) < 0)
        goto end;
    if ((ret = avcodec_send_frame(ctx, rgb)) < 0 || (ret = avcodec_receive_packet(ctx, pkt)) < 0)
        goto end;
    {
        // The inner block keeps these initialised variables out of the scope of the end label,
        // since C++ forbids a goto that jumps past their initialisation.
        FILE *f = fopen(path, "wb");
        if (!f) {
            ret = AVERROR(errno);
            goto end;
        }
        size_t written = fwrite(pkt->data, 1, size_t(pkt->size), f);
        // fclose is evaluated first, so the file is closed even after a short write, and an error
        // that shows up only when buffered data is flushed is still reported.
        ret = fclose(f) == 0 && written == size_t(pkt->size) ? 0 : AVERROR(EIO);
    }
end:
    // These calls accept null, so the clean-up works from whichever step jumped here.
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&rgb);
    avcodec_free_context(&ctx);
    return ret;
}

void SDL_VoutHost_DefaultConfig(HostVoutConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->overlay_format = SDL_FCC_RV32;
}

SDL_Vout *SDL_VoutHost_Create(const HostVoutConfig *cfg)
{
    SDL_Vout *vout = SDL_Vout_CreateInternal(sizeof(HostVout));
    if (!vout)
        return nullptr;
    // The block is plain memory, so the mutex, condition variable and containers have to be
    // constructed in place before use.
    HostVout *h = new (vout->opaque) HostVout();
    if (cfg)
        h->cfg = *cfg;
    else
        SDL_VoutHost_DefaultConfig(&h->cfg);
    if (h->cfg.png_dir)
        h->png_dir = h->cfg.png_dir;
    // Cleared so that nothing can follow the caller's pointer, which may be freed after creation.
    h->cfg.png_dir = nullptr; /* the copy above is what counts */

    vout->opaque_class = &g_host_vout_class;
    vout->create_overlay = vout_create_overlay;
    vout->free_l = vout_free;
    vout->display_overlay = vout_display_overlay;
    // A configuration passed in with format 0 reaches this point unchanged, hence the second
    // fallback to RV32.
    vout->overlay_format = h->cfg.overlay_format ? h->cfg.overlay_format : SDL_FCC_RV32;
    return vout;
}

// Compares the address of the class object, not its name. The public functions that take an output
// rely on this before casting its opaque block.
int SDL_VoutHost_IsObject(const SDL_Vout *vout)
{
    return vout && vout->opaque_class == &g_host_vout_class;
}

int64_t SDL_VoutHost_GetDisplayCount(SDL_Vout *vout)
{
    if (!SDL_VoutHost_IsObject(vout))
        return 0;
    HostVout *h = impl_of(vout);
    std::lock_guard<std::mutex> lock(h->mutex);
    return h->display_count;
}

int64_t SDL_VoutHost_GetOverlayCount(SDL_Vout *vout)
{
    if (!SDL_VoutHost_IsObject(vout))
        return 0;
    HostVout *h = impl_of(vout);
    std::lock_guard<std::mutex> lock(h->mutex);
    return h->overlay_count;
}

// from counts within the kept list, so with latest_only set the list is empty and the result is 0.
size_t SDL_VoutHost_GetPictures(SDL_Vout *vout, size_t from, HostVoutPicture *out, size_t max)
{
    if (!SDL_VoutHost_IsObject(vout) || !out)
        return 0;
    HostVout *h = impl_of(vout);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (from >= h->pictures.size())
        return 0;
    size_t n = std::min(max, h->pictures.size() - from);
    std::copy(h->pictures.begin() + long(from), h->pictures.begin() + long(from + n), out);
    return n;
}

int SDL_VoutHost_GetLatest(SDL_Vout *vout, HostVoutPicture *info)
{
    if (!SDL_VoutHost_IsObject(vout) || !info)
        return 0;
    HostVout *h = impl_of(vout);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (h->latest.index < 0)
        return 0;
    *info = h->latest;
    return 1;
}

int SDL_VoutHost_WaitDisplayed(SDL_Vout *vout, int64_t n, int timeout_ms)
{
    if (!SDL_VoutHost_IsObject(vout))
        return 0;
    HostVout *h = impl_of(vout);
    std::unique_lock<std::mutex> lock(h->mutex);
    // Waits on the display count, not on the kept records, so it also works with latest_only or a
    // full list. A count already reached returns 1 without waiting.
    return h->displayed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                 [h, n] { return h->display_count >= n; })
               ? 1
               : 0;
}

}  // extern "C"
