/*
 * Implements the kind-independent half of the codec handle: most calls forward through the
 * function pointers stored in the handle, while reference count, serial and fake-frame ring are
 * kept here. Fake input is put in the ring under its mutex and leaves through the output dequeues,
 * where a flag sets it apart from real codec output. The order of calls is create, configure,
 * start, then feed and drain. A flush empties the ring and leaves it usable, but a stop aborts it
 * for the rest of the handle's life. Dropping the last reference stops a started codec before
 * deleting it.
 */
#include "android/mediacodec/sdl_amediacodec.h"

#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include "player/sdl/sdl_timer.h"

#include "android/vyx_log.h"

namespace {

// Holds the last serial handed out, not the next one, so the first increment from 0 yields 1.
int32_t g_object_serial = 0;  // atomic

// The acquire load pairs with the release stores on size and abort_request, which lets both be
// read without the mutex.
int32_t load(const volatile int32_t *v)
{
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}

// May be called with or without the mutex. The answer can go from false to true at any moment when
// the mutex is not held, so the operations test again after locking.
bool aborted(SDL_AMediaCodec_FakeFifo *fifo)
{
    return load(&fifo->abort_request) != 0;
}

}  // namespace

extern "C" {

/* ---- fake frame ring ---- */

void SDL_AMediaCodec_FakeFifo_init(SDL_AMediaCodec_FakeFifo *fifo)
{
    // Zeroing gives an empty ring (begin, end and size 0) that is not aborted. Nothing is reported
    // when a mutex or condition cannot be created; the caller has to look at the three pointers,
    // as SDL_AMediaCodec_CreateInternal does.
    memset(fifo, 0, sizeof(*fifo));
    fifo->mutex = SDL_CreateMutex();
    fifo->wakeup_enqueue_cond = SDL_CreateCond();
    fifo->wakeup_dequeue_cond = SDL_CreateCond();
}

void SDL_AMediaCodec_FakeFifo_abort(SDL_AMediaCodec_FakeFifo *fifo)
{
    // Flag and signals are set under the mutex so that a thread between its abort test and its
    // wait cannot miss the wake-up. Both conditions are signalled because a feeder may wait for
    // room and a drainer for data.
    SDL_LockMutex(fifo->mutex);
    __atomic_store_n(&fifo->abort_request, 1, __ATOMIC_RELEASE);
    SDL_CondSignal(fifo->wakeup_enqueue_cond);
    SDL_CondSignal(fifo->wakeup_dequeue_cond);
    SDL_UnlockMutex(fifo->mutex);
}

void SDL_AMediaCodec_FakeFifo_destroy(SDL_AMediaCodec_FakeFifo *fifo)
{
    // Aborting needs the mutex, so it is skipped when the mutex was never created. The abort wakes
    // a waiter but does not wait for it to leave, so other threads must be done with the ring
    // before this is called.
    if (fifo->mutex)
        SDL_AMediaCodec_FakeFifo_abort(fifo);
    SDL_DestroyMutexP(&fifo->mutex);
    SDL_DestroyCondP(&fifo->wakeup_enqueue_cond);
    SDL_DestroyCondP(&fifo->wakeup_dequeue_cond);
    memset(fifo, 0, sizeof(*fifo));
}

// Tells whether there is room and which slot comes next, without reserving it: end moves only when
// the entry is queued. Any negative result means no slot.
ssize_t SDL_AMediaCodec_FakeFifo_dequeueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, int64_t timeoutUs)
{
    if (aborted(fifo))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    ssize_t ret;
    SDL_LockMutex(fifo->mutex);
    // Waits at most once, and the test below decides whatever ended the wait, so an early wake-up
    // with the ring still full gives -1. The time-out is cut to whole milliseconds: 2500 us waits
    // 2 ms, 999 us waits 0.
    if (fifo->size >= SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY && !aborted(fifo))
        SDL_CondWaitTimeout(fifo->wakeup_enqueue_cond, fifo->mutex, (uint32_t)(timeoutUs / 1000));
    ret = fifo->size >= SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY ? -1 : fifo->end;
    SDL_UnlockMutex(fifo->mutex);
    if (aborted(fifo))
        return -1;
    return ret;
}

