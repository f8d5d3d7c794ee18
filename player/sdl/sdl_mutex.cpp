/*
 * Wraps pthread mutexes and condition variables in heap records that the caller creates and
 * destroys. Creation either returns a fully initialised object or releases everything and returns
 * null. A timed wait turns its relative time into one absolute deadline and waits on that, which
 * works because the condition is bound to the same monotonic clock at creation.
 */
#include "player/sdl/sdl_mutex.h"

#include <errno.h>
#include <stdlib.h>

extern "C" {

SDL_mutex *SDL_CreateMutex(void)
{
    SDL_mutex *mutex = static_cast<SDL_mutex *>(calloc(1, sizeof(SDL_mutex)));
    if (!mutex)
        return nullptr;
    if (pthread_mutex_init(&mutex->id, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

void SDL_DestroyMutex(SDL_mutex *mutex)
{
    if (!mutex)
        return;
    pthread_mutex_destroy(&mutex->id);
    free(mutex);
}

void SDL_DestroyMutexP(SDL_mutex **mutex)
{
    if (!mutex)
        return;
    SDL_DestroyMutex(*mutex);
    *mutex = nullptr;
}

int SDL_LockMutex(SDL_mutex *mutex)
{
    if (!mutex)
        return -1;
    // A pthread failure comes back as its positive error number, so callers should test for
    // nonzero rather than for -1.
    return pthread_mutex_lock(&mutex->id);
}

int SDL_UnlockMutex(SDL_mutex *mutex)
{
    if (!mutex)
        return -1;
    return pthread_mutex_unlock(&mutex->id);
}

SDL_cond *SDL_CreateCond(void)
{
    SDL_cond *cond = static_cast<SDL_cond *>(calloc(1, sizeof(SDL_cond)));
    if (!cond)
        return nullptr;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        free(cond);
        return nullptr;
    }
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&cond->id, &attr);
    // The attributes are needed only during initialisation, so they are destroyed whether or not
    // it succeeded.
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        free(cond);
        return nullptr;
    }
    return cond;
}

void SDL_DestroyCond(SDL_cond *cond)
{
    if (!cond)
        return;
    pthread_cond_destroy(&cond->id);
    free(cond);
}

void SDL_DestroyCondP(SDL_cond **cond)
{
    if (!cond)
        return;
    SDL_DestroyCond(*cond);
    *cond = nullptr;
}

int SDL_CondSignal(SDL_cond *cond)
{
    if (!cond)
        return -1;
    return pthread_cond_signal(&cond->id);
}

int SDL_CondBroadcast(SDL_cond *cond)
{
    if (!cond)
        return -1;
    return pthread_cond_broadcast(&cond->id);
}

int SDL_CondWait(SDL_cond *cond, SDL_mutex *mutex)
{
    if (!cond || !mutex)
        return -1;
    // The caller must hold the mutex. A wait can also end without a signal, so the awaited state
    // has to be checked again in a loop.
    return pthread_cond_wait(&cond->id, &mutex->id);
}

void SDL_CondDeadlineAfter(const struct timespec *now, uint32_t ms, struct timespec *deadline)
{
    int64_t sec = static_cast<int64_t>(now->tv_sec) + ms / 1000;
    int64_t nsec = static_cast<int64_t>(now->tv_nsec) + static_cast<int64_t>(ms % 1000) * 1000000;
    // One carry is enough, since both parts are below a second: 5 s 800000000 ns plus 1500 ms
    // gives 6 s 1300000000 ns, normalised to 7 s 300000000 ns.
    if (nsec >= 1000000000) {
        sec += 1;
        nsec -= 1000000000;
    }
    deadline->tv_sec = static_cast<time_t>(sec);
    deadline->tv_nsec = static_cast<long>(nsec);
}

int SDL_CondWaitTimeout(SDL_cond *cond, SDL_mutex *mutex, uint32_t ms)
{
    if (!cond || !mutex)
        return -1;

    // The condition was created on CLOCK_MONOTONIC, so the deadline must be
    // read from the same clock.
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    struct timespec deadline;
    SDL_CondDeadlineAfter(&now, ms, &deadline);

    int rc;
    do {
        // The deadline is absolute, so repeating the call does not lengthen the total wait.
        rc = pthread_cond_timedwait(&cond->id, &mutex->id, &deadline);
    } while (rc == EINTR);

    if (rc == 0)
        return 0;
    if (rc == ETIMEDOUT)
        return SDL_MUTEX_TIMEDOUT;
    return -1;
}

}  // extern "C"
