/*
 * The host class's address-detection natives over the process-wide
 * detector, and the two text forms they use: the deciphered host list
 * ("host," repeated) and the result list (",host:score" repeated).
 */
#ifndef MORVU_ANDROID_IP_DETECT_JNI_H
#define MORVU_ANDROID_IP_DETECT_JNI_H

#include <jni.h>
#include <stddef.h>

#include "srt-source/ip_detect.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IP_DETECT_MAX_RECORDS 20
#define IP_DETECT_RESULT_BOUND 1024

/* Fills up to max records (zeroed by the caller) from the host list: each
 * host is followed by a comma, a last part without one is ignored, and a
 * host that does not fit the 20-byte field is skipped. The count. */
int ip_detect_parse_hosts(const char *list, IpQualityRecord *records, int max);
/* Writes ",host:score" for each record into out (cut, always terminated). */
void ip_detect_result_text(const IpQualityRecord *records, int n, char *out, size_t out_size);

jstring VezArazaPlayer_ipDetect(JNIEnv *env, jclass clazz, jstring hosts, jint ignored, jint interval_us,
                                jint passes, jint redetect_s, jint version, jint mode, jint port);
jboolean VezArazaPlayer_needIpDetect(JNIEnv *env, jclass clazz, jboolean force);
jint VezArazaPlayer_getDetectVer(JNIEnv *env, jclass clazz);
jstring VezArazaPlayer_getBestIP(JNIEnv *env, jclass clazz);
jint VezArazaPlayer_getIpNum(JNIEnv *env, jclass clazz);
jstring VezArazaPlayer_getIpByIndex(JNIEnv *env, jclass clazz, jint index);
void VezArazaPlayer_setBestIp(JNIEnv *env, jclass clazz, jstring ip);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_IP_DETECT_JNI_H */
