/*
 * Process-wide DNS cache: see dns_cache.h.
 *
 * The URI table is an AVDictionary whose values are entry addresses as
 * decimal text; a slot whose entry was freed keeps an empty value, which
 * counts as absent.
 */
#include <inttypes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libavutil/dict.h"
#include "libavutil/mem.h"
#include <pthread.h>
#include "libavutil/time.h"

#include "dns_cache.h"

/* Keeps one resolved address per URI for the whole process and hands it out by counted reference.
   A caller looks up with get, which creates the cache on first use, connects with the address and
   then releases; on a miss it resolves by itself and offers the result to add. Expiry is tested
   only during a lookup. Removal, expiry and clearing all free an entry that nobody holds and
   otherwise mark it, leaving the freeing to the last release. Add, release and remove never create
   the cache, so an add before any get or clear returns -1. */
typedef struct DnsCacheContext {
    AVDictionary *dns_dictionary; /* mutex */
    pthread_mutex_t dns_dictionary_mutex;
    int initialized;
} DnsCacheContext;

/* Published once, after its mutex exists; never freed. */
static _Atomic(DnsCacheContext *) context;
static pthread_once_t key_once = PTHREAD_ONCE_INIT;

/* Runs at most once per process. If allocation or mutex setup fails, context stays null for good,
   and later calls behave as if there were no cache. */
static void inner_init(void)
{
    DnsCacheContext *ctx = av_mallocz(sizeof(*ctx));
    if (!ctx)
        return;
    if (pthread_mutex_init(&ctx->dns_dictionary_mutex, NULL)) {
        av_free(ctx);
        return;
    }
    ctx->initialized = 1;
    atomic_store(&context, ctx);
}

static DnsCacheContext *cache_create(void)
{
    pthread_once(&key_once, inner_init);
    return atomic_load(&context);
}

/* The cache if it was created and is ready, without creating it. */
static DnsCacheContext *cache_existing(void)
{
    DnsCacheContext *ctx = atomic_load(&context);
    return ctx && ctx->initialized ? ctx : NULL;
}

/* Call with the mutex held. Base 10 must match the format written by slot_set, since the text is
   the table's only link to the entry. */
static DnsCacheEntry *slot_entry(DnsCacheContext *ctx, const char *uri)
{
    AVDictionaryEntry *e = av_dict_get(ctx->dns_dictionary, uri, NULL, AV_DICT_MATCH_CASE);
    if (!e || !e->value || !e->value[0])
        return NULL;
    return (DnsCacheEntry *)(uintptr_t)strtoull(e->value, NULL, 10);
}

static void slot_set(DnsCacheContext *ctx, const char *uri, DnsCacheEntry *entry)
{
    /* 32 bytes are enough: a 64-bit address takes at most 20 decimal digits plus the terminator.
       av_dict_set copies the text, so a stack buffer will do. */
    char text[32] = "";
    if (entry)
        snprintf(text, sizeof(text), "%" PRIuPTR, (uintptr_t)entry);
    av_dict_set(&ctx->dns_dictionary, uri, text, 0);
}

static void free_entry(DnsCacheEntry *entry)
{
    if (!entry)
        return;
    /* res was built field by field in add_dns_cache_entry, not by getaddrinfo, so it is released
       with av_freep, and the inner address goes first while res is still readable. */
    if (entry->res) {
        av_freep(&entry->res->ai_addr);
        av_freep(&entry->res);
    }
    av_free(entry);
}

/* Frees an unheld entry at once, marks a held one; mutex held. */
static void remove_locked(DnsCacheContext *ctx, const char *uri, DnsCacheEntry *entry)
{
    if (entry->ref_count == 0) {
        free_entry(entry);
        slot_set(ctx, uri, NULL);
    } else {
        entry->delete_flag = 1;
    }
}

DnsCacheEntry *get_dns_cache_reference(const char *uri)
{
    DnsCacheContext *ctx;
    DnsCacheEntry *entry;
    if (!uri || !uri[0])
        return NULL;
    ctx = cache_create();
    if (!ctx || !ctx->initialized)
        return NULL;
    pthread_mutex_lock(&ctx->dns_dictionary_mutex);
    entry = slot_entry(ctx, uri);
    if (entry) {
        /* An entry is still valid at the exact microsecond of expired_time. An expired one that is
           held stays allocated for its holders, but this caller gets NULL. */
        if (entry->expired_time < av_gettime_relative()) {
            remove_locked(ctx, uri, entry);
            entry = NULL;
        } else {
            /* Counted under the same lock as the lookup, so no other thread can free the entry in
               between. */
            entry->ref_count++;
        }
    }
    pthread_mutex_unlock(&ctx->dns_dictionary_mutex);
    return entry;
}

