// SRT logging: filtering by area and level, the line format, handlers,
// whole lines under concurrency, and handlers that log themselves.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "srtcore/logging.h"

namespace
{

// Linux keeps at most 15 characters of a thread name and silently cuts the rest. These 13 fit; a
// longer name would no longer match the expected log lines.
const char* const kThreadName = "srt-base-test";

// The logger configuration is global, so each fixture test starts and ends here. The values are
// the ones SrtLoggingDefaults expects at load and must stay in step with them.
void restoreDefaults()
{
    srt_logger_config.setHandler(nullptr, nullptr);
    srt_logger_config.setStream(&std::cerr);
    srt_logger_config.setFlags(0);
    srt_logger_config.setMaxLevel(LOG_WARNING);
    srt_logger_config.setAreas(logger_fa_all);
}

// Sends the global logger's output into a string that the test reads with take(). Tests that
// install a handler bypass this stream until they remove it.
class SrtLogging : public testing::Test
{
protected:
    std::ostringstream out;

    void SetUp() override
    {
        // Names the thread that runs the test, because its name is part of each line unless a flag
        // turns it off.
        prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(kThreadName), 0, 0, 0);
        // Must come before setStream(&out), since restoring the defaults points the stream at
        // std::cerr.
        restoreDefaults();
        srt_logger_config.setStream(&out);
    }
    // Also takes the pointer to out away from the global configuration before the fixture, and out
    // with it, is destroyed.
    void TearDown() override { restoreDefaults(); }

    // Returns what was logged since the last call and empties the stream, so each check sees only
    // its own output.
    std::string take()
    {
        std::string s = out.str();
        out.str("");
        return s;
    }
};

// Returns a reference to the logger's own dispatcher. LOG_CRIT has no case of its own and reaches
// Fatal through the default.
logging::LogDispatcher& pick(logging::Logger& l, int level)
{
    switch (level)
    {
    case LOG_DEBUG: return l.Debug;
    case LOG_NOTICE: return l.Note;
    case LOG_WARNING: return l.Warn;
    case LOG_ERR: return l.Error;
    default: return l.Fatal;
    }
}

// Records handler calls (called under the configuration lock).
struct Captured
{
    // The five vectors grow together, so one index describes one handler call.
    std::vector<int> levels;
    std::vector<std::string> files, areas, texts;
    std::vector<int> lines;
};

// opaque is the pointer given to setHandler and must be a live Captured. The strings are copied,
// so the records do not depend on the arguments after the call returns.
void captureHandler(void* opaque, int level, const char* file, int line, const char* area, const char* msg)
{
    Captured* c = static_cast<Captured*>(opaque);
    c->levels.push_back(level);
    c->files.push_back(file);
    c->lines.push_back(line);
    c->areas.push_back(area);
    c->texts.push_back(msg);
}

} // namespace

// Uses plain TEST, because the fixture would set these values itself before they could be checked.
TEST(SrtLoggingDefaults, AtLoad)
{
    // 62 is 2 + 4 + 8 + 16 + 32: areas 1 to 5 are on and area 0 is off. So glog, area 0, is silent
    // by default, while rxlog, area 5, is not.
    EXPECT_EQ(logger_fa_all, 62u);
    EXPECT_EQ(srt_logger_config.enabled_fa.load(), 62u);
    EXPECT_EQ(srt_logger_config.max_level.load(), LOG_WARNING);
    EXPECT_EQ(srt_logger_config.log_stream, &std::cerr);
    EXPECT_EQ(srt_logger_config.loghandler_fn, nullptr);
    EXPECT_EQ(srt_logger_config.flags.load(), 0);
    EXPECT_EQ(mglog.m_prefix, ": SRT.c");
    EXPECT_EQ(mglog.Warn.prefix, "!W: SRT.c");
    EXPECT_EQ(glog.m_fa, 0);
    EXPECT_EQ(rxlog.m_fa, 5);
}

