/*
 * Frame queues: a fixed ring of decoded items (pictures, audio frames or
 * subtitles) from one producer, a decoder thread, to one consumer, the
 * presenting side.
 *
 * A queue is bound to the packet queue of its stream only to watch that
 * queue's abort flag: once it is set, every wait of the frame queue ends
 * with null. Whoever aborts the packet queue calls frame_queue_wake so that
 * a thread already waiting here sees it.
 *
 * With keep-last, the item at the read index stays in place once shown (the
 * shown flag), so that it can be shown again; size counts it, remaining does
 * not. Only the consumer moves the read index and the shown flag, only the
 * producer the write index; size changes under the queue's mutex.
 */
#ifndef MORVU_PLAYER_FF_FRAME_QUEUE_H
#define MORVU_PLAYER_FF_FRAME_QUEUE_H

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the queue and binds it to pktq; capacity is clamped to
 * [1, FRAME_QUEUE_SIZE]; keep_last is taken as a truth value. Allocates one
 * frame per slot up to the capacity. 0, or AVERROR(ENOMEM) when the mutex,
 * the condition or a frame cannot be made (what was made stays for
 * frame_queue_destroy). */
int frame_queue_init(FrameQueue *f, PacketQueue *pktq, int capacity, int keep_last);
/* Releases every slot's contents, frees its frame and its overlay, then the
 * mutex and the condition. Only after the producer has been joined. */
void frame_queue_destroy(FrameQueue *f);
/* Drops the slot's frame references, the overlay's frame reference and the
 * subtitle's contents; the overlay itself stays with the slot. */
void frame_queue_unref_slot(Frame *vp);
/* Signals the condition under the mutex. */
void frame_queue_wake(FrameQueue *f);

/* The next item to show: (read index + shown flag) mod capacity. No wait. */
Frame *frame_queue_current(FrameQueue *f);
/* The item after the current one. No wait. */
Frame *frame_queue_following(FrameQueue *f);
/* The item at the read index: the one last shown when it is kept. */
Frame *frame_queue_last_shown(FrameQueue *f);

/* Waits for a free slot; the slot at the write index, or null as soon as
 * the bound packet queue is aborted. */
Frame *ffp_frame_queue_peek_writable(FrameQueue *f);
/* Waits for an item not yet shown; the current slot, or null as soon as the
 * bound packet queue is aborted. */
Frame *frame_queue_wait_readable(FrameQueue *f);
/* Publishes the slot got from ffp_frame_queue_peek_writable. */
void ffp_frame_queue_push(FrameQueue *f);
/* Done with the current item: keeps it as the last shown one (keep-last,
 * nothing kept yet) or releases the slot at the read index and frees it for
 * the producer. */
void frame_queue_advance(FrameQueue *f);
/* Items not yet shown. */
int frame_queue_remaining(FrameQueue *f);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FRAME_QUEUE_H */
