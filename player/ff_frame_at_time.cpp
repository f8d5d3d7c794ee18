/*
 * Frame-at-time snapshots: request, picture selection and PNG conversion.
 */
#include "player/ff_frame_at_time.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/sdl/sdl_mutex.h"

namespace {

// Prefix shared by the log lines of the conversion helpers, so one search finds every step of a
// failed conversion.
const char kConvert[] = "convert_image";
// Attempts made on one picture before the whole request is given up.
constexpr int kTries = 4;

// The player keeps the request as an untyped pointer, null until the first ffp_set_frame_at_time
// and again after ffp_frame_at_time_free. Hold frame_at_time_mutex while using the result.
FrameAtTimeRequest *request(FFPlayer *ffp)
{
    return static_cast<FrameAtTimeRequest *>(ffp->get_img_info);
}

// Releases the converters and the directory copy before the structure that holds them. The
// player's pointer is left as it was, so the caller must clear it.
void free_request(FrameAtTimeRequest *req)
{
    if (!req)
        return;
    sws_freeContext(req->scaler);
    avcodec_free_context(&req->encoder);
    av_freep(&req->directory);
    av_free(req);
}

// Fits the request's size to the picture's display aspect ratio, once.
void fit_aspect(FrameAtTimeRequest *req, const AVCodecContext *dec, int width, int height)
{
    // Display ratio is coded size times sample aspect ratio: 1440x1080 with 4:3 samples gives
    // 5760:3240, reduced to 16:9. The 64-bit casts keep the products from overflowing int. An
    // unset sample ratio has a zero numerator, which selects the plain width/height below.
    int num = 0, den = 0;
    av_reduce(&num, &den, (int64_t)dec->width * dec->sample_aspect_ratio.num,
              (int64_t)dec->height * dec->sample_aspect_ratio.den, 1048576);
    double ratio = (num && den) ? (double)num / den : (double)width / height;
    // Ratios are compared after cutting to two decimals, so a tiny difference leaves the size
    // alone. The caller has already ruled out zero heights.
    if ((int)(ratio * 100) == (int)((double)req->width / req->height * 100))
        return;
    // Shrinks one side so that the picture fits inside the requested box. From 640x360, a 2:1
    // picture gives h = 320 and becomes 640x320; a square one gives h = 640, more than 360, and
    // becomes 360x360.
    int h = (int)(req->width / ratio);
    if (req->height < h)
        req->width = (int)(req->height * ratio);
    else
        req->height = h;
    av_log(nullptr, AV_LOG_INFO, "%s img_info->width = %d, img_info->height = %d\n", kConvert, req->width,
           req->height);
}

// Makes the scaler and the encoder for this picture and size, reusing the
// ones made for the same.
int prepare_converters(FFPlayer *ffp, FrameAtTimeRequest *req, const AVFrame *frame, int width, int height)
{
    // The scaler depends on source size, source format and target size; a change in one of them
    // rebuilds it.
    if (!req->scaler || req->scaler_src_width != width || req->scaler_src_height != height ||
        req->scaler_src_format != frame->format || req->scaler_dst_width != req->width ||
        req->scaler_dst_height != req->height) {
        sws_freeContext(req->scaler);
        req->scaler = sws_getContext(width, height, AVPixelFormat(frame->format), req->width, req->height,
                                     AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!req->scaler) {
            av_log(nullptr, AV_LOG_ERROR, "%s sws_getContext failed\n", kConvert);
            return -1;
        }
        // Recorded only once the scaler exists. After a failure the pointer is null, so the next
        // attempt builds it again whatever these fields hold.
        req->scaler_src_width = width;
        req->scaler_src_height = height;
        req->scaler_src_format = frame->format;
        req->scaler_dst_width = req->width;
        req->scaler_dst_height = req->height;
    }
    // The encoder sees only scaled RGB pictures, so a new source size or format does not matter
    // here, just the target size.
    if (!req->encoder || req->encoder_width != req->width || req->encoder_height != req->height) {
        // Also sets the pointer to null, so the early returns below leave no stale encoder behind.
        avcodec_free_context(&req->encoder);
        const AVCodec *png = avcodec_find_encoder(AV_CODEC_ID_PNG);
        if (!png) {
            av_log(nullptr, AV_LOG_ERROR, "%s avcodec_find_encoder failed\n", kConvert);
            return -1;
        }
        req->encoder = avcodec_alloc_context3(png);
        if (!req->encoder) {
            av_log(nullptr, AV_LOG_ERROR, "%s avcodec_alloc_context3 failed\n", kConvert);
            return -1;
        }
        // Another thread may be updating this statistic, hence the atomic read.
        req->encoder->bit_rate = FFP_STAT_GET(ffp->stat.bit_rate);
        req->encoder->width = req->width;
        req->encoder->height = req->height;
        req->encoder->pix_fmt = AV_PIX_FMT_RGB24;
        req->encoder->time_base = ffp->is->video_st->time_base;
        int ret = avcodec_open2(req->encoder, png, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "%s avcodec_open2 failed\n", kConvert);
            // An encoder that failed to open must not stay cached, or the next attempt would take
            // it as ready when the sizes match.
            avcodec_free_context(&req->encoder);
            return ret;
        }
        req->encoder_width = req->width;
        req->encoder_height = req->height;
    }
    return 0;
}

