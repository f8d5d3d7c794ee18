/*
 * Packets pass through a ring whose slots fall into three runs: readable ones from m_iStartPos up
 * to m_iLastAckPos, then up to m_iMaxPos slots filled but not acknowledged, then free ones.
 * addData fills a slot by its offset from the acknowledged position, ackData or skipData moves
 * that position on, and the reads copy payload out and return units to the queue. A unit that
 * leaves must also leave the byte counts exactly once, which is why some helpers adjust them and
 * others leave that to their caller. With TSBPD on, a packet's delivery time is base + timestamp +
 * delay + drift, and computing it can itself advance the wrap state. The two mutexes cover the
 * counters and the clock base with its wrap flag; no lock is taken here for the positions and
 * slots.
 */
#include "srtcore/rcvbuffer.h"

#include <string.h>

#include "srtcore/common.h"
#include "srtcore/logging.h"

using namespace logging;

const SRT_MsgCtrl_ srt_msgctrl_default = {0, -1, 0, 0, 0, 0, 0};

namespace
{
// Packet timestamps are 32-bit microseconds, so they start over after 2^32 us, about 71.6 minutes.
const uint64_t TIMESTAMP_WRAP = uint64_t(1) << 32;
// With a 30 s period the wrap check starts above 4264967295 and ends on a timestamp from 30000000
// to 60000000.
const uint32_t WRAP_BEGINS_AFTER = 0xFFFFFFFFu - CRcvBuffer::TSBPD_WRAP_PERIOD;
const uint32_t WRAP_ENDS_FROM = CRcvBuffer::TSBPD_WRAP_PERIOD;
const uint32_t WRAP_ENDS_TO = 2 * CRcvBuffer::TSBPD_WRAP_PERIOD;
const int FILE_PIECE_SIZE = 1316;

void logWrapLine(const char* text)
{
    tslog.Debug.PrintLogLine("UNKNOWN.c++", 0, "UNKNOWN", text);
}

// A solo packet carries both the first and the last bit, so it passes this test and hasLastBit
// alike.
bool hasFirstBit(const CPacket& p)
{
    return (int(p.getMsgBoundary()) & PB_FIRST) != 0;
}

bool hasLastBit(const CPacket& p)
{
    return (int(p.getMsgBoundary()) & PB_LAST) != 0;
}
}

CRcvBuffer::CRcvBuffer(CUnitQueue* queue, int size)
    : m_pUnit(NULL)
    , m_iSize(size)
    , m_pUnitQueue(queue)
    , m_iStartPos(0)
    , m_iLastAckPos(0)
    , m_iMaxPos(0)
    , m_iNotch(0)
    , m_iBytesCount(0)
    , m_iAckedPktsCount(0)
    , m_iAckedBytesCount(0)
    , m_iAvgPayloadSz(DEFAULT_AVG_PAYLOAD)
    , m_bTsbPdMode(false)
    , m_uTsbPdDelay(0)
    , m_ullTsbPdTimeBase(0)
    , m_bTsbPdWrapCheck(false)
    , m_llDrift(0)
    , m_llOverdrift(0)
    , m_llDriftSum(0)
    , m_uDriftSamples(0)
    , m_ullLastSamplingTime(0)
    , m_TimespanMSAvg(0)
    , m_iCountMAvg(0)
    , m_iBytesCountMAvg(0)
{
    // shift divides by m_iSize, so it must not be zero. A ring of one slot has no usable room,
    // since getAvailBufSize keeps one slot free.
    if (m_iSize < 1)
        m_iSize = 1;
    m_pUnit = new CUnit*[m_iSize];
    for (int i = 0; i < m_iSize; ++i)
        m_pUnit[i] = NULL;
    CGuard::createMutex(m_BytesCountLock);
    CGuard::createMutex(m_TsbPdWrapLock);
}

