/*
 * Decodes video through MediaCodec: compressed packets from the player's queue go into the codec,
 * and its output buffers come back as frames for the picture queue. Feeding and draining run on
 * two threads that share the codec mutex, or alternate on one thread. The feeding side also
 * carries out flushes and rebuilds; it raises a request flag before it takes the mutex, so the
 * draining side steps back. After a rebuild the feeder waits until one drain call has been made on
 * the new codec. Creation must gate the stream, build the input format, then make, configure and
 * start the codec.
 */
#include "android/mediacodec/ffpipenode_android_mediacodec_vdec_internal.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include <android/log.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"
#include "android/mediacodec/sdl_amediacodec_java.h"
#include "android/video/android_vout.h"
#include "player/ff_clock.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_packet_queue.h"
#include "player/ff_video.h"

#include "android/vyx_log.h"

namespace {

constexpr const char *kCreateName = "ffpipenode_create_video_decoder_from_android_mediacodec";
constexpr const char *kInitName = "ffpipenode_init_decoder_from_android_mediacodec";
constexpr const char *kConfigName = "ffpipenode_config_from_android_mediacodec";
// Timeouts ending in Us are microseconds, those ending in Ms milliseconds, so this one and
// kRequestWaitMs both come to a tenth of a second. They bound how long a loop can block before it
// looks at the abort state again.
constexpr int64_t kFeedTimeoutUs = 100000;
// The two-thread loop holds the codec mutex during this wait, so it is also about how long a flush
// or rebuild may have to wait for the mutex.
constexpr int64_t kDrainTimeoutUs = 100000;
// Applies to the drain and to the feed of the one-thread loop, so a round in which neither side
// has a buffer takes about 60 ms.
constexpr int64_t kSyncStepTimeoutUs = 30000;
constexpr uint32_t kRequestWaitMs = 100;
constexpr uint32_t kDequeueErrorWaitMs = 1000;

// Unit of the presentation times handed to the codec with each input buffer.
const AVRational kMicroseconds = {1, 1000000};

// The abort state of the packet queue is the common stop signal: the draining loops, the feeder
// and the waits inside a rebuild test it.
bool is_aborted(FFPipenode_Opaque *opaque)
{
    return ffp_packet_queue_is_aborted(opaque->decoder->queue) != 0;
}

/* The decoder's packet serial, written by the feeding side's queue gets. */
int decoder_serial(FFPipenode_Opaque *opaque)
{
    return __atomic_load_n(&opaque->decoder->pkt_serial, __ATOMIC_ACQUIRE);
}

// Loads the stream pointer once, so the null test and the read of time_base see the same stream.
// Without a stream the unit is 1/1000000 second, which leaves codec times unscaled.
AVRational video_time_base(FFPipenode_Opaque *opaque)
{
    StreamState *is = opaque->ffp->is;
    AVStream *st = is ? __atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE) : nullptr;
    return st ? st->time_base : AVRational{1, AV_TIME_BASE};
}

// Snapshot of the player options at the moment of the gate; a later change of an option has no
// effect on a node that already passed it.
AmcGateOptions gate_options(FFPlayer *ffp)
{
    AmcGateOptions o = {};
    o.avc = ffp->mediacodec_avc;
    o.hevc = ffp->mediacodec_hevc;
    o.mpeg2 = ffp->mediacodec_mpeg2;
    o.mpeg4 = ffp->mediacodec_mpeg4;
    o.all = ffp->mediacodec_all_videos;
    return o;
}

