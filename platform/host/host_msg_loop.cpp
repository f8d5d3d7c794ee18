/*
 * Turns the messages a player posts into a growing in-memory list that other threads can copy from
 * or block on. The loop fetches a message, append flattens it into a fixed-size record and wakes
 * waiters, and only then is the payload released. Readers address records by index, so a caller
 * can note the count, trigger an action and wait from that index without matching older records.
 * One mutex and one condition variable serve both new records and ended loops.
 */
#include "platform/host/host_msg_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/host/host_aout.h"
#include "player/ff_ffmsg.h"
#include "player/vyxplayer.h"

// The mutex guards every other field, the listener pair included, so a listener is never seen with
// another's opaque pointer.
struct HostMsgLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HostMsgRecord> records;
    int loops_ended = 0;
    HostMsgListener listener = nullptr;
    void *listener_opaque = nullptr;
};

namespace {

// Copies what is needed out of msg, because the loop releases the payload right after this
// returns.
void append(HostMsgLog *log, const Message &msg)
{
    HostMsgRecord rec;
    memset(&rec, 0, sizeof(rec));
    rec.time_us = host_monotonic_us();
    rec.what = msg.what;
    rec.arg1 = msg.arg1;
    rec.arg2 = msg.arg2;
    rec.has_payload = msg.payload != nullptr;
    /* Both text-carrying messages post a terminated string. */
    if (msg.payload && (msg.what == FFP_MSG_SUBTITLE_TEXT || msg.what == FFP_MSG_FRAME_IMAGE)) {
        const char *text = static_cast<const char *>(msg.payload);
        // At most 255 bytes are taken, so the last byte of the zeroed buffer stays as terminator:
        // a 300-byte text keeps its first 255.
        size_t n = strnlen(text, HOST_MSG_TEXT_BOUND - 1);
        memcpy(rec.text, text, n);
    }
    // The pair is copied under the lock and called after it is dropped, so a listener may itself
    // call the log's functions without deadlock.
    HostMsgListener listener;
    void *opaque;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->records.push_back(rec);
        listener = log->listener;
        opaque = log->listener_opaque;
        log->changed.notify_all();
    }
    if (listener)
        listener(opaque, &rec);
}

}  // namespace

extern "C" {

HostMsgLog *host_msg_log_create(void)
{
    return new (std::nothrow) HostMsgLog();
}

void host_msg_log_free(HostMsgLog *log)
{
    delete log;
}

HostMsgLog *host_msg_log_default(void)
{
    static HostMsgLog *log = new HostMsgLog(); /* lives as long as the process */
    return log;
}

void host_msg_log_set_listener(HostMsgLog *log, HostMsgListener listener, void *opaque)
{
    std::lock_guard<std::mutex> lock(log->mutex);
    log->listener = listener;
    log->listener_opaque = opaque;
}

void host_msg_log_clear(HostMsgLog *log)
{
    std::lock_guard<std::mutex> lock(log->mutex);
    log->records.clear();
    log->loops_ended = 0;
}

size_t host_msg_log_count(HostMsgLog *log)
{
    std::lock_guard<std::mutex> lock(log->mutex);
    return log->records.size();
}

size_t host_msg_log_copy(HostMsgLog *log, size_t from, HostMsgRecord *out, size_t max)
{
    std::lock_guard<std::mutex> lock(log->mutex);
    if (!out || from >= log->records.size())
        return 0;
    size_t n = std::min(max, log->records.size() - from);
    std::copy(log->records.begin() + long(from), log->records.begin() + long(from + n), out);
    return n;
}

long host_msg_log_wait_for(HostMsgLog *log, int what, size_t from, int timeout_ms, HostMsgRecord *out)
{
    std::unique_lock<std::mutex> lock(log->mutex);
    // Lives outside the predicate so that each wake-up resumes after the records already checked.
    size_t next = from;
    long found = -1;
    // A zero or negative timeout makes this a single check of what is already logged.
    log->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)), [&] {
        for (; next < log->records.size(); next++) {
            if (log->records[next].what == what) {
                found = long(next);
                return true;
            }
        }
        return false;
    });
    if (found >= 0 && out)
        *out = log->records[size_t(found)];
    return found;
}

int host_msg_log_loops_ended(HostMsgLog *log)
{
    std::lock_guard<std::mutex> lock(log->mutex);
    return log->loops_ended;
}

int host_msg_log_wait_loops_ended(HostMsgLog *log, int n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(log->mutex);
    return log->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                 [&] { return log->loops_ended >= n; })
               ? 1
               : 0;
}

int host_msg_loop(void *arg)
{
    VezArazaPlayer *mp = static_cast<VezArazaPlayer *>(arg);
    HostMsgLog *log = static_cast<HostMsgLog *>(vyxmp_get_weak_thiz(mp));
    if (!log)
        log = host_msg_log_default();

    Message msg;
    for (;;) {
        memset(&msg, 0, sizeof(msg));
        int ret = vyxmp_get_msg(mp, &msg, 1);
        if (ret < 0)
            break;
        if (ret == 0)
            continue;
        append(log, msg);
        message_release_payload(&msg);
    }

    // The player is not touched after this, and the end is counted only afterwards: whoever waits
    // for the count knows this loop's reference is gone.
    vyxmp_dec_ref(mp);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->loops_ended++;
    log->changed.notify_all();
    return 0;
}

}  // extern "C"
