// Common services of the SRT stack: the microsecond clock and timed waits,
// the scoped lock, the error object, system error texts, socket addresses,
// result enumerations and their log names.
//
// Time: all times are microseconds of CLOCK_MONOTONIC (a wall-clock step
// neither stalls nor cuts a wait). Every condition variable must be created
// with CGuard::createCond (monotonic clock attribute); timed waits use
// CTimer::condTimedWaitUS or an absolute deadline from
// CTimer::monotonicDeadlineUS. Never pthread_cond_init(&c, NULL) followed by
// a timed wait.
#ifndef MORVU_SRTCORE_COMMON_H
#define MORVU_SRTCORE_COMMON_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <string>
#include <type_traits>

// Built-in SRT version, as text and as major * 0x10000 + minor * 0x100 +
// patch (computed from the text when the library loads).
#define SRT_VERSION_STRING "1.3.1"
extern int srt_version_number;

// A reference argument marked at the call site: f(Ref(x)) tells the reader
// that f may change x.
template <class T>
class ref_t
{
public:
    explicit ref_t(T& x) : m_data(&x) {}
    T& get() const { return *m_data; }
    T& operator*() const { return *m_data; }
    T* operator->() const { return m_data; }

private:
    T* m_data;
};

template <class T>
inline ref_t<T> Ref(T& x)
{
    return ref_t<T>(x);
}

