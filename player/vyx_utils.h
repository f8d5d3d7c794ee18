/*
 * Small utilities of the player: the process-wide registries (own media
 * modules, data-output callbacks), a dictionary laid out like FFmpeg's,
 * a prefix test, a fixed-size thread pool, an AVL tree, a byte FIFO and an
 * ordered map from 64-bit keys to pointers.
 *
 * Everything here allocates with the plain heap allocator (malloc/free or
 * new/delete), never with av_malloc. Usable from C and C++.
 */
#ifndef MORVU_PLAYER_VYX_UTILS_H
#define MORVU_PLAYER_VYX_UTILS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Registries                                                          */

/*
 * Registers the media framework's formats and the player's own modules.
 * Only the first call in the process does anything (it logs the module
 * banner); later and concurrent calls return at once.
 */
void vyxav_register_all(void);

/*
 * Data-output callbacks. The audio output hands every chunk of PCM it has
 * just played to the audio callback; in multi-player mode the display hands
 * every picture (first plane, pitch x height bytes) to the video callback.
 * `opaque` is the player's host opaque. They answer 0, or -1 on bad input.
 */
typedef int (*VyxAudioOutputCallback)(void *opaque, int channels, int sample_rate,
                                      uint8_t *pcm, int length);
typedef int (*VyxVideoOutputCallback)(void *opaque, int width, int height, int pitch,
                                      uint8_t *pixels, int length);

/* Registration replaces the previous pointer; both are null until set. */
void vyxav_register_audio_output_callback(VyxAudioOutputCallback callback);
VyxAudioOutputCallback vyxav_get_audio_output_callback(void);
void vyxav_register_video_output_callback(VyxVideoOutputCallback callback);
VyxVideoOutputCallback vyxav_get_video_output_callback(void);

/* ------------------------------------------------------------------ */
/* Dictionary                                                          */

/* Flag values are those of FFmpeg's AV_DICT_* flags. */
#define VYX_AV_DICT_MATCH_CASE      1
#define VYX_AV_DICT_IGNORE_SUFFIX   2
#define VYX_AV_DICT_DONT_STRDUP_KEY 4
#define VYX_AV_DICT_DONT_STRDUP_VAL 8
#define VYX_AV_DICT_DONT_OVERWRITE  16
#define VYX_AV_DICT_APPEND          32
#define VYX_AV_DICT_MULTIKEY        64

typedef struct VyxAVDictionaryEntry {
    char *key;
    char *value;
} VyxAVDictionaryEntry;

/*
 * Same layout as FFmpeg's AVDictionary, so vyx_av_dict_get and
 * vyx_av_dict_count also read an AVDictionary made by FFmpeg (cast the
 * pointer). Only read an FFmpeg dictionary this way: setting or freeing one
 * would mix the two allocators.
 */
typedef struct VyxAVDictionary {
    int count;
    VyxAVDictionaryEntry *elems;
} VyxAVDictionary;

int vyx_av_dict_count(const VyxAVDictionary *m);
/*
 * The next entry after `prev` (from the start when null) whose key equals
 * `key`, compared ASCII case-insensitively unless MATCH_CASE; with
 * IGNORE_SUFFIX the entry's key need only begin with `key`.
 */
VyxAVDictionaryEntry *vyx_av_dict_get(const VyxAVDictionary *m, const char *key,
                                      const VyxAVDictionaryEntry *prev, int flags);
/*
 * Sets, replaces (the replaced entry's slot takes the last entry, the new
 * one goes to the end), appends to or, with a null value, removes an entry.
 * With DONT_STRDUP_KEY/VAL the dictionary takes over texts that must come
 * from malloc. The dictionary is freed when its last entry goes.
 * 0, or AVERROR(ENOMEM).
 */
int vyx_av_dict_set(VyxAVDictionary **pm, const char *key, const char *value, int flags);
/* Sets the value as decimal text. */
int vyx_av_dict_set_int(VyxAVDictionary **pm, const char *key, int64_t value, int flags);
/* Copies every entry of src into *dst with the given set flags. */
int vyx_av_dict_copy(VyxAVDictionary **dst, const VyxAVDictionary *src, int flags);
void vyx_av_dict_free(VyxAVDictionary **m);

