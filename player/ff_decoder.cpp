/*
 * Decoders and the one-frame decode step.
 */
#include "player/ff_decoder.h"

#include <errno.h>
#include <string.h>

#include "player/ff_clock.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_misc.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The decode-rate samplers log their rate only when asked to.
constexpr int kLogDecodeRate = 0;

// Moves the packet into d->pkt and leaves pkt blank, so the caller's later unref does nothing.
// d->pkt must be empty beforehand; decode_one_frame ensures this by taking a pending packet out
// before it sends anything.
void keep_pending(Decoder *d, AVPacket *pkt)
{
    d->packet_pending = 1;
    av_packet_move_ref(&d->pkt, pkt);
}

// Receives one frame from the codec, with the timestamps the presenting
// side expects. For subtitles the result of the last decode call stands.
int receive_frame(FFPlayer *ffp, Decoder *d, AVFrame *frame, int subtitle_result)
{
    int ret;
    switch (d->avctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
            ffp_stat_set_float(&ffp->stat.vdps, SDL_SpeedSamplerAdd(&ffp->vdps_sampler, kLogDecodeRate, "vdps[avcodec]"));
            frame->pts = frame->best_effort_timestamp;
        }
        return ret;
    case AVMEDIA_TYPE_AUDIO:
        ret = avcodec_receive_frame(d->avctx, frame);
        if (ret >= 0) {
            ffp_stat_set_float(&ffp->stat.adps, SDL_SpeedSamplerAdd(&ffp->adps_sampler, kLogDecodeRate, "adps[ffplay]"));
            // Audio pts are counted in samples, so adding nb_samples gives the start of the next
            // frame: at 48000 Hz, a frame at 96000 (2 s) with 1024 samples predicts 97024. The
            // prediction is used when a frame has no pts, and its time base is kept because the
            // sample rate may change.
            AVRational tb = {1, frame->sample_rate};
            if (frame->pts != AV_NOPTS_VALUE)
                frame->pts = av_rescale_q(frame->pts, d->avctx->pkt_timebase, tb);
            else if (d->next_pts != AV_NOPTS_VALUE)
                frame->pts = av_rescale_q(d->next_pts, d->next_pts_tb, tb);
            if (frame->pts != AV_NOPTS_VALUE) {
                d->next_pts = frame->pts + frame->nb_samples;
                d->next_pts_tb = tb;
            }
        }
        return ret;
    default:
        return subtitle_result;
    }
}

// Whether a video packet is so far behind the master clock, while the
// player lags and has plenty of video cached, that packets up to the next
// key frame are not worth decoding.
bool video_packet_is_late(FFPlayer *ffp, Decoder *d, const AVPacket *pkt)
{
    if (!ffp->framedrop || pkt->pts == AV_NOPTS_VALUE || !ffp->is)
        return false;
    // Written as negated comparisons so that a NaN difference counts as not late.
    if (!(ffp_stat_get_float(&ffp->stat.avdiff) < DECODER_SKIP_AVDIFF_SECONDS) ||
        !(FFP_STAT_GET(ffp->stat.video_cache.duration) > DECODER_SKIP_VIDEO_CACHE_MS))
        return false;
    // An invalid master clock makes diff NaN, the comparison below is then false, and the packet
    // is decoded.
    double diff = pkt->pts * av_q2d(d->avctx->pkt_timebase) - ffp_get_master_clock(ffp->is);
    return diff < DECODER_SKIP_LATE_SECONDS;
}

void send_packet(Decoder *d, AVPacket *pkt)
{
    // A full codec hands the packet back, and it is kept for the next round. After other errors
    // the caller's unref drops the packet and decoding goes on.
    if (avcodec_send_packet(d->avctx, pkt) == AVERROR(EAGAIN)) {
        av_log(d->avctx, AV_LOG_ERROR,
               "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
        keep_pending(d, pkt);
    }
}

}  // namespace

extern "C" void decoder_init(Decoder *d, AVCodecContext *avctx, PacketQueue *queue,
                             SDL_cond *empty_queue_cond)
{
    /* A decoder reopened by a stream selection is read meanwhile by the
     * other threads (finished, serial, first-frame fields): those are
     * reset atomically, the rest as plain fields. */
    memset(&d->pkt, 0, sizeof(d->pkt));
    memset(&d->pkt_temp, 0, sizeof(d->pkt_temp));
    d->queue = queue;
    // The decoder owns avctx from here on; decoder_destroy frees it.
    d->avctx = avctx;
    __atomic_store_n(&d->pkt_serial, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&d->finished, 0, __ATOMIC_RELEASE);
    d->packet_pending = 0;
    d->empty_queue_cond = empty_queue_cond;
    d->start_pts = AV_NOPTS_VALUE;
    d->start_pts_tb = AVRational{0, 0};
    d->next_pts = 0;
    d->next_pts_tb = AVRational{0, 0};
    d->decoder_tid = nullptr;
    memset(&d->_decoder_tid, 0, sizeof(d->_decoder_tid));
    memset(&d->decode_profiler, 0, sizeof(d->decode_profiler));
    __atomic_store_n(&d->first_frame_decoded_time, SDL_GetTickHR(), __ATOMIC_RELEASE);
    __atomic_store_n(&d->first_frame_decoded, 0, __ATOMIC_RELEASE);
    SDL_ProfilerReset(&d->decode_profiler, -1);
}

