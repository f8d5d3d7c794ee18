/*
 * The playback engine object: process-wide set-up of the media framework,
 * the option table, the control operations and the hook-context side of
 * the engine.
 */
#include "player/ff_ffplay.h"

#include <android/log.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/application.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "player/ff_ffplay_props.h"
#include "player/ff_frame_at_time.h"
#include "player/ff_stream.h"
#include "player/vyx_utils.h"
#include "srt-source/zandel_url.h"

#ifndef MORVU_PLAYER_VERSION
// Used when the build passes no version of its own; vyxmp_version returns it and the start-up and
// prepare logs print it.
#define MORVU_PLAYER_VERSION "0.0.0-0-gunknown"
#endif

#define TAG "VEZARAZA"
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

extern "C" {

AVPacket flush_pkt;

const char *vyxmp_version(void)
{
    return MORVU_PLAYER_VERSION;
}

/* ------------------------------------------------------------------------
 * Messages
 */

void ffp_post_msg1(FFPlayer *ffp, int what)
{
    ffp_post_msg3(ffp, what, 0, 0);
}

void ffp_post_msg2(FFPlayer *ffp, int what, int arg1)
{
    ffp_post_msg3(ffp, what, arg1, 0);
}

// The result of the post is dropped, so a message refused by an aborted queue, or for lack of
// memory, is lost without a sign to the poster.
void ffp_post_msg3(FFPlayer *ffp, int what, int arg1, int arg2)
{
    if (ffp)
        message_queue_put_ints(&ffp->msg_queue, what, arg1, arg2);
}

void ffp_post_msg_payload(FFPlayer *ffp, int what, int arg1, int arg2, const void *data, size_t length)
{
    if (ffp)
        message_queue_put_payload(&ffp->msg_queue, what, arg1, arg2, data, length);
}

int ffp_remove_msg(FFPlayer *ffp, int what)
{
    return ffp ? message_queue_remove(&ffp->msg_queue, what) : 0;
}

/* ------------------------------------------------------------------------
 * Option table
 */

#define OPTION_OFFSET(x) offsetof(FFPlayer, x)
// These macros fill the type, default, minimum, maximum and flags of an AVOption in the order of
// its members. A row adds a unit name after them only when named constants can stand for its
// value.
#define OPTION_INT(default__, min__, max__) AV_OPT_TYPE_INT, {.i64 = default__}, min__, max__, AV_OPT_FLAG_DECODING_PARAM
#define OPTION_INT64(default__, min__, max__) AV_OPT_TYPE_INT64, {.i64 = default__}, min__, max__, AV_OPT_FLAG_DECODING_PARAM
#define OPTION_DOUBLE(default__, min__, max__) AV_OPT_TYPE_DOUBLE, {.dbl = default__}, min__, max__, AV_OPT_FLAG_DECODING_PARAM
#define OPTION_CONST(default__) AV_OPT_TYPE_CONST, {.i64 = default__}, 0, 0, AV_OPT_FLAG_DECODING_PARAM
#define OPTION_STR(default__) AV_OPT_TYPE_STRING, {.str = default__}, 0, 0, AV_OPT_FLAG_DECODING_PARAM

// Each row ties an option name to a field of FFPlayer by its byte offset. av_opt_set_defaults
// writes the defaults in ffp_create, and av_opt_set_dict writes the host's values at each prepare.
// ffp_reset repeats these defaults by hand, so a changed default has to be changed in both places.
// Two rows may share a field: "mediacodec" and "mediacodec-avc" both write mediacodec_avc. The row
// with the null name ends the table, and the option code stops its search there.
static const AVOption ffp_context_options[] = {
    {"an", "disable audio", OPTION_OFFSET(audio_disable), OPTION_INT(0, 0, 1)},
    {"vn", "disable video", OPTION_OFFSET(video_disable), OPTION_INT(0, 0, 1)},
    {"nodisp", "disable graphical display", OPTION_OFFSET(display_disable), OPTION_INT(0, 0, 1)},
    {"volume", "set startup volume 0=min 100=max", OPTION_OFFSET(startup_volume), OPTION_INT(100, 0, 100)},
    {"nosound", "disable audio output", OPTION_OFFSET(nosound), OPTION_INT(0, 0, 1)},
    {"multiplay", "multi player setting", OPTION_OFFSET(multiplay), OPTION_INT(0, 0, 1)},
    {"fast", "non spec compliant optimizations", OPTION_OFFSET(fast), OPTION_INT(0, 0, 1)},
    {"loop", "set number of times the playback shall be looped", OPTION_OFFSET(loop), OPTION_INT(1, INT_MIN, INT_MAX)},
    {"infbuf", "don't limit the input buffer size (useful with realtime streams)", OPTION_OFFSET(infinite_buffer), OPTION_INT(0, 0, 1)},
    {"framedrop", "drop frames when cpu is too slow", OPTION_OFFSET(framedrop), OPTION_INT(0, -1, 120)},
    {"seek-at-start", "set offset of player should be seeked", OPTION_OFFSET(seek_at_start), OPTION_INT64(0, 0, INT_MAX)},
    {"subtitle", "decode subtitle stream", OPTION_OFFSET(subtitle), OPTION_INT(0, 0, 1)},
    {"rdftspeed", "rdft speed, in msecs", OPTION_OFFSET(rdftspeed), OPTION_INT(0, 0, INT_MAX)},
    {"find_stream_info", "read and decode the streams to fill missing information with heuristics", OPTION_OFFSET(find_stream_info), OPTION_INT(1, 0, 1)},
    {"max-fps", "drop frames in video whose fps is greater than max-fps", OPTION_OFFSET(max_fps), OPTION_INT(31, -1, 121)},
    {"overlay-format", "fourcc of overlay format", OPTION_OFFSET(overlay_format), OPTION_INT(SDL_FCC_RV32, INT_MIN, INT_MAX), "overlay-format"},
    {"fcc-_es2", "", 0, OPTION_CONST(SDL_FCC__ES2), "overlay-format"},
    {"fcc-i420", "", 0, OPTION_CONST(SDL_FCC_I420), "overlay-format"},
    {"fcc-yv12", "", 0, OPTION_CONST(SDL_FCC_YV12), "overlay-format"},
    {"fcc-rv16", "", 0, OPTION_CONST(SDL_FCC_RV16), "overlay-format"},
    {"fcc-rv24", "", 0, OPTION_CONST(SDL_FCC_RV24), "overlay-format"},
    {"fcc-rv32", "", 0, OPTION_CONST(SDL_FCC_RV32), "overlay-format"},
    {"fcc-bgra32", "", 0, OPTION_CONST(SDL_FCC_BGRA), "overlay-format"},
    {"start-on-prepared", "automatically start playing on prepared", OPTION_OFFSET(start_on_prepared), OPTION_INT(1, 0, 1)},
    {"video-pictq-size", "max picture queue frame count", OPTION_OFFSET(pictq_size), OPTION_INT(3, 3, 16)},
    {"max-buffer-size", "max buffer size should be pre-read", OPTION_OFFSET(dcc.max_buffer_size), OPTION_INT(15728640, 0, 15728640)},
    {"min-frames", "minimal frames to stop pre-reading", OPTION_OFFSET(dcc.min_frames), OPTION_INT(50000, 2, 50000)},
    {"first-high-water-mark-ms", "first chance to wakeup read_thread", OPTION_OFFSET(dcc.first_high_water_mark_in_ms), OPTION_INT(100, 100, 5000)},
    {"next-high-water-mark-ms", "second chance to wakeup read_thread", OPTION_OFFSET(dcc.next_high_water_mark_in_ms), OPTION_INT(1000, 100, 5000)},
    {"last-high-water-mark-ms", "last chance to wakeup read_thread", OPTION_OFFSET(dcc.last_high_water_mark_in_ms), OPTION_INT(5000, 100, 5000)},
    {"chase-stop-cache-duration", "limit audio cache read_thread", OPTION_OFFSET(dcc.chase_stop_cache_duration), OPTION_INT(4000, 4000, 10000)},
    {"buffering_check", "buffering check per ms", OPTION_OFFSET(dcc.buffering_check_per_ms), OPTION_INT(500, 50, 500)},
    {"end_buffering_cache", "buffering check per ms", OPTION_OFFSET(dcc.end_buffering_cache), OPTION_INT(1600, 500, 1600)},
    {"srt_probesize", "srt probesize", OPTION_OFFSET(dcc.srt_probesize), OPTION_INT(10240, 8000, 20480)},
    {"min_cache_duration", "min audio cache duration", OPTION_OFFSET(dcc.min_cache_duration), OPTION_INT(1000, 500, 5000)},
    {"max_cache_duration", "max audio cache duration", OPTION_OFFSET(dcc.max_cache_duration), OPTION_INT(5000, 2000, 50000)},
    {"min-min-frames", "minimal frames to stop buffering", OPTION_OFFSET(dcc.min_min_frames), OPTION_INT(5, 2, 5)},
    {"play_flag", "play flag", OPTION_OFFSET(play_flag), OPTION_INT(0, 0, INT_MAX)},
    {"packet-buffering", "pause output until enough packets have been read after stalling", OPTION_OFFSET(packet_buffering), OPTION_INT(1, 0, 1)},
    {"sync-av-start", "synchronise a/v start time", OPTION_OFFSET(sync_av_start), OPTION_INT(1, 0, 1)},
    {"iformat", "force format", OPTION_OFFSET(iformat_name), OPTION_STR(nullptr)},
    {"no-time-adjust", "return player's real time from the media stream instead of the adjusted time", OPTION_OFFSET(no_time_adjust), OPTION_INT(0, 0, 1)},
    {"preset-5-1-center-mix-level", "preset center-mix-level for 5.1 channel", OPTION_OFFSET(preset_5_1_center_mix_level), OPTION_DOUBLE(M_SQRT1_2, -32, 32)},
    {"enable-accurate-seek", "enable accurate seek", OPTION_OFFSET(enable_accurate_seek), OPTION_INT(0, 0, 1)},
    {"accurate-seek-timeout", "accurate seek timeout", OPTION_OFFSET(accurate_seek_timeout), OPTION_INT(5000, 0, 5000)},
    {"skip-calc-frame-rate", "don't calculate real frame rate", OPTION_OFFSET(skip_calc_frame_rate), OPTION_INT(0, 0, 1)},
    {"get-frame-mode", "warning, this option only for get frame", OPTION_OFFSET(get_frame_mode), OPTION_INT(0, 0, 1)},
    {"async-init-decoder", "async create decoder", OPTION_OFFSET(async_init_decoder), OPTION_INT(0, 0, 1)},
    {"video-mime-type", "default video mime type", OPTION_OFFSET(video_mime_type), OPTION_STR(nullptr)},
    {"videotoolbox", "VideoToolbox: enable", OPTION_OFFSET(videotoolbox), OPTION_INT(0, 0, 1)},
    {"videotoolbox-max-frame-width", "VideoToolbox: max width of output frame", OPTION_OFFSET(vtb_max_frame_width), OPTION_INT(0, 0, INT_MAX)},
    {"videotoolbox-async", "VideoToolbox: use kVTDecodeFrame_EnableAsynchronousDecompression()", OPTION_OFFSET(vtb_async), OPTION_INT(0, 0, 1)},
    {"videotoolbox-wait-async", "VideoToolbox: call VTDecompressionSessionWaitForAsynchronousFrames()", OPTION_OFFSET(vtb_wait_async), OPTION_INT(1, 0, 1)},
    {"videotoolbox-handle-resolution-change", "VideoToolbox: handle resolution change automatically", OPTION_OFFSET(vtb_handle_resolution_change), OPTION_INT(1, 0, 1)},
    {"mediacodec", "MediaCodec: enable H264 (deprecated by 'mediacodec-avc')", OPTION_OFFSET(mediacodec_avc), OPTION_INT(0, 0, 2)},
    {"mediacodec-auto-rotate", "MediaCodec: auto rotate frame depending on meta", OPTION_OFFSET(mediacodec_auto_rotate), OPTION_INT(0, 0, 1)},
    {"mediacodec-all-videos", "MediaCodec: enable all videos", OPTION_OFFSET(mediacodec_all_videos), OPTION_INT(0, 0, 1)},
    {"mediacodec-avc", "MediaCodec: enable H264", OPTION_OFFSET(mediacodec_avc), OPTION_INT(0, 0, 1)},
    {"mediacodec-hevc", "MediaCodec: enable HEVC", OPTION_OFFSET(mediacodec_hevc), OPTION_INT(0, 0, 1)},
    {"mediacodec-mpeg2", "MediaCodec: enable MPEG2VIDEO", OPTION_OFFSET(mediacodec_mpeg2), OPTION_INT(0, 0, 1)},
    {"mediacodec-mpeg4", "MediaCodec: enable MPEG4", OPTION_OFFSET(mediacodec_mpeg4), OPTION_INT(0, 0, 1)},
    {"mediacodec-handle-resolution-change", "MediaCodec: handle resolution change automatically", OPTION_OFFSET(mediacodec_handle_resolution_change), OPTION_INT(1, 0, 1)},
    {"opensles", "OpenSL ES: enable", OPTION_OFFSET(opensles), OPTION_INT(0, 0, 1)},
    {"soundtouch", "SoundTouch: enable", OPTION_OFFSET(soundtouch_enable), OPTION_INT(0, 0, 1)},
    {"mediacodec-sync", "mediacodec: use msg_queue for synchronise", OPTION_OFFSET(mediacodec_sync), OPTION_INT(0, 0, 1)},
    {"mediacodec-default-name", "mediacodec default name", OPTION_OFFSET(mediacodec_default_name), OPTION_STR(nullptr)},
    {"vyxmeta-delay-init", "vyxmeta delay init", OPTION_OFFSET(vyxmeta_delay_init), OPTION_INT(0, 0, 1)},
    {"render-wait-start", "render wait start", OPTION_OFFSET(render_wait_start), OPTION_INT(0, 0, 1)},
    {nullptr},
};

// Gives the name that libavutil puts in front of lines logged with the player as their context,
// when the report callback formats them.
static const char *ffp_context_to_name(void *)
{
    return "FFPlayer";
}

static void *ffp_context_child_next(void *, void *)
{
    return nullptr;
}

static const AVClass *ffp_context_child_class_next(const AVClass *)
{
    return nullptr;
}

// Describes FFPlayer to the option and log code of libavutil. The version tells that code which
// libavutil layout the class was built for. Both child callbacks return null, so an option lookup
// stays within the table above.
const AVClass ffp_context_class = [] {
    AVClass c{};
    c.class_name = "FFPlayer";
    c.item_name = ffp_context_to_name;
    c.option = ffp_context_options;
    c.version = LIBAVUTIL_VERSION_INT;
    c.child_next = ffp_context_child_next;
    c.child_class_next = ffp_context_child_class_next;
    return c;
}();

/* ------------------------------------------------------------------------
 * Logging
 */

int ffp_log_level_to_android_priority(int level)
{
    // Lower av levels are more severe, so the tests go upwards and a level between two names takes
    // the less severe one: 20 lies above AV_LOG_ERROR (16) and becomes a warning. AV_LOG_INFO and
    // AV_LOG_VERBOSE both end up as Android info.
    if (level <= AV_LOG_FATAL)
        return ANDROID_LOG_FATAL;
    if (level <= AV_LOG_ERROR)
        return ANDROID_LOG_ERROR;
    if (level <= AV_LOG_WARNING)
        return ANDROID_LOG_WARN;
    if (level <= AV_LOG_VERBOSE)
        return ANDROID_LOG_INFO;
    if (level <= AV_LOG_DEBUG)
        return ANDROID_LOG_DEBUG;
    return ANDROID_LOG_VERBOSE;
}

// Android priorities rise with severity, the opposite of av levels. The mapping is not an exact
// inverse: Android info gives AV_LOG_INFO, so verbose lines, which would print as info, are then
// filtered out. A priority above fatal turns logging off, and one below debug lets trace lines
// through.
int ffp_android_priority_to_log_level(int prio)
{
    if (prio > ANDROID_LOG_FATAL)
        return AV_LOG_QUIET;
    if (prio == ANDROID_LOG_FATAL)
        return AV_LOG_FATAL;
    if (prio == ANDROID_LOG_ERROR)
        return AV_LOG_ERROR;
    if (prio == ANDROID_LOG_WARN)
        return AV_LOG_WARNING;
    if (prio == ANDROID_LOG_INFO)
        return AV_LOG_INFO;
    if (prio == ANDROID_LOG_DEBUG)
        return AV_LOG_DEBUG;
    return AV_LOG_TRACE;
}

static void ffp_log_callback_brief(void *, int level, const char *fmt, va_list vl)
{
    // av_log passes lines of any level to a custom callback, so the filter set by
    // ffp_global_set_log_level has to be applied here.
    if (level > av_log_get_level())
        return;
    __android_log_vprint(ffp_log_level_to_android_priority(level), TAG, fmt, vl);
}

static void ffp_log_callback_report(void *ptr, int level, const char *fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    // av_log_format_line notes here whether the last text ended its line, and so whether the next
    // one gets a prefix. The value has to survive from call to call, hence static.
    static int print_prefix = 1;
    char line[1024];
    // Formatting uses up an argument list, so it works on a copy and leaves the caller's list as
    // it was. Text beyond 1023 characters is cut.
    va_list vl2;
    va_copy(vl2, vl);
    av_log_format_line(ptr, level, fmt, vl2, line, sizeof(line), &print_prefix);
    va_end(vl2);
    __android_log_print(ffp_log_level_to_android_priority(level), TAG, "%s", line);
}

// Report mode formats the line through av_log_format_line, which adds the name and address of the
// logging context; brief mode hands the format and arguments straight to Android. The callback
// holds for the whole process. ffp_global_init installs the brief one, so a choice made before it
// is lost.
void ffp_global_set_log_report(int use_report)
{
    av_log_set_callback(use_report ? ffp_log_callback_report : ffp_log_callback_brief);
}

void ffp_global_set_log_level(int android_priority)
{
    av_log_set_level(ffp_android_priority_to_log_level(android_priority));
}

// Looks for the words anywhere in the name and without regard to case, so "headers" and
// "Auth-Token" both match. The test is broad: "monkey" matches too, because it contains "key". A
// null name does not match.
int ffp_is_secret_option(const char *name)
{
    static const char *const kSecret[] = {"passphrase", "password", "passwd", "cookie", "header",
                                          "key", "token", "auth", "secret", "credential"};
    if (!name)
        return 0;
    for (const char *word : kSecret)
        if (av_stristr(name, word))
            return 1;
    return 0;
}

const char *ffp_loggable_url(const char *url, int hide_all, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return "";
    out[0] = '\0';
    if (!url)
        return out;
    size_t len = strlen(url);
    const char *scheme_end = strstr(url, "://");
    if (hide_all) {
        int scheme_len = scheme_end ? (int)(scheme_end - url) : 0;
        // Whatever stands before "://" is printed as the scheme, so it is limited to 16 characters
        // in case it is something longer.
        if (scheme_len > 16)
            scheme_len = 16;
        snprintf(out, out_size, "%.*s%s<%zu bytes>", scheme_len, url, scheme_end ? "://" : "", len);
        return out;
    }
    /* Copy, masking the values of secret query parameters. */
    size_t o = 0;
    const char *p = url;
    const char *query = strpbrk(url, "?");
    // The test o + 1 < out_size keeps one byte for the terminator, here and in the inner loops. A
    // long url is therefore cut but still ends properly.
    while (*p && o + 1 < out_size) {
        // A key starts right after '?' or '&'. The test p > query comes first and also keeps p[-1]
        // inside the string.
        if (query && p > query && (p[-1] == '?' || p[-1] == '&')) {
            const char *eq = strchr(p, '=');
            const char *amp = strchr(p, '&');
            // The '=' has to come before the next '&', or it belongs to a later parameter: in
            // "?a&token=x" the key "a" has no value and is copied as it is.
            if (eq && (!amp || eq < amp)) {
                char key[64];
                size_t klen = (size_t)(eq - p);
                // Only the copy used for matching is cut, to 63 characters; the output takes the
                // full key from the url.
                if (klen >= sizeof(key))
                    klen = sizeof(key) - 1;
                memcpy(key, p, klen);
                key[klen] = '\0';
                if (ffp_is_secret_option(key) || !av_strcasecmp(key, "streamid")) {
                    size_t n = (size_t)(eq - p) + 1;
                    for (size_t i = 0; i < n && o + 1 < out_size; i++)
                        out[o++] = p[i];
                    for (const char *m = "***"; *m && o + 1 < out_size; m++)
                        out[o++] = *m;
                    // Skips the value. The next '&' is then copied by the main loop, which puts p
                    // at the start of the following key; without an '&' the rest of the string is
                    // skipped.
                    p = amp ? amp : p + strlen(p);
                    continue;
                }
            }
        }
        out[o++] = *p++;
    }
    out[o] = '\0';
    return out;
}

/* ------------------------------------------------------------------------
 * Global set-up
 */

static int lockmgr(void **mtx, enum AVLockOp op)
{
    // The lock manager interface expects 0 for success and anything else for failure, so the
    // results of the SDL calls are reduced to 0 or 1. An operation not listed counts as a failure.
    switch (op) {
    case AV_LOCK_CREATE:
        *mtx = SDL_CreateMutex();
        if (!*mtx) {
            av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", "out of memory");
            return 1;
        }
        return 0;
    case AV_LOCK_OBTAIN:
        return SDL_LockMutex(static_cast<SDL_mutex *>(*mtx)) ? 1 : 0;
    case AV_LOCK_RELEASE:
        return SDL_UnlockMutex(static_cast<SDL_mutex *>(*mtx)) ? 1 : 0;
    case AV_LOCK_DESTROY:
        SDL_DestroyMutex(static_cast<SDL_mutex *>(*mtx));
        *mtx = nullptr;
        return 0;
    }
    return 1;
}

// Initialised statically, so it can be locked before any set-up has run. It guards the flag below
// and keeps ffp_global_init and ffp_global_uninit from overlapping.
static pthread_mutex_t g_global_lock = PTHREAD_MUTEX_INITIALIZER;
static bool g_ffmpeg_global_inited = false;

// Does the process-wide set-up once; further calls return early until ffp_global_uninit clears the
// flag. The lock is held throughout, so a second thread that calls this meanwhile returns only
// after the set-up is finished.
void ffp_global_init(void)
{
    pthread_mutex_lock(&g_global_lock);
    if (g_ffmpeg_global_inited) {
        pthread_mutex_unlock(&g_global_lock);
        return;
    }
    ALOGD("vyxmediaplayer version : %s", vyxmp_version());
    vyxav_register_all();
    avformat_network_init();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    av_lockmgr_register(lockmgr);
#pragma GCC diagnostic pop
    av_log_set_callback(ffp_log_callback_brief);
    av_init_packet(&flush_pkt);
    // av_init_packet leaves data alone. Pointing it at the packet itself gives an address that no
    // stream packet carries, so a flush packet can be told apart by comparing data pointers.
    flush_pkt.data = reinterpret_cast<uint8_t *>(&flush_pkt);
    g_ffmpeg_global_inited = true;
    pthread_mutex_unlock(&g_global_lock);
}

// Takes back the lock manager and the network set-up. The log callback and flush_pkt stay as they
// are, and a later ffp_global_init runs the whole set-up again.
void ffp_global_uninit(void)
{
    pthread_mutex_lock(&g_global_lock);
    if (g_ffmpeg_global_inited) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        av_lockmgr_register(nullptr);
#pragma GCC diagnostic pop
        avformat_network_deinit();
        g_ffmpeg_global_inited = false;
    }
    pthread_mutex_unlock(&g_global_lock);
}