// Writes all of data to path (created or truncated, mode 0600).
int write_file(const char *path, const uint8_t *data, int size)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s open path = %s failed %s\n", kConvert, path, strerror(errno));
        return -1;
    }
    int done = 0;
    // write may take only part of the data, so the loop continues from the first byte not yet
    // written.
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        // Interrupted by a signal before anything was written: try again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying it could loop forever; errno is not set in
        // that case, hence the fixed text.
        if (n <= 0) {
            av_log(nullptr, AV_LOG_ERROR, "%s write path = %s failed %s\n", kConvert, path,
                   n < 0 ? strerror(errno) : "short write");
            close(fd);
            return -1;
        }
        done += (int)n;
    }
    // Some file systems report a delayed write error only at close, so success is not certain
    // before this.
    if (close(fd) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s write path = %s failed %s\n", kConvert, path, strerror(errno));
        return -1;
    }
    return 0;
}

// Scales and encodes the picture; writes the file when a packet came out.
int encode_and_write(FFPlayer *ffp, FrameAtTimeRequest *req, const AVFrame *frame, int64_t ms, int height,
                     AVFrame *rgb, AVPacket *pkt, uint8_t **buffer)
{
    // Alignment 1 packs the rows without padding: 640x360 needs 640 * 3 * 360 = 691200 bytes. The
    // buffer goes to the caller through the out pointer, which lets it free the memory on every
    // return path.
    int size = av_image_get_buffer_size(AV_PIX_FMT_RGB24, req->width, req->height, 1);
    if (size < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s av_image_get_buffer_size failed\n", kConvert);
        return -1;
    }
    *buffer = static_cast<uint8_t *>(av_malloc(size));
    if (!*buffer ||
        av_image_fill_arrays(rgb->data, rgb->linesize, *buffer, AV_PIX_FMT_RGB24, req->width, req->height, 1) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s av_image_fill_arrays failed\n", kConvert);
        return -1;
    }
    // The encoder checks these fields, and av_image_fill_arrays sets only the data pointers and
    // line sizes.
    rgb->width = req->width;
    rgb->height = req->height;
    rgb->format = AV_PIX_FMT_RGB24;
    if (sws_scale(req->scaler, frame->data, frame->linesize, 0, height, rgb->data, rgb->linesize) <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s sws_scale failed\n", kConvert);
        return -1;
    }
    int ret = avcodec_send_frame(req->encoder, rgb);
    if (ret < 0)
        return ret;
    ret = avcodec_receive_packet(req->encoder, pkt);
    if (ret == AVERROR(EAGAIN))
        return 0;  // accepted without a packet: nothing written or counted
    if (ret < 0)
        return ret;

    char name[16];
    char path[1024];
    // The name has room for 15 characters and the terminator, so with ".png" the time may take up
    // to 11 digits. snprintf returns the length it needed, which is how the check below detects a
    // cut name or path.
    int name_len = snprintf(name, sizeof(name), "%" PRId64 ".png", ms);
    int path_len = snprintf(path, sizeof(path), "%s/%s", req->directory, name);
    if (name_len < 0 || name_len >= (int)sizeof(name) || path_len < 0 || path_len >= (int)sizeof(path)) {
        av_log(nullptr, AV_LOG_ERROR, "%s open path = %s failed %s\n", kConvert, req->directory,
               strerror(ENAMETOOLONG));
        return -1;
    }
    if (write_file(path, pkt->data, pkt->size) < 0)
        return -1;
    // Counted only after the file is completely written, so the message below names a finished
    // file. Its last argument is 1 for the final image and 0 otherwise, and the payload includes
    // the terminator: "1500.png" is posted as 9 bytes.
    req->images_remaining--;
    ffp_post_msg_payload(ffp, FFP_MSG_FRAME_IMAGE, (int)ms, req->images_remaining == 0 ? 1 : 0, name,
                         (size_t)name_len + 1);
    return 0;
}

}  // namespace

