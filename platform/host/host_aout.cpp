/*
 * Stands in for an audio device: a thread pulls signed 16-bit chunks from the player's callback at
 * the pace real playback would need, scales them by the volume, and counts them, keeping them in
 * memory or in a WAV file if configured. Creation installs the hooks; an open checks the format
 * and starts the thread paused, a flush restarts its pacing, and a close joins it before another
 * open is accepted. One mutex guards the state shared by the thread, the hooks and the functions
 * that read results, and the thread lets go of it while the player's callbacks run.
 */
#include "platform/host/host_aout.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "player/sdl/sdl_thread.h"

namespace {

// The address of this object, not its name, is what marks an SDL_Aout as this kind; see
// SDL_AoutHost_IsObject.
const SDL_Class g_host_aout_class = {"HostAout"};

using Clock = std::chrono::steady_clock;

struct HostAout {
    HostAoutConfig cfg;
    std::string wav_path;

    std::mutex mutex;
    std::condition_variable wake;     /* pause, flush, close reach the thread */
    std::condition_variable progress; /* a pull finished */

    bool opened = false;
    bool thread_running = false;
    bool paused = true;
    bool abort_request = false;
    bool flush_request = false;
    SDL_AudioSpec spec{};
    int chunk_bytes = 0;
    std::vector<uint8_t> chunk;
    // Storage for the thread record, handed to SDL_CreateThreadEx; it has to outlive the thread,
    // which aout_close sees to by joining.
    SDL_Thread thread_rec{};
    SDL_Thread *thread = nullptr;

    // These totals, like the volumes and the kept PCM, run on over the whole life of the object:
    // aout_open does not reset them.
    int64_t chunks = 0;
    int64_t bytes_played = 0;
    int64_t flushes = 0;
    int64_t underruns = 0;
    // Stays 0 until the first pull, and 0 is also how the thread knows that it has not been set.
    int64_t first_pull_us = 0;
    int64_t last_pull_us = 0;
    float volume_left = 1.0f;
    float volume_right = 1.0f;
    float playback_rate = 1.0f;
    float playback_volume = 1.0f;
    double default_latency = 0.0;

    std::vector<uint8_t> pcm;
    std::vector<HostAoutOpenAttempt> attempts;
    int nb_attempts = 0;