void ffp_global_set_audio_output_callback(VyxAudioOutputCallback cb)
{
    vyxav_register_audio_output_callback(cb);
}

void ffp_global_set_video_output_callback(VyxVideoOutputCallback cb)
{
    vyxav_register_video_output_callback(cb);
}

void ffp_io_stat_register(void (*)(const char *, int, int)) {}
void ffp_io_stat_complete_register(void (*)(const char *, int64_t, int64_t, int64_t, int64_t)) {}

/* ------------------------------------------------------------------------
 * The stream layer
 */

static const FFStreamLayer *g_stream_layer = ffp_default_stream_layer();

// Swaps the table of stream operations for the whole process and returns the former one, so that
// the caller can put it back; null selects the default. Only the pointer is kept, so the table
// must outlive its use. A stream is closed through whichever table is current at that time, so
// swap only while no stream is open. The open slot must be set; the other slots used here may be
// null, and their calls are then skipped or replaced by a default.
const FFStreamLayer *ffp_set_stream_layer(const FFStreamLayer *layer)
{
    const FFStreamLayer *old = g_stream_layer;
    g_stream_layer = layer ? layer : ffp_default_stream_layer();
    return old;
}

const FFStreamLayer *ffp_stream_layer(void)
{
    return g_stream_layer;
}

