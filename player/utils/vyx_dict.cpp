// Dictionary with FFmpeg's AVDictionary layout and semantics, on the plain
// heap; plus the prefix test.
#include "player/vyx_utils.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <cstddef>
#include <type_traits>

// Entries must be interchangeable with FFmpeg's, so a dictionary made by
// FFmpeg can be searched here. The dictionary record itself is opaque in
// FFmpeg (an int count followed by the entry array); the tests check it.
static_assert(sizeof(VyxAVDictionaryEntry) == sizeof(AVDictionaryEntry), "entry size");
static_assert(offsetof(VyxAVDictionaryEntry, key) == offsetof(AVDictionaryEntry, key), "key");
static_assert(offsetof(VyxAVDictionaryEntry, value) == offsetof(AVDictionaryEntry, value), "value");
static_assert(offsetof(VyxAVDictionary, count) == 0, "count first");
static_assert(std::is_same<decltype(VyxAVDictionary::count), int>::value, "int count");
// Equal bits let callers pass FFmpeg's own constants to the functions here.
static_assert(VYX_AV_DICT_MATCH_CASE == AV_DICT_MATCH_CASE &&
              VYX_AV_DICT_IGNORE_SUFFIX == AV_DICT_IGNORE_SUFFIX &&
              VYX_AV_DICT_DONT_STRDUP_KEY == AV_DICT_DONT_STRDUP_KEY &&
              VYX_AV_DICT_DONT_STRDUP_VAL == AV_DICT_DONT_STRDUP_VAL &&
              VYX_AV_DICT_DONT_OVERWRITE == AV_DICT_DONT_OVERWRITE &&
              VYX_AV_DICT_APPEND == AV_DICT_APPEND &&
              VYX_AV_DICT_MULTIKEY == AV_DICT_MULTIKEY,
              "flag values");

namespace {

// Locale-independent, like FFmpeg's av_toupper.
inline int ascii_upper(unsigned char c)
{
    // The unsigned parameter keeps bytes from 0x80 up positive, and they pass through unchanged.
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// Null means a null source or a failed allocation; vyx_av_dict_set tells them apart by looking at
// the source.
char *dup_text(const char *s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(len));
    if (copy)
        memcpy(copy, s, len);
    return copy;
}

// Keeps the rule that a dictionary left without entries goes back to being a null pointer.
void free_if_empty(VyxAVDictionary **pm, VyxAVDictionary *m)
{
    if (m && !m->count) {
        free(m->elems);
        free(m);
        *pm = nullptr;
    }
}

}  // namespace

extern "C" int vyx_av_dict_count(const VyxAVDictionary *m)
{
    return m ? m->count : 0;
}

// A null prev starts at the first entry; otherwise the search resumes after prev, which must point
// into this dictionary's current array. Setting a key can move or reorder entries, so prev must
// not be carried across one.
extern "C" VyxAVDictionaryEntry *vyx_av_dict_get(const VyxAVDictionary *m, const char *key,
                                                 const VyxAVDictionaryEntry *prev, int flags)
{
    if (!m)
        return nullptr;
    int i = prev ? static_cast<int>(prev - m->elems) + 1 : 0;
    for (; i < m->count; i++) {
        const char *s = m->elems[i].key;
        size_t j = 0;
        // Neither loop can run past the entry's key: its terminating zero differs from a nonzero
        // key[j].
        if (flags & VYX_AV_DICT_MATCH_CASE) {
            while (key[j] && s[j] == key[j])
                j++;
        } else {
            while (key[j] && ascii_upper(s[j]) == ascii_upper(key[j]))
                j++;
        }
        if (key[j])
            continue;  // the entry's key differs or is shorter
        // Key "rate" against entry "rates" stops at j = 4 with one letter left over, a match only
        // under the suffix flag. With that flag an empty key matches each entry, which is how
        // vyx_av_dict_copy iterates.
        if (s[j] && !(flags & VYX_AV_DICT_IGNORE_SUFFIX))
            continue;  // the entry's key is longer
        return &m->elems[i];
    }
    return nullptr;
}