CRcvBuffer::~CRcvBuffer()
{
    // Units go back whatever their flag, including those already read ahead of acknowledgement.
    // The queue must therefore still exist when the buffer is destroyed.
    for (int i = 0; i < m_iSize; ++i)
    {
        if (m_pUnit[i])
            giveBack(m_pUnit[i]);
    }
    delete[] m_pUnit;
    CGuard::releaseMutex(m_BytesCountLock);
    CGuard::releaseMutex(m_TsbPdWrapLock);
}

// ---- positions ----------------------------------------------------------

int CRcvBuffer::shift(int pos, int n) const
{
    // The sum is taken in 64 bits so that a large n cannot overflow. C++ remainders keep the sign:
    // with 8 slots, shift(0, -1) gives -1, corrected to 7.
    int64_t p = (int64_t(pos) + n) % m_iSize;
    if (p < 0)
        p += m_iSize;
    return int(p);
}

// Both arguments must already lie in [0, m_iSize). With 8 slots, from 6 to 2 is -4 + 8 = 4. Equal
// positions give 0, so a completely full ring could not be told from an empty one.
int CRcvBuffer::distance(int from, int to) const
{
    int d = to - from;
    return d < 0 ? d + m_iSize : d;
}

bool CRcvBuffer::isReadable(int pos) const
{
    return distance(m_iStartPos, pos) < distance(m_iStartPos, m_iLastAckPos);
}

// ---- units --------------------------------------------------------------

void CRcvBuffer::takeUnit(CUnit* unit)
{
    unit->m_iFlag = CUnit::GOOD;
    m_pUnitQueue->incCount();
}

void CRcvBuffer::giveBack(CUnit* unit)
{
    unit->m_iFlag = CUnit::FREE;
    m_pUnitQueue->decCount();
}

void CRcvBuffer::freeUnitAt(int pos)
{
    CUnit* u = m_pUnit[pos];
    if (!u)
        return;
    // A PASSACK unit was read by readMsg before its acknowledgement and left the counts then;
    // subtracting it again would drive them too low. Dropped units are still counted.
    if (u->m_iFlag != CUnit::PASSACK)
    {
        int rest = int(u->m_Packet.getLength());
        // The bytes before the notch were subtracted by the read that consumed them.
        if (pos == m_iStartPos)
            rest -= m_iNotch;
        if (isReadable(pos))
            countBytes(-1, -rest, true);
        else
            countBytes(0, -rest, false);
    }
    giveBack(u);
    m_pUnit[pos] = NULL;
    if (pos == m_iStartPos)
        m_iNotch = 0;
}

// Leaves the counts alone: readBuffer and readToOutput subtract all they consumed in one call at
// their end. discardReadUnit is the variant that settles the counts itself.
void CRcvBuffer::releaseReadUnit()
{
    CUnit* u = m_pUnit[m_iStartPos];
    if (u)
        giveBack(u);
    m_pUnit[m_iStartPos] = NULL;
    m_iNotch = 0;
    m_iStartPos = shift(m_iStartPos, 1);
}

void CRcvBuffer::discardReadUnit()
{
    freeUnitAt(m_iStartPos);
    // freeUnitAt returns early on an empty slot, so the notch is cleared here for that case too.
    m_iNotch = 0;
    m_iStartPos = shift(m_iStartPos, 1);
}

CUnit* CRcvBuffer::readableHeadUnit()
{
    while (m_iStartPos != m_iLastAckPos)
    {
        CUnit* u = m_pUnit[m_iStartPos];
        if (u && u->m_iFlag == CUnit::GOOD)
            return u;
        discardReadUnit();
    }
    return NULL;
}

int CRcvBuffer::consumeReadUnit(int take, int left)
{
    // A unit with no payload gives 0 == 0 and is released as well; otherwise the read loops would
    // stay on it forever.
    if (take == left)
    {
        releaseReadUnit();
        return 1;
    }
    m_iNotch += take;
    return 0;
}

