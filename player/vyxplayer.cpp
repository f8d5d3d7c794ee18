/*
 * Drives one media player through a reference-counted handle: host calls take the player mutex,
 * check the state, and either act on the engine at once or queue a request. A message thread,
 * started by prepare, takes messages through vyxmp_get_msg, which carries out queued start, pause
 * and seek requests itself and hands other messages on after updating the state. The usual order
 * is create, set data source, prepare, then playback requests once prepared; a stopped handle may
 * be prepared again. The message thread holds its own reference, so the handle outlives the
 * caller's last use while the loop runs.
 */
#include "player/vyxplayer.h"

#include <android/log.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "player/ff_frame_at_time.h"
#include "player/ff_stream.h"
#include "player/sdl/sdl_timer.h"
#include "srt-source/ip_detect.h"
#include "srt-source/zandel_url.h"

#define TAG "VEZARAZA"
#define MPTRACE(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)

namespace {

// Tells whether start, pause and seek are accepted. It is asked twice for each request, when it is
// queued and again when the message thread takes it, because a stop may come between the two. A
// handle that is still preparing is refused, as are idle, initialized, stopped and failed ones.
bool state_allows_playback_request(int state)
{
    return state == MP_STATE_PREPARED || state == MP_STATE_STARTED || state == MP_STATE_PAUSED ||
           state == MP_STATE_COMPLETED;
}

// Entry point of the message thread. The reference that vyxmp_prepare_async takes for the thread
// is not dropped here, so the loop function must not count on this wrapper to do it.
int msg_loop_trampoline(void *arg)
{
    VezArazaPlayer *mp = static_cast<VezArazaPlayer *>(arg);
    return mp->msg_loop(mp);
}

/* Runs f under the player mutex and returns its result. */
template <typename F>
auto locked(VezArazaPlayer *mp, F &&f) -> decltype(f())
{
    // The result of f is computed before the guard's destructor runs, so the engine is still
    // locked while the value is read. The guard also lets the same template serve callables that
    // return void. The mutex is initialised with default attributes, so f must not call a function
    // that locks it again.
    struct Guard {
        pthread_mutex_t *m;
        explicit Guard(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
        ~Guard() { pthread_mutex_unlock(m); }
    } guard(&mp->mutex);
    return f();
}

// Without a message thread this is false, so a handle that was never prepared takes the plain path
// in destroy_handle.
bool on_message_thread(VezArazaPlayer *mp)
{
    return mp->msg_thread && pthread_equal(pthread_self(), mp->msg_thread->id);
}

// Runs once the count has reached zero, on whichever thread dropped the last reference. The engine
// is stopped and destroyed first, then the message thread is joined if that is possible, and the
// mutex and the handle's memory go last.
void destroy_handle(VezArazaPlayer *mp)
{
    vyxmp_shutdown(mp);
    ffp_destroy_p(&mp->ffplayer);

    bool self = on_message_thread(mp);
    // Joining from another thread makes sure that nothing still writes to the thread record
    // embedded in the handle when free is reached below.
    if (mp->msg_thread && !self) {
        SDL_WaitThread(mp->msg_thread, nullptr);
        mp->msg_thread = nullptr;
    }
    pthread_mutex_destroy(&mp->mutex);
    av_freep(&mp->data_source);

    if (self) {
        /* The last reference went on the message thread itself: it cannot
         * join itself, and its thread record (part of the handle) is still
         * written after the loop returns. A helper joins it, then frees. */
        pthread_t id = mp->msg_thread->id;
        std::thread([mp, id] {
            pthread_join(id, nullptr);
            free(mp);
        }).detach();
        return;
    }
    free(mp);
}

}  // namespace

extern "C" {

// The global functions take no handle and no player mutex: they pass straight to settings that the
// engine keeps outside any one player.
void vyxmp_global_init(void) { ffp_global_init(); }
void vyxmp_global_uninit(void) { ffp_global_uninit(); }
void vyxmp_global_set_log_report(int use_report) { ffp_global_set_log_report(use_report); }
void vyxmp_global_set_log_level(int log_level) { ffp_global_set_log_level(log_level); }
void vyxmp_global_set_inject_callback(vyx_inject_callback cb) { ffp_global_set_inject_callback(cb); }
void vyxmp_global_set_audio_output_callback(VyxAudioOutputCallback cb) { ffp_global_set_audio_output_callback(cb); }
void vyxmp_global_set_video_output_callback(VyxVideoOutputCallback cb) { ffp_global_set_video_output_callback(cb); }
void vyxmp_io_stat_register(void (*cb)(const char *, int, int)) { ffp_io_stat_register(cb); }
void vyxmp_io_stat_complete_register(void (*cb)(const char *, int64_t, int64_t, int64_t, int64_t))
{
    ffp_io_stat_complete_register(cb);
}

// Returns a handle with one reference, which belongs to the caller, or null when memory or the
// engine cannot be had. The message loop is only stored; it first runs when vyxmp_prepare_async
// starts the thread.
VezArazaPlayer *vyxmp_create(vyxmp_msg_loop_fn msg_loop)
{
    // Zeroed memory is a valid starting point: the state reads as MP_STATE_IDLE, which is 0, there
    // is no thread or data source, and the seek counters are at rest.
    VezArazaPlayer *mp = static_cast<VezArazaPlayer *>(calloc(1, sizeof(VezArazaPlayer)));
    if (!mp)
        return nullptr;
    mp->ffplayer = ffp_create();
    if (!mp->ffplayer) {
        free(mp);
        return nullptr;
    }
    mp->msg_loop = msg_loop;
    __atomic_store_n(&mp->ref_count, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_init(&mp->mutex, nullptr);
    return mp;
}

// The caller must already hold a reference or otherwise know the handle is alive, since a count
// that has reached zero has begun destruction and cannot be revived.
VezArazaPlayer *vyxmp_inc_ref(VezArazaPlayer *mp)
{
    __atomic_add_fetch(&mp->ref_count, 1, __ATOMIC_SEQ_CST);
    return mp;
}

// Accepts null. The thread that drops the last reference does the whole teardown, so this call can
// block while the engine stops and the message thread is joined. It must not be made with the
// player mutex held, because the teardown destroys that mutex.
void vyxmp_dec_ref(VezArazaPlayer *mp)
{
    if (!mp)
        return;
    int ref = __atomic_sub_fetch(&mp->ref_count, 1, __ATOMIC_SEQ_CST);
    if (ref == 0) {
        MPTRACE("vyxmp_dec_ref(): ref=0\n");
        destroy_handle(mp);
    }
}

// Clears the caller's pointer after the release, so that a second call through the same pointer
// finds null and does nothing.
void vyxmp_dec_ref_p(VezArazaPlayer **pmp)
{
    if (!pmp)
        return;
    vyxmp_dec_ref(*pmp);
    *pmp = nullptr;
}

// The state is stored before the message is posted, so whoever receives FFP_MSG_STATE_CHANGED
// reads the new state or a later one. The message does not carry the state itself. The caller
// holds the player mutex, which keeps check and change together.
void vyxmp_change_state_l(VezArazaPlayer *mp, int new_state)
{
    /* Read without the mutex by vyxmp_get_state and vyxmp_is_playing. */
    __atomic_store_n(&mp->mp_state, new_state, __ATOMIC_SEQ_CST);
    ffp_post_msg1(mp->ffplayer, FFP_MSG_STATE_CHANGED);
}

int vyxmp_get_state(VezArazaPlayer *mp)
{
    return __atomic_load_n(&mp->mp_state, __ATOMIC_SEQ_CST);
}

// MP_STATE_PREPARED counts as playing because the state stays there only when start_on_prepared is
// set; otherwise vyxmp_get_msg moves on to MP_STATE_PAUSED under the same lock.
int vyxmp_is_playing(VezArazaPlayer *mp)
{
    int state = vyxmp_get_state(mp);
    return state == MP_STATE_PREPARED || state == MP_STATE_STARTED;
}

/* ------------------------------------------------------------------------
 * Data source
 */

static std::string rewrite_best_address(const std::string &url, bool hide)
{
    const char *best = getBestIp();
    if (!best)
        return url;
    char shown[256];
    MPTRACE("DetectIp srt old_url %s\n", ffp_loggable_url(url.c_str(), hide, shown, sizeof(shown)));
    /* srt://host:port...; the host starts behind the scheme prefix. */
    if (url.size() <= 6)
        return url;
    size_t colon = url.find(':', 6);
    if (colon == std::string::npos)
        return url;
    std::string host = url.substr(6, colon - 6);
    if (host.size() >= 20)
        return url;
    if (strncmp(host.c_str(), best, 20) == 0)
        return url;
    // At most 20 bytes of the detected address are read, the same bound that the comparison above
    // uses.
    std::string rewritten = url.substr(0, 6) + std::string(best, strnlen(best, 20)) + url.substr(colon);
    MPTRACE("DetectIp srt new_url %s \n", ffp_loggable_url(rewritten.c_str(), hide, shown, sizeof(shown)));
    return rewritten;
}

// Resolves the URL first, without the mutex, then stores it under the mutex. Returns 0, -1 for a
// null argument or a URL that cannot be decoded, EVYXWRONGSTATE when the handle is not idle, or
// EVYXNOMEM when the copy fails. Only success moves the state on to MP_STATE_INITIALIZED.
int vyxmp_set_data_source(VezArazaPlayer *mp, const char *url)
{
    if (!mp || !url)
        return -1;
    const bool private_url = strstr(url, "zandel://") != nullptr;
    char shown[256];
    MPTRACE("vyxmp_set_data_source(url=\"%s\")\n", ffp_loggable_url(url, private_url, shown, sizeof(shown)));

    std::string source;
    if (private_url) {
        /* A decoded URL is never longer than the text it came from plus
         * the user id it carries; size the buffer from the input so that
         * nothing is cut. */
        std::vector<char> buf(strlen(url) + 512, '\0');
        if (decode_zandel_url(url, buf.data(), buf.size()) < 0) {
            MPTRACE("vyxmp_set_data_source(url=\"%s\")=%d\n", ffp_loggable_url(url, 1, shown, sizeof(shown)), -1);
            return -1;
        }
        source = buf.data();
    } else {
        source = url;
    }
    // The word is looked for in the decoded text, so a private URL can ask for the address swap
    // too.
    if (source.find("replace") != std::string::npos)
        source = rewrite_best_address(source, private_url);

    pthread_mutex_lock(&mp->mutex);
    if (private_url)
        ffp_set_stream_url_private(mp->ffplayer, source.c_str());
    else
        ffp_set_stream_url(mp->ffplayer, source.c_str());
    int ret;
    if (mp->mp_state != MP_STATE_IDLE) {
        ret = EVYXWRONGSTATE;
    } else {
        // av_freep also nulls the field, so a failed copy leaves no dangling pointer and the state
        // remains idle.
        av_freep(&mp->data_source);
        mp->data_source = av_strdup(source.c_str());
        if (!mp->data_source) {
            ret = EVYXNOMEM;
        } else {
            mp->ffplayer->stream_url_private = private_url;
            vyxmp_change_state_l(mp, MP_STATE_INITIALIZED);
            ret = 0;
        }
    }
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_set_data_source(url=\"%s\")=%d\n", ffp_loggable_url(url, private_url, shown, sizeof(shown)), ret);
    return ret;
}

/* ------------------------------------------------------------------------
 * Prepare, start, pause, seek, stop
 */

int vyxmp_prepare_async(VezArazaPlayer *mp)
{
    MPTRACE("vyxmp_prepare_async()\n");
    pthread_mutex_lock(&mp->mutex);
    int ret;
    // The mutex is released during the join, so anything checked before it may have changed. Each
    // pass therefore tests the state again, and the loop is left only with the mutex held, a state
    // that allows preparing and no old thread.
    for (;;) {
        if (mp->mp_state != MP_STATE_INITIALIZED && mp->mp_state != MP_STATE_STOPPED) {
            ret = EVYXWRONGSTATE;
            goto out;
        }
        if (!mp->msg_thread)
            break;
        /* Another prepare is joining the old thread: it comes first, and
         * this one finds the handle preparing. */
        if (mp->msg_thread_joining) {
            ret = EVYXWRONGSTATE;
            goto out;
        }
        /* A session stopped before: close its stream and let its message
         * thread end (its queue is aborted) before the thread record is
         * used again. The thread may need the player mutex to finish the
         * message it is acting on, so it is joined without it. */
        ffp_wait_stop_l(mp->ffplayer);
        SDL_Thread *old = mp->msg_thread;
        mp->msg_thread_joining = 1;
        pthread_mutex_unlock(&mp->mutex);
        SDL_WaitThread(old, nullptr);
        pthread_mutex_lock(&mp->mutex);
        mp->msg_thread_joining = 0;
        // Clearing the field makes the next pass of the loop break out and start the new session.
        if (mp->msg_thread == old)
            mp->msg_thread = nullptr;
    }

    vyxmp_change_state_l(mp, MP_STATE_ASYNC_PREPARING);
    /* Messages left by a stopped session must not drive the new one, nor
     * its unanswered seeks. */
    message_queue_flush(&mp->ffplayer->msg_queue);
    mp->seek_outstanding = 0;
    mp->seek_absorbed = 0;
    // The queue must be running before the thread is created: on an aborted queue vyxmp_get_msg
    // returns -1, and the loop would end at once.
    message_queue_start(&mp->ffplayer->msg_queue);

    // The reference is taken before the thread exists, so the handle cannot vanish under the loop
    // even if the caller drops its own reference straight after this call.
    vyxmp_inc_ref(mp);
    mp->msg_thread = SDL_CreateThreadEx(&mp->_msg_thread, msg_loop_trampoline, mp, "ff_msg_loop");
    if (!mp->msg_thread) {
        /* The thread's reference goes with it; the caller still holds one. */
        __atomic_sub_fetch(&mp->ref_count, 1, __ATOMIC_SEQ_CST);
        message_queue_abort(&mp->ffplayer->msg_queue);
        // The state is stored directly instead of through vyxmp_change_state_l: the queue has just
        // been aborted and there is no thread to read a state message.
        __atomic_store_n(&mp->mp_state, MP_STATE_ERROR, __ATOMIC_SEQ_CST);
        ret = -1;
        goto out;
    }

    // By now the thread and its queue are running, so messages posted during preparation have a
    // reader. The mutex is still held, so the thread cannot act on FFP_MSG_PREPARED until this
    // call is done.
    ret = ffp_prepare_async_l(mp->ffplayer, mp->data_source);
    if (ret < 0)
        vyxmp_change_state_l(mp, MP_STATE_ERROR);
out:
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_prepare_async()=%d\n", ret);
    return ret;
}

// Removes start and pause requests still waiting, so only the latest wish is acted on: a start
// followed quickly by a pause leaves just the pause. A return of 0 means the request was accepted,
// not that playback has changed; the message thread does that later.
static int queue_request_l(VezArazaPlayer *mp, int request)
{
    if (!state_allows_playback_request(mp->mp_state))
        return EVYXWRONGSTATE;
    ffp_remove_msg(mp->ffplayer, FFP_REQ_START);
    ffp_remove_msg(mp->ffplayer, FFP_REQ_PAUSE);
    ffp_post_msg1(mp->ffplayer, request);
    return 0;
}

int vyxmp_start(VezArazaPlayer *mp)
{
    MPTRACE("vyxmp_start()\n");
    pthread_mutex_lock(&mp->mutex);
    int ret = queue_request_l(mp, FFP_REQ_START);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_start()=%d\n", ret);
    return ret;
}

int vyxmp_pause(VezArazaPlayer *mp)
{
    MPTRACE("vyxmp_pause()\n");
    pthread_mutex_lock(&mp->mutex);
    int ret = queue_request_l(mp, FFP_REQ_PAUSE);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_pause()=%d\n", ret);
    return ret;
}

// Queues a seek and returns at once; the caller holds the player mutex. If seeks to 1000 and 2000
// come before the message thread wakes, the first is removed and counted as absorbed, leaving
// seek_outstanding at 2 and seek_absorbed at 1, and only 2000 reaches the engine.
int vyxmp_seek_to_l(VezArazaPlayer *mp, long msec)
{
    if (!state_allows_playback_request(mp->mp_state))
        return EVYXWRONGSTATE;
    // From here vyxmp_get_current_position reports the target, so the position does not jump back
    // to the old place while the seek is pending.
    mp->seek_req = 1;
    mp->seek_msec = msec;
    /* A queued request replaced here still gets its completion (that of
     * the seek that replaced it), so that the host can count them. */
    mp->seek_absorbed += ffp_remove_msg(mp->ffplayer, FFP_REQ_SEEK);
    if (message_queue_put_ints(&mp->ffplayer->msg_queue, FFP_REQ_SEEK, (int)msec, 0) == 0)
        mp->seek_outstanding++;
    return 0;
}

int vyxmp_seek_to(VezArazaPlayer *mp, long msec)
{
    MPTRACE("vyxmp_seek_to(%ld)\n", msec);
    pthread_mutex_lock(&mp->mutex);
    int ret = vyxmp_seek_to_l(mp, msec);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_seek_to(%ld)=%d\n", msec, ret);
    return ret;
}

// Accepts the states from MP_STATE_ASYNC_PREPARING to MP_STATE_STOPPED, so stopping twice is
// allowed, while idle, initialized and failed handles get EVYXWRONGSTATE. The engine is told to
// stop but not waited for; that wait comes in the next prepare or in the shutdown.
int vyxmp_stop(VezArazaPlayer *mp)
{
    MPTRACE("vyxmp_stop()\n");
    pthread_mutex_lock(&mp->mutex);
    int ret;
    if (mp->mp_state < MP_STATE_ASYNC_PREPARING || mp->mp_state > MP_STATE_STOPPED) {
        ret = EVYXWRONGSTATE;
    } else {
        ffp_remove_msg(mp->ffplayer, FFP_REQ_START);
        ffp_remove_msg(mp->ffplayer, FFP_REQ_PAUSE);
        ret = ffp_stop_l(mp->ffplayer);
        // The state becomes stopped whatever the engine returned; its result still goes to the
        // caller.
        vyxmp_change_state_l(mp, MP_STATE_STOPPED);
    }
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_stop()=%d\n", ret);
    return ret;
}

// Stops the engine and waits until it has finished, so unlike vyxmp_stop this can block. A null
// handle or one without an engine is left alone, and the state field is not changed.
void vyxmp_shutdown_l(VezArazaPlayer *mp)
{
    MPTRACE("vyxmp_shutdown_l()\n");
    if (mp && mp->ffplayer) {
        ffp_stop_l(mp->ffplayer);
        ffp_wait_stop_l(mp->ffplayer);
    }
    MPTRACE("vyxmp_shutdown_l()=void\n");
}

void vyxmp_shutdown(VezArazaPlayer *mp)
{
    vyxmp_shutdown_l(mp);
}

/* ------------------------------------------------------------------------
 * Messages
 */

int vyxmp_get_msg(VezArazaPlayer *mp, Message *msg, int block)
{
    for (;;) {
        int continue_wait_next_msg = 0;
        // The player mutex is not held during this wait, which may block; each case below takes it
        // only for its own work. Otherwise every host call would stall until a message came.
        int retval = message_queue_get(&mp->ffplayer->msg_queue, msg, block);
        if (retval <= 0)
            return retval;

        switch (msg->what) {
        case FFP_MSG_PREPARED:
            MPTRACE("vyxmp_get_msg: FFP_MSG_PREPARED\n");
            pthread_mutex_lock(&mp->mutex);
            if (mp->mp_state == MP_STATE_ASYNC_PREPARING)
                vyxmp_change_state_l(mp, MP_STATE_PREPARED);
            else
                av_log(mp->ffplayer, AV_LOG_DEBUG, "FFP_MSG_PREPARED: expecting mp_state==MP_STATE_ASYNC_PREPARING\n");
            if (!mp->ffplayer->start_on_prepared)
                vyxmp_change_state_l(mp, MP_STATE_PAUSED);
            pthread_mutex_unlock(&mp->mutex);
            break;

        case FFP_MSG_COMPLETED:
            MPTRACE("vyxmp_get_msg: FFP_MSG_COMPLETED\n");
            pthread_mutex_lock(&mp->mutex);
            // The next start request will play from position 0, unless a seek comes first and
            // clears restart_from_beginning.
            mp->restart = 1;
            mp->restart_from_beginning = 1;
            vyxmp_change_state_l(mp, MP_STATE_COMPLETED);
            pthread_mutex_unlock(&mp->mutex);
            break;

        // Continuing the example of two seeks with one absorbed: the completion of the second
        // queues one copy and lowers seek_outstanding from 2 to 1. The copy then arrives here with
        // nothing absorbed and lowers it to 0, so the host has received two completions for two
        // requests.
        case FFP_MSG_SEEK_COMPLETE:
            MPTRACE("vyxmp_get_msg: FFP_MSG_SEEK_COMPLETE\n");
            pthread_mutex_lock(&mp->mutex);
            /* Requests replaced in the queue are answered right behind. */
            for (; mp->seek_absorbed > 0; mp->seek_absorbed--)
                message_queue_put_ints(&mp->ffplayer->msg_queue, FFP_MSG_SEEK_COMPLETE, msg->arg1, msg->arg2);
            if (mp->seek_outstanding > 0)
                mp->seek_outstanding--;
            // While later seeks are unanswered the target stays in place, so the reported position
            // holds the newest target.
            if (mp->seek_outstanding == 0) {
                mp->seek_req = 0;
                mp->seek_msec = 0;
            }
            pthread_mutex_unlock(&mp->mutex);
            break;

        case FFP_REQ_START:
            MPTRACE("vyxmp_get_msg: FFP_REQ_START\n");
            continue_wait_next_msg = 1;
            pthread_mutex_lock(&mp->mutex);
            if (state_allows_playback_request(mp->mp_state)) {
                // Set by a completed playback. Going to 0 needs ffp_start_from_l; after a seek
                // from the completed state the plain start is enough, since the position has
                // already been chosen.
                if (mp->restart) {
                    int r;
                    if (mp->restart_from_beginning) {
                        av_log(mp->ffplayer, AV_LOG_DEBUG, "vyxmp_get_msg: FFP_REQ_START: restart from beginning\n");
                        r = ffp_start_from_l(mp->ffplayer, 0);
                    } else {
                        av_log(mp->ffplayer, AV_LOG_DEBUG, "vyxmp_get_msg: FFP_REQ_START: restart from seek pos\n");
                        r = ffp_start_l(mp->ffplayer);
                    }
                    if (r == 0)
                        vyxmp_change_state_l(mp, MP_STATE_STARTED);
                    mp->restart = 0;
                    mp->restart_from_beginning = 0;
                } else {
                    av_log(mp->ffplayer, AV_LOG_DEBUG, "vyxmp_get_msg: FFP_REQ_START: start on fly\n");
                    if (ffp_start_l(mp->ffplayer) == 0)
                        vyxmp_change_state_l(mp, MP_STATE_STARTED);
                }
            }
            pthread_mutex_unlock(&mp->mutex);
            break;

        case FFP_REQ_PAUSE:
            MPTRACE("vyxmp_get_msg: FFP_REQ_PAUSE\n");
            continue_wait_next_msg = 1;
            pthread_mutex_lock(&mp->mutex);
            if (state_allows_playback_request(mp->mp_state)) {
                if (ffp_pause_l(mp->ffplayer) == 0)
                    vyxmp_change_state_l(mp, MP_STATE_PAUSED);
            }
            pthread_mutex_unlock(&mp->mutex);
            break;

        case FFP_REQ_SEEK:
            MPTRACE("vyxmp_get_msg: FFP_REQ_SEEK\n");
            continue_wait_next_msg = 1;
            pthread_mutex_lock(&mp->mutex);
            {
                // Starts as a failure so that a seek overtaken by a stop, and thus skipped below,
                // is still answered. The answer comes back through this function as
                // FFP_MSG_SEEK_COMPLETE and settles the counters like any other completion.
                int r = EVYXWRONGSTATE;
                if (state_allows_playback_request(mp->mp_state)) {
                    // Only the choice of position is withdrawn; restart itself stays set, so a
                    // start after completion resumes from the seek target instead of from 0.
                    mp->restart_from_beginning = 0;
                    r = ffp_seek_to_l(mp->ffplayer, msg->arg1);
                    if (r == 0)
                        av_log(mp->ffplayer, AV_LOG_DEBUG, "vyxmp_get_msg: FFP_REQ_SEEK: seek to %d\n", (int)msg->arg1);
                }
                /* A request that cannot be carried out is answered at once,
                 * with the failure as the result. */
                if (r != 0)
                    message_queue_put_ints(&mp->ffplayer->msg_queue, FFP_MSG_SEEK_COMPLETE, msg->arg1, r);
            }
            pthread_mutex_unlock(&mp->mutex);
            break;

        default:
            break;
        }
        // A request never reaches the caller, who would otherwise own its payload, so the payload
        // is released here before the message is reused.
        if (continue_wait_next_msg) {
            message_release_payload(msg);
            continue;
        }
        return retval;
    }
}

/* ------------------------------------------------------------------------
 * Unchecked calls
 */

long vyxmp_get_current_position(VezArazaPlayer *mp)
{
    return locked(mp, [&] { return mp->seek_req ? (long)mp->seek_msec : ffp_get_current_position_l(mp->ffplayer); });
}

// Gives 0 when no stream is open, and also when the master clock has no value yet and reads as
// not-a-number, so callers never see NaN.
double vyxmp_get_current_time(VezArazaPlayer *mp)
{
    pthread_mutex_lock(&mp->mutex);
    double t = 0;
    if (mp->ffplayer->is) {
        t = ffp_stream_master_clock(mp->ffplayer);
        if (std::isnan(t))
            t = 0;
    }
    pthread_mutex_unlock(&mp->mutex);
    return t;
}

long vyxmp_get_duration(VezArazaPlayer *mp)
{
    return locked(mp, [&] { return ffp_get_duration_l(mp->ffplayer); });
}

long vyxmp_get_playable_duration(VezArazaPlayer *mp)
{
    return locked(mp, [&] { return ffp_get_playable_duration_l(mp->ffplayer); });
}

void vyxmp_set_loop(VezArazaPlayer *mp, int loop)
{
    locked(mp, [&] { ffp_set_loop(mp->ffplayer, loop); });
}

int vyxmp_get_loop(VezArazaPlayer *mp)
{
    pthread_mutex_lock(&mp->mutex);
    int loop = ffp_get_loop(mp->ffplayer);
    pthread_mutex_unlock(&mp->mutex);
    return loop;
}

void vyxmp_set_option(VezArazaPlayer *mp, int opt_category, const char *name, const char *value)
{
    locked(mp, [&] { ffp_set_option(mp->ffplayer, opt_category, name, value); });
}

void vyxmp_set_option_int(VezArazaPlayer *mp, int opt_category, const char *name, int64_t value)
{
    locked(mp, [&] { ffp_set_option_int(mp->ffplayer, opt_category, name, value); });
}

// Takes effect only on an open stream whose input is available; otherwise nothing is stored and -1
// is returned. The stream layer's callback is optional, so it is tested before it is called.
int vyxmp_set_play_cache(VezArazaPlayer *mp, int ms)
{
    pthread_mutex_lock(&mp->mutex);
    int ret = -1;
    if (mp->ffplayer->is && ffp_stream_layer()->input && ffp_stream_layer()->input(mp->ffplayer->is)) {
        ffp_set_play_cache(mp->ffplayer, ms);
        ret = 0;
    }
    pthread_mutex_unlock(&mp->mutex);
    return ret;
}

void vyxmp_set_mute(VezArazaPlayer *mp, int on)
{
    /* Read by the audio callback without a lock. */
    locked(mp, [&] { __atomic_store_n(&mp->ffplayer->nosound, on, __ATOMIC_RELEASE); });
}

void vyxmp_force_display(VezArazaPlayer *mp)
{
    locked(mp, [&] { ffp_set_force_display(mp->ffplayer); });
}

// Stores the wanted delay and the offset that turns the monotonic clock into UTC milliseconds.
// With the monotonic clock at 5000 and the wall clock at 100000, a utc_ms of 100150 differs by
// 150, so the wall clock is kept and the offset is 95000; a utc_ms of 100300 differs by 300 and
// gives 95300.
void vyxmp_set_delay_ms(VezArazaPlayer *mp, int ms, int64_t utc_ms)
{
    MPTRACE("vyxmp_set_delay_ms(%d) utc %lld\n", ms, (long long)utc_ms);
    pthread_mutex_lock(&mp->mutex);
    FFPlayer *ffp = mp->ffplayer;
    // Delays of up to 1000 ms count as none: 1000 is stored as 0, while 1001 is kept.
    ffp->delay_ms = ms > 1000 ? ms : 0;
    int64_t mono_us = av_gettime_relative();
    int64_t wall_us = av_gettime();
    int64_t diff = utc_ms - wall_us / 1000;
    if (diff > 199 || diff < -199)
        ffp->utc_offset_ms = utc_ms - mono_us / 1000;
    else
        ffp->utc_offset_ms = (wall_us - mono_us) / 1000;
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("vyxmp_set_delay_ms(%d)\n", ms);
}

int vyxmp_get_stream_url(VezArazaPlayer *mp, char **out)
{
    MPTRACE("%s\n", __func__);
    pthread_mutex_lock(&mp->mutex);
    // The handle's own source is passed along as well, with an empty string before one has been
    // set, so the engine is never given null for it.
    int ret = ffp_get_stream_url(mp->ffplayer, out, mp->data_source ? mp->data_source : "");
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s()=void\n", __func__);
    return ret;
}

// Shared by the video and audio queries, which differ only in the engine function. The name is
// passed in because __func__ in here would log this helper and not the call the host made.
static int get_codec_info(VezArazaPlayer *mp, char **out, int (*get)(FFPlayer *, char **), const char *name)
{
    MPTRACE("%s\n", name);
    pthread_mutex_lock(&mp->mutex);
    int ret = get(mp->ffplayer, out);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s()=void\n", name);
    return ret;
}

int vyxmp_get_video_codec_info(VezArazaPlayer *mp, char **out)
{
    return get_codec_info(mp, out, ffp_get_video_codec_info, __func__);
}

int vyxmp_get_audio_codec_info(VezArazaPlayer *mp, char **out)
{
    return get_codec_info(mp, out, ffp_get_audio_codec_info, __func__);
}

void vyxmp_set_playback_rate(VezArazaPlayer *mp, float rate)
{
    MPTRACE("%s(%f)\n", __func__, rate);
    pthread_mutex_lock(&mp->mutex);
    ffp_set_playback_rate(mp->ffplayer, rate);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s()=void\n", __func__);
}

void vyxmp_set_playback_volume(VezArazaPlayer *mp, float volume)
{
    MPTRACE("%s(%f)\n", __func__, volume);
    pthread_mutex_lock(&mp->mutex);
    ffp_set_playback_volume(mp->ffplayer, volume);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s()=void\n", __func__);
}

float vyxmp_get_property_float(VezArazaPlayer *mp, int id, float default_value)
{
    return locked(mp, [&] { return ffp_get_property_float(mp->ffplayer, id, default_value); });
}

void vyxmp_set_property_float(VezArazaPlayer *mp, int id, float value)
{
    locked(mp, [&] { ffp_set_property_float(mp->ffplayer, id, value); });
}

int64_t vyxmp_get_property_int64(VezArazaPlayer *mp, int id, int64_t default_value)
{
    return locked(mp, [&] { return ffp_get_property_int64(mp->ffplayer, id, default_value); });
}

void vyxmp_set_property_int64(VezArazaPlayer *mp, int id, int64_t value)
{
    locked(mp, [&] { ffp_set_property_int64(mp->ffplayer, id, value); });
}

int vyxmp_set_stream_selected(VezArazaPlayer *mp, int stream, int selected)
{
    MPTRACE("%s(%d, %d)\n", __func__, stream, selected);
    pthread_mutex_lock(&mp->mutex);
    int ret = ffp_set_stream_selected(mp->ffplayer, stream, selected);
    pthread_mutex_unlock(&mp->mutex);
    MPTRACE("%s(%d, %d)=%d\n", __func__, stream, selected, ret);
    return ret;
}

// Does not lock: the caller holds the player mutex across this call. The metadata tree has a
// separate lock of its own for reading its entries.
MediaMeta *vyxmp_get_meta_l(VezArazaPlayer *mp)
{
    MPTRACE("%s\n", __func__);
    MediaMeta *meta = ffp_get_meta_l(mp->ffplayer);
    MPTRACE("%s()=void\n", __func__);
    return meta;
}

// Returns the value that was set before, so the caller can dispose of whatever it had attached.
void *vyxmp_set_inject_opaque(VezArazaPlayer *mp, void *opaque)
{
    MPTRACE("%s(%p)\n", __func__, opaque);
    void *prev = ffp_set_inject_opaque(mp->ffplayer, opaque);
    MPTRACE("%s()=void\n", __func__);
    return prev;
}

void *vyxmp_set_vyxio_inject_opaque(VezArazaPlayer *mp, void *opaque)
{
    MPTRACE("%s(%p)\n", __func__, opaque);
    void *prev = ffp_set_vyxio_inject_opaque(mp->ffplayer, opaque);
    MPTRACE("%s()=void\n", __func__);
    return prev;
}

void vyxmp_set_frame_at_time(VezArazaPlayer *mp, const char *dir, int64_t start_ms, int64_t end_ms, int count,
                             int definition)
{
    // The placeholder for a null directory is for the log only; the engine receives the pointer as
    // it was given.
    MPTRACE("%s(%s,%lld,%lld,%d,%d)\n", __func__, dir ? dir : "(null)", (long long)start_ms, (long long)end_ms,
            count, definition);
    ffp_set_frame_at_time(mp->ffplayer, dir, start_ms, end_ms, count, definition);
    MPTRACE("%s()=void\n", __func__);
}

void *vyxmp_get_weak_thiz(VezArazaPlayer *mp)
{
    return mp->weak_thiz;
}

// Hands back the previous reference because the handle never releases it: destroy_handle leaves
// the field alone, so the host must take it out and free it itself.
void *vyxmp_set_weak_thiz(VezArazaPlayer *mp, void *weak_thiz)
{
    void *prev = mp->weak_thiz;
    mp->weak_thiz = weak_thiz;
    return prev;
}

}  // extern "C"