// A null value removes the key. Under the DONT_STRDUP flags the dictionary takes over the caller's
// heap blocks, and they are freed here when they are not stored, even on failure.
extern "C" int vyx_av_dict_set(VyxAVDictionary **pm, const char *key, const char *value,
                               int flags)
{
    VyxAVDictionary *m = *pm;
    VyxAVDictionaryEntry *tag = nullptr;
    char *old_value = nullptr;

    // The lookup gets the caller's flags, so case and suffix matching also decide which entry is
    // replaced. MULTIKEY skips it, and equal keys pile up.
    if (!(flags & VYX_AV_DICT_MULTIKEY))
        tag = vyx_av_dict_get(m, key, nullptr, flags);

    // Copying comes before the old entry is released, so key and value may point into the very
    // entry being replaced.
    char *copy_key = (flags & VYX_AV_DICT_DONT_STRDUP_KEY) ? const_cast<char *>(key)
                                                           : dup_text(key);
    char *copy_value = nullptr;
    if (flags & VYX_AV_DICT_DONT_STRDUP_VAL)
        copy_value = const_cast<char *>(value);
    else if (copy_key)
        copy_value = dup_text(value);

    if (!m)
        m = *pm = static_cast<VyxAVDictionary *>(calloc(1, sizeof(*m)));
    if (!m || (key && !copy_key) || (value && !copy_value))
        goto fail;

    if (tag) {
        if (flags & VYX_AV_DICT_DONT_OVERWRITE) {
            free(copy_key);
            free(copy_value);
            return 0;
        }
        if (flags & VYX_AV_DICT_APPEND)
            old_value = tag->value;
        else
            free(tag->value);
        // Replacing the first of a, b, c moves c to slot 0 and writes the new a to slot 2, so
        // order is not kept. The slot gained at the end is why this branch needs no realloc.
        free(tag->key);
        // The last entry fills the hole; the new one is stored at the end.
        *tag = m->elems[--m->count];
    } else if (copy_value) {
        // The result goes to a temporary because a failed realloc leaves the old array valid, and
        // m->elems must still refer to it.
        auto *grown = static_cast<VyxAVDictionaryEntry *>(
            realloc(m->elems, (static_cast<size_t>(m->count) + 1) * sizeof(*m->elems)));
        if (!grown)
            goto fail;
        m->elems = grown;
    }

    if (copy_value) {
        m->elems[m->count].key = copy_key;
        m->elems[m->count].value = copy_value;
        // Joining "ab" and "cd" takes 2 + 2 + 1 = 5 bytes; the second memcpy brings the terminator
        // along.
        if (old_value && (flags & VYX_AV_DICT_APPEND)) {
            size_t old_len = strlen(old_value);
            size_t add_len = strlen(copy_value);
            char *joined = static_cast<char *>(malloc(old_len + add_len + 1));
            if (!joined)
                goto fail;
            memcpy(joined, old_value, old_len);
            memcpy(joined + old_len, copy_value, add_len + 1);
            free(old_value);
            free(copy_value);
            m->elems[m->count].value = joined;
        }
        m->count++;
    } else {
        // Removal. FFmpeg leaks the old value here when APPEND is given.
        free(old_value);
        free(copy_key);
    }
    // Removing from a null dictionary allocates an empty record above, which is released again
    // here.
    free_if_empty(pm, m);
    return 0;

fail:
    free_if_empty(pm, m);
    free(copy_key);
    free(copy_value);
    return AVERROR(ENOMEM);
}

extern "C" int vyx_av_dict_set_int(VyxAVDictionary **pm, const char *key, int64_t value,
                                   int flags)
{
    // The longest text is that of INT64_MIN, 20 characters, plus the terminator.
    char text[22];
    snprintf(text, sizeof(text), "%" PRId64, value);
    // The value lives on this stack frame, so the flag that would hand it to the dictionary for
    // freeing is cleared.
    return vyx_av_dict_set(pm, key, text, flags & ~VYX_AV_DICT_DONT_STRDUP_VAL);
}

// Stops at the first failure and leaves the entries copied so far in dst. Keys repeated in src
// collapse into one entry unless flags include MULTIKEY.
extern "C" int vyx_av_dict_copy(VyxAVDictionary **dst, const VyxAVDictionary *src, int flags)
{
    const VyxAVDictionaryEntry *e = nullptr;
    while ((e = vyx_av_dict_get(src, "", e, VYX_AV_DICT_IGNORE_SUFFIX))) {
        int ret = vyx_av_dict_set(dst, e->key, e->value, flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

extern "C" void vyx_av_dict_free(VyxAVDictionary **pm)
{
    VyxAVDictionary *m = *pm;
    if (m) {
        while (m->count--) {
            free(m->elems[m->count].key);
            free(m->elems[m->count].value);
        }
        free(m->elems);
    }
    free(m);
    *pm = nullptr;
}

extern "C" void vyx_av_freep(void *ptr)
{
    // ptr may be any pointer-to-pointer; go through memcpy to stay clear of
    // aliasing rules.
    void *block;
    // The caller's pointer is cleared before the block is freed, so it does not refer to freed
    // memory at any point.
    memcpy(&block, ptr, sizeof(block));
    void *null_pointer = nullptr;
    memcpy(ptr, &null_pointer, sizeof(null_pointer));
    free(block);
}

// Testing "file:a" for "file:" returns 1 and sets ptr to "a". An empty prefix matches with ptr at
// str; on a mismatch ptr is not written.
extern "C" int vyx_av_strstart(const char *str, const char *pfx, const char **ptr)
{
    while (*pfx && *pfx == *str) {
        pfx++;
        str++;
    }
    if (*pfx)
        return 0;
    if (ptr)
        *ptr = str;
    return 1;
}
