/*
 * Keeps outgoing messages in a ring of MSS-sized blocks until they are acknowledged or dropped as
 * too late. New data enters at m_pLastBlock, first-time sending reads at m_pCurrBlock,
 * retransmission reads by offset from m_pFirstBlock, and acknowledging or dropping moves
 * m_pFirstBlock on. Around the ring the order is therefore first, current, last, with m_iCount
 * blocks between first and last. The operations take m_BufLock themselves, while helpers ending in
 * Locked rely on the caller holding it. Along the way they sample the fill level and estimate the
 * input rate.
 */
#include "srtcore/sndbuffer.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <new>

#include "srtcore/common.h"

namespace
{
// Header bytes of an SRT data packet plus UDP and IPv4 headers, counted per
// packet in the input rate.
const int INPUT_RATE_OVERHEAD = 44;
const uint64_t AVG_SAMPLE_INTERVAL_US = 25000;
const uint64_t INPUT_RATE_DEFAULT_PERIOD_US = 500000;
// Reported, in bytes per second, until the first measuring period completes; equals 10 Mbit/s.
const int INPUT_RATE_DEFAULT_BPS = 1250000;
const int DEFAULT_AVG_PAYLOAD = 1316;

// Message words are stored signed but combined unsigned, so that masking and shifting do not
// involve the sign bit.
int32_t toWord(uint32_t bits)
{
    return static_cast<int32_t>(bits);
}

uint32_t fromWord(int32_t word)
{
    return static_cast<uint32_t>(word);
}

// Boundary bits of block i of a message of count blocks.
uint32_t boundaryBits(int i, int count)
{
    // A one-block message gets both bits. Of three blocks, the first gets FIRST, the middle none
    // and the last LAST.
    uint32_t bits = 0;
    if (i == 0)
        bits |= CSndBuffer::MSGNO_PB_FIRST;
    if (i == count - 1)
        bits |= CSndBuffer::MSGNO_PB_LAST;
    return bits;
}
} // namespace

// Builds a ring of m_iSize blocks, each pointing at its own MSS-sized slice of one data area. Size
// and MSS are raised to at least 1, so the ring has a block to close on and reserveLocked() never
// divides by zero.
CSndBuffer::CSndBuffer(int size, int mss)
    : m_pBlock(NULL)
    , m_pFirstBlock(NULL)
    , m_pCurrBlock(NULL)
    , m_pLastBlock(NULL)
    , m_pBuffer(NULL)
    , m_iNextMsgNo(1)
    , m_iSize(size > 0 ? size : 1)
    , m_iMSS(mss > 0 ? mss : 1)
    , m_iCount(0)
    , m_iBytesCount(0)
    , m_ullLastOriginTime_us(0)
    , m_LastSamplingTime(0)
    , m_iCountMAvg(0)
    , m_iBytesCountMAvg(0)
    , m_TimespanMAvg(0)
    , m_iInRatePktsCount(0)
    , m_iInRateBytesCount(0)
    , m_InRateStartTime(0)
    , m_InRatePeriod(INPUT_RATE_DEFAULT_PERIOD_US)
    , m_iInRateBps(INPUT_RATE_DEFAULT_BPS)
    , m_iAvgPayloadSz(DEFAULT_AVG_PAYLOAD)
{
    m_pBuffer = new Buffer;
    m_pBuffer->m_pcData = new char[size_t(m_iSize) * size_t(m_iMSS)];
    m_pBuffer->m_iSize = m_iSize;
    m_pBuffer->m_pNext = NULL;

    m_pBlock = new Block;
    Block* pb = m_pBlock;
    for (int i = 1; i < m_iSize; ++i)
    {
        pb->m_pNext = new Block;
        pb = pb->m_pNext;
    }
    pb->m_pNext = m_pBlock;

    initBlocks(m_pBlock, m_pBuffer->m_pcData, m_iSize);

    m_pFirstBlock = m_pCurrBlock = m_pLastBlock = m_pBlock;

    CGuard::createMutex(m_BufLock);
}

// Assigns consecutive slices of the area to count blocks and leaves their links alone, so it works
// both on the closed ring and on a loose chain. Returns the last block visited, which growLocked()
// needs for splicing.
CSndBuffer::Block* CSndBuffer::initBlocks(Block* first, char* area, int count) const
{
    Block* pb = first;
    Block* last = NULL;
    char* pc = area;
    for (int i = 0; i < count; ++i)
    {
        pb->m_pcData = pc;
        pb->m_iLength = 0;
        pb->m_iMsgNoBitset = 0;
        pb->m_ullOriginTime_us = 0;
        pb->m_ullSourceTime_us = 0;
        // A negative TTL means the block does not expire.
        pb->m_iTTL = -1;
        pc += m_iMSS;
        last = pb;
        pb = pb->m_pNext;
    }
    return last;
}

