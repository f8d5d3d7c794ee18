#include "player/sdl/sdl_thread.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <android/log.h>

namespace {

const char kTag[] = "VEZARAZA";

// Set once by the Android bridge at load time and read by every thread at
// its end; atomic so that installing it never races with a running thread.
std::atomic<SDL_ThreadEndHook> g_thread_end_hook{nullptr};

int current_tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace

extern "C" {

void SDL_SetThreadEndHook(SDL_ThreadEndHook hook)
{
    g_thread_end_hook.store(hook, std::memory_order_release);
}

SDL_ThreadEndHook SDL_GetThreadEndHook(void)
{
    return g_thread_end_hook.load(std::memory_order_acquire);
}

void *SDL_RunThread(void *arg)
{
    SDL_Thread *thread = static_cast<SDL_Thread *>(arg);
    __android_log_print(ANDROID_LOG_INFO, kTag, "SDL_RunThread: [%d] %s\n", current_tid(),
                        thread->name);

    // Linux keeps at most 15 characters; a longer name is refused with
    // ERANGE. The thread then keeps its inherited name, while the record
    // still holds the full one.
    pthread_setname_np(pthread_self(), thread->name);

    thread->retval = thread->func(thread->data);

    // Leave the Java VM (once the bridge has installed its hook).
    SDL_ThreadEndHook hook = SDL_GetThreadEndHook();
    if (hook)
        hook();
    return nullptr;
}

SDL_Thread *SDL_CreateThreadEx(SDL_Thread *thread, SDL_ThreadFunction func, void *data,
                               const char *name)
{
    thread->func = func;
    thread->data = data;
    memset(thread->name, 0, sizeof(thread->name));
    if (name) {
        size_t len = strnlen(name, SDL_THREAD_NAME_BOUND - 1);
        memcpy(thread->name, name, len);
    }

    if (pthread_create(&thread->id, nullptr, SDL_RunThread, thread) != 0)
        return nullptr;
    return thread;
}

void SDL_WaitThread(SDL_Thread *thread, int *status)
{
    if (!thread)
        return;
    pthread_join(thread->id, nullptr);
    if (status)
        *status = thread->retval;
}

void SDL_DetachThread(SDL_Thread *thread)
{
    if (!thread)
        return;
    pthread_detach(thread->id);
}

int SDL_SetThreadPriority(SDL_ThreadPriority priority)
{
    pthread_t self = pthread_self();
    struct sched_param sched;
    int policy;
    if (pthread_getschedparam(self, &policy, &sched) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "pthread_getschedparam() failed");
        return -1;
    }

    int min = sched_get_priority_min(policy);
    int max = sched_get_priority_max(policy);
    if (priority == SDL_THREAD_PRIORITY_LOW)
        sched.sched_priority = min;
    else if (priority == SDL_THREAD_PRIORITY_HIGH)
        sched.sched_priority = max;
    else
        sched.sched_priority = min + (max - min) / 2;

    if (pthread_setschedparam(self, policy, &sched) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "pthread_setschedparam() failed");
        return -1;
    }
    return 0;
}

}  // extern "C"