// Cuts a longer name to fit and always terminates it. Taking the array by reference makes sizeof
// give the size of the field, not of a pointer.
void copy_codec_name(char (&dst)[AMC_CODEC_NAME_SIZE], const char *src)
{
    size_t n = strnlen(src, sizeof(dst) - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* ---- codec set-up ---- */

/* The "OMX.TI.DUCATI1." rule and the frame size, after a codec was made. */
void apply_codec_rules(FFPipenode_Opaque *opaque)
{
    // With this flag set, amc_reconfigure_codec_l replaces an already configured codec by a new
    // one instead of configuring the same one again.
    opaque->quirk_reconfigure_with_new_codec = true;
    if (strncasecmp(opaque->mcc.codec_name, "OMX.TI.DUCATI1.", 15) == 0) {
        // Capacity of the reorder. finish_node allocates the array from this value, so the rules
        // must have run on the first codec before finish_node is called.
        opaque->n_buf_out = 1;
        ALOGD("using buffered output for %s", opaque->mcc.codec_name);
    }
    // A codec that rotates delivers pictures with the sides exchanged: a 1920x1080 stream turned
    // by 90 degrees gives frames of 1080x1920. frame_rotate_degrees is set by
    // amc_recreate_format_l, which therefore has to run before a codec is made.
    if (opaque->frame_rotate_degrees == 90 || opaque->frame_rotate_degrees == 270) {
        opaque->frame_width = opaque->codecpar->height;
        opaque->frame_height = opaque->codecpar->width;
    } else {
        opaque->frame_width = opaque->codecpar->width;
        opaque->frame_height = opaque->codecpar->height;
    }
}

/* Keeps a new global reference to the Surface (or null) in the node,
 * dropping the previous one. */
int store_surface(JNIEnv *env, FFPipenode_Opaque *opaque, jobject jsurface)
{
    jobject prev = opaque->jsurface;
    if (jsurface) {
        // The new reference is made before the old one is given up, so a failure leaves the node
        // with the Surface it had. The caller keeps its own reference and has to delete it.
        opaque->jsurface = env->NewGlobalRef(jsurface);
        if (!opaque->jsurface) {
            opaque->jsurface = prev;
            return -1;
        }
    } else {
        opaque->jsurface = nullptr;
    }
    if (prev)
        env->DeleteGlobalRef(prev);
    return 0;
}

/* Configure and start an existing codec; steps shared by reconfigure and
 * the early node's first configuration. */
int configure_and_start_l(JNIEnv *env, FFPipenode *node, const char *func_name)
{
    FFPipenode_Opaque *opaque = node->opaque;
    // A null surface makes the codec write into buffers, which is how the buffer node reads
    // pixels.
    jobject surface = opaque->kind == AMC_NODE_SURFACE ? opaque->jsurface : nullptr;
    if (SDL_AMediaCodec_configure_surface(env, opaque->acodec, opaque->input_aformat, surface, nullptr, 0) !=
        SDL_AMEDIA_OK) {
        ALOGE("%s:configure_surface: failed\n", func_name);
        return -1;
    }
    if (SDL_AMediaCodec_start(opaque->acodec) != SDL_AMEDIA_OK) {
        ALOGE("%s:SDL_AMediaCodec_start: failed\n", func_name);
        return -1;
    }
    // Marks that no drain call has been made on this codec yet. The draining loop then polls
    // without waiting, and answer_first_output clears the mark and wakes the feeder.
    opaque->first_output_request.store(true);
    ALOGI("%s:new acodec: %p\n", func_name, (void *)opaque->acodec);
    // The video output learns of the codec only after a successful start, since it gives shown
    // buffers back to the codec set here.
    SDL_VoutAndroid_setAMediaCodec(opaque->weak_vout, opaque->acodec);
    return 0;
}

/* The early node: its codec exists (created by name), configure it once. */
int configure_codec_l(JNIEnv *env, FFPipenode *node, jobject jsurface)
{
    // Does for the early node what amc_create_codec does for others, the name copy and the codec
    // rules, because its codec was made before the stream parameters were known and the frame size
    // could not be set then.
    FFPipenode_Opaque *opaque = node->opaque;
    if (store_surface(env, opaque, jsurface) != 0)
        return -1;
    copy_codec_name(opaque->acodec_name, opaque->mcc.codec_name);
    apply_codec_rules(opaque);
    return configure_and_start_l(env, node, "configure_codec_l");
}

/* ---- picture making ---- */

int fill_picture_from_buffer(FFPipenode *node, AVFrame *frame, int *got_frame, int buffer_index, int acodec_serial,
                             SDL_AMediaCodecBufferInfo *info)
{
    FFPipenode_Opaque *opaque = node->opaque;
    // The proxy ties the buffer index to the serial of the codec it came from. A held buffer may
    // be turned into a picture some time after it was dequeued, so the serial is passed in and not
    // read again here.
    SDL_AMediaCodecBufferProxy *proxy =
        SDL_VoutAndroid_obtainBufferProxy(opaque->weak_vout, acodec_serial, buffer_index, info);
    if (!proxy) {
        *got_frame = 0;
        return -1;
    }
    // From here the frame carries the proxy. Whoever gives up the frame must call
    // amc_release_frame_proxy first, because av_frame_unref knows nothing of the proxy.
    frame->opaque = proxy;
    frame->width = opaque->frame_width;
    frame->height = opaque->frame_height;
    // The buffer node's hook chooses the format and may answer with a negative value, for which no
    // picture is made; the surface node has one fixed format.
    frame->format = opaque->hooks ? opaque->hooks->picture_format(node, frame) : PIX_FMT_AMC_SURFACE;
    if (frame->format < 0) {
        // No pixels to show: the buffer goes back unrendered.
        amc_release_frame_proxy(node, frame);
        *got_frame = 0;
        return -1;
    }
    frame->sample_aspect_ratio = opaque->codecpar->sample_aspect_ratio;
    // Microseconds back to stream units: 40000 in a 1/90000 time base gives 3600. A negative time
    // counts as unknown, and amc_output_buffer_pts applies the same rule with NaN.
    int64_t pts = av_rescale_q(info->presentationTimeUs, AV_TIME_BASE_Q, video_time_base(opaque));
    frame->pts = pts < 0 ? AV_NOPTS_VALUE : pts;
    *got_frame = 1;
    return 0;
}

/* An output buffer index >= 0: a picture of it, or through the reorder. */
void take_output_buffer(FFPipenode *node, AVFrame *frame, int *got_frame, ssize_t index,
                        SDL_AMediaCodecBufferInfo *info)
{
    FFPipenode_Opaque *opaque = node->opaque;
    int32_t serial = SDL_AMediaCodec_getSerial(opaque->acodec);
    // Both tests are needed: the capacity is set when the codec is made, the array only by
    // finish_node. Without the pair each buffer becomes a picture at once.
    if (opaque->n_buf_out <= 0 || !opaque->amc_buf_out) {
        fill_picture_from_buffer(node, frame, got_frame, (int)index, serial, info);
        return;
    }
    BufferedOutput incoming = {};
    incoming.buffer_index = (int32_t)index;
    incoming.acodec_serial = serial;
    incoming.buffer_info = *info;
    // The reorder compares seconds, and a time that is unknown enters as NaN.
    incoming.pts = amc_output_buffer_pts(node, info);
    BufferedOutput out = {};
    int step = amc_reorder_step(opaque->amc_buf_out, opaque->n_buf_out, &opaque->off_buf_out, &incoming, &out);
    if (step > 0) {
        // The picture is made from the buffer the reorder gave back, with that buffer's own index,
        // serial and info, which need not be those of the buffer just dequeued.
        fill_picture_from_buffer(node, frame, got_frame, out.buffer_index, out.acodec_serial, &out.buffer_info);
    } else if (step < 0 && !(info->flags & AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME)) {
        // A buffer that is refused has to go back to the codec here, as no proxy exists to return
        // it later. A fake frame stands for no codec buffer, so there is nothing to release. A
        // held buffer (step 0) stays with the codec client until a later step.
        SDL_AMediaCodec_releaseOutputBuffer(opaque->acodec, (size_t)index, false);
    }
}

/* The surface node's OUTPUT_FORMAT_CHANGED: replace the output format and
 * log what it says. */
void read_output_format_for_log(FFPipenode_Opaque *opaque, bool debug)
{
    // The values are needed only as room for the call; the log line it writes and the replaced
    // output format are the result.
    int32_t v[AMC_OUTPUT_FORMAT_VALUES];
    amc_replace_output_format_l(opaque, debug ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO,
                                "AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED", v);
}

// Counts codec output before the reorder and before late pictures are dropped, so the rate shows
// decoding speed, not the display rate.
void count_decoded(FFPipenode_Opaque *opaque)
{
    FFPlayer *ffp = opaque->ffp;
    ffp_stat_set_float(&ffp->stat.vdps, SDL_SpeedSamplerAdd(&opaque->sampler, 0, "vdps[MediaCodec]"));
}

/* Single-thread draining, without the codec mutex. */
int drain_output_buffer2_l(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *dequeue_count, AVFrame *frame,
                           int *got_frame)
{
    // A non-zero result means "drain again before feeding": the loop repeats the call after a
    // buffers or format change, while 0 lets it go on to the feeding step, with or without a
    // picture.
    FFPipenode_Opaque *opaque = node->opaque;
    *dequeue_count = 0;
    if (!env) {
        ALOGE("%s:create: SetupThreadEnv failed\n", "drain_output_buffer2_l");
        return -1;
    }
    // Without a codec there is nothing to drain, and 0 lets the loop reach the feeding step.
    if (!opaque->acodec)
        return 0;
    SDL_AMediaCodecBufferInfo info = {};
    ssize_t index = SDL_AMediaCodecFake_dequeueOutputBuffer(opaque->acodec, &info, timeout_us);
    if (index == AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED) {
        ALOGD("AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED\n");
        return -1;
    }
    if (index == AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED) {
        ALOGD("AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED\n");
        read_output_format_for_log(opaque, true);
        return -1;
    }
    if (index < 0)
        return 0;
    count_decoded(opaque);
    *dequeue_count = 1;
    take_output_buffer(node, frame, got_frame, index, &info);
    return 0;
}

/* ---- early frame drop ---- */

bool framedrop_on(FFPlayer *ffp, StreamState *is)
{
    // True for a positive framedrop whatever the master clock, for a negative one only while the
    // video is not the master clock, and never for zero.
    return ffp->framedrop > 0 || (ffp->framedrop && ffp_get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER);
}

/* True when the picture was dropped (its proxy released, frame unref'd). */
bool drop_late_picture(FFPipenode *node, AVFrame *frame, double pts)
{
    FFPipenode_Opaque *opaque = node->opaque;
    FFPlayer *ffp = opaque->ffp;
    StreamState *is = ffp->is;
    if (!framedrop_on(ffp, is))
        return false;
    // Counts the pictures considered for dropping, including those kept below; it is the divisor
    // of the drop rate.
    FFP_STAT_ADD(ffp->stat.decode_frame_count, 1);
    if (frame->pts == AV_NOPTS_VALUE)
        return false;
    // Negative when the picture is behind the master clock. Pts 2.00 against a clock of 2.10 gives
    // -0.10, a late picture. A difference of AV_NOSYNC_THRESHOLD or more in either direction is
    // taken as a clock that cannot be compared, and the picture is kept, as it is after a seek
    // while the serials differ or when no further packet is queued.
    double diff = pts - ffp_get_master_clock(is);
    if (isnan(diff) || fabs(diff) >= AV_NOSYNC_THRESHOLD || diff >= 0 ||
        decoder_serial(opaque) != clock_serial(&is->vidclk) ||
        ffp_packet_queue_nb_packets(opaque->decoder->queue) <= 0)
        return false;
    is->frame_drops_early++;
    is->continuous_frame_drops_early++;
    // Limits a run of drops so that the screen does not stand still. With framedrop 5, five late
    // pictures in a row are dropped; the sixth raises the count to 6, resets it and is shown.
    if (is->continuous_frame_drops_early > ffp->framedrop) {
        is->continuous_frame_drops_early = 0;
        return false;
    }
    int dropped = FFP_STAT_ADD(ffp->stat.drop_frame_count, 1) + 1;
    int considered = FFP_STAT_GET(ffp->stat.decode_frame_count);
    if (considered > 0)
        ffp_stat_set_float(&ffp->stat.drop_frame_rate, (float)dropped / (float)considered);
    // The proxy must go before the unref, which resets the frame's opaque pointer and would lose
    // the buffer.
    amc_release_frame_proxy(node, frame);
    av_frame_unref(frame);
    return true;
}

}  // namespace

// Last step for a drained frame: it is dropped as late or offered to the picture queue, and on
// return it is empty in both cases, ready for the next drain call. The caller must not touch its
// content afterwards.
void amc_queue_drained_picture(FFPipenode *node, AVFrame *frame, AVRational tb, AVRational frame_rate)
{
    FFPipenode_Opaque *opaque = node->opaque;
    // One frame's time in seconds is the inverted rate: 25/1 gives 0.04. A rate with a zero part,
    // such as the 0/1 default of RunSetup, gives a duration of 0.
    double duration =
        (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
    double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
    if (drop_late_picture(node, frame, pts))
        return;
    ffp_queue_picture(opaque->ffp, frame, frame->pkt_pos, decoder_serial(opaque), pts, duration);
    // A queued picture took the frame over (its opaque moved with it); one
    // that was not queued still holds its proxy here.
    amc_release_frame_proxy(node, frame);
    av_frame_unref(frame);
}

namespace {

/* ---- feeding ---- */

/* The flush of a flush packet or of the flush slot's request. */
void flush_codec(FFPipenode *node, bool locked)
{
    // Runs on the feeding thread, or on the single loop thread with locked false, where the codec
    // has no second user. The flag goes up before the lock so that amc_drain_lock waits and lets
    // this thread have the mutex; it comes down before the signal so that the woken drainer finds
    // it clear.
    FFPipenode_Opaque *opaque = node->opaque;
    opaque->flush_request.store(true);
    if (locked)
        SDL_LockMutex(opaque->acodec_mutex);
    // A codec that has received no input since its start or last flush has nothing to discard, so
    // a repeated flush request costs no codec call.
    if (opaque->acodec && SDL_AMediaCodec_isStarted(opaque->acodec) && opaque->input_packet_count > 0) {
        // Buffers already given to the video output are invalidated first, since their indices
        // mean nothing to the codec once it is flushed.
        SDL_VoutAndroid_invalidateAllBuffers(opaque->weak_vout);
        SDL_AMediaCodec_flush(opaque->acodec);
        opaque->input_packet_count = 0;
        // Held output buffers went back to the codec with the flush.
        opaque->off_buf_out = 0;
    }
    opaque->flush_request.store(false);
    if (locked) {
        SDL_CondSignal(opaque->acodec_cond);
        SDL_UnlockMutex(opaque->acodec_mutex);
    }
    // The decoder bookkeeping is reset even when the codec itself needed no flush: the
    // end-of-stream mark is removed and the predicted time returns to the start time.
    Decoder *d = opaque->decoder;
    __atomic_store_n(&d->finished, 0, __ATOMIC_RELEASE);
    d->next_pts = d->start_pts;
    d->next_pts_tb = d->start_pts_tb;
}

/* A temporary software decode of the working copy with new codec data: the
 * picture size it gives, and a rebuild when both dimensions changed. */
int handle_new_codec_data(FFPipenode *node, AVPacket *pkt, const uint8_t *data, size_t size)
{
    // Decodes one packet in software only to learn the picture size that goes with the new codec
    // data. The context and the frame are local and freed on each path; what remains is the
    // updated codecpar and the two rebuild flags. A negative result is an AVERROR and stops the
    // feeding step.
    FFPipenode_Opaque *opaque = node->opaque;
    // The codec of the player's own context is preferred; the lookup by codec id serves when that
    // context is absent or has none.
    const AVCodec *codec = opaque->decoder->avctx ? opaque->decoder->avctx->codec : nullptr;
    if (!codec)
        codec = avcodec_find_decoder(opaque->codecpar->codec_id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(ctx, opaque->codecpar);
    if (ret < 0) {
        avcodec_free_context(&ctx);
        return ret;
    }
    // avcodec_parameters_to_context made a copy of the old codec data, which has to be freed
    // before the pointer is replaced.
    av_freep(&ctx->extradata);
    ctx->extradata_size = 0;
    // libavcodec may read past the end of extradata, so the zeroed padding is required;
    // extradata_size counts only the real bytes.
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) {
        avcodec_free_context(&ctx);
        return AVERROR(ENOMEM);
    }
    memcpy(ctx->extradata, data, size);
    ctx->extradata_size = (int)size;
    AVDictionary *opts = nullptr;
    // Frame threading would hold back output by several packets, while this context gets just one.
    av_dict_set(&opts, "threads", "1", 0);
    ret = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        avcodec_free_context(&ctx);
        return ret;
    }
    AVFrame *frame = av_frame_alloc();
    if (!frame) {
        avcodec_free_context(&ctx);
        return AVERROR(ENOMEM);
    }
    int got = 0;
    ret = avcodec_send_packet(ctx, pkt);
    if (ret >= 0) {
        ret = avcodec_receive_frame(ctx, frame);
        // EAGAIN only says that one packet was not enough for a picture. That is no failure: the
        // context may already hold the size read from the headers, and it is used below in place
        // of the frame's.
        if (ret >= 0 || ret == AVERROR(EAGAIN)) {
            got = ret >= 0;
            ret = 0;
        }
    }
    if (ret >= 0) {
        int w = got ? frame->width : ctx->width;
        int h = got ? frame->height : ctx->height;
        if (w != opaque->codecpar->width && h != opaque->codecpar->height) {
            if (opaque->kind == AMC_NODE_BUFFER)
                ALOGE("video size change to w %d h%d\n", w, h);
            ALOGW("AV_PKT_DATA_NEW_EXTRADATA: %d x %d\n", w, h);
            SDL_LockMutex(opaque->acodec_mutex);
            // Changed under the codec mutex because the draining side reads codecpar, for the
            // sample aspect ratio, while it holds that mutex.
            avcodec_parameters_from_context(opaque->codecpar, ctx);
            SDL_UnlockMutex(opaque->acodec_mutex);
            // Both flags are read by rebuild_if_needed later in the same feeding step, so the
            // format and the codec are rebuilt before this packet reaches the codec. The first
            // flag also prevents the shortcut for an unchanged Surface.
            opaque->aformat_need_recreate.store(true);
            ffpipeline_set_surface_need_reconfigure_l(opaque->pipeline, true);
        }
    }
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ret;
}

/* A newly taken packet: new codec data, then length prefixes to start codes. */
int prepare_working_copy(FFPipenode *node)
{
    // The order matters: the software decode needs the packet with its length prefixes, as the new
    // codec data describes it, so it comes before the conversion rewrites those bytes.
    FFPipenode_Opaque *opaque = node->opaque;
    FFPlayer *ffp = opaque->ffp;
    AVPacket *pkt = &opaque->decoder->pkt_temp;
    const AVCodecID codec_id = opaque->codecpar->codec_id;
    if (ffp->mediacodec_handle_resolution_change && codec_id == AV_CODEC_ID_H264) {
        const uint8_t *data = nullptr;
        size_t size = 0;
        if (opaque->hooks && opaque->hooks->select_new_codec_data) {
            opaque->hooks->select_new_codec_data(node, pkt, &data, &size);
        } else {
            int sd_size = 0;
            data = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sd_size);
            size = data && sd_size > 0 ? (size_t)sd_size : 0;
        }
        if (data && size > 6) {
            int ret = handle_new_codec_data(node, pkt, data, size);
            if (ret < 0)
                return ret;
        }
    }
    // nal_size comes from the last avcC or hvcC record converted by amc_recreate_format_l. With
    // 4-byte prefixes, 00 00 00 05 before a five-byte unit becomes 00 00 00 01, so the packet
    // keeps its length. A stream without such a record never sets it here.
    if ((codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC) && pkt->data && pkt->size > 0)
        convert_h264_stream_to_start_codes(pkt->data, (size_t)pkt->size, opaque->nal_size, &opaque->convert_state);
    return 0;
}

/* Takes the next packet of the current serial, carrying out
 * flushes. 0, or negative to stop feeding. */
int take_packet(FFPipenode *node, bool single_thread)
{
    FFPipenode_Opaque *opaque = node->opaque;
    Decoder *d = opaque->decoder;
    // The conversion state counts within one packet, so a rest from an earlier packet would shift
    // the search for prefixes in this one.
    opaque->convert_state = H264ConvertState{};
    AVPacket pkt;
    av_init_packet(&pkt);
    pkt.data = nullptr;
    pkt.size = 0;
    for (;;) {
        // Tells whoever waits on the empty queue that more packets are wanted, before this thread
        // may block in the get.
        if (ffp_packet_queue_nb_packets(d->queue) == 0)
            SDL_CondSignal(d->empty_queue_cond);
        // "ff_video_dec" reads the serial (atomically) while this thread
        // takes packets: the queue writes a copy, stored here atomically.
        int serial = d->pkt_serial;
        int got = ffp_packet_queue_get_or_buffering(opaque->ffp, d->queue, &pkt, &serial, &d->finished);
        __atomic_store_n(&d->pkt_serial, serial, __ATOMIC_RELEASE);
        if (got < 0)
            return -1;
        bool flush_packet = ffp_is_flush_packet(&pkt) != 0;
        // A request set by func_flush is carried out here, when the next packet arrives. A flush
        // packet ends with the same call but goes no further, while an ordinary packet goes on to
        // the codec after the flush.
        if (flush_packet || opaque->flush_request.load())
            flush_codec(node, !single_thread);
        if (flush_packet)
            continue;
        // A packet queued before a seek carries an older serial: if the queue is at 3 and the
        // packet at 2, it is discarded and the next one taken.
        if (ffp_packet_queue_serial(d->queue) != d->pkt_serial) {
            av_packet_unref(&pkt);
            continue;
        }
        break;
    }
    // d->pkt owns the data. pkt_temp is a plain copy whose data pointer and size move forward as
    // the codec takes bytes, so it must not be unreferenced itself; the old packet is released
    // before the new one moves in.
    av_packet_unref(&d->pkt);
    av_packet_move_ref(&d->pkt, &pkt);
    d->pkt_temp = d->pkt;
    d->packet_pending = 1;
    return prepare_working_copy(node);
}

/* A rebuild after a Surface change or new codec data. 1 to go on
 * with the packet, 0 to return 0 at once, negative to stop feeding. */
int rebuild_if_needed(JNIEnv *env, FFPipenode *node, bool single_thread, const char *func_name)
{
    // The caller's packet is not touched: with 0 it stays pending and is tried again on the next
    // step.
    FFPipenode_Opaque *opaque = node->opaque;
    if (!ffpipeline_is_surface_need_reconfigure_l(opaque->pipeline))
        return 1;
    jobject new_surface = nullptr;
    ffpipeline_lock_surface(opaque->pipeline);
    // The flag is cleared and the Surface fetched under one lock, so a change made under that lock
    // afterwards sets the flag again and is picked up by the next step.
    ffpipeline_set_surface_need_reconfigure_l(opaque->pipeline, false);
    if (opaque->kind == AMC_NODE_SURFACE)
        new_surface = ffpipeline_get_surface_as_global_ref_l(env, opaque->pipeline);
    ffpipeline_unlock_surface(opaque->pipeline);

    // Two global references to one Surface can differ as pointers, hence IsSameObject. Two nulls
    // also count as the same. With a new format pending the codec must be rebuilt even on an
    // unchanged Surface.
    if (opaque->kind == AMC_NODE_SURFACE && !opaque->aformat_need_recreate.load() &&
        (new_surface == opaque->jsurface ||
         (new_surface && opaque->jsurface && env->IsSameObject(new_surface, opaque->jsurface)))) {
        ALOGI("%s: same surface, reuse previous surface\n", func_name);
        Z2B_DeleteGlobalRef__p(env, &new_surface);
        // The Surface change on the way cleared the video output's codec:
        // without it again, no shown buffer would go back to the codec.
        SDL_VoutAndroid_setAMediaCodec(opaque->weak_vout, opaque->acodec);
        return 1;
    }
    // Avoids building a codec for a player that is stopping; -2 ends the feeding step.
    if (single_thread && is_aborted(opaque)) {
        Z2B_DeleteGlobalRef__p(env, &new_surface);
        return -2;
    }
    // The draining side reads the formats and the codec under the codec
    // mutex: the format rebuild runs under it as well.
    if (!single_thread) {
        // Raised before the lock for the same reason as the flush request: the drainer takes the
        // mutex in a tight loop and gives way only when it sees a request.
        opaque->rebuild_request.store(true);
        SDL_LockMutex(opaque->acodec_mutex);
    }
    int ret = 0;
    // The format comes before the codec because configuring reads input_aformat and the codec
    // rules read the rotation. On failure the flag stays set and the codec is left as it was.
    if (opaque->aformat_need_recreate.load()) {
        ALOGI("%s: recreate aformat\n", func_name);
        ret = amc_recreate_format_l(env, node);
        if (ret)
            ALOGE("amc: recreate_format_l failed\n");
        else
            opaque->aformat_need_recreate.store(false);
    }
    const bool format_failed = ret != 0;
    if (!format_failed)
        ret = amc_reconfigure_codec_l(env, node, new_surface);
    if (!single_thread) {
        // Cleared while the mutex is still held, so a drainer woken by the signal does not see a
        // request that is already done.
        opaque->rebuild_request.store(false);
        SDL_CondSignal(opaque->acodec_cond);
        SDL_UnlockMutex(opaque->acodec_mutex);
    }
    if (format_failed) {
        Z2B_DeleteGlobalRef__p(env, &new_surface);
        return ret;
    }
    // The node made its own reference inside amc_reconfigure_codec_l, so the one fetched above is
    // released whatever the result.
    Z2B_DeleteGlobalRef__p(env, &new_surface);
    if (ret != 0) {
        ALOGE("%s: reconfigure_codec failed\n", func_name);
        return 0;
    }
    // Here the same thread drains and feeds, so waiting for a first drain call would wait for
    // itself.
    if (single_thread)
        return (is_aborted(opaque) || opaque->flush_request.load()) ? 0 : 1;
    // Holds back input until the draining thread has called the new codec once. The codec mutex
    // had to be released before this, as that drain call needs it. The wait is repeated in short
    // pieces because an abort or a flush request does not signal this condition.
    SDL_LockMutex(opaque->first_output_mutex);
    while (!is_aborted(opaque) && !opaque->rebuild_request.load() && !opaque->flush_request.load() &&
           opaque->first_output_request.load())
        SDL_CondWaitTimeout(opaque->first_output_cond, opaque->first_output_mutex, kRequestWaitMs);
    SDL_UnlockMutex(opaque->first_output_mutex);
    if (is_aborted(opaque) || opaque->rebuild_request.load() || opaque->flush_request.load())
        return 0;
    return 1;
}

/* One feeding step (feed_input_buffer, or feed_input_buffer2 with
 * single_thread). */
int feed_step(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *enqueue_count, bool single_thread)
{
    // Moves at most one input buffer into the codec. 0 means go on, also when nothing could be
    // queued; a negative value ends the feeder thread.
    FFPipenode_Opaque *opaque = node->opaque;
    Decoder *d = opaque->decoder;
    const char *func_name = single_thread ? "feed_input_buffer2" : "feed_input_buffer";
    *enqueue_count = 0;
    if (is_aborted(opaque))
        return single_thread ? -2 : 0;

    // A packet stays pending when no input buffer was free or when only a part of it fitted. It is
    // used again unless the queue's serial has moved on, which makes it stale.
    if (!d->packet_pending || ffp_packet_queue_serial(d->queue) != d->pkt_serial) {
        int ret = take_packet(node, single_thread);
        if (ret < 0)
            return ret;
    }

    AVPacket *pkt = &d->pkt_temp;
    ssize_t copied = 0;
    // A packet without data marks the end of the stream: the codec is left alone and only the
    // finished mark below is set.
    if (pkt->data) {
        int rebuilt = rebuild_if_needed(env, node, single_thread, func_name);
        if (rebuilt <= 0)
            return rebuilt;
        if (!opaque->acodec)
            return -1;

        uint32_t queue_flags = 0;
        ssize_t index = SDL_AMediaCodec_dequeueInputBuffer(opaque->acodec, timeout_us);
        if (index < 0) {
            // With valid input buffers a negative index just means none is free, and the packet
            // waits. Otherwise it is queued as a fake frame and counted as wholly consumed, so the
            // queue keeps moving while no real codec takes input.
            if (SDL_AMediaCodec_isInputBuffersValid(opaque->acodec))
                return 0;
            queue_flags = AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME;
            copied = pkt->size;
        } else {
            // A real input buffer was obtained, so the codec works again and queued fake frames
            // are flushed before real data goes in.
            SDL_AMediaCodecFake_flushFakeFrames(opaque->acodec);
            copied = SDL_AMediaCodec_writeInputData(opaque->acodec, (size_t)index, pkt->data, (size_t)pkt->size);
            if (copied <= 0) {
                ALOGE("%s: SDL_AMediaCodec_getInputBuffer failed\n", func_name);
                return -1;
            }
        }

        // The presentation time is preferred, the decoding time stands in for it. A negative
        // value, which includes AV_NOPTS_VALUE, becomes 0 because the codec takes an unsigned
        // time. A pts of 3600 in a 1/90000 time base is sent as 40000.
        int64_t time = pkt->pts;
        if (time == AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE)
            time = pkt->dts;
        int64_t time_us = time < 0 ? 0 : av_rescale_q(time, video_time_base(opaque), kMicroseconds);
        if (SDL_AMediaCodec_queueInputBuffer(opaque->acodec, (size_t)index, 0, (size_t)copied, (uint64_t)time_us,
                                             queue_flags) != SDL_AMEDIA_OK) {
            ALOGE("%s: SDL_AMediaCodec_getInputBuffer failed\n", func_name);
            return -1;
        }
        // Lets flush_codec tell a codec that has had input from one that has not.
        opaque->input_packet_count++;
        ++*enqueue_count;
    }

    pkt->pts = AV_NOPTS_VALUE;
    pkt->dts = AV_NOPTS_VALUE;
    if (pkt->data) {
        // The codec may take less than the whole packet: with 4096 of 5000 bytes written, the
        // remaining 904 stay pending for the next step.
        pkt->data += copied;
        pkt->size -= (int)copied;
        if (pkt->size <= 0)
            d->packet_pending = 0;
    } else {
        d->packet_pending = 0;
        // Storing the serial, not just a true value, ties the end mark to this run of packets, so
        // it does not match the serial that follows a seek.
        __atomic_store_n(&d->finished, d->pkt_serial, __ATOMIC_RELEASE);
    }
    return 0;
}

// Feeder thread of func_run_sync. It sets up a JNIEnv of its own, since one is valid only on its
// own thread, and runs until the queue or the node is aborted or a step returns non-zero.
int enqueue_thread_func(void *arg)
{
    FFPipenode *node = static_cast<FFPipenode *>(arg);
    FFPipenode_Opaque *opaque = node->opaque;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s: SetupThreadEnv failed\n", "enqueue_thread_func");
        return -1;
    }
    int ret = 0;
    while (!is_aborted(opaque) && !opaque->abort_request.load()) {
        int count = 0;
        ret = amc_feed_input_buffer(env, node, kFeedTimeoutUs, &count);
        if (ret != 0)
            break;
    }
    if (opaque->acodec)
        SDL_AMediaCodecFake_abort(opaque->acodec);
    ALOGI("MediaCodec: %s: exit: %d", "enqueue_thread_func", ret);
    return ret;
}

