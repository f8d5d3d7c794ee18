// Byte ring buffer with the behaviour of FFmpeg's av_fifo_*, on the plain
// heap. rndx and wndx are running totals modulo 2^32; their difference is
// the number of bytes held.
#include "player/vyx_utils.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>

namespace {

// Blocks above INT_MAX are refused, as FFmpeg's allocator does.
void *alloc_bytes(size_t size)
{
    if (size > static_cast<size_t>(INT_MAX))
        return nullptr;
    // A request for 0 bytes still gets a block, so null means failure and nothing else.
    return malloc(size ? size : 1);
}

// Takes ownership of buffer and frees it when the record cannot be allocated. A null buffer passes
// straight through, so callers need not test their allocation.
VyxAVFifoBuffer *fifo_with_buffer(void *buffer, size_t size)
{
    if (!buffer)
        return nullptr;
    auto *f = static_cast<VyxAVFifoBuffer *>(calloc(1, sizeof(VyxAVFifoBuffer)));
    if (!f) {
        free(buffer);
        return nullptr;
    }
    f->buffer = static_cast<uint8_t *>(buffer);
    f->end = f->buffer + size;
    vyx_av_fifo_reset(f);
    return f;
}

// The cast cannot overflow because alloc_bytes refuses sizes above INT_MAX.
inline int capacity(const VyxAVFifoBuffer *f) { return static_cast<int>(f->end - f->buffer); }

}  // namespace

extern "C" VyxAVFifoBuffer *vyx_av_fifo_alloc(unsigned int size)
{
    return fifo_with_buffer(alloc_bytes(size), size);
}

extern "C" VyxAVFifoBuffer *vyx_av_fifo_alloc_array(size_t nmemb, size_t size)
{
    // Dividing detects a product that would wrap size_t; testing size first avoids a division by
    // zero.
    if (size && nmemb > SIZE_MAX / size)
        return nullptr;
    return fifo_with_buffer(alloc_bytes(nmemb * size), nmemb * size);
}

extern "C" void vyx_av_fifo_free(VyxAVFifoBuffer *f)
{
    if (f) {
        free(f->buffer);
        free(f);
    }
}

extern "C" void vyx_av_fifo_freep(VyxAVFifoBuffer **f)
{
    if (f) {
        vyx_av_fifo_free(*f);
        *f = nullptr;
    }
}

extern "C" void vyx_av_fifo_reset(VyxAVFifoBuffer *f)
{
    f->wptr = f->rptr = f->buffer;
    f->wndx = f->rndx = 0;
}

extern "C" int vyx_av_fifo_size(const VyxAVFifoBuffer *f)
{
    // Unsigned subtraction survives the wrap: wndx 5 and rndx 4294967291 give 10. The totals also
    // tell a full buffer from an empty one, where wptr equals rptr in both cases.
    return static_cast<int>(f->wndx - f->rndx);
}

extern "C" int vyx_av_fifo_space(const VyxAVFifoBuffer *f)
{
    return capacity(f) - vyx_av_fifo_size(f);
}

// Grows and never shrinks. If allocation fails, f keeps its buffer and contents.
extern "C" int vyx_av_fifo_realloc2(VyxAVFifoBuffer *f, unsigned int new_size)
{
    unsigned int old_size = static_cast<unsigned int>(capacity(f));
    if (old_size >= new_size)
        return 0;

    // Move the held bytes to the start of a new buffer.
    int len = vyx_av_fifo_size(f);
    VyxAVFifoBuffer *f2 = vyx_av_fifo_alloc(new_size);
    if (!f2)
        return AVERROR(ENOMEM);
    vyx_av_fifo_generic_read(f, f2->buffer, len, nullptr);
    // No wrap is needed: len is at most the old capacity, which is below new_size.
    f2->wptr += len;
    f2->wndx += len;
    free(f->buffer);
    *f = *f2;
    // The record was copied into f, which now owns the new buffer, so just the temporary shell
    // goes. The caller's pointer to f stays valid.
    free(f2);
    return 0;
}

// size is the room wanted beyond the bytes held. With capacity 100 and 60 held, asking for 30
// changes nothing, while 50 needs 110 and doubles the capacity to 200.
extern "C" int vyx_av_fifo_grow(VyxAVFifoBuffer *f, unsigned int size)
{
    unsigned int old_size = static_cast<unsigned int>(capacity(f));
    unsigned int held = static_cast<unsigned int>(vyx_av_fifo_size(f));
    if (size + held < size)
        return AVERROR(EINVAL);
    size += held;
    if (old_size < size)
        return vyx_av_fifo_realloc2(f, std::max(size, 2 * old_size));
    return 0;
}

