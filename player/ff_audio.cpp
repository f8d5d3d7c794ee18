/*
 * Audio decoding ("ff_audio_dec") and the audio fill callback run by the
 * audio output's thread.
 */
#include "player/ff_audio.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include "android/audio/soundtouch_wrap.h"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffmsg_queue.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/ff_video.h"
#include "player/vyx_utils.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}


namespace {

constexpr const char *kTag = "VEZARAZA";

// Accurate seek: a frame ending more than this far from the target does
// not count as having reached it.
constexpr int64_t kAccurateSeekMaxDeviationUs = 1200000;
// The audio side waits for the video side while the last picture lies
// more than this before the audio frame's end.
constexpr int64_t kAccurateSeekVideoLagUs = 100000;
constexpr int kAccurateSeekPollMs = 20;

// "sync-av-start": audio waits at most this long for the first picture.
constexpr uint64_t kSyncAvStartHoldMs = 2000;
constexpr int kRenderWaitPollMs = 20;

// Live latency by rate.
constexpr int kLiveRateDelayTargetMs = 1000;
constexpr int kLiveRateMinQueueBytes = 51;
constexpr double kLiveRateBand = 0.1;
constexpr float kLiveRateFaster = 1.13f;
constexpr float kLiveRateSlower = 0.8f;

// A 5.1 input layout (FL FR FC LFE BL BR) whose centre mix is configurable.
constexpr int64_t kLayout5Point1 = 63;

template <typename T> T load(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> T load(const volatile T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T, typename V> void store(T *p, V v) { __atomic_store_n(p, (T)v, __ATOMIC_RELEASE); }
template <typename T, typename V> void store(volatile T *p, V v) { __atomic_store_n(p, (T)v, __ATOMIC_RELEASE); }

float load_float(const float *p)
{
    float v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}

double load_double(const double *p)
{
    double v;
    __atomic_load(p, &v, __ATOMIC_ACQUIRE);
    return v;
}

void store_double(double *p, double v) { __atomic_store(p, &v, __ATOMIC_RELEASE); }

int64_t now_ms() { return av_gettime_relative() / 1000; }

int aborting(StreamState *is) { return load(&is->abort_request); }

void post(FFPlayer *ffp, int what, int arg1 = 0, int arg2 = 0)
{
    ffp_post_msg3(ffp, what, arg1, arg2);
}

// The decoder's packet serial and the queue's serial change under the
// queue's mutex (the decoder takes packets, the read thread puts flushes).
void packet_serials(StreamState *is, int *decoder_serial, int *queue_serial)
{
    SDL_LockMutex(is->audioq.mutex);
    *decoder_serial = is->auddec.pkt_serial;
    *queue_serial = is->audioq.serial;
    SDL_UnlockMutex(is->audioq.mutex);
}

int audio_queue_bytes(StreamState *is)
{
    SDL_LockMutex(is->audioq.mutex);
    int size = is->audioq.size;
    SDL_UnlockMutex(is->audioq.mutex);
    return size;
}

/* ---------------------------------------------------------------------
 * Accurate seek, audio side
 */

enum class SeekVerdict {
    Queue,  // the frame goes to the sample queue
    Drop,   // the frame is released, the next one decoded
};

// Ends one accurate seek on the audio side: the video side is woken; the
// audio side either waits for it or, when it is done (or gone), reports
// the seek as complete.
void accurate_seek_finish(FFPlayer *ffp, StreamState *is, int64_t target, int complete_ms)
{
    is->drop_aframe_count = 0;
    SDL_LockMutex(is->accurate_seek_mutex);
    store(&is->audio_accurate_seek_req, 0);
    SDL_CondSignal(is->video_accurate_seek_cond);
    if (load(&is->video_accurate_seek_req) && target == load(&is->seek_pos) && !aborting(is))
        SDL_CondWaitTimeout(is->audio_accurate_seek_cond, is->accurate_seek_mutex,
                            (uint32_t)ffp->accurate_seek_timeout);
    else
        post(ffp, FFP_MSG_ACCURATE_SEEK_COMPLETE, complete_ms);
    SDL_UnlockMutex(is->accurate_seek_mutex);
}

SeekVerdict accurate_seek_audio(FFPlayer *ffp, StreamState *is, AVFrame *frame, AVRational tb)
{
    int64_t now = now_ms();
    bool failed = false;
    double end = 0.0;
    int64_t target = 0;

    if (frame->pts == AV_NOPTS_VALUE) {
        failed = true;
    } else {
        end = frame->pts * av_q2d(tb) + (double)frame->nb_samples / frame->sample_rate;
        int64_t end_us = (int64_t)(end * 1000000);
        store(&is->accurate_seek_aframe_pts, end_us);
        target = load(&is->seek_pos);
        int64_t deviation = llabs(end_us - target);

        if (end_us < target || deviation > kAccurateSeekMaxDeviationUs) {
            if (is->drop_aframe_count == 0) {
                SDL_LockMutex(is->accurate_seek_mutex);
                if (load(&is->accurate_seek_start_time) <= 0 &&
                    (is->video_stream < 0 || load(&is->video_accurate_seek_req))) {
                    store(&is->accurate_seek_start_time, now);
                    av_log(nullptr, AV_LOG_INFO,
                           "audio accurate_seek start, is->seek_pos=%lld, audio_clock=%lf, "
                           "is->accurate_seek_start_time = %lld\n",
                           (long long)target, end, (long long)now);
                }
                SDL_UnlockMutex(is->accurate_seek_mutex);
            }
            ++is->drop_aframe_count;

            while (load(&is->video_accurate_seek_req) && !aborting(is)) {
                int64_t vpts = load(&is->accurate_seek_vframe_pts);
                if (vpts - end_us > -kAccurateSeekVideoLagUs && vpts - target < 0)
                    break;
                av_usleep(kAccurateSeekPollMs * 1000);
                now = now_ms();
                if (now - load(&is->accurate_seek_start_time) > ffp->accurate_seek_timeout)
                    break;
            }

            if (!load(&is->video_accurate_seek_req) && is->video_stream >= 0 &&
                end_us > load(&is->accurate_seek_vframe_pts)) {
                failed = true;
            } else {
                now = now_ms();
                if (now - load(&is->accurate_seek_start_time) <= ffp->accurate_seek_timeout)
                    return SeekVerdict::Drop;
                failed = true;
            }
        } else {
            if (target != load(&is->seek_pos))
                return SeekVerdict::Queue;  // a newer seek: nothing to finish here
            av_log(nullptr, AV_LOG_INFO,
                   "audio accurate_seek is ok, is->drop_aframe_count=%d, audio_clock = %lf\n",
                   is->drop_aframe_count, end);
            accurate_seek_finish(ffp, is, target, (int)(end * 1000));
            if (target != load(&is->seek_pos) && !aborting(is)) {
                store(&is->audio_accurate_seek_req, 1);
                return SeekVerdict::Drop;
            }
        }
    }

    if (failed) {
        av_log(nullptr, AV_LOG_INFO,
               "audio accurate_seek is error, is->drop_aframe_count=%d, now = %lld, "
               "audio_clock = %lf\n",
               is->drop_aframe_count, (long long)now, end);
        accurate_seek_finish(ffp, is, target, frame->pts == AV_NOPTS_VALUE ? 0 : (int)(end * 1000));
    }
    store(&is->accurate_seek_start_time, 0);
    return SeekVerdict::Queue;
}

/* ---------------------------------------------------------------------
 * Chunks for the output
 */

// Whether audio waits for the first picture ("sync-av-start"): until the
// video decoder has decoded one, at most kSyncAvStartHoldMs after it began.
bool start_hold(FFPlayer *ffp, StreamState *is)
{
    if (!ffp->sync_av_start)
        return false;
    // The audio stream opens (and its output starts pulling) before the
    // video stream: until the read thread has opened them all, a video
    // stream may still come.
    if (__atomic_load_n(&is->show_mode, __ATOMIC_ACQUIRE) == SHOW_MODE_NONE)
        return true;
    if (!__atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE))
        return false;
    Decoder *vd = &is->viddec;
    if (load(&vd->first_frame_decoded) || load(&vd->finished) == load(&is->videoq.serial))
        return false;
    if (SDL_GetTickHR() - load(&vd->first_frame_decoded_time) <= kSyncAvStartHoldMs)
        return true;
    store(&vd->first_frame_decoded, 1);
    return false;
}

int make_resampler(FFPlayer *ffp, StreamState *is, const AVFrame *frame, int64_t layout)
{
    swr_free(&is->swr_ctx);
    is->swr_ctx = swr_alloc_set_opts(nullptr, is->audio_tgt.channel_layout, is->audio_tgt.fmt,
                                     is->audio_tgt.freq, layout, (AVSampleFormat)frame->format,
                                     frame->sample_rate, 0, nullptr);
    bool ok = is->swr_ctx != nullptr;
    if (ok) {
        AVDictionary *opts = nullptr;
        av_dict_copy(&opts, is->swr_opts, 0);
        if (layout == kLayout5Point1) {
            char value[64];
            snprintf(value, sizeof(value), "%.17g", ffp->preset_5_1_center_mix_level);
            av_dict_set(&opts, "center_mix_level", value, 0);
        }
        av_opt_set_dict(is->swr_ctx, &opts);
        av_dict_free(&opts);
        ok = swr_init(is->swr_ctx) >= 0;
    }
    if (!ok) {
        av_log(nullptr, AV_LOG_ERROR,
               "Cannot create sample rate converter for conversion of %d Hz %s %d channels to "
               "%d Hz %s %d channels!\n",
               frame->sample_rate, av_get_sample_fmt_name((AVSampleFormat)frame->format),
               frame->channels, is->audio_tgt.freq, av_get_sample_fmt_name(is->audio_tgt.fmt),
               is->audio_tgt.channels);
        swr_free(&is->swr_ctx);
        return -1;
    }
    is->audio_src.channel_layout = layout;
    is->audio_src.channels = frame->channels;
    is->audio_src.freq = frame->sample_rate;
    is->audio_src.fmt = (AVSampleFormat)frame->format;
    return 0;
}

// Converts the frame into the resample buffer: the bytes made, or < 0.
int resample(StreamState *is, const AVFrame *frame, int wanted, int *out_size)
{
    const int tgt_freq = is->audio_tgt.freq;
    int out_count = (int)((int64_t)wanted * tgt_freq / frame->sample_rate + 256);
    *out_size = av_samples_get_buffer_size(nullptr, is->audio_tgt.channels, out_count,
                                           is->audio_tgt.fmt, 0);
    if (*out_size < 0) {
        av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size() failed\n");
        return -1;
    }
    if (wanted != frame->nb_samples &&
        swr_set_compensation(is->swr_ctx,
                             (wanted - frame->nb_samples) * tgt_freq / frame->sample_rate,
                             wanted * tgt_freq / frame->sample_rate) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "swr_set_compensation() failed\n");
        return -1;
    }
    av_fast_malloc(&is->audio_buf1, &is->audio_buf1_size, (size_t)*out_size);
    if (!is->audio_buf1)
        return AVERROR(ENOMEM);
    uint8_t **out = &is->audio_buf1;
    const uint8_t **in = (const uint8_t **)frame->extended_data;
    int converted = swr_convert(is->swr_ctx, out, out_count, in, frame->nb_samples);
    if (converted < 0) {
        av_log(nullptr, AV_LOG_ERROR, "swr_convert() failed\n");
        return -1;
    }
    if (converted == out_count) {
        av_log(nullptr, AV_LOG_WARNING, "audio buffer is probably too small\n");
        if (swr_init(is->swr_ctx) < 0)
            swr_free(&is->swr_ctx);
    }
    return converted * is->audio_tgt.channels * av_get_bytes_per_sample(is->audio_tgt.fmt);
}

// Processed audio that SoundTouch may still hold from earlier input and
// hand out in one call, in seconds.
constexpr double kStretchHeldSeconds = 0.25;

// Rates the tempo processor can play (it refuses the others). Audio at any
// other rate (0, negative, NaN, out of range) plays unstretched, at rate 1.
bool stretchable(float rate)
{
    return rate >= VYX_SOUNDTOUCH_FACTOR_MIN && rate <= VYX_SOUNDTOUCH_FACTOR_MAX;
}

// Empties the tempo processor: what it held belongs to audio that is not to
// be played any more (an older serial, or audio from before the rate went
// back to 1).
void stretch_reset(StreamState *is)
{
    if (is->stretch_serial != -1 || is->stretch_frames_in)
        vyx_soundtouch_clear(is->handle);
    is->stretch_frames_in = 0;
    is->stretch_frames_out = 0;
    is->stretch_serial = -1;
}

// Source audio the tempo processor holds, in seconds: what went in minus
// what came out, each output frame standing for `rate` input frames. The
// processor keeps that mapping on average (within a few milliseconds, where
// it splices), whatever it holds as unprocessed input or ready output.
double stretch_held_seconds(const StreamState *is)
{
    double frames = (double)is->stretch_frames_in - is->stretch_frames_out;
    return frames > 0 && is->audio_tgt.freq > 0 ? frames / is->audio_tgt.freq : 0.0;
}

// Runs the resampled chunk through SoundTouch: the bytes of stretched
// audio now in the stretch buffer (0 while the processor collects input),
// or < 0 on failure.
//
// The processor hands out at most what the stretch buffer holds and keeps
// the rest for the next call. The buffer is sized for this chunk and the
// processor's usual backlog, stretched by the rate, so that at slow rates
// the surplus does not pile up inside the processor.
int stretch(StreamState *is, const AVFrame *frame, const uint8_t *src, int out_size, int translate_time,
            int chunk_size, float rate)
{
    const int bytes_per_sample = av_get_bytes_per_sample(is->audio_tgt.fmt);
    const int frame_bytes = bytes_per_sample * is->audio_tgt.channels;
    double held = kStretchHeldSeconds * frame->sample_rate * frame_bytes;
    double worst = (chunk_size + held) / (rate < 1.0f ? rate : 1.0f) + frame_bytes;
    size_t need = (size_t)out_size * (size_t)translate_time;
    if (worst > (double)need)
        need = (size_t)worst;
    if (need > INT_MAX)
        return -1;
    av_fast_malloc(&is->audio_new_buf, &is->audio_new_buf_size, need);
    if (!is->audio_new_buf)
        return AVERROR(ENOMEM);
    memcpy(is->audio_new_buf, src, (size_t)chunk_size);
    int capacity = (int)(is->audio_new_buf_size / 2);
    capacity -= capacity % is->audio_tgt.channels;
    int bytes = vyx_soundtouch_translate(is->handle, reinterpret_cast<short *>(is->audio_new_buf),
                                         rate, 1.0f / rate, chunk_size / 2, bytes_per_sample,
                                         is->audio_tgt.channels, frame->sample_rate, capacity);
    if (bytes < 0) {
        // Whether the input was taken is not known: start afresh.
        stretch_reset(is);
        return bytes;
    }
    is->stretch_frames_in += chunk_size / frame_bytes;
    is->stretch_frames_out += (double)(bytes / frame_bytes) * rate;
    return bytes;
}

}  // namespace

