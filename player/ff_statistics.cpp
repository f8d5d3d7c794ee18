/*
 * Properties, statistics and codec information of the engine object.
 */
#include <android/log.h>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_stream.h"

extern "C" {

// Answers property queries by numeric id from the statistics in FFPlayer, derives the video's
// rotation, copies out the last shown picture and switches streams on and off. The cached bytes,
// packets and durations are as fresh as the last statistic pass, which copies them from the packet
// queues. A stream switch is a handshake over fields guarded by select_mutex: the caller posts a
// numbered request and waits, ffp_stream_select_serve carries it out and publishes the result, and
// select_state decides whether a request is refused, queued or run directly on the caller's
// thread.
float ffp_get_property_float(FFPlayer *ffp, int id, float default_value)
{
    if (!ffp)
        return default_value;
    FFStatistic *st = &ffp->stat;
    switch (id) {
    case FFP_PROP_FLOAT_VIDEO_DECODE_FRAMES_PER_SECOND: return ffp_stat_get_float(&st->vdps);
    case FFP_PROP_FLOAT_VIDEO_OUTPUT_FRAMES_PER_SECOND: return ffp_stat_get_float(&st->vfps);
    case FFP_PROP_FLOAT_PLAYBACK_RATE: return ffp_stat_get_float(&ffp->pf_playback_rate);
    case FFP_PROP_FLOAT_AVDELAY: return ffp_stat_get_float(&st->avdelay);
    case FFP_PROP_FLOAT_AVDIFF: return ffp_stat_get_float(&st->avdiff);
    case FFP_PROP_FLOAT_PLAYBACK_VOLUME: return ffp_stat_get_float(&ffp->pf_playback_volume);
    case FFP_PROP_FLOAT_DROP_FRAME_RATE: return ffp_stat_get_float(&st->drop_frame_rate);
    case FFP_PROP_FLOAT_AUDIO_DECODE_FRAMES_PER_SECOND: return ffp_stat_get_float(&st->adps);
    default: return default_value;
    }
}

// Playback rate and volume can be set; other ids are ignored silently, as is a null engine. Each
// goes through its own setter function and not straight into the pf_ field that the getter reads.
void ffp_set_property_float(FFPlayer *ffp, int id, float value)
{
    if (!ffp)
        return;
    switch (id) {
    case FFP_PROP_FLOAT_PLAYBACK_RATE:
        ffp_set_playback_rate(ffp, value);
        break;
    case FFP_PROP_FLOAT_PLAYBACK_VOLUME:
        ffp_set_playback_volume(ffp, value);
        break;
    default:
        break;
    }
}

// The selector is 0 for video, 1 for audio and any other value for subtitles. Before a stream is
// open the caller's default comes back. The loads are atomic because a query can come from a
// different thread than the one that changes the selection.
static int64_t selected_stream(FFPlayer *ffp, int which, int64_t default_value)
{
    StreamState *is = ffp->is;
    if (!is)
        return default_value;
    switch (which) {
    case 0: return __atomic_load_n(&is->video_stream, __ATOMIC_ACQUIRE);
    case 1: return __atomic_load_n(&is->audio_stream, __ATOMIC_ACQUIRE);
    default: return __atomic_load_n(&is->subtitle_stream, __ATOMIC_ACQUIRE);
    }
}

int64_t ffp_get_property_int64(FFPlayer *ffp, int id, int64_t default_value)
{
    // Tested before the null check, so this id gives 1 even without an engine.
    if (id == FFP_PROP_INT64_AUDIO_DECODER)
        return 1;  /* audio is always decoded in software */
    if (!ffp)
        return default_value;
    FFStatistic *st = &ffp->stat;
    switch (id) {
    case FFP_PROP_INT64_SELECTED_VIDEO_STREAM: return selected_stream(ffp, 0, default_value);
    case FFP_PROP_INT64_SELECTED_AUDIO_STREAM: return selected_stream(ffp, 1, default_value);
    case FFP_PROP_INT64_SELECTED_TIMEDTEXT_STREAM: return selected_stream(ffp, 2, default_value);
    case FFP_PROP_INT64_VIDEO_DECODER: return FFP_STAT_GET(st->vdec_type);
    case FFP_PROP_INT64_VIDEO_CACHED_DURATION: return FFP_STAT_GET(st->video_cache.duration);
    case FFP_PROP_INT64_AUDIO_CACHED_DURATION: return FFP_STAT_GET(st->audio_cache.duration);
    case FFP_PROP_INT64_VIDEO_CACHED_BYTES: return FFP_STAT_GET(st->video_cache.bytes);
    case FFP_PROP_INT64_AUDIO_CACHED_BYTES: return FFP_STAT_GET(st->audio_cache.bytes);
    case FFP_PROP_INT64_VIDEO_CACHED_PACKETS: return FFP_STAT_GET(st->video_cache.packets);
    case FFP_PROP_INT64_AUDIO_CACHED_PACKETS: return FFP_STAT_GET(st->audio_cache.packets);
    case FFP_PROP_INT64_BIT_RATE: return FFP_STAT_GET(st->bit_rate);
    case FFP_PROP_INT64_TCP_SPEED: {
        // The sampler is a structure and not a single value, so it is read under stat_mutex. The
        // speed goes into a local so that the lock is released before returning.
        SDL_LockMutex(ffp->stat_mutex);
        int64_t speed = SDL_SpeedSampler2GetSpeed(&st->tcp_read_sampler);
        SDL_UnlockMutex(ffp->stat_mutex);
        return speed;
    }
    case FFP_PROP_INT64_ASYNC_STATISTIC_BUF_BACKWARDS: return FFP_STAT_GET(st->buf_backwards);
    case FFP_PROP_INT64_ASYNC_STATISTIC_BUF_FORWARDS: return FFP_STAT_GET(st->buf_forwards);
    case FFP_PROP_INT64_ASYNC_STATISTIC_BUF_CAPACITY: return FFP_STAT_GET(st->buf_capacity);
    case FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT: return FFP_STAT_GET(st->byte_count);
    case FFP_PROP_INT64_CACHE_STATISTIC_PHYSICAL_POS: return FFP_STAT_GET(st->cache_physical_pos);
    case FFP_PROP_INT64_CACHE_STATISTIC_FILE_FORWARDS: return FFP_STAT_GET(st->cache_file_forwards);
    case FFP_PROP_INT64_CACHE_STATISTIC_FILE_POS: return FFP_STAT_GET(st->cache_file_pos);
    case FFP_PROP_INT64_CACHE_STATISTIC_COUNT_BYTES: return FFP_STAT_GET(st->cache_count_bytes);
    case FFP_PROP_INT64_LOGICAL_FILE_SIZE: return FFP_STAT_GET(st->logical_file_size);
    case FFP_PROP_INT64_LATEST_SEEK_LOAD_DURATION: return FFP_STAT_GET(st->latest_seek_load_duration);
    case FFP_PROP_INT64_READ_LOOP_COUNT: return FFP_STAT_GET(st->read_loop_count);
    case FFP_PROP_INT64_DEMUX_READ_COUNT: return FFP_STAT_GET(st->demux_read_count);
    case FFP_PROP_INT64_VIDEO_PACKETS_READ: return FFP_STAT_GET(st->video_packets_read);
    case FFP_PROP_INT64_VIDEO_BYTES_READ: return FFP_STAT_GET(st->video_bytes_read);
    case FFP_PROP_INT64_VIDEO_PACKETS_DISCARDED: return FFP_STAT_GET(st->video_packets_discarded);
    case FFP_PROP_INT64_VIDEO_BYTES_DISCARDED: return FFP_STAT_GET(st->video_bytes_discarded);
    case FFP_PROP_INT64_AUDIO_PACKETS_READ: return FFP_STAT_GET(st->audio_packets_read);
    case FFP_PROP_INT64_AUDIO_BYTES_READ: return FFP_STAT_GET(st->audio_bytes_read);
    case FFP_PROP_INT64_AUDIO_PACKETS_DROPPED: return FFP_STAT_GET(st->audio_packets_dropped);
    case FFP_PROP_INT64_AUDIO_BYTES_DROPPED: return FFP_STAT_GET(st->audio_bytes_dropped);
    case FFP_PROP_INT64_EAGAIN_COUNT: return FFP_STAT_GET(st->eagain_count);
    case FFP_PROP_INT64_SRT_LOSS_RATIO: return FFP_STAT_GET(st->srt_loss_ratio);
    case FFP_PROP_INT64_SRT_RTT: return FFP_STAT_GET(st->srt_rtt_ms);
    case FFP_PROP_INT64_SRT_PKT_RECV_TOTAL: return FFP_STAT_GET(st->srt_pkt_recv_total);
    case FFP_PROP_INT64_SRT_PKT_RECV_LOSS_TOTAL: return FFP_STAT_GET(st->srt_pkt_recv_loss_total);
    case FFP_PROP_INT64_SRT_PKT_RECV_DROP_TOTAL: return FFP_STAT_GET(st->srt_pkt_recv_drop_total);
    case FFP_PROP_INT64_SRT_BYTE_RECV_TOTAL: return FFP_STAT_GET(st->srt_byte_recv_total);
    case FFP_PROP_INT64_SRT_RECV_RATE: return FFP_STAT_GET(st->srt_recv_rate_kbps);
    case FFP_PROP_INT64_SRT_MSG_TIME_STAMP: return FFP_STAT_GET(st->srt_msg_time_stamp);
    case FFP_PROP_INT64_DROP_FRAME_COUNT: return FFP_STAT_GET(st->drop_frame_count);
    case FFP_PROP_INT64_VIDEO_DECODER_OPEN_TIME: return FFP_STAT_GET(st->vdec_open_time_us);
    case FFP_PROP_INT64_GOP_PACKETS: return FFP_STAT_GET(st->gop_packets);
    case FFP_PROP_INT64_GOP_DURATION: return FFP_STAT_GET(st->gop_duration_ms);
    case FFP_PROP_INT64_GOP_BITRATE: return FFP_STAT_GET(st->gop_bitrate_kbps);
    case FFP_PROP_INT64_DISPLAY_GAP_200MS: return FFP_STAT_GET(st->display_gap_200ms);
    case FFP_PROP_INT64_DISPLAY_GAP_600MS: return FFP_STAT_GET(st->display_gap_600ms);
    default: return default_value;
    }
}

void ffp_set_property_int64(FFPlayer *, int, int64_t) {}

/* ------------------------------------------------------------------------
 * Track statistics (read thread)
 */

void ffp_track_statistic_l(FFPlayer *, AVStream *st, PacketQueue *q, FFTrackCacheStatistic *cache)
{
    // Without a queue the cache keeps its earlier figures.
    if (!q)
        return;
    // The three counters are copied under one lock so that they describe the same moment of the
    // queue. The stores come after the unlock and are separate, so a reader may still see the new
    // bytes beside the old packet count.
    SDL_LockMutex(q->mutex);
    int64_t bytes = q->size;
    int64_t packets = q->nb_packets;
    int64_t duration = q->duration;
    SDL_UnlockMutex(q->mutex);
    FFP_STAT_SET(cache->bytes, bytes);
    FFP_STAT_SET(cache->packets, packets);
    // Converts the queue's duration from time base units to milliseconds: 180000 units at 1/90000
    // are 2 seconds, stored as 2000. With no stream or no valid time base the previous duration
    // stays, although bytes and packets were updated.
    if (st && st->time_base.num > 0 && st->time_base.den > 0)
        FFP_STAT_SET(cache->duration, (int64_t)(duration * av_q2d(st->time_base) * 1000));
}

void ffp_audio_statistic_l(FFPlayer *ffp)
{
    // A null engine or one without an open stream is skipped, so the last audio figures remain
    // readable.
    StreamState *is = ffp ? ffp->is : nullptr;
    if (is)
        ffp_track_statistic_l(ffp, is->audio_st, &is->audioq, &ffp->stat.audio_cache);
}

void ffp_video_statistic_l(FFPlayer *ffp)
{
    StreamState *is = ffp ? ffp->is : nullptr;
    if (is)
        ffp_track_statistic_l(ffp, is->video_st, &is->videoq, &ffp->stat.video_cache);
}

void ffp_statistic_l(FFPlayer *ffp)
{
    ffp_audio_statistic_l(ffp);
    ffp_video_statistic_l(ffp);
}

/* ------------------------------------------------------------------------
 * Rotation, stream selection, last frame
 */

int ffp_get_rotation(AVStream *st)
{
    if (!st)
        return 0;
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    // The library gives the angle counterclockwise, so the sign is flipped to get clockwise
    // degrees. It gives NaN for a matrix that has no valid rotation, which is treated as no
    // rotation below.
    double theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(theta))
        return 0;
    // Brings the angle into the range from -0.9 up to 359.1, so that an almost full turn rounds to
    // 0 and not to 360. For example -90 becomes 270, while 359.5 becomes -0.5 and rounds to 0. An
    // angle such as 359.2 becomes -0.8 and rounds to -1, so the result can be slightly negative.
    theta -= 360 * floor(theta / 360 + 0.9 / 360);
    return (int)lrint(theta);
}

