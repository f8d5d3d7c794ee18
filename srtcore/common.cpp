/*
 * Implements the shared services the rest of the stack leans on: monotonic time and waits, mutex
 * and condition wrappers, error objects with their texts, raw socket-address handling and log
 * names. Waits turn a relative delay into an absolute CLOCK_MONOTONIC deadline through addUS,
 * which works only because conditions are created by createCond with that same clock. A sleeping
 * timer and the thread that wakes it share one target time and one mutex/condition pair per
 * object, while the event condition is shared by the whole process and set up exactly once. Error
 * texts are assembled on request from the numeric codes, with the system's own text appended last.
 */
#include "srtcore/common.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

// ---------------------------------------------------------------------------
// Clock and waits

uint64_t CTimer::s_ullCPUFrequency = 1;
pthread_cond_t CTimer::m_EventCond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t CTimer::m_EventLock = PTHREAD_MUTEX_INITIALIZER;

namespace
{

// Guards the one-time replacement of m_EventCond; destroying and re-creating it a second time,
// with threads possibly waiting on it, would be undefined behaviour.
pthread_once_t g_EventCondOnce = PTHREAD_ONCE_INIT;

void makeEventCond()
{
    // The statically initialised condition uses the realtime clock;
    // replace it by one on the monotonic clock before anyone waits on it.
    pthread_cond_destroy(&CTimer::m_EventCond);
    CGuard::createCond(CTimer::m_EventCond);
}

const long kNsPerSec = 1000000000L;

} // namespace

void CTimer::initEventCond()
{
    // pthread_once also makes concurrent first callers wait until makeEventCond has finished, so
    // nobody returns from here with a half-built condition.
    pthread_once(&g_EventCondOnce, makeEventCond);
}

CTimer::CTimer()
    : m_ullSchedTime(0)
{
    CGuard::createCond(m_TickCond);
    CGuard::createMutex(m_TickLock);
}

CTimer::~CTimer()
{
    CGuard::releaseCond(m_TickCond);
    CGuard::releaseMutex(m_TickLock);
}

uint64_t CTimer::getTime()
{
    // The seconds are widened to 64 bits before the multiplication, and the nanoseconds are
    // truncated, not rounded: 3 s and 2,500,999 ns give 3,002,500.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void CTimer::rdtsc(uint64_t& x)
{
    x = getTime();
}

uint64_t CTimer::readCPUFrequency()
{
    // With one tick per microsecond, converting between ticks and microseconds changes nothing;
    // rdtsc and this value have to stay in step if either is altered.
    return 1;
}

uint64_t CTimer::getCPUFrequency()
{
    return s_ullCPUFrequency;
}

// Splits the delay into whole seconds and a nanosecond rest, then carries. Base 5 s + 700,000,000
// ns with a delay of 1,500,000 us: add_sec is 1, add_ns 500,000,000, the sum 1,200,000,000 ns
// becomes 200,000,000 with carry 1, and the result is 7 s + 200,000,000 ns.
timespec CTimer::addUS(const timespec& base, uint64_t delay)
{
    timespec out = base;
    const uint64_t add_sec = delay / 1000000u;
    long add_ns = long(delay % 1000000u) * 1000L;
    out.tv_nsec += add_ns;
    uint64_t carry = 0;
    // One subtraction is enough: add_ns is at most 999,999,000, so with a normalised base the sum
    // stays below two seconds.
    if (out.tv_nsec >= kNsPerSec)
    {
        out.tv_nsec -= kNsPerSec;
        carry = 1;
    }
    // time_t is signed: saturate far deadlines instead of overflowing.
    const uint64_t tmax = uint64_t(INT64_MAX);
    // A negative base counts as 0 here only to keep the unsigned arithmetic valid; the test below
    // sends such a base to the signed branch.
    const uint64_t basesec = base.tv_sec > 0 ? uint64_t(base.tv_sec) : 0;
    // Compares against the remaining room instead of adding first, since the sum itself could pass
    // the limit. add_sec cannot exceed about 1.8e13, so add_sec + carry does not wrap.
    if (base.tv_sec < 0 || add_sec + carry > tmax - basesec)
    {
        if (base.tv_sec >= 0)
        {
            out.tv_sec = time_t(INT64_MAX);
            out.tv_nsec = kNsPerSec - 1;
            return out;
        }
        // Starting from a negative second count, adding at most about 1.8e13 cannot overflow a
        // signed 64-bit value, so no saturation is needed.
        out.tv_sec = time_t(int64_t(base.tv_sec) + int64_t(add_sec) + int64_t(carry));
        return out;
    }
    out.tv_sec = time_t(basesec + add_sec + carry);
    return out;
}

timespec CTimer::monotonicDeadlineUS(uint64_t delay)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return addUS(now, delay);
}

