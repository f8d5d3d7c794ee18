/*
 * Hands packets from the threads that read them to the threads that decode them, through a linked
 * list that grows at last_pkt and is taken from at first_pkt. Puts, the flush packet of a start
 * included, end in put_private, which finishes its checks and finds a node before it changes the
 * list or the counters, so a refused packet leaves them as they were. A taken packet leaves its
 * node behind for a later put. Init comes first and start second; destroy comes last, once no
 * other thread uses the queue.
 */
#include "player/ff_packet_queue.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "player/ff_ffplay.h"
#include "player/sdl/sdl_misc.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

const char *error_text()
{
    const char *text = SDL_GetError();
    return text ? text : "unknown error";
}

void set_aborted(PacketQueue *q, int value)
{
    __atomic_store_n(&q->abort_request, value, __ATOMIC_RELEASE);
}

// Put adds this value and get subtracts it, so both must use the same floor or the total would
// drift. A packet without a duration still counts as MIN_PKT_DURATION.
int64_t accounted_duration(const AVPacket *pkt)
{
    return pkt->duration > MIN_PKT_DURATION ? pkt->duration : MIN_PKT_DURATION;
}

// An int, so that sums with packet sizes stay signed instead of turning into size_t.
constexpr int kNodeSize = static_cast<int>(sizeof(MyAVPacketList));

// Runs with the queue's mutex held.
int put_private(PacketQueue *q, AVPacket *pkt)
{
    if (ffp_packet_queue_is_aborted(q))
        return -1;

    // Refuse what the counters cannot hold: the byte count is 32 bits.
    int new_size;
    int64_t new_duration;
    // The first two tests come before the sums because they keep pkt->size + kNodeSize itself from
    // overflowing.
    if (pkt->size < 0 || pkt->size > INT_MAX - kNodeSize ||
        __builtin_add_overflow(q->size, pkt->size + kNodeSize, &new_size) ||
        __builtin_add_overflow(q->duration, accounted_duration(pkt), &new_duration))
        return -1;

    // recycle_count counts reuses, not the nodes now on the list; alloc_count counts nodes newly
    // allocated.
    MyAVPacketList *node = q->recycle_pkt;
    if (node) {
        q->recycle_pkt = node->next;
        q->recycle_count++;
    } else {
        node = static_cast<MyAVPacketList *>(av_malloc(sizeof(MyAVPacketList)));
        if (!node)
            return -1;
        q->alloc_count++;
    }

    // A plain struct copy moves the references without taking new ones, so after success the
    // caller must not release pkt.
    node->pkt = *pkt;
    node->next = nullptr;
    // Clocks read the serial without the queue's mutex.
    if (pkt == &flush_pkt)
        __atomic_store_n(&q->serial, q->serial + 1, __ATOMIC_RELEASE);
    // Read after the rise above, so the flush packet already carries the new serial: with serial
    // 3, a flush packet and those behind it get 4.
    node->serial = q->serial;

    if (q->last_pkt)
        q->last_pkt->next = node;
    else
        q->first_pkt = node;
    q->last_pkt = node;
    q->nb_packets++;
    q->size = new_size;
    q->duration = new_duration;
    SDL_CondSignal(q->cond);
    return 0;
}

}  // namespace