/* -------------------------------------------------------------------------
 * Decoder thread
 */

extern "C" int audio_decoder_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    StreamState *is = ffp->is;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return AVERROR(ENOMEM);
    store(&ffp->latency_probe_reset, 1);
    store_double(&ffp->latency_target, 0.0);

    int ret;
    do {
        ffp_audio_statistic_l(ffp);
        ret = decode_one_frame(ffp, &is->auddec, frame, nullptr);
        if (ret < 0)
            break;
        if (ret == 0)
            continue;

        AVRational tb = {1, frame->sample_rate};
        if (ffp->enable_accurate_seek && load(&is->audio_accurate_seek_req) && !load(&is->seek_req) &&
            accurate_seek_audio(ffp, is, frame, tb) == SeekVerdict::Drop) {
            av_frame_unref(frame);
            continue;
        }

        Frame *af = ffp_frame_queue_peek_writable(&is->sampq);
        if (!af)
            break;
        af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        af->pos = frame->pkt_pos;
        af->serial = is->auddec.pkt_serial;
        af->duration = av_q2d(AVRational{frame->nb_samples, frame->sample_rate});
        av_frame_move_ref(af->frame, frame);
        ffp_frame_queue_push(&is->sampq);
    } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);

    av_frame_free(&frame);
    return ret;
}

