/*
 * The engine's side of the media framework's hook context: one context per
 * player, handed to the input as "vyxapplication"; events folded into the
 * statistics and forwarded to the host bridge's inject callback.
 */
#include <android/log.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/application.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "player/ff_ffplay.h"
#include "player/ff_hooks.h"
#include "player/ff_ffplay_props.h"

namespace {

// Copies the value out byte by byte instead of casting the pointer, so the record needs no
// particular alignment and no declared struct. The caller must make sure that offset + sizeof(T)
// lies within the record.
template <typename T>
T read_at(const void *record, size_t offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof(v));
    return v;
}

}  // namespace

extern "C" {

static std::atomic<vyx_inject_callback> g_inject_callback{nullptr};

void ffp_global_set_inject_callback(vyx_inject_callback cb)
{
    g_inject_callback.store(cb);
}

// Loads the callback once, so the pointer tested is the one called even if another thread replaces
// it in between. Without a callback the result is 0, the same as for an event nobody handles.
int inject_callback(void *opaque, int what, void *data, size_t data_size)
{
    vyx_inject_callback cb = g_inject_callback.load();
    if (!cb)
        return 0;
    return cb(opaque, what, data, data_size);
}

// Finds the player that ffp_set_inject_opaque stored in the context. A player whose inject_opaque
// is null counts as absent, so its events are neither forwarded nor added to the statistics. The
// acquire load pairs with the exchange in ffp_set_inject_opaque.
static FFPlayer *hook_player(AVApplicationContext *h)
{
    if (!h)
        return nullptr;
    FFPlayer *ffp = static_cast<FFPlayer *>(h->opaque);
    if (!ffp || !__atomic_load_n(&ffp->inject_opaque, __ATOMIC_ACQUIRE))
        return nullptr;
    return ffp;
}

// Reads fields at fixed byte offsets; the furthest is the double at 448, which ends at byte 456,
// so r must hold FFP_SRT_STATISTIC_SIZE bytes. The caller checks that size.
static void record_srt_statistics(FFPlayer *ffp, const void *r)
{
    FFStatistic *st = &ffp->stat;
    FFP_STAT_SET(ffp->srt_timestamp, read_at<int32_t>(r, 0));
    FFP_STAT_SET(st->srt_msg_time_stamp, read_at<int64_t>(r, 8));
    FFP_STAT_SET(st->srt_rtt_ms, (int64_t)read_at<double>(r, 376));
    // Scaled before the cast to keep four decimal places in an integer: 0.25 is stored as 2500.
    FFP_STAT_SET(st->srt_loss_ratio, (int64_t)(read_at<double>(r, 448) * 10000));
    FFP_STAT_SET(st->srt_pkt_recv_total, read_at<int64_t>(r, 32));
    FFP_STAT_SET(st->srt_pkt_recv_loss_total, (int64_t)read_at<int32_t>(r, 44));
    FFP_STAT_SET(st->srt_pkt_recv_drop_total, (int64_t)read_at<int32_t>(r, 60));
    FFP_STAT_SET(st->srt_byte_recv_total, read_at<int64_t>(r, 104));
    // Times 1000 before truncation, so 1.5 in the record becomes 1500.
    FFP_STAT_SET(st->srt_recv_rate_kbps, (int64_t)(read_at<double>(r, 224) * 1000));
}

int app_event_hook(AVApplicationContext *h, int message, void *data, size_t size)
{
    FFPlayer *ffp = hook_player(h);
    if (!ffp || !data)
        return 0;

    // The exact size match is what permits the cast. A record of another size skips the statistics
    // but is still forwarded below.
    if (message == AVAPP_EVENT_IO_TRAFFIC && size == sizeof(AVAppIoTrafficRecord)) {
        const AVAppIoTrafficRecord *event = static_cast<const AVAppIoTrafficRecord *>(data);
        if (event->bytes > 0) {
            FFP_STAT_ADD(ffp->stat.byte_count, (int64_t)event->bytes);
            // The sampler is updated under stat_mutex, while the byte counter above goes through
            // FFP_STAT_ADD without taking it.
            SDL_LockMutex(ffp->stat_mutex);
            SDL_SpeedSampler2Add(&ffp->stat.tcp_read_sampler, event->bytes);
            SDL_UnlockMutex(ffp->stat_mutex);
        }
    } else if (message == AVAPP_EVENT_ASYNC_STATISTIC && size == sizeof(AVAppAsyncStatisticRecord)) {
        const AVAppAsyncStatisticRecord *statistic = static_cast<const AVAppAsyncStatisticRecord *>(data);
        FFP_STAT_SET(ffp->stat.buf_backwards, statistic->buf_backwards);
        FFP_STAT_SET(ffp->stat.buf_forwards, statistic->buf_forwards);
        FFP_STAT_SET(ffp->stat.buf_capacity, statistic->buf_capacity);
    } else if (message == AVAPP_EVENT_SRT_STATISTIC && size == FFP_SRT_STATISTIC_SIZE) {
        record_srt_statistics(ffp, data);
    }
    // The opaque is loaded again, so a value set since the check in hook_player is the one passed
    // on. The callback's result goes back to the framework.
    return inject_callback(__atomic_load_n(&ffp->inject_opaque, __ATOMIC_ACQUIRE), message, data, size);
}

// Shared path of the secondary hooks, which all ignore the result. The record itself is passed
// rather than a copy, so anything the callback writes into it is visible to the hook's caller.
static int forward(AVApplicationContext *h, int what, void *data, size_t size)
{
    FFPlayer *ffp = hook_player(h);
    if (!ffp || !data || !g_inject_callback.load())
        return 0;
    return inject_callback(__atomic_load_n(&ffp->inject_opaque, __ATOMIC_ACQUIRE), what, data, size);
}

void dns_event_hook(AVApplicationContext *h, AVAppDnsQueryRecord *record)
{
    if (!record)
        return;
    // Types other than 1 and 2 are dropped without an event.
    if (record->type == 1)
        forward(h, FFP_EVENT_DNS_WILL_QUERY, record, sizeof(*record));
    else if (record->type == 2)
        forward(h, FFP_EVENT_DNS_DID_QUERY, record, sizeof(*record));
}

void keyframe_decode_hook(AVApplicationContext *h, char *text)
{
    // The callback is told 1024 bytes whatever the length of the string, so text must point to a
    // buffer of at least that size.
    forward(h, FFP_EVENT_KEYFRAME_TEXT, text, 1024);
}

void rtmp_event_hook(AVApplicationContext *h, int32_t *code)
{
    if (!code)
        return;
    if (*code == 1)
        forward(h, FFP_EVENT_RTMP_FIRST_VIDEO, code, sizeof(*code));
    else if (*code == 2)
        forward(h, FFP_EVENT_RTMP_FIRST_AUDIO, code, sizeof(*code));
}

void query_hook(AVApplicationContext *h, AVAppQueryRecord *record)
{
    if (!record)
        return;
    if (record->query_type == 1)
        forward(h, FFP_EVENT_QUERY_DNS, record, sizeof(*record));
    else if (record->query_type == 2)
        forward(h, FFP_EVENT_QUERY_PLAYBACK_RATE, record, sizeof(*record));
}

void tcp_connected_hook(AVApplicationContext *h, int error, int family, const char *ip, int port)
{
    __android_log_print(ANDROID_LOG_INFO, "VEZARAZA", "app_func_did_tcp_connect_ip_port: %s:%d\n",
                        ip ? ip : "", port);
    if (!ip)
        return;
    // Lives on the stack: the callback must copy what it wants to keep, since the record is gone
    // once this hook returns.
    AVAppTcpAddressRecord record;
    memset(&record, 0, sizeof(record));
    record.error = error;
    record.family = family;
    // Cuts an address longer than 95 characters and always terminates it within the 96 bytes.
    av_strlcpy(record.ip, ip, sizeof(record.ip));
    record.port = port;
    forward(h, FFP_EVENT_TCP_CONNECTED_ADDRESS, &record, sizeof(record));
}

// Swaps the opaque and gives the player a fresh hook context, returning the previous opaque. The
// context refers to the player, not to the opaque, so the hooks of an older context also pick up
// the new value.
void *ffp_set_inject_opaque(FFPlayer *ffp, void *opaque)
{
    if (!ffp)
        return nullptr;
    /* Read without a lock by the output callbacks and the hooks. */
    void *prev = __atomic_exchange_n(&ffp->inject_opaque, opaque, __ATOMIC_ACQ_REL);

    // An existing context is closed only when no stream is open; otherwise it is moved to the
    // retired list, and app_ctx is cleared so that the open below does not lose or reuse it.
    if (ffp->app_ctx) {
        if (ffp->is) {
            /* The open input keeps calling through the old context until the
             * stream is closed. */
            AVApplicationContext **grown = static_cast<AVApplicationContext **>(
                realloc(ffp->retired_app_ctx, (ffp->nb_retired_app_ctx + 1) * sizeof(*grown)));
            if (grown) {
                ffp->retired_app_ctx = grown;
                ffp->retired_app_ctx[ffp->nb_retired_app_ctx++] = ffp->app_ctx;
                ffp->app_ctx = nullptr;
            } else {
                /* Keep the old context rather than free one in use: it still
                 * reaches this player, whose opaque is now the new one. */
                return prev;
            }
        } else {
            av_application_closep(&ffp->app_ctx);
        }
    }
    av_application_open(&ffp->app_ctx, ffp);
    // The context's address travels as an integer option. Setting it after the open replaces the
    // address of the former context, which an input opened later must not receive.
    ffp_set_option_int(ffp, FFP_OPT_CATEGORY_FORMAT, "vyxapplication", (int64_t)(intptr_t)ffp->app_ctx);
    if (ffp->app_ctx) {
        ffp->app_ctx->func_on_app_event = app_event_hook;
        ffp->app_ctx->func_on_dns_event = dns_event_hook;
        ffp->app_ctx->func_did_keyframe_decode = keyframe_decode_hook;
        ffp->app_ctx->func_on_rtmp_event = rtmp_event_hook;
        ffp->app_ctx->func_on_app_query = query_hook;
        ffp->app_ctx->func_did_tcp_connect_ip_port = tcp_connected_hook;
    }
    return prev;
}

// Only swaps the stored pointer. The hook context is not rebuilt, because the hooks above read
// inject_opaque and not this field.
void *ffp_set_vyxio_inject_opaque(FFPlayer *ffp, void *opaque)
{
    if (!ffp)
        return nullptr;
    void *prev = ffp->vyxio_inject_opaque;
    ffp->vyxio_inject_opaque = opaque;
    return prev;
}

}  // extern "C"
