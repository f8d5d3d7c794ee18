// Fixed-size thread pool over a growing ring of tasks.
//
// Everything in the pool record is guarded by its mutex; workers run the
// tasks without holding it.
#include "player/vyx_utils.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Stored by value in the ring. The pool hands both arguments to the function and never frees them,
// so whoever queues a task must arrange for their release.
struct Task {
    VyxThreadPoolFunc function;
    void *argument;
    void *argument2;
};

// kRunning must stay 0: the pool record comes from calloc, and vyx_threadpool_create does not set
// shutdown itself.
enum ShutdownMode { kRunning = 0, kImmediate = VYX_THREADPOOL_IMMEDIATE, kGraceful = VYX_THREADPOOL_GRACEFUL };

}  // namespace

struct VyxThreadPool {
    pthread_mutex_t lock;
    pthread_cond_t notify;
    pthread_t *threads;
    Task *queue;
    int thread_count;  // threads successfully created
    int queue_size;    // ring capacity
    int head;          // next task to run
    int tail;          // next free slot
    int count;         // queued tasks
    int shutdown;      // ShutdownMode
    int started;       // workers that have not ended yet
};

namespace {

// Each worker alternates between taking one task under the lock and running it unlocked, which
// lets tasks run in parallel and lets a task call vyx_threadpool_add without deadlocking.
void *worker_main(void *opaque)
{
    auto *pool = static_cast<VyxThreadPool *>(opaque);
    pthread_mutex_lock(&pool->lock);
    for (;;) {
        // The test is repeated after each wait, since a wakeup may be spurious or another worker
        // may already have taken the task.
        while (pool->count == 0 && pool->shutdown == kRunning)
            pthread_cond_wait(&pool->notify, &pool->lock);
        // With 3 tasks queued, immediate mode leaves at once and drops them, while graceful mode
        // goes on until count reaches 0.
        if (pool->shutdown == kImmediate || (pool->shutdown == kGraceful && pool->count == 0))
            break;

        // The task is copied out while the lock is held; once it is released, an add may overwrite
        // this slot or grow_queue may free the whole ring.
        Task task = pool->queue[pool->head];
        pool->head = (pool->head + 1) % pool->queue_size;
        pool->count--;

        pthread_mutex_unlock(&pool->lock);
        task.function(task.argument, task.argument2);
        pthread_mutex_lock(&pool->lock);
    }
    pool->started--;
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

// Doubles the ring (up to the maximum), laying the queued tasks out from
// slot 0 in their order. Called with the lock held. On allocation failure
// the ring stays as it is.
void grow_queue(VyxThreadPool *pool)
{
    int new_size = pool->queue_size * 2;
    if (new_size > VYX_THREADPOOL_MAX_QUEUE)
        new_size = VYX_THREADPOOL_MAX_QUEUE;
    if (new_size <= pool->queue_size)
        return;
    auto *ring = static_cast<Task *>(malloc(sizeof(Task) * static_cast<size_t>(new_size)));
    if (!ring)
        return;
    // Example: with capacity 4, head 2 and count 3, the tasks sit in slots 2, 3 and 0 and move to
    // slots 0, 1 and 2 of a ring of 8, leaving head 0 and tail 3.
    for (int i = 0; i < pool->count; i++)
        ring[i] = pool->queue[(pool->head + i) % pool->queue_size];
    free(pool->queue);
    pool->queue = ring;
    pool->queue_size = new_size;
    pool->head = 0;
    pool->tail = pool->count;
}

}  // namespace

extern "C" int vyx_threadpool_free(VyxThreadPool *pool)
{
    if (!pool)
        return VYX_THREADPOOL_INVALID;
    pthread_mutex_lock(&pool->lock);
    const bool running = pool->started > 0;
    pthread_mutex_unlock(&pool->lock);
    if (running)
        return VYX_THREADPOOL_INVALID;
    free(pool->threads);
    free(pool->queue);
    pthread_mutex_destroy(&pool->lock);
    pthread_cond_destroy(&pool->notify);
    free(pool);
    return 0;
}

extern "C" VyxThreadPool *vyx_threadpool_create(int thread_count, int queue_size, int flags)
{
    if (thread_count <= 0 || thread_count > VYX_THREADPOOL_MAX_THREADS ||
        queue_size <= 0 || queue_size > VYX_THREADPOOL_MAX_QUEUE)
        return nullptr;

    auto *pool = static_cast<VyxThreadPool *>(calloc(1, sizeof(VyxThreadPool)));
    if (!pool)
        return nullptr;
    pool->queue_size = queue_size;
    pool->threads = static_cast<pthread_t *>(calloc(static_cast<size_t>(thread_count), sizeof(pthread_t)));
    pool->queue = static_cast<Task *>(calloc(static_cast<size_t>(queue_size), sizeof(Task)));
    if (!pool->threads || !pool->queue) {
        free(pool->threads);
        free(pool->queue);
        free(pool);
        return nullptr;
    }
    if (pthread_mutex_init(&pool->lock, nullptr) != 0) {
        free(pool->threads);
        free(pool->queue);
        free(pool);
        return nullptr;
    }
    if (pthread_cond_init(&pool->notify, nullptr) != 0) {
        pthread_mutex_destroy(&pool->lock);
        free(pool->threads);
        free(pool->queue);
        free(pool);
        return nullptr;
    }

    for (int i = 0; i < thread_count; i++) {
        // Count the worker before it runs, so that its decrement at the end
        // can never come first.
        pthread_mutex_lock(&pool->lock);
        pool->started++;
        pthread_mutex_unlock(&pool->lock);
        if (pthread_create(&pool->threads[i], nullptr, worker_main, pool) != 0) {
            pthread_mutex_lock(&pool->lock);
            pool->started--;
            pthread_mutex_unlock(&pool->lock);
            // Joins just the workers counted in thread_count, so the slot whose pthread_create
            // failed is not touched, and then frees the pool.
            vyx_threadpool_destroy(pool, VYX_THREADPOOL_IMMEDIATE);
            return nullptr;
        }
        pool->thread_count++;
    }
    return pool;
}

extern "C" int vyx_threadpool_add(VyxThreadPool *pool, VyxThreadPoolFunc function,
                                  void *argument, void *argument2, int flags)
{
    if (!pool || !function)
        return VYX_THREADPOOL_INVALID;
    if (pthread_mutex_lock(&pool->lock) != 0)
        return VYX_THREADPOOL_LOCK_FAILURE;

    int err = 0;
    // Fullness is tested before shutdown, so a pool that is both full and shutting down answers
    // QUEUE_FULL. The ring fills up only at the maximum size or after grow_queue could not
    // allocate.
    if (pool->count >= VYX_THREADPOOL_MAX_QUEUE || pool->count >= pool->queue_size) {
        err = VYX_THREADPOOL_QUEUE_FULL;
    } else if (pool->shutdown != kRunning) {
        err = VYX_THREADPOOL_SHUTDOWN;
    } else {
        // Grow while one free slot is left, before that slot is used.
        if (pool->count + 1 == pool->queue_size)
            grow_queue(pool);
        pool->queue[pool->tail] = Task{function, argument, argument2};
        pool->tail = (pool->tail + 1) % pool->queue_size;
        pool->count++;
        pthread_cond_signal(&pool->notify);
    }

    if (pthread_mutex_unlock(&pool->lock) != 0 && err == 0)
        err = VYX_THREADPOOL_LOCK_FAILURE;
    return err;
}

extern "C" int vyx_threadpool_destroy(VyxThreadPool *pool, int mode)
{
    if (!pool)
        return VYX_THREADPOOL_INVALID;
    if (pthread_mutex_lock(&pool->lock) != 0)
        return VYX_THREADPOOL_LOCK_FAILURE;
    if (pool->shutdown != kRunning) {
        pthread_mutex_unlock(&pool->lock);
        return VYX_THREADPOOL_SHUTDOWN;
    }
    // Because the mode is set under the lock, a worker either sees it in its wait test or is
    // already waiting when the broadcast comes; a signal would wake too few.
    pool->shutdown = (mode == VYX_THREADPOOL_GRACEFUL) ? kGraceful : kImmediate;
    pthread_cond_broadcast(&pool->notify);
    pthread_mutex_unlock(&pool->lock);

    int err = 0;
    // A worker in the middle of a task finishes it before it can be joined, in immediate mode too,
    // so this call can block for as long as that task runs.
    for (int i = 0; i < pool->thread_count; i++) {
        if (pthread_join(pool->threads[i], nullptr) != 0)
            err = VYX_THREADPOOL_THREAD_FAILURE;
    }
    // Joined workers have all lowered started, so the check in vyx_threadpool_free passes. The
    // caller's pointer is dead after a result of 0.
    if (err == 0)
        vyx_threadpool_free(pool);
    return err;
}