CSndBuffer::~CSndBuffer()
{
    // Starts at the second block so that m_pBlock can mark the end of the ring; it is deleted
    // last. Blocks added by growth sit in the same ring and are freed here too.
    Block* pb = m_pBlock->m_pNext;
    while (pb != m_pBlock)
    {
        Block* next = pb->m_pNext;
        delete pb;
        pb = next;
    }
    delete m_pBlock;

    // Blocks only point into the data areas, which are freed through their own chain.
    while (m_pBuffer != NULL)
    {
        Buffer* next = m_pBuffer->m_pNext;
        delete[] m_pBuffer->m_pcData;
        delete m_pBuffer;
        m_pBuffer = next;
    }

    CGuard::releaseMutex(m_BufLock);
}

// Numbers run from 1 to MSGNO_SEQ_MAX and wrap to 1, leaving out 0.
void CSndBuffer::advanceMsgNo()
{
    if (m_iNextMsgNo >= MSGNO_SEQ_MAX)
        m_iNextMsgNo = 1;
    else
        ++m_iNextMsgNo;
}

int CSndBuffer::reserveLocked(int len)
{
    // Rounds up to whole blocks: 3001 bytes with an MSS of 1500 need 3, and zero bytes need none.
    const int size = len / m_iMSS + (len % m_iMSS ? 1 : 0);

    // One block always stays free, so that first == last means empty.
    while (size + m_iCount >= m_iSize)
        growLocked();
    return size;
}

void CSndBuffer::addBuffer(const char* data, int len, int ttl, bool inorder, uint64_t srctime, int& msgno)
{
    if (len < 0)
        len = 0;

    CGuard bufferguard(m_BufLock);
    // Growing may throw, so it comes before any message state is changed; a failure leaves the
    // stored data as it was.
    const int size = reserveLocked(len);

    const uint64_t now = CTimer::getTime();
    // The number is handed out and used up even for an empty message, which stores no block.
    msgno = m_iNextMsgNo;

    Block* s = m_pLastBlock;
    for (int i = 0; i < size; ++i)
    {
        // Full blocks except for the rest at the end: 3001 bytes become 1500, 1500 and 1.
        int pktlen = len - i * m_iMSS;
        if (pktlen > m_iMSS)
            pktlen = m_iMSS;

        memcpy(s->m_pcData, data + i * m_iMSS, pktlen);
        s->m_iLength = pktlen;

        uint32_t word = (uint32_t(m_iNextMsgNo) & MSGNO_SEQ_MASK) | boundaryBits(i, size);
        if (inorder)
            word |= MSGNO_INORDER;
        s->m_iMsgNoBitset = toWord(word);

        s->m_ullSourceTime_us = srctime;
        s->m_ullOriginTime_us = now;
        s->m_iTTL = ttl;

        s = s->m_pNext;
    }
    m_pLastBlock = s;

    m_ullLastOriginTime_us = now;
    m_iCount += size;
    m_iBytesCount += len;

    updInputRateLocked(now, size, len);
    updAvgBufSizeLocked(now);

    advanceMsgNo();
}

int CSndBuffer::addBufferFromFile(std::fstream& in, int len)
{
    if (len < 0)
        len = 0;

    CGuard bufferguard(m_BufLock);
    const int size = reserveLocked(len);

    const uint64_t now = CTimer::getTime();
    // Data from a file is always in order, and the whole call forms one message.
    const uint32_t msgbits = (uint32_t(m_iNextMsgNo) & MSGNO_SEQ_MASK) | MSGNO_INORDER;

    Block* s = m_pLastBlock;
    Block* lastFilled = NULL;
    int total = 0;
    int filled = 0;
    for (int i = 0; i < size; ++i)
    {
        if (in.bad() || in.fail() || in.eof())
            break;

        int pktlen = len - i * m_iMSS;
        if (pktlen > m_iMSS)
            pktlen = m_iMSS;

        in.read(s->m_pcData, pktlen);
        // A short read still fills this block. It also sets the stream's end and fail state, so
        // the check at the top stops the next round. Asking for 4500 bytes when 2000 are left
        // gives blocks of 1500 and 500.
        const int got = int(in.gcount());
        if (got <= 0)
            break;

        s->m_iMsgNoBitset = toWord(msgbits | boundaryBits(i, size));
        s->m_iLength = got;
        s->m_ullOriginTime_us = now;
        s->m_ullSourceTime_us = 0;
        s->m_iTTL = -1;

        total += got;
        ++filled;
        lastFilled = s;
        s = s->m_pNext;
    }

    // A stream that ends early still closes the message on the last block
    // that was filled.
    if (lastFilled != NULL)
        lastFilled->m_iMsgNoBitset = toWord(fromWord(lastFilled->m_iMsgNoBitset) | MSGNO_PB_LAST);

    m_pLastBlock = s;
    if (filled > 0)
        m_ullLastOriginTime_us = now;
    m_iCount += filled;
    m_iBytesCount += total;

    advanceMsgNo();

    return total;
}