// The index argument is ignored; the entry goes to the slot at end. A full ring fails at once
// instead of waiting or overwriting the oldest entry.
sdl_amedia_status_t SDL_AMediaCodec_FakeFifo_queueInputBuffer(SDL_AMediaCodec_FakeFifo *fifo, size_t,
                                                              off_t offset, size_t size, uint64_t time,
                                                              uint32_t flags)
{
    if (aborted(fifo))
        return SDL_AMEDIA_ERROR_UNKNOWN;
    sdl_amedia_status_t ret = SDL_AMEDIA_ERROR_UNKNOWN;
    SDL_LockMutex(fifo->mutex);
    // The abort is tested again because it may have come while this thread waited for the mutex.
    if (!aborted(fifo) && fifo->size < SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY) {
        SDL_AMediaCodec_FakeEntry *entry = &fifo->fakes[fifo->end];
        entry->index = fifo->end;
        entry->offset = (int32_t)offset;
        entry->size = (int32_t)size;
        entry->time_us = (int64_t)time;
        entry->flags = flags;
        // Example with five slots: begin 3 and size 2 occupy slots 3 and 4, so end is 0. The new
        // entry goes to slot 0, end becomes 1 and size 3.
        fifo->end = (fifo->end + 1) % SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY;
        // The plain read of size is enough since writers hold the mutex; the store is atomic for
        // the reader in FakeFifo_size, which takes no lock.
        __atomic_store_n(&fifo->size, fifo->size + 1, __ATOMIC_RELEASE);
        SDL_CondSignal(fifo->wakeup_dequeue_cond);
        ret = SDL_AMEDIA_OK;
    }
    SDL_UnlockMutex(fifo->mutex);
    return ret;
}

// Takes the oldest entry, or gives -1 when none arrives in time or the ring is aborted. A positive
// time-out is rounded up to whole milliseconds, so 1500 us gives a budget of 2 ms rather than 1.
ssize_t SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(SDL_AMediaCodec_FakeFifo *fifo,
                                                     SDL_AMediaCodecBufferInfo *info, int64_t timeoutUs)
{
    if (aborted(fifo))
        return -1;
    ssize_t ret = -1;
    // Signed division: a negative time-out waits without limit.
    const int64_t budget_ms = (timeoutUs + 999) / 1000;
    // Taken before the lock, so time spent waiting for the mutex counts against the budget.
    const uint64_t start = SDL_GetTickHR();
    SDL_LockMutex(fifo->mutex);
    while (!aborted(fifo)) {
        // Data is looked for before the time is, so a time-out of 0 still takes an entry that is
        // already there.
        if (fifo->size > 0) {
            SDL_AMediaCodec_FakeEntry *entry = &fifo->fakes[fifo->begin];
            info->offset = entry->offset;
            info->size = entry->size;
            info->presentationTimeUs = entry->time_us;
            // The returned index is a ring slot from 0 to 4 and can equal a real output buffer's
            // index. This flag is what tells them apart, so callers must test it before treating
            // the index as a codec buffer.
            info->flags = entry->flags | AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME;
            ret = (ssize_t)entry->index;
            fifo->begin = (fifo->begin + 1) % SDL_AMEDIACODEC_FAKE_FIFO_CAPACITY;
            __atomic_store_n(&fifo->size, fifo->size - 1, __ATOMIC_RELEASE);
            SDL_CondSignal(fifo->wakeup_enqueue_cond);
            break;
        }
        if (budget_ms < 0) {
            SDL_CondWait(fifo->wakeup_dequeue_cond, fifo->mutex);
            continue;
        }
        const uint64_t now = SDL_GetTickHR();
        if (now < start)
            break;  // the clock went backwards
        // Measuring from the start keeps repeated wake-ups from stretching the wait: with a budget
        // of 40 ms and a wake-up without data after 15 ms, the next wait is 25 ms.
        const uint64_t used = now - start;
        if (used >= (uint64_t)budget_ms)
            break;
        SDL_CondWaitTimeout(fifo->wakeup_dequeue_cond, fifo->mutex, (uint32_t)((uint64_t)budget_ms - used));
    }
    SDL_UnlockMutex(fifo->mutex);
    // An abort wins even over an entry just taken out: that entry is dropped and the caller gets
    // -1.
    if (aborted(fifo))
        return -1;
    return ret;
}

