/*
 * Turns the host's Java calls into calls on the one detector of the process. A detection run flows
 * one way: the Java string is deciphered, cut into a fixed array of records, handed to
 * startDetectIp, and the same array is then written out as text and enciphered with the same key.
 * The other natives keep no state of their own and pass queries or a chosen address straight to
 * the detector. Strings cross as C text, and a missing answer becomes a Java null.
 */
#include "android/jni/ip_detect_jni.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <android/log.h>

#include "android/bindings/z2b_support.h"
#include "android/jni/sdl_jni.h"
#include "srt-source/aes_text.h"

#ifndef MORVU_ZANDEL_KEY
#error "MORVU_ZANDEL_KEY (the 16-character scheme key) must be defined by the build"
#endif

#include "android/vyx_log.h"

namespace {

constexpr char kKey[] = MORVU_ZANDEL_KEY;

}  // namespace

extern "C" {

int ip_detect_parse_hosts(const char *list, IpQualityRecord *records, int max)
{
    int count = 0;
    const char *p = list;
    while (p && count < max) {
        const char *comma = strchr(p, ',');
        if (!comma)
            break;
        size_t len = (size_t)(comma - p);
        // A cut host would name another host: leave it out.
        if (len < sizeof(records[count].host)) {
            memcpy(records[count].host, p, len);
            records[count].host[len] = '\0';
            ALOGD("DetectIp ip index:%d ip:%s\n", count, records[count].host);
            ++count;
        }
        p = comma + 1;
        if (*p == '\0') {
            ALOGD("DetectIp ip end");
            break;
        }
    }
    return count;
}

void ip_detect_result_text(const IpQualityRecord *records, int n, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < n; ++i) {
        // The copy has one byte more than the field, so a host that fills the field without a
        // terminator still prints correctly.
        char host[sizeof(records[i].host) + 1];
        memcpy(host, records[i].host, sizeof(records[i].host));
        host[sizeof(records[i].host)] = '\0';
        ALOGD("DetectIp sort %d  rtt %d  ip:%s \n", i, records[i].score, host);
        // Once the text is full the loop goes on only to log the remaining records.
        if (used + 1 >= out_size)
            continue;
        int w = snprintf(out + used, out_size - used, ",%s:%d", host, records[i].score);
        if (w < 0)
            break;
        // snprintf returns the length it wanted, not what it wrote. With out_size 1024 and used
        // 1020, a 12-character entry gives 1032, which is cut back to 1023, the terminator's
        // place, so out_size - used cannot wrap around.
        used += (size_t)w;
        if (used >= out_size)
            used = out_size - 1;
    }
    ALOGD("DetectIp rst list %s\n", out);
}

jstring VezArazaPlayer_ipDetect(JNIEnv *env, jclass clazz, jstring hosts, jint ignored, jint interval_us,
                                jint passes, jint redetect_s, jint version, jint mode, jint port)
{
    IpQualityRecord records[IP_DETECT_MAX_RECORDS];
    memset(records, 0, sizeof(records));
    int count = 0;
    if (hosts) {
        const char *text = env->GetStringUTFChars(hosts, nullptr);
        if (text) {
            // AES works on 16-byte blocks, so a shorter text cannot hold one. Such a text, or one
            // that fails to decipher, leaves count at 0 and the detector is still called.
            if (strlen(text) > 15) {
                char *plain = AES_128_ECB_PKCS5Padding_Decrypt(text, kKey);
                if (plain && plain[0])
                    count = ip_detect_parse_hosts(plain, records, IP_DETECT_MAX_RECORDS);
                free(plain);
            }
            env->ReleaseStringUTFChars(hosts, text);
        } else {
            Z2B_ExceptionCheck__catchAll(env);
        }
    }
    ALOGD("DetectIp num:%d  interval:%d  times:%d frequency:%d", count, interval_us, passes, redetect_s);
    int n = startDetectIp(records, count, interval_us, passes, redetect_s, version, mode, port);
    if (n > IP_DETECT_MAX_RECORDS)
        n = IP_DETECT_MAX_RECORDS;
    // An entry takes at most 33 characters (comma, 20 of host, colon, 11 of score), so 20 records
    // need 660 and fit the bound.
    char list[IP_DETECT_RESULT_BOUND];
    ip_detect_result_text(records, n > 0 ? n : 0, list, sizeof(list));
    char *cipher = AES_128_ECB_PKCS5Padding_Encrypt(list, kKey);
    jstring result = cipher ? Z2B_NewStringFromUTF8(env, cipher) : nullptr;
    free(cipher);
    return result;
}

jboolean VezArazaPlayer_needIpDetect(JNIEnv *env, jclass clazz, jboolean force)
{
    return needDetectIp(force != 0) ? JNI_TRUE : JNI_FALSE;
}

jint VezArazaPlayer_getDetectVer(JNIEnv *env, jclass clazz) { return (jint)getDetectVer(); }

jstring VezArazaPlayer_getBestIP(JNIEnv *env, jclass clazz)
{
    ALOGD("%s\n", "Srt_getBestIP");
    const char *ip = getBestIp();
    return ip ? Z2B_NewStringFromUTF8(env, ip) : nullptr;
}

jint VezArazaPlayer_getIpNum(JNIEnv *env, jclass clazz) { return getIpNum(); }

jstring VezArazaPlayer_getIpByIndex(JNIEnv *env, jclass clazz, jint index)
{
    ALOGD("%s\n", "Srt_getIpByIndex");
    if (index < 0 || index >= IP_DETECT_MAX_RECORDS)
        return nullptr;
    const char *ip = getIpByIndex(index);
    return ip ? Z2B_NewStringFromUTF8(env, ip) : nullptr;
}

void VezArazaPlayer_setBestIp(JNIEnv *env, jclass clazz, jstring ip)
{
    ALOGD("%s\n", "Srt_setBestIp");
    if (!ip) {
        setBestIp(nullptr);
        return;
    }
    const char *text = env->GetStringUTFChars(ip, nullptr);
    if (!text) {
        SDL_JNI_ThrowException(env, "java/lang/OutOfMemoryError", "mpjni: Srt_setBestIp: bestIp.string oom");
        return;
    }
    // The characters are valid only until the release on the next line.
    setBestIp(text);
    env->ReleaseStringUTFChars(ip, text);
}

}  // extern "C"