// Returns at once when the target has already passed. The object holds a single target, and tick()
// signals a single waiter, so one timer serves one sleeping thread at a time.
void CTimer::sleepto(uint64_t nexttime)
{
    m_ullSchedTime = nexttime;

    while (getTime() < m_ullSchedTime.load())
    {
        // Taken before the lock, so time spent waiting for the mutex counts towards the 10 ms. The
        // result of the wait is ignored because the loop condition decides on its own after a
        // signal, a time-out or a spurious wake-up.
        const timespec deadline = monotonicDeadlineUS(10000);
        pthread_mutex_lock(&m_TickLock);
        // Re-check under the lock so that an interrupt() between the test
        // above and the wait is not slept through for the full 10 ms.
        if (getTime() < m_ullSchedTime.load())
            pthread_cond_timedwait(&m_TickCond, &m_TickLock, &deadline);
        pthread_mutex_unlock(&m_TickLock);
    }
}

void CTimer::interrupt()
{
    // The new target must be stored before tick() signals; in the reverse order the sleeper could
    // wake, still see the old target and go back to waiting.
    m_ullSchedTime = getTime();
    tick();
}

void CTimer::tick()
{
    // Taking the lock means the signal falls either before the sleeper's locked re-check, which
    // then sees the new target, or after it has started waiting, when the signal reaches it.
    pthread_mutex_lock(&m_TickLock);
    pthread_cond_signal(&m_TickCond);
    pthread_mutex_unlock(&m_TickLock);
}

void CTimer::sleep(uint64_t interval)
{
    sleepto(getTime() + interval);
}

void CTimer::sleep()
{
    usleep(10);
}

void CTimer::triggerEvent()
{
    // Needed because a static constructor elsewhere may call this before initTimerFrequency has
    // run.
    initEventCond();
    pthread_cond_signal(&m_EventCond);
}

int CTimer::waitForEvent()
{
    initEventCond();
    const timespec deadline = monotonicDeadlineUS(10000);
    pthread_mutex_lock(&m_EventLock);
    // There is no predicate, so a spurious wake-up also yields 0 and an event signalled while
    // nobody waits is not remembered. Callers should treat the result as a hint and re-check their
    // own state; the 10 ms limit bounds the delay.
    const int rc = pthread_cond_timedwait(&m_EventCond, &m_EventLock, &deadline);
    pthread_mutex_unlock(&m_EventLock);
    if (rc == 0)
        return 0;
    if (rc == ETIMEDOUT)
        return 2;
    return 1;
}

// A return of 0 may be a spurious wake-up, so the caller must re-test its condition. Each call
// starts a fresh delay; a loop that needs one overall limit should compute monotonicDeadlineUS
// once and wait on that.
int CTimer::condTimedWaitUS(pthread_cond_t& cond, pthread_mutex_t& mutex, uint64_t delay)
{
    const timespec deadline = monotonicDeadlineUS(delay);
    return pthread_cond_timedwait(&cond, &mutex, &deadline);
}

int CTimer::condTimedWaitUS(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t delay)
{
    return condTimedWaitUS(*cond, *mutex, delay);
}

namespace
{

// Runs when the library loads: stream library, tick frequency and the
// monotonic event condition.
struct TimerInit
{
    // Declared as a member so that it is constructed before the constructor body runs, making the
    // standard streams usable from then on.
    std::ios_base::Init ios;
    TimerInit()
    {
        CTimer::s_ullCPUFrequency = CTimer::readCPUFrequency();
        CTimer::initEventCond();
    }
} initTimerFrequency;

} // namespace

