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

}  // namespace ffp_atomic
#endif

#endif /* MORVU_PLAYER_FF_ATOMIC_H */