/* Frees the malloc'd block whose address `ptr` points to and clears it. */
void vyx_av_freep(void *ptr);

/* ------------------------------------------------------------------ */
/* Prefix test                                                         */

/*
 * 1 when `str` begins with `pfx` (byte by byte, case-sensitive; an empty
 * prefix matches), storing the position behind the prefix into *ptr when
 * ptr is given; else 0, storing nothing.
 */
int vyx_av_strstart(const char *str, const char *pfx, const char **ptr);

/* ------------------------------------------------------------------ */
/* Thread pool                                                         */

#define VYX_THREADPOOL_MAX_THREADS 100
#define VYX_THREADPOOL_MAX_QUEUE   1024

/* Results. */
#define VYX_THREADPOOL_INVALID        (-1)
#define VYX_THREADPOOL_LOCK_FAILURE   (-2)
#define VYX_THREADPOOL_QUEUE_FULL     (-3)
#define VYX_THREADPOOL_SHUTDOWN       (-4)
#define VYX_THREADPOOL_THREAD_FAILURE (-5)

/* Shutdown modes of vyx_threadpool_destroy. */
#define VYX_THREADPOOL_IMMEDIATE 1 /* queued tasks that have not started are dropped */
#define VYX_THREADPOOL_GRACEFUL  2 /* every queued task runs first */

typedef struct VyxThreadPool VyxThreadPool;
typedef void (*VyxThreadPoolFunc)(void *argument, void *argument2);

/*
 * Starts `thread_count` (1..100) workers over a task ring of `queue_size`
 * (1..1024) slots that grows by doubling, up to 1024, as it fills.
 * Null on bad sizes or when a thread fails to start. `flags` is unused.
 */
VyxThreadPool *vyx_threadpool_create(int thread_count, int queue_size, int flags);
/*
 * Queues function(argument, argument2); tasks start in the order they were
 * added. 0, or one of the negative results above. `flags` is unused.
 */
int vyx_threadpool_add(VyxThreadPool *pool, VyxThreadPoolFunc function,
                       void *argument, void *argument2, int flags);
/*
 * Shuts the pool down (mode VYX_THREADPOOL_GRACEFUL; any other value means
 * immediate), joins every worker and frees the pool. When a join fails
 * the result is -5 and the pool is kept (it cannot be freed safely).
 */
int vyx_threadpool_destroy(VyxThreadPool *pool, int mode);
/* Releases a pool whose workers have all ended; -1 while any still runs. */
int vyx_threadpool_free(VyxThreadPool *pool);

/* ------------------------------------------------------------------ */
/* AVL tree (the semantics of FFmpeg's av_tree_*)                      */

typedef struct VyxAVTreeNode {
    struct VyxAVTreeNode *child[2];
    void *elem;
    int state; /* balance: height(right) - height(left), -1..1 */
} VyxAVTreeNode;

extern const int vyx_av_tree_node_size;

/* A zeroed node for vyx_av_tree_insert; release with free(). */
VyxAVTreeNode *vyx_av_tree_node_alloc(void);
/*
 * The element equal to `key` (cmp(key, elem) == 0), or null. When `next`
 * is given, next[0] receives the closest smaller and next[1] the closest
 * larger element seen (entries that do not exist are left untouched).
 */
void *vyx_av_tree_find(const VyxAVTreeNode *root, void *key,
                       int (*cmp)(const void *key, const void *b), void *next[2]);
/*
 * With *next a zeroed node: inserts `key` unless an equal element exists,
 * which is then returned (*next is set to null once the node is used).
 * With *next null: removes the element equal to `key`; *next receives the
 * node that is no longer used, which the caller frees. After an insertion
 * or removal the result is `key` or null, depending on the tree's shape.
 */
void *vyx_av_tree_insert(VyxAVTreeNode **rootp, void *key,
                         int (*cmp)(const void *key, const void *b), VyxAVTreeNode **next);
/* Frees every node (not the elements). */
void vyx_av_tree_destroy(VyxAVTreeNode *t);
/*
 * Calls enu for the elements in order; cmp (optional) prunes: it answers
 * <0 for elements below the wanted range, >0 above, 0 inside.
 */
