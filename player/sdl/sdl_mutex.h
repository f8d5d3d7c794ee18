/*
 * Mutexes and condition variables of the player.
 *
 * Every operation accepts a null object and answers -1 instead of touching
 * it. Conditions wait against the monotonic clock, so a timed wait is not
 * stretched or cut short when the wall clock is set.
 */
#ifndef MORVU_PLAYER_SDL_MUTEX_H
#define MORVU_PLAYER_SDL_MUTEX_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SDL_mutex {
    pthread_mutex_t id;
} SDL_mutex;

typedef struct SDL_cond {
    pthread_cond_t id;
} SDL_cond;

/* Result of SDL_CondWaitTimeout when the time ran out. */
#define SDL_MUTEX_TIMEDOUT 1

SDL_mutex *SDL_CreateMutex(void);
void SDL_DestroyMutex(SDL_mutex *mutex);
void SDL_DestroyMutexP(SDL_mutex **mutex);
int SDL_LockMutex(SDL_mutex *mutex);
int SDL_UnlockMutex(SDL_mutex *mutex);

SDL_cond *SDL_CreateCond(void);
void SDL_DestroyCond(SDL_cond *cond);
void SDL_DestroyCondP(SDL_cond **cond);
int SDL_CondSignal(SDL_cond *cond);
int SDL_CondBroadcast(SDL_cond *cond);
int SDL_CondWait(SDL_cond *cond, SDL_mutex *mutex);
/* 0 when woken, SDL_MUTEX_TIMEDOUT (1) when ms (taken as unsigned) ran out,
 * -1 on any other error or for a null object. The deadline is fixed at the
 * call: an interrupted wait waits again for the same deadline. */
int SDL_CondWaitTimeout(SDL_cond *cond, SDL_mutex *mutex, uint32_t ms);

/* The absolute monotonic deadline ms after now, nanoseconds normalised
 * into [0, 1e9). */
void SDL_CondDeadlineAfter(const struct timespec *now, uint32_t ms, struct timespec *deadline);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_MUTEX_H */
