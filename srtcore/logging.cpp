/*
 * Builds log lines, drops the ones that are switched off, and delivers the rest to a handler or a
 * stream. A Proxy tests its dispatcher's area and level once, gathers the prefix and the streamed
 * pieces in its own buffer, and hands the finished line to SendLogLine in its destructor.
 * Dispatchers share one LogConfig: its area mask, level and flags are atomics read without a lock,
 * while the handler and stream are used under its recursive mutex. The global objects at the end
 * depend on their order of definition, since the loggers keep a pointer to the configuration.
 */
#include "srtcore/logging.h"
#include "srtcore/api.h"

#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>

#include "srtcore/common.h"

namespace logging
{

namespace
{

// Set while this thread delivers a line (holding the configuration lock).
thread_local bool t_delivering = false;

// An unknown level gives an empty marker, so the prefix is then just the logger's name.
const char* levelMarker(int level)
{
    switch (level)
    {
    case LOG_CRIT: return "!!FATAL!!";
    case LOG_ERR: return "*E";
    case LOG_WARNING: return "!W";
    case LOG_NOTICE: return ".N";
    case LOG_DEBUG: return " D";
    }
    return "";
}

} // namespace

// ---------------------------------------------------------------------------

LogConfig::LogConfig(uint32_t initial_fa, int level, std::ostream* stream)
    : enabled_fa(initial_fa)
    , max_level(level)
    , log_stream(stream)
    , loghandler_fn(nullptr)
    , loghandler_opaque(nullptr)
    , flags(0)
{
    // Recursive: a handler may call the configuration setters.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

LogConfig::~LogConfig()
{
    pthread_mutex_destroy(&mutex);
}

void LogConfig::lock()
{
    pthread_mutex_lock(&mutex);
}

void LogConfig::unlock()
{
    pthread_mutex_unlock(&mutex);
}

// Numbers outside 0..31 are ignored because shifting a 32-bit value that far is undefined. The
// atomic or/and lets two threads switch different areas without losing a change: turning area 3
// off in mask 62 clears bit value 8 and leaves 54.
void LogConfig::enableArea(int fa, bool on)
{
    if (fa < 0 || fa > 31)
        return;
    const uint32_t bit = uint32_t(1) << fa;
    if (on)
        enabled_fa.fetch_or(bit);
    else
        enabled_fa.fetch_and(~bit);
}

// Taking the lock waits for a delivery under way in another thread to end before the pointer
// changes.
void LogConfig::setStream(std::ostream* stream)
{
    lock();
    log_stream = stream;
    unlock();
}

// Function and opaque pointer change under one lock, so a delivery in another thread can't pair
// the new function with the old pointer. A null function sends lines to the stream again.
void LogConfig::setHandler(SRT_LOG_HANDLER_FN* fn, void* opaque)
{
    lock();
    loghandler_fn = fn;
    loghandler_opaque = opaque;
    unlock();
}

// ---------------------------------------------------------------------------

LogDispatcher::LogDispatcher(int functional_area, int log_level, const char* marker,
                             const std::string& logger_pfx, LogConfig& config)
    : fa(functional_area)
    , level(log_level)
    , prefix(std::string(marker ? marker : "") + logger_pfx)
    , src_config(&config)
{
    pthread_mutex_init(&mutex, nullptr);
}

LogDispatcher::~LogDispatcher()
{
    pthread_mutex_destroy(&mutex);
}

bool LogDispatcher::CheckEnabled() const
{
    // src_config is null only before this file's objects are constructed
    // (a static initialiser elsewhere logging too early): such lines are
    // dropped.
    if (!src_config || fa < 0 || fa > 31)
        return false;
    const uint32_t areas = src_config->enabled_fa.load(std::memory_order_relaxed);
    // Smaller level numbers are more severe, so with LOG_WARNING as the maximum an error passes
    // and a notice does not. For mask 62, area 1 gives (62 >> 1) & 1 = 1 and area 0 gives 0.
    return ((areas >> fa) & 1u) != 0 && level <= src_config->max_level.load(std::memory_order_relaxed);
}

void LogDispatcher::CreateLogLinePrefix(std::ostream& serr) const
{
    CreateLogLinePrefix(serr, src_config->flags.load(std::memory_order_relaxed));
}

// With no flag set, an error line from mglog starts like "12:34:56.000789/worker*E: SRT.c: ". The
// closing ": " is written whatever the flags say.
void LogDispatcher::CreateLogLinePrefix(std::ostream& serr, int flags) const
{
    if (!(flags & SRT_LOGF_DISABLE_TIME))
    {
        // Local wall-clock time: a display, not a measurement.
        timeval tv;
        gettimeofday(&tv, nullptr);
        serr << FormatTime(uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec));
    }

    if (!(flags & SRT_LOGF_DISABLE_THREADNAME))
    {
        char name[32] = {0};
        if (prctl(PR_GET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0) != -1)
        {
            name[sizeof name - 1] = '\0';
            serr << "/" << name;
        }
    }

    if (!(flags & SRT_LOGF_DISABLE_SEVERITY))
        serr << prefix;

    serr << ": ";
}

void LogDispatcher::SendLogLine(const char* file, int line, const std::string& area, const std::string& text)
{
    LogConfig& cfg = *src_config;

    if (t_delivering)
    {
        // Logged from inside a handler on this thread: the outer delivery
        // holds the lock, so writing to the stream cannot interleave; the
        // handler is not called again.
        if (cfg.log_stream)
        {
            cfg.log_stream->write(text.data(), std::streamsize(text.size()));
            cfg.log_stream->flush();
        }
        return;
    }

    cfg.lock();
    // Set only after the lock is taken and cleared before it is released, because the nested
    // branch above relies on this thread holding the lock.
    t_delivering = true;
    if (cfg.loghandler_fn)
    {
        // A handler replaces the stream rather than adding to it. The area and text pointers
        // belong to the caller's strings, so a handler that keeps them must copy the characters.
        cfg.loghandler_fn(cfg.loghandler_opaque, level, file ? file : "", line, area.c_str(), text.c_str());
    }
    else if (cfg.log_stream)
    {
        cfg.log_stream->write(text.data(), std::streamsize(text.size()));
        cfg.log_stream->flush();
    }
    t_delivering = false;
    cfg.unlock();
}

// Does not call CheckEnabled, so the caller decides whether the line is wanted. The flags are read
// once so that the prefix and line end follow the same setting.
void LogDispatcher::PrintLogLine(const char* file, int line, const std::string& area, const std::string& text)
{
    if (!src_config)
        return;
    const int flags = src_config->flags.load(std::memory_order_relaxed);
    std::ostringstream os;
    CreateLogLinePrefix(os, flags);
    os << text;
    if (!(flags & SRT_LOGF_DISABLE_EOL))
        os << "\n";
    SendLogLine(file, line, area, os.str());
}

LogDispatcher::Proxy LogDispatcher::operator()()
{
    // Used as an unnamed temporary, the Proxy lives to the end of the caller's statement, and its
    // destruction there sends the line.
    return Proxy(*this);
}

// ---------------------------------------------------------------------------

LogDispatcher::Proxy::Proxy(LogDispatcher& guy)
    : that(guy)
    , that_enabled(guy.CheckEnabled())
    , flags(0)
    , i_file("")
    , i_line(0)
{
    // A false result also covers a null src_config, so the configuration may be read only inside
    // this branch.
    if (that_enabled)
    {
        flags = guy.src_config->flags.load(std::memory_order_relaxed);
        that.CreateLogLinePrefix(os, flags);
    }
}

LogDispatcher::Proxy::~Proxy()
{
    if (!that_enabled)
        return;
    if (!(flags & SRT_LOGF_DISABLE_EOL))
    {
        os.clear();     // a null C string may have failed the stream
        os << "\n";
    }
    that.SendLogLine(i_file, i_line, area, os.str());
}

LogDispatcher::Proxy& LogDispatcher::Proxy::operator<<(const char* s)
{
    // A null string puts the buffer in a failed state: text gathered so far stays, but later
    // pieces of the line are ignored.
    if (!that_enabled)
        return *this;
    if (!s)
        os.setstate(std::ios_base::failbit);
    else
        os << s;
    return *this;
}

// Manipulators such as std::endl are function templates, so they need a parameter of a concrete
// function type to be resolved. std::endl adds its own newline besides the one from the
// destructor.
LogDispatcher::Proxy& LogDispatcher::Proxy::operator<<(std::ostream& (*manip)(std::ostream&))
{
    if (that_enabled)
        os << manip;
    return *this;
}

LogDispatcher::Proxy& LogDispatcher::Proxy::form(const char* fmts, ...)
{
    if (!that_enabled || !fmts || !fmts[0])
        return *this;
    va_list ap;
    va_start(ap, fmts);
    vform(fmts, ap);
    va_end(ap);
    return *this;
}

LogDispatcher::Proxy& LogDispatcher::Proxy::vform(const char* fmts, va_list ap)
{
    if (!that_enabled || !fmts || !fmts[0])
        return *this;
    char buf[512];
    const int n = vsnprintf(buf, sizeof buf, fmts, ap);
    if (n < 0)
        return *this;
    // vsnprintf returns the length the whole text needs, which may exceed the buffer: 600 becomes
    // 511, the characters actually stored before the terminator.
    size_t len = size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1;
    // One trailing newline is dropped because the destructor ends the line itself.
    if (len > 0 && buf[len - 1] == '\n')
        --len;
    os.write(buf, std::streamsize(len));
    return *this;
}

LogDispatcher::Proxy& LogDispatcher::Proxy::setloc(const char* file, int line, const std::string& function)
{
    // Only the pointer is kept, so the file name must outlive the Proxy, as a string literal does;
    // the function name is copied.
    i_file = file ? file : "";
    i_line = line;
    area = function;
    return *this;
}

// For "std::map<int, A::B> srt::Foo::bar(int)" the steps leave "std::map<int, A::B>
// srt::Foo::bar", "std::map srt::Foo::bar", "srt::Foo::bar" and finally "Foo::bar". Templates must
// go before the other cuts, since their arguments may hold blanks and "::".
std::string LogDispatcher::Proxy::ExtractName(std::string pretty_function)
{
    // Cut the argument list.
    size_t pos = pretty_function.find('(');
    if (pos != std::string::npos)
        pretty_function.resize(pos);

    // Collapse template arguments: drop everything between matching <>.
    std::string flat;
    // Counting the depth handles nested arguments: "a<b<c>>::f" becomes "a::f".
    int depth = 0;
    for (char c : pretty_function)
    {
        if (c == '<')
        {
            ++depth;
            continue;
        }
        if (c == '>')
        {
            if (depth > 0)
                --depth;
            continue;
        }
        if (depth == 0)
            flat += c;
    }

    // Drop a return type (anything up to the last blank).
    pos = flat.rfind(' ');
    if (pos != std::string::npos)
        flat = flat.substr(pos + 1);

    // Keep the last two scope names.
    const size_t last = flat.rfind("::");
    // A separator at position 0 must return here, as last - 1 would wrap round and make the next
    // search cover the whole string.
    if (last == std::string::npos || last == 0)
        return flat;
    const size_t before = flat.rfind("::", last - 1);
    if (before == std::string::npos)
        return flat;
    return flat.substr(before + 2);
}

std::string FormatTime(uint64_t us)
{
    const time_t sec = time_t(us / 1000000u);
    const unsigned long usec = (unsigned long)(us % 1000000u);
    tm tmv;
    // Starts empty, so if the local time can't be had only the microseconds are printed.
    char tmp[32] = {0};
    if (localtime_r(&sec, &tmv))
        strftime(tmp, sizeof tmp, "%T.", &tmv);
    char out[48];
    // Zero padding keeps the fraction right: 42 microseconds print as 000042, not as 42 after the
    // point.
    snprintf(out, sizeof out, "%s%06lu", tmp, usec);
    return out;
}

// ---------------------------------------------------------------------------

Logger::Logger(int functional_area, LogConfig& config, const char* name)
    : m_prefix(name && name[0] ? std::string(": ") + name : std::string())
    , m_fa(functional_area)
    , m_config(config)
    , Debug(functional_area, LOG_DEBUG, levelMarker(LOG_DEBUG), m_prefix, config)
    , Note(functional_area, LOG_NOTICE, levelMarker(LOG_NOTICE), m_prefix, config)
    , Warn(functional_area, LOG_WARNING, levelMarker(LOG_WARNING), m_prefix, config)
    , Error(functional_area, LOG_ERR, levelMarker(LOG_ERR), m_prefix, config)
    , Fatal(functional_area, LOG_CRIT, levelMarker(LOG_CRIT), m_prefix, config)
{
}

} // namespace logging

