/*
 * Log lines of the Android integration: every one goes to the platform log
 * under the tag "VEZARAZA", at the priority its macro names.
 */
#ifndef MORVU_ANDROID_VYX_LOG_H
#define MORVU_ANDROID_VYX_LOG_H

#include <android/log.h>

#define TAG "VEZARAZA"
#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)

#endif /* MORVU_ANDROID_VYX_LOG_H */