int CSndBuffer::readData(char** data, int& msgnoWord, uint64_t& srctime, int keyFlags)
{
    CGuard bufferguard(m_BufLock);

    // Current equal to last means that everything stored has been handed out once.
    if (m_pCurrBlock == m_pLastBlock)
        return 0;

    Block* b = m_pCurrBlock;
    *data = b->m_pcData;
    int readlen = b->m_iLength;

    if (keyFlags == -1)
    {
        // Encryption is required but cannot be done: the block is passed
        // over and nothing is sent.
        readlen = 0;
    }
    else
    {
        // Stored in the block itself, so a later read by offset returns the same key bits.
        const uint32_t word = (fromWord(b->m_iMsgNoBitset) & ~MSGNO_ENCKEY_MASK)
                              | ((uint32_t(keyFlags) & 3u) << MSGNO_ENCKEY_SHIFT);
        b->m_iMsgNoBitset = toWord(word);
    }

    msgnoWord = b->m_iMsgNoBitset;
    // A source time of 0 means none was given, and the time of storing takes its place.
    srctime = b->m_ullSourceTime_us ? b->m_ullSourceTime_us : b->m_ullOriginTime_us;

    m_pCurrBlock = b->m_pNext;
    return readlen;
}

// Reads a block again without moving the send position, unless its message has expired. Returns
// the block's length, 0 for an offset outside the data, or -1 for an expired message, with its
// bare number in msgnoWord and the count of its remaining blocks in msglen.
int CSndBuffer::readData(char** data, int offset, int& msgnoWord, uint64_t& srctime, int& msglen)
{
    CGuard bufferguard(m_BufLock);

    // An offset from a report that does not match the data held gives nothing.
    if (offset < 0 || offset >= m_iCount)
        return 0;

    Block* p = m_pFirstBlock;
    for (int i = 0; i < offset; ++i)
        p = p->m_pNext;

    if (p->m_iTTL >= 0)
    {
        const uint64_t now = CTimer::getTime();
        const uint64_t age_ms = now > p->m_ullOriginTime_us ? (now - p->m_ullOriginTime_us) / 1000 : 0;
        // Age is in whole milliseconds and must exceed the TTL: with a TTL of 100, a block aged
        // 100.9 ms is still sent and one aged 101 ms is not.
        if (age_ms > uint64_t(p->m_iTTL))
        {
            const int32_t msgno = int32_t(fromWord(p->m_iMsgNoBitset) & MSGNO_SEQ_MASK);
            const int remaining = m_iCount - offset;
            msglen = 0;
            bool passedCurrent = false;
            Block* q = p;
            // Counts from the requested block to the end of its message: offset 1 in a four-block
            // message at the front gives 3. The bound matters because free blocks past the data
            // may carry old message numbers.
            while (msglen < remaining && int32_t(fromWord(q->m_iMsgNoBitset) & MSGNO_SEQ_MASK) == msgno)
            {
                if (q == m_pCurrBlock)
                    passedCurrent = true;
                ++msglen;
                q = q->m_pNext;
            }
            // If unsent blocks are among those given up, sending resumes behind them. The blocks
            // still count as stored until acknowledged or dropped.
            if (passedCurrent)
                m_pCurrBlock = q;

            msgnoWord = msgno;
            return -1;
        }
    }

    *data = p->m_pcData;
    msgnoWord = p->m_iMsgNoBitset;
    srctime = p->m_ullSourceTime_us ? p->m_ullSourceTime_us : p->m_ullOriginTime_us;
    return p->m_iLength;
}