// ---------------------------------------------------------------------------
// initSrtLogging: the stack's set-up when the library loads. The objects
// below are constructed in this order (configuration and its lock, the six
// loggers, the socket registry, the version number) and destroyed at
// process exit in reverse order.

uint32_t logger_fa_all = 62;    // areas 1 to 5; area 0 (general) off

logging::LogConfig srt_logger_config(62, LOG_WARNING, &std::cerr);

// Area 0 is outside the initial mask, so this logger drops even fatal lines until the area is
// enabled.
logging::Logger glog(SRT_LOGFA_GENERAL, srt_logger_config, "SRT.g");
logging::Logger blog(SRT_LOGFA_BSTATS, srt_logger_config, "SRT.b");
logging::Logger mglog(SRT_LOGFA_CONTROL, srt_logger_config, "SRT.c");
logging::Logger dlog(SRT_LOGFA_DATA, srt_logger_config, "SRT.d");
logging::Logger tslog(SRT_LOGFA_TSBPD, srt_logger_config, "SRT.t");
logging::Logger rxlog(SRT_LOGFA_REXMIT, srt_logger_config, "SRT.r");

// The process-wide socket registry: after the loggers, so that they outlive
// it (its destructor may stop the collector, which logs).
CUDTUnited CUDT::s_UDTUnited;

namespace
{

// Packs the version with one byte each for minor and patch, so "1.4.2" gives 0x10402. Those two
// must stay below 256 or they would carry into the next field; text without three numbers gives 0.
int computeVersion(const char* text)
{
    int major = 0, minor = 0, patch = 0;
    if (sscanf(text, "%d.%d.%d", &major, &minor, &patch) != 3)
        return 0;
    return major * 0x10000 + minor * 0x100 + patch;
}

} // namespace

int srt_version_number = computeVersion(SRT_VERSION_STRING);