extern "C" int decoder_start(Decoder *d, SDL_ThreadFunction fn, FFPlayer *ffp, const char *name)
{
    // The queue is started before the thread exists, because decode_one_frame gives up with -1 as
    // soon as it sees an aborted queue.
    ffp_packet_queue_start(d->queue);
    d->decoder_tid = SDL_CreateThreadEx(&d->_decoder_tid, fn, ffp, name);
    if (!d->decoder_tid) {
        const char *err = SDL_GetError();
        av_log(nullptr, AV_LOG_ERROR, "SDL_CreateThread(): %s\n", err ? err : "thread not started");
        return AVERROR(ENOMEM);
    }
    return 0;
}

extern "C" void decoder_abort(Decoder *d, FrameQueue *fq)
{
    // The order matters: the abort comes before the wake-up, so a woken thread finds the queue
    // aborted, and the flush waits for the join, when the thread no longer takes packets. Call
    // this before decoder_destroy, since the thread uses the codec context.
    ffp_packet_queue_abort(d->queue);
    frame_queue_wake(fq);
    SDL_WaitThread(d->decoder_tid, nullptr);
    d->decoder_tid = nullptr;
    ffp_packet_queue_flush(d->queue);
}

extern "C" void decoder_destroy(Decoder *d)
{
    // Releases a packet that keep_pending may have left behind.
    av_packet_unref(&d->pkt);
    avcodec_free_context(&d->avctx);
}

// Returns 1 with a frame or subtitle, 0 at the end of the stream and -1 on abort or when no packet
// can be had. Each round first drains the codec, then feeds it one packet of the current serial.
extern "C" int decode_one_frame(FFPlayer *ffp, Decoder *d, AVFrame *frame, AVSubtitle *sub)
{
    int ret = AVERROR(EAGAIN);
    bool skip = false;

    for (;;) {
        // Once the queue's serial has moved on, what the codec still holds belongs to the old
        // position, so it is not received.
        if (ffp_packet_queue_serial(d->queue) == d->pkt_serial) {
            do {
                if (ffp_packet_queue_is_aborted(d->queue))
                    return -1;
                ret = receive_frame(ffp, d, frame, ret);
                if (ret == AVERROR_EOF) {
                    // Storing the serial rather than a plain flag ties the end to this run of
                    // packets. The flush lets the drained codec accept input again.
                    __atomic_store_n(&d->finished, d->pkt_serial, __ATOMIC_RELEASE);
                    avcodec_flush_buffers(d->avctx);
                    return 0;
                }
                if (ret >= 0)
                    return 1;
            } while (ret != AVERROR(EAGAIN));
        }

        AVPacket pkt;
        av_init_packet(&pkt);
        pkt.data = nullptr;
        pkt.size = 0;
        do {
            // Signalled before the call that may wait for a packet, so a thread waiting on this
            // condition can refill the queue.
            if (ffp_packet_queue_nb_packets(d->queue) == 0)
                SDL_CondSignal(d->empty_queue_cond);
            // A pending packet was taken earlier than those still queued, so it goes first to keep
            // decoding order. If the serial has changed meanwhile, the check below discards it.
            if (d->packet_pending) {
                av_packet_move_ref(&pkt, &d->pkt);
                d->packet_pending = 0;
            } else if (ffp_packet_queue_get_or_buffering(ffp, d->queue, &pkt, &d->pkt_serial,
                                                         &d->finished) < 0) {
                return -1;
            }
            if (ffp_packet_queue_serial(d->queue) == d->pkt_serial)
                break;
            av_packet_unref(&pkt);
        } while (true);

        // A flush packet marks a break in the stream: codec state, the finished mark and the
        // predicted pts from before it must not carry over.
        if (ffp_is_flush_packet(&pkt)) {
            avcodec_flush_buffers(d->avctx);
            __atomic_store_n(&d->finished, 0, __ATOMIC_RELEASE);
            d->next_pts = d->start_pts;
            d->next_pts_tb = d->start_pts_tb;
            ret = AVERROR(EAGAIN);
            continue;
        }

        switch (d->avctx->codec_type) {
        case AVMEDIA_TYPE_SUBTITLE: {
            int got_subtitle = 0;
            ret = avcodec_decode_subtitle2(d->avctx, sub, &got_subtitle, &pkt);
            if (ret < 0) {
                ret = AVERROR(EAGAIN);
            } else {
                // An empty packet drains delayed subtitles one at a time, so it is kept and sent
                // again until none comes out; the result then becomes AVERROR_EOF, which
                // receive_frame passes on at the top of the loop.
                if (got_subtitle && !pkt.data)
                    keep_pending(d, &pkt);
                ret = got_subtitle ? 0 : (pkt.data ? AVERROR(EAGAIN) : AVERROR_EOF);
            }
            break;
        }
        case AVMEDIA_TYPE_VIDEO:
            // Once set, skip lasts until this call returns, so later packets that depend on
            // dropped ones go too, even if they are not late themselves.
            if (!skip && video_packet_is_late(ffp, d, &pkt))
                skip = true;
            // The empty packet that drains the codec has no data and is never dropped here.
            if (pkt.data && pkt.size && skip && pkt.flags != AV_PKT_FLAG_KEY) {
                FFP_STAT_ADD(ffp->stat.drop_frame_count, 1);
                av_packet_unref(&pkt);
                ret = AVERROR(EAGAIN);
                continue;
            }
            send_packet(d, &pkt);
            ret = AVERROR(EAGAIN);
            break;
        default:
            send_packet(d, &pkt);
            ret = AVERROR(EAGAIN);
            break;
        }
        av_packet_unref(&pkt);
    }
}
