// Logging of the SRT stack: one process-wide configuration, one logger per
// functional area, one dispatcher per severity.
//
//     mglog.Warn() << "text " << value;       // delivered when the line ends
//     mglog.Error().form("fmt %d", x);
//     LOGC(mglog.Warn, log << "with file/line/function " << x);
//
// Line format (flags may drop parts):
//     12:04:05.000123/SRT:RcvQ:worker!W: SRT.c: text\n
//   local wall-clock time "%T." and six-digit microseconds (flag 1 drops),
//   "/" and the thread name (flag 2 drops), the severity marker and the
//   logger's ": " + name (flag 4 drops), ": ", the text, a newline (flag 8
//   drops).
//
// Delivery happens under the configuration lock, so lines never interleave:
// to the installed handler if any, else to the output stream (flushed).
//
// Re-entrancy: a line logged through the SRT loggers by a handler (on the
// thread that is delivering) does not call the handler again and does not
// deadlock: it is written to the output stream, when one is set, while the
// outer delivery still holds the lock (so it cannot interleave with lines
// of other threads), and dropped when no stream is set.
#ifndef MORVU_SRTCORE_LOGGING_H
#define MORVU_SRTCORE_LOGGING_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <syslog.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

// The log handler type and the configuration flags (SRT_LOGF_*).
#include "srtcore/srt.h"

// Functional areas.
#ifndef SRT_LOGFA_GENERAL
#define SRT_LOGFA_GENERAL 0
#define SRT_LOGFA_BSTATS 1
#define SRT_LOGFA_CONTROL 2
#define SRT_LOGFA_DATA 3
#define SRT_LOGFA_TSBPD 4
#define SRT_LOGFA_REXMIT 5
#endif

// Levels are the syslog numbers: LOG_CRIT 2 (fatal), LOG_ERR 3, LOG_WARNING
// 4, LOG_NOTICE 5, LOG_DEBUG 7.

namespace logging
{

struct LogConfig
{
    // Enabled areas: bit n = area n. Read without the lock by every line.
    std::atomic<uint32_t> enabled_fa;
    // A line is written when its level is at most this.
    std::atomic<int> max_level;
    std::ostream* log_stream;               // may be null
    SRT_LOG_HANDLER_FN* loghandler_fn;      // may be null
    void* loghandler_opaque;
    pthread_mutex_t mutex;                  // one delivered line at a time (recursive)
    std::atomic<int> flags;

    LogConfig(uint32_t initial_fa, int level = LOG_WARNING, std::ostream* stream = &std::cerr);
    ~LogConfig();

    LogConfig(const LogConfig&) = delete;
    LogConfig& operator=(const LogConfig&) = delete;

    void lock();
    void unlock();

    // Setters for the flat socket API; stream and handler under the lock.
    void setMaxLevel(int level) { max_level = level; }
    void enableArea(int fa, bool on);
    void setAreas(uint32_t fa_bits) { enabled_fa = fa_bits; }
    void setFlags(int f) { flags = f; }
    void setStream(std::ostream* stream);
    void setHandler(SRT_LOG_HANDLER_FN* fn, void* opaque);
};

struct LogDispatcher
{
    int fa;                  // functional area
    int level;
    std::string prefix;      // marker + logger prefix, e.g. "!W: SRT.c"
    LogConfig* src_config;
    pthread_mutex_t mutex;   // own mutex; no operation takes it

    LogDispatcher(int functional_area, int log_level, const char* marker,
                  const std::string& logger_pfx, LogConfig& config);
    ~LogDispatcher();

    LogDispatcher(const LogDispatcher&) = delete;
    LogDispatcher& operator=(const LogDispatcher&) = delete;

    // Area enabled and level at most the maximum level.
    bool CheckEnabled() const;

    // Writes the line prefix (time, thread name, marker and logger name,
    // ": ") according to the configuration flags.
    void CreateLogLinePrefix(std::ostream& serr) const;
    void CreateLogLinePrefix(std::ostream& serr, int flags) const;

    // Delivers one finished line (handler or stream) under the lock.
    void SendLogLine(const char* file, int line, const std::string& area, const std::string& text);

    // One fixed text as a complete line (prefix, text, newline unless flag
    // 8), whatever the enabled areas and maximum level.
    void PrintLogLine(const char* file, int line, const std::string& area, const std::string& text);

    struct Proxy;
    Proxy operator()();
};

// One line being built. Created by LogDispatcher::operator(); delivered by
// the destructor.
struct LogDispatcher::Proxy
{
    LogDispatcher& that;
    std::ostringstream os;
    bool that_enabled;       // decided when the line opens
    int flags;               // copied when the line opens
    const char* i_file;
    int i_line;
    std::string area;

    explicit Proxy(LogDispatcher& guy);
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy();

    template <class T>
    Proxy& operator<<(const T& arg)
    {
        if (that_enabled)
            os << arg;
        return *this;
    }
    // A null C string sets the stream's failure state and appends nothing.
    Proxy& operator<<(const char* s);
    Proxy& operator<<(char* s) { return *this << static_cast<const char*>(s); }
    Proxy& operator<<(std::ostream& (*manip)(std::ostream&));

    // printf-style into 512 bytes (output beyond 511 characters is cut),
    // one trailing newline removed; nothing for a null or empty format.
    Proxy& form(const char* fmts, ...) __attribute__((format(printf, 2, 3)));
    Proxy& vform(const char* fmts, va_list ap);

    // Source location of the statement (see LOGC).
    Proxy& setloc(const char* file, int line, const std::string& function);

    bool enabled() const { return that_enabled; }

    // Last two scope names of a function signature, template arguments
    // collapsed: "void ns::A<int>::f(int)" -> "A::f".
    static std::string ExtractName(std::string pretty_function);
};

// Local time of a microsecond wall-clock value as "HH:MM:SS.uuuuuu".
std::string FormatTime(uint64_t us);

class Logger
{
public:
    std::string m_prefix;    // ": " + name, empty when the name is empty
    int m_fa;
    LogConfig& m_config;

    LogDispatcher Debug;     // level 7
    LogDispatcher Note;      // 5
    LogDispatcher Warn;      // 4
    LogDispatcher Error;     // 3
    LogDispatcher Fatal;     // 2

    Logger(int functional_area, LogConfig& config, const char* name);
};

} // namespace logging

// Statement with source location; `log` names the line inside:
//     LOGC(mglog.Error, log << "bad " << x);
#define LOGC(logdes, args) \
    do { \
        if ((logdes).CheckEnabled()) { \
            ::logging::LogDispatcher::Proxy log((logdes)); \
            log.setloc(__FILE__, __LINE__, __func__); \
            args; \
        } \
    } while (0)

extern logging::LogConfig srt_logger_config;
extern uint32_t logger_fa_all;   // the default enabled areas (1 to 5)

extern logging::Logger glog;   // "SRT.g" area 0 (general)
extern logging::Logger blog;   // "SRT.b" area 1
extern logging::Logger mglog;  // "SRT.c" area 2 (control)
extern logging::Logger dlog;   // "SRT.d" area 3 (data)
extern logging::Logger tslog;  // "SRT.t" area 4 (timestamp-based delivery)
extern logging::Logger rxlog;  // "SRT.r" area 5 (retransmission)

#endif