    /* WAV file: the format of the first open; bytes of data written. */
    FILE *wav = nullptr;
    int wav_channels = 0;
    int wav_rate = 0;
    uint32_t wav_data_bytes = 0;
    // Set anew at each open after the file exists, so writing resumes when the first format comes
    // back.
    bool wav_format_mismatch = false;
};

HostAout *impl_of(SDL_Aout *aout)
{
    return reinterpret_cast<HostAout *>(aout->opaque);
}

int64_t to_us(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool in_list(const int *list, int n, int value)
{
    // Bounded by the array's size as well as by n, so a count that is too large cannot read past
    // the list.
    for (int i = 0; i < n && i < HOST_AOUT_MAX_REFUSED; i++)
        if (list[i] == value)
            return true;
    return false;
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void wav_header(uint8_t h[44], int channels, int rate, uint32_t data_bytes)
{
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus the data.
    put_le32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1); /* PCM */
    put_le16(h + 22, uint16_t(channels));
    put_le32(h + 24, uint32_t(rate));
    // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
    put_le32(h + 28, uint32_t(rate * channels * 2));
    put_le16(h + 32, uint16_t(channels * 2));
    put_le16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_le32(h + 40, data_bytes);
}

/* Rewrites the header with the sizes so far; the file stays valid after
 * every close even when more opens follow. Caller holds the mutex. */
void wav_update_header_l(HostAout *h)
{
    if (!h->wav)
        return;
    uint8_t hdr[44];
    wav_header(hdr, h->wav_channels, h->wav_rate, h->wav_data_bytes);
    // The write position is put back after the rewrite, so the next chunk goes on at the end of
    // the data and not over the first samples.
    long pos = ftell(h->wav);
    fseek(h->wav, 0, SEEK_SET);
    fwrite(hdr, 1, sizeof(hdr), h->wav);
    fseek(h->wav, pos, SEEK_SET);
    fflush(h->wav);
}

void wav_open_l(HostAout *h, int channels, int rate)
{
    if (h->wav_path.empty())
        return;
    if (h->wav) {
        // The header can describe only one format. A later open with another one still plays, but
        // its chunks are left out of the file.
        h->wav_format_mismatch = channels != h->wav_channels || rate != h->wav_rate;
        if (h->wav_format_mismatch)
            fprintf(stderr, "host aout: %d ch %d Hz not written to %s (file has %d ch %d Hz)\n",
                    channels, rate, h->wav_path.c_str(), h->wav_channels, h->wav_rate);
        return;
    }
    h->wav = fopen(h->wav_path.c_str(), "wb");
    if (!h->wav) {
        fprintf(stderr, "host aout: cannot write %s\n", h->wav_path.c_str());
        return;
    }
    h->wav_channels = channels;
    h->wav_rate = rate;
    h->wav_data_bytes = 0;
    h->wav_format_mismatch = false;
    uint8_t hdr[44];
    wav_header(hdr, channels, rate, 0);
    fwrite(hdr, 1, sizeof(hdr), h->wav);
}

/* Caller holds the mutex. */
void keep_chunk_l(HostAout *h, const uint8_t *data, int size)
{
    if (h->cfg.keep_pcm) {
        size_t room = size_t(size);
        // A limit of 0 means the default one. The chunk that crosses the limit is cut: with a
        // limit of 1000 and 900 bytes kept, a chunk of 200 adds 100.
        size_t limit = h->cfg.keep_pcm_limit ? h->cfg.keep_pcm_limit : HOST_AOUT_KEEP_PCM_DEFAULT_LIMIT;
        size_t left = h->pcm.size() < limit ? limit - h->pcm.size() : 0;
        room = std::min(room, left);
        h->pcm.insert(h->pcm.end(), data, data + room);
    }
    // The sizes in the header are 32-bit, so writing stops before data plus header would pass that
    // range. Written as a subtraction, the test itself cannot overflow.
    if (h->wav && !h->wav_format_mismatch && h->wav_data_bytes <= UINT32_MAX - 44 - uint32_t(size)) {
        fwrite(data, 1, size_t(size), h->wav);
        h->wav_data_bytes += uint32_t(size);
    }
}

/* Scales a pulled chunk (signed 16-bit, interleaved) the way a device does
 * with its volume settings: the playback volume times the stereo volume,
 * left for the first channel, right for the second, their mean for any
 * other channel and for a mono stream. Caller holds the mutex. */
void apply_volume_l(const HostAout *h, uint8_t *data, int size, int channels)
{
    // No gain for what is not a positive number; any gain from 65536 on
    // already takes every sample but 0 to full scale.
    auto gain_of = [](float v) { return v > 0 ? std::min(double(v), 65536.0) : 0.0; };
    // With playback volume 0.5, left 1.0 and right 0.5, the gains are 0.5 and 0.25 and their mean
    // 0.375: a left sample of 10000 becomes 5000, a right one 2500. NaN fails the comparison in
    // gain_of and so mutes.
    const double playback = gain_of(h->playback_volume);
    const double left = gain_of(h->volume_left) * playback;
    const double right = gain_of(h->volume_right) * playback;
    const double mean = (left + right) / 2;
    // Unit gain on both sides makes the mean 1 too, so the samples can stay untouched.
    if (left == 1.0 && right == 1.0)
        return;
    const int frames = size / (2 * channels);
    int16_t *s = reinterpret_cast<int16_t *>(data);
    for (int f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++, s++) {
            double g = channels == 1 ? mean : c == 0 ? left : c == 1 ? right : mean;
            // Clipped before rounding: a product beyond the range of long
            // has no rounded value.
            double v = std::clamp(*s * g, double(INT16_MIN), double(INT16_MAX));
            *s = int16_t(std::lround(v));
        }
    }
}

Clock::duration chunk_duration(const HostAout *h)
{
    // Two bytes a sample: a chunk of 4096 bytes at 48000 Hz stereo lasts 4096 / 192000 s, about
    // 21.3 ms.
    double bytes_per_second = double(h->spec.freq) * h->spec.channels * 2;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(h->chunk_bytes / bytes_per_second));
}

