/*
 * Message loop for Linux hosts: the message-loop function given to
 * vyxmp_create that takes every message the player posts and writes it to
 * a thread-safe log, which tests and tools read and wait on.
 */
#ifndef MORVU_PLATFORM_HOST_MSG_LOOP_H
#define MORVU_PLATFORM_HOST_MSG_LOOP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_MSG_TEXT_BOUND 256

typedef struct HostMsgRecord {
    int64_t time_us;   /* monotonic, host_monotonic_us() */
    int what;
    int arg1;
    int arg2;
    int has_payload;
    /* Text payloads (subtitle text, frame-image file name), cut to fit. */
    char text[HOST_MSG_TEXT_BOUND];
} HostMsgRecord;

typedef struct HostMsgLog HostMsgLog;

/* Called on the message thread after each message has been logged. */
typedef void (*HostMsgListener)(void *opaque, const HostMsgRecord *record);

HostMsgLog *host_msg_log_create(void);
void host_msg_log_free(HostMsgLog *log);
/* The log used for players that have none of their own. */
HostMsgLog *host_msg_log_default(void);
void host_msg_log_set_listener(HostMsgLog *log, HostMsgListener listener, void *opaque);
void host_msg_log_clear(HostMsgLog *log);

size_t host_msg_log_count(HostMsgLog *log);
/* Copies up to max records starting at index from; returns the number. */
size_t host_msg_log_copy(HostMsgLog *log, size_t from, HostMsgRecord *out, size_t max);
/* Waits until a record of kind `what` at index from or later exists, or
 * timeout_ms ran out. Returns its index, or -1 on time-out. The record is
 * copied to out when given. */
long host_msg_log_wait_for(HostMsgLog *log, int what, size_t from, int timeout_ms, HostMsgRecord *out);
/* Message loops that have ended on this log so far. */
int host_msg_log_loops_ended(HostMsgLog *log);
/* Waits until at least n loops have ended on this log. 1, or 0 on time-out. */
int host_msg_log_wait_loops_ended(HostMsgLog *log, int n, int timeout_ms);

/*
 * The message loop (vyxmp_msg_loop_fn). mp is the VezArazaPlayer. It logs
 * into the HostMsgLog given as the player's weak_thiz (vyxmp_set_weak_thiz,
 * before vyxmp_prepare_async), or into host_msg_log_default() without one.
 * Loops until vyxmp_get_msg fails, releases every payload, and at the end
 * drops the reference the loop holds (vyxmp_dec_ref).
 */
int host_msg_loop(void *mp);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLATFORM_HOST_MSG_LOOP_H */
