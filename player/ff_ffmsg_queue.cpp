/*
 * Passes messages between threads through a linked FIFO guarded by one mutex and one condition.
 * Posting copies the caller's record into a node taken from a recycle list, or from malloc when
 * that list is empty, and signals the condition; getting copies the head record out and returns
 * its node to the recycle list. Helpers ending in _l expect the lock to be held already. While
 * abort_request is set, posts and gets are refused, so message_queue_start has to run before the
 * first post.
 */
#include "player/ff_ffmsg_queue.h"

#include <stdlib.h>
#include <string.h>

namespace {

void free_payload_block(void *payload)
{
    free(payload);
}

// Both helpers run with the queue's lock held.

void recycle_node_l(MessageQueue *q, Message *node)
{
    // The payload is forgotten here, not freed: message_queue_get has already copied the pointer
    // to the taker, and the other callers release it first.
    node->payload = nullptr;
    node->release = nullptr;
    node->next = q->recycle_msg;
    q->recycle_msg = node;
}

int put_l(MessageQueue *q, const Message *msg)
{
    if (q->abort_request)
        return -1;

    Message *node = q->recycle_msg;
    if (node) {
        q->recycle_msg = node->next;
        q->recycle_count++;
    } else {
        node = static_cast<Message *>(malloc(sizeof(Message)));
        if (!node)
            return -1;
        q->alloc_count++;
    }

    *node = *msg;
    // The struct copy above also brought in the caller's link, which must not become part of this
    // list.
    node->next = nullptr;
    if (q->last_msg)
        q->last_msg->next = node;
    else
        q->first_msg = node;
    q->last_msg = node;
    q->nb_messages++;
    SDL_CondSignal(q->cond);
    return 0;
}

void flush_l(MessageQueue *q)
{
    Message *node = q->first_msg;
    while (node) {
        Message *next = node->next;
        message_release_payload(node);
        recycle_node_l(q, node);
        node = next;
    }
    q->first_msg = nullptr;
    q->last_msg = nullptr;
    q->nb_messages = 0;
}

}  // namespace

extern "C" {

void message_release_payload(Message *msg)
{
    if (!msg || !msg->payload)
        return;
    // A payload without a release function is just dropped. Clearing the pointer makes a second
    // call do nothing.
    if (msg->release)
        msg->release(msg->payload);
    msg->payload = nullptr;
}

int message_queue_init(MessageQueue *q)
{
    memset(q, 0, sizeof(*q));
    q->mutex = SDL_CreateMutex();
    q->cond = SDL_CreateCond();
    q->abort_request = 1;
    if (!q->mutex || !q->cond) {
        SDL_DestroyMutexP(&q->mutex);
        SDL_DestroyCondP(&q->cond);
        return -1;
    }
    return 0;
}

// Lifts the abort and queues the flush message under one lock, so no other post gets in between.
// Messages left from before the abort stay ahead of it.
void message_queue_start(MessageQueue *q)
{
    SDL_LockMutex(q->mutex);
    q->abort_request = 0;
    Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.what = FFP_MSG_FLUSH;
    put_l(q, &msg);
    SDL_UnlockMutex(q->mutex);
}

void message_queue_abort(MessageQueue *q)
{
    SDL_LockMutex(q->mutex);
    q->abort_request = 1;
    // Wakes a consumer blocked in message_queue_get, which tests the flag again and returns -1.
    SDL_CondSignal(q->cond);
    SDL_UnlockMutex(q->mutex);
}

void message_queue_flush(MessageQueue *q)
{
    SDL_LockMutex(q->mutex);
    flush_l(q);
    SDL_UnlockMutex(q->mutex);
}

void message_queue_destroy(MessageQueue *q)
{
    // Moves the queued nodes to the recycle list, so the loop below frees those as well.
    message_queue_flush(q);

    SDL_LockMutex(q->mutex);
    while (q->recycle_msg) {
        Message *node = q->recycle_msg;
        q->recycle_msg = node->next;
        message_release_payload(node);
        free(node);
    }
    SDL_UnlockMutex(q->mutex);

    SDL_DestroyMutexP(&q->mutex);
    SDL_DestroyCondP(&q->cond);
}

int message_queue_put(MessageQueue *q, const Message *msg)
{
    SDL_LockMutex(q->mutex);
    int ret = put_l(q, msg);
    SDL_UnlockMutex(q->mutex);
    return ret;
}

int message_queue_put_ints(MessageQueue *q, int what, int arg1, int arg2)
{
    Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.what = what;
    msg.arg1 = arg1;
    msg.arg2 = arg2;
    return message_queue_put(q, &msg);
}

int message_queue_put_payload(MessageQueue *q, int what, int arg1, int arg2, const void *data,
                              size_t length)
{
    if (!data || length == 0)
        return message_queue_put_ints(q, what, arg1, arg2);

    Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.what = what;
    msg.arg1 = arg1;
    msg.arg2 = arg2;
    msg.payload = malloc(length);
    if (!msg.payload)
        return -1;  // dropped rather than posted without the payload it announces
    memcpy(msg.payload, data, length);
    msg.release = free_payload_block;

    int ret = message_queue_put(q, &msg);
    // A refused post leaves the copy with this function. After a successful one the queued node
    // holds the pointer, so it must not be released here.
    if (ret < 0)
        message_release_payload(&msg);
    return ret;
}

int message_queue_get(MessageQueue *q, Message *msg, int block)
{
    int ret;
    SDL_LockMutex(q->mutex);
    for (;;) {
        if (q->abort_request) {
            ret = -1;
            break;
        }
        Message *node = q->first_msg;
        if (node) {
            q->first_msg = node->next;
            // Without this, put_l would append the next message to a node that has already been
            // recycled.
            if (!q->first_msg)
                q->last_msg = nullptr;
            q->nb_messages--;
            *msg = *node;
            msg->next = nullptr;
            recycle_node_l(q, node);
            ret = 1;
            break;
        }
        if (!block) {
            ret = 0;
            break;
        }
        // The mutex is released during the wait. A wake-up does not prove that a message is there,
        // so the loop tests the abort flag and the head again.
        SDL_CondWait(q->cond, q->mutex);
    }
    SDL_UnlockMutex(q->mutex);
    return ret;
}

int message_queue_remove(MessageQueue *q, int what)
{
    int removed = 0;
    SDL_LockMutex(q->mutex);
    if (!q->abort_request && q->first_msg) {
        // Refers to the pointer that leads to the current node, so the head is unlinked like an
        // inner node. Removing kind 5 from 5, 7, 5 leaves 7 as first and last message and returns
        // 2.
        Message **link = &q->first_msg;
        Message *last_kept = nullptr;
        while (*link) {
            Message *node = *link;
            if (node->what == what) {
                *link = node->next;
                message_release_payload(node);
                recycle_node_l(q, node);
                q->nb_messages--;
                removed++;
            } else {
                last_kept = node;
                link = &node->next;
            }
        }
        q->last_msg = last_kept;
    }
    SDL_UnlockMutex(q->mutex);
    return removed;
}

}  // extern "C"