// ---------------------------------------------------------------------------
// Locks

CGuard::CGuard(pthread_mutex_t& lock, bool shouldwork)
    : m_Mutex(lock)
    , m_iLocked(-1)
{
    // A failed lock leaves the non-zero error code in m_iLocked, so neither the destructor nor
    // forceUnlock() releases a mutex this guard does not hold.
    if (shouldwork)
        m_iLocked = pthread_mutex_lock(&m_Mutex);
}

CGuard::~CGuard()
{
    if (m_iLocked == 0)
        pthread_mutex_unlock(&m_Mutex);
}

void CGuard::forceUnlock()
{
    if (m_iLocked == 0)
    {
        pthread_mutex_unlock(&m_Mutex);
        // Marks the guard as empty; without this the destructor would unlock a second time,
        // perhaps while another thread holds the mutex.
        m_iLocked = -1;
    }
}

int CGuard::enterCS(pthread_mutex_t& lock)
{
    return pthread_mutex_lock(&lock);
}

int CGuard::leaveCS(pthread_mutex_t& lock)
{
    return pthread_mutex_unlock(&lock);
}

void CGuard::createMutex(pthread_mutex_t& lock)
{
    pthread_mutex_init(&lock, nullptr);
}

void CGuard::releaseMutex(pthread_mutex_t& lock)
{
    pthread_mutex_destroy(&lock);
}

