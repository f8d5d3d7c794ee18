// Shared pieces of the registry tests: the registry started per test and
// stopped at its end, error-code capture, loopback addresses, socket
// helpers and a watchdog that dumps every thread's stack when a test hangs.
#ifndef MORVU_TESTS_SRT_API_FIXTURE_H
#define MORVU_TESTS_SRT_API_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "srtcore/api.h"
#include "wait.hpp"

namespace apitest
{

inline CUDTUnited& reg()
{
    return CUDT::s_UDTUnited;
}

// The error code (major * 1000 + minor) thrown by `f`; 0 when none.
inline int code(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (CUDTException& e)
    {
        return e.getErrorCode();
    }
    return 0;
}

inline sockaddr_in v4(uint16_t port = 0, const char* ip = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline sockaddr_in6 v6(uint16_t port = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return a;
}

inline const sockaddr* sa(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}
inline const sockaddr* sa(const sockaddr_in6& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}

inline void setInt(int32_t u, SRT_SOCKOPT opt, int v)
{
    reg().lookup(u)->setOpt(opt, &v, sizeof v);
}
inline void setBool(int32_t u, SRT_SOCKOPT opt, bool v)
{
    reg().lookup(u)->setOpt(opt, &v, 1);
}

inline uint16_t portOf(int32_t u)
{
    sockaddr_in6 a{};
    int len = sizeof a;
    reg().getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin6_port);   // same place in both families
}

// A stack socket bound to 127.0.0.1:port (0: any port).
inline int32_t boundSocket(uint16_t port = 0)
{
    const int32_t u = reg().newSocket(AF_INET, SOCK_DGRAM);
    sockaddr_in a = v4(port);
    reg().bind(u, sa(a), sizeof a);
    return u;
}

// A plain UDP socket on 127.0.0.1 that never answers; its address in `at`.
inline int silentPort(sockaddr_in& at)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = v4();
    ::bind(fd, sa(any), sizeof any);
    socklen_t sl = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &sl);
    return fd;
}

// A bound, listening stack socket on 127.0.0.1.
inline int32_t stackListener(int backlog = 10, uint16_t port = 0, bool blocking = true)
{
    const int32_t l = reg().newSocket(AF_INET, SOCK_DGRAM);
    setBool(l, SRTO_RCVBLOCK, blocking);
    sockaddr_in a = v4(port);
    reg().bind(l, sa(a), sizeof a);
    reg().listen(l, backlog);
    return l;
}

// A stack caller connected (blocking) to 127.0.0.1:port; the error code on
// failure through `err`.
inline int32_t stackCaller(uint16_t port, int* err = nullptr, int conntimeo_ms = 3000)
{
    const int32_t c = reg().newSocket(AF_INET, SOCK_DGRAM);
    setInt(c, SRTO_CONNTIMEO, conntimeo_ms);
    sockaddr_in a = v4(port);
    const int e = code([&] { reg().connect(c, sa(a), sizeof a); });
    if (err)
        *err = e;
    return c;
}

// Dumps every thread's stack and aborts when a test runs past its bound.
class Watchdog
{
public:
    explicit Watchdog(int seconds = 45) : m_done(false)
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lk(m_lock);
            if (m_cond.wait_for(lk, std::chrono::seconds(seconds), [this] { return m_done; }))
                return;
            fprintf(stderr, "watchdog: test hung, stacks follow\n");
            char cmd[128];
            snprintf(cmd, sizeof cmd, "gdb -batch -p %d -ex 'thread apply all bt' 1>&2", int(getpid()));
            if (system(cmd) != 0)
                fprintf(stderr, "watchdog: no stack dump\n");
            abort();
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_done;
    std::thread m_thread;
};

// Starts the registry for one test and stops it at the end: cleanup closes
// and deletes what the test left open.
class Registry : public ::testing::Test
{
protected:
    void SetUp() override { reg().startup(); }
    void TearDown() override
    {
        while (reg().startCount() > 1)
            reg().cleanup();
        if (reg().startCount() == 1)
            reg().cleanup();
        EXPECT_EQ(0u, reg().socketCount());
        EXPECT_EQ(0u, reg().closedCount());
        EXPECT_EQ(0u, reg().muxCount());
    }
    Watchdog m_dog;
};

} // namespace apitest

#endif