// Discards the waiting entries by resetting the positions; the old contents stay in the slots
// until overwritten. An aborted ring is left as it is.
void SDL_AMediaCodec_FakeFifo_flush(SDL_AMediaCodec_FakeFifo *fifo)
{
    if (aborted(fifo))
        return;
    SDL_LockMutex(fifo->mutex);
    fifo->begin = 0;
    fifo->end = 0;
    __atomic_store_n(&fifo->size, 0, __ATOMIC_RELEASE);
    SDL_UnlockMutex(fifo->mutex);
}

// A snapshot without the lock: it may be out of date on return, so use it only as a quick test
// before a dequeue that checks again under the mutex.
int SDL_AMediaCodec_FakeFifo_size(SDL_AMediaCodec_FakeFifo *fifo)
{
    return load(&fifo->size);
}

/* ---- the codec handle ---- */

SDL_AMediaCodec *SDL_AMediaCodec_CreateInternal(size_t opaque_size)
{
    // Zeroed memory means a reference count of 0, serial 0, not configured, not started and no
    // operations set. The kind has to fill in the function pointers, and the first owner's
    // reference has to be added separately.
    SDL_AMediaCodec *acodec = (SDL_AMediaCodec *)calloc(1, sizeof(SDL_AMediaCodec));
    if (!acodec)
        return nullptr;
    // A size of 0 still allocates one byte, because calloc(1, 0) may return null and would look
    // like a failure.
    acodec->opaque = (SDL_AMediaCodec_Opaque *)calloc(1, opaque_size ? opaque_size : 1);
    if (!acodec->opaque) {
        free(acodec);
        return nullptr;
    }
    SDL_AMediaCodec_FakeFifo_init(&acodec->fake_fifo);
    SDL_AMediaCodec_FakeFifo *fifo = &acodec->fake_fifo;
    if (!fifo->mutex || !fifo->wakeup_enqueue_cond || !fifo->wakeup_dequeue_cond) {
        SDL_AMediaCodec_FakeFifo_destroy(fifo);
        free(acodec->opaque);
        free(acodec);
        return nullptr;
    }
    return acodec;
}

// Frees memory only: it neither stops the codec nor calls func_delete, and the private block goes
// with a plain free. Whatever that block refers to must be released beforehand.
void SDL_AMediaCodec_FreeInternal(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return;
    SDL_AMediaCodec_FakeFifo_destroy(&acodec->fake_fifo);
    free(acodec->opaque);
    memset(acodec, 0, sizeof(*acodec));
    free(acodec);
}

int32_t SDL_AMediaCodec_create_object_serial(void)
{
    // Counting in unsigned arithmetic makes the wrap well defined. After 0xFFFFFFFF the first
    // increment gives 0, which is skipped, and the second gives 1. Serials past 0x7FFFFFFF come
    // out negative, so compare them for equality only.
    int32_t serial = (int32_t)__atomic_add_fetch((uint32_t *)&g_object_serial, 1u, __ATOMIC_SEQ_CST);
    if (serial == 0)
        serial = (int32_t)__atomic_add_fetch((uint32_t *)&g_object_serial, 1u, __ATOMIC_SEQ_CST);
    return serial;
}

void SDL_AMediaCodec_set_object_serial_counter(uint32_t last)
{
    __atomic_store_n((uint32_t *)&g_object_serial, last, __ATOMIC_SEQ_CST);
}

// The caller must already be sure the codec is alive, for example through a reference held
// elsewhere; a count that has reached 0 cannot be revived, as deletion follows at once.
int32_t SDL_AMediaCodec_increaseReference(SDL_AMediaCodec *acodec)
{
    int32_t ref = __atomic_add_fetch(&acodec->ref_count, 1, __ATOMIC_ACQ_REL);
    ALOGD("%s(): ref=%d\n", "SDL_AMediaCodec_increaseReference", ref);
    return ref;
}