// Bytes enter m_iBytesCount on arrival, so acknowledging them adds to the acknowledged counts
// alone, while reading them (negative bytes) lowers both. Without acked, pkts is ignored.
void CRcvBuffer::countBytes(int pkts, int bytes, bool acked)
{
    CGuard g(m_BytesCountLock);
    if (!acked)
    {
        m_iBytesCount += bytes;
        // Moving average in which a new packet weighs one hundredth: from 1316, a packet of 1000
        // bytes gives (1000 + 130284) / 100 = 1312, rounded down. Removals must not enter it,
        // hence the test for positive bytes.
        if (bytes > 0)
            m_iAvgPayloadSz = (bytes + 99 * m_iAvgPayloadSz) / 100;
    }
    else
    {
        m_iAckedPktsCount += pkts;
        m_iAckedBytesCount += bytes;
        if (bytes < 0)
            m_iBytesCount += bytes;
    }
}

// ---- placing, acknowledging, skipping, dropping -------------------------

int CRcvBuffer::addData(CUnit* unit, int offset)
{
    // Only the free room may be filled: anything further would land on
    // readable slots or beyond the read position.
    if (offset < 0 || offset >= getAvailBufSize())
        return -2;

    const int pos = shift(m_iLastAckPos, offset);
    // The furthest offset is kept as a count from the acknowledged position: a packet at offset 4
    // makes it 5, even if the slots before it are still empty.
    if (offset >= m_iMaxPos)
        m_iMaxPos = offset + 1;

    // The unit has been neither flagged nor counted at this point, so it stays free in the queue.
    if (m_pUnit[pos] != NULL)
        return -1;

    m_pUnit[pos] = unit;
    countBytes(1, int(unit->m_Packet.getLength()));
    takeUnit(unit);
    return 0;
}

int CRcvBuffer::advanceAckPos(int n)
{
    // With 8 slots and 3 readable, at most 4 more can be acknowledged; going further would make
    // the acknowledged position meet the read position and the ring look empty.
    const int room = getAvailBufSize();
    if (n > room)
        n = room;

    int pkts = 0;
    int bytes = 0;
    for (int i = 0, pos = m_iLastAckPos; i < n; ++i, pos = shift(pos, 1))
    {
        const CUnit* u = m_pUnit[pos];
        // Units already read by readMsg are left out of the readable counts. Empty slots are
        // passed over too, so the counts can be lower than the number of slots moved.
        if (u && u->m_iFlag != CUnit::PASSACK)
        {
            ++pkts;
            bytes += int(u->m_Packet.getLength());
        }
    }
    if (pkts > 0)
        countBytes(pkts, bytes, true);
    m_iLastAckPos = shift(m_iLastAckPos, n);
    return n;
}

int CRcvBuffer::ackData(int n)
{
    if (n <= 0)
        return 0;

    n = advanceAckPos(n);
    // m_iMaxPos is relative to the position just moved, so it shrinks by the same amount: 5
    // becomes 2 after 3 slots. Acknowledging past the furthest packet would make it negative,
    // hence the floor at 0.
    m_iMaxPos -= n;
    if (m_iMaxPos < 0)
        m_iMaxPos = 0;

    CTimer::triggerEvent();
    return n;
}

int CRcvBuffer::skipData(int n)
{
    if (n <= 0)
        return 0;

    if (empty())
    {
        // The read position moves with the acknowledged one: whatever lies
        // in the slots passed over can never be read and goes back to the
        // queue now (it would otherwise keep its slot for good).
        const int span = n < m_iSize ? n : m_iSize;
        for (int i = 0, pos = m_iLastAckPos; i < span; ++i, pos = shift(pos, 1))
            freeUnitAt(pos);
        // n is not cut in this branch. With 8 slots and n = 10, each slot is cleared once, the
        // positions end 2 slots on, and 10 is returned.
        m_iLastAckPos = shift(m_iLastAckPos, n);
        m_iStartPos = m_iLastAckPos;
        m_iNotch = 0;
    }
    else
    {
        // Units passed over join the readable range; they are counted so
        // that the read path that discards them later balances the counts.
        n = advanceAckPos(n);
    }

    m_iMaxPos -= n;
    if (m_iMaxPos < 0)
        m_iMaxPos = 0;
    return n;
}

