// OpenSL ES stand-in: an engine, output mixes and audio players fed from
// Android simple buffer queues. Each realized player has a device thread
// that plays its queued buffers in real time (a buffer of N frames takes
// N / rate seconds), calls the queue's callback after each one and records
// what it played, volume applied, and when each buffer began. The queue
// keeps the caller's memory: each buffer is checksummed when it is queued
// and again when its play ends, and a change in between is counted.
//
// Locking: one mutex per player, kept in its record so that the record can
// be read after the player is gone, guards the queue, the state and the
// record; the callback runs without it. The process-wide registry mutex
// guards the faults, the counts and the list of records; a record's mutex
// is taken inside it only by morvu_sles_reset.
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvu_opensles_host.h"

namespace {

// This stand-in's own identifiers: each interface has one, compared by value.
const SLInterfaceID_ kIidNull = {0x6d6f7200, 0, 0, 0, {0, 0, 0, 0, 0, 0}};
// Any two identifiers must differ in at least one byte, or obj_get_interface would mix up the
// interfaces; here both the first word and the last node byte differ.
const SLInterfaceID_ kIidObject = {0x6d6f7201, 1, 0, 0, {0, 0, 0, 0, 0, 1}};
const SLInterfaceID_ kIidEngine = {0x6d6f7202, 1, 0, 0, {0, 0, 0, 0, 0, 2}};
const SLInterfaceID_ kIidPlay = {0x6d6f7203, 1, 0, 0, {0, 0, 0, 0, 0, 3}};
const SLInterfaceID_ kIidVolume = {0x6d6f7204, 1, 0, 0, {0, 0, 0, 0, 0, 4}};
const SLInterfaceID_ kIidBufferQueue = {0x6d6f7205, 1, 0, 0, {0, 0, 0, 0, 0, 5}};

// Reads the monotonic clock, which is not moved when the wall clock is set, so differences between
// two readings can pace playback. Seconds and nanoseconds are joined into one count: 2 s and 500
// ns give 2000000500.
long long now_nanos()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Folds each byte in by XOR and a multiplication that wraps at 64 bits. The multiplier is odd, so
// no step loses information and a change to a single byte always changes the sum; the order of the
// bytes counts as well.
uint64_t checksum(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}

// Faults, counts and records.
struct Fault {
    // Calls still to be let through before the fault strikes.
    unsigned after = 0;
    SLresult result = SL_RESULT_SUCCESS;
    // How many calls fail after that; 0 means no limit.
    unsigned times = 0;
    // Stops rising once it reaches after; from then on failed does the counting.
    unsigned calls = 0;
    unsigned failed = 0;
};

struct Record;

// State shared by the whole process. The mutex guards all the other members, but not the contents
// of the records, which have their own.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Fault> faults;
    morvu_sles_counts counts{};
    // Kept in the order of creation, which the test hooks use as index. Ownership is shared with
    // the Player, so a record stays readable after its player is deleted.
    std::vector<std::shared_ptr<Record>> players;
};

// Made at the first call; the language makes this initialization safe when several threads arrive
// at once. The object is deliberately not deleted, so it can still be used while static objects
// are being destroyed.
Registry &registry()
{
    static Registry *r = new Registry;  // outlives every object
    return *r;
}

// Decides whether this call should fail and counts it. With after 2 and times 1, calls one and two
// pass, the third gets the result and the fourth passes again. Call it before taking a record's
// mutex: morvu_sles_reset takes the registry first and the record second, and the opposite order
// could deadlock.
SLresult fault(const char *call)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.faults.find(call);
    if (it == r.faults.end())
        return SL_RESULT_SUCCESS;
    Fault &f = it->second;
    if (f.calls < f.after) {
        f.calls++;
        return SL_RESULT_SUCCESS;
    }
    // The fault is used up but stays in the map, so later calls pass until morvu_sles_fail sets it
    // anew.
    if (f.times != 0 && f.failed >= f.times)
        return SL_RESULT_SUCCESS;
    f.failed++;
    return f.result;
}

// Changes one pair of counters, chosen by member pointers. A delta of 1 raises both; a delta of -1
// lowers only the number alive, so the made total keeps its history.
void count(int morvu_sles_counts::*alive, int morvu_sles_counts::*made, int delta)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.counts.*alive += delta;
    if (delta > 0)
        r.counts.*made += delta;
}

// An interface as the caller holds it: a pointer to the table, then the
// object it belongs to.
template <typename Table> struct Slot {
    // Has to stay first: the address of the slot is what the caller holds, and dereferencing it
    // must give the table.
    const Table *table;
    void *owner;
};

// Gets from a handle back to its object by reading the slot's second word. Slots for all tables
// share the layout of two pointers, so Slot<void> can read any of them. The caller names the Owner
// type and nothing here checks it; a null handle gives null.
template <typename Owner, typename Self> Owner *owner_of(Self self)
{
    if (!self)
        return nullptr;
    return static_cast<Owner *>(reinterpret_cast<const Slot<void> *>(self)->owner);
}

// The order matters: obj_realize uses the value as an index into its list of call names.
enum class Kind { Engine, OutputMix, Player };

