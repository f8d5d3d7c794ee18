// Two measurement windows of a connection.
//
// The ACK window remembers the full ACKs sent (ACK number, acknowledged data
// sequence, send time) so that the peer's ACKACK echo yields a round trip.
//
// The packet-time window keeps the intervals between arriving data packets
// with their sizes, and the spacing of probe packet pairs (a packet whose
// sequence has low four bits 0 followed by one with low bits 1), from which
// the receive speed and the link capacity are estimated.
//
// The operations are tool functions over arrays, wrapped by CACKWindow and
// CPktTimeWindow, which own the arrays (and, for the packet-time window,
// its two locks).
#ifndef MORVU_SRTCORE_WINDOW_H
#define MORVU_SRTCORE_WINDOW_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "srtcore/common.h"

namespace ACKWindowTools
{

struct Seq
{
    int32_t iACKSeqNo;    // ACK number
    int32_t iACK;         // data sequence the ACK acknowledged
    uint64_t TimeStamp;   // send time, CTimer::getTime()
};

// Records one sent ACK at `head`; when the ring is full the oldest record is
// overwritten (the ring holds at most size - 1 records).
void store(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t ack);
void store(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t ack, uint64_t now);

// Looks ACK number `seq` up among the records still waited for. Found: sets
// `r_ack` to its data sequence, drops it and every older record, and
// returns the microseconds since it was stored (32 bits). Not found: -1.
int acknowledge(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t& r_ack);
int acknowledge(Seq* r_aSeq, size_t size, int& r_iHead, int& r_iTail, int32_t seq, int32_t& r_ack,
                uint64_t now);

}  // namespace ACKWindowTools

template <size_t SIZE>
class CACKWindow
{
public:
    CACKWindow() : m_iHead(0), m_iTail(0)
    {
        for (size_t i = 0; i < SIZE; ++i)
            m_aSeq[i] = ACKWindowTools::Seq{0, 0, 0};
        m_aSeq[0].iACKSeqNo = -1;
    }

    void store(int32_t seq, int32_t ack) { ACKWindowTools::store(m_aSeq, SIZE, m_iHead, m_iTail, seq, ack); }

    int acknowledge(int32_t seq, int32_t& r_ack)
    {
        return ACKWindowTools::acknowledge(m_aSeq, SIZE, m_iHead, m_iTail, seq, r_ack);
    }

    int head() const { return m_iHead; }
    int tail() const { return m_iTail; }

private:
    static_assert(SIZE >= 2, "an ACK window needs at least two records");

    ACKWindowTools::Seq m_aSeq[SIZE];
    int m_iHead;   // next record to write
    int m_iTail;   // oldest record still waited for
};

class CPktTimeWindowTools
{
public:
    // Arrival intervals 1000000 us and sizes 1456 bytes; probe intervals
    // 1000 us.
    static void initializeWindowArrays(int* r_pktWindow, int* r_probeWindow, int* r_bytesWindow, size_t asize,
                                       size_t psize);

    // Packets per second from the arrival intervals, ignoring intervals not
    // strictly between median / 8 and median * 8; 0 (and 0 bytes) unless
    // more than half of them count. `r_bytesps` gets the byte rate with 44
    // bytes of header per packet. `replica` is scratch of `asize` entries.
    static int getPktRcvSpeed_in(const int* window, int* replica, const int* bytes, size_t asize,
                                 int& r_bytesps);

    // Packets per second from the probe intervals (median of the first
    // psize - 1, then the mean of the median and every interval strictly
    // between median / 8 and median * 8). An interval of 0 counts as the
    // clock's resolution: the result is then 1000000. `replica` is scratch
    // of `psize` entries.
    static int getBandwidth_in(const int* window, int* replica, size_t psize);

    // Largest payload the windows assume at the start and scale probes to.
    static const int MAX_PAYLOAD = 1456;
    // Header bytes counted per packet in the byte rate.
    static const int HEADER_BYTES = 44;
};

