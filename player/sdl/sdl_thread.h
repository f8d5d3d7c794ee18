/*
 * Threads of the player.
 *
 * The caller owns the SDL_Thread record (as a rule a member of the object
 * that owns the thread); this layer never allocates one. Each thread logs
 * its start, gives itself the record's name and, when its function has
 * returned, runs the thread-end hook so that it leaves the Java VM.
 */
#ifndef MORVU_PLAYER_SDL_THREAD_H
#define MORVU_PLAYER_SDL_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the name copied into the record, terminator included. */
#define SDL_THREAD_NAME_BOUND 31

typedef int (*SDL_ThreadFunction)(void *data);

typedef struct SDL_Thread {
    pthread_t id;
    SDL_ThreadFunction func;
    void *data;
    char name[32];
    int32_t retval;
} SDL_Thread;

typedef enum SDL_ThreadPriority {
    SDL_THREAD_PRIORITY_LOW = 0,
    SDL_THREAD_PRIORITY_NORMAL = 1,
    SDL_THREAD_PRIORITY_HIGH = 2,
} SDL_ThreadPriority;

/* Stores func, data and the name (at most 30 characters kept) in the
 * record and starts the thread. Returns the record, or null when the
 * thread could not be started; nothing is allocated in that case. */
SDL_Thread *SDL_CreateThreadEx(SDL_Thread *thread, SDL_ThreadFunction func, void *data,
                               const char *name);

/* The start routine of every thread made by SDL_CreateThreadEx. */
void *SDL_RunThread(void *thread);

/* Joins the thread; stores the function's result through status when given. */
void SDL_WaitThread(SDL_Thread *thread, int *status);
void SDL_DetachThread(SDL_Thread *thread);

/* Sets the calling thread's priority within its current policy. 0 or -1. */
int SDL_SetThreadPriority(SDL_ThreadPriority priority);

/*
 * Thread-end hook: run by every thread started here after its function
 * returned, whether or not the thread ever attached to the Java VM. The
 * Android bridge installs its JVM detach (SDL_JNI_DetachThreadEnv) here
 * when the library loads; until then it is null and nothing runs.
 */
typedef void (*SDL_ThreadEndHook)(void);
void SDL_SetThreadEndHook(SDL_ThreadEndHook hook);
SDL_ThreadEndHook SDL_GetThreadEndHook(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_THREAD_H */