// Replaces the current request under the mutex, keeping its scaler and encoder for reuse. Invalid
// arguments or a failed allocation cancel the running request as well, and the application is told
// with a -1 message.
extern "C" void ffp_set_frame_at_time(FFPlayer *ffp, const char *directory, int64_t start_ms, int64_t end_ms,
                                      int count, int definition)
{
    if (!ffp)
        return;
    SDL_LockMutex(ffp->frame_at_time_mutex);
    FrameAtTimeRequest *req = request(ffp);
    if (!req) {
        // Zeroed memory means no images remaining and null converters, so a fresh request is idle
        // until filled in.
        req = static_cast<FrameAtTimeRequest *>(av_mallocz(sizeof(FrameAtTimeRequest)));
        ffp->get_img_info = req;
    }
    bool accepted = false;
    if (req && directory && start_ms >= 0 && count > 0 && end_ms >= 0 && end_ms >= start_ms) {
        // Copied before the old directory is freed, so a failed copy leaves the request with a
        // valid pointer.
        char *copy = av_strdup(directory);
        if (copy) {
            av_free(req->directory);
            req->directory = copy;
            req->start_time_ms = start_ms;
            req->end_time_ms = end_ms;
            req->images_requested = count;
            req->images_remaining = count;
            // Boxes of 16:9 that fit_aspect may shrink later; a definition other than 1 or 2 gets
            // the smallest.
            req->width = definition == 2 ? 640 : definition == 1 ? 320 : 160;
            req->height = definition == 2 ? 360 : definition == 1 ? 180 : 90;
            accepted = true;
        }
    }
    if (req && !accepted)
        req->images_remaining = 0;
    SDL_UnlockMutex(ffp->frame_at_time_mutex);
    if (!accepted)
        ffp_post_msg3(ffp, FFP_MSG_FRAME_IMAGE, 0, -1);
}