// src is not const: it may be the state of func (a pointer or a counter).
extern "C" int vyx_av_fifo_generic_write(VyxAVFifoBuffer *f, void *src, int size,
                                         int (*func)(void *, void *, int))
{
    // Free space is not checked here: the caller keeps size within vyx_av_fifo_space, or unread
    // bytes are overwritten. The result is less than size when func stops early.
    const int total = size;
    uint32_t wndx = f->wndx;
    uint8_t *wptr = f->wptr;

    do {
        // One pass reaches at most the buffer's end. With capacity 8, writing 5 bytes from index 6
        // stores 2 there and 3 at the start.
        int len = static_cast<int>(std::min<ptrdiff_t>(f->end - wptr, size));
        if (func) {
            // func may deliver fewer bytes than offered and is asked again for the rest; zero or
            // less ends the write. src is handed over unchanged each time.
            len = func(src, wptr, len);
            if (len <= 0)
                break;
        } else {
            if (len > 0)
                memcpy(wptr, src, len);
            src = static_cast<uint8_t *>(src) + len;
        }
        wptr += len;
        if (wptr >= f->end)
            wptr = f->buffer;
        wndx += len;
        size -= len;
    } while (size > 0);

    // The positions are stored after the loop, so func sees the old totals in f while it runs.
    f->wndx = wndx;
    f->wptr = wptr;
    return total - size;
}

namespace {

// Copies buf_size bytes starting at rptr, wrapping at the end of the buffer.
void copy_out(const VyxAVFifoBuffer *f, uint8_t *rptr, void *dest, int buf_size,
              void (*func)(void *, void *, int))
{
    // Works on its own copy of the read position, so the peeks leave the bytes in the buffer. func
    // must take the whole chunk, as it has no way to report less.
    do {
        if (rptr >= f->end)
            rptr -= f->end - f->buffer;
        int len = static_cast<int>(std::min<ptrdiff_t>(f->end - rptr, buf_size));
        if (func) {
            func(dest, rptr, len);
        } else {
            if (len > 0)
                memcpy(dest, rptr, len);
            dest = static_cast<uint8_t *>(dest) + len;
        }
        rptr += len;
        buf_size -= len;
    } while (buf_size > 0);
}

}  // namespace

extern "C" int vyx_av_fifo_generic_peek_at(VyxAVFifoBuffer *f, void *dest, int offset,
                                           int buf_size, void (*func)(void *, void *, int))
{
    // The caller keeps offset + buf_size within the bytes held.
    uint8_t *rptr = f->rptr;
    // With capacity 10 and rptr at index 7, offset 5 passes the 3 bytes left before the end and
    // lands at index 2. One combined step avoids forming a pointer beyond the end.
    if (offset >= f->end - rptr)
        rptr += offset - (f->end - f->buffer);
    else
        rptr += offset;
    if (buf_size > 0)
        copy_out(f, rptr, dest, buf_size, func);
    return 0;
}

extern "C" int vyx_av_fifo_generic_peek(VyxAVFifoBuffer *f, void *dest, int buf_size,
                                        void (*func)(void *, void *, int))
{
    // With buf_size 0 the loop still runs once and calls func with length 0, unlike the peek with
    // an offset.
    copy_out(f, f->rptr, dest, buf_size, func);
    return 0;
}

extern "C" int vyx_av_fifo_generic_read(VyxAVFifoBuffer *f, void *dest, int buf_size,
                                        void (*func)(void *, void *, int))
{
    do {
        int len = static_cast<int>(std::min<ptrdiff_t>(f->end - f->rptr, buf_size));
        if (func) {
            func(dest, f->rptr, len);
        } else {
            if (len > 0)
                memcpy(dest, f->rptr, len);
            dest = static_cast<uint8_t *>(dest) + len;
        }
        // Drains chunk by chunk, which also wraps rptr for the next pass. The caller must not ask
        // for more than is held.
        vyx_av_fifo_drain(f, len);
        buf_size -= len;
    } while (buf_size > 0);
    return 0;
}

// Subtracts the capacity at most once, so size must not exceed the bytes held; more would also
// push rndx past wndx.
extern "C" void vyx_av_fifo_drain(VyxAVFifoBuffer *f, int size)
{
    f->rptr += size;
    if (f->rptr >= f->end)
        f->rptr -= f->end - f->buffer;
    f->rndx += size;
}
