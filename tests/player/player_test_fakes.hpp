// Test doubles for the playback engine: a stream layer that opens nothing
// real, a pipeline whose audio output is a bare record, a host message
// loop that records what it takes, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "player/ff_ffmsg.h"
#include "player/ff_ffmsg_queue.h"
#include "player/ff_ffpipeline.h"
#include "player/ff_ffplay.h"
#include "player/ff_stream.h"
#include "player/sdl/sdl_aout.h"
#include "player/vyxplayer.h"

#include "wait.hpp"

namespace morvu::test {

// What the fake layer was asked, in order, over all streams.
struct LayerEvent {
    std::string what;  // "open", "close", "pause", "seek", "buffering", "loop-end"
    int stream = 0;    // stream serial (0 for loop-end)
    int64_t value = 0; // pause flag, seek target (us), buffering flag
    std::thread::id thread;
};

struct FakeStream {
    int serial = 0;
    FFPlayer *ffp = nullptr;
    AVFormatContext *ic = nullptr;
    std::thread reader;
    std::atomic<bool> abort{false};
    std::atomic<int> paused{0};
    int64_t seek_pos = 0;
};

// Process-wide state of the fake layer (one layer is installed per test
// program). Settings are read at open; records are guarded by mutex.
struct FakeLayer {
    std::mutex mutex;
    // settings
    bool open_fails = false;
    bool post_prepared = true;         // open posts FFP_MSG_PREPARED
    bool prepared_from_thread = true;  // ... from a reader thread
    bool seek_posts_complete = true;   // seek posts FFP_MSG_SEEK_COMPLETE
    bool with_input = true;
    int64_t start_time = AV_NOPTS_VALUE;
    int64_t duration = AV_NOPTS_VALUE;
    std::atomic<double> clock{NAN};
    // records
    std::vector<LayerEvent> events;
    std::vector<std::string> open_names;
    std::vector<std::map<std::string, std::string>> open_format_opts;
    int serial = 0;
    int opens = 0;
    int closes = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open_fails = false;
        post_prepared = true;
        prepared_from_thread = true;
        seek_posts_complete = true;
        with_input = true;
        start_time = AV_NOPTS_VALUE;
        duration = AV_NOPTS_VALUE;
        clock = NAN;
        events.clear();
        open_names.clear();
        open_format_opts.clear();
        opens = closes = 0;
        serial = 0;
    }
    void record(const std::string &what, int stream, int64_t value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({what, stream, value, std::this_thread::get_id()});
    }
    std::vector<LayerEvent> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    size_t count(const std::string &what, int64_t value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto &e : events)
            n += e.what == what && e.value == value;
        return n;
    }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto &e : events)
            n += e.what == what;
        return n;
    }
    int index_of(const std::string &what, int stream)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].what == what && events[i].stream == stream)
                return (int)i;
        return -1;
    }

    static FakeLayer &get()
    {
        static FakeLayer layer;
        return layer;
    }

    static FakeStream *fs(StreamState *is) { return reinterpret_cast<FakeStream *>(is); }

    static StreamState *open(FFPlayer *ffp, const char *filename, const AVInputFormat *)
    {
        FakeLayer &l = get();
        std::unique_lock<std::mutex> lock(l.mutex);
        std::map<std::string, std::string> opts;
        const AVDictionaryEntry *t = nullptr;
        while ((t = av_dict_get(ffp->format_opts, "", t, AV_DICT_IGNORE_SUFFIX)))
            opts[t->key] = t->value;
        l.open_format_opts.push_back(opts);
        l.open_names.push_back(filename);
        if (l.open_fails)
            return nullptr;
        auto *s = new FakeStream;
        s->serial = ++l.serial;
        s->ffp = ffp;
        l.opens++;
        if (l.with_input) {
            s->ic = avformat_alloc_context();
            s->ic->start_time = l.start_time;
            s->ic->duration = l.duration;
        }
        l.events.push_back({"open", s->serial, 0, std::this_thread::get_id()});
        bool post = l.post_prepared, from_thread = l.prepared_from_thread;
        lock.unlock();
        if (post) {
            if (from_thread)
                s->reader = std::thread([s] {
                    if (!s->abort)
                        message_queue_put_ints(&s->ffp->msg_queue, FFP_MSG_PREPARED, 0, 0);
                });
            else
                message_queue_put_ints(&ffp->msg_queue, FFP_MSG_PREPARED, 0, 0);
        }
        return reinterpret_cast<StreamState *>(s);
    }
    static void close(FFPlayer *, StreamState *is)
    {
        FakeStream *s = fs(is);
        s->abort = true;
        if (s->reader.joinable())
            s->reader.join();
        avformat_free_context(s->ic);
        FakeLayer &l = get();
        l.record("close", s->serial, 0);
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            l.closes++;
        }
        delete s;
    }
    static void abort_stream(StreamState *is) { fs(is)->abort = true; }
    static void set_pause(FFPlayer *, StreamState *is, int on)
    {
        fs(is)->paused = on;
        get().record("pause", fs(is)->serial, on);
    }
    static int is_paused(StreamState *is) { return fs(is)->paused; }
    static void toggle_buffering(FFPlayer *, StreamState *is, int on)
    {
        get().record("buffering", fs(is)->serial, on);
    }
    static void seek(FFPlayer *ffp, StreamState *is, int64_t pos)
    {
        fs(is)->seek_pos = pos;
        FakeLayer &l = get();
        l.record("seek", fs(is)->serial, pos);
        bool post;
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            post = l.seek_posts_complete;
        }
        if (post)
            message_queue_put_ints(&ffp->msg_queue, FFP_MSG_SEEK_COMPLETE, (int)(pos / 1000), 0);
    }
    static double master_clock(StreamState *) { return get().clock.load(); }
    static int64_t seek_pos(StreamState *is) { return fs(is)->seek_pos; }
    static AVFormatContext *input(StreamState *is) { return fs(is)->ic; }

    static const FFStreamLayer *table()
    {
        static const FFStreamLayer t = {
            open, close, abort_stream, set_pause, is_paused, toggle_buffering, seek,
            master_clock, seek_pos, input, nullptr, nullptr, nullptr,
        };
        return &t;
    }
};