void CSndBuffer::ackData(int n)
{
    {
        CGuard bufferguard(m_BufLock);

        // Never beyond the data held, whatever the peer acknowledged.
        if (n > m_iCount)
            n = m_iCount;
        if (n <= 0)
            return;

        bool movecurr = false;
        for (int i = 0; i < n; ++i)
        {
            m_iBytesCount -= m_pFirstBlock->m_iLength;
            // Tested before each step, so only passing the current block moves it. With current
            // three blocks after first, n = 3 leaves it alone, while n = 4 carries it along;
            // otherwise it would point at a freed block.
            if (m_pFirstBlock == m_pCurrBlock)
                movecurr = true;
            m_pFirstBlock = m_pFirstBlock->m_pNext;
        }
        if (movecurr)
            m_pCurrBlock = m_pFirstBlock;

        m_iCount -= n;

        updAvgBufSizeLocked(CTimer::getTime());
    }

    // Raised after the inner scope has released m_BufLock, so a woken thread need not wait for
    // this one to let go of it.
    CTimer::triggerEvent();
}

int CSndBuffer::dropLateData(int& bytes, uint64_t before)
{
    CGuard bufferguard(m_BufLock);

    int dpkts = 0;
    int dbytes = 0;
    bool movecurr = false;
    // Stops at the first block that is young enough, relying on blocks being stored in time order.
    // Blocks of one message share their origin time, so those still held go together.
    while (dpkts < m_iCount && m_pFirstBlock->m_ullOriginTime_us < before)
    {
        if (m_pFirstBlock == m_pCurrBlock)
            movecurr = true;
        dbytes += m_pFirstBlock->m_iLength;
        m_pFirstBlock = m_pFirstBlock->m_pNext;
        ++dpkts;
    }
    if (movecurr)
        m_pCurrBlock = m_pFirstBlock;

    m_iCount -= dpkts;
    m_iBytesCount -= dbytes;
    bytes = dbytes;

    updAvgBufSizeLocked(CTimer::getTime());
    return dpkts;
}

int CSndBuffer::getCurrBufSize()
{
    CGuard bufferguard(m_BufLock);
    return m_iCount;
}

int CSndBuffer::getCurrBufSizeLocked(int& bytes, int& timespan) const
{
    bytes = m_iBytesCount;
    if (m_iCount > 0 && m_ullLastOriginTime_us >= m_pFirstBlock->m_ullOriginTime_us)
    {
        // Milliseconds between the oldest and newest block, plus 1, so that 0 is reserved for an
        // empty buffer: 25 ms apart gives 26. If the clock stepped back between them, the result
        // is 1.
        const uint64_t span = (m_ullLastOriginTime_us - m_pFirstBlock->m_ullOriginTime_us) / 1000 + 1;
        timespan = span > uint64_t(INT_MAX) ? INT_MAX : int(span);
    }
    else
    {
        timespan = m_iCount > 0 ? 1 : 0;
    }
    return m_iCount;
}

int CSndBuffer::getCurrBufSize(int& bytes, int& timespan)
{
    CGuard bufferguard(m_BufLock);
    return getCurrBufSizeLocked(bytes, timespan);
}

int CSndBuffer::getAvgBufSize(int& bytes, int& timespan)
{
    CGuard bufferguard(m_BufLock);
    // Refreshes the sample if it is due. The values returned are the latest snapshot, not a mean
    // over several.
    updAvgBufSizeLocked(CTimer::getTime());
    bytes = m_iBytesCountMAvg;
    timespan = m_TimespanMAvg;
    return m_iCountMAvg;
}

void CSndBuffer::updAvgBufSize(uint64_t now)
{
    CGuard bufferguard(m_BufLock);
    updAvgBufSizeLocked(now);
}

void CSndBuffer::updAvgBufSizeLocked(uint64_t now)
{
    // Comparing against a sum avoids the unsigned wraparound that a subtraction would give if now
    // were earlier than the last sample.
    if (now < m_LastSamplingTime + AVG_SAMPLE_INTERVAL_US)
        return;

    int bytes = 0;
    int timespan = 0;
    m_iCountMAvg = getCurrBufSizeLocked(bytes, timespan);
    m_iBytesCountMAvg = bytes;
    m_TimespanMAvg = timespan;
    m_LastSamplingTime = now;
}

void CSndBuffer::setInputRateSmpPeriod(int period)
{
    CGuard bufferguard(m_BufLock);
    // Zero or a negative period stops the measuring, and the last estimate stays in force.
    m_InRatePeriod = period > 0 ? uint64_t(period) : 0;
}