static AVFormatContext *stream_input(FFPlayer *ffp)
{
    // Callers have to expect null, both without a stream and when the layer has no input to offer.
    // They then go on with a duration of 0 or without a start time.
    if (!ffp->is || !g_stream_layer->input)
        return nullptr;
    return g_stream_layer->input(ffp->is);
}

/* ------------------------------------------------------------------------
 * Object
 */

static void retire_app_contexts(FFPlayer *ffp)
{
    // These contexts were set aside when they were replaced, because an open input could still
    // call through them. Run this only after the stream is closed. The list and its count are
    // cleared, so a second call does nothing.
    for (int i = 0; i < ffp->nb_retired_app_ctx; i++)
        av_application_closep(&ffp->retired_app_ctx[i]);
    free(ffp->retired_app_ctx);
    ffp->retired_app_ctx = nullptr;
    ffp->nb_retired_app_ctx = 0;
}

// Puts the player back to its defaults and frees its options, texts and hook contexts. It flushes
// the message queue, so the queue must still exist. ffp->is is not touched: the stream has to be
// closed before. ffp_create uses this for the first fill and ffp_destroy for the final release.
void ffp_reset(FFPlayer *ffp)
{
    if (!ffp)
        return;
    // Frees the string fields named in the option table, such as iformat_name. It finds them
    // through av_class, which is still null during ffp_create, so nothing is freed then.
    av_opt_free(ffp);
    av_dict_free(&ffp->format_opts);
    av_dict_free(&ffp->codec_opts);
    av_dict_free(&ffp->sws_dict);
    av_dict_free(&ffp->player_opts);
    av_dict_free(&ffp->swr_opts);
    av_freep(&ffp->input_filename);

    ffp->audio_disable = 0;
    ffp->video_disable = 0;
    ffp->display_disable = 0;
    ffp->nosound = 0;
    ffp->play_flag = 0;
    ffp->delay_ms = 0;
    ffp->utc_offset_ms = 0;
    ffp->latency_target = 0;
    ffp->first_sender_time = 0;
    ffp->latency_probe_reset = 0;
    ffp->multiplay = 0;
    ffp->latency_over_count = 0;
    ffp->is_live = 0;
    ffp->audio_cache_ms = 0;
    ffp->av_sync_type = 0;
    ffp->start_time = AV_NOPTS_VALUE;
    ffp->duration = AV_NOPTS_VALUE;
    ffp->fast = 0;
    ffp->genpts = 0;
    ffp->lowres = 0;
    ffp->decoder_reorder_pts = -1;
    ffp->loop = 1;
    ffp->framedrop = 0;
    ffp->seek_at_start = 0;
    ffp->subtitle = 0;
    ffp->infinite_buffer = 0;
    ffp->rdftspeed = 0;
    ffp->find_stream_info = 1;
    ffp->audio_callback_time = 0;

    // The pointers are dropped without freeing the objects. A caller that owns them has to free
    // them first, as ffp_destroy does.
    ffp->aout = nullptr;
    ffp->vout = nullptr;
    ffp->pipeline = nullptr;
    ffp->node_vdec = nullptr;

    av_freep(&ffp->video_codec_info);
    av_freep(&ffp->audio_codec_info);
    av_freep(&ffp->subtitle_codec_info);
    av_freep(&ffp->stream_url);
    ffp->stream_url_private = 0;

    ffp->overlay_format = SDL_FCC_RV32;
    ffp->prepared = 0;
    ffp->auto_resume = 0;
    ffp->error = 0;
    ffp->start_on_prepared = 1;
    ffp->first_video_frame_rendered = 0;
    ffp->first_audio_frame_rendered = 0;
    ffp->sync_av_start = 1;
    ffp->playable_duration_ms = 0;
    ffp->packet_buffering = 1;
    ffp->pictq_size = 3;
    ffp->max_fps = 31;
    ffp->startup_volume = 100;

    ffp->videotoolbox = 0;
    ffp->vtb_max_frame_width = 0;
    ffp->vtb_async = 0;
    ffp->vtb_wait_async = 1;
    ffp->vtb_handle_resolution_change = 1;

    ffp->mediacodec_all_videos = 0;
    ffp->mediacodec_avc = 0;
    ffp->mediacodec_hevc = 0;
    ffp->mediacodec_mpeg2 = 0;
    ffp->mediacodec_mpeg4 = 0;
    ffp->mediacodec_handle_resolution_change = 1;
    ffp->mediacodec_auto_rotate = 0;
    ffp->opensles = 0;
    ffp->soundtouch_enable = 0;
    ffp->no_time_adjust = 0;
    ffp->preset_5_1_center_mix_level = M_SQRT1_2;

    vyxmeta_reset(ffp->meta);
    SDL_SpeedSamplerReset(&ffp->vfps_sampler);
    SDL_SpeedSamplerReset(&ffp->vdps_sampler);
    SDL_SpeedSamplerReset(&ffp->adps_sampler);

    ffp->pf_playback_rate = 1.0f;
    ffp->pf_playback_rate_changed = 0;
    ffp->pf_playback_volume = 1.0f;
    ffp->pf_playback_volume_changed = 0;

    av_application_closep(&ffp->app_ctx);
    retire_app_contexts(ffp);
    message_queue_flush(&ffp->msg_queue);

    ffp->inject_opaque = nullptr;
    ffp->vyxio_inject_opaque = nullptr;
    memset(&ffp->stat, 0, sizeof(ffp->stat));
    // The memset above has also wiped the sampler's range, so it has to be set again after it.
    SDL_SpeedSampler2Reset(&ffp->stat.tcp_read_sampler, FFP_TCP_READ_SAMPLE_RANGE);
    ffp->srt_timestamp = 0;

    // Clears the whole block and then repeats the defaults of the option table. The current mark
    // starts at the value of the first one, 100; high_water_mark_in_bytes has no option and is set
    // only here.
    memset(&ffp->dcc, 0, sizeof(ffp->dcc));
    ffp->dcc.min_frames = 50000;
    ffp->dcc.max_buffer_size = 15728640;
    ffp->dcc.high_water_mark_in_bytes = DEFAULT_HIGH_WATER_MARK_IN_BYTES;
    ffp->dcc.first_high_water_mark_in_ms = 100;
    ffp->dcc.next_high_water_mark_in_ms = 1000;
    ffp->dcc.last_high_water_mark_in_ms = 5000;
    ffp->dcc.current_high_water_mark_in_ms = 100;
    ffp->dcc.chase_stop_cache_duration = 4000;
    ffp->dcc.buffering_check_per_ms = 500;
    ffp->dcc.end_buffering_cache = 1600;
    ffp->dcc.srt_probesize = 10240;
    ffp->dcc.min_cache_duration = 1000;
    ffp->dcc.max_cache_duration = 5000;
    ffp->dcc.min_min_frames = 5;

    ffp->enable_accurate_seek = 0;
    ffp->accurate_seek_timeout = 5000;
    ffp->mediacodec_sync = 0;
    ffp->skip_calc_frame_rate = 0;
    ffp->get_frame_mode = 0;
    ffp_frame_at_time_free(ffp);
    ffp->async_init_decoder = 0;
    ffp->vyxmeta_delay_init = 0;
    ffp->render_wait_start = 0;
}