// The part common to engines, mixes and players. It has to be the first member of each, because
// the object functions receive an Object * and cast it to the full type that kind names.
struct Object {
    Slot<SLObjectItf_> object;
    Kind kind;
    SLuint32 state = SL_OBJECT_STATE_UNREALIZED;
};

struct Engine {
    Object base;
    Slot<SLEngineItf_> engine;
};

struct OutputMix {
    Object base;
    // Compared with the creating engine when a player asks for this mix; it is not followed as a
    // pointer.
    Engine *engine;
};

struct Queued {
    // Still the caller's memory and not a copy, so it must stay valid and unchanged until the
    // buffer has been played or cleared.
    const void *data;
    SLuint32 size;
    // Checksum taken by bq_enqueue, which device_loop compares with the bytes at the start and at
    // the end of play.
    uint64_t sum;
};

// What one player was given and played; its mutex is also the player's.
struct Record {
    std::mutex mutex;
    morvu_sles_player_info info{};
    // The samples after the volume was applied; a mark's offset is a position in this vector.
    std::vector<uint8_t> pcm;
    std::vector<morvu_sles_mark> marks;
    std::vector<SLmillibel> volumes;
};

// A player has one object slot and three interface slots, each with its own table. Callers reach
// it through these slots while the device thread runs device_loop on it; both sides meet under the
// record's mutex.
struct Player {
    Object base;
    Slot<SLPlayItf_> play;
    Slot<SLVolumeItf_> volume;
    Slot<SLAndroidSimpleBufferQueueItf_> queue;
    // Set when the interface was asked for at creation; without that, obj_get_interface refuses
    // it. Play needs no such flag.
    bool has_queue = false, has_volume = false;

    // Used with the record's mutex. A change to the queue, the play state or quit must notify it,
    // or the device thread could sleep through the change.
    std::condition_variable cond;
    // The buffer being played stays at the front until its end, so it still counts against
    // num_buffers.
    std::deque<Queued> queued;
    uint64_t generation = 0;  // rises at each Clear
    // Buffers played to their end, reported as index by bq_get_state; a Clear does not set it
    // back.
    SLuint32 dequeued = 0;
    slAndroidSimpleBufferQueueCallback callback = nullptr;
    void *callback_context = nullptr;
    bool quit = false;
    // Started by Realize, so it is not joinable on a player that was never realized.
    std::thread device;
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// Writes the WAV file and the marks, or nothing when the variable is unset or empty. The caller
// holds the record's mutex. File names depend only on the prefix, so a player destroyed later
// replaces the files of an earlier one.
void write_recording(const Record &rec)
{
    const char *prefix = getenv("MORVU_OPENSLES_RECORD");
    if (!prefix || !*prefix)
        return;
    std::string wav = std::string(prefix) + ".wav";
    if (FILE *f = fopen(wav.c_str(), "wb")) {
        const uint32_t channels = rec.info.channels ? rec.info.channels : 1;
        // From milliHertz to the whole hertz of the WAV header: 48000000 becomes 48000.
        const uint32_t rate = rec.info.rate_mhz / 1000;
        const uint32_t data = (uint32_t)rec.pcm.size();
        auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
        auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
        fwrite("RIFF", 1, 4, f);
        // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 are 36, plus the
        // samples.
        u32(36 + data);
        fwrite("WAVEfmt ", 1, 8, f);
        u32(16);
        u16(1);
        u16((uint16_t)channels);
        u32(rate);
        // Bytes per second with 2 bytes a sample: 48000 Hz stereo gives 48000 * 2 * 2 = 192000.
        // The block size written next is 4 for stereo.
        u32(rate * channels * 2);
        u16((uint16_t)(channels * 2));
        u16(16);
        fwrite("data", 1, 4, f);
        u32(data);
        fwrite(rec.pcm.data(), 1, rec.pcm.size(), f);
        fclose(f);
    }
    std::string marks = std::string(prefix) + ".marks";
    if (FILE *f = fopen(marks.c_str(), "w")) {
        for (const morvu_sles_mark &m : rec.marks)
            fprintf(f, "%lld %lld\n", m.offset, m.nanos);
        fclose(f);
    }
}

// Scales 16-bit samples by the level (millibels); the minimum is silence.
void append_played(Record &rec, const void *data, SLuint32 size, SLmillibel level)
{
    // The new bytes go behind what was played before; the offset is taken before resize, which may
    // move the vector's memory.
    const size_t at = rec.pcm.size();
    rec.pcm.resize(at + size);
    uint8_t *out = rec.pcm.data() + at;
    memcpy(out, data, size);
    // At 0 mB the gain is 1, so the copy already is the result.
    if (rec.info.bits != 16 || level == 0)
        return;
    // A millibel is a hundredth of a decibel and amplitude goes with 10^(dB / 20), hence the 2000.
    // At -2000 mB the gain is 0.1 and a sample of 10000 becomes 1000.
    const double gain = level <= SL_MILLIBEL_MIN ? 0.0 : pow(10.0, level / 2000.0);
    // The bound i + 1 < size leaves a lone last byte as copied. Samples go through memcpy because
    // the position in the byte vector need not be aligned for int16_t.
    for (SLuint32 i = 0; i + 1 < size; i += 2) {
        int16_t s;
        memcpy(&s, out + i, 2);
        double v = s * gain;
        s = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : lrint(v));
        memcpy(out + i, &s, 2);
    }
}

