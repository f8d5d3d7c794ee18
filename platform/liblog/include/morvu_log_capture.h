/*
 * Test hook of the log stand-in: a sink that sees every line written
 * through the Android log entry points, and a minimum priority for the
 * copy on standard error (environment MORVU_LOG_PRIORITY, default verbose).
 */
#ifndef MORVU_LOG_CAPTURE_H
#define MORVU_LOG_CAPTURE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*morvu_log_sink_fn)(void *opaque, int prio, const char *tag, const char *text);

/* Installs the sink (null removes it). The sink runs on the logging thread
 * without the stand-in's lock held, so it may log itself. */
void morvu_log_set_sink(morvu_log_sink_fn sink, void *opaque);

/* Lines below this priority are not written to standard error (the sink
 * still sees them). */
void morvu_log_set_stderr_priority(int prio);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_LOG_CAPTURE_H */
