/*
 * Provides sleeping, a millisecond tick, and three ways of measuring speed over recent activity.
 * The profiler averages the time between begin and end calls, the first sampler derives a rate
 * from a ring of time stamps, and the second spreads quantities over a time window. Their state
 * lives in the caller's record, takes no lock, and must be reset before use.
 */
#include "player/sdl/sdl_timer.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <android/log.h>

namespace {

const char kTag[] = "VEZARAZA";

// Lets a tick earlier than the stored one count by its distance instead of as a negative time.
int64_t abs64(int64_t v)
{
    return v < 0 ? -v : v;
}

}  // namespace

extern "C" {

void SDL_Delay(uint32_t ms)
{
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec rem;
    // A signal leaves the unslept time in rem, so the next round sleeps only that; other errors
    // end the delay.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

uint64_t SDL_GetTickHR(void)
{
    struct timespec now;
    // The coarse clock is cheap to read but advances only with the kernel's timer tick, so short
    // spans may measure as 0 ms.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

/* Profiler */

void SDL_ProfilerReset(SDL_Profiler *profiler, int max_samples)
{
    memset(profiler, 0, sizeof(*profiler));
    profiler->max_sample = max_samples < 0 ? 3 : max_samples;
}

void SDL_ProfilerBeginAt(SDL_Profiler *profiler, int64_t now)
{
    profiler->begin_time = now;
}

void SDL_ProfilerBegin(SDL_Profiler *profiler)
{
    SDL_ProfilerBeginAt(profiler, static_cast<int64_t>(SDL_GetTickHR()));
}

int64_t SDL_ProfilerEndAt(SDL_Profiler *profiler, int64_t now)
{
    int64_t delta = now - profiler->begin_time;
    if (profiler->max_sample <= 0)
        return delta;

    profiler->total_elapsed += delta;
    profiler->total_counter += 1;
    profiler->sample_elapsed += delta;
    profiler->sample_counter += 1;

    // Keep roughly max_sample samples: drop one average-sized sample.
    if (profiler->sample_counter > profiler->max_sample) {
        // With max_sample 3, steps of 10, 20 and 30 ms sum to 60 and average 20. A fourth of 40
        // makes 100, less the old average gives 80 over 3 samples, so the new average is 26.
        profiler->sample_elapsed -= profiler->average_elapsed;
        profiler->sample_counter -= 1;
    }
    if (profiler->sample_counter > 0)
        profiler->average_elapsed = profiler->sample_elapsed / profiler->sample_counter;
    // Steps too short to measure can leave the sum at 0; the previous rate is then kept rather
    // than dividing by zero.
    if (profiler->sample_elapsed > 0)
        profiler->sample_per_seconds =
            profiler->sample_counter * 1000.0f / static_cast<float>(profiler->sample_elapsed);
    return delta;
}

int64_t SDL_ProfilerEnd(SDL_Profiler *profiler)
{
    return SDL_ProfilerEndAt(profiler, static_cast<int64_t>(SDL_GetTickHR()));
}

/* Event rate */

void SDL_SpeedSamplerReset(SDL_SpeedSampler *sampler)
{
    memset(sampler, 0, sizeof(*sampler));
    sampler->capacity = SDL_SPEED_SAMPLER_CAPACITY;
}

float SDL_SpeedSamplerAddAt(SDL_SpeedSampler *sampler, uint64_t now, int log, const char *tag)
{
    // A record that was zeroed but not reset has capacity 0, which would break the modulo below; a
    // larger one would index past the array.
    if (sampler->capacity <= 0 || sampler->capacity > SDL_SPEED_SAMPLER_CAPACITY)
        return 0.0f;

    sampler->samples[sampler->next_index] = now;
    sampler->next_index = (sampler->next_index + 1) % sampler->capacity;
    // count stops at capacity - 1. The tenth stamp fills slot 9 and moves first_index to 1, so
    // slots 1 to 9 are measured and the newest is always included.
    if (sampler->count + 1 < sampler->capacity)
        sampler->count += 1;
    else
        sampler->first_index = (sampler->first_index + 1) % sampler->capacity;

    if (sampler->count <= 1)
        return 0.0f;

    uint64_t oldest = sampler->samples[sampler->first_index];
    if (now <= oldest)
        return 0.0f;  // no measurable span yet
    // n stamps enclose n - 1 intervals: nine stamps 100 ms apart span 800 ms, giving 8 * 1000 /
    // 800 = 10 per second.
    float rate = (sampler->count - 1) * 1000.0f / static_cast<float>(now - oldest);

    // The second test lets logging resume if the given tick lies before the last logged one.
    if (log && (sampler->last_log_time + 1000 < now || sampler->last_log_time > now)) {
        sampler->last_log_time = now;
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: %.2f\n", tag ? tag : "N/A",
                            static_cast<double>(rate));
    }
    return rate;
}

float SDL_SpeedSamplerAdd(SDL_SpeedSampler *sampler, int log, const char *tag)
{
    return SDL_SpeedSamplerAddAt(sampler, SDL_GetTickHR(), log, tag);
}

/* Quantity per second */

void SDL_SpeedSampler2ResetAt(SDL_SpeedSampler2 *sampler, int sample_range, int64_t now)
{
    memset(sampler, 0, sizeof(*sampler));
    sampler->sample_range = sample_range;
    sampler->last_profile_tick = now;
}

void SDL_SpeedSampler2Reset(SDL_SpeedSampler2 *sampler, int sample_range)
{
    SDL_SpeedSampler2ResetAt(sampler, sample_range, static_cast<int64_t>(SDL_GetTickHR()));
}

int64_t SDL_SpeedSampler2AddAt(SDL_SpeedSampler2 *sampler, int quantity, int64_t now)
{
    if (quantity < 0)
        return 0;

    int64_t range = sampler->sample_range;
    int64_t elapsed = abs64(now - sampler->last_profile_tick);
    if (elapsed >= range) {
        // A pause longer than the window: start over from this quantity.
        sampler->last_profile_tick = now;
        // The quantity is treated as spread over a full window, so 500 with a range of 1000 ms
        // reads as 500 per second.
        sampler->last_profile_duration = range;
        sampler->last_profile_quantity = quantity;
        sampler->last_profile_speed = range > 0 ? quantity * 1000LL / range : 0;
        return sampler->last_profile_speed;
    }

    sampler->last_profile_duration += elapsed;
    sampler->last_profile_quantity += quantity;
    // The excess time is cut off with a proportional share of the quantity. After that 500, adding
    // 300 at 200 ms later gives 800 over 1200 ms, scaled to 666 over 1000 ms.
    if (sampler->last_profile_duration > range) {
        sampler->last_profile_quantity =
            sampler->last_profile_quantity * range / sampler->last_profile_duration;
        sampler->last_profile_duration = range;
    }

    sampler->last_profile_tick = now;
    if (sampler->last_profile_duration > 0)
        sampler->last_profile_speed =
            sampler->last_profile_quantity * 1000 / sampler->last_profile_duration;
    return sampler->last_profile_speed;
}

int64_t SDL_SpeedSampler2Add(SDL_SpeedSampler2 *sampler, int quantity)
{
    return SDL_SpeedSampler2AddAt(sampler, quantity, static_cast<int64_t>(SDL_GetTickHR()));
}

int64_t SDL_SpeedSampler2GetSpeedAt(const SDL_SpeedSampler2 *sampler, int64_t now)
{
    int64_t range = sampler->sample_range;
    int64_t elapsed = abs64(now - sampler->last_profile_tick);
    if (elapsed >= range)
        return 0;

    // Idle time since the last add dilutes the result without changing the record: 666 over 1000
    // ms, read 500 ms later, becomes 444 per second.
    int64_t duration = sampler->last_profile_duration + elapsed;
    int64_t quantity = sampler->last_profile_quantity;
    if (duration > range) {
        quantity = quantity * range / duration;
        duration = range;
    }
    if (duration <= 0)
        return 0;
    return quantity * 1000 / duration;
}

int64_t SDL_SpeedSampler2GetSpeed(SDL_SpeedSampler2 *sampler)
{
    return SDL_SpeedSampler2GetSpeedAt(sampler, static_cast<int64_t>(SDL_GetTickHR()));
}

}  // extern "C"