TEST_F(SrtLogging, FilterTable)
{
    struct Case { const char* what; logging::Logger* lg; int level; int max_level; uint32_t areas; bool written; };
    // A line is written only if its level number is at most max_level and the bit of its area is
    // set; lower numbers are more severe. mglog is area 2, so 62 & ~4 silences it but not dlog.
    // Severity does not override the area: a fatal line from glog is dropped under 62.
    const Case cases[] = {
        {"c note, defaults", &mglog, LOG_NOTICE, LOG_WARNING, 62, false},
        {"c warn, defaults", &mglog, LOG_WARNING, LOG_WARNING, 62, true},
        {"c error, defaults", &mglog, LOG_ERR, LOG_WARNING, 62, true},
        {"c fatal, defaults", &mglog, LOG_CRIT, LOG_WARNING, 62, true},
        {"c debug, defaults", &mglog, LOG_DEBUG, LOG_WARNING, 62, false},
        {"g warn, defaults", &glog, LOG_WARNING, LOG_WARNING, 62, false},
        {"g fatal, defaults", &glog, LOG_CRIT, LOG_WARNING, 62, false},
        {"b warn, defaults", &blog, LOG_WARNING, LOG_WARNING, 62, true},
        {"d warn, defaults", &dlog, LOG_WARNING, LOG_WARNING, 62, true},
        {"t warn, defaults", &tslog, LOG_WARNING, LOG_WARNING, 62, true},
        {"r warn, defaults", &rxlog, LOG_WARNING, LOG_WARNING, 62, true},
        {"g warn, area 0 on", &glog, LOG_WARNING, LOG_WARNING, 63, true},
        {"c debug, level 7", &mglog, LOG_DEBUG, LOG_DEBUG, 62, true},
        {"c note, level 5", &mglog, LOG_NOTICE, LOG_NOTICE, 62, true},
        {"c warn, level 3", &mglog, LOG_WARNING, LOG_ERR, 62, false},
        {"c error, level 3", &mglog, LOG_ERR, LOG_ERR, 62, true},
        {"c error, area 2 off", &mglog, LOG_ERR, LOG_DEBUG, 62 & ~4u, false},
        {"d error, area 2 off", &dlog, LOG_ERR, LOG_DEBUG, 62 & ~4u, true},
    };
    for (const Case& c : cases)
    {
        srt_logger_config.setMaxLevel(c.max_level);
        srt_logger_config.setAreas(c.areas);
        // The line is delivered by the end of this statement, when the temporary returned by the
        // call is gone, so take() has to be a separate statement.
        pick(*c.lg, c.level)() << "line";
        const std::string s = take();
        EXPECT_EQ(!s.empty(), c.written) << c.what << ": '" << s << "'";
        // CheckEnabled must agree with what was really written, as callers can use it to decide
        // whether to log.
        EXPECT_EQ(pick(*c.lg, c.level).CheckEnabled(), c.written) << c.what;
    }
}

TEST_F(SrtLogging, EnableAreaSetsAndClearsBits)
{
    srt_logger_config.enableArea(0, true);
    EXPECT_EQ(srt_logger_config.enabled_fa.load(), 63u);
    // Clears bit 3, value 8, and must leave the others alone: 63 becomes 55.
    srt_logger_config.enableArea(3, false);
    EXPECT_EQ(srt_logger_config.enabled_fa.load(), 63u & ~8u);
    srt_logger_config.enableArea(40, true);     // out of range: ignored
    EXPECT_EQ(srt_logger_config.enabled_fa.load(), 63u & ~8u);
}

TEST_F(SrtLogging, LineFormatTable)
{
    const std::string T = R"(\d\d:\d\d:\d\d\.\d{6})";
    const std::string N = std::string("/") + kThreadName;
    struct Case { int flags; logging::Logger* lg; int level; std::string re; };
    // Flag 1 drops the time, 2 the thread name, 4 the severity and logger name, and 8 the final
    // newline. The ": " before the text always stays, so flags 7 give ": hello 42" and a newline.
    const Case cases[] = {
        {0, &mglog, LOG_WARNING, "^" + T + N + R"(!W: SRT\.c: hello 42\n$)"},
        {1, &mglog, LOG_WARNING, "^" + N + R"(!W: SRT\.c: hello 42\n$)"},
        {2, &mglog, LOG_WARNING, "^" + T + R"(!W: SRT\.c: hello 42\n$)"},
        {4, &mglog, LOG_WARNING, "^" + T + N + R"(: hello 42\n$)"},
        {1 | 2 | 4, &mglog, LOG_WARNING, R"(^: hello 42\n$)"},
        {1 | 2 | 4 | 8, &mglog, LOG_WARNING, R"(^: hello 42$)"},
        {1 | 2, &rxlog, LOG_CRIT, R"(^!!FATAL!!: SRT\.r: hello 42\n$)"},
        {1 | 2, &dlog, LOG_ERR, R"(^\*E: SRT\.d: hello 42\n$)"},
        {1 | 2, &tslog, LOG_NOTICE, R"(^\.N: SRT\.t: hello 42\n$)"},
        {1 | 2, &blog, LOG_DEBUG, R"(^ D: SRT\.b: hello 42\n$)"},
        {1 | 2, &glog, LOG_DEBUG, R"(^ D: SRT\.g: hello 42\n$)"},
    };
    // Opens the level and all six areas, so that no row is filtered out; 63 is needed for glog.
    srt_logger_config.setMaxLevel(LOG_DEBUG);
    srt_logger_config.setAreas(63);
    for (const Case& c : cases)
    {
        srt_logger_config.setFlags(c.flags);
        pick(*c.lg, c.level)() << "hello " << 42;
        const std::string s = take();
        EXPECT_TRUE(std::regex_search(s, std::regex(c.re))) << "flags " << c.flags << ": '" << s << "'";
    }
}