// Covers the readable and the unacknowledged slots, but only changes flags. The units keep their
// slots and stay counted until a read or a skip discards them. Units flagged PASSACK are left as
// they are, so their bytes are not subtracted twice.
void CRcvBuffer::dropMsg(int32_t msgno, bool rexmitFlagInUse)
{
    const int span = getRcvDataSize() + m_iMaxPos;
    for (int i = 0, pos = m_iStartPos; i < span; ++i, pos = shift(pos, 1))
    {
        CUnit* u = m_pUnit[pos];
        if (u && u->m_iFlag == CUnit::GOOD && u->m_Packet.getMsgSeq(rexmitFlagInUse) == msgno)
            u->m_iFlag = CUnit::DROPPED;
    }
}

// ---- queries ------------------------------------------------------------

int CRcvBuffer::getRcvDataSize() const
{
    return distance(m_iStartPos, m_iLastAckPos);
}

int CRcvBuffer::getAvailBufSize() const
{
    // One slot stays unused so that equal read and acknowledged positions can only mean empty.
    return m_iSize - 1 - getRcvDataSize();
}

bool CRcvBuffer::empty() const
{
    return m_iStartPos == m_iLastAckPos;
}

int CRcvBuffer::debugGetSize() const
{
    return getRcvDataSize();
}

int CRcvBuffer::getRcvAvgPayloadSize() const
{
    CGuard g(m_BytesCountLock);
    return m_iAvgPayloadSz;
}

int CRcvBuffer::getRcvDataSize(int& bytes, int& timespan)
{
    timespan = 0;
    if (m_bTsbPdMode && !empty())
    {
        // The span starts at the first good unit, as empty or dropped slots at the head give no
        // usable timestamp.
        int startpos = m_iStartPos;
        while (startpos != m_iLastAckPos
               && !(m_pUnit[startpos] && m_pUnit[startpos]->m_iFlag == CUnit::GOOD))
            startpos = shift(startpos, 1);

        if (startpos != m_iLastAckPos)
        {
            int endpos = shift(m_iLastAckPos, -1);
            const CUnit* atAck = m_pUnit[m_iLastAckPos];
            // A good packet waiting right at the acknowledged position extends the span by one. If
            // the chosen end slot is empty, the span stays 0.
            if (m_iMaxPos > 0 && atAck && atAck->m_iFlag == CUnit::GOOD)
                endpos = m_iLastAckPos;

            if (m_pUnit[endpos])
            {
                const uint64_t starttime = unitTsbPdTime(m_pUnit[startpos]);
                const uint64_t endtime = unitTsbPdTime(m_pUnit[endpos]);
                // The times are unsigned, so without this test an end before the start would turn
                // into a huge span.
                if (endtime > starttime)
                    timespan = int((endtime - starttime) / 1000);
            }
        }
    }

    CGuard g(m_BytesCountLock);
    // Makes a single held packet report 1 ms instead of 0; a 40 ms span becomes 41.
    if (m_bTsbPdMode && m_iAckedPktsCount > 0)
        timespan += 1;
    bytes = m_iAckedBytesCount;
    return m_iAckedPktsCount;
}

int CRcvBuffer::getRcvAvgDataSize(int& bytes, int& timespan)
{
    timespan = m_TimespanMSAvg;
    bytes = m_iBytesCountMAvg;
    return m_iCountMAvg;
}

void CRcvBuffer::updRcvAvgDataSize(uint64_t now)
{
    // The last sampling time starts at 0, so the first call normally samples at once. The division
    // rounds down: 24999 us counts as 24 ms and is too soon.
    const uint64_t elapsed_ms = (now - m_ullLastSamplingTime) / 1000;
    if (elapsed_ms < 25)
        return;

    int bytes = 0;
    int timespan = 0;
    m_iCountMAvg = getRcvDataSize(bytes, timespan);
    m_iBytesCountMAvg = bytes;
    m_TimespanMSAvg = timespan;
    m_ullLastSamplingTime = now;
}

// ---- timestamp-based delivery clock --------------------------------------

