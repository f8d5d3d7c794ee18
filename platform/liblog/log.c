/*
 * Formats log calls into one line, copies it to standard error if its priority is high enough,
 * then hands it to an optional sink. The print variants all end in __android_log_write. One mutex
 * guards the sink, its opaque pointer and the threshold, and also keeps lines from different
 * threads whole.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "android/log.h"
#include "morvu_log_capture.h"

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static morvu_log_sink_fn log_sink;
static void *log_sink_opaque;
static int stderr_priority = -1;

static char priority_letter(int prio)
{
    /* Indexed by priority: 2 gives V, 8 gives S. */
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

void morvu_log_set_sink(morvu_log_sink_fn sink, void *opaque)
{
    pthread_mutex_lock(&log_lock);
    log_sink = sink;
    log_sink_opaque = opaque;
    pthread_mutex_unlock(&log_lock);
}

void morvu_log_set_stderr_priority(int prio)
{
    pthread_mutex_lock(&log_lock);
    stderr_priority = prio;
    pthread_mutex_unlock(&log_lock);
}

int __android_log_write(int prio, const char *tag, const char *text)
{
    morvu_log_sink_fn sink;
    void *opaque;
    int min;

    if (!tag)
        tag = "";
    if (!text)
        text = "";
    pthread_mutex_lock(&log_lock);
    /* Negative means not set yet, so the environment is read at the first write unless a priority
       was set earlier. */
    if (stderr_priority < 0) {
        const char *env = getenv("MORVU_LOG_PRIORITY");
        stderr_priority = env ? atoi(env) : ANDROID_LOG_VERBOSE;
    }
    min = stderr_priority;
    /* Both are copied under the lock, so a sink is never paired with another sink's opaque
       pointer. */
    sink = log_sink;
    opaque = log_sink_opaque;
    if (prio >= min) {
        size_t len = strlen(text);
        /* One line per call, as logcat shows it. */
        fprintf(stderr, "%c/%s: %s%s", priority_letter(prio), tag, text,
                (len && text[len - 1] == '\n') ? "" : "\n");
    }
    pthread_mutex_unlock(&log_lock);
    if (sink)
        sink(opaque, prio, tag, text);
    return 1;
}

int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    char buf[4096];

    /* Longer messages are cut to 4095 characters. */
    vsnprintf(buf, sizeof(buf), fmt ? fmt : "", ap);
    return __android_log_write(prio, tag, buf);
}

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    int ret;

    va_start(ap, fmt);
    ret = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return ret;
}
