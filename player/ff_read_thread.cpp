/*
 * The read thread "ff_read": opens the input, chooses and opens the
 * streams, announces the player as prepared, then reads packets into the
 * queues with seeking, looping, end of input, live catch-up and the
 * buffering check.
 */
#include <android/log.h>
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/time.h>
}

#include "player/ff_clock.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_queue.h"
#include "player/ff_live_catchup.h"
#include "player/ff_packet_queue.h"
#include "player/ff_stream_open.h"
#include "player/ff_video.h"
#include "player/sdl/sdl_aout.h"
#include "player/sdl/sdl_timer.h"

namespace {

void post(FFPlayer *ffp, int what, int arg1 = 0, int arg2 = 0)
{
    ffp_post_msg3(ffp, what, arg1, arg2);
}

bool aborting(StreamState *is)
{
    return __atomic_load_n(&is->abort_request, __ATOMIC_ACQUIRE) != 0;
}

/* Per-protocol probing settings by the file name. */
void prepare_format_options(FFPlayer *ffp, StreamState *is, const char *name)
{
    if (av_stristart(name, "rtmp", nullptr) || av_stristart(name, "rtsp", nullptr)) {
        av_log(ffp, AV_LOG_WARNING, "remove 'timeout' option for rtmp.\n");
        // A null value removes the entry from the dictionary.
        av_dict_set(&is->format_opts, "timeout", nullptr, 0);
        av_dict_set(&is->format_opts, "fpsprobesize", "5", 0);
    }
    // The first match wins, and the suffix may stand anywhere in the name: an http name holding
    // both .flv and .mp4 is taken as live FLV. The .m3u8 and .mp4 branches leave is_live as it
    // was.
    if (av_stristart(name, "http", nullptr) && av_stristr(name, ".flv")) {
        av_dict_set(&is->format_opts, "fpsprobesize", "1", 0);
        av_dict_set_int(&is->format_opts, "probesize", 20000, 0);
        ffp->is_live = 1;
    } else if (av_stristart(name, "srt", nullptr)) {
        ffp->is_live = 1;
        av_dict_set(&is->format_opts, "fpsprobesize", "0", 0);
        av_dict_set_int(&is->format_opts, "probesize", ffp->dcc.srt_probesize, 0);
        av_dict_set(&is->codec_opts, "skip_frame", "0", 0);
        av_dict_set(&is->codec_opts, "skip_loop_filter", "0", 0);
    } else if (av_stristart(name, "http", nullptr) && av_stristr(name, ".m3u8")) {
        av_dict_set(&is->format_opts, "fpsprobesize", "3", 0);
    } else if (av_stristart(name, "http", nullptr) && av_stristr(name, ".mp4")) {
        av_dict_set(&is->format_opts, "fpsprobesize", "1", 0);
    } else {
        ffp->is_live = 0;
    }
}

// True also for an input without streams. read_thread uses it to skip the stream probing of
// "data:" inputs, which is possible only when each stream already has a profile.
bool all_streams_known(AVFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (!ic->streams[i]->codecpar || ic->streams[i]->codecpar->profile == FF_PROFILE_UNKNOWN)
            return false;
    return true;
}

// Drops what is queued, then raises the serial. The order matters: put first, the flush packet
// would be dropped with the rest and the decoder would not see the change.
void queue_flush_packet(PacketQueue *q)
{
    ffp_packet_queue_flush(q);
    ffp_packet_queue_put(q, &flush_pkt);
}

// Marks a break in the timeline without dropping anything: packets already queued are still handed
// out with the old serial, and those put afterwards carry the next one.
void put_flush_everywhere(StreamState *is)
{
    if (is->audio_stream >= 0)
        ffp_packet_queue_put(&is->audioq, &flush_pkt);
    if (is->subtitle_stream >= 0)
        ffp_packet_queue_put(&is->subtitleq, &flush_pkt);
    if (is->video_stream >= 0)
        ffp_packet_queue_put(&is->videoq, &flush_pkt);
}

/* Empty packets tell every decoder to drain (end of input). */
void put_empty_everywhere(StreamState *is)
{
    if (is->video_stream >= 0)
        packet_queue_put_empty(&is->videoq, is->video_stream);
    if (is->audio_stream >= 0)
        packet_queue_put_empty(&is->audioq, is->audio_stream);
    if (is->subtitle_stream >= 0)
        packet_queue_put_empty(&is->subtitleq, is->subtitle_stream);
}

// A decoder is done when the serial it finished is the queue's present one and no frame of it
// waits to be shown. After a seek the serial rises, say from 2 to 3, so a finished value of 2 no
// longer counts and the new packets have to be played out first.
bool decoder_done(Decoder *d, PacketQueue *q, FrameQueue *f)
{
    SDL_LockMutex(q->mutex);
    int serial = q->serial;
    SDL_UnlockMutex(q->mutex);
    return __atomic_load_n(&d->finished, __ATOMIC_ACQUIRE) == serial && frame_queue_remaining(f) == 0;
}

// Waits with no condition to test, so it may return early and a signal sent just before the wait
// is missed. Callers therefore go round their loop and look at the state again; a missed signal
// costs at most ms.
void wait_continue(StreamState *is, SDL_mutex *wait_mutex, int ms)
{
    SDL_LockMutex(wait_mutex);
    SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, ms);
    SDL_UnlockMutex(wait_mutex);
}

// Turns the queue's duration, counted in ticks of the stream's time base, into milliseconds: 96000
// ticks of 1/48000 s are 2 s, so 2000. A time base that is not positive gives 0, which also keeps
// a zero denominator out of the division.
int64_t cached_audio_ms(StreamState *is, AVRational tb)
{
    SDL_LockMutex(is->audioq.mutex);
    int64_t d = is->audioq.duration;
    SDL_UnlockMutex(is->audioq.mutex);
    if (tb.num <= 0 || tb.den <= 0)
        return 0;
    return (int64_t)(d * av_q2d(tb) * 1000);
}