void CRcvBuffer::setRcvTsbPdMode(uint64_t timebase, uint32_t delay)
{
    m_bTsbPdMode = true;
    CGuard g(m_TsbPdWrapLock);
    m_bTsbPdWrapCheck.store(false);
    m_ullTsbPdTimeBase.store(timebase);
    m_uTsbPdDelay = delay;
}

// Each call may move the wrap state. Timestamp 4270000000 turns the check on and keeps the base.
// Then 5000000 gets base + 2^32 for itself alone, while a late 4280000000 still gets the old base.
// The first one from 30000000 to 60000000, say 35000000, makes the addition permanent and ends the
// check.
uint64_t CRcvBuffer::getTsbPdTimeBase(uint32_t timestamp)
{
    // The wrap flag and the base change together: a caller that saw one
    // of them change without the other would be 2^32 us off (a packet
    // taken as long overdue, or held back for an hour).
    const char* line = NULL;
    uint64_t base;
    {
        CGuard g(m_TsbPdWrapLock);
        base = m_ullTsbPdTimeBase.load();
        if (!m_bTsbPdWrapCheck.load())
        {
            if (timestamp > WRAP_BEGINS_AFTER)
            {
                m_bTsbPdWrapCheck.store(true);
                line = "tsppd wrap period begins";
            }
        }
        else if (timestamp < WRAP_ENDS_FROM)
        {
            base += TIMESTAMP_WRAP;
        }
        else if (timestamp <= WRAP_ENDS_TO)
        {
            // Drift correction changes the base without holding this lock, so the addition is
            // atomic; a separate load and store could lose a correction.
            base = m_ullTsbPdTimeBase.fetch_add(TIMESTAMP_WRAP) + TIMESTAMP_WRAP;
            m_bTsbPdWrapCheck.store(false);
            line = "tsppd wrap period ends";
        }
    }
    if (line)
        logWrapLine(line);
    return base;
}

uint64_t CRcvBuffer::getPktTsbPdTime(uint32_t timestamp)
{
    const uint64_t base = getTsbPdTimeBase(timestamp);
    // A negative drift becomes a large unsigned value, and the sum wraps modulo 2^64 to the right
    // result: -200 delivers 200 us earlier.
    return base + timestamp + m_uTsbPdDelay + uint64_t(m_llDrift.load());
}

uint64_t CRcvBuffer::unitTsbPdTime(const CUnit* unit)
{
    return getPktTsbPdTime(uint32_t(unit->m_Packet.m_iTimeStamp));
}

void CRcvBuffer::addRcvTsbPdDriftSample(uint32_t timestamp, pthread_mutex_t& mutex)
{
    if (!m_bTsbPdMode)
        return;

    const uint64_t now = CTimer::getTime();
    // How much later the packet came than base + timestamp, with the delay left out. With base
    // 9000000, timestamp 1000000 and now 10005000 the sample is 5000; an early packet gives a
    // negative one.
    const int64_t sample = int64_t(now) - int64_t(timestamp) - int64_t(getTsbPdTimeBase(timestamp));

    CGuard g(mutex);
    m_llDriftSum += sample;
    ++m_uDriftSamples;
    if (m_uDriftSamples < uint32_t(DRIFT_SAMPLES))
        return;

    // Drift changes once per 1000 samples, by their mean, which evens out jitter of single
    // packets.
    int64_t drift = m_llDriftSum / int64_t(m_uDriftSamples);
    m_llOverdrift = 0;
    m_llDriftSum = 0;
    m_uDriftSamples = 0;
    // An excess moves into the base in one fixed step. A mean of 7000 adds 5000 to the base and
    // leaves a drift of 2000, so delivery times still shift by 7000 in total. Exactly 5000 stays
    // entirely in the drift.
    if (drift > DRIFT_MAX || drift < -DRIFT_MAX)
    {
        m_llOverdrift = drift > 0 ? DRIFT_MAX : -DRIFT_MAX;
        drift -= m_llOverdrift;
    }
    m_llDrift.store(drift);
    m_ullTsbPdTimeBase.fetch_add(uint64_t(m_llOverdrift));
}

