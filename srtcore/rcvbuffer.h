// Receive buffer of one connection: a ring of unit slots holding received
// data packets from their arrival until the application reads them, with
// the read, acknowledged and furthest-received positions, byte statistics
// and the timestamp-based delivery clock (time base, wrap check, drift).
#ifndef MORVU_SRTCORE_RCVBUFFER_H
#define MORVU_SRTCORE_RCVBUFFER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <fstream>

#include "srtcore/packet.h"
#include "srtcore/queue.h"
#include "srtcore/srt.h"

class CRcvBuffer
{
public:
    // Output of readBufferOut: (data, length, file position or -1); a
    // negative result refuses the piece.
    typedef int (*OutputFn)(char* data, int len, long position);

    // Units come from (and go back to) queue; size is the number of slots.
    CRcvBuffer(CUnitQueue* queue, int size);
    ~CRcvBuffer();

    CRcvBuffer(const CRcvBuffer&) = delete;
    CRcvBuffer& operator=(const CRcvBuffer&) = delete;

    // Switches timestamp-based delivery on: timebase in local microseconds,
    // delay in microseconds.
    void setRcvTsbPdMode(uint64_t timebase, uint32_t delay);

    // Places unit at offset slots after the acknowledged position. Returns
    // 0 when stored; -1 when the slot is taken (a duplicate); -2 when the
    // offset lies outside the free room (the unit is then left untouched).
    int addData(CUnit* unit, int offset);

    // n more slots acknowledged (readable), cut to the free room. Returns
    // the slots acknowledged.
    int ackData(int n);

    // n slots after the acknowledged position given up (never read).
    // Returns the slots passed over (cut to the free room unless the
    // buffer is empty).
    int skipData(int n);

    // Marks every held unit of message msgno as dropped.
    void dropMsg(int32_t msgno, bool rexmitFlagInUse);

    int getRcvDataSize() const;
    int getAvailBufSize() const;
    bool empty() const;
    int debugGetSize() const;
    int getRcvAvgPayloadSize() const;

    // Acknowledged packets held; bytes: their payload bytes; timespan: the
    // delivery-time span in ms (TSBPD only).
    int getRcvDataSize(int& bytes, int& timespan);
    // The values of the last sample.
    int getRcvAvgDataSize(int& bytes, int& timespan);
    // Takes a new sample when at least 25 ms passed since the last one.
    void updRcvAvgDataSize(uint64_t now);

    uint64_t getPktTsbPdTime(uint32_t timestamp);
    uint64_t getTsbPdTimeBase(uint32_t timestamp);
    // One drift sample (now against the timestamp), applied under mutex.
    void addRcvTsbPdDriftSample(uint32_t timestamp, pthread_mutex_t& mutex);

    // Readiness in timestamp-based delivery.
    CPacket* getRcvReadyPacket();
    bool isRcvDataReady(uint64_t& deliveryTime, int32_t& seq);
    bool isRcvDataReady();
    bool getRcvReadyMsg(uint64_t& deliveryTime, int32_t& seq);
    bool getRcvFirstMsg(uint64_t& deliveryTime, bool& passedAck, int32_t& skipToSeq, int32_t& seq);

    // Stream read: up to len bytes.
    int readBuffer(char* dst, int len);
    // One message; 0 when none is ready. A message longer than len is cut.
    int readMsg(char* dst, int len, SRT_MsgCtrl_& ctrl);
    int readMsg(char* dst, int len);
    // File reads: up to len bytes written to the stream / passed to out.
    // Positions passed to out are counted from baseSeq in 1316-byte pieces.
    int readBufferToFile(std::fstream& ofs, int len);
    int readBufferOut(OutputFn out, int len, int32_t baseSeq);

    // Finds the slots of the next message of a non-TSBPD message read.
    bool scanMsg(int& first, int& last, bool& passedAck);

    // Drift state, for statistics.
    int64_t getDrift() const { return m_llDrift.load(std::memory_order_relaxed); }
    int64_t getOverdrift() const { return m_llOverdrift; }

    static constexpr int DEFAULT_AVG_PAYLOAD = 1316;
    static constexpr uint32_t TSBPD_WRAP_PERIOD = 30000000;  // us
    static constexpr int DRIFT_SAMPLES = 1000;
    static constexpr int64_t DRIFT_MAX = 5000;  // us

private:
    int shift(int pos, int n) const;     // pos + n, cyclic
    int distance(int from, int to) const; // slots from 'from' to 'to', cyclic
    bool isReadable(int pos) const;      // pos lies in [read, acknowledged)

    void takeUnit(CUnit* unit);  // into the ring: flag good, queue count +1
    void giveBack(CUnit* unit);  // out of the ring: flag free, queue count -1
    // Gives the unit at pos back to the queue, subtracting what it still
    // counted; the read position is not moved.
    void freeUnitAt(int pos);
    // Read-position unit consumed: freed, read position on.
    void releaseReadUnit();
    // Read-position slot given up: its unit (if any) freed with what it
    // still counted, read position on.
    void discardReadUnit();
    // The good unit at the read position, once the empty slots and the
    // units that are not good before it are given up; NULL when the
    // readable range runs out first.
    CUnit* readableHeadUnit();
    // take of the left unread bytes of the read-position unit consumed.
    // Returns 1 when that ends the unit (released, read position on),
    // else 0 (the bytes are skipped within it).
    int consumeReadUnit(int take, int left);
    // The acknowledged position n slots on, n cut to the free room; the
    // units passed over are counted as readable. Returns the slots moved.
    int advanceAckPos(int n);

    void countBytes(int pkts, int bytes, bool acked = false);
    uint64_t unitTsbPdTime(const CUnit* unit);
    // File reads: pieces to the stream ofs, or else to out.
    int readToOutput(int len, OutputFn out, std::fstream* ofs, int32_t baseSeq);

    CUnit** m_pUnit;
    int m_iSize;
    CUnitQueue* m_pUnitQueue;

    int m_iStartPos;   // read position
    int m_iLastAckPos; // acknowledged position (exclusive end of the readable slots)
    int m_iMaxPos;     // one past the furthest placed offset, from m_iLastAckPos
    int m_iNotch;      // bytes already read from the unit at m_iStartPos

    mutable pthread_mutex_t m_BytesCountLock;
    int m_iBytesCount;      // payload bytes held and not yet read
    int m_iAckedPktsCount;  // readable units not yet read
    int m_iAckedBytesCount; // their payload bytes not yet read
    int m_iAvgPayloadSz;

    bool m_bTsbPdMode;
    uint32_t m_uTsbPdDelay;
    // The base and the wrap flag are changed together under
    // m_TsbPdWrapLock (a leaf lock); the base alone also by drift.
    std::atomic<uint64_t> m_ullTsbPdTimeBase;
    std::atomic<bool> m_bTsbPdWrapCheck;
    pthread_mutex_t m_TsbPdWrapLock;

    std::atomic<int64_t> m_llDrift;
    int64_t m_llOverdrift;
    int64_t m_llDriftSum;
    uint32_t m_uDriftSamples;

    uint64_t m_ullLastSamplingTime;
    int m_TimespanMSAvg;
    int m_iCountMAvg;
    int m_iBytesCountMAvg;
};

#endif