int aout_thread(void *arg)
{
    SDL_Aout *aout = static_cast<SDL_Aout *>(arg);
    HostAout *h = impl_of(aout);
    // Copied before the lock is taken. aout_open fills these fields before it starts the thread
    // and refuses to run again until aout_close has joined it, so they hold still meanwhile.
    const SDL_AudioSpec spec = h->spec;
    const int size = h->chunk_bytes;
    uint8_t *buf = h->chunk.data();
    const Clock::duration period = chunk_duration(h);
    const Clock::duration max_late = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(h->cfg.max_lateness_seconds > 0 ? h->cfg.max_lateness_seconds : 0.25));

    /* Pull k since the pacing base is due at base + k * period. */
    Clock::time_point base = Clock::now();
    int64_t k = 0;
    bool rebase = true;

    std::unique_lock<std::mutex> lock(h->mutex);
    while (!h->abort_request) {
        // Tested before the flush, so a flush asked for during a pause waits for the resume. Time
        // spent paused must not count as lateness, hence the rebase.
        if (h->paused) {
            h->wake.wait(lock, [h] { return h->abort_request || !h->paused; });
            rebase = true;
            continue;
        }
        // The request is a flag, so several flushes before the thread gets here count as one. The
        // rebase makes the next pull due at once.
        if (h->flush_request) {
            h->flush_request = false;
            h->flushes++;
            rebase = true;
        }
        Clock::time_point now = Clock::now();
        if (rebase) {
            base = now;
            k = 0;
            rebase = false;
        }
        // Reckoned from a fixed base, so the small delays of each wait do not add up. With a
        // period of 20 ms, pull 3 is due at base + 60 ms however late pull 2 was.
        Clock::time_point due = base + k * period;
        if (now < due) {
            /* Woken early by a pause, flush or close: look again. */
            h->wake.wait_until(lock, due);
            continue;
        }
        // A smaller delay is made up by pulling without waiting until the schedule is met again.
        // Beyond the limit the schedule starts over from now, so a long stall does not bring a
        // burst of pulls.
        if (now - due > max_late) {
            h->underruns++;
            base = now;
            k = 0;
        }
        // The callback may call aout_flush, which takes this mutex and would deadlock if it were
        // held. Callers can also pause or read statistics during a slow pull.
        lock.unlock();

        spec.callback(spec.userdata, buf, size);
        if (spec.pcm_callback)
            spec.pcm_callback(spec.userdata, spec.channels, spec.freq, buf, size);

        lock.lock();
        // Applied after both callbacks, so pcm_callback sees the samples as pulled, while the kept
        // PCM and the WAV file get them scaled.
        apply_volume_l(h, buf, size, spec.channels);
        int64_t done = to_us(Clock::now());
        if (!h->first_pull_us)
            h->first_pull_us = to_us(now);
        h->last_pull_us = done;
        h->chunks++;
        h->bytes_played += size;
        keep_chunk_l(h, buf, size);
        k++;
        /* A flush asked for during the pull (the engine's fill callback
         * flushes from this thread) restarts the pacing after this chunk. */
        if (h->flush_request) {
            h->flush_request = false;
            h->flushes++;
            base = Clock::now();
            // The chunk just pulled counts as pull 0 of the new schedule, so the next one is due a
            // full period from now and not at once.
            k = 1;
        }
        h->progress.notify_all();
    }
    return 0;
}

void record_attempt_l(HostAout *h, const SDL_AudioSpec *want, int result)
{
    // Counts every attempt, while the list stops growing at its maximum; the two can differ.
    h->nb_attempts++;
    if (h->attempts.size() < HOST_AOUT_MAX_OPEN_ATTEMPTS)
        h->attempts.push_back(HostAoutOpenAttempt{want->channels, want->freq, want->format, result});
}

int aout_open(SDL_Aout *aout, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained)
{
    HostAout *h = impl_of(aout);
    std::unique_lock<std::mutex> lock(h->mutex);
    int refused = 0;
    // Opening twice without a close in between is refused, as a second thread would share the same
    // chunk buffer.
    if (h->opened || h->thread_running)
        refused = -1;
    else if (desired->format != AUDIO_S16SYS || !desired->callback)
        refused = -1;
    else if (desired->channels < 1 || desired->freq <= 0)
        refused = -1;
    else if (in_list(h->cfg.refused_channels, h->cfg.nb_refused_channels, desired->channels) ||
             in_list(h->cfg.refused_rates, h->cfg.nb_refused_rates, desired->freq))
        refused = -1;
    record_attempt_l(h, desired, refused);
    if (refused)
        return refused;

    SDL_AudioSpec spec = *desired;
    spec.silence = 0;
    // 1024 samples in stereo give 2 * 2 * 1024 = 4096 bytes.
    spec.size = uint32_t(2) * spec.channels * spec.samples;
    const int frame = 2 * spec.channels;
    int chunk = h->cfg.chunk_bytes > 0 ? h->cfg.chunk_bytes : int(spec.size);
    // Rounds down to whole frames, but never below one: in stereo, 1023 becomes 1020 and 2 becomes
    // 4. If samples is 0 and no chunk size is configured, the chunk is a single frame.
    chunk = std::max(frame, chunk / frame * frame);
    if (!spec.size)
        spec.size = uint32_t(chunk);

    h->spec = spec;
    h->chunk_bytes = chunk;
    h->chunk.assign(size_t(chunk), 0);
    h->paused = true;
    h->abort_request = false;
    h->flush_request = false;
    wav_open_l(h, spec.channels, spec.freq);

    // The mutex is still held, so the new thread stops at its first lock until the open has
    // finished its records.
    h->thread = SDL_CreateThreadEx(&h->thread_rec, aout_thread, aout, "ff_aout_host");
    if (!h->thread) {
        // The last entry belongs to this attempt only if it was recorded; past the maximum it is
        // an older one and must not be changed.
        if (h->nb_attempts <= HOST_AOUT_MAX_OPEN_ATTEMPTS)
            h->attempts.back().result = -1;
        return -1;
    }
    h->thread_running = true;
    h->opened = true;
    if (obtained)
        *obtained = spec;
    return 0;
}