/* -------------------------------------------------------------------------
 * Fill callback
 */

extern "C" int audio_sample_correction(StreamState *is, int nb_samples)
{
    if (ffp_get_master_sync_type(is) == AV_SYNC_AUDIO_MASTER)
        return nb_samples;

    double diff = clock_get(&is->audclk) - ffp_get_master_clock(is);
    if (isnan(diff) || fabs(diff) >= AV_NOSYNC_THRESHOLD) {
        // Too far apart (or unknown): the difference accumulated so far
        // says nothing anymore.
        is->audio_diff_avg_count = 0;
        is->audio_diff_cum = 0;
        return nb_samples;
    }
    is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
    if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
        is->audio_diff_avg_count++;
        return nb_samples;
    }
    double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
    if (fabs(avg_diff) < is->audio_diff_threshold)
        return nb_samples;

    int wanted = nb_samples + (int)(diff * is->audio_src.freq);
    int min_nb = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
    int max_nb = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
    wanted = av_clip(wanted, min_nb, max_nb);
    av_log(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", diff, avg_diff,
           wanted - nb_samples, is->audio_clock, is->audio_diff_threshold);
    return wanted;
}

extern "C" int audio_next_chunk(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    if (load(&is->paused) || load(&is->step))
        return -1;
    if (start_hold(ffp, is))
        return -1;

    int translate_time = 1;
    Frame *af;
    int chunk_size;
    bool stretched = false;
    float rate = 1.0f;
    for (;;) {
        int queue_serial;
        do {
            af = frame_queue_wait_readable(&is->sampq);
            if (!af)
                return -1;
            frame_queue_advance(&is->sampq);
            queue_serial = ffp_packet_queue_serial(&is->audioq);
        } while (af->serial != queue_serial);

        AVFrame *frame = af->frame;
        int data_size = av_samples_get_buffer_size(nullptr, frame->channels, frame->nb_samples,
                                                   (AVSampleFormat)frame->format, 1);
        int64_t layout = (frame->channel_layout &&
                          frame->channels == av_get_channel_layout_nb_channels(frame->channel_layout))
                             ? (int64_t)frame->channel_layout
                             : av_get_default_channel_layout(frame->channels);
        int wanted = audio_sample_correction(is, frame->nb_samples);

        if (frame->format != is->audio_src.fmt || layout != is->audio_src.channel_layout ||
            frame->sample_rate != is->audio_src.freq ||
            (wanted != frame->nb_samples && !is->swr_ctx)) {
            if (make_resampler(ffp, is, frame, layout) < 0)
                return -1;
        }

        // Audio already in the output's format plays from the frame itself;
        // the rate applies to it all the same.
        int out_size = 0;
        if (!is->swr_ctx) {
            chunk_size = data_size;
            out_size = data_size;
            is->audio_buf = frame->data[0];
        } else {
            chunk_size = resample(is, frame, wanted, &out_size);
            if (chunk_size < 0)
                return chunk_size;
            is->audio_buf = is->audio_buf1;
        }

        rate = load_float(&ffp->pf_playback_rate);
        if (!ffp->soundtouch_enable || rate == 1.0f || !stretchable(rate) || aborting(is) ||
            !is->handle) {
            stretched = false;
            break;
        }
        // Time-stretch: the processor keeps what it cannot hand out yet;
        // with nothing ready, the next frame is fed to it.
        if (is->stretch_serial != af->serial) {
            stretch_reset(is);
            is->stretch_serial = af->serial;
        }
        int bytes = stretch(is, frame, is->audio_buf, out_size, translate_time, chunk_size, rate);
        if (bytes > 0) {
            is->audio_buf = is->audio_new_buf;
            chunk_size = bytes;
            stretched = true;
            break;
        }
        if (bytes < 0)
            return -1;
        translate_time++;
    }

    if (stretched) {
        is->audio_buf_held = stretch_held_seconds(is);
        is->audio_buf_rate = rate;
        is->audio_buf_stretched = 1;
    } else {
        // Audio that stayed in the processor is of no use once the rate is
        // back to 1: it would come out later, out of place.
        if (is->stretch_serial != -1)
            stretch_reset(is);
        is->audio_buf_held = 0.0;
        is->audio_buf_stretched = 0;
        // Without SoundTouch the rate, if any, is the output's to play; an
        // output that cannot change its rate plays at 1.
        const bool output_rate = !ffp->soundtouch_enable && ffp->aout &&
                                 ffp->aout->func_set_playback_rate && is->audio_output_rate > 0 &&
                                 isfinite(is->audio_output_rate);
        is->audio_buf_rate = output_rate ? is->audio_output_rate : 1.0;
    }

    is->audio_clock = isnan(af->pts) ? NAN : af->pts + (double)af->frame->nb_samples / af->frame->sample_rate;
    is->audio_clock_serial = af->serial;

    if (!is->auddec.first_frame_decoded) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "avcodec/Audio: first frame decoded\n");
        post(ffp, FFP_MSG_AUDIO_DECODED_START);
        store(&is->auddec.first_frame_decoded_time, SDL_GetTickHR());
        store(&is->auddec.first_frame_decoded, 1);
    }
    return chunk_size;
}

