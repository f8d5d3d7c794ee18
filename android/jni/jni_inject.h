/*
 * The bridge's application-event callback: events of known ids become an
 * android/os/Bundle passed to the host's onNativeInvoke(weakThis, id,
 * bundle); query and I/O-control events get the host's answers copied back
 * into their records. JNI_OnLoad installs it as the engine's inject
 * callback, which the engine's own inject_callback forwards to.
 */
#ifndef MORVU_ANDROID_JNI_INJECT_H
#define MORVU_ANDROID_JNI_INJECT_H

#include <stddef.h>

#include "player/ff_ffplay.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The bridge's callback (the installed vyx_inject_callback). */
vyx_inject_callback jni_inject_callback(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_JNI_INJECT_H */