// ---- readiness -------------------------------------------------------------

CPacket* CRcvBuffer::getRcvReadyPacket()
{
    for (int pos = m_iStartPos; pos != m_iLastAckPos; pos = shift(pos, 1))
    {
        CUnit* u = m_pUnit[pos];
        if (!u || u->m_iFlag != CUnit::GOOD)
            continue;
        // The head of the readable data goes at once; a packet behind a gap
        // only when it is due.
        if (pos == m_iStartPos || CTimer::getTime() >= unitTsbPdTime(u))
            return &u->m_Packet;
        return NULL;
    }
    return NULL;
}

// Without TSBPD, seq is not set and deliveryTime is 0. With it, true can come with a delivery time
// still ahead, because the packet at the head is reported without looking at the clock.
bool CRcvBuffer::isRcvDataReady(uint64_t& deliveryTime, int32_t& seq)
{
    deliveryTime = 0;
    if (!m_bTsbPdMode)
        return !empty();

    CPacket* pkt = getRcvReadyPacket();
    if (!pkt)
        return false;
    seq = pkt->m_iSeqNo;
    deliveryTime = getPktTsbPdTime(uint32_t(pkt->m_iTimeStamp));
    return true;
}

bool CRcvBuffer::isRcvDataReady()
{
    uint64_t deliveryTime;
    int32_t seq;
    return isRcvDataReady(deliveryTime, seq);
}

// Gives up slots at the head until a good, unencrypted unit stands at the read position, so a
// query already changes the buffer. The clock is not consulted. On false, a nonzero deliveryTime
// is that of an encrypted unit discarded on the way.
bool CRcvBuffer::getRcvReadyMsg(uint64_t& deliveryTime, int32_t& seq)
{
    deliveryTime = 0;
    while (m_iStartPos != m_iLastAckPos)
    {
        CUnit* u = m_pUnit[m_iStartPos];
        if (!u)
        {
            discardReadUnit();
            continue;
        }

        seq = u->m_Packet.m_iSeqNo;
        if (u->m_iFlag == CUnit::GOOD)
        {
            deliveryTime = unitTsbPdTime(u);
            if (u->m_Packet.getMsgCryptoFlags() == 0)
                return true;
            // Still encrypted: it could not be decrypted on arrival.
        }
        discardReadUnit();
    }
    return false;
}

bool CRcvBuffer::getRcvFirstMsg(uint64_t& deliveryTime, bool& passedAck, int32_t& skipToSeq, int32_t& seq)
{
    skipToSeq = -1;
    passedAck = false;
    if (getRcvReadyMsg(deliveryTime, seq))
        return true;
    // The readable range held a packet, but it was encrypted and has been discarded. The search
    // does not go on past the acknowledged position in this call.
    if (deliveryTime != 0)
        return false;

    passedAck = true;
    for (int i = 0, pos = m_iLastAckPos; i < m_iMaxPos; ++i, pos = shift(pos, 1))
    {
        CUnit* u = m_pUnit[pos];
        if (!u || u->m_iFlag != CUnit::GOOD)
            continue;
        deliveryTime = unitTsbPdTime(u);
        // The first good unit decides; those behind it are not examined.
        if (CTimer::getTime() < deliveryTime)
            return false;
        // At i = 0 nothing is missing before the packet, so skipToSeq stays -1. At i = 3 the three
        // slots before it hold no good unit, and the caller learns which sequence number to skip
        // to.
        if (i != 0)
        {
            skipToSeq = u->m_Packet.m_iSeqNo;
            seq = skipToSeq;
        }
        return true;
    }
    return false;
}

// ---- reading --------------------------------------------------------------