int ffp_get_video_rotate_degrees(FFPlayer *ffp)
{
    StreamState *is = ffp ? ffp->is : nullptr;
    if (!is || !is->video_st)
        return 0;
    int theta = ffp_get_rotation(is->video_st);
    // The remainder of a negative number is negative in C++, so 360 is added before the second
    // modulo: -1 becomes 359.
    int degrees = ((theta % 360) + 360) % 360;
    switch (degrees) {
    case 0:
    case 90:
    case 180:
    case 270:
        return degrees;
    // Callers get quarter turns and nothing else. Any other angle, such as 45, is logged and
    // reported as 0.
    default:
        __android_log_print(ANDROID_LOG_WARN, "VEZARAZA", "Unknown rotate degress: %d\n", degrees);
        return 0;
    }
}

/* Carries out one selection: on the read thread while it runs, else on the
 * caller's (before the read loop nothing is open; after it, nothing reads). */
static int stream_select_now(FFPlayer *ffp, int stream, int selected)
{
    StreamState *is = ffp->is;
    AVFormatContext *ic = is->ic;
    // Without an open input there is no stream table to check the index against.
    if (!ic)
        return -1;
    if (stream < 0 || stream >= (int)ic->nb_streams) {
        av_log(ffp, AV_LOG_ERROR, "invalid stream index %d >= stream number (%d)\n", stream, (int)ic->nb_streams);
        return -1;
    }
    const FFStreamLayer *layer = ffp_stream_layer();
    AVCodecParameters *par = ic->streams[stream]->codecpar;
    // Points at the index of the currently open stream of the same type, so the code below handles
    // the three types alike. A negative value means that none is open.
    int *slot;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: slot = &is->video_stream; break;
    case AVMEDIA_TYPE_AUDIO: slot = &is->audio_stream; break;
    case AVMEDIA_TYPE_SUBTITLE: slot = &is->subtitle_stream; break;
    default:
        if (selected)
            av_log(ffp, AV_LOG_ERROR, "select invalid stream %d of video type %d\n", stream, par->codec_type);
        else
            av_log(ffp, AV_LOG_ERROR, "select invalid stream %d of audio type %d\n", stream, par->codec_type);
        return -1;
    }
    if (selected) {
        // The open stream of this type is closed first, even if it is the one being selected, so
        // selecting it again reopens it. If the open then fails, the earlier stream stays closed.
        if (*slot >= 0 && layer->component_close)
            layer->component_close(ffp, *slot);
        return layer->component_open ? layer->component_open(ffp, stream) : -1;
    }
    // Deselecting a stream that is not the open one of its type changes nothing and still counts
    // as success. The index is known to be non-negative here, so it cannot match an empty slot.
    if (*slot == stream && layer->component_close)
        layer->component_close(ffp, stream);
    return 0;
}