// The device: plays the head of the queue while the state is playing.
void device_loop(Player *p)
{
    // Held for the whole loop except while waiting and during the callback, so the tests of state
    // and queue cannot be overtaken by another thread.
    std::unique_lock<std::mutex> lock(p->record->mutex);
    long long next_start = 0;  // when the next buffer starts if it follows at once
    while (!p->quit) {
        if (p->record->info.play_state != SL_PLAYSTATE_PLAYING || p->queued.empty()) {
            // An idle spell breaks the chain of buffers, so the next one starts at the time it is
            // found.
            next_start = 0;
            p->cond.wait(lock);
            continue;
        }
        // A copy, because a Clear during the wait below may remove the entry from the queue.
        Queued head = p->queued.front();
        // Remembered to notice a Clear: looking at the queue would not do, since new buffers may
        // have been queued after it.
        const uint64_t generation = p->generation;
        Record &rec = *p->record;
        // Buffers that follow each other play back to back on the device's
        // own clock, however late this thread wakes; only after the queue
        // ran dry (or stalled for longer than a few buffers) does play
        // begin anew at the present time.
        const long long now = now_nanos();
        // If the last buffer ended at 100 ms and the thread wakes at 103 ms, this one still starts
        // at 100 and the lateness does not add up. Waking at 160 ms is past the 50 ms allowance,
        // so it starts at 160.
        const long long start = next_start != 0 && now - next_start < 50000000LL ? next_start : now;
        // Bytes per frame: 2 channels * 16 bits / 8 = 4.
        const uint32_t frame = rec.info.channels * rec.info.bits / 8;
        const long long frames = frame ? head.size / frame : 0;
        // The rate is in milliHertz, so frames are multiplied by 10^12 to get nanoseconds: 480
        // frames at 48000000 mHz last 10000000 ns, or 10 ms.
        const long long duration = rec.info.rate_mhz ? frames * 1000000000000LL / rec.info.rate_mhz : 0;
        const long long end = start + duration;
        // Pushed before append_played lengthens pcm, so the offset is where this buffer's first
        // byte will be.
        rec.marks.push_back({(long long)rec.pcm.size(), start, head.size});
        bool changed = checksum(head.data, head.size) != head.sum;
        // The whole buffer is recorded as play begins, with the volume of that moment; a level set
        // later is heard from the next buffer on.
        append_played(rec, head.data, head.size, rec.info.volume);
        rec.info.played_bytes = (long)rec.pcm.size();
        // Playing takes its time; a Clear or Destroy ends it early.
        while (!p->quit && p->generation == generation) {
            // Worked out anew after each wake, because an Enqueue or a change of state also
            // notifies the condition. The wait releases the mutex, so callers are not blocked
            // while a buffer plays.
            const long long left = end - now_nanos();
            if (left <= 0)
                break;
            p->cond.wait_for(lock, std::chrono::nanoseconds(left));
        }
        // A buffer cut short is not popped, not counted as played and gets no callback; after a
        // Clear the front may already be a different buffer.
        if (p->quit || p->generation != generation)
            continue;
        if (checksum(head.data, head.size) != head.sum)
            changed = true;
        if (changed)
            rec.info.changed++;
        // Popped before the callback, so that a callback answering a full queue with one new
        // Enqueue finds room for it.
        p->queued.pop_front();
        p->dequeued++;
        rec.info.played++;
        // The planned end and not the present time, which keeps the following buffer on the
        // device's clock.
        next_start = end;
        // Copied while the mutex is held, since the call itself is made without it.
        slAndroidSimpleBufferQueueCallback cb = p->callback;
        void *ctx = p->callback_context;
        if (cb) {
            rec.info.callbacks++;
            // The callback may call Enqueue, which locks this same mutex; calling it with the lock
            // held would deadlock. The loop condition is tested again afterwards, as a Destroy may
            // have begun meanwhile.
            lock.unlock();
            cb(reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&p->queue), ctx);
            lock.lock();
        }
    }
}

// Interface lookup shared by the objects.
bool same_iid(SLInterfaceID a, SLInterfaceID b) { return a && b && memcmp(a, b, sizeof(*a)) == 0; }

// ---- object interface
SLresult obj_realize(SLObjectItf self, SLboolean async);
SLresult obj_get_interface(SLObjectItf self, const SLInterfaceID iid, void *pInterface);
void obj_destroy(SLObjectItf self);

SLresult obj_resume(SLObjectItf, SLboolean) { return SL_RESULT_FEATURE_UNSUPPORTED; }
// Works before Realize too, unlike obj_get_interface.
SLresult obj_get_state(SLObjectItf self, SLuint32 *pState)
{
    Object *o = owner_of<Object>(self);
    if (!o || !pState)
        return SL_RESULT_PARAMETER_INVALID;
    *pState = o->state;
    return SL_RESULT_SUCCESS;
}
SLresult obj_register_callback(SLObjectItf, slObjectCallback, void *) { return SL_RESULT_FEATURE_UNSUPPORTED; }
void obj_abort(SLObjectItf) {}
SLresult obj_set_priority(SLObjectItf, SLint32, SLboolean) { return SL_RESULT_FEATURE_UNSUPPORTED; }
SLresult obj_get_priority(SLObjectItf, SLint32 *, SLboolean *) { return SL_RESULT_FEATURE_UNSUPPORTED; }
SLresult obj_set_loss(SLObjectItf, SLint16, SLInterfaceID *, SLboolean) { return SL_RESULT_FEATURE_UNSUPPORTED; }

