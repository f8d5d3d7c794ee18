// The Android log stand-in: priorities and tags, formatting, capture.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include "log_capture.hpp"

namespace {

TEST(AndroidLog, EntryPointsReachTheSinkWithPriorityAndTag) {
    morvu::test::LogCapture cap;
    __android_log_write(ANDROID_LOG_INFO, "VEZARAZA", "plain text");
    __android_log_print(ANDROID_LOG_ERROR, "Z2B", "value %d of %s", 42, "x");
    va_list dummy;
    // __android_log_vprint takes a va_list, which only a variadic function can build, hence this
    // small wrapper.
    auto vprint = [](int prio, const char *tag, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        __android_log_vprint(prio, tag, fmt, ap);
        va_end(ap);
    };
    (void)dummy;
    // %05d pads 7 with zeros to five digits, which gives the v-00007 expected below.
    vprint(ANDROID_LOG_DEBUG, "VEZARAZA", "%s-%05d", "v", 7);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_INFO);
    EXPECT_EQ(lines[0].tag, "VEZARAZA");
    EXPECT_EQ(lines[0].text, "plain text");
    EXPECT_EQ(lines[1].prio, ANDROID_LOG_ERROR);
    EXPECT_EQ(lines[1].tag, "Z2B");
    EXPECT_EQ(lines[1].text, "value 42 of x");
    EXPECT_EQ(lines[2].text, "v-00007");
    // Text and tag must match on the same line: the text is a substring of the second line, whose
    // tag is Z2B, so the same search under the other tag fails.
    EXPECT_TRUE(cap.contains("value 42", "Z2B"));
    EXPECT_FALSE(cap.contains("value 42", "VEZARAZA"));
}

TEST(AndroidLog, NullTagAndTextAndLongLinesAreSafe) {
    morvu::test::LogCapture cap;
    // Both nulls must arrive at the sink as empty strings, and the line still counts as one entry.
    __android_log_write(ANDROID_LOG_WARN, nullptr, nullptr);
    std::string longtext(10000, 'a');
    __android_log_print(ANDROID_LOG_WARN, "T", "%s", longtext.c_str());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "");
    EXPECT_EQ(lines[0].text, "");
    EXPECT_LT(lines[1].text.size(), longtext.size());  // cut, not overflowed
    // Whatever length survives the cut must be an unbroken run of the input, with no stray bytes
    // or marker at the end.
    EXPECT_EQ(lines[1].text, std::string(lines[1].text.size(), 'a'));
}

TEST(AndroidLog, StderrCopyFollowsTheMinimumPriority) {
    // The threshold outlives this test, so the last line sets it back to VERBOSE for the tests
    // that follow.
    morvu_log_set_stderr_priority(ANDROID_LOG_WARN);
    testing::internal::CaptureStderr();
    __android_log_write(ANDROID_LOG_INFO, "T", "hidden");
    __android_log_write(ANDROID_LOG_ERROR, "T", "shown\n");
    std::string err = testing::internal::GetCapturedStderr();
    // An exact match checks three things at once: the INFO line is absent, the prefix is priority
    // letter and tag, and text that already ends in a newline does not get a second one.
    EXPECT_EQ(err, "E/T: shown\n");
    morvu_log_set_stderr_priority(ANDROID_LOG_VERBOSE);
}

// The tag check ends the recursion after one level: a "W" line logs an "inner" line, and that
// nested call returns at once.
void logging_sink(void *, int, const char *tag, const char *) {
    // A sink that logs itself must not deadlock.
    if (std::string(tag) != "inner")
        __android_log_write(ANDROID_LOG_INFO, "inner", "from sink");
}

TEST(AndroidLog, ConcurrentWritersAndASinkThatLogs) {
    // Keeps the hundreds of lines from both rounds out of the test output.
    morvu_log_set_stderr_priority(ANDROID_LOG_SILENT);
    morvu_log_set_sink(logging_sink, nullptr);
    std::vector<std::thread> threads;
    // This round checks no content. It passes by finishing, since a deadlock in the nested logging
    // would hang the joins.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // t is captured by value because the loop goes on changing it while the threads run.
            for (int i = 0; i < 200; i++)
                __android_log_print(ANDROID_LOG_DEBUG, "W", "thread %d line %d", t, i);
        });
    for (auto &th : threads)
        th.join();
    // Removed only after the joins, so all the writers ran with the logging sink in place.
    morvu_log_set_sink(nullptr, nullptr);
    {
        morvu::test::LogCapture cap;
        std::vector<std::thread> more;
        for (int t = 0; t < 4; t++)
            more.emplace_back([] {
                for (int i = 0; i < 100; i++)
                    __android_log_write(ANDROID_LOG_INFO, "W", "x");
            });
        for (auto &th : more)
            th.join();
        // Four threads with 100 writes each make 400, so a line lost or stored twice under
        // contention changes the count.
        EXPECT_EQ(cap.lines().size(), 400u);
    }
    morvu_log_set_stderr_priority(ANDROID_LOG_VERBOSE);
}

}  // namespace