/* ---- run loops ---- */

struct RunSetup {
    // What a draining loop needs for its whole run. env belongs to the thread that called
    // run_setup. The one frame is reused for each picture and freed by the loop. The defaults hold
    // when there is no stream: microsecond times and an unknown rate.
    JNIEnv *env = nullptr;
    AVFrame *frame = nullptr;
    AVRational tb = {1, AV_TIME_BASE};
    AVRational frame_rate = {0, 1};
};

// Reads time base and frame rate once for the run. The frame is allocated last, so a failure
// leaves the caller nothing to free.
int run_setup(FFPipenode *node, const char *func_name, RunSetup *run)
{
    FFPipenode_Opaque *opaque = node->opaque;
    StreamState *is = opaque->ffp->is;
    AVStream *st = is ? __atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE) : nullptr;
    if (st) {
        run->tb = st->time_base;
        run->frame_rate = av_guess_frame_rate(is->ic, st, nullptr);
    }
    if (SDL_JNI_SetupThreadEnv(&run->env) != 0) {
        ALOGE("%s: SetupThreadEnv failed\n", func_name);
        return -1;
    }
    run->frame = av_frame_alloc();
    return run->frame ? 0 : -1;
}

// Capacity and fill are cleared together with the array, so no count describes memory that is
// gone. Held entries are plain records; their buffers belong to the codec, which is stopped
// afterwards.
void free_buffered_output(FFPipenode_Opaque *opaque)
{
    if (opaque->amc_buf_out) {
        av_freep(&opaque->amc_buf_out);
        opaque->n_buf_out = 0;
        opaque->off_buf_out = 0;
    }
}