// ASIZE arrival entries and PSIZE probe entries, each set with its own lock.
// Arrivals and probes are recorded by the receive worker; the estimators are
// read by other threads (ACK sending, statistics).
template <size_t ASIZE = 16, size_t PSIZE = 16>
class CPktTimeWindow : CPktTimeWindowTools
{
public:
    CPktTimeWindow()
        : m_iPktWindowPtr(0), m_iProbeWindowPtr(0), m_LastArrTime(CTimer::getTime()), m_CurrArrTime(0),
          m_ProbeTime(0)
    {
        CGuard::createMutex(m_lockPktWindow);
        CGuard::createMutex(m_lockProbeWindow);
        initializeWindowArrays(m_aPktWindow, m_aProbeWindow, m_aBytesWindow, ASIZE, PSIZE);
    }

    ~CPktTimeWindow()
    {
        CGuard::releaseMutex(m_lockPktWindow);
        CGuard::releaseMutex(m_lockProbeWindow);
    }

    CPktTimeWindow(const CPktTimeWindow&) = delete;
    CPktTimeWindow& operator=(const CPktTimeWindow&) = delete;

    // Receive speed in packets per second, and the byte rate.
    int getPktRcvSpeed(int& bytesps)
    {
        int replica[ASIZE];
        CGuard lock(m_lockPktWindow);
        return getPktRcvSpeed_in(m_aPktWindow, replica, m_aBytesWindow, ASIZE, bytesps);
    }

    int getPktRcvSpeed()
    {
        int bytesps;
        return getPktRcvSpeed(bytesps);
    }

    // Estimated link capacity in packets per second.
    int getBandwidth()
    {
        int replica[PSIZE];
        CGuard lock(m_lockProbeWindow);
        return getBandwidth_in(m_aProbeWindow, replica, PSIZE);
    }

    // A data packet with a payload of `pktsz` bytes arrived (at `now`).
    void onPktArrival(int pktsz = 0) { onPktArrival(pktsz, CTimer::getTime()); }
    void onPktArrival(int pktsz, uint64_t now)
    {
        CGuard lock(m_lockPktWindow);
        m_CurrArrTime = now;
        m_aPktWindow[m_iPktWindowPtr] = saturatedInterval(m_LastArrTime, now);
        m_aBytesWindow[m_iPktWindowPtr] = pktsz;
        m_iPktWindowPtr = (m_iPktWindowPtr + 1) % int(ASIZE);
        m_LastArrTime = now;
    }

    // The first packet of a probe pair arrived.
    void probe1Arrival() { probe1Arrival(CTimer::getTime()); }
    void probe1Arrival(uint64_t now)
    {
        CGuard lock(m_lockProbeWindow);
        m_ProbeTime = now;
    }

    // The second packet of a probe pair arrived with `pktsz` payload bytes:
    // the interval since the first, scaled to a full-size payload.
    void probe2Arrival(int pktsz = 0) { probe2Arrival(pktsz, CTimer::getTime()); }
    void probe2Arrival(int pktsz, uint64_t now)
    {
        CGuard lock(m_lockProbeWindow);
        m_CurrArrTime = now;
        int64_t value = saturatedInterval(m_ProbeTime, now);
        if (pktsz > 0) {
            value = value * MAX_PAYLOAD / pktsz;
            if (value > INT32_MAX)
                value = INT32_MAX;
        }
        m_aProbeWindow[m_iProbeWindowPtr] = static_cast<int>(value);
        m_iProbeWindowPtr = (m_iProbeWindowPtr + 1) % int(PSIZE);
    }

private:
    static_assert(ASIZE >= 1 && PSIZE >= 2, "window sizes");

    // to - from in microseconds, limited to 0 .. INT32_MAX.
    static int saturatedInterval(uint64_t from, uint64_t to)
    {
        if (to <= from)
            return 0;
        const uint64_t d = to - from;
        return d > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int>(d);
    }

    int m_aPktWindow[ASIZE];      // arrival intervals, us
    int m_aBytesWindow[ASIZE];    // payload sizes of those arrivals
    int m_iPktWindowPtr;
    pthread_mutex_t m_lockPktWindow;

    int m_aProbeWindow[PSIZE];    // probe-pair intervals, us per full payload
    int m_iProbeWindowPtr;
    pthread_mutex_t m_lockProbeWindow;

    uint64_t m_LastArrTime;   // last data arrival
    uint64_t m_CurrArrTime;   // latest arrival recorded
    uint64_t m_ProbeTime;     // arrival of the first packet of a probe pair
};

#endif