// Builds a player or returns null with the parts made so far released. The message queue comes out
// aborted, so posts are refused until message_queue_start is called on it.
FFPlayer *ffp_create(void)
{
    av_log(nullptr, AV_LOG_INFO, "av_version_info: %s\n", av_version_info());
    av_log(nullptr, AV_LOG_INFO, "vyx_version_info: %s\n", vyxmp_version());

    // The zeroed memory matters: ffp_reset frees many pointers of the struct, and on this first
    // run they have to be null.
    FFPlayer *ffp = static_cast<FFPlayer *>(av_mallocz(sizeof(FFPlayer)));
    if (!ffp)
        return nullptr;
    if (message_queue_init(&ffp->msg_queue) < 0) {
        av_free(ffp);
        return nullptr;
    }
    ffp->af_mutex = SDL_CreateMutex();
    ffp->vf_mutex = SDL_CreateMutex();
    ffp->meta = vyxmeta_create();
    ffp->stat_mutex = SDL_CreateMutex();
    ffp->frame_at_time_mutex = SDL_CreateMutex();
    if (!ffp->af_mutex || !ffp->vf_mutex || !ffp->meta || !ffp->stat_mutex || !ffp->frame_at_time_mutex) {
        SDL_DestroyMutexP(&ffp->frame_at_time_mutex);
        SDL_DestroyMutexP(&ffp->stat_mutex);
        SDL_DestroyMutexP(&ffp->af_mutex);
        SDL_DestroyMutexP(&ffp->vf_mutex);
        vyxmeta_destroy_p(&ffp->meta);
        message_queue_destroy(&ffp->msg_queue);
        av_free(ffp);
        return nullptr;
    }
    ffp_reset(ffp);
    // The option functions read the class pointer from the start of the object, so it has to be
    // set before av_opt_set_defaults. That call runs after ffp_reset, so for fields in the option
    // table the table has the last word.
    ffp->av_class = &ffp_context_class;
    av_opt_set_defaults(ffp);
    return ffp;
}

