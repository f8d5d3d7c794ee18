/*
 * Relaxed atomic access to plain fields that several engine threads share
 * (clock fields, flags): GCC builtins over the existing record layouts.
 */
#ifndef MORVU_PLAYER_FF_ATOMIC_H
#define MORVU_PLAYER_FF_ATOMIC_H

#ifdef __cplusplus
namespace ffp_atomic {

template <typename T>
inline T load(const T *p)
{
    T v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}

template <typename T>
inline void store(T *p, T v)
{
    __atomic_store(p, &v, __ATOMIC_RELAXED);
}

/* Adds d to *p atomically; returns the new value. */
template <typename T>
inline T add(T *p, T d)
{
    T old = load(p), next;
    do {
        next = old + d;
    } while (!__atomic_compare_exchange(p, &old, &next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next;
}

}  // namespace ffp_atomic
#endif

#endif /* MORVU_PLAYER_FF_ATOMIC_H */