// A pipeline whose only slot opens a bare audio output.
inline FFPipeline *make_test_pipeline()
{
    static const SDL_Class kClass = {"test_pipeline"};
    FFPipeline *p = ffpipeline_alloc(&kClass, 0);
    p->func_open_audio_output = [](FFPipeline *, FFPlayer *) { return SDL_Aout_CreateInternal(0); };
    return p;
}

struct TakenMessage {
    int session;
    int what, arg1, arg2;
};

// The host's side of one handle: reached through the handle's weak
// reference by host_msg_loop. Gates let a test hold the message thread
// before its first message, after FFP_MSG_PREPARED, or before it drops
// its reference.
struct HostRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<TakenMessage> taken;
    bool hold_start = false;
    bool hold_after_prepared = false;
    bool hold_exit = false;
    bool held = false;  // the thread waits at a gate now
    int sessions = 0;
    int loops_ended = 0;
    std::thread::id loop_thread;

    void wait_gate(bool HostRecorder::*gate)
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = this->*gate;
        cv.notify_all();
        cv.wait(lock, [&] { return !(this->*gate); });
        held = false;
    }
    void open_gate(bool HostRecorder::*gate)
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->*gate = false;
        cv.notify_all();
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; });
    }
    bool saw(int what, int session = -1)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &m : taken)
            if (m.what == what && (session < 0 || m.session == session))
                return true;
        return false;
    }
    std::vector<TakenMessage> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return taken;
    }
    int ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return loops_ended;
    }
};

// The message-loop function given to vyxmp_create, written like the host
// bridge's: take messages until the queue is aborted, release payloads,
// then drop the message thread's reference.
inline int host_msg_loop(void *arg)
{
    auto *mp = static_cast<VezArazaPlayer *>(arg);
    auto *rec = static_cast<HostRecorder *>(vyxmp_get_weak_thiz(mp));
    int session = 0;
    if (rec) {
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            session = ++rec->sessions;
            rec->loop_thread = std::this_thread::get_id();
        }
        rec->wait_gate(&HostRecorder::hold_start);
    }
    Message msg;
    while (vyxmp_get_msg(mp, &msg, 1) >= 0) {
        if (rec) {
            {
                std::lock_guard<std::mutex> lock(rec->mutex);
                rec->taken.push_back({session, msg.what, msg.arg1, msg.arg2});
                rec->cv.notify_all();
            }
            if (msg.what == FFP_MSG_PREPARED)
                rec->wait_gate(&HostRecorder::hold_after_prepared);
        }
        message_release_payload(&msg);
    }
    if (rec) {
        FakeLayer::get().record("loop-end", 0, session);
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            rec->loops_ended++;
            rec->cv.notify_all();
        }
        rec->wait_gate(&HostRecorder::hold_exit);
    }
    vyxmp_dec_ref(mp);
    return 0;
}

// The kinds queued on a message queue, in order (the queue's own lock
// held while walking it).
inline std::vector<Message> queued(MessageQueue *q)
{
    std::vector<Message> out;
    SDL_LockMutex(q->mutex);
    for (Message *m = q->first_msg; m; m = m->next)
        out.push_back(*m);
    SDL_UnlockMutex(q->mutex);
    return out;
}

inline int thread_count()
{
    // Sanitizer runtimes start a helper thread of their own with the first
    // thread the program creates: make sure it exists before counting.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Installs the fake layer and sets the engine up once per program.
class EngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ffp_global_init();
        ffp_set_stream_layer(FakeLayer::table());
    }
    void TearDown() override { ffp_set_stream_layer(nullptr); }
};

}  // namespace morvu::test