// The order counts. The stream goes first, as it may use the outputs and the decoder node. Those
// are freed before ffp_reset, which would only drop their pointers. The mutexes and the message
// queue go last, because ffp_reset still flushes the queue.
void ffp_destroy(FFPlayer *ffp)
{
    if (!ffp)
        return;
    // After ffp_wait_stop_l the pointer is null and this is skipped; it serves a player that is
    // destroyed with its stream still open.
    if (ffp->is) {
        av_log(nullptr, AV_LOG_WARNING, "ffp_destroy_ffplayer: force stream_close()");
        if (g_stream_layer->close)
            g_stream_layer->close(ffp, ffp->is);
        ffp->is = nullptr;
    }
    SDL_VoutFreeP(&ffp->vout);
    SDL_AoutFreeP(&ffp->aout);
    ffpipenode_free_p(&ffp->node_vdec);
    ffpipeline_free_p(&ffp->pipeline);
    vyxmeta_destroy_p(&ffp->meta);
    ffp_reset(ffp);
    SDL_DestroyMutexP(&ffp->af_mutex);
    SDL_DestroyMutexP(&ffp->vf_mutex);
    SDL_DestroyMutexP(&ffp->stat_mutex);
    SDL_DestroyMutexP(&ffp->frame_at_time_mutex);
    message_queue_destroy(&ffp->msg_queue);
    av_free(ffp);
}

// Clears the caller's pointer too, so a repeated call finds null and ffp_destroy returns at once.
void ffp_destroy_p(FFPlayer **pffp)
{
    if (!pffp)
        return;
    ffp_destroy(*pffp);
    *pffp = nullptr;
}

// Returns the address of the dictionary pointer, because av_dict_set allocates the dictionary on
// its first entry. For an unknown category it returns null, and the setters then store nothing.
static AVDictionary **ffp_get_opt_dict(FFPlayer *ffp, int opt_category)
{
    switch (opt_category) {
    case FFP_OPT_CATEGORY_FORMAT: return &ffp->format_opts;
    case FFP_OPT_CATEGORY_CODEC:  return &ffp->codec_opts;
    case FFP_OPT_CATEGORY_SWS:    return &ffp->sws_dict;
    case FFP_OPT_CATEGORY_PLAYER: return &ffp->player_opts;
    case FFP_OPT_CATEGORY_SWR:    return &ffp->swr_opts;
    default:
        av_log(ffp, AV_LOG_ERROR, "unknown option category %d\n", opt_category);
        return nullptr;
    }
}

// Only stores the text. Player options reach the fields at the next ffp_prepare_async_l, so
// setting one during playback changes nothing until then. A null value removes the entry.
void ffp_set_option(FFPlayer *ffp, int opt_category, const char *name, const char *value)
{
    if (!ffp)
        return;
    AVDictionary **dict = ffp_get_opt_dict(ffp, opt_category);
    if (dict)
        av_dict_set(dict, name, value, 0);
}

void ffp_set_option_int(FFPlayer *ffp, int opt_category, const char *name, int64_t value)
{
    if (!ffp)
        return;
    AVDictionary **dict = ffp_get_opt_dict(ffp, opt_category);
    if (dict)
        av_dict_set_int(dict, name, value, 0);
}

