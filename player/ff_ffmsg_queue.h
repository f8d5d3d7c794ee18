/*
 * The player's message queue: a FIFO of Messages with a recycle list of
 * spare nodes, guarded by its own mutex and condition.
 *
 * A new queue is aborted: it refuses every post until message_queue_start.
 * Any thread may post; one consumer gets. A payload belongs to the queue
 * while its message is queued and to the taker once message_queue_get has
 * handed it out; the taker releases it with message_release_payload.
 * Posting only ever takes the queue's own mutex, so producers may post while
 * holding other locks.
 */
#ifndef MORVU_PLAYER_FF_FFMSG_QUEUE_H
#define MORVU_PLAYER_FF_FFMSG_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "player/ff_ffmsg.h"
#include "player/sdl/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*MessagePayloadRelease)(void *payload);

typedef struct Message {
    int32_t what;
    int32_t arg1;
    int32_t arg2;
    void *payload;
    MessagePayloadRelease release;
    struct Message *next;
} Message;

typedef struct MessageQueue {
    Message *first_msg;
    Message *last_msg;
    int32_t nb_messages;
    int32_t abort_request;
    SDL_mutex *mutex;
    SDL_cond *cond;
    Message *recycle_msg;
    int32_t recycle_count; /* posts that took a node from the recycle list */
    int32_t alloc_count;   /* nodes allocated */
} MessageQueue;

/* Releases the record's payload, if any, and clears the pointer. */
void message_release_payload(Message *msg);

/* 0, or -1 when the mutex or the condition cannot be created. */
int message_queue_init(MessageQueue *q);
void message_queue_start(MessageQueue *q);
void message_queue_abort(MessageQueue *q);
void message_queue_flush(MessageQueue *q);
void message_queue_destroy(MessageQueue *q);

/* Copies the record (its link ignored) to the tail. 0, or -1 when aborted
 * or out of memory; a refused record's payload stays with the caller. */
int message_queue_put(MessageQueue *q, const Message *msg);
int message_queue_put_ints(MessageQueue *q, int what, int arg1, int arg2);
/* Posts a private copy of length bytes of data (the caller keeps data).
 * Without data or length it posts no payload. -1 when aborted or out of
 * memory: the message is then not posted at all. */
int message_queue_put_payload(MessageQueue *q, int what, int arg1, int arg2, const void *data,
                              size_t length);

/* 1: the first message was moved into *msg (payload included); 0: empty and
 * block is 0; -1: aborted, even with messages still queued. With block set
 * it waits until a message arrives or the queue is aborted. */
int message_queue_get(MessageQueue *q, Message *msg, int block);

/* Unless aborted, drops every queued message of that kind (releasing its
 * payload); the others keep their order. Returns the number dropped. */
int message_queue_remove(MessageQueue *q, int what);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FFMSG_QUEUE_H */