int CRcvBuffer::readBuffer(char* dst, int len)
{
    if (len <= 0 || empty())
        return 0;

    // One clock reading serves the whole call, so packets falling due while it copies wait for the
    // next read.
    const uint64_t now = m_bTsbPdMode ? CTimer::getTime() : 0;
    int rs = len;
    int units = 0;
    while (rs > 0)
    {
        CUnit* u = readableHeadUnit();
        if (!u || (m_bTsbPdMode && unitTsbPdTime(u) > now))
            break;

        const int left = int(u->m_Packet.getLength()) - m_iNotch;
        const int take = left < rs ? left : rs;
        memcpy(dst, u->m_Packet.m_pcData + m_iNotch, take);
        dst += take;
        rs -= take;
        units += consumeReadUnit(take, left);
    }

    const int copied = len - rs;
    // With two units of 1316 bytes and len 2000, the first is released and the second keeps a
    // notch of 684: one packet and 2000 bytes leave the counts.
    countBytes(-units, -copied, true);
    return copied;
}

int CRcvBuffer::readToOutput(int len, OutputFn out, std::fstream* ofs, int32_t baseSeq)
{
    if (len <= 0)
        return 0;

    int rs = len;
    int units = 0;
    while (rs > 0)
    {
        CUnit* u = readableHeadUnit();
        if (!u)
            break;

        const int left = int(u->m_Packet.getLength()) - m_iNotch;
        const int take = left < rs ? left : rs;
        char* piece = u->m_Packet.m_pcData + m_iNotch;
        if (take > 0)
        {
            if (ofs)
            {
                ofs->write(piece, take);
                // Leaves before the unit is consumed, so the notch and read position stay put and
                // the next read offers the same piece again.
                if (ofs->bad() || ofs->fail())
                    break;
            }
            else
            {
                // Each piece that starts a unit carries the unit's own
                // position; the rest of a unit begun earlier carries -1.
                long position = -1;
                // Sequence offset 1 is the start of the file and offset 3 gives 2 * 1316 = 2632.
                // This holds if packets before it are full pieces. The product is formed in 64
                // bits because an int could overflow.
                if (m_iNotch == 0)
                    position = long((int64_t(CSeqArith::offset(baseSeq, u->m_Packet.m_iSeqNo)) - 1) * FILE_PIECE_SIZE);
                if (out(piece, take, position) < 0)
                    break;
            }
        }
        rs -= take;
        units += consumeReadUnit(take, left);
    }

    const int passed = len - rs;
    // Also reached after a refused piece, so that what was passed on before it is still
    // subtracted.
    countBytes(-units, -passed, true);
    return passed;
}

int CRcvBuffer::readBufferToFile(std::fstream& ofs, int len)
{
    return readToOutput(len, NULL, &ofs, 0);
}

int CRcvBuffer::readBufferOut(OutputFn out, int len, int32_t baseSeq)
{
    if (!out)
        return 0;
    return readToOutput(len, out, NULL, baseSeq);
}

int CRcvBuffer::readMsg(char* dst, int len)
{
    SRT_MsgCtrl_ ctrl = srt_msgctrl_default;
    return readMsg(dst, len, ctrl);
}