TEST_F(SrtLogging, FormAndAppending)
{
    // These flags shorten the header to ": ", which keeps the expected strings below free of time
    // and thread name.
    srt_logger_config.setFlags(1 | 2 | 4);
    const std::string empty_format;

    mglog.Warn().form("value %d\n", 7);
    EXPECT_EQ(take(), ": value 7\n") << "one trailing newline removed";
    // One of the two newlines is removed and the end of the line adds one, so two remain.
    mglog.Warn().form("two\n\n");
    EXPECT_EQ(take(), ": two\n\n") << "only one newline removed";
    mglog.Warn().form(empty_format.c_str());
    EXPECT_EQ(take(), ": \n") << "empty format appends nothing";
    mglog.Warn() << "a" << std::string("b") << 'c' << 1.5 << -3;
    EXPECT_EQ(take(), ": abc1.5-3\n");
    // Inserting a null C string into a standard stream is undefined behaviour, so the logger has
    // to catch it before it gets there.
    const char* null_text = nullptr;
    mglog.Warn() << "x" << null_text;
    EXPECT_EQ(take(), ": x\n") << "null C string appends nothing";

    // Output beyond 511 characters is cut.
    const std::string longtext(600, 'z');
    // Only the formatted text is cut; the header and the closing newline are still added around
    // the 511 characters.
    mglog.Warn().form("%s", longtext.c_str());
    EXPECT_EQ(take(), ": " + std::string(511, 'z') + "\n");
    const std::string exact(511, 'y');
    mglog.Warn().form("%s", exact.c_str());
    EXPECT_EQ(take(), ": " + exact + "\n");
    // 511 characters ending in a newline: the newline is removed.
    mglog.Warn().form("%s\n", std::string(510, 'w').c_str());
    EXPECT_EQ(take(), ": " + std::string(510, 'w') + "\n");

    // With flag 8 no newline is added, and form() still strips its own, so the line ends without
    // one.
    srt_logger_config.setFlags(1 | 2 | 4 | 8);
    mglog.Warn().form("end\n");
    EXPECT_EQ(take(), ": end");

    // A disabled line builds nothing and delivers nothing.
    srt_logger_config.setFlags(0);
    // Debug is above the LOG_WARNING limit set by the fixture. The check for an empty string also
    // covers the header, which must not appear by itself.
    mglog.Debug().form("%s", "nope");
    mglog.Debug() << "nope";
    EXPECT_EQ(take(), "");
}

TEST_F(SrtLogging, HandlerReceivesLineAndLevel)
{
    // The logger holds a pointer to cap, so nothing may be logged through the handler after cap
    // goes out of scope.
    Captured cap;
    srt_logger_config.setHandler(captureHandler, &cap);
    srt_logger_config.setFlags(1 | 2);

    mglog.Warn() << "to handler";
    // Holds the number of the line directly below, so the LOGC call must stay there with nothing
    // in between.
    const int line = __LINE__ + 1;
    LOGC(dlog.Error, log << "located " << 5);
    mglog.Note() << "filtered";

    EXPECT_EQ(take(), "") << "nothing on the stream while a handler is set";
    // Stops the test if a record is missing, before the vectors are indexed.
    ASSERT_EQ(cap.levels.size(), 2u);
    EXPECT_EQ(cap.levels[0], 4);
    EXPECT_EQ(cap.texts[0], "!W: SRT.c: to handler\n");
    EXPECT_EQ(cap.files[0], "");
    EXPECT_EQ(cap.lines[0], 0);
    EXPECT_EQ(cap.levels[1], 3);
    EXPECT_EQ(cap.texts[1], "*E: SRT.d: located 5\n");
    // The file name may include a path that depends on how the build was run, so only its end part
    // is searched for.
    EXPECT_NE(cap.files[1].find("logging_test.cpp"), std::string::npos);
    EXPECT_EQ(cap.lines[1], line);
    // googletest puts the body of a test in a method called TestBody, and that function name
    // arrives as the area.
    EXPECT_EQ(cap.areas[1], "TestBody");

    srt_logger_config.setHandler(nullptr, nullptr);
    mglog.Warn() << "back to stream";
    EXPECT_EQ(take(), "!W: SRT.c: back to stream\n");
}