// A value one thread writes while others may read it at any time, with no
// lock in common (statistics counters, the sender state a statistics call
// reports). Every access is a relaxed atomic one: a reader sees some
// recent value, never a torn one. A read-modify-write is one atomic step
// for integers. Trivially copyable, so the records that hold such values
// may still be cleared with memset before any thread shares them.
template <class T>
class RelaxedAtomic
{
public:
    RelaxedAtomic() = default;
    RelaxedAtomic(T v) : m_v(v) {}
    // Copying one into another would be a plain access: assign a value.
    RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;
    operator T() const { return load(); }
    T load() const
    {
        T v;
        __atomic_load(&m_v, &v, __ATOMIC_RELAXED);
        return v;
    }
    RelaxedAtomic& operator=(T v)
    {
        __atomic_store(&m_v, &v, __ATOMIC_RELAXED);
        return *this;
    }
    RelaxedAtomic& operator+=(T d)
    {
        add(d);
        return *this;
    }
    RelaxedAtomic& operator-=(T d)
    {
        add(T(-d));
        return *this;
    }
    RelaxedAtomic& operator++()
    {
        add(T(1));
        return *this;
    }
    RelaxedAtomic& operator--()
    {
        add(T(-1));
        return *this;
    }
    T operator++(int)
    {
        const T old = load();
        add(T(1));
        return old;
    }

private:
    void add(T d)
    {
        if constexpr (std::is_integral<T>::value)
        {
            __atomic_fetch_add(&m_v, d, __ATOMIC_RELAXED);
        }
        else
        {
            T old = load();
            T want = old + d;
            while (!__atomic_compare_exchange(&m_v, &old, &want, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                want = old + d;
        }
    }
    T m_v;
};

// Result of a channel read.
enum EReadStatus
{
    RST_OK = 0,
    RST_AGAIN = 1,     // nothing usable was read
    RST_ERROR = -1
};

// Result of a dispatch or connection step.
enum EConnectStatus
{
    CONN_ACCEPT = 0,
    CONN_CONTINUE = 1,     // induced or concluding
    CONN_RENDEZVOUS = 2,
    CONN_REJECT = -1,
    CONN_AGAIN = -2        // packet not dispatched
};

// Events of a connection towards its congestion controller.
enum ETransmissionEvent
{
    TEV_INIT = 0,
    TEV_ACK = 1,
    TEV_ACKACK = 2,
    TEV_LOSSREPORT = 3,
    TEV_CHECKTIMER = 4,
    TEV_SEND = 5,
    TEV_RECEIVE = 6,
    TEV_CUSTOM = 7,
    TEV_SACK = 8,
    TEV__SIZE = 9
};

// 0 "ACCEPTED", 1 "INDUCED/CONCLUDING", 2 "RENDEZVOUS (HSv5)", -2 "AGAIN",
// any other "REJECTED".
std::string ConnectStatusStr(EConnectStatus status);
// 0 "init" .. 7 "custom"; anything else (including TEV_SACK) "UNKNOWN".
std::string TransmissionEventStr(ETransmissionEvent ev);

// Clock, timed sleeps and the process-wide event condition.
class CTimer
{
public:
    CTimer();
    ~CTimer();

    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Stores `nexttime` (CTimer::getTime() units) as the target and waits
    // until now reaches the stored target, in steps of at most 10 ms,
    // re-reading the target after each wake-up (interrupt() moves it).
    void sleepto(uint64_t nexttime);
    // Sets the target to now and wakes the sleeper.
    void interrupt();
    // Wakes the sleeper (it re-checks its target).
    void tick();
    // sleepto(now + interval).
    void sleep(uint64_t interval);

    // Sleeps 10 microseconds.
    static void sleep();

    // Now in microseconds of CLOCK_MONOTONIC.
    static uint64_t getTime();
    // Ticks (the same microseconds).
    static void rdtsc(uint64_t& x);
    // Ticks per microsecond: 1.
    static uint64_t getCPUFrequency();
    static uint64_t readCPUFrequency();

    // Signals m_EventCond (without its lock).
    static void triggerEvent();
    // Waits on m_EventCond for at most 10 ms: 0 signalled, 2 time-out,
    // 1 any other failure.
    static int waitForEvent();

    // Waits on `cond` (created by CGuard::createCond; the caller holds
    // `mutex`) until the absolute monotonic time now + `delay` us. Returns
    // pthread_cond_timedwait's result (0, ETIMEDOUT, ...).
    static int condTimedWaitUS(pthread_cond_t& cond, pthread_mutex_t& mutex, uint64_t delay);
    static int condTimedWaitUS(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t delay);

    // Absolute CLOCK_MONOTONIC deadline `delay` us from now, and the pure
    // carry arithmetic behind it (nanoseconds kept below 1e9; saturates
    // instead of overflowing).
    static timespec monotonicDeadlineUS(uint64_t delay);
    static timespec addUS(const timespec& base, uint64_t delay);

    static uint64_t s_ullCPUFrequency;

    // Process-wide event condition (monotonic clock) and its lock.
    static pthread_cond_t m_EventCond;
    static pthread_mutex_t m_EventLock;

    // Creates m_EventCond with the monotonic clock; idempotent, done when
    // the library loads and on first use of the event functions.
    static void initEventCond();

private:
    std::atomic<uint64_t> m_ullSchedTime;   // target of sleepto
    pthread_cond_t m_TickCond;
    pthread_mutex_t m_TickLock;
};

// Scoped lock.
class CGuard
{
public:
    // Locks `lock` when `shouldwork`; the destructor unlocks only what this
    // guard locked.
    explicit CGuard(pthread_mutex_t& lock, bool shouldwork = true);
    ~CGuard();

    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

    // Unlocks early when held; the destructor then does nothing.
    void forceUnlock();

    static int enterCS(pthread_mutex_t& lock);
    static int leaveCS(pthread_mutex_t& lock);

    // Default attributes.
    static void createMutex(pthread_mutex_t& lock);
    static void releaseMutex(pthread_mutex_t& lock);

    // Condition with the CLOCK_MONOTONIC clock attribute (timed waits take
    // monotonic deadlines).
    static void createCond(pthread_cond_t& cond);
    static void releaseCond(pthread_cond_t& cond);

private:
    pthread_mutex_t& m_Mutex;
    int m_iLocked;    // result of the lock call; -1 when not locked
};

// Major error codes.
enum CodeMajor
{
    MJ_UNKNOWN = -1,
    MJ_SUCCESS = 0,
    MJ_SETUP = 1,
    MJ_CONNECTION = 2,
    MJ_SYSTEMRES = 3,
    MJ_FILESYSTEM = 4,
    MJ_NOTSUP = 5,
    MJ_AGAIN = 6,
    MJ_PEERERROR = 7
};

// Minor error codes (meaning depends on the major code).
enum CodeMinor
{
    MN_NONE = 0,
    // MJ_SETUP
    MN_TIMEOUT = 1,
    MN_REJECTED = 2,
    MN_NORES = 3,
    MN_SECURITY = 4,
    // MJ_CONNECTION
    MN_CONNLOST = 1,
    MN_NOCONN = 2,
    // MJ_SYSTEMRES
    MN_THREAD = 1,
    MN_MEMORY = 2,
    // MJ_FILESYSTEM
    MN_SEEKGFAIL = 1,
    MN_READFAIL = 2,
    MN_SEEKPFAIL = 3,
    MN_WRITEFAIL = 4,
    // MJ_NOTSUP
    MN_ISBOUND = 1,
    MN_ISCONNECTED = 2,
    MN_INVAL = 3,
    MN_SIDINVAL = 4,
    MN_ISUNBOUND = 5,
    MN_NOLISTEN = 6,
    MN_ISRENDEZVOUS = 7,
    MN_ISRENDUNBOUND = 8,
    MN_INVALMSGAPI = 9,
    MN_INVALBUFFERAPI = 10,
    MN_BUSY = 11,
    MN_XSIZE = 12,
    MN_EIDINVAL = 13,
    // MJ_AGAIN
    MN_WRAVAIL = 1,
    MN_RDAVAIL = 2,
    MN_XMTIMEOUT = 3,
    MN_CONGESTION = 4
};

// The error thrown inside the SRT stack. Code = major * 1000 + minor.
class CUDTException
{
public:
    // `err` -1: take the calling thread's errno.
    CUDTException(int major = MJ_SUCCESS, int minor = MN_NONE, int err = -1);
    // Copies the codes and the error number (texts are rebuilt on demand).
    CUDTException(const CUDTException& e);
    CUDTException& operator=(const CUDTException& e);
    ~CUDTException();

    // Base text and minor suffix, then ": " and the system text when the
    // major code is not 0 and the error number is above 0, then ".".
    // The pointer stays valid until the next call or the object's end.
    const char* getErrorMessage();
    int getErrorCode() const;
    int getErrno() const;
    int getMajor() const { return m_iMajor; }
    int getMinor() const { return m_iMinor; }
    void clear();

private:
    int m_iMajor;
    int m_iMinor;
    int m_iErrno;
    std::string m_strMsg;
    std::string m_strAPI;
    std::string m_strDebug;
};

// System text of `errnum` into buf (cleared first), or "ERROR CODE <n>" when
// there is none; returns buf. With no buffer or size <= 3 sets errno to
// EFAULT and returns buf unchanged.
char* SysStrError(int errnum, char* buf, size_t buflen);
std::string SysStrError(int errnum);

// Socket-address helpers; `ver` is the socket's IP version (AF_INET or
// AF_INET6).
class CIPAddress
{
public:
    // Ports equal and (AF_INET) the 4 or (otherwise) the 16 address bytes
    // equal; family fields are not compared.
    static bool ipcmp(const sockaddr* addr1, const sockaddr* addr2, int ver = AF_INET);
    // Address bytes into 32-bit words as they lie in memory: AF_INET into
    // ip[0] only, IPv6 into ip[0..3].
    static void ntop(const sockaddr* addr, uint32_t ip[4], int ver = AF_INET);
    // The reverse; family and port of `addr` are left as they are.
    static void pton(sockaddr* addr, const uint32_t ip[4], int ver = AF_INET);
    // "a.b.c.d" for IPv4 (no port); the non-zero IPv6 address bytes in
    // upper-case hexadecimal joined by ":"; "(unsupported sockaddr type)".
    static std::string show(const sockaddr* adr);
};

#endif