/* After the first drain call on a (re)built codec: wake the feeder. */
void answer_first_output(FFPipenode_Opaque *opaque)
{
    // The first test avoids the mutex on ordinary rounds. The flag itself is cleared under the
    // mutex the feeder holds between its test and its wait, so the signal cannot fall into that
    // gap.
    if (!opaque->first_output_request.load())
        return;
    SDL_LockMutex(opaque->first_output_mutex);
    opaque->first_output_request.store(false);
    SDL_CondSignal(opaque->first_output_cond);
    SDL_UnlockMutex(opaque->first_output_mutex);
}

// Two-thread run: this thread drains while the feeder it starts fills the codec. The end follows a
// fixed order: abort, join the feeder, free the reorder, invalidate the output's buffers, stop the
// codec and drop the reference.
int func_run_sync(FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    RunSetup run;
    if (run_setup(node, "func_run_sync", &run) != 0)
        return -1;
    int ret = 0;
    opaque->enqueue_thread =
        SDL_CreateThreadEx(&opaque->_enqueue_thread, enqueue_thread_func, node, "amediacodec_input_thread");
    if (!opaque->enqueue_thread) {
        ALOGE("%s: SDL_CreateThreadEx failed\n", "func_run_sync");
        ret = -1;
    }
    // The buffer node keeps the codec mutex until the picture is queued, so the feeder cannot
    // flush or rebuild the codec while the frame still depends on its output buffer. The surface
    // node unlocks as soon as the drain call returns.
    const bool queue_locked = opaque->kind == AMC_NODE_BUFFER;
    while (ret == 0 && !is_aborted(opaque)) {
        // After a rebuild the feeder is waiting for the first drain call, so that call does not
        // block.
        int64_t timeout_us = opaque->first_output_request.load() ? 0 : kDrainTimeoutUs;
        int got = 0, count = 0;
        amc_drain_lock(node);
        int drained = amc_drain_output_buffer_l(run.env, node, timeout_us, &count, run.frame, &got);
        if (!queue_locked)
            SDL_UnlockMutex(opaque->acodec_mutex);
        answer_first_output(opaque);
        // The drain reports non-zero only for an aborted queue, so this is the way out. A picture
        // made in the same call is released unrendered.
        if (drained != 0) {
            ret = -1;
            if (got)
                amc_release_frame_proxy(node, run.frame);
            av_frame_unref(run.frame);
        } else if (got) {
            amc_queue_drained_picture(node, run.frame, run.tb, run.frame_rate);
        }
        if (queue_locked)
            SDL_UnlockMutex(opaque->acodec_mutex);
    }

    av_frame_free(&run.frame);
    // Stops a feeder whose packet queue is not aborted. It must be set before the join, which
    // would otherwise not return.
    opaque->abort_request.store(true);
    if (opaque->enqueue_thread) {
        // From here no other thread of this node uses the codec or the reorder, which the steps
        // below rely on when they free and stop them.
        SDL_WaitThread(opaque->enqueue_thread, nullptr);
        opaque->enqueue_thread = nullptr;
    }
    if (opaque->acodec)
        SDL_AMediaCodecFake_abort(opaque->acodec);
    free_buffered_output(opaque);
    if (opaque->acodec) {
        SDL_VoutAndroid_invalidateAllBuffers(opaque->weak_vout);
        // The empty pair passes only once no other thread holds the codec mutex, so the stop does
        // not start while someone is still inside it.
        SDL_LockMutex(opaque->acodec_mutex);
        SDL_UnlockMutex(opaque->acodec_mutex);
    }
    if (opaque->acodec)
        SDL_AMediaCodec_stop(opaque->acodec);
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    ALOGI("MediaCodec: %s: exit: %d", "func_run_sync", ret);
    return ret;
}