TEST_F(SrtLogging, NoStreamNoHandlerIsSilent)
{
    srt_logger_config.setStream(nullptr);
    mglog.Error() << "nowhere";      // must not crash
    EXPECT_EQ(take(), "");
}

TEST_F(SrtLogging, PrintLogLineIsAlwaysWritten)
{
    // PrintLogLine ignores both filters: a debug line appears even with the limit at LOG_CRIT or
    // with no area on. The format flags still apply.
    struct Case { int max_level; uint32_t areas; int flags; std::string expected; };
    const Case cases[] = {
        {LOG_WARNING, 62, 1 | 2, " D: SRT.t: wrap line\n"},
        {LOG_CRIT, 62, 1 | 2, " D: SRT.t: wrap line\n"},
        {LOG_WARNING, 0, 1 | 2, " D: SRT.t: wrap line\n"},
        {LOG_WARNING, 62, 1 | 2 | 4, ": wrap line\n"},
        {LOG_WARNING, 62, 1 | 2 | 8, " D: SRT.t: wrap line"},
    };
    for (const Case& c : cases)
    {
        srt_logger_config.setMaxLevel(c.max_level);
        srt_logger_config.setAreas(c.areas);
        srt_logger_config.setFlags(c.flags);
        tslog.Debug.PrintLogLine("UNKNOWN.c++", 0, "UNKNOWN", "wrap line");
        EXPECT_EQ(take(), c.expected);
    }

    Captured cap;
    srt_logger_config.setFlags(1 | 2);
    srt_logger_config.setHandler(captureHandler, &cap);
    // The file, line and area passed here reach the handler, though none of them shows in the
    // text.
    tslog.Debug.PrintLogLine("UNKNOWN.c++", 0, "UNKNOWN", "wrap line");
    ASSERT_EQ(cap.levels.size(), 1u);
    EXPECT_EQ(cap.levels[0], LOG_DEBUG);
    EXPECT_EQ(cap.files[0], "UNKNOWN.c++");
    EXPECT_EQ(cap.areas[0], "UNKNOWN");
    EXPECT_EQ(cap.texts[0], " D: SRT.t: wrap line\n");
}

TEST(SrtLoggingHelpers, FormatTimeAndExtractName)
{
    // The argument is in microseconds: 1234567 is one second and 234567 microseconds. Only the
    // fraction is fixed; it is padded to six digits, so 5 gives .000005.
    const std::string t = logging::FormatTime(1234567);
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d\d:\d\d:\d\d\.234567)"))) << t;
    EXPECT_TRUE(std::regex_match(logging::FormatTime(5), std::regex(R"(\d\d:\d\d:\d\d\.000005)")));

    using P = logging::LogDispatcher::Proxy;
    // The return type, arguments and template arguments are dropped, and at most the last two name
    // parts are kept.
    EXPECT_EQ(P::ExtractName("void ns::A<int>::f(int)"), "A::f");
    EXPECT_EQ(P::ExtractName("int CUDT::processData(CUnit*)"), "CUDT::processData");
    EXPECT_EQ(P::ExtractName("a::b::c::d()"), "c::d");
    // The template arguments hold a space and nested brackets, which must not be mistaken for the
    // gap after the return type or for the end of the name.
    EXPECT_EQ(P::ExtractName("static void X<std::map<int, int> >::run()"), "X::run");
    EXPECT_EQ(P::ExtractName("main"), "main");
}

namespace
{

// The text follows from t and i alone, so the checker can rebuild it. The filler is one letter per
// thread, 120 to 169 characters long, which makes mixed lines visible.
std::string payloadLine(int t, int i)
{
    std::ostringstream os;
    os << "T" << t << " L" << i << " " << std::string(120 + (i % 50), char('a' + t));
    return os.str();
}

// Every line of `text` must be one whole line of some thread, and each
// thread's lines appear complete and in order.
void checkWholeLines(const std::string& text, const std::string& prefix, int threads, int lines)
{
    // next[t] is the line number expected from thread t. Threads may alternate freely, but each
    // must count up by one.
    std::vector<int> next(threads, 0);
    std::istringstream in(text);
    std::string l;
    int count = 0;
    while (std::getline(in, l))
    {
        ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
        const std::string body = l.substr(prefix.size());
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(body.c_str(), "T%d L%d", &t, &i), 2) << l;
        // Has to precede the use of t as an index into next.
        ASSERT_TRUE(t >= 0 && t < threads) << l;
        ASSERT_EQ(i, next[t]) << l;
        ASSERT_EQ(body, payloadLine(t, i));
        next[t]++;
        count++;
    }
    // The order check cannot notice a thread whose last lines are missing; the total of 8 * 300 =
    // 2400 can.
    EXPECT_EQ(count, threads * lines);
}

