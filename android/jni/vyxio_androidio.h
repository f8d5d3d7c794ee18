/*
 * The "androidio:" protocol record over the host's IAndroidIO object (an
 * I/O-layer record exported for outside I/O layers; the library itself
 * neither registers nor calls it), and the FFmpegApi native.
 *
 * One URL context is used by one thread at a time; nothing here is shared.
 */
#ifndef MORVU_ANDROID_VYXIO_ANDROIDIO_H
#define MORVU_ANDROID_VYXIO_ANDROIDIO_H

#include <jni.h>
#include <stdint.h>

#include "player/vyx_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the I/O layer hands the protocol: a class pointer for logging
 * first, the private data (of priv_data_size bytes) as its fourth member. */
typedef struct VyxURLContext {
    const void *av_class;
    void *reserved1;
    void *reserved2;
    void *priv_data;
} VyxURLContext;

typedef struct VyxURLProtocol {
    const char *name;
    int (*url_open2)(VyxURLContext *h, const char *url, int flags, VyxAVDictionary **options);
    int (*url_read)(VyxURLContext *h, unsigned char *buf, int size);
    int64_t (*url_seek)(VyxURLContext *h, int64_t pos, int whence);
    int (*url_close)(VyxURLContext *h);
    int (*url_pause)(VyxURLContext *h);
    int (*url_resume)(VyxURLContext *h);
    int priv_data_size;
} VyxURLProtocol;

extern const VyxURLProtocol vyxio_androidio_protocol;

int vyxio_androidio_open(VyxURLContext *h, const char *url, int flags, VyxAVDictionary **options);
int vyxio_androidio_read(VyxURLContext *h, unsigned char *buf, int size);
int64_t vyxio_androidio_seek(VyxURLContext *h, int64_t pos, int whence);
int vyxio_androidio_close(VyxURLContext *h);

/* Registers FFmpegApi.av_base64_encode; 0 or -1. */
int FFmpegApi_global_init(JNIEnv *env);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_VYXIO_ANDROIDIO_H */
