/*
 * Buffering control: output pauses while the packet queues refill, and the
 * high-water mark that ends buffering grows each time it completes.
 */
#include <android/log.h>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/sdl/sdl_timer.h"

namespace {

/* The queues' counters are written under their own mutex by the read and
 * decoder threads. */
struct QueueState {
    int packets;
    int bytes;
    int aborted;
};

// Copies the three counters under one lock, so they belong to the same moment. They can be out of
// date once the lock is released, so callers use them as a sample.
QueueState queue_state(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    QueueState st{q->nb_packets, q->size, q->abort_request};
    SDL_UnlockMutex(q->mutex);
    return st;
}

}  // namespace

extern "C" {

// Expects play_mutex to be held, as ffp_toggle_buffering does. Only a change of buffering_on acts;
// a repeated request falls through both branches, so START and END messages alternate.
void ffp_toggle_buffering_l(FFPlayer *ffp, int buffering_on)
{
    if (!ffp || !ffp->packet_buffering)
        return;
    StreamState *is = ffp->is;
    if (!is)
        return;
    if (buffering_on && !is->buffering_on) {
        // The wait comes before the packet counts are read, so packets that arrive during it can
        // still call off the pause.
        if (ffp->play_flag & 8)
            SDL_Delay(20);
        // One empty queue is enough to start buffering, so a source whose video queue stays empty
        // is not turned away here.
        if (queue_state(&is->audioq).packets > 0 && queue_state(&is->videoq).packets > 0)
            return;
        av_log(ffp, AV_LOG_DEBUG, "ffp_toggle_buffering_l: start\n");
        is->buffering_on = 1;
        update_effective_pause_l(ffp);
        // seek_buffering remembers that this START carried 1, so the matching END carries 1 too,
        // even if seek_req has been cleared by then.
        if (__atomic_load_n(&is->seek_req, __ATOMIC_ACQUIRE)) {
            is->seek_buffering = 1;
            ffp_post_msg2(ffp, FFP_MSG_BUFFERING_START, 1);
        } else {
            ffp_post_msg2(ffp, FFP_MSG_BUFFERING_START, 0);
        }
    } else if (!buffering_on && is->buffering_on) {
        av_log(ffp, AV_LOG_DEBUG, "ffp_toggle_buffering_l: end\n");
        is->buffering_on = 0;
        update_effective_pause_l(ffp);
        if (is->seek_buffering) {
            is->seek_buffering = 0;
            ffp_post_msg2(ffp, FFP_MSG_BUFFERING_END, 1);
        } else {
            ffp_post_msg2(ffp, FFP_MSG_BUFFERING_END, 0);
        }
    }
}

// Holds play_mutex over both the test and the change of buffering_on, so two threads cannot both
// post the same START or END.
void ffp_toggle_buffering(FFPlayer *ffp, int start_buffering)
{
    if (!ffp || !ffp->is)
        return;
    SDL_LockMutex(ffp->is->play_mutex);
    ffp_toggle_buffering_l(ffp, start_buffering);
    SDL_UnlockMutex(ffp->is->play_mutex);
}

static bool valid_time_base(const AVStream *st)
{
    return st && st->time_base.num > 0 && st->time_base.den > 0;
}

static bool stream_ready(const AVStream *st, PacketQueue *q, int min_frames)
{
    if (!st)
        return true;
    QueueState qs = queue_state(q);
    return qs.aborted || qs.packets > min_frames;
}

void ffp_check_buffering_l(FFPlayer *ffp)
{
    StreamState *is = ffp ? ffp->is : nullptr;
    if (!is)
        return;
    int hwm_in_ms = ffp->dcc.current_high_water_mark_in_ms;
    int64_t buf_time_percent = -1;
    int64_t buf_size_percent = -1;
    int64_t cached_duration_in_ms = -1;
    int64_t buf_time_position = -1;

    // A stream that is absent or has no usable time base counts as -1 and is left out of the
    // minimum below.
    int64_t audio_cached_duration = valid_time_base(is->audio_st) ? FFP_STAT_GET(ffp->stat.audio_cache.duration) : -1;
    int64_t video_cached_duration = valid_time_base(is->video_st) ? FFP_STAT_GET(ffp->stat.video_cache.duration) : -1;

    if (hwm_in_ms > 0) {
        if (audio_cached_duration > 0 && video_cached_duration > 0)
            cached_duration_in_ms = FFMIN(audio_cached_duration, video_cached_duration);
        else if (audio_cached_duration > 0)
            cached_duration_in_ms = audio_cached_duration;
        else if (video_cached_duration > 0)
            cached_duration_in_ms = video_cached_duration;
    }

    if (cached_duration_in_ms >= 0) {
        buf_time_position = ffp_get_current_position_l(ffp) + cached_duration_in_ms;
        ffp->playable_duration_ms = buf_time_position;
        ffp->audio_cache_ms = (int)audio_cached_duration;
        // The factor 1005/10 is 100.5 percent, rounded to nearest, so the mark counts as reached
        // slightly early: with a mark of 1000 ms, 990 ms gives 99 and 991 ms gives 100.
        buf_time_percent = av_rescale(cached_duration_in_ms, 1005, hwm_in_ms * 10);
    }

    int hwm_bytes = ffp->dcc.high_water_mark_in_bytes;
    if (hwm_bytes > 0) {
        int64_t cached_size = (int64_t)queue_state(&is->audioq).bytes + queue_state(&is->videoq).bytes;
        buf_size_percent = av_rescale(cached_size, 1005, (int64_t)hwm_bytes * 10);
    }

    // Time alone decides when it is known, and bytes count only without it. The reported
    // percentage is the smaller of the two, so time 100 and size 40 is full but reports 40.
    bool full = buf_time_percent >= 0 ? buf_time_percent > 99 : buf_size_percent > 99;

    int64_t buf_percent = -1;
    if (buf_time_percent >= 0 && buf_size_percent >= 0)
        buf_percent = FFMIN(buf_time_percent, buf_size_percent);
    else if (buf_time_percent >= 0)
        buf_percent = buf_time_percent;
    else
        buf_percent = buf_size_percent;
    if (buf_percent)
        ffp_post_msg3(ffp, FFP_MSG_BUFFERING_PROGRESS, (int)buf_time_position, (int)buf_percent);

    if (!full)
        return;

    // Raises the mark for the next round. With current 100, next 1000 and last 5000 it goes to
    // 1000, 2000, 4000 and then stays at 5000; the halved limit keeps the doubling from
    // overflowing.
    if (ffp->dcc.next_high_water_mark_in_ms > hwm_in_ms)
        hwm_in_ms = ffp->dcc.next_high_water_mark_in_ms;
    else
        hwm_in_ms = hwm_in_ms > INT32_MAX / 2 ? INT32_MAX : hwm_in_ms * 2;
    if (hwm_in_ms > ffp->dcc.last_high_water_mark_in_ms)
        hwm_in_ms = ffp->dcc.last_high_water_mark_in_ms;
    ffp->dcc.current_high_water_mark_in_ms = hwm_in_ms;

    if (!is->buffer_indicator_queue || queue_state(is->buffer_indicator_queue).packets <= 0)
        return;

    // A stream is ready with more than min packets, or when its queue is aborted. An absent stream
    // is ready too, so it cannot hold up the other.
    int min = ffp->dcc.min_min_frames;
    bool audio_ready = stream_ready(is->audio_st, &is->audioq, min);
    bool video_ready = stream_ready(is->video_st, &is->videoq, min);
    if (audio_ready && video_ready) {
        ffp_toggle_buffering(ffp, 0);
        return;
    }
    // With one stream ready, this holds only when the cap has kept the mark below next; buffering
    // then goes on until both are ready.
    if (ffp->dcc.next_high_water_mark_in_ms > hwm_in_ms)
        return;
    if (audio_ready || video_ready)
        ffp_toggle_buffering(ffp, 0);
}

}  // extern "C"
