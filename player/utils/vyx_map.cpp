// Ordered map from signed 64-bit keys to pointers.
#include "player/vyx_utils.h"

#include <iterator>
#include <map>
#include <new>

struct VyxMap {
    std::map<int64_t, void *> entries;
};

extern "C" VyxMap *vyx_map_create(void)
{
    return new (std::nothrow) VyxMap();
}

extern "C" void vyx_map_put(VyxMap *map, int64_t key, void *value)
{
    if (!map)
        return;
    try {
        // For a new key operator[] first creates a null entry and then overwrites it; for an
        // existing key the old pointer is dropped without being freed.
        map->entries[key] = value;
    } catch (const std::bad_alloc &) {
        // Out of memory: the entry is not stored.
    }
}

extern "C" void *vyx_map_get(VyxMap *map, int64_t key)
{
    if (!map)
        return nullptr;
    auto it = map->entries.find(key);
    return it == map->entries.end() ? nullptr : it->second;
}

extern "C" int vyx_map_remove(VyxMap *map, int64_t key)
{
    if (!map)
        return -1;
    map->entries.erase(key);
    return 0;
}

extern "C" size_t vyx_map_size(VyxMap *map)
{
    return map ? map->entries.size() : 0;
}

extern "C" size_t vyx_map_max_size(VyxMap *map)
{
    return map ? map->entries.max_size() : 0;
}

extern "C" void *vyx_map_index_get(VyxMap *map, int index)
{
    if (!map || index < 0 || static_cast<size_t>(index) >= map->entries.size())
        return nullptr;
    // Map iterators move one entry at a time, so index 500 costs 500 steps;
    // vyx_map_traversal_handle is the cheaper way to visit everything.
    return std::next(map->entries.begin(), index)->second;
}

extern "C" void vyx_map_traversal_handle(VyxMap *map, void *opaque,
                                         void (*fn)(void *opaque, int64_t key, void *value))
{
    if (!map || !fn)
        return;
    // fn must not remove the current entry or clear the map, because the loop steps on from that
    // entry once fn returns.
    for (const auto &entry : map->entries)
        fn(opaque, entry.first, entry.second);
}

extern "C" int64_t vyx_map_get_min_key(VyxMap *map)
{
    if (!map || map->entries.empty())
        return -1;
    // Keys sort as signed numbers, so negative ones come first; a stored smallest key of -1 looks
    // the same as the empty result.
    return map->entries.begin()->first;
}

extern "C" void vyx_map_clear(VyxMap *map)
{
    if (map)
        map->entries.clear();
}

extern "C" void vyx_map_destroy(VyxMap *map)
{
    delete map;
}