/* How long a caller waits for the read thread to take its request; a read
 * blocked longer (a stalled network read) leaves the request to be carried
 * out when the read returns, and the caller is told it was accepted. */
static const int kSelectWaitMs = 1000;

// Returns the result of the selection, 0 if the wait ended before it was carried out, or -1 if it
// cannot be requested. In select_state, 0 means not prepared, 1 that the read thread serves
// requests and 2 that it no longer does.
int ffp_set_stream_selected(FFPlayer *ffp, int stream, int selected)
{
    StreamState *is = ffp ? ffp->is : nullptr;
    if (!is || !is->select_mutex)
        return -1;
    SDL_LockMutex(is->select_mutex);
    if (is->select_state == 0) {
        SDL_UnlockMutex(is->select_mutex);
        return -1;  // not prepared yet: no input to select from
    }
    // Nothing serves requests in this state, so the caller does the work itself. The mutex is
    // released first because opening or closing a decoder can take long.
    if (is->select_state == 2) {
        SDL_UnlockMutex(is->select_mutex);
        return is->ic ? stream_select_now(ffp, stream, selected) : -1;
    }
    // The serial identifies this request, but there is room for one index only. If requests 4 and
    // 5 are both posted before being served, only 5 is carried out, and both callers then see
    // select_done at 5 and return its result.
    int64_t serial = ++is->select_asked;
    is->select_index = stream;
    is->select_on = selected;
    SDL_CondSignal(is->continue_read_thread);
    // A fixed deadline in milliseconds on the monotonic clock. The time left is recomputed on
    // every pass, so early wakeups do not lengthen the total wait.
    int64_t deadline = av_gettime_relative() / 1000 + kSelectWaitMs;
    // The wait also ends on a state change or an abort, since the request might then never be
    // served.
    while (is->select_done < serial && is->select_state == 1 &&
           !__atomic_load_n(&is->abort_request, __ATOMIC_ACQUIRE)) {
        int64_t left = deadline - av_gettime_relative() / 1000;
        // Leaving here keeps the value positive for the unsigned cast below; a negative one would
        // turn into a very long wait.
        if (left <= 0)
            break;
        SDL_CondWaitTimeout(is->select_cond, is->select_mutex, (uint32_t)left);
    }
    int ret = is->select_done >= serial ? is->select_result : 0;
    SDL_UnlockMutex(is->select_mutex);
    return ret;
}