// One-thread run: each round drains at most one picture, then makes one feeding step. Since
// flushes and rebuilds happen in that step on the same thread, the codec mutex is not needed
// around the drain.
int func_run_sync_loop(FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    RunSetup run;
    if (run_setup(node, "func_run_sync_loop", &run) != 0)
        return -1;
    while (!is_aborted(opaque)) {
        for (;;) {
            int got = 0, count = 0;
            int drained = drain_output_buffer2_l(run.env, node, kSyncStepTimeoutUs, &count, run.frame, &got);
            // Tested before the result is used, so a picture that arrives during an abort is given
            // back and not queued.
            if (is_aborted(opaque)) {
                if (got)
                    amc_release_frame_proxy(node, run.frame);
                av_frame_unref(run.frame);
                break;
            }
            if (drained != 0) {
                if (got)
                    amc_release_frame_proxy(node, run.frame);
                av_frame_unref(run.frame);
                // The output format or buffers changed; drain again at once, so that a ready
                // picture is not delayed by a feeding step.
                continue;
            }
            if (got)
                amc_queue_drained_picture(node, run.frame, run.tb, run.frame_rate);
            break;
        }
        int count = 0;
        feed_step(run.env, node, kSyncStepTimeoutUs, &count, true);
    }
    av_frame_free(&run.frame);
    opaque->abort_request.store(true);
    free_buffered_output(opaque);
    if (opaque->acodec) {
        SDL_VoutAndroid_invalidateAllBuffers(opaque->weak_vout);
        SDL_AMediaCodec_stop(opaque->acodec);
    }
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    ALOGI("MediaCodec: %s: exit: %d", "func_run_sync_loop", 0);
    return 0;
}