extern "C" {

int ffp_packet_queue_init(PacketQueue *q)
{
    memset(q, 0, sizeof(*q));
    q->mutex = SDL_CreateMutex();
    if (!q->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", error_text());
        return AVERROR(ENOMEM);
    }
    q->cond = SDL_CreateCond();
    if (!q->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", error_text());
        return AVERROR(ENOMEM);
    }
    // The serial is still 0 from the memset, so the first start makes it 1.
    set_aborted(q, 1);
    return 0;
}

void ffp_packet_queue_start(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    // Cleared before the put, because put_private refuses packets while the flag is set.
    set_aborted(q, 0);
    put_private(q, &flush_pkt);
    SDL_UnlockMutex(q->mutex);
}

void ffp_packet_queue_abort(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    // Set under the mutex, so a getter cannot test the flag, miss this change and then sleep
    // through the signal.
    set_aborted(q, 1);
    SDL_CondSignal(q->cond);
    SDL_UnlockMutex(q->mutex);
}

void ffp_packet_queue_flush(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    MyAVPacketList *node = q->first_pkt;
    while (node) {
        MyAVPacketList *next = node->next;
        av_packet_unref(&node->pkt);
        node->next = q->recycle_pkt;
        q->recycle_pkt = node;
        node = next;
    }
    q->first_pkt = nullptr;
    q->last_pkt = nullptr;
    q->nb_packets = 0;
    q->size = 0;
    q->duration = 0;
    SDL_UnlockMutex(q->mutex);
}

void ffp_packet_queue_destroy(PacketQueue *q)
{
    // This moves the queued nodes to the recycle list, so one loop below frees them all.
    ffp_packet_queue_flush(q);

    SDL_LockMutex(q->mutex);
    while (q->recycle_pkt) {
        MyAVPacketList *node = q->recycle_pkt;
        q->recycle_pkt = node->next;
        av_freep(&node);
    }
    SDL_UnlockMutex(q->mutex);

    SDL_DestroyMutexP(&q->mutex);
    SDL_DestroyCondP(&q->cond);
}

int ffp_packet_queue_put(PacketQueue *q, AVPacket *pkt)
{
    SDL_LockMutex(q->mutex);
    int ret = put_private(q, pkt);
    SDL_UnlockMutex(q->mutex);

    // The flush packet is spared because it is shared: releasing it would clear the data pointer
    // it is recognised by.
    if (ret < 0 && !ffp_is_flush_packet(pkt))
        av_packet_unref(pkt);
    return ret;
}

int packet_queue_put_empty(PacketQueue *q, int stream_index)
{
    AVPacket pkt;
    av_init_packet(&pkt);
    // av_init_packet leaves data and size untouched, so both are set by hand.
    pkt.data = nullptr;
    pkt.size = 0;
    pkt.stream_index = stream_index;
    return ffp_packet_queue_put(q, &pkt);
}

int ffp_packet_queue_get(PacketQueue *q, AVPacket *pkt, int block, int *serial)
{
    int ret;
    SDL_LockMutex(q->mutex);
    for (;;) {
        // Tested before the list, so an aborted queue answers -1 even with packets left, and
        // tested again after each wake-up.
        if (ffp_packet_queue_is_aborted(q)) {
            ret = -1;
            break;
        }

        MyAVPacketList *node = q->first_pkt;
        if (node) {
            q->first_pkt = node->next;
            if (!q->first_pkt)
                q->last_pkt = nullptr;
            q->nb_packets--;
            q->size -= node->pkt.size + kNodeSize;
            q->duration -= accounted_duration(&node->pkt);
            *pkt = node->pkt;
            if (serial)
                *serial = node->serial;
            node->next = q->recycle_pkt;
            q->recycle_pkt = node;
            ret = 1;
            break;
        }

        if (!block) {
            ret = 0;
            break;
        }
        SDL_CondWait(q->cond, q->mutex);
    }
    SDL_UnlockMutex(q->mutex);
    return ret;
}

int ffp_packet_queue_get_or_buffering(FFPlayer *ffp, PacketQueue *q, AVPacket *pkt, int *serial,
                                      int *finished)
{
    int local_serial = 0;
    if (!serial)
        serial = &local_serial;

    if (!ffp->packet_buffering)
        return ffp_packet_queue_get(q, pkt, 1, serial);

    for (;;) {
        int ret = ffp_packet_queue_get(q, pkt, 0, serial);
        if (ret < 0)
            return -1;
        if (ret == 0) {
            SDL_LockMutex(q->mutex);
            int indicator = q->is_buffer_indicator;
            SDL_UnlockMutex(q->mutex);
            if (indicator && !(finished && *finished))
                ffp_toggle_buffering(ffp, 1);
            if (ffp_packet_queue_get(q, pkt, 1, serial) < 0)
                return -1;
        }

        // With *finished 4, packets of serial 4 are dropped and one of serial 5 is returned.
        // Serials start at 1, so a *finished of 0 matches no packet of a started queue.
        if (finished && *finished == *serial) {
            av_packet_unref(pkt);
            continue;
        }
        return 1;
    }
}

int ffp_packet_queue_nb_packets(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    int n = q->nb_packets;
    SDL_UnlockMutex(q->mutex);
    return n;
}

int ffp_packet_queue_serial(PacketQueue *q)
{
    SDL_LockMutex(q->mutex);
    int serial = q->serial;
    SDL_UnlockMutex(q->mutex);
    return serial;
}

int ffp_packet_queue_is_aborted(const PacketQueue *q)
{
    return __atomic_load_n(&q->abort_request, __ATOMIC_ACQUIRE);
}

int ffp_is_flush_packet(const AVPacket *pkt)
{
    // Without the test of flush_pkt.data, an empty packet would match while both pointers are
    // null.
    if (!pkt || !flush_pkt.data)
        return 0;
    return pkt->data == flush_pkt.data;
}

}  // extern "C"