void SDL_AMediaCodec_decreaseReference(SDL_AMediaCodec *acodec)
{
    if (!acodec)
        return;
    // Exactly one thread sees the count reach 0, and the acquire-release order lets it see what
    // other holders wrote before letting go.
    int32_t ref = __atomic_sub_fetch(&acodec->ref_count, 1, __ATOMIC_ACQ_REL);
    ALOGD("%s(): ref=%d\n", "SDL_AMediaCodec_decreaseReference", ref);
    if (ref == 0) {
        if (SDL_AMediaCodec_isStarted(acodec))
            SDL_AMediaCodec_stop(acodec);
        SDL_AMediaCodec_delete(acodec);
    }
}

// Clears the caller's pointer even when other references remain, so this holder cannot use or
// release the codec again through it.
void SDL_AMediaCodec_decreaseReferenceP(SDL_AMediaCodec **acodec)
{
    if (!acodec)
        return;
    SDL_AMediaCodec_decreaseReference(*acodec);
    *acodec = nullptr;
}

// Freeing the handle is left to the kind's func_delete; nothing is freed here.
sdl_amedia_status_t SDL_AMediaCodec_delete(SDL_AMediaCodec *acodec)
{
    if (!acodec || !acodec->func_delete)
        return SDL_AMEDIA_OK;
    return acodec->func_delete(acodec);
}

sdl_amedia_status_t SDL_AMediaCodec_deleteP(SDL_AMediaCodec **acodec)
{
    if (!acodec)
        return SDL_AMEDIA_OK;
    sdl_amedia_status_t ret = SDL_AMediaCodec_delete(*acodec);
    *acodec = nullptr;
    return ret;
}

sdl_amedia_status_t SDL_AMediaCodec_configure(SDL_AMediaCodec *acodec, const SDL_AMediaFormat *format,
                                              void *surface, void *crypto, uint32_t flags)
{
    // No kind configures without a JNI environment; a kind that does is
    // asked, anything else fails.
    if (!acodec || !acodec->func_configure)
        return SDL_AMEDIA_ERROR_UNKNOWN;
    sdl_amedia_status_t ret = acodec->func_configure(acodec, format, surface, crypto, flags);
    // Set even when the kind reports failure, so callers must go by the returned status and not by
    // isConfigured.
    acodec->is_configured = true;
    acodec->is_started = false;
    return ret;
}

sdl_amedia_status_t SDL_AMediaCodec_configure_surface(JNIEnv *env, SDL_AMediaCodec *acodec,
                                                      const SDL_AMediaFormat *format, jobject android_surface,
                                                      void *crypto, uint32_t flags)
{
    sdl_amedia_status_t ret = acodec->func_configure_surface(env, acodec, format, android_surface, crypto, flags);
    acodec->is_configured = true;
    acodec->is_started = false;
    return ret;
}

sdl_amedia_status_t SDL_AMediaCodec_start(SDL_AMediaCodec *acodec)
{
    sdl_amedia_status_t ret = acodec->func_start(acodec);
    // A failed start leaves the flag as it was, so after a fresh configure the last release will
    // not try to stop the codec.
    if (ret == SDL_AMEDIA_OK)
        acodec->is_started = true;
    return ret;
}

sdl_amedia_status_t SDL_AMediaCodec_stop(SDL_AMediaCodec *acodec)
{
    // The flag is cleared and the ring aborted before the kind is asked, so both hold even if its
    // stop fails, and a thread waiting in the ring is woken first. Starting the same handle again
    // does not revive the ring.
    acodec->is_started = false;
    SDL_AMediaCodec_FakeFifo_abort(&acodec->fake_fifo);
    return acodec->func_stop(acodec);
}

sdl_amedia_status_t SDL_AMediaCodec_flush(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&acodec->fake_fifo);
    return acodec->func_flush(acodec);
}

bool SDL_AMediaCodec_isConfigured(SDL_AMediaCodec *acodec)
{
    return acodec->is_configured;
}

bool SDL_AMediaCodec_isStarted(SDL_AMediaCodec *acodec)
{
    return acodec->is_started;
}

// Like the other plain forwards below, this tests neither the codec nor the function pointer, so a
// kind must supply the operation. Only delete, configure, getOutputFormat and getOutputBuffer may
// be left unset.
ssize_t SDL_AMediaCodec_writeInputData(SDL_AMediaCodec *acodec, size_t idx, const uint8_t *data, size_t size)
{
    return acodec->func_writeInputData(acodec, idx, data, size);
}