// Takes no lock: ffp_frame_at_time_select calls it with frame_at_time_mutex held. Returns a
// negative value on failure, including when the request, stream, decoder or a size is missing.
extern "C" int ffp_frame_at_time_convert_image(FFPlayer *ffp, AVFrame *frame, int64_t ms, int width, int height)
{
    FrameAtTimeRequest *req = request(ffp);
    StreamState *is = ffp->is;
    if (!req || !width || !height || !req->width || !req->height || !is || !is->viddec.avctx ||
        !is->video_st)
        return -1;
    // Must come before the converters are prepared, because they are built for the fitted size.
    fit_aspect(req, is->viddec.avctx, width, height);
    int ret = prepare_converters(ffp, req, frame, width, height);
    if (ret < 0)
        return ret;

    AVFrame *rgb = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    uint8_t *buffer = nullptr;
    if (!rgb || !pkt) {
        av_log(nullptr, AV_LOG_ERROR, "%s av_frame_alloc failed\n", kConvert);
        ret = -1;
    } else {
        ret = encode_and_write(ffp, req, frame, ms, height, rgb, pkt, &buffer);
    }
    // Freed separately, since the RGB frame only points into this buffer and does not own it. All
    // three calls accept null, so a partial allocation ends here too.
    av_free(buffer);
    av_frame_free(&rgb);
    av_packet_free(&pkt);
    return ret;
}

// Called with decoded pictures in turn; the caller keeps the loop state between calls. Returns 1
// when the request has ended, by completion or failure, and 0 to go on.
extern "C" int ffp_frame_at_time_select(FFPlayer *ffp, AVFrame *frame, FrameAtTimeLoop *loop)
{
    StreamState *is = ffp->is;
    if (frame->pts == AV_NOPTS_VALUE || !is || !is->video_st)
        return 0;
    int ended = 0;
    // Held through the conversion, so that a new request or a free from another thread waits
    // instead of changing the request midway.
    SDL_LockMutex(ffp->frame_at_time_mutex);
    FrameAtTimeRequest *req = request(ffp);
    if (req && req->images_remaining > 0) {
        // The first target is the start time, and each later one adds a fixed step. Five images
        // from 0 to 10000 ms give a step of 2500: 0, 2500, 5000, 7500, 10000. A single image needs
        // no step, which also avoids dividing by zero.
        int64_t wanted = req->start_time_ms;
        if (loop->have_wanted) {
            int64_t step = req->images_requested > 1
                               ? (req->end_time_ms - req->start_time_ms) / (req->images_requested - 1)
                               : 0;
            wanted = loop->previous_wanted_ms + step;
        }
        // Stream units to milliseconds: a pts of 90000 at a time base of 1/90000 is 1000 ms.
        double picture_ms = frame->pts * av_q2d(is->video_st->time_base) * 1000;
        // Takes the first picture at or after the target; earlier ones leave the loop state
        // unchanged, so the same target is tried on the next picture.
        if (wanted <= picture_ms) {
            int ret = -1;
            for (int tries = 1; tries <= kTries; tries++) {
                ret = ffp_frame_at_time_convert_image(ffp, frame, (int64_t)picture_ms, frame->width,
                                                      frame->height);
                if (ret >= 0)
                    break;
                av_log(nullptr, AV_LOG_ERROR, "convert image error retry_convert_image = %d\n", tries);
            }
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "convert image abort ret = %d\n", ret);
                ffp_post_msg3(ffp, FFP_MSG_FRAME_IMAGE, 0, ret);
                ended = 1;
            } else {
                loop->convert_frame_count++;
                if (req->images_remaining == 0) {
                    av_log(nullptr, AV_LOG_INFO, "convert image complete convert_frame_count = %d\n",
                           loop->convert_frame_count);
                    ended = 1;
                } else {
                    // Keeps the target, not the picture's own time, so lateness does not add up:
                    // after a picture at 2520 for target 2500, the next target is still 5000.
                    loop->previous_wanted_ms = wanted;
                    loop->have_wanted = 1;
                }
            }
        }
    }
    SDL_UnlockMutex(ffp->frame_at_time_mutex);
    return ended;
}

extern "C" void ffp_frame_at_time_free(FFPlayer *ffp)
{
    if (!ffp)
        return;
    SDL_LockMutex(ffp->frame_at_time_mutex);
    free_request(request(ffp));
    // Cleared under the same lock, so a later selection finds no request and a later
    // ffp_set_frame_at_time allocates a new one.
    ffp->get_img_info = nullptr;
    SDL_UnlockMutex(ffp->frame_at_time_mutex);
}