/* The buffering check on the read loop's schedule ("packet-buffering"):
 * every 50 ms, from the first high-water mark, until the first picture and
 * the first sound are out, then every "buffering_check" ms. It runs after
 * each packet read and also while the thread waits for input (after a
 * read that gave nothing, or blocked inside a read), so that
 * buffering ends once enough is queued even when no packet follows. */
struct BufferingSchedule {
    FFPlayer *ffp;
    StreamState *is;
    int64_t last_tick = 0;
};

// Pass true for refresh_statistics where the statistics were not just updated. The read loop calls
// ffp_statistic_l itself before its checks and passes false; the interrupt callback passes true,
// since the loop stands still during a blocked read.
void buffering_check_due(BufferingSchedule &b, bool refresh_statistics)
{
    FFPlayer *ffp = b.ffp;
    StreamState *is = b.is;
    if (!ffp->packet_buffering)
        return;
    int64_t tick = SDL_GetTickHR();
    // A stream that does not exist is not waited for, so a file with sound alone leaves the
    // starting phase at its first sound.
    bool starting = (is->video_st && !__atomic_load_n(&ffp->first_video_frame_rendered, __ATOMIC_ACQUIRE)) ||
                    (is->audio_st && !__atomic_load_n(&ffp->first_audio_frame_rendered, __ATOMIC_ACQUIRE));
    int64_t interval = starting ? 50 : ffp->dcc.buffering_check_per_ms;
    // The distance must exceed the interval: with 50 ms and a last tick of 1000, a tick of 1050 is
    // too early and 1051 is due. The absolute value keeps the check going if the clock steps back.
    if (llabs(tick - b.last_tick) <= interval)
        return;
    b.last_tick = tick;
    if (refresh_statistics)
        ffp_statistic_l(ffp);
    // Written before the check, so that a check made while starting finds the first mark in place.
    if (starting)
        ffp->dcc.current_high_water_mark_in_ms = ffp->dcc.first_high_water_mark_in_ms;
    ffp_check_buffering_l(ffp);
}

/* Set by the read thread, on its own thread only, while it is inside
 * av_read_frame: the interrupt callback then runs the buffering check of a
 * read that blocks. Other threads that run the callback (an I/O worker of
 * the input) see null. */
thread_local BufferingSchedule *t_reading = nullptr;

int read_interrupt(void *opaque)
{
    // The abort answer comes first and is returned unchanged, since a nonzero value makes the
    // blocked input call give up. While the input is being opened t_reading is null, so nothing
    // but the abort test runs then.
    int abort = stream_read_interrupt(opaque);
    if (!abort && t_reading && t_reading->is == opaque)
        buffering_check_due(*t_reading, true);
    return abort;
}

/* Carries out a pending seek request. */
void do_seek(FFPlayer *ffp, StreamState *is, int *completed)
{
    AVFormatContext *ic = is->ic;
    /* The request fields are written by API threads (stream_seek) under
     * the play mutex; `requests` is how many requests this seek answers
     * (later ones replaced the target of earlier ones still pending). */
    SDL_LockMutex(is->play_mutex);
    int requests = __atomic_load_n(&is->seek_req, __ATOMIC_ACQUIRE);
    int64_t seek_target = __atomic_load_n(&is->seek_pos, __ATOMIC_ACQUIRE);
    int64_t seek_rel = __atomic_load_n(&is->seek_rel, __ATOMIC_ACQUIRE);
    int seek_flags = __atomic_load_n(&is->seek_flags, __ATOMIC_ACQUIRE);
    SDL_UnlockMutex(is->play_mutex);
    // The window keeps a relative seek from landing back where it began. Going forward 10 s to a
    // target of 30000000 gives a minimum of 20000002, just past the old position of 20 s; going
    // back 10 s to 10000000 gives a maximum of 19999998. With seek_rel 0 both sides are open.
    int64_t seek_min = seek_rel > 0 ? seek_target - seek_rel + 2 : INT64_MIN;
    int64_t seek_max = seek_rel < 0 ? seek_target - seek_rel - 2 : INT64_MAX;

    ffp_toggle_buffering(ffp, 1);
    post(ffp, FFP_MSG_BUFFERING_PROGRESS, 0, 0);
    /* Clamp only against a known duration. */
    if (ic->duration != AV_NOPTS_VALUE && ic->duration > 0 && ic->duration <= seek_target)
        seek_target = ic->duration - 2000;
    // Stream index -1 means the times are in AV_TIME_BASE units, microseconds. A target at or past
    // the end was moved to 2 ms before it: for a duration of 60000000 it becomes 59998000.
    int ret = avformat_seek_file(ic, -1, seek_min, seek_target, seek_max, seek_flags);
    if (ret < 0) {
        char name[256];
        av_log(nullptr, AV_LOG_ERROR, "%s: error while seeking\n",
               ffp_loggable_url(ic->url, ffp->stream_url_private, name, sizeof(name)));
    } else {
        // Done only after a successful seek: when it fails, the queued packets still belong to the
        // position being played and stay.
        if (is->audio_stream >= 0)
            queue_flush_packet(&is->audioq);
        if (is->subtitle_stream >= 0)
            queue_flush_packet(&is->subtitleq);
        if (is->video_stream >= 0) {
            if (ffp->node_vdec)
                ffpipenode_flush(ffp->node_vdec);
            queue_flush_packet(&is->videoq);
        }
        // A byte offset says nothing about time, so the external clock is left without a value.
        if (seek_flags & AVSEEK_FLAG_BYTE)
            clock_set(&is->extclk, NAN, 0);
        else
            clock_set(&is->extclk, seek_target / (double)AV_TIME_BASE, 0);
        // Read after the flush packets went in, so these are the serials that the first packets
        // from the new position will carry.
        SDL_LockMutex(is->videoq.mutex);
        __atomic_store_n(&is->latest_video_seek_load_serial, is->videoq.serial, __ATOMIC_RELEASE);
        SDL_UnlockMutex(is->videoq.mutex);
        SDL_LockMutex(is->audioq.mutex);
        __atomic_store_n(&is->latest_audio_seek_load_serial, is->audioq.serial, __ATOMIC_RELEASE);
        SDL_UnlockMutex(is->audioq.mutex);
        __atomic_store_n(&is->latest_seek_load_start_at, av_gettime_relative(), __ATOMIC_RELEASE);
    }
    ffp->dcc.current_high_water_mark_in_ms = ffp->dcc.first_high_water_mark_in_ms;
    // The flush above also dropped an attached picture, so the read loop is asked to queue it
    // again.
    is->queue_attachments_req = 1;
    // With eof back at 0, the next end of input is announced again and the decoders are drained
    // again.
    is->eof = 0;
    *completed = 0;

    SDL_LockMutex(is->play_mutex);
    /* Requests made meanwhile stay pending: the next pass seeks again. */
    __atomic_sub_fetch(&is->seek_req, requests, __ATOMIC_RELEASE);
    // A start asked for earlier is honoured now by lifting the pause request. With packet
    // buffering, buffering_on is set as well, so update_effective_pause_l still holds the clocks
    // until enough is queued.
    if (__atomic_load_n(&ffp->auto_resume, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&is->pause_req, 0, __ATOMIC_RELEASE);
        if (ffp->packet_buffering)
            is->buffering_on = 1;
        __atomic_store_n(&ffp->auto_resume, 0, __ATOMIC_RELEASE);
        update_effective_pause_l(ffp);
    }
    // A player that stays paused runs for one picture, so that the new position becomes visible.
    if (is->pause_req)
        step_one_picture_l(ffp);
    SDL_UnlockMutex(is->play_mutex);

    if (ffp->enable_accurate_seek) {
        // The drop counts are cleared before the requests are raised, so a decoder that sees its
        // request starts from 0.
        __atomic_store_n(&is->drop_aframe_count, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&is->drop_vframe_count, 0, __ATOMIC_RELEASE);
        SDL_LockMutex(is->accurate_seek_mutex);
        if (is->video_stream >= 0)
            __atomic_store_n(&is->video_accurate_seek_req, 1, __ATOMIC_RELEASE);
        if (is->audio_stream >= 0)
            __atomic_store_n(&is->audio_accurate_seek_req, 1, __ATOMIC_RELEASE);
        SDL_CondSignal(is->audio_accurate_seek_cond);
        SDL_CondSignal(is->video_accurate_seek_cond);
        SDL_UnlockMutex(is->accurate_seek_mutex);
    }
    // Each caller gets its own answer: three requests merged into one seek give three messages
    // with the same position and the same result. A negative ret tells of a failed seek.
    for (int i = 0; i < requests; i++)
        post(ffp, FFP_MSG_SEEK_COMPLETE, (int)fftime_to_milliseconds(seek_target), ret);
    ffp_toggle_buffering(ffp, 1);
}