const int kThreads = 8;
const int kLines = 300;

void runWriters(logging::Logger& lg)
{
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([t, &lg] {
            // t is captured by value, because the loop goes on changing it while the threads run.
            // Odd lines use <<, even ones form(), so both ways of building a line compete.
            for (int i = 0; i < kLines; ++i)
            {
                if (i % 2)
                    lg.Warn() << payloadLine(t, i);
                else
                    lg.Error().form("%s", payloadLine(t, i).c_str());
            }
        });
    // Joining here lets the caller read the collected output without a lock.
    for (auto& x : th)
        x.join();
}

// Has no lock of its own: the handler test relies on the logger to let in one call at a time.
std::string g_handled;
std::atomic<int> g_inside(0);
std::atomic<int> g_overlap(0);

void appendingHandler(void*, int, const char*, int, const char*, const char* msg)
{
    // fetch_add returns the earlier count, so anything but zero means another thread is already
    // inside.
    if (g_inside.fetch_add(1) != 0)
        g_overlap++;
    // Append in pieces so that an unlocked overlap would show.
    for (const char* p = msg; *p; ++p)
        g_handled += *p;
    g_inside.fetch_sub(1);
}

} // namespace

TEST_F(SrtLogging, ConcurrentLinesThroughStreamNeverInterleave)
{
    srt_logger_config.setFlags(1 | 2 | 4);
    runWriters(mglog);
    checkWholeLines(take(), ": ", kThreads, kLines);
}

TEST_F(SrtLogging, ConcurrentLinesThroughHandlerNeverInterleave)
{
    srt_logger_config.setFlags(1 | 2 | 4);
    // These globals outlive a test, so they are reset in case it is repeated in the same process.
    g_handled.clear();
    g_overlap = 0;
    srt_logger_config.setHandler(appendingHandler, nullptr);
    runWriters(dlog);
    srt_logger_config.setHandler(nullptr, nullptr);
    EXPECT_EQ(g_overlap.load(), 0);
    checkWholeLines(g_handled, ": ", kThreads, kLines);
    EXPECT_EQ(take(), "");
}

namespace
{

std::atomic<int> g_reentrant_calls(0);

void loggingHandler(void*, int, const char*, int, const char*, const char* msg)
{
    g_reentrant_calls++;
    // Logs through the SRT loggers from inside the handler.
    mglog.Error() << "inner";
    // At this point inside the handler a second thread may be waiting to log, so these calls must
    // not need a lock that the handler's caller already holds.
    dlog.Warn().form("inner form %d", 1);
    tslog.Debug.PrintLogLine("f", 0, "a", "inner print");
    (void)msg;
}

} // namespace

TEST_F(SrtLogging, HandlerThatLogsDoesNotDeadlock)
{
    srt_logger_config.setFlags(1 | 2 | 4);
    g_reentrant_calls = 0;
    srt_logger_config.setHandler(loggingHandler, nullptr);

    // Shared with the detached thread, so the promise stays alive even if the wait below gives up
    // first.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread([done] {
        std::vector<std::thread> th;
        for (int t = 0; t < 4; ++t)
            th.emplace_back([] {
                for (int i = 0; i < 50; ++i)
                    mglog.Warn() << "outer";
            });
        for (auto& x : th)
            x.join();
        done->set_value();
    }).detach();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        ADD_FAILURE() << "logging from a handler deadlocked";
        // Ends the process without cleanup. Returning normally would run TearDown, which changes
        // the logger configuration and could block on the same lock.
        std::_Exit(1);
    }
    srt_logger_config.setHandler(nullptr, nullptr);

    // The handler ran once per outer line; its own lines went to the stream,
    // whole, and did not call the handler again.
    EXPECT_EQ(g_reentrant_calls.load(), 200);
    const std::string s = take();
    std::istringstream in(s);
    std::string l;
    int n = 0;
    while (std::getline(in, l))
    {
        // The three lines from one handler call must stay together, so the output repeats in steps
        // of three. Handler calls that overlapped would break this pattern.
        const int k = n % 3;
        const char* expected = k == 0 ? ": inner" : k == 1 ? ": inner form 1" : ": inner print";
        ASSERT_EQ(l, expected);
        ++n;
    }
    // 200 handler calls with three lines each. The "outer" lines went to the handler and must not
    // appear in the stream.
    EXPECT_EQ(n, 600);
}