// Takes effect at once, unlike an option, but an "overlay-format" among the player options
// overwrites it at the next prepare. An unknown code is logged and leaves the former format in
// place.
void ffp_set_overlay_format(FFPlayer *ffp, int chroma_fourcc)
{
    switch ((uint32_t)chroma_fourcc) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
    case SDL_FCC_RV32:
    case SDL_FCC__ES2:
    case SDL_FCC_RV24:
    case SDL_FCC_RV16:
        ffp->overlay_format = (uint32_t)chroma_fourcc;
        break;
    default:
        av_log(ffp, AV_LOG_ERROR, "ffp_set_overlay_format: unknown chroma fourcc: %d\n", chroma_fourcc);
        break;
    }
}

// The result is a constant text that the caller must not free.
const char *ffp_error_text(int errnum)
{
    switch (errnum) {
    case AVERROR_EXIT: return "AVERROR_EXIT";
    case AVERROR_EOF: return "AVERROR_EOF";
    case AVERROR(ETIMEDOUT): return "AVERROR(ETIMEDOUT)";
    case AVERROR(EINVAL): return "AVERROR(EINVAL)";
    case AVERROR(ENOMEM): return "AVERROR(ENOMEM)";
    case AVERROR(EAGAIN): return "AVERROR(EAGAIN)";
    default: return "unknown";
    }
}

// Stores a copy of its own, so the caller's buffer may go away afterwards. hide_all affects only
// the log line: the stored address stays complete.
static void set_stream_url(FFPlayer *ffp, const char *url, int hide_all)
{
    av_freep(&ffp->stream_url);
    ffp->stream_url = av_strdup(url ? url : "");
    char shown[256];
    av_log(ffp, AV_LOG_INFO, "stream_url: %s\n", ffp_loggable_url(url, hide_all, shown, sizeof(shown)));
}

void ffp_set_stream_url(FFPlayer *ffp, const char *url)
{
    if (ffp)
        set_stream_url(ffp, url, 0);
}

void ffp_set_stream_url_private(FFPlayer *ffp, const char *url)
{
    if (ffp)
        set_stream_url(ffp, url, 1);
}

static void set_codec_info(FFPlayer *ffp, char **info, const char *label, const char *module, const char *codec)
{
    if (!ffp)
        return;
    /* Written by the read thread (component open), read by API threads:
     * the texts change under stat_mutex. */
    char *text = av_asprintf("%s, %s", module ? module : "", codec ? codec : "");
    // The new text is built before the lock is taken and the old one freed after it is released,
    // so the lock covers just the swap. copy_text duplicates under the same lock, so this swap
    // cannot free a text that is being copied.
    SDL_LockMutex(ffp->stat_mutex);
    char *old = *info;
    *info = text;
    SDL_UnlockMutex(ffp->stat_mutex);
    av_free(old);
    av_log(ffp, AV_LOG_INFO, "%s: %s\n", label, text ? text : "");
}

void ffp_set_video_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->video_codec_info, "VideoCodec", module, codec);
}

void ffp_set_audio_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->audio_codec_info, "AudioCodec", module, codec);
}

void ffp_set_subtitle_codec_info(FFPlayer *ffp, const char *module, const char *codec)
{
    if (ffp)
        set_codec_info(ffp, &ffp->subtitle_codec_info, "SubtitleCodec", module, codec);
}

// Gives the caller a duplicate to be released with av_free. Success does not mean that there is a
// text: with no player, or nothing stored yet, the result is 0 and *out is null. The parameter is
// the address of the field, so that the field itself is read only under the lock.
static int copy_text(FFPlayer *ffp, char *const *text, char **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!ffp)
        return 0;
    SDL_LockMutex(ffp->stat_mutex);
    if (*text)
        *out = av_strdup(*text);
    SDL_UnlockMutex(ffp->stat_mutex);
    return 0;
}

int ffp_get_video_codec_info(FFPlayer *ffp, char **out)
{
    return copy_text(ffp, ffp ? &ffp->video_codec_info : nullptr, out);
}

int ffp_get_audio_codec_info(FFPlayer *ffp, char **out)
{
    return copy_text(ffp, ffp ? &ffp->audio_codec_info : nullptr, out);
}

void ffp_set_playback_rate(FFPlayer *ffp, float rate)
{
    if (!ffp)
        return;
    av_log(ffp, AV_LOG_INFO, "Playback rate: %f\n", rate);
    ffp_stat_set_float(&ffp->pf_playback_rate, rate);
    // The value is stored before the flag, and the flag with release order. A thread that reads 1
    // here with acquire order therefore also sees the new rate.
    __atomic_store_n(&ffp->pf_playback_rate_changed, 1, __ATOMIC_RELEASE);
}

// Hands over the value and then its flag in the same order as ffp_set_playback_rate.
void ffp_set_playback_volume(FFPlayer *ffp, float volume)
{
    if (!ffp)
        return;
    ffp_stat_set_float(&ffp->pf_playback_volume, volume);
    __atomic_store_n(&ffp->pf_playback_volume_changed, 1, __ATOMIC_RELEASE);
}

// Once a stream address is stored, it is returned and url is ignored, though url must still not be
// null. Before that, url is decoded into a local buffer of 1024 bytes. When the decoding fails the
// result is still 0, with an empty text. The caller releases *out with av_free.
int ffp_get_stream_url(FFPlayer *ffp, char **out, const char *url)
{
    if (!ffp || !out || !url)
        return -1;
    if (ffp->stream_url) {
        *out = av_strdup(ffp->stream_url);
        return 0;
    }
    char buf[1024];
    memset(buf, 0, sizeof(buf));
    if (decode_zandel_url(url, buf, sizeof(buf)) < 0)
        buf[0] = '\0';
    *out = av_strdup(buf);
    return 0;
}

// Hands out the player's own object, which ffp_destroy frees, so the caller must not free it.
// reset_session_state clears it under vyxmeta_lock, and a reader needs the same lock to see a
// consistent state.
MediaMeta *ffp_get_meta_l(FFPlayer *ffp)
{
    return ffp ? ffp->meta : nullptr;
}

// Works only on an open stream: a value given before the prepare is not kept for later.
void ffp_set_play_cache(FFPlayer *ffp, int ms)
{
    if (ffp && ffp->is && g_stream_layer->set_play_cache)
        g_stream_layer->set_play_cache(ffp->is, ms);
}

void ffp_set_force_display(FFPlayer *ffp)
{
    if (ffp && ffp->is && g_stream_layer->set_force_refresh)
        g_stream_layer->set_force_refresh(ffp->is);
}

/* ------------------------------------------------------------------------
 * Control
 */

static void log_dict(const char *label, AVDictionary *dict)
{
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(dict, "", t, AV_DICT_IGNORE_SUFFIX))) {
        const char *value = t->value;
        char shown[256];
        // The key is tested before the value, so a secret option shows "<hidden>" even when its
        // value looks like a URL. Other URLs go through ffp_loggable_url, which cuts them to 255
        // characters.
        if (ffp_is_secret_option(t->key))
            value = "<hidden>";
        else if (av_stristr(t->key, "url") || strstr(t->value, "://"))
            value = ffp_loggable_url(t->value, 0, shown, sizeof(shown));
        av_log(nullptr, AV_LOG_INFO, "%-*s: %-*s = %s\n", 12, label, 28, t->key, value);
    }
}