int CRcvBuffer::readMsg(char* dst, int len, SRT_MsgCtrl_& ctrl)
{
    // Nothing could be copied: leave the message for a real read.
    if (len <= 0)
        return 0;

    int first;
    int last;
    bool passedAck;

    if (m_bTsbPdMode)
    {
        uint64_t deliveryTime = 0;
        int32_t seq = 0;
        passedAck = false;
        if (!getRcvReadyMsg(deliveryTime, seq))
            return 0;
        ctrl.srctime = deliveryTime;
        // In this mode one packet is one message, so boundary flags are not looked at.
        first = last = m_iStartPos;
    }
    else
    {
        ctrl.srctime = 0;
        if (!scanMsg(first, last, passedAck))
            return 0;
    }

    // Read before the copy loop, which gives the units back to the queue.
    const CPacket& head = m_pUnit[first]->m_Packet;
    ctrl.pktseq = head.m_iSeqNo;
    ctrl.msgno = head.getMsgSeq(true);

    if (!passedAck)
    {
        // Whatever precedes the message in the readable range goes with it.
        while (m_iStartPos != first)
            discardReadUnit();
    }

    int rs = len;
    const int end = shift(last, 1);
    for (int pos = first; pos != end; pos = shift(pos, 1))
    {
        CUnit* u = m_pUnit[pos];
        if (!u)
            continue;

        const int offset = pos == m_iStartPos ? m_iNotch : 0;
        const int left = int(u->m_Packet.getLength()) - offset;
        const int take = left < rs ? left : rs;
        // Once dst is full the loop still goes through the remaining units, as the cut-off tail
        // has to leave the ring too.
        if (take > 0)
        {
            memcpy(dst, u->m_Packet.m_pcData + offset, take);
            dst += take;
            rs -= take;
        }

        // The whole unit leaves the counts, also the part cut off.
        if (isReadable(pos))
            countBytes(-1, -left, true);
        else
            countBytes(0, -left, false);

        // A message read ahead of acknowledgement keeps its slots: addData then still recognises
        // repeated packets as duplicates. The PASSACK flag keeps later scans from returning it
        // again and later discards from counting it again.
        if (!passedAck)
        {
            giveBack(u);
            m_pUnit[pos] = NULL;
        }
        else
            u->m_iFlag = CUnit::PASSACK;
    }

    if (!passedAck)
    {
        m_iNotch = 0;
        m_iStartPos = end;
    }

    return len - rs;
}

bool CRcvBuffer::scanMsg(int& first, int& last, bool& passedAck)
{
    if (empty() && m_iMaxPos <= 0)
        return false;

    // Discard what cannot start a complete message at the head.
    while (m_iStartPos != m_iLastAckPos)
    {
        CUnit* u = m_pUnit[m_iStartPos];
        if (!u)
        {
            discardReadUnit();
            continue;
        }

        if (u->m_iFlag == CUnit::GOOD && hasFirstBit(u->m_Packet))
        {
            // Stays true when the readable range ends before a last packet is found: the rest of
            // the message may still come. A gap or a bad unit before that makes it false, and the
            // slots are then discarded one at a time.
            bool whole = true;
            for (int pos = m_iStartPos; pos != m_iLastAckPos; pos = shift(pos, 1))
            {
                const CUnit* v = m_pUnit[pos];
                if (!v || v->m_iFlag != CUnit::GOOD)
                {
                    whole = false;
                    break;
                }
                if (hasLastBit(v->m_Packet))
                    break;
            }
            if (whole)
                break;
        }

        discardReadUnit();
    }

    first = -1;
    last = m_iStartPos;
    // With nothing readable, the scan starts among unacknowledged slots right away.
    passedAck = m_iStartPos == m_iLastAckPos;
    const int span = m_iMaxPos + getRcvDataSize();
    for (int i = 0; i < span; ++i)
    {
        const CUnit* u = m_pUnit[last];
        bool complete = false;
        bool inorder = true;
        if (u && u->m_iFlag == CUnit::GOOD)
        {
            inorder = u->m_Packet.getMsgOrderFlag() != 0;
            switch (int(u->m_Packet.getMsgBoundary()))
            {
            case PB_SOLO:
                first = last;
                complete = true;
                break;
            case PB_FIRST:
                first = last;
                break;
            case PB_LAST:
                // A last packet completes a message only if its first was seen with no gap since;
                // a gap resets first to -1.
                complete = first != -1;
                break;
            default:
                break;
            }
        }
        else
            first = -1;

        if (complete)
        {
            // Up to the acknowledged position a complete message is returned in any case. Beyond
            // it, or reaching across it, the order flag of its final packet must be clear.
            if (!passedAck || !inorder)
                return true;
            // Held back until acknowledged; look for an out-of-order one.
            first = -1;
        }

        last = shift(last, 1);
        // Set after stepping, so a message ending in the last readable slot has already been
        // returned as acknowledged.
        if (last == m_iLastAckPos)
            passedAck = true;
    }

    // A message larger than the ring: hand out what it holds.
    if (first != -1 && shift(last, 1) == first)
    {
        last = shift(last, -1);
        return true;
    }
    return false;
}