ssize_t SDL_AMediaCodec_dequeueInputBuffer(SDL_AMediaCodec *acodec, int64_t timeoutUs)
{
    return acodec->func_dequeueInputBuffer(acodec, timeoutUs);
}

sdl_amedia_status_t SDL_AMediaCodec_queueInputBuffer(SDL_AMediaCodec *acodec, size_t idx, off_t offset,
                                                     size_t size, uint64_t time, uint32_t flags)
{
    if (flags & AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME)
        return SDL_AMediaCodec_FakeFifo_queueInputBuffer(&acodec->fake_fifo, idx, offset, size, time, flags);
    return acodec->func_queueInputBuffer(acodec, idx, offset, size, time, flags);
}

// Asks the kind only and does not look into the ring; SDL_AMediaCodecFake_dequeueOutputBuffer is
// the call that serves both.
ssize_t SDL_AMediaCodec_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                            int64_t timeoutUs)
{
    return acodec->func_dequeueOutputBuffer(acodec, info, timeoutUs);
}

SDL_AMediaFormat *SDL_AMediaCodec_getOutputFormat(SDL_AMediaCodec *acodec)
{
    if (!acodec->func_getOutputFormat)
        return nullptr;
    return acodec->func_getOutputFormat(acodec);
}

sdl_amedia_status_t SDL_AMediaCodec_releaseOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, bool render)
{
    return acodec->func_releaseOutputBuffer(acodec, idx, render);
}

uint8_t *SDL_AMediaCodec_getOutputBuffer(SDL_AMediaCodec *acodec, size_t idx, size_t *out_size)
{
    // Cleared first so that the caller reads a size of 0, not a stale value, when the kind has no
    // such operation.
    if (out_size)
        *out_size = 0;
    if (!acodec->func_getOutputBuffer)
        return nullptr;
    return acodec->func_getOutputBuffer(acodec, idx, out_size);
}

bool SDL_AMediaCodec_isInputBuffersValid(SDL_AMediaCodec *acodec)
{
    return acodec->func_isInputBuffersValid(acodec);
}

// A null codec reads as 0, which create_object_serial never hands out, so it matches no serial
// obtained there.
int32_t SDL_AMediaCodec_getSerial(SDL_AMediaCodec *acodec)
{
    return acodec ? __atomic_load_n(&acodec->object_serial, __ATOMIC_ACQUIRE) : 0;
}

void SDL_AMediaCodec_setSerial(SDL_AMediaCodec *acodec, int32_t serial)
{
    __atomic_store_n(&acodec->object_serial, serial, __ATOMIC_RELEASE);
}

// A holder of an output buffer keeps the serial from when it got the buffer and compares it here
// before giving the buffer back. A null codec never matches, not even serial 0.
bool SDL_AMediaCodec_isSameSerial(SDL_AMediaCodec *acodec, int32_t acodec_serial)
{
    return acodec && SDL_AMediaCodec_getSerial(acodec) == acodec_serial;
}

// Ends the ring alone, for good; the codec itself keeps running and is_started does not change.
void SDL_AMediaCodecFake_abort(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_abort(&acodec->fake_fifo);
}

void SDL_AMediaCodecFake_flushFakeFrames(SDL_AMediaCodec *acodec)
{
    SDL_AMediaCodec_FakeFifo_flush(&acodec->fake_fifo);
}

// Goes to the ring whatever the flags say, unlike queueInputBuffer, which needs the fake-frame
// flag. The entry still comes out flagged, as the dequeue adds it.
sdl_amedia_status_t SDL_AMediaCodecFake_queueFakeFrame(SDL_AMediaCodec *acodec, size_t idx, off_t offset,
                                                       size_t size, uint64_t time, uint32_t flags)
{
    return SDL_AMediaCodec_FakeFifo_queueInputBuffer(&acodec->fake_fifo, idx, offset, size, time, flags);
}

ssize_t SDL_AMediaCodecFake_dequeueOutputBuffer(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info,
                                                int64_t timeoutUs)
{
    // Waiting fake frames go ahead of real output. The unlocked size is only a hint: if a flush or
    // abort gets in between, the dequeue gives -1 and the kind is asked instead.
    if (SDL_AMediaCodec_FakeFifo_size(&acodec->fake_fifo) > 0) {
        ssize_t ret = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec->fake_fifo, info, 0);
        if (ret >= 0)
            return ret;
    }
    return acodec->func_dequeueOutputBuffer(acodec, info, timeoutUs);
}