void CGuard::createCond(pthread_cond_t& cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines here are monotonic times; measured against the default realtime clock they would
    // normally lie far in the past and waits would time out immediately.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

void CGuard::releaseCond(pthread_cond_t& cond)
{
    pthread_cond_destroy(&cond);
}

// ---------------------------------------------------------------------------
// Errors

CUDTException::CUDTException(int major, int minor, int err)
    : m_iMajor(major)
    , m_iMinor(minor)
    , m_iErrno(err == -1 ? errno : err)
{
}

CUDTException::CUDTException(const CUDTException& e)
    : m_iMajor(e.m_iMajor)
    , m_iMinor(e.m_iMinor)
    , m_iErrno(e.m_iErrno)
{
}

CUDTException& CUDTException::operator=(const CUDTException& e)
{
    // Self-assignment keeps the built text; any other assignment clears it, which invalidates a
    // pointer obtained earlier from getErrorMessage().
    if (this != &e)
    {
        m_iMajor = e.m_iMajor;
        m_iMinor = e.m_iMinor;
        m_iErrno = e.m_iErrno;
        m_strMsg.clear();
        m_strAPI.clear();
        m_strDebug.clear();
    }
    return *this;
}

CUDTException::~CUDTException()
{
}

namespace
{

// Gives the second part of the message, with its leading ": ". The same minor number means
// different things under different majors, hence the nested switches; a pair not listed leaves its
// inner switch and ends at the empty string.
const char* minorSuffix(int major, int minor)
{
    switch (major)
    {
    case MJ_SETUP:
        switch (minor)
        {
        case 1: return ": connection time out";
        case 2: return ": connection rejected";
        case 3: return ": unable to create/configure SRT socket";
        case 4: return ": abort for security reasons";
        }
        break;
    case MJ_SYSTEMRES:
        switch (minor)
        {
        case 1: return ": unable to create new threads";
        case 2: return ": unable to allocate buffers";
        }
        break;
    case MJ_FILESYSTEM:
        switch (minor)
        {
        case 1: return ": cannot seek read position";
        case 2: return ": failure in read";
        case 3: return ": cannot seek write position";
        case 4: return ": failure in write";
        }
        break;
    case MJ_NOTSUP:
        switch (minor)
        {
        case 1: return ": Cannot do this operation on a BOUND socket";
        case 2: return ": Cannot do this operation on a CONNECTED socket";
        case 3: return ": Bad parameters";
        case 4: return ": Invalid socket ID";
        case 5: return ": Cannot do this operation on an UNBOUND socket";
        case 6: return ": Socket is not in listening state";
        case 7: return ": Listen/accept is not supported in rendezous connection setup";
        case 8: return ": Cannot call connect on UNBOUND socket in rendezvous connection setup";
        case 9: return ": Incorrect use of Message API (sendmsg/recvmsg).";
        case 10: return ": Incorrect use of Buffer API (send/recv) or File API (sendfile/recvfile).";
        case 11: return ": Another socket is already listening on the same port";
        case 12: return ": Message is too large to send (it must be less than the SRT send buffer size)";
        case 13: return ": Invalid epoll ID";
        }
        break;
    case MJ_AGAIN:
        switch (minor)
        {
        case 1: return ": no buffer available for sending";
        case 2: return ": no data available for reading";
        case 3: return ": transmission timed out";
        }
        break;
    }
    return "";
}

const char* majorText(int major, int minor)
{
    switch (major)
    {
    case MJ_SUCCESS: return "Success";
    case MJ_SETUP: return "Connection setup failure";
    // Connection errors carry their whole text here, chosen by the minor code, so minorSuffix has
    // no case for this major.
    case MJ_CONNECTION:
        if (minor == 1)
            return "Connection was broken";
        if (minor == 2)
            return "Connection does not exist";
        return "";
    case MJ_SYSTEMRES: return "System resource failure";
    case MJ_FILESYSTEM: return "File system failure";
    case MJ_NOTSUP: return "Operation not supported";
    case MJ_AGAIN: return "Non-blocking call failure";
    case MJ_PEERERROR: return "The peer side has signalled an error";
    }
    return "Unknown error";
}

} // namespace

// Rebuilds the text from the codes on every call. Major 1, minor 2, error number 0 gives
// "Connection setup failure: connection rejected."; a positive error number would insert ": " and
// the system text before the final dot.
const char* CUDTException::getErrorMessage()
{
    m_strMsg = majorText(m_iMajor, m_iMinor);
    m_strMsg += minorSuffix(m_iMajor, m_iMinor);
    if (m_iMajor != MJ_SUCCESS && m_iErrno > 0)
    {
        m_strMsg += ": ";
        m_strMsg += SysStrError(m_iErrno);
    }
    m_strMsg += ".";
    return m_strMsg.c_str();
}

int CUDTException::getErrorCode() const
{
    return m_iMajor * 1000 + m_iMinor;
}

int CUDTException::getErrno() const
{
    return m_iErrno;
}

// The stored strings are left alone, since the next getErrorMessage() overwrites m_strMsg and then
// returns "Success.".
void CUDTException::clear()
{
    m_iMajor = MJ_SUCCESS;
    m_iMinor = MN_NONE;
    m_iErrno = 0;
}

// ---------------------------------------------------------------------------
// System error texts

namespace
{

// strerror_r comes in two forms: XSI (int result, text in buf) and GNU
// (returns the text, which may not be in buf).
[[maybe_unused]] inline bool pickStrError(int rc, char* buf, size_t, const char*&)
{
    (void)buf;
    return rc == 0;
}

// Overload resolution on the return type of strerror_r picks the matching form at compile time, so
// the other one goes unused in a given build.
[[maybe_unused]] inline bool pickStrError(char* res, char* buf, size_t size, const char*&)
{
    if (!res)
        return false;
    // The GNU form may return a pointer to constant text without touching buf, so the text is
    // copied, cut to size - 1 characters and terminated.
    if (res != buf)
    {
        strncpy(buf, res, size - 1);
        buf[size - 1] = '\0';
    }
    return true;
}

} // namespace

char* SysStrError(int errnum, char* buf, size_t buflen)
{
    if (!buf || buflen <= 3)
    {
        errno = EFAULT;
        return buf;
    }
    memset(buf, 0, buflen);
    const char* unused = nullptr;
    // Passing buflen - 1 keeps the last byte at the zero written by memset. The numeric fallback
    // covers both a reported failure and an empty text.
    if (!pickStrError(strerror_r(errnum, buf, buflen - 1), buf, buflen, unused) || buf[0] == '\0')
        snprintf(buf, buflen, "ERROR CODE %d", errnum);
    return buf;
}

std::string SysStrError(int errnum)
{
    // A local array keeps this form free of shared state between threads, and its size rules out
    // the early return for small buffers.
    char buf[1024];
    return SysStrError(errnum, buf, sizeof buf);
}

// ---------------------------------------------------------------------------
// Addresses

bool CIPAddress::ipcmp(const sockaddr* addr1, const sockaddr* addr2, int ver)
{
    // Any version other than AF_INET is read as IPv6, so both pointers must then refer to full
    // sockaddr_in6 storage. Ports are compared in network order, which is fine for equality.
    if (ver == AF_INET)
    {
        const sockaddr_in* a1 = reinterpret_cast<const sockaddr_in*>(addr1);
        const sockaddr_in* a2 = reinterpret_cast<const sockaddr_in*>(addr2);
        return a1->sin_port == a2->sin_port
            && memcmp(&a1->sin_addr, &a2->sin_addr, sizeof a1->sin_addr) == 0;
    }
    const sockaddr_in6* a1 = reinterpret_cast<const sockaddr_in6*>(addr1);
    const sockaddr_in6* a2 = reinterpret_cast<const sockaddr_in6*>(addr2);
    return a1->sin6_port == a2->sin6_port
        && memcmp(&a1->sin6_addr, &a2->sin6_addr, sizeof a1->sin6_addr) == 0;
}

void CIPAddress::ntop(const sockaddr* addr, uint32_t ip[4], int ver)
{
    if (ver == AF_INET)
    {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(addr);
        // ip[1] to ip[3] keep their previous contents, so a caller that later compares or hashes
        // all four words has to clear them first.
        memcpy(&ip[0], &a->sin_addr, 4);
        return;
    }
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(addr);
    memcpy(ip, &a->sin6_addr, 16);
}

void CIPAddress::pton(sockaddr* addr, const uint32_t ip[4], int ver)
{
    if (ver == AF_INET)
    {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(addr);
        memcpy(&a->sin_addr, &ip[0], 4);
        return;
    }
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(addr);
    memcpy(&a->sin6_addr, ip, 16);
}

std::string CIPAddress::show(const sockaddr* adr)
{
    if (adr->sa_family == AF_INET)
    {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(adr);
        // The address is stored in network order, so b[0] is the first number of the dotted form
        // on any host.
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
        std::ostringstream os;
        os << int(b[0]) << "." << int(b[1]) << "." << int(b[2]) << "." << int(b[3]);
        return os.str();
    }
    if (adr->sa_family == AF_INET6)
    {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(adr);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&a->sin6_addr);
        std::ostringstream os;
        os << std::hex << std::uppercase;
        bool sep = false;
        for (int i = 0; i < 16; ++i)
        {
            // Zero bytes are dropped without a mark, so the text suits logs but cannot be parsed
            // back: 2001:db8::1 becomes "20:1:D:B8:1", and the all-zero address gives an empty
            // string.
            if (b[i] == 0)
                continue;
            if (sep)
                os << ":";
            // Without the cast to int the stream would print the byte as a character.
            os << int(b[i]);
            sep = true;
        }
        return os.str();
    }
    return "(unsupported sockaddr type)";
}

// ---------------------------------------------------------------------------
// Log names

std::string ConnectStatusStr(EConnectStatus status)
{
    switch (status)
    {
    case CONN_ACCEPT: return "ACCEPTED";
    case CONN_CONTINUE: return "INDUCED/CONCLUDING";
    case CONN_RENDEZVOUS: return "RENDEZVOUS (HSv5)";
    case CONN_AGAIN: return "AGAIN";
    default: return "REJECTED";
    }
}

std::string TransmissionEventStr(ETransmissionEvent ev)
{
    // Built once on first use (thread-safe), released at process exit.
    static const std::string names[] = {
        "init", "ack", "ackack", "lossreport", "checktimer", "send", "receive", "custom",
    };
    const int i = static_cast<int>(ev);
    // The table is indexed by enum value, so its order must follow ETransmissionEvent. The
    // negative test comes first because the cast to size_t would hide the sign; TEV_SACK (8) is
    // past the eight names and is caught here.
    if (i < 0 || size_t(i) >= sizeof names / sizeof names[0])
        return "UNKNOWN";
    return names[i];
}