void aout_pause(SDL_Aout *aout, int pause_on)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    // A pull already under way is finished and counted; the thread sees the pause afterwards.
    h->paused = pause_on != 0;
    h->wake.notify_all();
}

void aout_flush(SDL_Aout *aout)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->flush_request = true;
    h->wake.notify_all();
}

void aout_set_volume(SDL_Aout *aout, float left, float right)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->volume_left = left;
    h->volume_right = right;
}

void aout_close(SDL_Aout *aout)
{
    HostAout *h = impl_of(aout);
    SDL_Thread *thread;
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        h->abort_request = true;
        h->wake.notify_all();
        // Taken out under the lock, so a second close finds null and does not wait for the same
        // thread again.
        thread = h->thread;
        h->thread = nullptr;
    }
    // Waits without the mutex, which the thread needs in order to see abort_request and leave.
    // Calling this from the audio callback would make the thread wait for itself.
    if (thread)
        SDL_WaitThread(thread, nullptr);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->thread_running = false;
    h->opened = false;
    wav_update_header_l(h);
    h->progress.notify_all();
}

double aout_get_latency(SDL_Aout *aout)
{
    // Read without the lock, because cfg does not change once SDL_AoutHost_Create has returned.
    return impl_of(aout)->cfg.latency_seconds;
}

void aout_set_default_latency(SDL_Aout *aout, double latency)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->default_latency = latency;
}

void aout_set_playback_rate(SDL_Aout *aout, float rate)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    // Only recorded for the statistics; pacing keeps to the rate of the open spec.
    h->playback_rate = rate;
}

void aout_set_playback_volume(SDL_Aout *aout, float volume)
{
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->playback_volume = volume;
}

int aout_get_callbacks_per_second(SDL_Aout *aout)
{
    return impl_of(aout)->cfg.callbacks_per_second;
}

int aout_get_session_id(SDL_Aout *aout)
{
    return impl_of(aout)->cfg.audio_session_id;
}

void aout_free(SDL_Aout *aout)
{
    if (!aout)
        return;
    // Also does for an object that was not opened or is already closed. Once it returns no audio
    // thread is left, so the file can be finished without the lock.
    aout_close(aout);
    HostAout *h = impl_of(aout);
    if (h->wav) {
        wav_update_header_l(h);
        fclose(h->wav);
        h->wav = nullptr;
    }
    // The object was built by placement new in memory that free() takes back, so its destructor
    // has to be called by hand before that.
    h->~HostAout();
    SDL_DestroyMutexP(&aout->mutex);
    free(aout->opaque);
    free(aout);
}

}  // namespace