// Only leaves a request, so it can be called from another thread; the feeding side does the flush
// in take_packet, where it can lock the codec properly.
int func_flush(FFPipenode *node)
{
    if (!node || !node->opaque)
        return -1;
    node->opaque->flush_request.store(true);
    return 0;
}

// Also serves nodes whose creation stopped midway, so some of the slots may be unset. The run loop
// must have ended, as the mutexes and conditions are destroyed first.
void func_destroy(FFPipenode *node)
{
    if (!node || !node->opaque)
        return;
    FFPipenode_Opaque *opaque = node->opaque;
    SDL_DestroyCondP(&opaque->acodec_cond);
    SDL_DestroyMutexP(&opaque->acodec_mutex);
    SDL_DestroyCondP(&opaque->first_output_cond);
    SDL_DestroyMutexP(&opaque->first_output_mutex);
    SDL_DestroyCondP(&opaque->input_wait_cond);
    SDL_DestroyMutexP(&opaque->input_wait_mutex);
    SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
    SDL_AMediaFormat_deleteP(&opaque->input_aformat);
    SDL_AMediaFormat_deleteP(&opaque->output_aformat);
    avcodec_parameters_free(&opaque->codecpar);
    av_freep(&opaque->amc_buf_out);
    JNIEnv *env = nullptr;
    // Deleting the global reference needs a JNIEnv for the calling thread, so it comes last and
    // the native parts are freed even when none can be had.
    if (SDL_JNI_SetupThreadEnv(&env) == 0)
        Z2B_DeleteGlobalRef__p(env, &opaque->jsurface);
}

/* The end of both creations: statistics, the reorder array, the
 * sampler. */
bool finish_node(FFPipenode_Opaque *opaque)
{
    // Runs after a codec was made, because it reads the codec name and the reorder capacity that
    // codec creation sets. False means the reorder array could not be allocated, and the caller
    // gives up the node.
    ffp_set_video_codec_info(opaque->ffp, "MediaCodec", opaque->acodec_name);
    FFP_STAT_SET(opaque->ffp->stat.vdec_type, 2);
    opaque->off_buf_out = 0;
    if (opaque->n_buf_out > 0) {
        opaque->amc_buf_out =
            static_cast<BufferedOutput *>(av_mallocz(sizeof(BufferedOutput) * (size_t)opaque->n_buf_out));
        if (!opaque->amc_buf_out)
            return false;
    }
    SDL_SpeedSamplerReset(&opaque->sampler);
    return true;
}

bool copy_codecpar_and_gate(FFPipenode_Opaque *opaque, const char *func_name)
{
    // A node from the early creation already has its parameters allocated; the others get them
    // here. The gate judges this copy, not the decoder context, and fills mcc with the MIME type
    // the format needs.
    if (!opaque->codecpar)
        opaque->codecpar = avcodec_parameters_alloc();
    if (!opaque->codecpar || !opaque->decoder->avctx ||
        avcodec_parameters_from_context(opaque->codecpar, opaque->decoder->avctx) < 0)
        return false;
    AmcGateOptions opts = gate_options(opaque->ffp);
    return amc_codec_gate(func_name, opaque->codecpar, &opts, &opaque->mcc);
}

}  // namespace

/* ---- shared steps ---- */

/* The start of both creations: the node with its slots and the pointers. */
FFPipenode *amc_node_alloc(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout, const AmcNodeHooks *hooks)
{
    // MediaCodec exists from API level 16 on.
    if (SDL_Android_GetApiLevel() <= 15 || !ffp || !ffp->is)
        return nullptr;
    FFPipenode *node = ffpipenode_alloc(sizeof(FFPipenode_Opaque));
    if (!node)
        return nullptr;
    FFPipenode_Opaque *opaque = node->opaque;
    opaque->ffp = ffp;
    opaque->pipeline = pipeline;
    // Points into the player's stream state and is not owned; the node must not outlive it.
    opaque->decoder = &ffp->is->viddec;
    opaque->weak_vout = vout;
    // The hooks alone decide the kind of node: with hooks it reads pixels from buffers, without
    // them it renders to a Surface.
    opaque->kind = hooks ? AMC_NODE_BUFFER : AMC_NODE_SURFACE;
    opaque->hooks = hooks;
    opaque->pixel_format = -1;
    node->func_destroy = func_destroy;
    node->func_flush = func_flush;
    // The one-thread loop is used only by a surface node with mediacodec_sync set; a node with
    // hooks gets the two-thread loop whatever the option says, since only that one calls the hooks
    // for output changes.
    node->func_run_sync = (hooks || !ffp->mediacodec_sync) ? func_run_sync : func_run_sync_loop;
    return node;
}

bool amc_create_locks(FFPipenode_Opaque *opaque)
{
    // Tries all six and checks them together; the ones that were made stay in the node for
    // func_destroy to free.
    opaque->acodec_mutex = SDL_CreateMutex();
    opaque->acodec_cond = SDL_CreateCond();
    opaque->first_output_mutex = SDL_CreateMutex();
    opaque->first_output_cond = SDL_CreateCond();
    opaque->input_wait_mutex = SDL_CreateMutex();
    opaque->input_wait_cond = SDL_CreateCond();
    return opaque->acodec_mutex && opaque->acodec_cond && opaque->first_output_mutex && opaque->first_output_cond &&
           opaque->input_wait_mutex && opaque->input_wait_cond;
}



bool amc_replace_output_format_l(FFPipenode_Opaque *opaque, int priority, const char *title,
                                 int32_t values[AMC_OUTPUT_FORMAT_VALUES])
{
    // Cleared first, so the values are defined even when the codec has no output format and the
    // call returns false.
    for (int i = 0; i < AMC_OUTPUT_FORMAT_VALUES; i++)
        values[i] = 0;
    SDL_AMediaFormat_deleteP(&opaque->output_aformat);
    opaque->output_aformat = SDL_AMediaCodec_getOutputFormat(opaque->acodec);
    if (!opaque->output_aformat)
        return false;
    // The order is a contract with the callers: index 0 is the width, 2 the colour format, 3 the
    // stride, 4 the slice height, 5 to 8 the crop edges. The log below uses the same positions.
    static const char *const keys[AMC_OUTPUT_FORMAT_VALUES] = {
        "width", "height", "color-format", "stride", "slice-height", "crop-left", "crop-top", "crop-right",
        "crop-bottom"};
    int32_t *v = values;
    for (int i = 0; i < AMC_OUTPUT_FORMAT_VALUES; i++)
        SDL_AMediaFormat_getInt32(opaque->output_aformat, keys[i], &v[i]);
    __android_log_print(priority, TAG,
                        "%s\n"
                        "    width-height: (%d x %d)\n"
                        "    color-format: (%s: 0x%x)\n"
                        "    stride:       (%d)\n"
                        "    slice-height: (%d)\n"
                        "    crop:         (%d, %d, %d, %d)\n",
                        title, v[0], v[1], SDL_AMediaCodec_getColorFormatName(v[2]), v[2], v[3], v[4], v[5], v[6],
                        v[7], v[8]);
    return true;
}

int amc_feed_input_buffer(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *enqueue_count)
{
    return feed_step(env, node, timeout_us, enqueue_count, false);
}