static void log_version(const char *name, unsigned v)
{
    // The libraries pack major, minor and micro into one number, one byte for each of the lower
    // two: 0x383064 prints as 56.48.100.
    av_log(nullptr, AV_LOG_INFO, "%-*s: %u.%u.%u\n", 13, name, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

/* What one playback leaves behind in the player: cleared at every prepare,
 * so that a stopped handle prepared again starts like a new one. Options,
 * outputs, the pipeline and what the host set through the API stay. The
 * caller holds the player mutex and no stream is open. */
static void reset_session_state(FFPlayer *ffp)
{
    ffp->prepared = 0;
    ffp->auto_resume = 0;
    ffp->error = 0;
    ffp->is_live = 0;
    ffp->av_sync_type = AV_SYNC_AUDIO_MASTER;
    __atomic_store_n(&ffp->first_video_frame_rendered, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ffp->first_audio_frame_rendered, 0, __ATOMIC_RELEASE);
    ffp->playable_duration_ms = 0;
    ffp->audio_cache_ms = 0;
    ffp->first_sender_time = 0;
    ffp->latency_over_count = 0;
    ffp->srt_timestamp = 0;
    av_freep(&ffp->video_codec_info);
    av_freep(&ffp->audio_codec_info);
    av_freep(&ffp->subtitle_codec_info);
    vyxmeta_lock(ffp->meta);
    vyxmeta_reset(ffp->meta);
    vyxmeta_unlock(ffp->meta);
    SDL_SpeedSamplerReset(&ffp->vfps_sampler);
    SDL_SpeedSamplerReset(&ffp->vdps_sampler);
    SDL_SpeedSamplerReset(&ffp->adps_sampler);
    // The figures and the sampler's range change within one locked section, so a reader that holds
    // stat_mutex does not meet a sampler without its range.
    SDL_LockMutex(ffp->stat_mutex);
    memset(&ffp->stat, 0, sizeof(ffp->stat));
    SDL_SpeedSampler2Reset(&ffp->stat.tcp_read_sampler, FFP_TCP_READ_SAMPLE_RANGE);
    SDL_UnlockMutex(ffp->stat_mutex);
}

// Prepares one playback: clears what the last one left, adjusts and logs the options, copies the
// player options into the fields, makes sure of an audio output, decodes the address and opens the
// stream. The options have to be in the fields before the open, since the stream layer receives
// the player. Returns 0 on success, -1 for a null argument or when no audio output can be opened,
// and -2 when the address cannot be decoded or the stream cannot be opened.
int ffp_prepare_async_l(FFPlayer *ffp, const char *file_name)
{
    if (!ffp || !file_name)
        return -1;
    reset_session_state(ffp);
    // Decided from the name as given, before it may be replaced by "vyxlongurl:" or decoded. The
    // result is kept in stream_url_private further down, so later prepares of this player hide
    // their address as well until ffp_reset.
    const bool private_url = strstr(file_name, "zandel://") != nullptr || ffp->stream_url_private;

    if (av_stristart(file_name, "rtmp", nullptr) || av_stristart(file_name, "rtsp", nullptr)) {
        av_log(ffp, AV_LOG_WARNING, "remove 'timeout' option for rtmp.\n");
        // A null value deletes the entry. FFmpeg's RTMP protocol takes this option as the time to
        // wait for an incoming connection and would start to listen instead of connecting. The
        // entry leaves the player's own dictionary, so later prepares do not see it either.
        av_dict_set(&ffp->format_opts, "timeout", nullptr, 0);
    }

    // Names of up to 1023 characters pass unchanged. For a longer one the address travels in an
    // option and the short "vyxlongurl:" takes its place, provided that this protocol is
    // registered; otherwise the long name is used further on.
    if (strlen(file_name) + 1 > 1024) {
        av_log(ffp, AV_LOG_ERROR, "%s too long url\n", __func__);
        if (avio_find_protocol_name("vyxlongurl:")) {
            av_dict_set(&ffp->format_opts, "vyxlongurl-url", file_name, 0);
            file_name = "vyxlongurl:";
        }
    }

    av_log(nullptr, AV_LOG_INFO, "===== versions =====\n");
    av_log(nullptr, AV_LOG_INFO, "%-*s: %s\n", 13, "vyxplayer", vyxmp_version());
    av_log(nullptr, AV_LOG_INFO, "%-*s: %s\n", 13, "FFmpeg", av_version_info());
    log_version("libavutil", avutil_version());
    log_version("libavcodec", avcodec_version());
    log_version("libavformat", avformat_version());
    log_version("libswscale", swscale_version());
    log_version("libswresample", swresample_version());
    av_log(nullptr, AV_LOG_INFO, "===== options =====\n");
    log_dict("player-opts", ffp->player_opts);
    log_dict("format-opts", ffp->format_opts);
    log_dict("codec-opts ", ffp->codec_opts);
    log_dict("sws-opts   ", ffp->sws_dict);
    log_dict("swr-opts   ", ffp->swr_opts);
    av_log(nullptr, AV_LOG_INFO, "===================\n");

    /* Applied from a copy: the handle keeps its options for the next
     * prepare. */
    {
        AVDictionary *player_opts = nullptr;
        av_dict_copy(&player_opts, ffp->player_opts, 0);
        av_opt_set_dict(ffp, &player_opts);
        // av_opt_set_dict takes out the entries it recognises. What is left are names missing from
        // the option table, and they are dropped here without effect.
        av_dict_free(&player_opts);
    }

    // An output that is already set, for example by an earlier prepare, is used again. Otherwise
    // the pipeline has to supply one, and without it the prepare ends here.
    if (!ffp->aout) {
        ffp->aout = ffpipeline_open_audio_output(ffp->pipeline, ffp);
        if (!ffp->aout)
            return -1;
    }

    /* The engine's own hook context goes in last, so that no option set by
     * the host can point the protocols at another address. */
    if (ffp->app_ctx)
        av_dict_set_int(&ffp->format_opts, "vyxapplication", (int64_t)(intptr_t)ffp->app_ctx, 0);
    else
        av_dict_set(&ffp->format_opts, "vyxapplication", nullptr, 0);

    /* Sized from the input: a long URL is neither cut nor refused. */
    std::vector<char> url_buf(std::max<size_t>(1024, strlen(file_name) + 512), '\0');
    // The vector frees this memory when the function returns, so whatever the player keeps has to
    // be a copy, as set_stream_url and the av_strdup below make.
    char *url = url_buf.data();
    if (decode_zandel_url(file_name, url, url_buf.size()) < 0) {
        av_log(ffp, AV_LOG_ERROR, "ffp_prepare_async_l: cannot decode the stream URL\n");
        return -2;
    }
    set_stream_url(ffp, url, private_url);
    ffp->stream_url_private = private_url;
    {
        char shown[256];
        av_log(ffp, AV_LOG_WARNING, "stream_name : %s\n", ffp_loggable_url(url, private_url, shown, sizeof(shown)));
    }

    const AVInputFormat *iformat = nullptr;
    // An iformat name that libavformat does not know gives null, the same as no name at all, so a
    // wrong name does not fail here.
    if (ffp->iformat_name)
        iformat = av_find_input_format(ffp->iformat_name);
    StreamState *is = g_stream_layer->open(ffp, url, iformat);
    if (!is) {
        av_log(nullptr, AV_LOG_WARNING, "ffp_prepare_async_l: stream_open failed OOM");
        return -2;
    }
    if (ffp->is != is)  /* the engine's own open attaches it already */
        ffp->is = is;
    av_freep(&ffp->input_filename);
    ffp->input_filename = av_strdup(url);
    return 0;
}

// Sets auto_resume and switches buffering on before it asks for the seek, so both are in place
// when the seek is carried out. The result of the seek is not passed on.
int ffp_start_from_l(FFPlayer *ffp, long msec)
{
    if (!ffp || !ffp->is)
        return EVYXNOSTREAM;
    __atomic_store_n(&ffp->auto_resume, 1, __ATOMIC_RELEASE);
    if (g_stream_layer->toggle_buffering)
        g_stream_layer->toggle_buffering(ffp, ffp->is, 1);
    ffp_seek_to_l(ffp, msec);
    return 0;
}

int ffp_start_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return EVYXNOSTREAM;
    if (g_stream_layer->set_pause)
        g_stream_layer->set_pause(ffp, ffp->is, 0);
    return 0;
}

int ffp_pause_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return EVYXNOSTREAM;
    if (g_stream_layer->set_pause)
        g_stream_layer->set_pause(ffp, ffp->is, 1);
    return 0;
}

