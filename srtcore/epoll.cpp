#include "srtcore/epoll.h"

#include <errno.h>
#include <poll.h>

#include <vector>

namespace
{

// Watch or unwatch `u` for one event: `watched` is the watched set of that
// event, `ready` the matching readiness record.
void set_watch(std::set<SRTSOCKET>& watched, std::set<SRTSOCKET>& ready, SRTSOCKET u, bool on)
{
    if (on)
    {
        watched.insert(u);
    }
    else
    {
        watched.erase(u);
        ready.erase(u);
    }
}

// Records or clears one event of `u`; a record is made only while the
// socket is watched for that event. Returns true when a record was added.
bool set_ready(const std::set<SRTSOCKET>& watched, std::set<SRTSOCKET>& ready, SRTSOCKET u, bool on)
{
    if (!on)
    {
        ready.erase(u);
        return false;
    }
    if (watched.count(u) == 0)
        return false;
    return ready.insert(u).second;
}

// Copies the readiness records `ready` and the error records into `out`;
// returns the number of reports (an error counts in every set it is put
// in). A null set, or nothing recorded, leaves `out` as it is.
int report_ready(std::set<SRTSOCKET>* out, const std::set<SRTSOCKET>& ready, const std::set<SRTSOCKET>& excepts)
{
    if (!out || (ready.empty() && excepts.empty()))
        return 0;
    *out = ready;
    out->insert(excepts.begin(), excepts.end());
    return int(ready.size() + excepts.size());
}

const int ALL_EVENTS = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;

// The entry of epoll id `eid`; throws (5, 13) when there is none.
std::map<int, CEPollDesc>::iterator find_desc(std::map<int, CEPollDesc>& polls, int eid)
{
    std::map<int, CEPollDesc>::iterator p = polls.find(eid);
    if (p == polls.end())
        throw CUDTException(MJ_NOTSUP, MN_EIDINVAL);
    return p;
}

}  // namespace

CEPoll::CEPoll() : m_iIDSeed(0)
{
    CGuard::createMutex(m_EPollLock);
    CGuard::createCond(m_EPollCond);
}

CEPoll::~CEPoll()
{
    m_mPolls.clear();
    CGuard::releaseCond(m_EPollCond);
    CGuard::releaseMutex(m_EPollLock);
}

int CEPoll::create()
{
    CGuard lock(m_EPollLock);

    // Ids stay positive 32-bit values; past 0x7FFFFFFE numbering starts
    // again at 0, replacing a descriptor still stored under a reused id.
    if (m_iIDSeed >= 0x7FFFFFFE)
        m_iIDSeed = 0;
    else
        ++m_iIDSeed;

    CEPollDesc desc;
    desc.m_iID = m_iIDSeed;
    desc.m_iLocalID = 0;
    m_mPolls[m_iIDSeed] = desc;
    return m_iIDSeed;
}

int CEPoll::release(const int eid)
{
    CGuard lock(m_EPollLock);

    m_mPolls.erase(find_desc(m_mPolls, eid));
    // A waiter on this id finds it gone at once instead of at its next check.
    pthread_cond_broadcast(&m_EPollCond);
    return 0;
}

int CEPoll::add_usock(const int eid, const SRTSOCKET& u, const int* events)
{
    CGuard lock(m_EPollLock);

    CEPollDesc& d = find_desc(m_mPolls, eid)->second;
    const int ev = events ? *events : ALL_EVENTS;
    if (ev & SRT_EPOLL_IN)
        d.m_sUDTSocksIn.insert(u);
    if (ev & SRT_EPOLL_OUT)
        d.m_sUDTSocksOut.insert(u);
    if (ev & SRT_EPOLL_ERR)
        d.m_sUDTSocksEx.insert(u);
    return 0;
}

int CEPoll::update_usock(const int eid, const SRTSOCKET& u, const int* events)
{
    CGuard lock(m_EPollLock);

    CEPollDesc& d = find_desc(m_mPolls, eid)->second;
    const int ev = events ? *events : ALL_EVENTS;
    set_watch(d.m_sUDTSocksIn, d.m_sUDTReads, u, (ev & SRT_EPOLL_IN) != 0);
    set_watch(d.m_sUDTSocksOut, d.m_sUDTWrites, u, (ev & SRT_EPOLL_OUT) != 0);
    set_watch(d.m_sUDTSocksEx, d.m_sUDTExcepts, u, (ev & SRT_EPOLL_ERR) != 0);
    return 0;
}

int CEPoll::remove_usock(const int eid, const SRTSOCKET& u)
{
    CGuard lock(m_EPollLock);

    CEPollDesc& d = find_desc(m_mPolls, eid)->second;
    set_watch(d.m_sUDTSocksIn, d.m_sUDTReads, u, false);
    set_watch(d.m_sUDTSocksOut, d.m_sUDTWrites, u, false);
    set_watch(d.m_sUDTSocksEx, d.m_sUDTExcepts, u, false);
    return 0;
}

int CEPoll::add_ssock(const int eid, const SYSSOCKET& s, const int* /*events*/)
{
    CGuard lock(m_EPollLock);

    CEPollDesc& d = find_desc(m_mPolls, eid)->second;

    // A negative descriptor could never be reported.
    if (s < 0)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

    d.m_sLocals.insert(s);
    // A waiter polls the new descriptor now rather than at its next check.
    pthread_cond_broadcast(&m_EPollCond);
    return 0;
}

int CEPoll::update_ssock(const int eid, const SYSSOCKET& /*s*/, const int* /*events*/)
{
    CGuard lock(m_EPollLock);

    find_desc(m_mPolls, eid);
    return 0;
}