static double output_latency(FFPlayer *ffp)
{
    // A latency that is no time (negative, NaN, infinite) counts as none.
    double latency = SDL_AoutGetLatencySeconds(ffp->aout);
    return latency > 0 && isfinite(latency) ? latency : 0;
}

static bool output_reports_latency(FFPlayer *ffp)
{
    return ffp->aout && ffp->aout->func_get_latency_seconds;
}

// The source time heard at the moment this fill callback began, for the
// audio clock. The output buffer ends audio_buf_held before audio_clock (the
// rest is inside the tempo processor); its bytes not yet handed over and the
// bytes handed over in this pull come out of the output after its latency.
// An output that reports its latency reports what it held before this pull;
// the default latency (two hardware buffers) covers the pull itself. Byte
// and latency times of stretched audio are times of playing: each of their
// seconds is `rate` seconds of source. Bytes that the output itself plays
// faster or slower are source bytes: a second of them is a second of
// source, however long it takes to play.
static double audio_heard_pts(FFPlayer *ffp, StreamState *is, int pulled)
{
    double pending = is->audio_write_buf_size;
    if (output_reports_latency(ffp))
        pending += pulled;
    double scale = is->audio_buf_stretched && is->audio_buf_rate > 0 ? is->audio_buf_rate : 1.0;
    double ahead = pending / is->audio_tgt.bytes_per_sec + output_latency(ffp);
    return is->audio_clock - is->audio_buf_held - ahead * scale;
}