void CSndBuffer::updInputRate(uint64_t now, int pkts, int bytes)
{
    CGuard bufferguard(m_BufLock);
    updInputRateLocked(now, pkts, bytes);
}

void CSndBuffer::updInputRateLocked(uint64_t now, int pkts, int bytes)
{
    if (m_InRatePeriod == 0)
        return;

    // The first call only starts the clock; its own packets are left out of the count.
    if (m_InRateStartTime == 0)
    {
        m_InRateStartTime = now;
        return;
    }

    m_iInRatePktsCount += pkts;
    m_iInRateBytesCount += bytes;

    if (now <= m_InRateStartTime || now - m_InRateStartTime <= m_InRatePeriod)
        return;

    const uint64_t elapsed = now - m_InRateStartTime;
    // Without packets the old average payload is kept, which also avoids dividing by zero.
    if (m_iInRatePktsCount > 0)
        m_iAvgPayloadSz = m_iInRateBytesCount / m_iInRatePktsCount;

    // Payload plus headers: 500 packets of 1000 bytes within one second give 500000 + 22000 =
    // 522000 bytes/s.
    const uint64_t wire = uint64_t(std::max(m_iInRateBytesCount, 0))
                          + uint64_t(INPUT_RATE_OVERHEAD) * uint64_t(std::max(m_iInRatePktsCount, 0));
    const uint64_t rate = wire * 1000000 / elapsed;
    m_iInRateBps = rate > uint64_t(INT_MAX) ? INT_MAX : int(rate);

    m_iInRatePktsCount = 0;
    m_iInRateBytesCount = 0;
    m_InRateStartTime = now;
}

int CSndBuffer::getInputRate(int& payloadSize, uint64_t& period)
{
    CGuard bufferguard(m_BufLock);

    const uint64_t now = CTimer::getTime();
    if (m_InRatePeriod != 0 && m_InRateStartTime != 0 && now > m_InRateStartTime
        && now - m_InRateStartTime > m_InRatePeriod)
    {
        // Closes an overdue period without adding data. When input has stopped, the reported rate
        // can thus fall to 0 instead of staying at its last value.
        updInputRateLocked(now, 0, 0);
    }

    payloadSize = m_iAvgPayloadSz;
    period = m_InRatePeriod;
    return m_iInRateBps;
}

void CSndBuffer::increase()
{
    CGuard bufferguard(m_BufLock);
    growLocked();
}

// Adds one more area and its blocks, as many as the buffer was created with: 32 grows to 64, then
// 96. Everything is allocated before the ring is touched, so a failed allocation frees the partial
// work and throws with the buffer unchanged.
void CSndBuffer::growLocked()
{
    const int unitsize = m_pBuffer->m_iSize;

    Buffer* nbuf = NULL;
    Block* nblk = NULL;
    try
    {
        nbuf = new Buffer;
        // Set before the next allocation so that the handler can delete it even if that one fails.
        nbuf->m_pcData = NULL;
        nbuf->m_pNext = NULL;
        nbuf->m_iSize = unitsize;
        nbuf->m_pcData = new char[size_t(unitsize) * size_t(m_iMSS)];

        nblk = new Block;
        nblk->m_pNext = NULL;
        Block* pb = nblk;
        for (int i = 1; i < unitsize; ++i)
        {
            pb->m_pNext = new Block;
            pb = pb->m_pNext;
            // Keeps the chain terminated after each step, so the handler can walk it wherever
            // allocation stops.
            pb->m_pNext = NULL;
        }
    }
    catch (const std::bad_alloc&)
    {
        while (nblk != NULL)
        {
            Block* next = nblk->m_pNext;
            delete nblk;
            nblk = next;
        }
        if (nbuf != NULL)
        {
            delete[] nbuf->m_pcData;
            delete nbuf;
        }
        throw CUDTException(3, 2, 0);
    }

    Buffer* tail = m_pBuffer;
    while (tail->m_pNext != NULL)
        tail = tail->m_pNext;
    tail->m_pNext = nbuf;

    // Point the new blocks at the new area, in order.
    Block* lastnew = initBlocks(nblk, nbuf->m_pcData, unitsize);

    // Link them into the circle right after the last block: they join the
    // free run that starts there.
    lastnew->m_pNext = m_pLastBlock->m_pNext;
    // The old successor is already saved in the last new block; overwriting this link first would
    // cut off the rest of the ring. Inserting here leaves the stored blocks and the three
    // positions untouched.
    m_pLastBlock->m_pNext = nblk;

    m_iSize += unitsize;
}