int CEPoll::remove_ssock(const int eid, const SYSSOCKET& s)
{
    CGuard lock(m_EPollLock);

    find_desc(m_mPolls, eid)->second.m_sLocals.erase(s);
    return 0;
}

int CEPoll::pollSystemSockets(const CEPollDesc& d, std::set<SYSSOCKET>* lrfds, std::set<SYSSOCKET>* lwfds)
{
    if (d.m_sLocals.empty())
        return 0;

    // poll() rather than select(): select() sets hold only descriptors
    // below FD_SETSIZE, and larger ones would be written past their end.
    std::vector<pollfd> fds;
    fds.reserve(d.m_sLocals.size());
    const short asked = short((lrfds ? POLLIN : 0) | (lwfds ? POLLOUT : 0));
    for (SYSSOCKET s : d.m_sLocals)
    {
        pollfd pfd;
        pfd.fd = s;
        pfd.events = asked;
        pfd.revents = 0;
        fds.push_back(pfd);
    }

    int res;
    do
        res = ::poll(fds.data(), nfds_t(fds.size()), 0);
    while (res < 0 && errno == EINTR);
    if (res <= 0)
        return 0;

    // Same readiness as select() gives: an error or hang-up makes a
    // descriptor readable, an error makes it writable. A descriptor that is
    // not open (POLLNVAL) is reported in neither set.
    int count = 0;
    for (const pollfd& pfd : fds)
    {
        if (lrfds && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        {
            lrfds->insert(pfd.fd);
            ++count;
        }
        if (lwfds && (pfd.revents & (POLLOUT | POLLERR)))
        {
            lwfds->insert(pfd.fd);
            ++count;
        }
    }
    return count;
}

int CEPoll::wait(const int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
                 std::set<SYSSOCKET>* lrfds, std::set<SYSSOCKET>* lwfds)
{
    // Without an SRT set and a system read set, an unlimited wait could only
    // end by the release of the id: refuse it.
    if (!readfds && !writefds && !lrfds && msTimeOut < 0)
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

    if (readfds)
        readfds->clear();
    if (writefds)
        writefds->clear();
    if (lrfds)
        lrfds->clear();
    if (lwfds)
        lwfds->clear();

    const uint64_t entry = CTimer::getTime();
    // Limit in microseconds; one beyond what 64 bits hold counts as none.
    const bool limited = msTimeOut >= 0 && msTimeOut <= INT64_MAX / 1000;
    const uint64_t limit_us = limited ? uint64_t(msTimeOut) * 1000 : 0;

    CGuard lock(m_EPollLock);
    for (;;)
    {
        const CEPollDesc& d = find_desc(m_mPolls, eid)->second;
        if (d.m_sUDTSocksIn.empty() && d.m_sUDTSocksOut.empty() && d.m_sLocals.empty() && msTimeOut < 0)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

        int total = report_ready(readfds, d.m_sUDTReads, d.m_sUDTExcepts);
        total += report_ready(writefds, d.m_sUDTWrites, d.m_sUDTExcepts);
        if (lrfds || lwfds)
            total += pollSystemSockets(d, lrfds, lwfds);

        if (total > 0)
            return total;

        uint64_t sleep_us = CHECK_INTERVAL_US;
        if (limited)
        {
            const uint64_t elapsed = CTimer::getTime() - entry;
            if (elapsed >= limit_us)
                throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
            if (limit_us - elapsed < sleep_us)
                sleep_us = limit_us - elapsed;
        }

        // Sleeps with the lock released. update_events signals when it
        // records readiness, release when the id goes away; system
        // descriptors are polled again at the next check.
        CTimer::condTimedWaitUS(m_EPollCond, m_EPollLock, sleep_us);
    }
}

int CEPoll::update_events(const SRTSOCKET& uid, std::set<int>& eids, int events, bool enable)
{
    CGuard lock(m_EPollLock);

    std::vector<int> lost;
    bool recorded = false;
    for (std::set<int>::const_iterator i = eids.begin(); i != eids.end(); ++i)
    {
        std::map<int, CEPollDesc>::iterator p = m_mPolls.find(*i);
        if (p == m_mPolls.end())
        {
            lost.push_back(*i);
            continue;
        }

        CEPollDesc& d = p->second;
        if (events & SRT_EPOLL_IN)
            recorded |= set_ready(d.m_sUDTSocksIn, d.m_sUDTReads, uid, enable);
        if (events & SRT_EPOLL_OUT)
            recorded |= set_ready(d.m_sUDTSocksOut, d.m_sUDTWrites, uid, enable);
        if (events & SRT_EPOLL_ERR)
            recorded |= set_ready(d.m_sUDTSocksEx, d.m_sUDTExcepts, uid, enable);
    }

    for (int eid : lost)
        eids.erase(eid);

    if (recorded)
        pthread_cond_broadcast(&m_EPollCond);
    return 0;
}

void CEPoll::addWatcher(std::set<int>& eids, int eid)
{
    CGuard lock(m_EPollLock);
    eids.insert(eid);
}

void CEPoll::removeWatcher(std::set<int>& eids, int eid)
{
    CGuard lock(m_EPollLock);
    eids.erase(eid);
}

void CEPoll::clearWatchers(std::set<int>& eids)
{
    CGuard lock(m_EPollLock);
    eids.clear();
}

std::set<int> CEPoll::watchers(const std::set<int>& eids)
{
    CGuard lock(m_EPollLock);
    return eids;
}