extern "C" void audio_output_callback(void *opaque, uint8_t *stream, int len)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(opaque);
    StreamState *is = ffp ? ffp->is : nullptr;
    if (!is) {
        memset(stream, 0, (size_t)len);
        return;
    }

    ffp->audio_callback_time = av_gettime_relative();

    if (__atomic_exchange_n(&ffp->pf_playback_rate_changed, 0, __ATOMIC_ACQ_REL) &&
        !ffp->soundtouch_enable) {
        is->audio_output_rate = load_float(&ffp->pf_playback_rate);
        SDL_AoutSetPlaybackRate(ffp->aout, is->audio_output_rate);
    }
    if (__atomic_exchange_n(&ffp->pf_playback_volume_changed, 0, __ATOMIC_ACQ_REL))
        SDL_AoutSetPlaybackVolume(ffp->aout, load_float(&ffp->pf_playback_volume));

    const int pulled = len;
    bool handed_audio = false;  // bytes of decoded audio, not stand-in silence
    const int frame_bytes = is->audio_tgt.frame_size > 0 ? is->audio_tgt.frame_size : 1;
    while (len > 0) {
        if (is->audio_buf_index >= (int)is->audio_buf_size) {
            int audio_size = audio_next_chunk(ffp);
            if (audio_size < 0) {
                is->audio_buf = nullptr;
                is->audio_buf_size = SDL_AUDIO_MIN_BUFFER_SIZE / frame_bytes * frame_bytes;
            } else {
                is->audio_buf_size = (unsigned)audio_size;
            }
            is->audio_buf_index = 0;
        }
        int decoder_serial, queue_serial;
        packet_serials(is, &decoder_serial, &queue_serial);
        if (decoder_serial != queue_serial) {
            // A seek (or a discontinuity) since this chunk was decoded.
            is->audio_buf_index = (int)is->audio_buf_size;
            memset(stream, 0, (size_t)len);
            SDL_AoutFlushAudio(ffp->aout);
            break;
        }
        int n = (int)is->audio_buf_size - is->audio_buf_index;
        if (n > len)
            n = len;
        const uint8_t *src = is->audio_buf ? is->audio_buf + is->audio_buf_index : nullptr;
        handed_audio |= src != nullptr;
        const int volume = load(&is->audio_volume);
        const int muted = load(&is->muted);
        if (__atomic_load_n(&ffp->nosound, __ATOMIC_ACQUIRE)) {
            memset(stream, 0, (size_t)n);
        } else if (!muted && src && volume == SDL_MIX_MAXVOLUME) {
            memcpy(stream, src, (size_t)n);
        } else {
            memset(stream, 0, (size_t)n);
            if (!muted && src)
                SDL_MixAudio(stream, src, (uint32_t)n, volume);
        }
        len -= n;
        stream += n;
        is->audio_buf_index += n;
    }

    is->audio_write_buf_size = (int)is->audio_buf_size - is->audio_buf_index;
    // When the sound handed over so far will have come out: what the output
    // held before this pull, then the pull itself.
    if (handed_audio && is->audio_tgt.bytes_per_sec > 0) {
        double ahead = output_latency(ffp);
        if (output_reports_latency(ffp))
            ahead += (double)pulled / is->audio_tgt.bytes_per_sec;
        store(&is->audio_heard_end_us, ffp->audio_callback_time + (int64_t)(ahead * 1000000.0));
    }

    if (!isnan(is->audio_clock)) {
        // Between updates the clock runs at the rate the audio plays at.
        if (is->audio_buf_rate > 0 && clock_speed(&is->audclk) != is->audio_buf_rate)
            clock_set_speed(&is->audclk, is->audio_buf_rate);
        clock_set_at(&is->audclk, audio_heard_pts(ffp, is, pulled), is->audio_clock_serial,
                     ffp->audio_callback_time / 1000000.0);
        clock_sync_to_slave(&is->extclk, &is->audclk);

        // Live latency: play a little faster or slower to stay near the
        // latency target that the video side measures.
        double latency_target = load_double(&ffp->latency_target);
        if (latency_target > 0 && ffp->multiplay && ffp->delay_ms > kLiveRateDelayTargetMs) {
            double m = clock_now() - load_double(&is->audclk.pts) - latency_target;
            float rate = 1.0f;
            if (audio_queue_bytes(is) >= kLiveRateMinQueueBytes) {
                if (m >= kLiveRateBand)
                    rate = kLiveRateFaster;
                else if (m <= -kLiveRateBand)
                    rate = kLiveRateSlower;
            }
            if (rate != load_float(&ffp->pf_playback_rate))
                ffp_set_playback_rate(ffp, rate);
        }
    }

    // Rendering starts with the first decoded audio: the silence played
    // while the start waits for the first picture does not count.
    if (handed_audio && !load(&ffp->first_audio_frame_rendered)) {
        store(&ffp->first_audio_frame_rendered, 1);
        post(ffp, FFP_MSG_AUDIO_RENDERING_START);
    }

    int seek_serial = is->audio_clock_serial;
    if (load(&is->latest_audio_seek_load_serial) == seek_serial &&
        __atomic_compare_exchange_n(&is->latest_audio_seek_load_serial, &seek_serial, -1, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        post(ffp, FFP_MSG_AUDIO_SEEK_RENDERING_START,
             ffp_get_master_sync_type(is) == AV_SYNC_AUDIO_MASTER ? 1 : 0);

    if (ffp->render_wait_start && !ffp->start_on_prepared) {
        // Held until playback is started.
        while (load(&is->pause_req) && !aborting(is))
            SDL_Delay(kRenderWaitPollMs);
    }
}

extern "C" void audio_output_pcm_callback(void *opaque, int channels, int sample_rate,
                                          const uint8_t *data, int size)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(opaque);
    void *opaque_host = ffp ? __atomic_load_n(&ffp->inject_opaque, __ATOMIC_ACQUIRE) : nullptr;
    if (!ffp || !data || size <= 0 || !opaque_host)
        return;
    VyxAudioOutputCallback cb = vyxav_get_audio_output_callback();
    if (cb)
        cb(opaque_host, channels, sample_rate, const_cast<uint8_t *>(data), size);
}

extern "C" void ffp_audio_release(StreamState *is)
{
    if (!is)
        return;
    swr_free(&is->swr_ctx);
    av_freep(&is->audio_buf1);
    is->audio_buf1_size = 0;
    av_freep(&is->audio_new_buf);
    is->audio_new_buf_size = 0;
    is->audio_buf = nullptr;
    stretch_reset(is);
}
