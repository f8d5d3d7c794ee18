// Readiness registry of SRT sockets ("epoll ids").
//
// An epoll id watches SRT sockets for read, write and error events and may
// hold system descriptors as well. Readiness of SRT sockets is recorded by
// the code that changes a socket's condition (update_events); a wait only
// reads those records, and they stay until cleared (level-triggered).
// System descriptors are polled at every check of a wait.
#ifndef MORVU_SRTCORE_EPOLL_H
#define MORVU_SRTCORE_EPOLL_H

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <set>

#include "srtcore/common.h"
#include "srtcore/srt.h"

typedef int SYSSOCKET;  // system descriptor

// One epoll id: what it watches and what is recorded ready.
struct CEPollDesc
{
    int m_iID;                           // the epoll id
    std::set<SRTSOCKET> m_sUDTSocksOut;  // watched for write
    std::set<SRTSOCKET> m_sUDTSocksIn;   // watched for read
    std::set<SRTSOCKET> m_sUDTSocksEx;   // watched for error
    int m_iLocalID;                      // system polling object: always 0, none is created
    std::set<SYSSOCKET> m_sLocals;       // system descriptors, polled at every check
    std::set<SRTSOCKET> m_sUDTWrites;    // recorded write readiness
    std::set<SRTSOCKET> m_sUDTReads;     // recorded read readiness
    std::set<SRTSOCKET> m_sUDTExcepts;   // recorded error condition

    CEPollDesc() : m_iID(0), m_iLocalID(0) {}
};

class CEPoll
{
public:
    CEPoll();
    ~CEPoll();

    CEPoll(const CEPoll&) = delete;
    CEPoll& operator=(const CEPoll&) = delete;

    // Every operation below throws CUDTException (5, 13) when `eid` is not
    // a live epoll id.

    // Makes a new epoll id: 1, 2, ... 0x7FFFFFFE, then 0, 1, ...
    int create();

    // Drops the epoll id with everything it watches and records.
    int release(const int eid);

    // Watches `u` for the events in *events (SRT_EPOLL_IN/OUT/ERR); null
    // means all three. Adds only; nothing recorded changes.
    int add_usock(const int eid, const SRTSOCKET& u, const int* events = nullptr);

    // Sets the watched events of `u` to *events (null: all three); an event
    // no longer watched loses its readiness record.
    int update_usock(const int eid, const SRTSOCKET& u, const int* events = nullptr);

    // Stops watching `u` and drops its readiness records.
    int remove_usock(const int eid, const SRTSOCKET& u);

    // Adds a system descriptor; each wait polls it for what it asks (read,
    // write). The events are not used. A negative descriptor is refused
    // with (5, 3).
    int add_ssock(const int eid, const SYSSOCKET& s, const int* events = nullptr);

    // Only checks the epoll id.
    int update_ssock(const int eid, const SYSSOCKET& s, const int* events = nullptr);

    // Removes a system descriptor.
    int remove_ssock(const int eid, const SYSSOCKET& s);

    // Waits until something is ready and returns the count of reports.
    // readfds receives the sockets ready for reading or with an error,
    // writefds those ready for writing or with an error (a socket with an
    // error is in both and counted in each); lrfds/lwfds the readable and
    // writable system descriptors. Null sets are not looked at. A negative
    // timeout waits without limit. Throws (5, 3) for a wait that could
    // never end and (6, 3) when the timeout passes with nothing ready.
    int wait(const int eid, std::set<SRTSOCKET>* readfds, std::set<SRTSOCKET>* writefds, int64_t msTimeOut,
             std::set<SYSSOCKET>* lrfds = nullptr, std::set<SYSSOCKET>* lwfds = nullptr);

    // Records (enable) or clears the events of socket `uid` in each epoll
    // id of `eids` that watches it for them. Ids of `eids` that no longer
    // exist are removed from it. Returns 0.
    int update_events(const SRTSOCKET& uid, std::set<int>& eids, int events, bool enable);

    // A socket's set of watching epoll ids is edited and read only under
    // this registry's lock (update_events edits it too).
    void addWatcher(std::set<int>& eids, int eid);
    void removeWatcher(std::set<int>& eids, int eid);
    void clearWatchers(std::set<int>& eids);
    std::set<int> watchers(const std::set<int>& eids);

protected:
    // Longest sleep of a wait between two checks, in microseconds.
    static constexpr int64_t CHECK_INTERVAL_US = 10000;

    // Reports the system descriptors of `d` into lrfds/lwfds; returns the
    // number of reports. Called with m_EPollLock held.
    static int pollSystemSockets(const CEPollDesc& d, std::set<SYSSOCKET>* lrfds, std::set<SYSSOCKET>* lwfds);

    int m_iIDSeed;                    // last epoll id handed out
    std::map<int, CEPollDesc> m_mPolls;
    pthread_mutex_t m_EPollLock;      // guards the seed and the table
    pthread_cond_t m_EPollCond;       // signalled when a waiter may have something to report
};

#endif