// Goes through stream units on purpose, so a buffer held by the reorder gets the same rounding as
// the pts later written to its frame.
double amc_output_buffer_pts(FFPipenode *node, const SDL_AMediaCodecBufferInfo *info)
{
    AVRational tb = video_time_base(node->opaque);
    int64_t pts = av_rescale_q(info->presentationTimeUs, AV_TIME_BASE_Q, tb);
    return pts < 0 ? NAN : pts * av_q2d(tb);
}

void amc_release_frame_proxy(FFPipenode *node, AVFrame *frame)
{
    SDL_AMediaCodecBufferProxy *proxy = static_cast<SDL_AMediaCodecBufferProxy *>(frame->opaque);
    // Cleared before the release, so a second call on the same frame does nothing.
    // amc_queue_drained_picture relies on this when the queue has taken the proxy along.
    frame->opaque = nullptr;
    if (proxy)
        SDL_VoutAndroid_releaseBufferProxyP(node->opaque->weak_vout, &proxy, false);
}

SDL_AMediaCodec *amc_create_codec(JNIEnv *env, FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    SDL_AMediaCodec *acodec = nullptr;
    // A surface node without a Surface gets the dummy codec. Since apply_codec_rules asks for a
    // new codec on each reconfiguration, the dummy is replaced by a real one when a Surface
    // arrives.
    if (opaque->kind == AMC_NODE_BUFFER || opaque->jsurface) {
        acodec = SDL_AMediaCodecJava_createByCodecName(env, opaque->mcc.codec_name);
        if (acodec)
            copy_codec_name(opaque->acodec_name, opaque->mcc.codec_name);
    } else {
        acodec = SDL_AMediaCodecDummy_create();
    }
    if (acodec)
        apply_codec_rules(opaque);
    return acodec;
}

// Builds the input format from codecpar and the MIME type found by the gate, and sets nal_size and
// the rotation on the way. In a running node the caller holds the codec mutex, as the draining
// side uses output_aformat.
int amc_recreate_format_l(JNIEnv *env, FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    FFPlayer *ffp = opaque->ffp;
    AVCodecParameters *par = opaque->codecpar;
    ALOGI("AMediaFormat: %s, %dx%d\n", opaque->mcc.mime_type, par->width, par->height);
    SDL_AMediaFormat_deleteP(&opaque->output_aformat);
    SDL_AMediaFormat_deleteP(&opaque->input_aformat);
    opaque->input_aformat = SDL_AMediaFormatJava_createVideoFormat(env, opaque->mcc.mime_type, par->width, par->height);
    if (!opaque->input_aformat)
        return -1;

    if (par->extradata && par->extradata_size > 0) {
        const uint8_t *ex = par->extradata;
        const size_t ex_size = (size_t)par->extradata_size;
        // An avcC record starts with the version byte 1, whereas data in start-code form begins
        // with zeros, such as 00 00 00 01, and is left out of the format.
        const bool avcc = par->codec_id == AV_CODEC_ID_H264 && ex[0] == 1;
        const bool hvcc = par->codec_id == AV_CODEC_ID_HEVC && ex_size > 3 && (ex[0] == 1 || ex[1] == 1);
        if (avcc || hvcc) {
            const size_t cap = ex_size + 20;
            uint8_t *buf = static_cast<uint8_t *>(av_mallocz(cap));
            if (!buf) {
                ALOGE("%s:sps_pps_buffer: alloc failed\n", "amc_recreate_format_l");
                return -1;
            }
            size_t len = 0;
            // The converter also reports the length of the prefixes in this stream's packets,
            // which prepare_working_copy needs; codec data and packets thus change form together.
            int r = avcc ? convert_sps_pps(ex, ex_size, buf, cap, &len, &opaque->nal_size)
                         : convert_hevc_nal_units(ex, ex_size, buf, cap, &len, &opaque->nal_size);
            if (r != 0) {
                ALOGE(avcc ? "%s:convert_sps_pps: failed\n" : "%s:convert_hevc_nal_units: failed\n",
                      "amc_recreate_format_l");
                av_free(buf);
                return -1;
            }
            SDL_AMediaFormat_setBuffer(opaque->input_aformat, "csd-0", buf, len);
            // Four bytes a line, never past the bytes written (the tail
            // line is padded with the zeroed bytes of the buffer, which has
            // 20 bytes of room past any conversion).
            for (size_t i = 0; i < len; i += 4) {
                uint8_t b[4] = {};
                memcpy(b, buf + i, len - i < 4 ? len - i : 4);
                ALOGE("csd-0[%d]: %02x%02x%02x%02x\n", (int)len, b[0], b[1], b[2], b[3]);
            }
            av_free(buf);
        } else if (par->codec_id == AV_CODEC_ID_MPEG4) {
            size_t len = 0;
            uint8_t *esds = amc_mpeg4_es_descriptor(ex, ex_size, par->bit_rate, &len);
            // A descriptor that cannot be made is no failure here: the format simply goes without
            // codec data.
            if (esds) {
                SDL_AMediaFormat_setBuffer(opaque->input_aformat, "csd-0", esds, len);
                av_free(esds);
            }
        } else {
            ALOGE("csd-0: naked\n");
        }
    } else {
        ALOGE("no buffer(%d)\n", par->extradata_size);
    }

    int rotate = ffp_get_video_rotate_degrees(ffp);
    // A codec writing into buffers turns nothing; the output turns them.
    if (opaque->kind == AMC_NODE_SURFACE && ffp->mediacodec_auto_rotate && rotate != 0 &&
        SDL_Android_GetApiLevel() > 20) {
        ALOGI("amc: rotate in decoder: %d\n", rotate);
        // Makes apply_codec_rules exchange width and height for 90 and 270 degrees. The player is
        // told 0 below because the pictures arrive already turned; the other branch passes the
        // angle on so that the output turns them.
        opaque->frame_rotate_degrees = rotate;
        SDL_AMediaFormat_setInt32(opaque->input_aformat, "rotation-degrees", rotate);
        ffp_post_msg2(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, 0);
    } else {
        ALOGI("amc: rotate notify: %d\n", rotate);
        ffp_post_msg2(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, rotate);
    }
    return 0;
}

// Brings the node to a started codec on the given Surface, from no codec, a fresh one or a running
// one. A running node's caller holds the codec mutex. The Surface is stored first, since
// amc_create_codec chooses between a real and a dummy codec by it.
int amc_reconfigure_codec_l(JNIEnv *env, FFPipenode *node, jobject jsurface)
{
    FFPipenode_Opaque *opaque = node->opaque;
    const char *func_name = "reconfigure_codec_l";
    if (opaque->kind == AMC_NODE_SURFACE && store_surface(env, opaque, jsurface) != 0)
        return -1;
    if (!opaque->acodec) {
        opaque->acodec = amc_create_codec(env, node);
        if (!opaque->acodec) {
            ALOGE("%s:open_video_decoder: create_codec failed\n", func_name);
            return -1;
        }
    }
    if (SDL_AMediaCodec_isConfigured(opaque->acodec)) {
        if (SDL_AMediaCodec_isStarted(opaque->acodec)) {
            // The video output must let go of its buffers before the stop, after which their
            // indices are no longer valid.
            SDL_VoutAndroid_invalidateAllBuffers(opaque->weak_vout);
            SDL_AMediaCodec_stop(opaque->acodec);
            // Held output buffers belong to the codec that stopped.
            opaque->off_buf_out = 0;
        }
        if (opaque->quirk_reconfigure_with_new_codec) {
            ALOGI("quirk: reconfigure with new codec");
            // The old codec is given up before the new one is made, because devices have few
            // hardware decoder instances. The output's codec is cleared as well, and
            // configure_and_start_l sets the new one after a successful start.
            SDL_AMediaCodec_decreaseReferenceP(&opaque->acodec);
            SDL_VoutAndroid_setAMediaCodec(opaque->weak_vout, nullptr);
            opaque->acodec = amc_create_codec(env, node);
            if (!opaque->acodec) {
                ALOGE("%s:open_video_decoder: create_codec failed\n", func_name);
                return -1;
            }
        }
    }
    return configure_and_start_l(env, node, func_name);
}

