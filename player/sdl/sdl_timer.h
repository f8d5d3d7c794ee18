/*
 * Sleeping, the millisecond tick, a step profiler and two rate samplers.
 *
 * Ticks are milliseconds of the coarse monotonic clock (SDL_GetTickHR).
 * Each profiler and sampler belongs to one thread or to its owner's lock.
 * The "At" variants take the tick explicitly; the plain ones pass the
 * current tick.
 */
#ifndef MORVU_PLAYER_SDL_TIMER_H
#define MORVU_PLAYER_SDL_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps ms (taken as unsigned) milliseconds, resuming after signals. */
void SDL_Delay(uint32_t ms);
uint64_t SDL_GetTickHR(void);

typedef struct SDL_Profiler {
    int64_t total_elapsed;
    int32_t total_counter;
    int64_t sample_elapsed;
    int32_t sample_counter;
    float sample_per_seconds;
    int64_t average_elapsed;
    int64_t begin_time;
    int32_t max_sample;
} SDL_Profiler;

/* A negative max_samples gives 3; 0 keeps no statistics. */
void SDL_ProfilerReset(SDL_Profiler *profiler, int max_samples);
void SDL_ProfilerBegin(SDL_Profiler *profiler);
/* Returns the ms since the begin and adds them to the sums. */
int64_t SDL_ProfilerEnd(SDL_Profiler *profiler);
void SDL_ProfilerBeginAt(SDL_Profiler *profiler, int64_t now);
int64_t SDL_ProfilerEndAt(SDL_Profiler *profiler, int64_t now);

#define SDL_SPEED_SAMPLER_CAPACITY 10

/* Event rate over the nine most recent of a ring of 10 stamps. */
typedef struct SDL_SpeedSampler {
    uint64_t samples[SDL_SPEED_SAMPLER_CAPACITY];
    int32_t capacity;
    int32_t count;
    int32_t first_index;
    int32_t next_index;
    uint64_t last_log_time;
} SDL_SpeedSampler;

void SDL_SpeedSamplerReset(SDL_SpeedSampler *sampler);
/* Stamps the tick and returns events per second: 0 until two stamps span
 * a measurable time. With log set, logs "tag: rate" at most once a second. */
float SDL_SpeedSamplerAdd(SDL_SpeedSampler *sampler, int log, const char *tag);
float SDL_SpeedSamplerAddAt(SDL_SpeedSampler *sampler, uint64_t now, int log, const char *tag);

/* Quantity per second over a sliding time window. */
typedef struct SDL_SpeedSampler2 {
    int64_t sample_range;
    int64_t last_profile_tick;
    int64_t last_profile_duration;
    int64_t last_profile_quantity;
    int64_t last_profile_speed;
} SDL_SpeedSampler2;

void SDL_SpeedSampler2Reset(SDL_SpeedSampler2 *sampler, int sample_range);
int64_t SDL_SpeedSampler2Add(SDL_SpeedSampler2 *sampler, int quantity);
int64_t SDL_SpeedSampler2GetSpeed(SDL_SpeedSampler2 *sampler);
void SDL_SpeedSampler2ResetAt(SDL_SpeedSampler2 *sampler, int sample_range, int64_t now);
int64_t SDL_SpeedSampler2AddAt(SDL_SpeedSampler2 *sampler, int quantity, int64_t now);
int64_t SDL_SpeedSampler2GetSpeedAt(const SDL_SpeedSampler2 *sampler, int64_t now);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_TIMER_H */