int release_dns_cache_reference(const char *uri, DnsCacheEntry **p_entry)
{
    DnsCacheContext *ctx;
    DnsCacheEntry *entry;
    if (!uri || !uri[0])
        return -1;
    ctx = cache_existing();
    if (!ctx || !p_entry || !*p_entry)
        return 0;
    entry = *p_entry;
    pthread_mutex_lock(&ctx->dns_dictionary_mutex);
    entry->ref_count--;
    /* With two holders and a remove in between, the first release goes from 2 to 1 and keeps the
       entry; the second reaches 0 and frees it. */
    if (entry->delete_flag && entry->ref_count == 0) {
        /* After remove_all the slot may already hold a newer entry. */
        if (slot_entry(ctx, uri) == entry)
            slot_set(ctx, uri, NULL);
        free_entry(entry);
    }
    pthread_mutex_unlock(&ctx->dns_dictionary_mutex);
    return 0;
}

int remove_dns_cache_entry(const char *uri)
{
    DnsCacheContext *ctx;
    DnsCacheEntry *entry;
    if (!uri || !uri[0])
        return -1;
    ctx = cache_existing();
    if (!ctx)
        return 0;
    pthread_mutex_lock(&ctx->dns_dictionary_mutex);
    entry = slot_entry(ctx, uri);
    if (entry)
        remove_locked(ctx, uri, entry);
    pthread_mutex_unlock(&ctx->dns_dictionary_mutex);
    return 0;
}

int add_dns_cache_entry(const char *uri, struct addrinfo *cur_ai, int64_t ttl_ms)
{
    DnsCacheContext *ctx;
    DnsCacheEntry *entry;
    struct addrinfo *ai;
    int64_t now;
    int ret = 0;
    if (!uri || !uri[0] || !cur_ai || !cur_ai->ai_addr || ttl_ms <= 0)
        return -1;
    ctx = cache_existing();
    if (!ctx)
        return -1;

    entry = av_mallocz(sizeof(*entry));
    /* Zeroed memory leaves ai_next and ai_canonname null, so the copy never points into the
       caller's list. */
    ai = av_mallocz(sizeof(*ai));
    if (ai && cur_ai->ai_addrlen > 0)
        ai->ai_addr = av_mallocz(cur_ai->ai_addrlen);
    if (!entry || !ai || !ai->ai_addr) {
        /* Out of memory: nothing stored, not an error for the caller. */
        if (ai)
            av_free(ai->ai_addr);
        av_free(ai);
        av_free(entry);
        return 0;
    }
    ai->ai_flags    = cur_ai->ai_flags;
    ai->ai_family   = cur_ai->ai_family;
    ai->ai_socktype = cur_ai->ai_socktype;
    ai->ai_protocol = cur_ai->ai_protocol;
    ai->ai_addrlen  = cur_ai->ai_addrlen;
    memcpy(ai->ai_addr, cur_ai->ai_addr, cur_ai->ai_addrlen);
    entry->res = ai;
    /* Milliseconds become microseconds: with now at 5,000,000 and ttl_ms 2,000, the entry expires
       at 7,000,000. */
    now = av_gettime_relative();
    /* Saturates: a time-to-live up to INT64_MAX ms never wraps. */
    entry->expired_time = ttl_ms > (INT64_MAX - now) / 1000 ? INT64_MAX : now + ttl_ms * 1000;

    pthread_mutex_lock(&ctx->dns_dictionary_mutex);
    /* The entry already in the slot wins, even past its time. The refused copy was never visible
       to other threads, so it can be freed after unlocking. */
    if (slot_entry(ctx, uri))
        ret = -1;
    else
        slot_set(ctx, uri, entry);
    pthread_mutex_unlock(&ctx->dns_dictionary_mutex);
    if (ret < 0)
        free_entry(entry);
    return ret;
}

int remove_all_dns_cache_entry(void)
{
    DnsCacheContext *ctx = cache_create();
    AVDictionaryEntry *e = NULL;
    if (!ctx || !ctx->initialized)
        return 0;
    pthread_mutex_lock(&ctx->dns_dictionary_mutex);
    /* Passing the previous match back in makes the search go on after it. Slots are not changed
       inside the loop, which keeps that position valid. */
    while ((e = av_dict_get(ctx->dns_dictionary, "", e, AV_DICT_IGNORE_SUFFIX))) {
        DnsCacheEntry *entry;
        if (!e->value || !e->value[0])
            continue;
        entry = (DnsCacheEntry *)(uintptr_t)strtoull(e->value, NULL, 10);
        if (entry->ref_count == 0)
            free_entry(entry);
        else
            entry->delete_flag = 1;
    }
    /* Marked entries are now reachable only through their holders' pointers. The table pointer
       becomes null, and the next av_dict_set starts a new table. */
    av_dict_free(&ctx->dns_dictionary);
    pthread_mutex_unlock(&ctx->dns_dictionary_mutex);
    return 0;
}