// Returns with the codec mutex held; the caller unlocks it. Waiting on the condition frees the
// mutex for a feeder that has a flush or rebuild to do, which the draining loop would otherwise
// keep taking back. It waits once, at most 100 ms, and goes on even if the request still stands.
void amc_drain_lock(FFPipenode *node)
{
    FFPipenode_Opaque *opaque = node->opaque;
    SDL_LockMutex(opaque->acodec_mutex);
    if (opaque->flush_request.load() || opaque->rebuild_request.load())
        SDL_CondWaitTimeout(opaque->acodec_cond, opaque->acodec_mutex, kRequestWaitMs);
}

// Called with the codec mutex held and returns with it held, though the error branch gives it up
// for a while. Problems of the codec are not reported as failures: only an aborted queue gives -1,
// so the loop lives on until the feeder has rebuilt the codec.
int amc_drain_output_buffer_l(JNIEnv *env, FFPipenode *node, int64_t timeout_us, int *dequeue_count,
                              AVFrame *frame, int *got_frame)
{
    FFPipenode_Opaque *opaque = node->opaque;
    *dequeue_count = 0;
    if (!env) {
        ALOGE("%s:create: SetupThreadEnv failed\n", "drain_output_buffer_l");
        return 0;
    }
    SDL_AMediaCodecBufferInfo info = {};
    ssize_t index = opaque->acodec ? SDL_AMediaCodecFake_dequeueOutputBuffer(opaque->acodec, &info, timeout_us)
                                   : AMEDIACODEC__UNKNOWN_ERROR;
    if (index == AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED) {
        ALOGI("AMEDIACODEC__INFO_OUTPUT_BUFFERS_CHANGED\n");
    } else if (index == AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED) {
        ALOGI("AMEDIACODEC__INFO_OUTPUT_FORMAT_CHANGED\n");
        if (opaque->hooks && opaque->hooks->output_format_changed)
            opaque->hooks->output_format_changed(env, node);
        else
            read_output_format_for_log(opaque, false);
    } else if (index == AMEDIACODEC__INFO_TRY_AGAIN_LATER) {
        // nothing yet
    } else if (index < 0) {
        // A failed codec, or none after a failed rebuild. The feeding side
        // may flush or rebuild meanwhile.
        SDL_UnlockMutex(opaque->acodec_mutex);
        // Up to one second of rest between attempts, on a mutex of its own, so a codec that keeps
        // failing does not make the loop spin.
        SDL_LockMutex(opaque->input_wait_mutex);
        SDL_CondWaitTimeout(opaque->input_wait_cond, opaque->input_wait_mutex, kDequeueErrorWaitMs);
        SDL_UnlockMutex(opaque->input_wait_mutex);
        SDL_LockMutex(opaque->acodec_mutex);
    } else {
        // Before the buffer is taken, because the picture format is asked from the hooks while the
        // picture is made.
        if (opaque->hooks && opaque->hooks->describe_output_buffer)
            opaque->hooks->describe_output_buffer(node, frame, index, &info);
        count_decoded(opaque);
        *dequeue_count = 1;
        take_output_buffer(node, frame, got_frame, index, &info);
    }
    return is_aborted(opaque) ? -1 : 0;
}

FFPipenode *amc_node_create(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout, const AmcNodeHooks *hooks,
                            const char *func_name)
{
    ALOGD("ffpipenode_create_video_decoder_from_android_mediacodec()\n");
    FFPipenode *node = amc_node_alloc(ffp, pipeline, vout, hooks);
    if (!node)
        return nullptr;
    FFPipenode_Opaque *opaque = node->opaque;
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialised
    // variable.
    JNIEnv *env = nullptr;
    jobject surface = nullptr;
    int ret = -1;
    if (!copy_codecpar_and_gate(opaque, func_name))
        goto fail;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s:create: SetupThreadEnv failed\n", func_name);
        goto fail;
    }
    if (!amc_create_locks(opaque)) {
        ALOGE("%s:open_video_decoder: SDL_CreateCond() failed\n", func_name);
        goto fail;
    }
    // Needs the MIME type from the gate, and comes before the codec is made because of the
    // rotation it records.
    if (amc_recreate_format_l(env, node) != 0) {
        ALOGE("amc: recreate_format_l failed\n");
        goto fail;
    }
    // Fills in the codec name, which the gate leaves alone; an empty name counts as no codec.
    if (!ffpipeline_select_mediacodec_l(pipeline, &opaque->mcc) || !opaque->mcc.codec_name[0]) {
        ALOGE("amc: no suitable codec\n");
        goto fail;
    }
    if (opaque->kind == AMC_NODE_SURFACE)
        surface = ffpipeline_get_surface_as_global_ref(env, pipeline);
    // For a buffer node the surface is still null here and is not stored. The node keeps a
    // reference of its own, so the local one is deleted whatever the result.
    ret = amc_reconfigure_codec_l(env, node, surface);
    Z2B_DeleteGlobalRef__p(env, &surface);
    if (ret != 0 || !finish_node(opaque))
        goto fail;
    return node;
fail:
    ffpipenode_free_p(&node);
    return nullptr;
}

extern "C" {

FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline,
                                                                    SDL_Vout *vout)
{
    return amc_node_create(ffp, pipeline, vout, nullptr, kCreateName);
}

// Early creation: makes the codec by the player's default name before the stream is known. There
// is no gate, format, Surface or start yet; the node can run only after
// ffpipenode_config_from_android_mediacodec has done those steps.
FFPipenode *ffpipenode_init_decoder_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout)
{
    FFPipenode *node = amc_node_alloc(ffp, pipeline, vout, nullptr);
    if (!node)
        return nullptr;
    FFPipenode_Opaque *opaque = node->opaque;
    JNIEnv *env = nullptr;
    const char *name = ffp->mediacodec_default_name ? ffp->mediacodec_default_name : "";
    if (!amc_create_locks(opaque)) {
        ALOGE("%s:open_video_decoder: SDL_CreateCond() failed\n", kInitName);
    } else if (!(opaque->codecpar = avcodec_parameters_alloc())) {
        // out of memory: the init-fail path below
    } else if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s:create: SetupThreadEnv failed\n", kInitName);
    } else {
        ALOGI("%s:use default mediacodec name: %s\n", kInitName, name);
        // A name that does not fit the codec name field is no codec name.
        if (strlen(name) < sizeof(opaque->mcc.codec_name)) {
            copy_codec_name(opaque->mcc.codec_name, name);
            opaque->acodec = SDL_AMediaCodecJava_createByCodecName(env, opaque->mcc.codec_name);
            if (opaque->acodec)
                return node;
        }
    }
    ALOGW("%s: init fail\n", kInitName);
    ffpipenode_free_p(&node);
    return nullptr;
}

int ffpipenode_config_from_android_mediacodec(FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout, FFPipenode *node)
{
    if (!node || !node->opaque || !ffp || !ffp->is)
        return -1;
    FFPipenode_Opaque *opaque = node->opaque;
    // Set again because the stream state may have been replaced since the node was made.
    opaque->decoder = &ffp->is->viddec;
    JNIEnv *env = nullptr;
    jobject surface = nullptr;
    int ret = -1;
    if (SDL_JNI_SetupThreadEnv(&env) != 0) {
        ALOGE("%s:create: SetupThreadEnv failed\n", kConfigName);
        goto fail;
    }
    if (!copy_codecpar_and_gate(opaque, kConfigName))
        goto fail;
    // The codec was created for the MIME type the player announced. If the opened stream turns out
    // to be another type, that codec cannot be used and the node is given up.
    if (!ffp->video_mime_type || strcmp(opaque->mcc.mime_type, ffp->video_mime_type) != 0) {
        ALOGW("amc: video_mime_type error opaque->mcc.mime_type = %s\n", opaque->mcc.mime_type);
        goto fail;
    }
    if (amc_recreate_format_l(env, node) != 0) {
        ALOGE("amc: recreate_format_l failed\n");
        goto fail;
    }
    surface = ffpipeline_get_surface_as_global_ref(env, pipeline);
    // The codec exists already, so it is configured directly; the path through
    // amc_reconfigure_codec_l is for later rebuilds.
    ret = configure_codec_l(env, node, surface);
    Z2B_DeleteGlobalRef__p(env, &surface);
    if (ret != 0 || !finish_node(opaque))
        goto fail;
    return 0;
fail:
    // The caller's pointer is cleared by its ffpipenode_free_p of the node
    // it holds; the node is freed here.
    ffpipenode_free(node);
    return -1;
}

}  // extern "C"