/* "loop": 1 plays once, 0 loops until stopped, n plays n times. The count
 * is set by API threads (vyxmp_set_loop) and counted down here, both
 * atomically; a count set meanwhile is never undone by the count-down. */
bool loop_again(FFPlayer *ffp)
{
    // Loaded once here; a failed exchange below stores the present count in loop, and the next
    // round judges that value.
    int loop = __atomic_load_n(&ffp->loop, __ATOMIC_ACQUIRE);
    for (;;) {
        if (loop == 1)
            return false;
        if (loop == 0)
            return true;
        // A count of 3 goes to 2, then to 1, each time answering true, and the next call finds 1
        // and answers false: three plays. A count of 1 has already returned above, so the result
        // here is true.
        if (__atomic_compare_exchange_n(&ffp->loop, &loop, loop - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return loop - 1 != 0;
    }
}

/* A read error that repeats without progress (no packet, same input
 * position); given_up holds the error once the play ends with it. */
struct ReadStall {
    // error and pos describe the last failure and repeats counts how often it came in a row. A
    // packet read or a seek resets the whole struct, given_up included.
    int error = 0;
    int64_t pos = -1;
    int repeats = 0;
    int given_up = 0;
};
// The first failure counts as 1 and the limit must be exceeded, so the play ends at the
// seventeenth equal error in a row.
constexpr int kMaxRepeatedReadErrors = 16;

/* Audio whose parameters carry no sample rate yet: decode its first
 * packets with a context of the read thread's own (never the decoder
 * thread's) until the rate is known, then reopen the output with it. */
struct SampleRateProbe {
    AVCodecContext *ctx = nullptr;
    // Set when the rate is found and also when no decoder can be opened, so that a hopeless probe
    // is not repeated for each packet.
    bool done = false;
    ~SampleRateProbe() { avcodec_free_context(&ctx); }
};

// Runs on the read thread before the packet is queued, because the put gives its references away.
// The decoder used here takes its own reference, so pkt remains whole for the queue.
void probe_sample_rate(FFPlayer *ffp, StreamState *is, SampleRateProbe &probe, const AVPacket *pkt)
{
    AVCodecParameters *par = is->audio_st->codecpar;
    if (probe.done || par->sample_rate > 0)
        return;
    if (!probe.ctx) {
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        probe.ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        // Failure here is not an error of the play: the context is freed and the stream goes on
        // with its parameters unchanged.
        if (!probe.ctx || avcodec_parameters_to_context(probe.ctx, par) < 0 ||
            avcodec_open2(probe.ctx, codec, nullptr) < 0) {
            avcodec_free_context(&probe.ctx);
            probe.done = true;
            return;
        }
    }
    // A packet that the decoder refuses is passed over; the next audio packet gets another try.
    if (avcodec_send_packet(probe.ctx, pkt) < 0)
        return;
    AVFrame *frame = av_frame_alloc();
    // The frames are thrown away, as only the rate matters. They must be taken out all the same,
    // or the decoder would soon accept no more packets.
    while (frame && avcodec_receive_frame(probe.ctx, frame) == 0)
        av_frame_unref(frame);
    av_frame_free(&frame);
    if (probe.ctx->sample_rate <= 0)
        return;
    probe.done = true;
    // With a rate in the parameters, the test at the top ends later calls too.
    avcodec_parameters_from_context(par, probe.ctx);
    // The output opened with the stream did not know this rate, so it is closed before another is
    // opened.
    SDL_AoutCloseAudio(ffp->aout);
    int size = audio_output_open(ffp, (int64_t)probe.ctx->channel_layout, probe.ctx->channels,
                                 probe.ctx->sample_rate, &is->audio_tgt);
    if (size > 0) {
        is->audio_hw_buf_size = size;
        is->audio_src = is->audio_tgt;
        // Twice the playing time of the output's buffer, in seconds: 8192 bytes at 192000 bytes
        // per second give about 0.085.
        is->audio_diff_threshold = 2.0 * size / is->audio_tgt.bytes_per_sec;
        SDL_AoutPauseAudio(ffp->aout, 0);
    }
}

// Audio alone is heard to its end only once the output has played what it
// was handed: the sound it held when the end was reached (its latency then)
// and what the audio callback handed over since. The wait ends at the
// latency and a second whatever the callback reports; with moving pictures
// the last picture's display keeps the end in step with the sound instead.
constexpr double kMaxOutputLatencySeconds = 10.0;
constexpr int64_t kAudioDrainSlackUs = 1000000;

struct AudioDrain {
    int64_t start_us = 0;  // 0: not waiting
    // until_us is when the sound held at the start has played out; bound_us is the latest moment
    // the wait may last.
    int64_t until_us = 0;
    int64_t bound_us = 0;
};

bool audio_still_playing(FFPlayer *ffp, StreamState *is, AudioDrain &d)
{
    if (!is->audio_st || !ffp->aout)
        return false;
    // An attached picture is a still cover, so such a file is treated as sound alone.
    if (is->video_st && !(is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return false;
    const int64_t now = av_gettime_relative();
    if (!d.start_us) {
        double latency = SDL_AoutGetLatencySeconds(ffp->aout);
        // Written as a negation so that NaN fails it as well; NaN, infinite, zero and negative
        // latencies all become 0.
        if (!(latency > 0) || !std::isfinite(latency))
            latency = 0;
        // With a latency of 0.3 s the wait lasts at least 300000 microseconds from now and ends by
        // 1300000.
        latency = std::min(latency, kMaxOutputLatencySeconds);
        d.start_us = now;
        d.until_us = now + (int64_t)(latency * 1000000.0);
        d.bound_us = d.until_us + kAudioDrainSlackUs;
    }
    // The bound is tested first, so a late audio_heard_end_us cannot stretch the wait. Before
    // until_us the answer is true whatever the callback says; between the two, audio_heard_end_us
    // decides.
    if (now >= d.bound_us)
        return false;
    if (now < d.until_us)
        return true;
    return now < __atomic_load_n(&is->audio_heard_end_us, __ATOMIC_ACQUIRE);
}

}  // namespace

// Works in two stages. Up to FFP_MSG_PREPARED a failure sets last_error and jumps to fail; after
// that one loop seeks, fills the queues and waits at the end of play, until the stream is aborted.
// It alone reads from the input, so seeks and stream selections are requests that it picks up
// between two reads.
extern "C" int read_thread(void *arg)
{
    FFPlayer *ffp = static_cast<FFPlayer *>(arg);
    StreamState *is = ffp->is;
    AVFormatContext *ic = nullptr;
    // Declared ahead of the first goto because C++ forbids a jump over an initialisation in the
    // same scope.
    int err, ret = 0;
    int st_index[AVMEDIA_TYPE_NB];
    AVPacket pkt1, *pkt = &pkt1;
    int completed = 0;
    AudioDrain drain;
    int last_error = 0;
    BufferingSchedule buffering{ffp, is};
    // These three follow the present group of pictures: bytes so far, packet count at its key
    // frame and time of that frame. The NAN start keeps the first key frame from closing a group
    // that was not seen.
    int64_t gop_bytes = 0, gop_start_packets = 0;
    double gop_start_pts = NAN;
    bool metadata_set = false;
    bool first_audio_packet = true, first_video_packet = true;
    FFLiveCatchup catchup{};
    SampleRateProbe rate_probe;
    ReadStall stuck;
    int scan_all_pmts_set = 0;
    AVDictionaryEntry *t;
    /* The input's name as logs may show it. */
    char log_name[256];
    ffp_loggable_url(is->filename, ffp->stream_url_private, log_name, sizeof(log_name));

    SDL_mutex *wait_mutex = SDL_CreateMutex();
    if (!wait_mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", "out of memory");
        last_error = AVERROR(ENOMEM);
        goto fail;
    }
    // Filling every byte with 0xFF makes each int -1, which stands for no stream.
    memset(st_index, -1, sizeof(st_index));
    is->last_video_stream = is->video_stream = -1;
    is->last_audio_stream = is->audio_stream = -1;
    is->last_subtitle_stream = is->subtitle_stream = -1;
    is->eof = 0;

    ic = avformat_alloc_context();
    if (!ic) {
        av_log(nullptr, AV_LOG_FATAL, "Could not allocate context.\n");
        last_error = AVERROR(ENOMEM);
        goto fail;
    }
    // The context is allocated by hand so that the callback is in place before the open, which may
    // itself block and must be able to stop on an abort.
    ic->interrupt_callback.callback = read_interrupt;
    ic->interrupt_callback.opaque = is;
    /* The options are the stream's own copies (stream_open): the API may
     * change the player's meanwhile. */
    if (!av_dict_get(is->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&is->format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        // Remembered so that an option added here is taken out again after the open and is not
        // reported below as unknown.
        scan_all_pmts_set = 1;
    }
    prepare_format_options(ffp, is, is->filename);
    if (ffp->skip_calc_frame_rate) {
        av_dict_set_int(&ic->metadata, "skip-calc-frame-rate", ffp->skip_calc_frame_rate, 0);
        av_dict_set_int(&is->format_opts, "skip-calc-frame-rate", ffp->skip_calc_frame_rate, 0);
    }
    if (ffp->iformat_name)
        is->iformat = av_find_input_format(ffp->iformat_name);

    err = avformat_open_input(&ic, is->filename, const_cast<AVInputFormat *>(is->iformat), &is->format_opts);
    // A failed open frees the context and sets ic to null, so the code at fail has nothing to
    // close.
    if (err < 0) {
        print_error(log_name, err);
        last_error = err;
        goto fail;
    }
    post(ffp, FFP_MSG_OPEN_INPUT);
    if (scan_all_pmts_set)
        av_dict_set(&is->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    // The open removes the options it used; what remains was recognised by nobody. The first of
    // them is logged and the play goes on.
    if ((t = av_dict_get(is->format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX)))
        av_log(nullptr, AV_LOG_ERROR, "Option %s not found.\n", t->key);
    /* API threads look at the input (duration, position) from here on. */
    __atomic_store_n(&is->ic, ic, __ATOMIC_RELEASE);
    av_format_inject_global_side_data(ic);

    if (ffp->find_stream_info) {
        bool skip = av_stristart(is->filename, "data:", nullptr) && all_streams_known(ic);
        if (!skip) {
            AVDictionary **opts = setup_find_stream_info_opts(ic, is->codec_opts);
            // Probing may find more streams, but the options array has one entry for each stream
            // known before it, so the old count bounds the freeing.
            int orig_nb_streams = ic->nb_streams;
            err = avformat_find_stream_info(ic, opts);
            if (opts) {
                for (int i = 0; i < orig_nb_streams; i++)
                    av_dict_free(&opts[i]);
                av_freep(&opts);
            }
            post(ffp, FFP_MSG_FIND_STREAM_INFO);
            if (err < 0) {
                av_log(nullptr, AV_LOG_WARNING, "%s: could not find codec parameters\n", log_name);
                last_error = err;
                goto fail;
            }
        } else {
            post(ffp, FFP_MSG_FIND_STREAM_INFO);
        }
    }
    // Probing may have touched the end of the input. A flag left set would make the first failed
    // read look like the end.
    if (ic->pb)
        ic->pb->eof_reached = 0;
    is->max_frame_duration = 10.0;
    av_log(ffp, AV_LOG_INFO, "max_frame_duration: %.3f\n", is->max_frame_duration);
    is->realtime = stream_is_realtime(ic);
    av_dump_format(ic, 0, log_name, 0);

    {
        int video_count = 0, h264_index = -1;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            AVStream *st = ic->streams[i];
            st->discard = AVDISCARD_ALL;
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                video_count++;
                if (st->codecpar->codec_id == AV_CODEC_ID_H264 && h264_index < 0)
                    h264_index = (int)i;
            }
        }
        // With MPEG-4 video at index 0 and H.264 at 1, the wish is 1. Without any H.264 stream it
        // is -1, which leaves the choice to av_find_best_stream.
        if (video_count > 1) {
            st_index[AVMEDIA_TYPE_VIDEO] = h264_index;
            av_log(nullptr, AV_LOG_WARNING, "multiple video stream found, prefer first h264 stream: %d\n", h264_index);
        }
    }
    if (!ffp->video_disable)
        st_index[AVMEDIA_TYPE_VIDEO] = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
    if (!ffp->audio_disable) {
        // The chosen video is given as the related stream, so audio of the same programme is
        // preferred.
        st_index[AVMEDIA_TYPE_AUDIO] = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                           st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
        // The errors of av_find_best_stream lie below -1. The search then runs from the end, so
        // the audio stream with the highest index is taken.
        if (st_index[AVMEDIA_TYPE_AUDIO] < -1) {
            for (int i = (int)ic->nb_streams - 1; i >= 0; i--)
                if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    st_index[AVMEDIA_TYPE_AUDIO] = i;
                    break;
                }
        }
    }
    if (!ffp->video_disable)
        st_index[AVMEDIA_TYPE_SUBTITLE] = av_find_best_stream(
            ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
            st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);

    // Audio is opened first. Without it there is no audio clock to follow, so the video becomes
    // the master.
    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0)
        component_open(ffp, st_index[AVMEDIA_TYPE_AUDIO]);
    else
        ffp->av_sync_type = is->av_sync_type = AV_SYNC_VIDEO_MASTER;
    // Reset so that a missing video and one that fails to open both lead to show mode 2.
    ret = -1;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
        ret = component_open(ffp, st_index[AVMEDIA_TYPE_VIDEO]);
    {
        int show_mode = ret < 0 ? 2 : 0;
        if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
            component_open(ffp, st_index[AVMEDIA_TYPE_SUBTITLE]);
        /* Publishing the show mode hands the opened streams to the refresh
         * thread, which does nothing until then. */
        __atomic_store_n(&is->show_mode, show_mode, __ATOMIC_RELEASE);
    }
    post(ffp, FFP_MSG_COMPONENT_OPEN);

    // With the delayed setting, the read loop does this once the first picture and the first sound
    // are out.
    if (!ffp->vyxmeta_delay_init) {
        vyxmeta_lock(ffp->meta);
        vyxmeta_set_avformat_context_l(ffp->meta, ic);
        vyxmeta_unlock(ffp->meta);
        metadata_set = true;
    }
    FFP_STAT_SET(ffp->stat.bit_rate, ic->bit_rate);
    vyxmeta_lock(ffp->meta);
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0)
        vyxmeta_set_int64_l(ffp->meta, VYXM_KEY_VIDEO_STREAM, st_index[AVMEDIA_TYPE_VIDEO]);
    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0)
        vyxmeta_set_int64_l(ffp->meta, VYXM_KEY_AUDIO_STREAM, st_index[AVMEDIA_TYPE_AUDIO]);
    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0)
        vyxmeta_set_int64_l(ffp->meta, VYXM_KEY_TIMEDTEXT_STREAM, st_index[AVMEDIA_TYPE_SUBTITLE]);
    vyxmeta_unlock(ffp->meta);

    // Looks at the streams that were opened, not those that were chosen: one that was found but
    // failed to open does not count.
    if (is->video_stream < 0 && is->audio_stream < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to open file '%s' or configure filtergraph\n", log_name);
        /* Nothing playable: a real error, never 0. */
        last_error = -1;
        goto fail;
    }

    // One queue alone decides about buffering: the audio if there is any, else the video. The
    // decoders may be running already and read the mark under the queue's mutex, so it is written
    // under it.
    SDL_LockMutex(is->audioq.mutex);
    is->audioq.is_buffer_indicator = is->audio_stream >= 0;
    SDL_UnlockMutex(is->audioq.mutex);
    SDL_LockMutex(is->videoq.mutex);
    is->videoq.is_buffer_indicator = is->audio_stream < 0;
    SDL_UnlockMutex(is->videoq.mutex);
    is->buffer_indicator_queue = is->audio_stream >= 0 ? &is->audioq : &is->videoq;
    // A negative value means undecided. At 1 the read loop skips its fullness test, so a realtime
    // input is not held back; an explicit 0 stays.
    if (ffp->infinite_buffer < 0 && is->realtime)
        ffp->infinite_buffer = 1;
    // Paused before the player is announced as prepared, so that a start made in answer to that
    // message comes after this request and is not undone by it.
    if (!ffp->render_wait_start && !ffp->start_on_prepared)
        set_pause_request(ffp, 1);

    if (is->video_st && is->video_st->codecpar->width) {
        post(ffp, FFP_MSG_VIDEO_SIZE_CHANGED, is->video_st->codecpar->width, is->video_st->codecpar->height);
        post(ffp, FFP_MSG_SAR_CHANGED, is->video_st->codecpar->sample_aspect_ratio.num,
             is->video_st->codecpar->sample_aspect_ratio.den);
    }
    // Set before the message goes out. From here on an abort ends the thread without an error
    // message.
    ffp->prepared = 1;
    /* From here on stream selections are carried out on this thread. */
    ffp_stream_select_set_state(ffp, 1);
    post(ffp, FFP_MSG_PREPARED);

    if (!ffp->render_wait_start && !ffp->start_on_prepared) {
        // Waits for a start or an abort. Selections are served meanwhile, since their callers now
        // rely on this thread.
        while (__atomic_load_n(&is->pause_req, __ATOMIC_ACQUIRE) && !aborting(is)) {
            ffp_stream_select_serve(ffp);
            SDL_Delay(20);
        }
    }
    // A start request sets auto_resume when it lifts the pause. Exchanging it for 0 takes it
    // exactly once and turns it into a start message.
    if (__atomic_exchange_n(&ffp->auto_resume, 0, __ATOMIC_ACQ_REL))
        post(ffp, FFP_REQ_START);
    if (ffp->seek_at_start > 0)
        ffp_seek_to_l(ffp, (long)ffp->seek_at_start);

    ffp_live_catchup_init(&catchup, ffp->dcc.chase_stop_cache_duration, av_gettime());

    for (;;) {
        FFP_STAT_ADD(ffp->stat.read_loop_count, 1);
        if (aborting(is))
            break;
        if (__atomic_load_n(&is->seek_req, __ATOMIC_ACQUIRE)) {
            do_seek(ffp, is, &completed);
            // Errors from the old position say nothing about the new one, so the count begins
            // again.
            stuck = ReadStall{};
        }
        ffp_stream_select_serve(ffp);
        if (is->queue_attachments_req) {
            if (is->video_st && (is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                AVPacket copy;
                // The queue gets a reference of its own, because the stream keeps its picture for
                // the next seek. The empty packet behind it makes the decoder hand out the single
                // picture.
                if ((ret = av_packet_ref(&copy, &is->video_st->attached_pic)) < 0)
                    goto fail;
                ffp_packet_queue_put(&is->videoq, &copy);
                packet_queue_put_empty(&is->videoq, is->video_stream);
            }
            is->queue_attachments_req = 0;
        }

        // Holds reading back while enough is queued. A pending seek skips the test, so that it
        // does not wait behind full queues whose content it will drop.
        if (ffp->infinite_buffer < 1 && !__atomic_load_n(&is->seek_req, __ATOMIC_ACQUIRE)) {
            int total;
            // The queues are locked one after the other, so the sum is no exact snapshot; a packet
            // more or less does not matter for this limit.
            SDL_LockMutex(is->audioq.mutex);
            total = is->audioq.size;
            SDL_UnlockMutex(is->audioq.mutex);
            SDL_LockMutex(is->videoq.mutex);
            total += is->videoq.size;
            SDL_UnlockMutex(is->videoq.mutex);
            SDL_LockMutex(is->subtitleq.mutex);
            total += is->subtitleq.size;
            SDL_UnlockMutex(is->subtitleq.mutex);
            if (total > ffp->dcc.max_buffer_size ||
                (stream_has_enough_packets(is->audio_st, is->audio_stream, &is->audioq, ffp->dcc.min_frames) &&
                 stream_has_enough_packets(is->video_st, is->video_stream, &is->videoq, ffp->dcc.min_frames) &&
                 stream_has_enough_packets(is->subtitle_st, is->subtitle_stream, &is->subtitleq, ffp->dcc.min_frames))) {
                // Full queues are reason enough to end buffering, even if no further packet is
                // read.
                if (!is->eof)
                    ffp_toggle_buffering(ffp, 0);
                wait_continue(is, wait_mutex, 10);
                continue;
            }
        }

        // The play has ended when each existing stream is decoded and shown. Reaching the end
        // pauses the player, so completed is tested beside paused; otherwise later passes would
        // not get into the waiting branch.
        if ((!__atomic_load_n(&is->paused, __ATOMIC_ACQUIRE) || completed) &&
            (!is->audio_st || decoder_done(&is->auddec, &is->audioq, &is->sampq)) &&
            (!is->video_st || decoder_done(&is->viddec, &is->videoq, &is->pictq))) {
            if (loop_again(ffp)) {
                int64_t start = ffp->start_time != AV_NOPTS_VALUE ? ffp->start_time : 0;
                // This only places a request; the seek itself happens at the top of the next pass.
                stream_seek(is, start, 0, 0);
            } else if (!completed && !ffp->error && audio_still_playing(ffp, is, drain)) {
                wait_continue(is, wait_mutex, 10);
                continue;
            } else {
                ffp_statistic_l(ffp);
                // The first pass at the end takes the lower half, which sets completed, pauses and
                // reports. The next one comes in here and sleeps until a seek or an abort; do_seek
                // then clears completed.
                if (completed) {
                    av_log(ffp, AV_LOG_INFO, "ffp_toggle_buffering: eof\n");
                    SDL_LockMutex(wait_mutex);
                    while (!aborting(is) && !__atomic_load_n(&is->seek_req, __ATOMIC_ACQUIRE)) {
                        // Selections are carried out with the mutex released. Since a signal may
                        // be missed meanwhile, the wait is limited to 100 ms.
                        SDL_UnlockMutex(wait_mutex);
                        ffp_stream_select_serve(ffp);
                        SDL_LockMutex(wait_mutex);
                        SDL_CondWaitTimeout(is->continue_read_thread, wait_mutex, 100);
                    }
                    SDL_UnlockMutex(wait_mutex);
                    if (!aborting(is))
                        continue;
                    break;
                }
                drain = AudioDrain{};
                completed = 1;
                __atomic_store_n(&ffp->auto_resume, 0, __ATOMIC_RELEASE);
                ffp_toggle_buffering(ffp, 0);
                set_pause_request(ffp, 1);
                // A read error is kept in ffp->error and reported here, after what was queued
                // before it has been played.
                if (ffp->error) {
                    av_log(ffp, AV_LOG_ERROR, "ffp_toggle_buffering: error: %d\n", ffp->error);
                    post(ffp, FFP_MSG_ERROR, ffp->error);
                } else {
                    av_log(ffp, AV_LOG_INFO, "ffp_toggle_buffering: completed: OK\n");
                    post(ffp, FFP_MSG_COMPLETED);
                }
            }
        } else {
            // Paused, sought or fed again: the end is measured afresh.
            drain = AudioDrain{};
        }

        pkt->flags = 0;
        // Set for the length of this call alone, so that the interrupt callback makes no buffering
        // check during a seek or while streams are opened.
        t_reading = &buffering;
        ret = av_read_frame(ic, pkt);
        t_reading = nullptr;
        FFP_STAT_ADD(ffp->stat.demux_read_count, 1);
        if (ret < 0) {
            int pb_eof = 0, pb_error = 0;
            if (ret == AVERROR(EAGAIN))
                FFP_STAT_ADD(ffp->stat.eagain_count, 1);
            // eof is still 0 the first time, so the end is announced once and not on each failed
            // read that follows.
            if ((ret == AVERROR_EOF || avio_feof(ic->pb)) && !is->eof) {
                ffp_check_buffering_l(ffp);
                pb_eof = 1;
                post(ffp, FFP_MSG_INPUT_EOF);
            }
            // An error of the I/O layer ends the input even if the demuxer gave a milder answer,
            // and its code replaces that answer.
            if (ic->pb && ic->pb->error) {
                pb_eof = 1;
                pb_error = ic->pb->error;
            }
            // This is the code of a read broken off by the interrupt callback, and it counts as
            // the end too.
            if (ret == AVERROR_EXIT) {
                pb_eof = 1;
                pb_error = AVERROR_EXIT;
            }
            /* The same error again and again with nothing read and the
             * input standing still is not temporary: past a few repeats
             * the play ends with it. Try-again answers stay temporary. */
            if (!pb_eof && !is->eof && ret != AVERROR(EAGAIN)) {
                // An input without an I/O context has no position; -1 then compares equal each
                // time and the error code alone decides.
                int64_t pos = ic->pb ? avio_tell(ic->pb) : -1;
                if (ret == stuck.error && pos == stuck.pos) {
                    stuck.repeats++;
                } else {
                    stuck.error = ret;
                    stuck.pos = pos;
                    stuck.repeats = 1;
                }
                if (stuck.repeats > kMaxRepeatedReadErrors && !stuck.given_up) {
                    char text[AV_ERROR_MAX_STRING_SIZE];
                    av_strerror(ret, text, sizeof(text));
                    av_log(ffp, AV_LOG_ERROR, "av_read_frame: error %d (%s) repeats without progress, ending\n",
                           ret, text);
                    stuck.given_up = ret;
                }
            }
            // Once given up, every later failed read is treated as the end, until a packet arrives
            // or a seek clears the state.
            if (stuck.given_up) {
                pb_eof = 1;
                pb_error = stuck.given_up;
            }
            // The empty packets are put again on each failed read at the end. With packet
            // buffering, ffp_packet_queue_get_or_buffering drops those whose serial the decoder
            // has already finished.
            if (pb_eof || is->eof) {
                put_empty_everywhere(is);
                is->eof = 1;
            }
            if (pb_error) {
                put_empty_everywhere(is);
                is->eof = 1;
                ffp->error = pb_error;
                av_log(ffp, AV_LOG_ERROR, "av_read_frame error: %s\n", ffp_error_text(ffp->error));
            } else {
                // A failure without a lasting error wipes an older one, so that it is not reported
                // when the play ends.
                ffp->error = 0;
            }
            // Nothing more is coming, so the decoders must not wait for a fuller queue. The delay
            // keeps the loop from spinning at the end of the input.
            if (is->eof) {
                ffp_toggle_buffering(ffp, 0);
                SDL_Delay(100);
            }
            wait_continue(is, wait_mutex, 10);
            ffp_statistic_l(ffp);
            if (!is->eof)
                buffering_check_due(buffering, false);
            continue;
        }
        is->eof = 0;
        stuck = ReadStall{};

        // The flush packets go in before this packet, so it is the first to carry the new serial.
        if (pkt->flags & AV_PKT_FLAG_DISCONTINUITY)
            put_flush_everywhere(is);

        bool drop_audio = false;
        if (pkt->stream_index == is->audio_stream) {
            probe_sample_rate(ffp, is, rate_probe, pkt);
            FFP_STAT_ADD(ffp->stat.audio_packets_read, 1);
            FFP_STAT_ADD(ffp->stat.audio_bytes_read, (int64_t)pkt->size);
            if (first_audio_packet) {
                first_audio_packet = false;
                post(ffp, FFP_MSG_FIRST_AUDIO_PACKET_RECV);
            }
        } else if (pkt->stream_index == is->video_stream) {
            FFP_STAT_ADD(ffp->stat.video_packets_read, 1);
            FFP_STAT_ADD(ffp->stat.video_bytes_read, (int64_t)pkt->size);
            if (first_video_packet) {
                first_video_packet = false;
                post(ffp, FFP_MSG_FIRST_VIDEO_PACKET_RECV);
            }
            if (pkt->flags & AV_PKT_FLAG_KEY) {
                double pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts * av_q2d(is->video_st->time_base) : NAN;
                int64_t packets = FFP_STAT_GET(ffp->stat.video_packets_read);
                // A group is measured when the next key frame arrives, and only if time moved
                // forward. Keys at 10 s and 12 s with 512000 bytes between them give 2000 ms and
                // 512000 / 2 * 8 / 1024 = 2000 kbit/s. A seek backwards or a missing timestamp
                // skips it.
                if (gop_bytes > 0 && !std::isnan(pts) && !std::isnan(gop_start_pts) && pts > gop_start_pts) {
                    double seconds = pts - gop_start_pts;
                    FFP_STAT_SET(ffp->stat.gop_packets, (int32_t)(packets - gop_start_packets));
                    FFP_STAT_SET(ffp->stat.gop_duration_ms, (int32_t)(seconds * 1000));
                    FFP_STAT_SET(ffp->stat.gop_bitrate_kbps, (int32_t)(gop_bytes / seconds * 8 / 1024));
                }
                // The count already includes this key frame: keys at counts 1 and 51 make a group
                // of 50 packets.
                gop_start_packets = packets;
                gop_start_pts = pts;
                gop_bytes = 0;
            }
            // Added after the reset, so a key frame's bytes belong to the group it opens.
            gop_bytes += pkt->size;
        }

        // Only the live catch-up and the live end of buffering look at it.
        int64_t cached_ms = ffp->is_live && is->audio_st ? cached_audio_ms(is, is->audio_st->time_base) : 0;
        if (pkt->stream_index == is->audio_stream && ffp->is_live && !ffp->multiplay) {
            /* The request is set by API threads: the length first, then
             * the flag (release); taken here with the flag (acquire). */
            int cache_req = __atomic_exchange_n(&is->play_cache_req, 0, __ATOMIC_ACQ_REL);
            ffp_live_catchup_take_request(&catchup, &cache_req, __atomic_load_n(&is->play_cache_ms, __ATOMIC_ACQUIRE));
            // buffering_on is changed under the play mutex, so it is copied under it and the lock
            // is not held during the catch-up.
            SDL_LockMutex(is->play_mutex);
            int buffering = is->buffering_on;
            SDL_UnlockMutex(is->play_mutex);
            AVRational tb = is->audio_st->time_base;
            drop_audio = ffp_live_catchup_audio_packet(&catchup, pkt->pts, pkt->dts, pkt->duration, tb.num, tb.den,
                                                       cached_ms, buffering, av_gettime()) != 0;
        }

        // Each put takes the packet over, even when it fails, so only the last branch releases it.
        // A dropped audio packet matches neither of the other streams and ends there too.
        if (pkt->stream_index == is->audio_stream && !drop_audio) {
            ffp_packet_queue_put(&is->audioq, pkt);
        } else if (pkt->stream_index == is->video_stream) {
            ffp_packet_queue_put(&is->videoq, pkt);
        } else if (pkt->stream_index == is->subtitle_stream) {
            ffp_packet_queue_put(&is->subtitleq, pkt);
        } else {
            // Packets of streams that nobody opened also arrive here; only those the catch-up
            // dropped are counted.
            if (drop_audio) {
                FFP_STAT_ADD(ffp->stat.audio_packets_dropped, 1);
                FFP_STAT_ADD(ffp->stat.audio_bytes_dropped, (int64_t)pkt->size);
            }
            av_packet_unref(pkt);
        }
        ffp_statistic_l(ffp);

        // The delayed form of the metadata step above. metadata_set makes it happen once, and a
        // missing stream counts as already shown.
        if (ffp->vyxmeta_delay_init && !metadata_set &&
            (__atomic_load_n(&ffp->first_video_frame_rendered, __ATOMIC_ACQUIRE) || !is->video_st) &&
            (__atomic_load_n(&ffp->first_audio_frame_rendered, __ATOMIC_ACQUIRE) || !is->audio_st)) {
            vyxmeta_lock(ffp->meta);
            vyxmeta_set_avformat_context_l(ffp->meta, ic);
            vyxmeta_unlock(ffp->meta);
            metadata_set = true;
        }

        buffering_check_due(buffering, false);

        if (ffp->is_live) {
            SDL_LockMutex(is->play_mutex);
            int buffering = is->buffering_on;
            SDL_UnlockMutex(is->play_mutex);
            // A live stream leaves buffering as soon as this much audio is cached. cached_ms was
            // taken before the present packet was queued, so the packet itself is not in it.
            if (buffering && cached_ms >= ffp->dcc.end_buffering_cache) {
                ffp_toggle_buffering(ffp, 0);
                catchup.prev_level_s = catchup.lower_ms / 1000;
            }
        }
    }
    ret = 0;

// Failures and the normal end both pass here, so the steps below must cope with a half-opened
// input.
fail:
    /* Later selections are carried out by their callers. */
    ffp_stream_select_set_state(ffp, 2);
    // An input not yet stored in is->ic is known to this thread alone and is closed here. Once
    // stored, other threads may be using it, so it is left open.
    if (ic && !is->ic)
        avformat_close_input(&ic);
    // Before the player is prepared, each exit is reported, even one caused by an abort;
    // afterwards an abort ends quietly.
    if (!ffp->prepared || !aborting(is))
        post(ffp, FFP_MSG_ERROR, last_error);
    SDL_DestroyMutexP(&wait_mutex);
    return 0;
}