// Returns 1 if a request was carried out and 0 if none was pending. It must run on the thread that
// reads the input, since the selection opens and closes decoders under that loop.
int ffp_stream_select_serve(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    SDL_LockMutex(is->select_mutex);
    if (is->select_done >= is->select_asked) {
        SDL_UnlockMutex(is->select_mutex);
        return 0;
    }
    // Serial, index and flag are copied together under the lock, so the work below belongs to
    // exactly one request even if another is posted meanwhile.
    int64_t serial = is->select_asked;
    int index = is->select_index, on = is->select_on;
    SDL_UnlockMutex(is->select_mutex);

    int ret = stream_select_now(ffp, index, on);

    SDL_LockMutex(is->select_mutex);
    is->select_result = ret;
    // Stores the serial taken at the start and not the current select_asked. If request 6 arrives
    // while 5 is being carried out, select_done becomes 5 and the next call still finds 6 pending.
    is->select_done = serial;
    // Several callers may be waiting with different serials, so all are woken to check their own.
    SDL_CondBroadcast(is->select_cond);
    SDL_UnlockMutex(is->select_mutex);
    return 1;
}

// The broadcast makes waiting callers test the state again; without it they would sleep until
// their deadline after the read thread stopped serving.
void ffp_stream_select_set_state(FFPlayer *ffp, int state)
{
    StreamState *is = ffp->is;
    SDL_LockMutex(is->select_mutex);
    is->select_state = state;
    SDL_CondBroadcast(is->select_cond);
    SDL_UnlockMutex(is->select_mutex);
}