extern "C" {

int64_t host_monotonic_us(void)
{
    struct timespec ts;
    // On Linux steady_clock reads this same clock, so the result can be compared with
    // first_pull_us and last_pull_us.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SDL_AoutHost_DefaultConfig(HostAoutConfig *cfg)
{
    // Zeros stand for defaults elsewhere: chunk_bytes of 0 takes the size from the open spec, and
    // max_lateness_seconds of 0 means 0.25 s.
    memset(cfg, 0, sizeof(*cfg));
    cfg->keep_pcm = 0;
    cfg->keep_pcm_limit = HOST_AOUT_KEEP_PCM_DEFAULT_LIMIT;
}

SDL_Aout *SDL_AoutHost_Create(const HostAoutConfig *cfg)
{
    SDL_Aout *aout = SDL_Aout_CreateInternal(sizeof(HostAout));
    if (!aout)
        return nullptr;
    HostAout *h = new (aout->opaque) HostAout();
    if (cfg)
        h->cfg = *cfg;
    else
        SDL_AoutHost_DefaultConfig(&h->cfg);
    h->cfg.nb_refused_channels = std::clamp(h->cfg.nb_refused_channels, 0, HOST_AOUT_MAX_REFUSED);
    h->cfg.nb_refused_rates = std::clamp(h->cfg.nb_refused_rates, 0, HOST_AOUT_MAX_REFUSED);
    if (h->cfg.wav_path)
        h->wav_path = h->cfg.wav_path;
    h->cfg.wav_path = nullptr; /* the copy above is what counts */

    aout->opaque_class = &g_host_aout_class;
    aout->free_l = aout_free;
    aout->open_audio = aout_open;
    aout->pause_audio = aout_pause;
    aout->flush_audio = aout_flush;
    aout->set_volume = aout_set_volume;
    aout->close_audio = aout_close;
    // The hook is installed only for a latency of 0 or more, so a negative value leaves it as
    // SDL_Aout_CreateInternal set it. The callbacks-per-second hook below likewise needs a
    // positive value.
    if (h->cfg.latency_seconds >= 0)
        aout->func_get_latency_seconds = aout_get_latency;
    aout->func_set_default_latency_seconds = aout_set_default_latency;
    aout->func_set_playback_rate = aout_set_playback_rate;
    aout->func_set_playback_volume = aout_set_playback_volume;
    if (h->cfg.callbacks_per_second > 0)
        aout->func_get_audio_persecond_callbacks = aout_get_callbacks_per_second;
    aout->func_get_audio_session_id = aout_get_session_id;
    return aout;
}

int SDL_AoutHost_IsObject(const SDL_Aout *aout)
{
    // The functions below test this before they cast opaque to HostAout, which would be wrong for
    // another kind of output.
    return aout && aout->opaque_class == &g_host_aout_class;
}

int SDL_AoutHost_GetStats(SDL_Aout *aout, HostAoutStats *stats)
{
    if (!SDL_AoutHost_IsObject(aout) || !stats)
        return -1;
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    memset(stats, 0, sizeof(*stats));
    stats->opened = h->opened;
    stats->paused = h->paused;
    stats->spec = h->spec;
    stats->chunk_bytes = h->chunk_bytes;
    stats->chunks = h->chunks;
    stats->bytes_played = h->bytes_played;
    // Can be less than bytes_played: keeping may be off, or its limit reached.
    stats->bytes_kept = int64_t(h->pcm.size());
    stats->flushes = h->flushes;
    stats->underruns = h->underruns;
    stats->first_pull_us = h->first_pull_us;
    stats->last_pull_us = h->last_pull_us;
    stats->volume_left = h->volume_left;
    stats->volume_right = h->volume_right;
    stats->playback_rate = h->playback_rate;
    stats->playback_volume = h->playback_volume;
    stats->default_latency_seconds = h->default_latency;
    stats->nb_open_attempts = h->nb_attempts;
    return 0;
}

size_t SDL_AoutHost_CopyPcm(SDL_Aout *aout, size_t offset, uint8_t *dst, size_t max)
{
    if (!SDL_AoutHost_IsObject(aout) || !dst)
        return 0;
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (offset >= h->pcm.size())
        return 0;
    // Lets a caller read in pieces by raising offset by the returned count until it gets 0. With
    // 1000 bytes kept, offset 900 and max 400, it copies 100.
    size_t n = std::min(max, h->pcm.size() - offset);
    memcpy(dst, h->pcm.data() + offset, n);
    return n;
}

int SDL_AoutHost_GetOpenAttempts(SDL_Aout *aout, HostAoutOpenAttempt *out, int max)
{
    if (!SDL_AoutHost_IsObject(aout) || !out || max <= 0)
        return 0;
    HostAout *h = impl_of(aout);
    std::lock_guard<std::mutex> lock(h->mutex);
    int n = std::min(max, int(h->attempts.size()));
    std::copy(h->attempts.begin(), h->attempts.begin() + n, out);
    return n;
}

int SDL_AoutHost_WaitChunks(SDL_Aout *aout, int64_t chunks, int timeout_ms)
{
    if (!SDL_AoutHost_IsObject(aout))
        return 0;
    HostAout *h = impl_of(aout);
    std::unique_lock<std::mutex> lock(h->mutex);
    // Waits for the total since creation, not for that many more chunks: after 10 chunks, asking
    // for 10 returns 1 at once. A negative timeout counts as 0 and just tests the present state.
    return h->progress.wait_for(lock, std::chrono::milliseconds(std::max(0, timeout_ms)),
                                [h, chunks] { return h->chunks >= chunks; })
               ? 1
               : 0;
}

}  // extern "C"
