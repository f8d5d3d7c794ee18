/*
 * Process-wide cache of the server address that worked for a URI.
 *
 * One address per URI (the complete URI text, matched exactly). Entries
 * count their holders: an entry removed while held is only marked and is
 * freed by its last release. Entries expire by the monotonic clock.
 *
 * Locking: one process-wide mutex guards the URI table and every entry's
 * holder count and delete mark; it is taken only inside these calls. The
 * address copy of an entry is never changed after insertion and is read
 * without the lock while a reference is held.
 */
#ifndef AVFORMAT_DNS_CACHE_H
#define AVFORMAT_DNS_CACHE_H

#include <stdint.h>

#include <netdb.h>

typedef struct DnsCacheEntry {
    int ref_count;            /* holders; cache mutex */
    int delete_flag;          /* removed while held; cache mutex */
    int64_t expired_time;     /* microseconds, av_gettime_relative() */
    struct addrinfo *res;     /* owned single-entry copy */
} DnsCacheEntry;

/* Returns the URI's entry with one more holder, or NULL (none, expired,
 * null or empty URI, cache not creatable). Creates the cache on first use. */
DnsCacheEntry *get_dns_cache_reference(const char *uri);
/* Drops the caller's hold on *p_entry; -1 for a null or empty URI, else 0.
 * *p_entry must not be used afterwards. */
int release_dns_cache_reference(const char *uri, DnsCacheEntry **p_entry);
/* Frees the URI's entry, or marks it when held; -1 for a null or empty URI. */
int remove_dns_cache_entry(const char *uri);
/* Stores a copy of cur_ai (its first entry only) for ttl_ms milliseconds;
 * -1 when nothing can be added (see the implementation), else 0. */
int add_dns_cache_entry(const char *uri, struct addrinfo *cur_ai, int64_t ttl_ms);
/* Frees every entry without holders, marks the others, empties the table. */
int remove_all_dns_cache_entry(void);

#endif /* AVFORMAT_DNS_CACHE_H */