void vyx_av_tree_enumerate(VyxAVTreeNode *t, void *opaque,
                           int (*cmp)(void *opaque, void *elem),
                           int (*enu)(void *opaque, void *elem));

/* ------------------------------------------------------------------ */
/* Byte FIFO (the semantics of FFmpeg's av_fifo_*)                      */

typedef struct VyxAVFifoBuffer {
    uint8_t *buffer;
    uint8_t *rptr, *wptr, *end;
    uint32_t rndx, wndx; /* running totals of bytes read and written */
} VyxAVFifoBuffer;

VyxAVFifoBuffer *vyx_av_fifo_alloc(unsigned int size);
VyxAVFifoBuffer *vyx_av_fifo_alloc_array(size_t nmemb, size_t size);
void vyx_av_fifo_free(VyxAVFifoBuffer *f);
void vyx_av_fifo_freep(VyxAVFifoBuffer **f);
void vyx_av_fifo_reset(VyxAVFifoBuffer *f);
/* Bytes held (written - read). */
int vyx_av_fifo_size(const VyxAVFifoBuffer *f);
/* Bytes that can still be written. */
int vyx_av_fifo_space(const VyxAVFifoBuffer *f);
/* Enlarges the buffer to `size` bytes when it is smaller, keeping the data. */
int vyx_av_fifo_realloc2(VyxAVFifoBuffer *f, unsigned int size);
/* Makes room for `additional_space` more bytes, at least doubling the buffer. */
int vyx_av_fifo_grow(VyxAVFifoBuffer *f, unsigned int additional_space);
/*
 * Writes up to `size` bytes (the caller keeps size <= space): copied from
 * src, or produced by func(src, dest, len), which answers the bytes it
 * wrote; a result <= 0 ends the write. Answers the bytes written.
 */
int vyx_av_fifo_generic_write(VyxAVFifoBuffer *f, void *src, int size,
                              int (*func)(void *, void *, int));
/*
 * Copies buf_size bytes from `offset` bytes behind the read position
 * without consuming them, to dest or through func(dest, src, len).
 */
int vyx_av_fifo_generic_peek_at(VyxAVFifoBuffer *f, void *dest, int offset, int buf_size,
                                void (*func)(void *, void *, int));
int vyx_av_fifo_generic_peek(VyxAVFifoBuffer *f, void *dest, int buf_size,
                             void (*func)(void *, void *, int));
/* As peek, then drains what was copied. */
int vyx_av_fifo_generic_read(VyxAVFifoBuffer *f, void *dest, int buf_size,
                             void (*func)(void *, void *, int));
/* Discards `size` bytes (at most the size held). */
void vyx_av_fifo_drain(VyxAVFifoBuffer *f, int size);

/* ------------------------------------------------------------------ */
/* Ordered map from 64-bit keys to pointers                            */

typedef struct VyxMap VyxMap;

VyxMap *vyx_map_create(void);
/* Stores `value` under `key`, replacing what was there. */
void vyx_map_put(VyxMap *map, int64_t key, void *value);
/* The pointer under `key`, or null. */
void *vyx_map_get(VyxMap *map, int64_t key);
/* 0 (also when the key is absent), -1 for a null map. */
int vyx_map_remove(VyxMap *map, int64_t key);
/* 0 for a null map. */
size_t vyx_map_size(VyxMap *map);
size_t vyx_map_max_size(VyxMap *map);
/* The pointer at position `index` in key order; null when out of range. */
void *vyx_map_index_get(VyxMap *map, int index);
/* Calls fn(opaque, key, value) for every entry in key order. */
void vyx_map_traversal_handle(VyxMap *map, void *opaque,
                              void (*fn)(void *opaque, int64_t key, void *value));
/* The smallest key, -1 for an empty or null map. */
int64_t vyx_map_get_min_key(VyxMap *map);
void vyx_map_clear(VyxMap *map);
/* Clears and frees the map (not the stored pointers). */
void vyx_map_destroy(VyxMap *map);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_VYX_UTILS_H */