// Never waits and never touches the kind; -1 means no fake frame is ready.
ssize_t SDL_AMediaCodecFake_dequeueFakeFrameOnly(SDL_AMediaCodec *acodec, SDL_AMediaCodecBufferInfo *info)
{
    if (SDL_AMediaCodec_FakeFifo_size(&acodec->fake_fifo) > 0) {
        ssize_t ret = SDL_AMediaCodec_FakeFifo_dequeueOutputBuffer(&acodec->fake_fifo, info, 0);
        if (ret >= 0)
            return ret;
    }
    return -1;
}

const char *SDL_AMediaCodec_getColorFormatName(int colorFormat)
{
    static const char *const standard[] = {
        "Format12bitRGB444", "Format16bitARGB4444", "Format16bitARGB1555", "Format16bitRGB565",
        "Format16bitBGR565", "Format18bitRGB666", "Format18bitARGB1665", "Format19bitARGB1666",
        "Format24bitRGB888", "Format24bitBGR888", "Format24bitARGB1887", "Format25bitARGB1888",
        "Format32bitBGRA8888", "Format32bitARGB8888", "FormatYUV411Planar", "FormatYUV411PackedPlanar",
        "FormatYUV420Planar", "FormatYUV420PackedPlanar", "FormatYUV420SemiPlanar", "FormatYUV422Planar",
        "FormatYUV422PackedPlanar", "FormatYUV422SemiPlanar", "FormatYCbYCr", "FormatYCrYCb",
        "FormatCbYCrY", "FormatCrYCbY", "FormatYUV444Interleaved", "FormatRawBayer8bit",
        "FormatRawBayer10bit", "FormatRawBayer8bitcompressed", "FormatL2", "FormatL4", "FormatL8",
        "FormatL16", "FormatL24", "FormatL32", "FormatYUV420PackedSemiPlanar",
        "FormatYUV422PackedSemiPlanar", "Format18BitBGR666", "Format24BitARGB6666", "Format24BitABGR6666",
    };
    // The table is indexed by number minus 3, so an entry added or lost would shift every later
    // name. Example: 19 reads index 16, "FormatYUV420Planar".
    static_assert(sizeof(standard) / sizeof(standard[0]) == 43 - 3 + 1, "formats 3 to 43");
    if (colorFormat == 1 || colorFormat == 2)
        return "Format8bitRGB332";
    if (colorFormat >= 3 && colorFormat <= 43)
        return standard[colorFormat - 3];
    switch ((uint32_t)colorFormat) {
    case 0x7F000001: return "SEC_FormatNV12TPhysicalAddress";
    case 0x7F000002: return "SEC_FormatNV12LPhysicalAddress";
    case 0x7F000003: return "SEC_FormatNV12LVirtualAddress";
    case 0x7F000010: return "SEC_FormatNV21LPhysicalAddress";
    case 0x7F000011: return "SEC_FormatNV21Linear";
    case 0x7F000100: return "TI_FormatYUV420PackedSemiPlanar";
    case 0x7F000789: return "FormatSurface";
    case 0x7F420888: return "FormatYUV420Flexible";
    case 0x7FA00E00: return "INTEL_FormatYUV420PackedSemiPlanar";
    case 0x7FA00F00: return "INTEL_FormatYUV420PackedSemiPlanar_Tiled";
    case 0x7FA30C00: return "QCOM_FormatYVU420SemiPlanar";
    case 0x7FA30C01: return "QCOM_FormatYVU420PackedSemiPlanar32m4ka";
    case 0x7FA30C02: return "QCOM_FormatYUV420PackedSemiPlanar16m2ka";
    case 0x7FA30C03: return "QCOM_FormatYUV420PackedSemiPlanar64x32Tile2m8ka";
    case 0x7FA30C04: return "QCOM_FORMATYUV420PackedSemiPlanar32m";
    case 0x7FA30C05: return "QCOM_FORMATYUV420PackedSemiPlanar32mMultiView";
    case 0x7FC00002: return "SEC_FormatNV12Tiled";
    default: return "FormatUnknown";
    }
}

}  // extern "C"