int ffp_is_paused_l(FFPlayer *ffp)
{
    // Without a stream, or when the layer cannot tell, the player counts as paused.
    if (!ffp || !ffp->is || !g_stream_layer->is_paused)
        return 1;
    return g_stream_layer->is_paused(ffp->is);
}

// Asks the stream to stop but neither waits for it nor frees it; ffp->is stays set until
// ffp_wait_stop_l. That function calls this one again, so it has to stand being run twice on the
// same stream.
int ffp_stop_l(FFPlayer *ffp)
{
    if (!ffp)
        return 0;
    if (ffp->is) {
        if (g_stream_layer->abort)
            g_stream_layer->abort(ffp->is);
        if (g_stream_layer->set_pause)
            g_stream_layer->set_pause(ffp, ffp->is, 1);
        if (ffp->srt_timestamp > 0)
            ffp->srt_timestamp = 0;
    }
    // From here on the message thread gets -1 even when messages are still queued, and later posts
    // are refused until the queue is started again.
    message_queue_abort(&ffp->msg_queue);
    if (ffp->enable_accurate_seek && ffp->is && g_stream_layer->cancel_accurate_seek)
        g_stream_layer->cancel_accurate_seek(ffp->is);
    return 0;
}

int ffp_wait_stop_l(FFPlayer *ffp)
{
    if (!ffp)
        return 0;
    if (ffp->is) {
        ffp_stop_l(ffp);
        if (g_stream_layer->close)
            g_stream_layer->close(ffp, ffp->is);
        // Has to be cleared after the close, or ffp_destroy would close the same stream a second
        // time.
        ffp->is = nullptr;
    }
    /* No input calls through hook contexts replaced meanwhile any more. */
    retire_app_contexts(ffp);
    return 0;
}

// Returns milliseconds, with 0 for no stream, no input, or an unknown or negative length.
// ffp_seek_to_l takes that 0 as a sign to skip its test against the end.
long ffp_get_duration_l(FFPlayer *ffp)
{
    if (!ffp)
        return 0;
    AVFormatContext *ic = stream_input(ffp);
    if (!ic)
        return 0;
    int64_t duration = fftime_to_milliseconds(ic->duration);
    if (ic->duration == AV_NOPTS_VALUE || duration < 0)
        return 0;
    return (long)duration;
}

// Converts the target to microseconds on the stream's own time line and hands it to the layer.
// With a start time of 1400000, a request for 5000 ms becomes 5000000 + 1400000 = 6400000. The
// return value only tells whether a stream is open, not how the seek went.
int ffp_seek_to_l(FFPlayer *ffp, long msec)
{
    if (!ffp || !ffp->is)
        return EVYXNOSTREAM;
    /* Without a known duration the target stays as given; a huge request
     * saturates instead of overflowing. */
    int64_t seek_pos = msec > INT64_MAX / 1000 ? INT64_MAX : msec < INT64_MIN / 1000 ? INT64_MIN : (int64_t)msec * 1000;
    int64_t duration = milliseconds_to_fftime(ffp_get_duration_l(ffp));

    // A target at or past the end is not sought: the stream is paused and reported as completed.
    // This applies only with accurate seek on and a known duration; in other cases the target goes
    // to the layer as it is.
    if (ffp->enable_accurate_seek && duration > 0 && seek_pos >= duration) {
        if (g_stream_layer->set_pause)
            g_stream_layer->set_pause(ffp, ffp->is, 1);
        ffp_post_msg1(ffp, FFP_MSG_COMPLETED);
        return 0;
    }

    AVFormatContext *ic = stream_input(ffp);
    int64_t start_time = ic ? ic->start_time : AV_NOPTS_VALUE;
    // AV_NOPTS_VALUE is negative and so adds nothing. The last test prevents an overflow: a target
    // that was saturated to INT64_MAX stays there.
    if (start_time > 0 && start_time != AV_NOPTS_VALUE && seek_pos <= INT64_MAX - start_time)
        seek_pos += start_time;
    av_log(ffp, AV_LOG_DEBUG, "stream_seek %" PRId64 "(%d) + %" PRId64 ", \n", seek_pos, (int)msec, start_time);
    if (g_stream_layer->seek)
        g_stream_layer->seek(ffp, ffp->is, seek_pos);
    return 0;
}

// NAN stands for no clock. Callers have to test it with isnan, since NAN does not compare equal
// even to itself.
double ffp_stream_master_clock(FFPlayer *ffp)
{
    if (!ffp || !ffp->is || !g_stream_layer->master_clock)
        return NAN;
    return g_stream_layer->master_clock(ffp->is);
}

// Returns the position in milliseconds counted from the start of the stream. With a start time of
// 1500 ms and a clock of 6.5 s, pos is 6500 and the result 5000; with no_time_adjust it is 6500.
long ffp_get_current_position_l(FFPlayer *ffp)
{
    if (!ffp || !ffp->is)
        return 0;
    AVFormatContext *ic = stream_input(ffp);
    if (!ic)
        return 0;
    int64_t start_diff = 0;
    if (ic->start_time > 0 && ic->start_time != AV_NOPTS_VALUE)
        start_diff = fftime_to_milliseconds(ic->start_time);

    int64_t pos;
    double pos_clock = ffp_stream_master_clock(ffp);
    // While the clock has no value, the layer's seek position is reported instead. It lies on the
    // same time line, start time included, so the subtraction below holds for it too.
    if (std::isnan(pos_clock))
        pos = fftime_to_milliseconds(g_stream_layer->seek_pos ? g_stream_layer->seek_pos(ffp->is) : 0);
    else
        pos = (int64_t)(pos_clock * 1000);

    if (ffp->no_time_adjust)
        return (long)pos;
    // A clock that is still before the start time gives 0 instead of a negative position.
    if (pos < 0 || pos < start_diff)
        return 0;
    return (long)(pos - start_diff);
}

long ffp_get_playable_duration_l(FFPlayer *ffp)
{
    if (!ffp)
        return 0;
    return (long)ffp->playable_duration_ms;
}

// The atomic store lets the count change while another thread reads it. A "loop" among the player
// options overwrites it at the next prepare.
void ffp_set_loop(FFPlayer *ffp, int loop)
{
    if (ffp)
        __atomic_store_n(&ffp->loop, loop, __ATOMIC_RELEASE);
}

int ffp_get_loop(FFPlayer *ffp)
{
    // Without a player this answers 1, the default of the "loop" option.
    return ffp ? __atomic_load_n(&ffp->loop, __ATOMIC_ACQUIRE) : 1;
}

}  // extern "C"
