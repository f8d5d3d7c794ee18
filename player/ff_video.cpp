/*
 * Video decoding, refresh and display of an open stream.
 */
#include "player/ff_atomic.h"
#include "player/ff_video.h"

#include <android/log.h>
#include <math.h>
#include <string.h>

extern "C" {
#include <libavformat/application.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/time.h>
}

#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_at_time.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_timer.h"
#include "player/sdl/sdl_vout.h"
#include "player/vyx_utils.h"

#define TAG "VEZARAZA"

namespace {

using ffp_atomic::load;
using ffp_atomic::store;

bool aborting(StreamState *is)
{
    return __atomic_load_n(&is->abort_request, __ATOMIC_ACQUIRE) != 0;
}

// Milliseconds on a relative clock, suited to measuring intervals; it is not the time of day until
// an offset is added.
int64_t now_ms()
{
    return av_gettime_relative() / 1000;
}

// Pause state is changed under the play mutex by the API and the read
// thread; the refresh thread reads it the same way.
int locked_read(StreamState *is, const int *field)
{
    // Without a mutex a plain atomic read has to do. With one, the function takes the lock itself,
    // so callers must not already hold it.
    if (!is->play_mutex)
        return load(field);
    SDL_LockMutex(is->play_mutex);
    int v = *field;
    SDL_UnlockMutex(is->play_mutex);
    return v;
}

bool first_picture_shown(FFPlayer *ffp)
{
    return __atomic_load_n(&ffp->first_video_frame_rendered, __ATOMIC_ACQUIRE) != 0;
}

// Marks the first picture as shown; true when this call did it.
bool mark_first_picture_shown(FFPlayer *ffp)
{
    // The exchange is atomic, so when two paths race for the first picture only one gets true and
    // the start message is posted once.
    return __atomic_exchange_n(&ffp->first_video_frame_rendered, 1, __ATOMIC_ACQ_REL) == 0;
}

int64_t packet_queue_duration(PacketQueue *q)
{
    if (!q->mutex)
        return 0;
    SDL_LockMutex(q->mutex);
    int64_t d = q->duration;
    SDL_UnlockMutex(q->mutex);
    return d;
}

// A positive setting always permits dropping, a negative one only while video is not the master
// clock, and 0 never: pictures cannot be late against a clock that they drive themselves.
bool framedrop_on(FFPlayer *ffp, StreamState *is)
{
    return ffp->framedrop > 0 ||
           (ffp->framedrop && ffp_get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER);
}

/* ------------------------------------------------------------------------
 * Accurate seek, video side
 */

enum class SeekVerdict { Queue, Drop };

// Clears the video request, wakes the audio side and either waits for it
// or reports the seek complete. Called with the accurate-seek mutex held.
void accurate_seek_settle_l(FFPlayer *ffp, StreamState *is, int64_t pos_read, double pts)
{
    store(&is->video_accurate_seek_req, 0);
    SDL_CondSignal(is->audio_accurate_seek_cond);
    // Waiting makes sense only while the target is unchanged, the audio side is still searching
    // and no abort is under way.
    if (load(&is->seek_pos) == pos_read && load(&is->audio_accurate_seek_req) && !aborting(is)) {
        // The wait gives up the mutex, which lets the audio side take it and signal. It is bounded
        // by the timeout, so a stalled audio side cannot hold the video decoder for good.
        SDL_CondWaitTimeout(is->video_accurate_seek_cond, is->accurate_seek_mutex,
                            (uint32_t)ffp->accurate_seek_timeout);
    } else {
        // With nothing to wait for, this side reports the position in milliseconds: 12.5 s is sent
        // as 12500, and an unknown time as 0.
        ffp_post_msg2(ffp, FFP_MSG_ACCURATE_SEEK_COMPLETE, isnan(pts) ? 0 : (int)(pts * 1000));
    }
}

// Decides whether a decoded picture is shown after an accurate seek. With a target of 10 s, a
// picture at 9.96 s is dropped and one at 10 s is queued. A picture too far past the target is
// treated like one before it. Once the timeout has passed, or if the picture has no timestamp, it
// is accepted as it is and the seek is settled. Runs on the decoder thread and may block there.
SeekVerdict accurate_seek_picture(FFPlayer *ffp, StreamState *is, double pts)
{
    bool finish = true;
    int64_t pos_read = load(&is->seek_pos);
    if (!isnan(pts)) {
        int64_t video_pts = (int64_t)(pts * 1000000.0);
        // Published so that the audio side can compare its own progress with the video's.
        __atomic_store_n(&is->accurate_seek_vframe_pts, video_pts, __ATOMIC_RELAXED);
        if (video_pts < pos_read || video_pts - pos_read > FFP_ACCURATE_SEEK_TOLERANCE_US) {
            int64_t now = now_ms();
            // The first dropped picture starts the timeout unless the other side has already done
            // so. The start time is shared by both, so it is tested and set under the mutex.
            if (is->drop_vframe_count == 0) {
                SDL_LockMutex(is->accurate_seek_mutex);
                if (is->accurate_seek_start_time <= 0 &&
                    (!is->audio_st || load(&is->audio_accurate_seek_req)))
                    store(&is->accurate_seek_start_time, now);
                SDL_UnlockMutex(is->accurate_seek_mutex);
                av_log(nullptr, AV_LOG_INFO,
                       "video accurate_seek start, is->seek_pos=%lld, pts=%lf, is->accurate_seek_time = %lld\n",
                       (long long)pos_read, pts, (long long)load(&is->accurate_seek_start_time));
            }
            is->drop_vframe_count++;
            // Holds the video back so that both sides approach the target together. It leaves when
            // audio is no more than about 0.1 s behind this picture and still before the target:
            // for a picture at 9.5 s, audio must have reached 9.400001 s. The end of the audio
            // search, an abort or the timeout also ends the loop.
            while (load(&is->audio_accurate_seek_req) && !aborting(is)) {
                int64_t apts = __atomic_load_n(&is->accurate_seek_aframe_pts, __ATOMIC_RELAXED);
                if (apts >= video_pts - 99999 && apts < load(&is->seek_pos))
                    break;
                av_usleep(20 * 1000);
                now = now_ms();
                if (now - load(&is->accurate_seek_start_time) > ffp->accurate_seek_timeout)
                    break;
            }
            // Within the timeout the picture is dropped and the search goes on. After it, control
            // falls through to the block that settles the seek with this picture.
            if (now - load(&is->accurate_seek_start_time) <= ffp->accurate_seek_timeout)
                return SeekVerdict::Drop;
            av_log(nullptr, AV_LOG_WARNING,
                   "video accurate_seek is error, is->drop_vframe_count=%d, now = %lld, pts = %lf\n",
                   is->drop_vframe_count, (long long)now, pts);
        } else {
            av_log(nullptr, AV_LOG_INFO,
                   "video accurate_seek is ok, is->drop_vframe_count =%d, is->seek_pos=%lld, pts=%lf\n",
                   is->drop_vframe_count, (long long)load(&is->seek_pos), pts);
            // This branch settles the seek itself, so the common block below must not do it a
            // second time.
            finish = false;
            if (load(&is->seek_pos) == pos_read) {
                is->drop_vframe_count = 0;
                SDL_LockMutex(is->accurate_seek_mutex);
                accurate_seek_settle_l(ffp, is, pos_read, pts);
                // A newer seek may have arrived during the wait. This picture belongs to the old
                // target, so the request is raised again for the new one and the picture is
                // dropped.
                if (load(&is->seek_pos) != pos_read && !aborting(is)) {
                    store(&is->video_accurate_seek_req, 1);
                    SDL_UnlockMutex(is->accurate_seek_mutex);
                    return SeekVerdict::Drop;
                }
                SDL_UnlockMutex(is->accurate_seek_mutex);
            }
        }
    }
    // Reached by a picture without a timestamp and after a timeout: the search is given up, and
    // the audio side is released as well.
    if (finish) {
        is->drop_vframe_count = 0;
        SDL_LockMutex(is->accurate_seek_mutex);
        accurate_seek_settle_l(ffp, is, pos_read, pts);
        SDL_UnlockMutex(is->accurate_seek_mutex);
    }
    // Zero marks the timer as not started, so that the next accurate seek takes a new start time.
    store(&is->accurate_seek_start_time, (int64_t)0);
    __atomic_store_n(&is->accurate_seek_vframe_pts, (int64_t)0, __ATOMIC_RELAXED);
    return SeekVerdict::Queue;
}

/* ------------------------------------------------------------------------
 * Display helpers
 */

void show_overlay(FFPlayer *ffp, SDL_VoutOverlay *bmp)
{
    if (ffp->multiplay) {
        video_output_callback_call(ffp, bmp->w, bmp->h, bmp->pitches[0], bmp->pixels[0],
                                   bmp->pitches[0] * bmp->h);
    } else {
        SDL_VoutDisplayYUVOverlay(ffp->vout, bmp);
    }
}

void post_subtitle_text(FFPlayer *ffp, const char *text, size_t size)
{
    ffp_post_msg_payload(ffp, FFP_MSG_SUBTITLE_TEXT, 0, 0, text, size);
}

void post_subtitle_of(FFPlayer *ffp, Frame *sp)
{
    char text[FFP_SUBTITLE_TEXT_SIZE];
    // The whole buffer is posted, not just the text in it, so it is cleared first to leave no
    // undefined bytes in the message.
    memset(text, 0, sizeof(text));
    // Only the first rectangle is used, and the caller has to make sure there is one. Plain text
    // is preferred; an ASS line is reduced to its text.
    AVSubtitleRect *rect = sp->sub.rects[0];
    if (rect && rect->text)
        av_strlcpy(text, rect->text, sizeof(text));
    else if (rect && rect->ass)
        subtitle_text_from_ass(rect->ass, text, sizeof(text));
    post_subtitle_text(ffp, text, sizeof(text));
}

// Holds the refresh thread on the first picture while the player waits for its start. The
// rendering message is posted before the wait, and marking the picture here keeps display_picture
// from posting it again. Checks every 20 ms for the end of the pause request or an abort.
void render_wait_gate(FFPlayer *ffp, StreamState *is)
{
    if (!ffp->render_wait_start || ffp->start_on_prepared || !locked_read(is, &is->pause_req))
        return;
    if (mark_first_picture_shown(ffp))
        ffp_post_msg1(ffp, FFP_MSG_VIDEO_RENDERING_START);
    while (locked_read(is, &is->pause_req) && !aborting(is))
        SDL_Delay(20);
}

// Adds up long pauses between displayed pictures. The whole gap is counted, and one above 600 ms
// goes into both sums: 650 adds 650 to each, 300 only to the first. Before the first picture there
// is no earlier tick to measure from.
void count_display_gap(FFPlayer *ffp)
{
    int64_t tick = (int64_t)SDL_GetTickHR();
    if (first_picture_shown(ffp)) {
        int64_t gap = tick - FFP_STAT_GET(ffp->stat.last_display_tick_ms);
        if (gap > 200) {
            FFP_STAT_ADD(ffp->stat.display_gap_200ms, gap);
            if (gap > 600)
                FFP_STAT_ADD(ffp->stat.display_gap_600ms, gap);
        }
    }
    FFP_STAT_SET(ffp->stat.last_display_tick_ms, tick);
    ffp_stat_set_float(&ffp->stat.vfps, SDL_SpeedSamplerAdd(&ffp->vfps_sampler, 0, "vfps[ffplay]"));
}

// Reports the first picture displayed after a seek. The awaited serial is swapped for -1 in one
// atomic step, so later pictures with the same serial do not report again.
void report_seek_rendering(FFPlayer *ffp, StreamState *is, int serial)
{
    int expected = serial;
    if (!__atomic_compare_exchange_n(&is->latest_video_seek_load_serial, &expected, -1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    int64_t start = load(&is->latest_seek_load_start_at);
    FFP_STAT_SET(ffp->stat.latest_seek_load_duration, (av_gettime_relative() - start) / 1000);
    ffp_post_msg2(ffp, FFP_MSG_VIDEO_SEEK_RENDERING_START, ffp->av_sync_type == AV_SYNC_VIDEO_MASTER ? 1 : 0);
}

}  // namespace

extern "C" {

/* ------------------------------------------------------------------------
 * Decoding
 */

int video_decoder_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    if (!ffp || !ffp->node_vdec)
        return 0;
    return ffpipenode_run_sync(ffp->node_vdec);
}

// Returns 1 with a picture in frame, 0 when there is none to use this time, and a negative value
// when decoding has to end. A late picture may be dropped here, before the cost of converting and
// queuing it is paid.
int video_get_frame(FFPlayer *ffp, AVFrame *frame)
{
    StreamState *is = ffp->is;
    ffp_video_statistic_l(ffp);
    int got = decode_one_frame(ffp, &is->viddec, frame, nullptr);
    if (got <= 0)
        return got;

    double dpts = NAN;
    // Converts stream ticks to seconds: with a time base of 1/90000, 180000 ticks are 2 s. Without
    // a timestamp the value stays NAN and the picture cannot be judged late.
    if (frame->pts != AV_NOPTS_VALUE && is->video_st)
        dpts = av_q2d(is->video_st->time_base) * frame->pts;
    if (is->ic && is->video_st)
        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(is->ic, is->video_st, frame);

    if (framedrop_on(ffp, is)) {
        FFP_STAT_ADD(ffp->stat.decode_frame_count, 1);
        if (frame->pts != AV_NOPTS_VALUE) {
            double diff = dpts - ffp_get_master_clock(is);
            // A picture is dropped only if it is behind the master clock by an amount small enough
            // to be corrected, the video clock already runs on the same serial, and more packets
            // are waiting. After a seek, or with an empty queue, a late picture is better than
            // none.
            if (!isnan(diff) && fabs(diff) < AV_NOSYNC_THRESHOLD && diff < 0 &&
                is->viddec.pkt_serial == clock_serial(&is->vidclk) &&
                ffp_packet_queue_nb_packets(&is->videoq) > 0) {
                is->frame_drops_early++;
                is->continuous_frame_drops_early++;
                // Limits how many late pictures go in a row, so that the screen does not freeze
                // under a constant delay. With framedrop at 1, one late picture is dropped and the
                // next late one is let through.
                if (is->continuous_frame_drops_early > ffp->framedrop) {
                    is->continuous_frame_drops_early = 0;
                } else {
                    int dropped = FFP_STAT_ADD(ffp->stat.drop_frame_count, 1) + 1;
                    int considered = FFP_STAT_GET(ffp->stat.decode_frame_count);
                    if (considered > 0)
                        ffp_stat_set_float(&ffp->stat.drop_frame_rate, (float)dropped / (float)considered);
                    // The caller reuses the same frame for the next picture, so a dropped one must
                    // give up its buffers here.
                    av_frame_unref(frame);
                    return 0;
                }
            }
        }
    }
    return 1;
}

// Decoding loop: takes pictures from video_get_frame and passes them to ffp_queue_picture, or to
// the snapshot code in get_frame_mode. It owns one frame, which is emptied after each round. A
// negative result from either side ends the loop; a picture dropped by an accurate seek does not.
int ffp_video_thread(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    AVFrame *frame = av_frame_alloc();
    if (!frame)
        return AVERROR(ENOMEM);

    // Time base and frame rate are read once, since the stream stays the same for the life of this
    // thread.
    AVRational tb = is->video_st ? is->video_st->time_base : AVRational{1, AV_TIME_BASE};
    AVRational frame_rate = (is->ic && is->video_st) ? av_guess_frame_rate(is->ic, is->video_st, nullptr)
                                                     : AVRational{0, 1};
    ffp_post_msg2(ffp, FFP_MSG_VIDEO_ROTATION_CHANGED, ffp_get_video_rotate_degrees(ffp));

    FrameAtTimeLoop snapshots = {};
    for (;;) {
        int ret = video_get_frame(ffp, frame);
        if (ret < 0)
            break;
        if (ret == 0)
            continue;
        if (ffp->get_frame_mode) {
            /* Pictures become snapshots and are never shown. */
            int ended = ffp_frame_at_time_select(ffp, frame, &snapshots);
            av_frame_unref(frame);
            if (ended)
                break;
            continue;
        }
        // The nominal length of a picture is the inverse of the frame rate, 0.04 s at 25 pictures
        // a second. It serves the refresh side when two timestamps give no usable difference.
        double duration = (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
        double pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
        ret = ffp_queue_picture(ffp, frame, frame->pkt_pos, is->viddec.pkt_serial, pts, duration);
        av_frame_unref(frame);
        if (ret < 0)
            break;
    }
    if (ffp->get_frame_mode)
        av_log(nullptr, AV_LOG_INFO, "convert image convert_frame_count = %d\n", snapshots.convert_frame_count);
    av_frame_free(&frame);
    return 0;
}

// Gives the slot at the write index a new overlay of the size and format that ffp_queue_picture
// has stored in it. On failure bmp is left null, which the caller has to check.
void picture_overlay_alloc(FFPlayer *ffp, int frame_format)
{
    StreamState *is = ffp->is;
    Frame *vp = &is->pictq.queue[is->pictq.windex];

    SDL_VoutFreeYUVOverlay(vp->bmp);
    vp->bmp = nullptr;
    SDL_VoutSetOverlayFormat(ffp->vout, ffp->overlay_format);
    vp->bmp = SDL_Vout_CreateOverlay(vp->width, vp->height, frame_format, ffp->vout);
    // A row shorter than the picture is wide could not hold its pixels. Private overlays are
    // exempt from this test.
    if (!vp->bmp || (!vp->bmp->is_private && vp->bmp->pitches[0] < vp->width)) {
        av_log(nullptr, AV_LOG_FATAL,
               "Error: the video system does not support an image\n"
               "size of %dx%d pixels. Try using -lowres or -vf \"scale=w:h\"\n"
               "to reduce the image size.\n",
               vp->width, vp->height);
        SDL_VoutFreeYUVOverlay(vp->bmp);
        vp->bmp = nullptr;
    }

    // The flag changes under the queue's mutex, so that a waiter cannot miss the signal between
    // its test and its wait.
    SDL_LockMutex(is->pictq.mutex);
    vp->allocated = 1;
    SDL_CondSignal(is->pictq.cond);
    SDL_UnlockMutex(is->pictq.mutex);
}

// Copies a picture into the next free slot and hands it to the refresh thread; blocks while the
// queue is full. Returns 1 if an accurate seek dropped the picture, -1 if the queue was aborted,
// and 0 otherwise, including when no overlay could be made or filled.
int ffp_queue_picture(FFPlayer *ffp, AVFrame *src_frame, int64_t pos, int serial, double pts,
                      double duration)
{
    StreamState *is = ffp->is;

    // While a seek request is still pending, decoded pictures come from the old position and must
    // not be measured against the new target.
    if (ffp->enable_accurate_seek && load(&is->video_accurate_seek_req) && !load(&is->seek_req) &&
        accurate_seek_picture(ffp, is, pts) == SeekVerdict::Drop)
        return 1;

    Frame *vp = ffp_frame_queue_peek_writable(&is->pictq);
    if (!vp)
        return -1;
    vp->sar = src_frame->sample_aspect_ratio;

    // The overlay of a slot is reused while size and format stay the same. The comparison is with
    // what this slot held last, so a change of size is noticed in each slot as it comes round.
    if (!vp->bmp || !vp->allocated || vp->width != src_frame->width ||
        vp->height != src_frame->height || vp->format != src_frame->format) {
        if (vp->width != src_frame->width || vp->height != src_frame->height)
            ffp_post_msg3(ffp, FFP_MSG_VIDEO_SIZE_CHANGED, src_frame->width, src_frame->height);
        vp->allocated = 0;
        vp->width = src_frame->width;
        vp->height = src_frame->height;
        vp->format = src_frame->format;
        picture_overlay_alloc(ffp, src_frame->format);
        // The player may have been stopped while the overlay was being made; the slot is then not
        // pushed.
        if (ffp_packet_queue_is_aborted(&is->videoq))
            return -1;
    }
    if (!vp->bmp)
        return 0;

    SDL_VoutLockYUVOverlay(vp->bmp);
    int filled = SDL_VoutFillFrameYUVOverlay(vp->bmp, src_frame);
    SDL_VoutUnlockYUVOverlay(vp->bmp);
    if (filled < 0) {
        // The slot keeps its overlay for the next picture; this one is not
        // queued, so nothing shows a half-filled overlay.
        av_log(nullptr, AV_LOG_FATAL, "Cannot initialize the conversion context\n");
        return 0;
    }

    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    vp->bmp->sar_num = vp->sar.num;
    vp->bmp->sar_den = vp->sar.den;
    // Moves the references instead of copying, which leaves src_frame empty. The slot keeps the
    // frame because display_picture reads its key-frame flag and metadata.
    av_frame_move_ref(vp->frame, src_frame);
    ffp_frame_queue_push(&is->pictq);

    if (!is->viddec.first_frame_decoded) {
        __android_log_print(ANDROID_LOG_DEBUG, TAG, "Video: first frame decoded\n");
        ffp_post_msg1(ffp, FFP_MSG_VIDEO_DECODED_START);
        /* Read by the audio path's start hold on its own thread. */
        __atomic_store_n(&is->viddec.first_frame_decoded_time, SDL_GetTickHR(), __ATOMIC_RELEASE);
        // The time is stored before this flag, so a thread that sees the flag set can rely on the
        // time.
        __atomic_store_n(&is->viddec.first_frame_decoded, 1, __ATOMIC_RELEASE);
    }
    return 0;
}

// Decodes straight into the writable slot. The slot counts as filled only after the push, so when
// nothing was produced the next round simply gets it again.
int subtitle_decoder_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    StreamState *is = ffp->is;
    for (;;) {
        Frame *sp = ffp_frame_queue_peek_writable(&is->subpq);
        if (!sp)
            return 0;
        int got = decode_one_frame(ffp, &is->subdec, nullptr, &sp->sub);
        if (got < 0)
            break;
        if (got == 0)
            continue;
        // Subtitle times come in microseconds and are kept in seconds; a missing time counts as 0.
        sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? sp->sub.pts / (double)AV_TIME_BASE : 0;
        sp->serial = is->subdec.pkt_serial;
        sp->width = is->subdec.avctx ? is->subdec.avctx->width : 0;
        sp->height = is->subdec.avctx ? is->subdec.avctx->height : 0;
        // Slots are reused, so the mark is cleared; display_picture sets it again when it has
        // dealt with this subtitle.
        sp->uploaded = 0;
        ffp_frame_queue_push(&is->subpq);
    }
    return 0;
}

// Extracts the text field of an ASS dialogue line. From "Dialogue:
// 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi, you" it skips the first colon and nine commas and
// yields "Hi, you"; later commas belong to the text. Returns the length including the terminator,
// 8 here, or 0 if the line has no such field. Style codes in braces are copied unchanged.
int subtitle_text_from_ass(const char *ass, char *text, size_t text_size)
{
    if (!ass || !text || text_size == 0)
        return 0;
    text[0] = '\0';
    const char *p = strchr(ass, ':');
    if (!p)
        return 0;
    p++;
    for (int commas = 0; commas < 9; commas++) {
        p = strchr(p, ',');
        if (!p)
            return 0;
        p++;
    }
    size_t n = 0;
    // Stops one byte before the end of the buffer to leave room for the terminator; longer text is
    // cut.
    while (*p && n + 1 < text_size) {
        if (p[0] == '\\' && p[1] == 'N') {
            text[n++] = '\n';
            p += 2;
        } else {
            text[n++] = *p++;
        }
    }
    // Removes one trailing line break, which would otherwise show as an empty line.
    if (n > 0 && text[n - 1] == '\n')
        n--;
    text[n] = '\0';
    return (int)n + 1;
}

void stream_seek(StreamState *is, int64_t pos, int64_t rel, int seek_by_bytes)
{
    /* A request still pending is replaced: the later target wins, and the
     * read thread answers every request it stands for (seek_req counts
     * them). The target and the count change together under the play
     * mutex, which the read thread takes to read them. */
    if (is->play_mutex)
        SDL_LockMutex(is->play_mutex);
    store(&is->seek_pos, pos);
    store(&is->seek_rel, rel);
    // Only the byte-seek bit is changed; other flags set earlier stay as they are.
    int flags = load(&is->seek_flags);
    if (seek_by_bytes)
        flags |= AVSEEK_FLAG_BYTE;
    else
        flags &= ~AVSEEK_FLAG_BYTE;
    store(&is->seek_flags, flags);
    __atomic_add_fetch(&is->seek_req, 1, __ATOMIC_RELEASE);
    if (is->play_mutex)
        SDL_UnlockMutex(is->play_mutex);
    // The read thread may be sleeping on this condition, for instance with full queues, and should
    // not leave the request waiting.
    SDL_CondSignal(is->continue_read_thread);
}

/* ------------------------------------------------------------------------
 * Refresh
 */

double picture_duration(StreamState *is, Frame *a, Frame *b)
{
    if (a->serial != b->serial)
        return 0.0;
    double d = b->pts - a->pts;
    if (isnan(d) || d <= 0 || d > is->max_frame_duration)
        return a->duration;
    return d;
}

// Stretches or shortens the time until the next picture to bring video towards the master clock.
// With a delay and threshold of 0.04 s, video that is 0.1 s behind gets max(0, 0.04 - 0.1) = 0.
// Video that is ahead waits longer: a long delay grows by the difference, a short one is doubled.
// A difference beyond the no-sync threshold is left alone.
double picture_target_delay(FFPlayer *ffp, StreamState *is, double delay)
{
    double diff = 0;
    if (ffp_get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER) {
        // A live stream with an empty audio queue has no audio clock worth following, so the
        // difference stays 0 and the delay unchanged.
        if (!(ffp->is_live && packet_queue_duration(&is->audioq) == 0))
            diff = clock_get(&is->vidclk) - ffp_get_master_clock(is);
        double sync_threshold = FFMAX(FFP_AV_SYNC_THRESHOLD_MIN, FFMIN(FFP_AV_SYNC_THRESHOLD_MAX, delay));
        if (!isnan(diff) && fabs(diff) < AV_NOSYNC_THRESHOLD) {
            if (diff <= -sync_threshold)
                delay = FFMAX(0, delay + diff);
            else if (diff >= sync_threshold && delay > FFP_AV_SYNC_FRAMEDUP_THRESHOLD)
                delay = delay + diff;
            else if (diff >= sync_threshold)
                delay = 2 * delay;
        }
    }
    ffp_stat_set_float(&ffp->stat.avdelay, (float)delay);
    ffp_stat_set_float(&ffp->stat.avdiff, (float)diff);
    return delay;
}

// The rate at which playing moves through the media: the audio clock's
// speed (the rate its audio plays at) when audio is the master, else the
// playback rate.
static double played_rate(FFPlayer *ffp, StreamState *is)
{
    double rate = ffp_get_master_sync_type(is) == AV_SYNC_AUDIO_MASTER
                      ? clock_speed(&is->audclk)
                      : (double)load(&ffp->pf_playback_rate);
    // The result is used as a divisor, so zero, negative, infinite and NaN rates fall back to 1.
    return rate > 0 && isfinite(rate) ? rate : 1.0;
}

// Sets the video clock to the picture about to be shown and lets the external clock follow it.
void video_clock_update(StreamState *is, double pts, int serial)
{
    clock_set(&is->vidclk, pts, serial);
    clock_sync_to_slave(&is->extclk, &is->vidclk);
}

// Drops the subtitles that have expired at the video clock's time.
static void expire_subtitles(FFPlayer *ffp, StreamState *is)
{
    if (!is->subpq.mutex)
        return;
    while (frame_queue_remaining(&is->subpq) > 0) {
        Frame *sp = frame_queue_current(&is->subpq);
        Frame *sp2 = frame_queue_remaining(&is->subpq) > 1 ? frame_queue_following(&is->subpq) : nullptr;
        double vclk = load(&is->vidclk.pts);
        // A subtitle goes when its serial is out of date, its display time is over, or the next
        // one has begun. With a start of 10 s and an end time of 2000 ms it expires once the video
        // clock passes 12 s.
        if (sp->serial != load(&is->subtitleq.serial) ||
            vclk > sp->pts + (double)sp->sub.end_display_time / 1000 ||
            (sp2 && vclk > sp2->pts + (double)sp2->sub.start_display_time / 1000)) {
            // Only a subtitle that was handed to the host has to be cleared there, which the empty
            // text does.
            if (sp->uploaded) {
                char empty = '\0';
                post_subtitle_text(ffp, &empty, 1);
            }
            frame_queue_advance(&is->subpq);
        } else {
            break;
        }
    }
}

// One round of the refresh thread: decides whether the next picture is due, moves the queue and
// the clocks on, and displays the result. remaining_time is only ever shortened here, to the time
// at which the next picture is due.
void video_refresh_step(FFPlayer *ffp, double *remaining_time)
{
    StreamState *is = ffp->is;

    // Before the first picture there is nothing to show again, so a request is dropped. Afterwards
    // a forced refresh repeats the last picture and leaves the timing alone.
    if (!first_picture_shown(ffp)) {
        store(&is->force_refresh, 0);
    } else if (load(&is->force_refresh) && __atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE)) {
        video_redisplay_last(ffp);
        store(&is->force_refresh, 0);
        return;
    }

    if (!locked_read(is, &is->paused) && ffp_get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK &&
        is->realtime)
        external_clock_adjust_speed(is);

    if (__atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE)) {
        for (;;) {
            if (aborting(is))
                return;
            if (frame_queue_remaining(&is->pictq) == 0) {
                ffp_stat_set_float(&ffp->stat.vfps, 0.0f);
                break;
            }
            Frame *lastvp = frame_queue_last_shown(&is->pictq);
            Frame *vp = frame_queue_current(&is->pictq);
            // Pictures from before a flush carry an old serial and are thrown away until one from
            // the current stretch turns up.
            if (vp->serial != load(&is->videoq.serial)) {
                frame_queue_advance(&is->pictq);
                continue;
            }
            // The timestamps of two serials cannot be compared, so timing starts afresh at the
            // present moment.
            if (lastvp->serial != vp->serial)
                store(&is->frame_timer, clock_now());
            if (locked_read(is, &is->paused))
                break;

            // Picture durations and clock differences are media time; the
            // frame timer runs in real time, media time / rate.
            const double rate = played_rate(ffp, is);
            // At a rate of 2, a delay of 0.04 s of media time passes in 0.02 s of real time.
            double delay = picture_target_delay(ffp, is, picture_duration(is, lastvp, vp)) / rate;
            // The frame timer is also moved by pause_clocks_l (a resume
            // shifts it by the time spent paused): atomic, never torn.
            double time = clock_now();
            double frame_timer = load(&is->frame_timer);
            // A timer that is unset, or lies ahead of the clock, would hold the picture back for
            // no reason.
            if (isnan(frame_timer) || time < frame_timer)
                store(&is->frame_timer, frame_timer = time);
            // The picture is not due yet and stays in the queue. With the timer at 100.00, a delay
            // of 0.04 and the time at 100.01, the thread should sleep no longer than 0.03 s.
            if (time < frame_timer + delay) {
                *remaining_time = FFMIN(frame_timer + delay - time, *remaining_time);
                break;
            }
            frame_timer = ffp_atomic::add(&is->frame_timer, delay);
            // If the timer has fallen too far behind, it jumps to the present; otherwise the
            // following pictures would all count as overdue and race past.
            if (delay > 0 && time - frame_timer > FFP_AV_SYNC_THRESHOLD_MAX)
                store(&is->frame_timer, frame_timer = time);

            SDL_LockMutex(is->pictq.mutex);
            if (!isnan(vp->pts)) {
                if (clock_speed(&is->vidclk) != rate)
                    clock_set_speed(&is->vidclk, rate);
                video_clock_update(is, vp->pts, vp->serial);
            }
            SDL_UnlockMutex(is->pictq.mutex);

            // If the next picture is due as well, this one is skipped and the loop looks at the
            // next. This needs a successor in the queue, so the last picture available is still
            // shown, and a single step is never skipped.
            if (frame_queue_remaining(&is->pictq) > 1) {
                Frame *nextvp = frame_queue_following(&is->pictq);
                double duration = picture_duration(is, vp, nextvp) / rate;
                if (!locked_read(is, &is->step) && framedrop_on(ffp, is) &&
                    time > frame_timer + duration) {
                    is->frame_drops_late++;
                    frame_queue_advance(&is->pictq);
                    continue;
                }
            }

            expire_subtitles(ffp, is);

            // Advancing makes this picture the last shown one, which is where display_picture
            // looks for it.
            frame_queue_advance(&is->pictq);
            store(&is->force_refresh, 1);

            if (is->play_mutex)
                SDL_LockMutex(is->play_mutex);
            // The step flag is read directly because the play mutex is already held. One picture
            // completes the step, and the pause state is then worked out again.
            if (is->step) {
                is->step = 0;
                if (!is->paused)
                    update_effective_pause_l(ffp);
            }
            if (is->play_mutex)
                SDL_UnlockMutex(is->play_mutex);
            break;
        }

        // Display happens outside the loop and only if a picture was released in this round, or
        // the request was still set.
        if (!ffp->display_disable && load(&is->force_refresh) && is->show_mode == SHOW_MODE_VIDEO &&
            is->pictq.rindex_shown)
            video_show_current(ffp);
    }
    store(&is->force_refresh, 0);
}