// Filled by position, so the entries must follow the member order of SLObjectItf_. One table
// serves engines, mixes and players; the functions tell them apart by kind where it matters.
const SLObjectItf_ kObjectTable = {obj_realize,   obj_resume,       obj_get_state,    obj_get_interface,
                                   obj_register_callback, obj_abort, obj_destroy, obj_set_priority,
                                   obj_get_priority, obj_set_loss};

// ---- engine interface
SLresult eng_create_output_mix(SLEngineItf self, SLObjectItf *pMix, SLuint32 numInterfaces,
                               const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
SLresult eng_create_audio_player(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pAudioSrc,
                                 SLDataSink *pAudioSnk, SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                 const SLboolean *pInterfaceRequired);

// One body for every entry that is not offered. It ignores its arguments, so output pointers are
// left untouched.
template <typename... A> SLresult unsupported(A...) { return SL_RESULT_FEATURE_UNSUPPORTED; }

// The argument types are spelled out so that each instance matches the function pointer at its
// position. To offer another function, replace the entry at the same position as in SLEngineItf_.
const SLEngineItf_ kEngineTable = {
    unsupported<SLEngineItf, SLObjectItf *, SLuint32, SLuint32, const SLInterfaceID *, const SLboolean *>,
    unsupported<SLEngineItf, SLObjectItf *, SLuint32, SLuint32, const SLInterfaceID *, const SLboolean *>,
    eng_create_audio_player,
    unsupported<SLEngineItf, SLObjectItf *, SLDataSource *, SLDataSink *, SLuint32, const SLInterfaceID *,
                const SLboolean *>,
    unsupported<SLEngineItf, SLObjectItf *, SLDataSource *, SLDataSource *, SLDataSink *, SLDataSink *, SLDataSink *,
                SLuint32, const SLInterfaceID *, const SLboolean *>,
    unsupported<SLEngineItf, SLObjectItf *, SLuint32, const SLInterfaceID *, const SLboolean *>,
    unsupported<SLEngineItf, SLObjectItf *, SLuint32, const SLInterfaceID *, const SLboolean *>,
    eng_create_output_mix,
    unsupported<SLEngineItf, SLObjectItf *, SLDataSource *, SLuint32, const SLInterfaceID *, const SLboolean *>,
    unsupported<SLEngineItf, SLObjectItf *, void *, SLuint32, SLuint32, const SLInterfaceID *, const SLboolean *>,
    unsupported<SLEngineItf, SLuint32, SLuint32 *>,
    unsupported<SLEngineItf, SLuint32, SLuint32, SLInterfaceID *>,
    unsupported<SLEngineItf, SLuint32 *>,
    unsupported<SLEngineItf, SLuint32, SLchar *, SLint16 *>,
    unsupported<SLEngineItf, const SLchar *, SLboolean *>,
};

// ---- play interface
SLresult play_set_state(SLPlayItf self, SLuint32 state)
{
    Player *p = owner_of<Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    // The state constants run from 1 to 3, so 0 and anything above 3 are refused here, before a
    // fault is counted.
    if (state < SL_PLAYSTATE_STOPPED || state > SL_PLAYSTATE_PLAYING)
        return SL_RESULT_PARAMETER_INVALID;
    // Asked before the mutex is taken, to keep the lock order that morvu_sles_reset needs.
    if (SLresult r = fault("SetPlayState"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    p->record->info.play_state = state;
    // Wakes a device thread that waits for the playing state. In the middle of a buffer it merely
    // works out its remaining time and waits on.
    p->cond.notify_all();
    return SL_RESULT_SUCCESS;
}

SLresult play_get_state(SLPlayItf self, SLuint32 *pState)
{
    Player *p = owner_of<Player>(self);
    if (!p || !pState)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    *pState = p->record->info.play_state;
    return SL_RESULT_SUCCESS;
}

const SLPlayItf_ kPlayTable = {
    play_set_state,
    play_get_state,
    unsupported<SLPlayItf, SLmillisecond *>,
    unsupported<SLPlayItf, SLmillisecond *>,
    unsupported<SLPlayItf, slPlayCallback, void *>,
    unsupported<SLPlayItf, SLuint32>,
    unsupported<SLPlayItf, SLuint32 *>,
    unsupported<SLPlayItf, SLmillisecond>,
    unsupported<SLPlayItf>,
    unsupported<SLPlayItf, SLmillisecond *>,
    unsupported<SLPlayItf, SLmillisecond>,
    unsupported<SLPlayItf, SLmillisecond *>,
};

// ---- volume interface
SLresult vol_set_level(SLVolumeItf self, SLmillibel level)
{
    Player *p = owner_of<Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    if (level > 0)
        return SL_RESULT_PARAMETER_INVALID;  // the maximum level is 0 mB
    // Comes after the argument checks, so a refused level does not use up a call of the fault.
    if (SLresult r = fault("SetVolumeLevel"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    p->record->info.volume = level;
    // Counted and listed even when the level equals the one before, so the list shows each
    // accepted call.
    p->record->info.volume_sets++;
    p->record->volumes.push_back(level);
    return SL_RESULT_SUCCESS;
}

SLresult vol_get_level(SLVolumeItf self, SLmillibel *pLevel)
{
    Player *p = owner_of<Player>(self);
    if (!p || !pLevel)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    *pLevel = p->record->info.volume;
    return SL_RESULT_SUCCESS;
}

// Needs no player: the maximum is the same for all.
SLresult vol_get_max(SLVolumeItf, SLmillibel *pMaxLevel)
{
    if (!pMaxLevel)
        return SL_RESULT_PARAMETER_INVALID;
    *pMaxLevel = 0;
    return SL_RESULT_SUCCESS;
}

const SLVolumeItf_ kVolumeTable = {
    vol_set_level,
    vol_get_level,
    vol_get_max,
    unsupported<SLVolumeItf, SLboolean>,
    unsupported<SLVolumeItf, SLboolean *>,
    unsupported<SLVolumeItf, SLboolean>,
    unsupported<SLVolumeItf, SLboolean *>,
    unsupported<SLVolumeItf, SLint16>,
    unsupported<SLVolumeItf, SLint16 *>,
};

// ---- buffer queue interface
SLresult bq_enqueue(SLAndroidSimpleBufferQueueItf self, const void *pBuffer, SLuint32 size)
{
    Player *p = owner_of<Player>(self);
    if (!p || !pBuffer || size == 0)
        return SL_RESULT_PARAMETER_INVALID;
    // Comes before the test for a full queue, so an Enqueue that is refused as full still counts
    // towards the fault's after.
    if (SLresult r = fault("Enqueue"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    // The buffer now playing is included: with num_buffers 2, one playing and one waiting, a third
    // is refused and the caller keeps it.
    if (p->queued.size() >= p->record->info.num_buffers) {
        p->record->info.refused_full++;
        return SL_RESULT_BUFFER_INSUFFICIENT;
    }
    // The sum is taken now, when the caller gives the buffer up; any later write to its bytes then
    // shows as a difference.
    p->queued.push_back({pBuffer, size, checksum(pBuffer, size)});
    p->record->info.enqueued++;
    p->cond.notify_all();
    return SL_RESULT_SUCCESS;
}

// Empties the queue and ends the buffer in play. No callbacks follow for the buffers dropped, so
// the caller has to account for them itself.
SLresult bq_clear(SLAndroidSimpleBufferQueueItf self)
{
    Player *p = owner_of<Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("Clear"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    p->queued.clear();
    // The sign by which device_loop knows that its current buffer is gone; the notification below
    // only wakes it early enough to look.
    p->generation++;
    p->record->info.clears++;
    p->cond.notify_all();
    return SL_RESULT_SUCCESS;
}

// Gives the number of buffers still queued, including the one in play, and the running total of
// those finished.
SLresult bq_get_state(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState *pState)
{
    Player *p = owner_of<Player>(self);
    if (!p || !pState)
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("GetState"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    pState->count = (SLuint32)p->queued.size();
    pState->index = p->dequeued;
    return SL_RESULT_SUCCESS;
}

// Replaces the callback and its context together under the mutex, so device_loop cannot pair an
// old function with a new context. A null callback turns the calls off.
SLresult bq_register_callback(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                              void *pContext)
{
    Player *p = owner_of<Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("RegisterCallback"))
        return r;
    std::lock_guard<std::mutex> lock(p->record->mutex);
    // Allowed only while stopped, so register before setting the playing state.
    if (p->record->info.play_state != SL_PLAYSTATE_STOPPED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    p->callback = callback;
    p->callback_context = pContext;
    return SL_RESULT_SUCCESS;
}

const SLAndroidSimpleBufferQueueItf_ kQueueTable = {bq_enqueue, bq_clear, bq_get_state, bq_register_callback};

// ---- objects
SLresult obj_realize(SLObjectItf self, SLboolean async)
{
    Object *o = owner_of<Object>(self);
    if (!o)
        return SL_RESULT_PARAMETER_INVALID;
    // In the order of Kind, which serves as the index.
    static const char *const kNames[] = {"Engine.Realize", "OutputMix.Realize", "Player.Realize"};
    if (SLresult r = fault(kNames[(int)o->kind]))
        return r;
    // Checked after the fault, so a second Realize also counts as a call there. An injected
    // failure leaves the object unrealized and Realize can be tried again.
    if (o->state != SL_OBJECT_STATE_UNREALIZED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    o->state = SL_OBJECT_STATE_REALIZED;
    if (o->kind == Kind::Player) {
        Player *p = reinterpret_cast<Player *>(o);
        {
            // The record has been in the registry since creation, so a test hook may be reading it
            // at this moment.
            std::lock_guard<std::mutex> lock(p->record->mutex);
            p->record->info.realized = 1;
        }
        // Started outside the lock, as the loop's first act is to take that mutex. The thread uses
        // the raw pointer, and obj_destroy joins it before the player is deleted.
        p->device = std::thread(device_loop, p);
    }
    return SL_RESULT_SUCCESS;
}

// Finds the slot that belongs to iid and hands out its address. The order of checks decides the
// answer: first an injected fault, then the state, then whether the interface exists, so before
// Realize even an unknown iid gives a precondition error.
SLresult obj_get_interface(SLObjectItf self, const SLInterfaceID iid, void *pInterface)
{
    Object *o = owner_of<Object>(self);
    if (!o || !pInterface)
        return SL_RESULT_PARAMETER_INVALID;
    // Stays null for an interface that this kind lacks or that was not granted at creation.
    const void *itf = nullptr;
    const char *name = nullptr;
    switch (o->kind) {
    case Kind::Engine:
        name = "Engine.GetInterface";
        if (same_iid(iid, SL_IID_ENGINE))
            itf = &reinterpret_cast<Engine *>(o)->engine;
        break;
    case Kind::OutputMix:
        name = "OutputMix.GetInterface";
        break;
    case Kind::Player: {
        Player *p = reinterpret_cast<Player *>(o);
        if (same_iid(iid, SL_IID_PLAY)) {
            name = "Player.GetInterface(PLAY)";
            itf = &p->play;
        } else if (same_iid(iid, SL_IID_VOLUME)) {
            name = "Player.GetInterface(VOLUME)";
            itf = p->has_volume ? &p->volume : nullptr;
        } else if (same_iid(iid, SL_IID_ANDROIDSIMPLEBUFFERQUEUE)) {
            name = "Player.GetInterface(ANDROIDSIMPLEBUFFERQUEUE)";
            itf = p->has_queue ? &p->queue : nullptr;
        }
        break;
    }
    }
    // Holds for each kind, so it stands after the switch. For a player the name is still null at
    // this point, and no fault applies.
    if (same_iid(iid, SL_IID_OBJECT))
        itf = &o->object;
    if (name)
        if (SLresult r = fault(name))
            return r;
    if (o->state != SL_OBJECT_STATE_REALIZED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    if (!itf)
        return SL_RESULT_FEATURE_UNSUPPORTED;
    *static_cast<const void **>(pInterface) = itf;
    return SL_RESULT_SUCCESS;
}

// Ends the object and frees its memory, so handles and interfaces obtained from it are invalid
// afterwards. Null is ignored.
void obj_destroy(SLObjectItf self)
{
    Object *o = owner_of<Object>(self);
    if (!o)
        return;
    switch (o->kind) {
    case Kind::Engine:
        delete reinterpret_cast<Engine *>(o);
        count(&morvu_sles_counts::engines, &morvu_sles_counts::engines_made, -1);
        break;
    case Kind::OutputMix:
        delete reinterpret_cast<OutputMix *>(o);
        count(&morvu_sles_counts::mixes, &morvu_sles_counts::mixes_made, -1);
        break;
    case Kind::Player: {
        Player *p = reinterpret_cast<Player *>(o);
        {
            std::lock_guard<std::mutex> lock(p->record->mutex);
            // Set under the mutex, so it cannot slip in between the device thread's test of quit
            // and its wait, where the notification would be lost.
            p->quit = true;
            p->cond.notify_all();
        }
        // Returns only after the last callback has returned.
        if (p->device.joinable())
            p->device.join();
        {
            // The lock was released for the join, since the thread needs the mutex to leave its
            // wait. Marking and recording now share one hold, so a hook that sees destroyed as 1
            // finds the recording already done.
            std::lock_guard<std::mutex> lock(p->record->mutex);
            p->record->info.destroyed = 1;
            write_recording(*p->record);
        }
        // Drops the player's share of the record; the registry's share keeps it readable until a
        // reset.
        delete p;
        count(&morvu_sles_counts::players, &morvu_sles_counts::players_made, -1);
        break;
    }
    }
}

// Whether the asked interfaces can be had: an unknown one is refused only
// when it is required.
bool interfaces_ok(SLuint32 n, const SLInterfaceID *ids, const SLboolean *required,
                   std::initializer_list<SLInterfaceID> known, std::vector<SLInterfaceID> *granted)
{
    // A count above 0 needs both arrays; with 0 they may be null.
    if (n > 0 && (!ids || !required))
        return false;
    for (SLuint32 i = 0; i < n; i++) {
        bool found = false;
        for (SLInterfaceID k : known)
            if (same_iid(ids[i], k))
                found = true;
        // Takes in optional and required interfaces alike; a duplicate is added twice, which does
        // no harm to the flags set from this list.
        if (found && granted)
            granted->push_back(ids[i]);
        if (!found && required[i])
            return false;
    }
    return true;
}

// Creates a mix that is still unrealized; it cannot serve a player until Realize. It knows no
// interfaces, so any required one fails the call and optional ones are passed over.
SLresult eng_create_output_mix(SLEngineItf self, SLObjectItf *pMix, SLuint32 numInterfaces,
                               const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired)
{
    Engine *e = owner_of<Engine>(self);
    if (!e || !pMix)
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("CreateOutputMix"))
        return r;
    // The output mix offers no volume of its own.
    if (!interfaces_ok(numInterfaces, pInterfaceIds, pInterfaceRequired, {}, nullptr))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    OutputMix *m = new OutputMix;
    m->base.object = {&kObjectTable, &m->base};
    m->base.kind = Kind::OutputMix;
    // Ties the mix to this engine; eng_create_audio_player refuses it for another.
    m->engine = e;
    count(&morvu_sles_counts::mixes, &morvu_sles_counts::mixes_made, 1);
    *pMix = reinterpret_cast<SLObjectItf>(&m->base.object);
    return SL_RESULT_SUCCESS;
}

// Checks source, format, sink and interfaces in turn and allocates only when all of them pass, so
// a refused call leaves nothing to free and *pPlayer unchanged.
SLresult eng_create_audio_player(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pAudioSrc,
                                 SLDataSink *pAudioSnk, SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                 const SLboolean *pInterfaceRequired)
{
    Engine *e = owner_of<Engine>(self);
    if (!e || !pPlayer || !pAudioSrc || !pAudioSnk || !pAudioSrc->pLocator || !pAudioSrc->pFormat ||
        !pAudioSnk->pLocator)
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("CreateAudioPlayer"))
        return r;
    auto *loc = static_cast<const SLDataLocator_AndroidSimpleBufferQueue *>(pAudioSrc->pLocator);
    auto *pcm = static_cast<const SLDataFormat_PCM *>(pAudioSrc->pFormat);
    auto *sink = static_cast<const SLDataLocator_OutputMix *>(pAudioSnk->pLocator);
    if (loc->locatorType != SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE || loc->numBuffers == 0)
        return SL_RESULT_PARAMETER_INVALID;
    // Takes 16-bit little-endian PCM, mono or stereo, from 8 kHz to 192 kHz. The arithmetic in
    // device_loop and the WAV header depend on these limits.
    if (pcm->formatType != SL_DATAFORMAT_PCM || pcm->numChannels < 1 || pcm->numChannels > 2 ||
        pcm->samplesPerSec < SL_SAMPLINGRATE_8 || pcm->samplesPerSec > 192000000 ||
        pcm->bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_16 || pcm->containerSize != 16 ||
        pcm->endianness != SL_BYTEORDER_LITTLEENDIAN)
        return SL_RESULT_CONTENT_UNSUPPORTED;
    // The one non-zero mask allowed: 4 for mono, 1 | 2 = 3 for stereo.
    const SLuint32 mask = pcm->numChannels == 1 ? SL_SPEAKER_FRONT_CENTER
                                                : (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT);
    if (pcm->channelMask != 0 && pcm->channelMask != mask)
        return SL_RESULT_PARAMETER_INVALID;
    OutputMix *mix = sink->locatorType == SL_DATALOCATOR_OUTPUTMIX ? owner_of<OutputMix>(sink->outputMix) : nullptr;
    // The handle may belong to another kind of object; reading kind is still possible because each
    // one begins with an Object.
    if (!mix || mix->base.kind != Kind::OutputMix || mix->base.state != SL_OBJECT_STATE_REALIZED ||
        mix->engine != e)
        return SL_RESULT_PARAMETER_INVALID;
    std::vector<SLInterfaceID> granted;
    if (!interfaces_ok(numInterfaces, pInterfaceIds, pInterfaceRequired,
                       {SL_IID_PLAY, SL_IID_VOLUME, SL_IID_ANDROIDSIMPLEBUFFERQUEUE}, &granted))
        return SL_RESULT_FEATURE_UNSUPPORTED;

    Player *p = new Player;
    // The object slot points to the Object part, while the three interface slots below point to
    // the whole player, as owner_of expects in each table's functions.
    p->base.object = {&kObjectTable, &p->base};
    p->base.kind = Kind::Player;
    p->play = {&kPlayTable, p};
    p->volume = {&kVolumeTable, p};
    p->queue = {&kQueueTable, p};
    // Optional interfaces that were not asked for stay refused by obj_get_interface.
    for (SLInterfaceID id : granted) {
        p->has_queue |= same_iid(id, SL_IID_ANDROIDSIMPLEBUFFERQUEUE);
        p->has_volume |= same_iid(id, SL_IID_VOLUME);
    }
    // Filled without the record's mutex, as neither the registry nor the caller knows the record
    // yet. The volume stays at its initial 0 mB, full level.
    morvu_sles_player_info &info = p->record->info;
    info.num_buffers = loc->numBuffers;
    info.channels = pcm->numChannels;
    info.rate_mhz = pcm->samplesPerSec;
    info.bits = pcm->bitsPerSample;
    info.channel_mask = pcm->channelMask;
    info.endianness = pcm->endianness;
    info.play_state = SL_PLAYSTATE_STOPPED;
    {
        Registry &r = registry();
        // Record and counts are entered in one hold of the registry, so a hook cannot see one
        // without the other.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.players.push_back(p->record);
        r.counts.players++;
        r.counts.players_made++;
    }
    *pPlayer = reinterpret_cast<SLObjectItf>(&p->base.object);
    return SL_RESULT_SUCCESS;
}

// Negative indexes count from the end: with 3 records, -1 gives record 2 and -3 gives record 0,
// while -4 and 3 give null. The shared pointer keeps the record alive after the registry is
// unlocked, even through a reset.
std::shared_ptr<Record> record_at(int index)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const int n = (int)r.players.size();
    if (index < 0)
        index += n;
    if (index < 0 || index >= n)
        return nullptr;
    return r.players[(size_t)index];
}


// Copies up to max items of one list of a player's record.
template <typename T> long copy_out(int index, T *dst, long max, std::vector<T> Record::*list)
{
    std::shared_ptr<Record> rec = record_at(index);
    if (!rec)
        return 0;
    // Taken after record_at has released the registry, so the two mutexes are not held together
    // here. The device thread may be appending to the list until then.
    std::lock_guard<std::mutex> lock(rec->mutex);
    const std::vector<T> &items = (*rec).*list;
    const long n = (long)items.size() < max ? (long)items.size() : max;
    for (long i = 0; i < n; i++)
        dst[i] = items[(size_t)i];
    return n;
}

}  // namespace

extern "C" {

// Initialized with addresses, so they are ready before any dynamic initialization runs.
const SLInterfaceID SL_IID_NULL = &kIidNull;
const SLInterfaceID SL_IID_OBJECT = &kIidObject;
const SLInterfaceID SL_IID_ENGINE = &kIidEngine;
const SLInterfaceID SL_IID_PLAY = &kIidPlay;
const SLInterfaceID SL_IID_VOLUME = &kIidVolume;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &kIidBufferQueue;

// Checks the arguments, consults the fault and makes an unrealized engine. Options are tested for
// a null array but their contents are not read, and each call makes a separate engine.
SLresult slCreateEngine(SLObjectItf *pEngine, SLuint32 numOptions, const SLEngineOption *pEngineOptions,
                        SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                        const SLboolean *pInterfaceRequired)
{
    if (!pEngine || (numOptions > 0 && !pEngineOptions))
        return SL_RESULT_PARAMETER_INVALID;
    if (SLresult r = fault("slCreateEngine"))
        return r;
    if (!interfaces_ok(numInterfaces, pInterfaceIds, pInterfaceRequired, {SL_IID_ENGINE}, nullptr))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    Engine *e = new Engine;
    e->base.object = {&kObjectTable, &e->base};
    e->base.kind = Kind::Engine;
    // This slot exists from the start but is handed out by obj_get_interface only after Realize.
    e->engine = {&kEngineTable, e};
    count(&morvu_sles_counts::engines, &morvu_sles_counts::engines_made, 1);
    *pEngine = reinterpret_cast<SLObjectItf>(&e->base.object);
    return SL_RESULT_SUCCESS;
}

// Starts a new count for the next test without touching objects still in use: faults go, live
// players keep their records.
void morvu_sles_reset(void)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
    // The made totals restart at the number alive: 3 made with 1 alive becomes 1 made.
    r.counts.engines_made = r.counts.engines;
    r.counts.mixes_made = r.counts.mixes;
    r.counts.players_made = r.counts.players;
    std::vector<std::shared_ptr<Record>> alive;
    for (auto &rec : r.players) {
        // Taken while the registry is held, the order that the rest of the code must not reverse.
        // It also waits for an obj_destroy that is just writing its recording.
        std::lock_guard<std::mutex> rec_lock(rec->mutex);
        if (!rec->info.destroyed)
            alive.push_back(rec);
    }
    // Records of destroyed players are left in the local vector and let go when it ends; their
    // indexes close up, so an index noted before a reset may now mean another player.
    r.players.swap(alive);
}

// Starts from a fresh Fault, so setting the same call again replaces the old rule and its
// counters. The name must match the string passed to fault() exactly, otherwise the rule has no
// effect.
void morvu_sles_fail(const char *call, unsigned after, SLresult result, unsigned times)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Fault f;
    f.after = after;
    f.result = result;
    f.times = times;
    r.faults[call] = f;
}

void morvu_sles_get_counts(morvu_sles_counts *out)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    *out = r.counts;
}

// Counts records, destroyed players included until a reset, so it can exceed the players counted
// as alive.
int morvu_sles_player_count(void)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return (int)r.players.size();
}

// Copies the whole info under the record's mutex, so the numbers belong to one moment even while
// the device thread runs. When there is no such player, out is left as it was.
int morvu_sles_get_player(int index, morvu_sles_player_info *out)
{
    std::shared_ptr<Record> rec = record_at(index);
    if (!rec)
        return -1;
    std::lock_guard<std::mutex> lock(rec->mutex);
    *out = rec->info;
    return 0;
}

// Here an item is one byte, so max and the answer are in bytes; dst needs room for max of them.
long morvu_sles_player_pcm(int index, void *dst, long max)
{
    return copy_out(index, static_cast<uint8_t *>(dst), max, &Record::pcm);
}

long morvu_sles_player_marks(int index, morvu_sles_mark *dst, long max)
{
    return copy_out(index, dst, max, &Record::marks);
}

long morvu_sles_player_volume_levels(int index, SLmillibel *dst, long max)
{
    return copy_out(index, dst, max, &Record::volumes);
}

}  // extern "C"