// Returns the number of bytes copied, or 0 if there is no picture, its layout is unsuitable or the
// buffer is too small.
int ffp_get_last_frame(FFPlayer *ffp, uint8_t *buffer, int length)
{
    StreamState *is = ffp ? ffp->is : nullptr;
    if (!is || !buffer)
        return 0;
    FrameQueue *f = &is->pictq;
    int copied = 0;
    /* Under the queue's lock: the refresh thread cannot release the shown
     * picture while it is copied. */
    SDL_LockMutex(f->mutex);
    Frame *vp = frame_queue_last_shown(f);
    SDL_VoutOverlay *bmp = vp ? vp->bmp : nullptr;
    // Accepts only single-plane 32-bit pictures whose rows have no padding, which is what allows
    // one memcpy for the whole image.
    if (bmp && bmp->w > 0 && bmp->h > 0 && bmp->format == SDL_FCC_RV32 && bmp->planes == 1 &&
        bmp->pixels && bmp->pixels[0] && bmp->pitches && bmp->pitches[0] == 4 * bmp->w) {
        // Computed in 64 bits so that large dimensions cannot overflow: 1920 by 1080 gives 1080 *
        // 7680 = 8294400 bytes.
        int64_t bytes = (int64_t)bmp->h * bmp->pitches[0];
        // The picture is copied whole or not at all. A negative length fails this test too, and
        // passing it means the size fits the int that is returned.
        if (bytes <= length) {
            memcpy(buffer, bmp->pixels[0], (size_t)bytes);
            copied = (int)bytes;
        }
    }
    SDL_UnlockMutex(f->mutex);
    return copied;
}

}  // extern "C"