// Sleeps between steps, at most FFP_REFRESH_RATE seconds and less when a picture is due sooner.
// The abort flag is tested again after the sleep, since it may have been raised meanwhile.
int video_refresh_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    StreamState *is = ffp->is;
    double remaining_time = 0.0;
    while (!aborting(is)) {
        if (remaining_time > 0.0)
            av_usleep((int64_t)(remaining_time * 1000000.0));
        if (aborting(is))
            break;
        remaining_time = FFP_REFRESH_RATE;
        bool paused = locked_read(is, &is->paused) != 0;
        // Nothing runs until a show mode is set. While paused, a step is made only for a forced
        // refresh; otherwise the displayed rates are set to zero once.
        if (__atomic_load_n(&is->show_mode, __ATOMIC_ACQUIRE) != SHOW_MODE_NONE &&
            (!paused || load(&is->force_refresh))) {
            video_refresh_step(ffp, &remaining_time);
        } else if (paused && ffp_stat_get_float(&ffp->stat.vfps) != 0.0f) {
            ffp_stat_set_float(&ffp->stat.vfps, 0.0f);
            ffp_stat_set_float(&ffp->stat.adps, 0.0f);
        }
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Display
 */

int video_output_callback_call(FFPlayer *ffp, int width, int height, int pitch, uint8_t *pixels,
                               int size)
{
    void *opaque_host = ffp ? __atomic_load_n(&ffp->inject_opaque, __ATOMIC_ACQUIRE) : nullptr;
    if (!ffp || !pixels || size <= 0 || !opaque_host)
        return -1;
    VyxVideoOutputCallback cb = vyxav_get_video_output_callback();
    if (!cb)
        return -1;
    return cb(opaque_host, width, height, pitch, pixels, size);
}

// Reads the decimal number at a fixed offset in the sender's text. Digits are taken up to the
// first other character, so "12345x7" gives 12345. Missing text, text that ends before the offset
// and a field without a leading digit all give 0.
int64_t video_sender_time_ms(const char *sender_text)
{
    if (!sender_text)
        return 0;
    // Bounding the length here keeps the copy within both the text and the digits buffer.
    size_t len = strnlen(sender_text, FFP_SENDER_TIME_OFFSET + FFP_SENDER_TIME_DIGITS);
    if (len <= FFP_SENDER_TIME_OFFSET)
        return 0;
    char digits[FFP_SENDER_TIME_DIGITS + 1];
    size_t n = len - FFP_SENDER_TIME_OFFSET;
    memcpy(digits, sender_text + FFP_SENDER_TIME_OFFSET, n);
    digits[n] = '\0';
    int64_t value = 0;
    size_t i = 0;
    for (; i < n && digits[i] >= '0' && digits[i] <= '9'; i++)
        value = value * 10 + (digits[i] - '0');
    return i == 0 ? 0 : value;
}

// Compares the sender's time stamped on a key frame with the local time and keeps a latency target
// from it. The text is passed on to the application context whether or not it contains a usable
// time.
void video_latency_probe(FFPlayer *ffp, const char *sender_text)
{
    StreamState *is = ffp->is;
    int64_t sender_ms = video_sender_time_ms(sender_text);
    if (sender_ms > FFP_SENDER_TIME_MIN_MS && first_picture_shown(ffp)) {
        // Milliseconds from the sender's stamp to now. now_ms is a relative clock, and
        // utc_offset_ms brings it to the scale of the sender's time.
        double lat = (double)(now_ms() + ffp->utc_offset_ms - sender_ms);
        // The audio decoder asks for a reset when it starts.
        if (load(&ffp->latency_probe_reset)) {
            store(&ffp->first_sender_time, sender_ms / 1000.0);
            store(&ffp->latency_probe_reset, 0);
        }
        double vpts = load(&is->vidclk.pts);
        // The distance in seconds between the local clock and the video clock, less the latency
        // beyond delay_ms. With 400 s between the clocks, a latency of 1500 and a delay_ms of
        // 1200, it is 399.7.
        double f = clock_now() - vpts - (lat - ffp->delay_ms) / 1000.0;
        if (lat > 0 && (load(&ffp->pf_playback_rate) == 1.0f || ffp->delay_ms > 1000)) {
            double target = load(&ffp->latency_target);
            if (fabs(target - f) > FFP_LATENCY_TOLERANCE) {
                ffp->latency_over_count++;
                // One or two deviating measurements are ignored. A third in a row replaces the
                // target, as does any deviation while no target is set; either way delay_ms must
                // be above 1000.
                if ((target <= 0 || ffp->latency_over_count > 2) && ffp->delay_ms > 1000)
                    store(&ffp->latency_target, clock_now() - vpts - (lat - ffp->delay_ms) / 1000.0);
            } else {
                ffp->latency_over_count = 0;
            }
        }
    }
    if (ffp->app_ctx) {
        av_application_did_keyframe_decode(ffp->app_ctx, sender_text);
        __android_log_print(ANDROID_LOG_DEBUG, TAG, "sei %.*s\n", AVAPP_KEYFRAME_TEXT_SIZE - 1, sender_text);
    }
}

// Shows the picture that video_refresh_step has just released, together with what depends on it: a
// subtitle that is due, the start gate, the latency probe, the statistics and the messages to the
// host.
void display_picture(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    Frame *p = frame_queue_last_shown(&is->pictq);
    if (!p->bmp)
        return;

    if (is->subtitle_st && is->subpq.mutex && frame_queue_remaining(&is->subpq) > 0) {
        Frame *sp = frame_queue_current(&is->subpq);
        // A subtitle is posted with the first picture at or after its start time, and marked even
        // if it has no rectangles, so that it is not examined again.
        if (p->pts >= sp->pts + (double)sp->sub.start_display_time / 1000 && !sp->uploaded) {
            if (sp->sub.num_rects > 0)
                post_subtitle_of(ffp, sp);
            sp->uploaded = 1;
        }
    }

    render_wait_gate(ffp, is);
    // The gate also returns on an abort, and then nothing may be drawn any more.
    if (aborting(is))
        return;

    if (p->frame && p->frame->key_frame && p->frame->metadata) {
        AVDictionaryEntry *e = av_dict_get(p->frame->metadata, FFP_SENDER_TEXT_KEY, nullptr, 0);
        if (e && e->value)
            video_latency_probe(ffp, e->value);
    }

    // A picture at 0 that follows pictures of the same stretch of playing
    // is not shown; the first picture after a seek or a loop restart is.
    if (p->pts == 0.0 && first_picture_shown(ffp) && p->serial == is->last_shown_serial)
        return;

    show_overlay(ffp, p->bmp);
    is->last_shown_serial = p->serial;
    // Called before the first picture is marked, so that the first one records its tick without
    // counting a gap.
    count_display_gap(ffp);

    if (mark_first_picture_shown(ffp))
        ffp_post_msg1(ffp, FFP_MSG_VIDEO_RENDERING_START);

    report_seek_rendering(ffp, is, p->serial);
}

void video_show_current(FFPlayer *ffp)
{
    if (ffp->is && __atomic_load_n(&ffp->is->video_st, __ATOMIC_ACQUIRE))
        display_picture(ffp);
}

// Draws the last overlay again without touching clocks, subtitles, statistics or messages. It does
// nothing until the queue has a shown picture.
void video_redisplay_last(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    if (!is || !is->pictq.rindex_shown)
        return;
    Frame *p = frame_queue_last_shown(&is->pictq);
    if (p->bmp)
        show_overlay(ffp, p->bmp);
}

}  // extern "C"
