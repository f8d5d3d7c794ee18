/*
 * Passes decoded items between two threads through a fixed ring whose slots are allocated once and
 * reused. The producer takes a slot with ffp_frame_queue_peek_writable, fills it after the mutex
 * is released and publishes it with ffp_frame_queue_push; the consumer reads the current slot and
 * then calls frame_queue_advance. The size field decides which side may touch a slot, and one
 * condition serves both the wait for room and the wait for items.
 */
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"

#include <string.h>

#include "player/sdl/sdl_misc.h"
#include "player/sdl/sdl_vout.h"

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

// The bound packet queue writes its abort flag atomically under its own
// mutex; here it is read under the frame queue's mutex.
bool source_aborted(const FrameQueue *f)
{
    return f->pktq && ffp_packet_queue_is_aborted(f->pktq);
}

}  // namespace

extern "C" {

int frame_queue_init(FrameQueue *f, PacketQueue *pktq, int capacity, int keep_last)
{
    // Zeroing first lets frame_queue_destroy follow a failed init: max_size is still 0, or the
    // slots not reached hold null frames.
    memset(f, 0, sizeof(*f));
    f->mutex = SDL_CreateMutex();
    if (!f->mutex) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateMutex(): %s\n", error_text());
        return AVERROR(ENOMEM);
    }
    f->cond = SDL_CreateCond();
    if (!f->cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", error_text());
        return AVERROR(ENOMEM);
    }
    f->pktq = pktq;
    // At least one slot, since max_size is the divisor of the ring index: a capacity of 0 becomes
    // 1.
    f->max_size = capacity < 1 ? 1 : capacity > FRAME_QUEUE_SIZE ? FRAME_QUEUE_SIZE : capacity;
    f->keep_last = !!keep_last;
    for (int i = 0; i < f->max_size; i++) {
        f->queue[i].frame = av_frame_alloc();
        if (!f->queue[i].frame)
            return AVERROR(ENOMEM);
    }
    return 0;
}

void frame_queue_unref_slot(Frame *vp)
{
    if (vp->frame)
        av_frame_unref(vp->frame);
    SDL_VoutUnrefYUVOverlay(vp->bmp);
    avsubtitle_free(&vp->sub);
}

void frame_queue_destroy(FrameQueue *f)
{
    for (int i = 0; i < f->max_size; i++) {
        Frame *vp = &f->queue[i];
        frame_queue_unref_slot(vp);
        av_frame_free(&vp->frame);
        SDL_VoutFreeYUVOverlay(vp->bmp);
        vp->bmp = nullptr;
    }
    SDL_DestroyMutexP(&f->mutex);
    SDL_DestroyCondP(&f->cond);
}

void frame_queue_wake(FrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

Frame *frame_queue_current(FrameQueue *f)
{
    // With rindex 2, rindex_shown 1 and max_size 3 this is slot 0, just past the kept item in slot
    // 2.
    return &f->queue[(f->rindex + f->rindex_shown) % f->max_size];
}

Frame *frame_queue_following(FrameQueue *f)
{
    return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

Frame *frame_queue_last_shown(FrameQueue *f)
{
    return &f->queue[f->rindex];
}

Frame *ffp_frame_queue_peek_writable(FrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    while (f->size >= f->max_size && !source_aborted(f))
        SDL_CondWait(f->cond, f->mutex);
    // Read again after the wait, so an abort wins even when a slot is free.
    bool aborted = source_aborted(f);
    SDL_UnlockMutex(f->mutex);

    if (aborted)
        return nullptr;
    return &f->queue[f->windex];
}

Frame *frame_queue_wait_readable(FrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    while (f->size - f->rindex_shown <= 0 && !source_aborted(f))
        SDL_CondWait(f->cond, f->mutex);
    bool aborted = source_aborted(f);
    SDL_UnlockMutex(f->mutex);

    if (aborted)
        return nullptr;
    return frame_queue_current(f);
}

void ffp_frame_queue_push(FrameQueue *f)
{
    if (++f->windex == f->max_size)
        f->windex = 0;
    SDL_LockMutex(f->mutex);
    // From here on the consumer may read the slot, so its contents must be complete before the
    // push.
    f->size++;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

void frame_queue_advance(FrameQueue *f)
{
    // The first advance only marks the item as shown: size stays the same, no room appears for the
    // producer and nobody is signalled.
    if (f->keep_last && !f->rindex_shown) {
        // Under the mutex, so that frame_queue_remaining may be asked from
        // other threads.
        SDL_LockMutex(f->mutex);
        f->rindex_shown = 1;
        SDL_UnlockMutex(f->mutex);
        return;
    }
    // Cleared before size drops, because the producer of a full queue could otherwise be handed
    // this slot while it is being emptied.
    frame_queue_unref_slot(&f->queue[f->rindex]);
    if (++f->rindex == f->max_size)
        f->rindex = 0;
    SDL_LockMutex(f->mutex);
    f->size--;
    SDL_CondSignal(f->cond);
    SDL_UnlockMutex(f->mutex);
}

int frame_queue_remaining(FrameQueue *f)
{
    SDL_LockMutex(f->mutex);
    int remaining = f->size - f->rindex_shown;
    SDL_UnlockMutex(f->mutex);
    return remaining;
}

}  // extern "C"
