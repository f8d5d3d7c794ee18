// Send buffer of one connection: application data cut into packet-sized
// blocks, kept from the send call until the peer acknowledges it or it
// expires.
#ifndef MORVU_SRTCORE_SNDBUFFER_H
#define MORVU_SRTCORE_SNDBUFFER_H

#include <pthread.h>
#include <stdint.h>

#include <fstream>

class CSndBuffer
{
public:
    // size: number of blocks of the first memory area (and of each area
    // added on growth); mss: payload bytes per block.
    CSndBuffer(int size = 32, int mss = 1500);
    ~CSndBuffer();

    CSndBuffer(const CSndBuffer&) = delete;
    CSndBuffer& operator=(const CSndBuffer&) = delete;

    // Stores one message of len bytes. ttl in ms (-1: forever), srctime in
    // microseconds (0: none). msgno receives the message's number.
    void addBuffer(const char* data, int len, int ttl, bool inorder, uint64_t srctime, int& msgno);

    // Stores up to len bytes read from the stream as one message; returns
    // the number of bytes read.
    int addBufferFromFile(std::fstream& in, int len);

    // Next block for first transmission. Returns its payload length, 0 when
    // there is none (or when keyFlags is -1: encryption impossible; the
    // block is passed over then). keyFlags (2 bits) go into the block's
    // key bits.
    int readData(char** data, int& msgnoWord, uint64_t& srctime, int keyFlags);

    // Block offset places after the first unacknowledged one, for
    // retransmission. Returns its payload length; -1 when its message has
    // expired, with msgnoWord = the message number and msglen = the number
    // of its blocks from this one on; 0 when offset lies outside the data.
    int readData(char** data, int offset, int& msgnoWord, uint64_t& srctime, int& msglen);

    // n blocks acknowledged by the peer.
    void ackData(int n);

    // Drops blocks, from the first one on, whose origin time is earlier than
    // before. Returns the number of blocks dropped, their bytes in bytes.
    int dropLateData(int& bytes, uint64_t before);

    int getCurrBufSize();
    // Blocks held, with their bytes and the time span in ms from the oldest
    // to the newest message (0 when empty).
    int getCurrBufSize(int& bytes, int& timespan);

    // Averages sampled at most every 25 ms (sampling first).
    int getAvgBufSize(int& bytes, int& timespan);
    void updAvgBufSize(uint64_t now);

    // Input-rate measurement over a sampling period in microseconds
    // (0 switches it off).
    void setInputRateSmpPeriod(int period);
    void updInputRate(uint64_t now, int pkts, int bytes);
    // Returns the input rate in bytes per second.
    int getInputRate(int& payloadSize, uint64_t& period);

    // Adds as many blocks as the first memory area serves.
    void increase();

    // Number of blocks in the circular list.
    int getBlockCount() const { return m_iSize; }

    static const int32_t MSGNO_SEQ_MAX = 0x3FFFFFE; // largest message number
    static const uint32_t MSGNO_SEQ_MASK = 0x03FFFFFF;
    static const uint32_t MSGNO_PB_FIRST = 0x80000000u;
    static const uint32_t MSGNO_PB_LAST = 0x40000000u;
    static const uint32_t MSGNO_INORDER = 0x20000000u;
    static const uint32_t MSGNO_ENCKEY_MASK = 0x18000000u;
    static const int MSGNO_ENCKEY_SHIFT = 27;

private:
    struct Block
    {
        char* m_pcData;              // payload in one of the memory areas
        int32_t m_iLength;           // payload bytes held
        int32_t m_iMsgNoBitset;      // laid out as word 1 of a data packet
        uint64_t m_ullOriginTime_us; // when the send call accepted the data
        uint64_t m_ullSourceTime_us; // given by the application, 0 = none
        int32_t m_iTTL;              // ms, -1 = forever
        Block* m_pNext;
    };

    struct Buffer
    {
        char* m_pcData;
        int32_t m_iSize; // blocks served
        Buffer* m_pNext;
    };

    void growLocked();
    // Blocks that len bytes take; the list grows until they fit with one
    // block to spare.
    int reserveLocked(int len);
    // Empties count blocks from first on and points them at consecutive
    // pieces of area; returns the last of them.
    Block* initBlocks(Block* first, char* area, int count) const;
    void updAvgBufSizeLocked(uint64_t now);
    void updInputRateLocked(uint64_t now, int pkts, int bytes);
    int getCurrBufSizeLocked(int& bytes, int& timespan) const;
    void advanceMsgNo();

    pthread_mutex_t m_BufLock;

    Block* m_pBlock;      // entry of the circular list
    Block* m_pFirstBlock; // oldest unacknowledged block
    Block* m_pCurrBlock;  // next block for first transmission
    Block* m_pLastBlock;  // one past the newest data (== first: empty)

    Buffer* m_pBuffer; // memory areas

    int32_t m_iNextMsgNo;

    int32_t m_iSize; // blocks in the list
    int32_t m_iMSS;  // payload bytes per block

    int32_t m_iCount; // blocks holding unacknowledged data
    int32_t m_iBytesCount;

    uint64_t m_ullLastOriginTime_us;

    uint64_t m_LastSamplingTime;
    int32_t m_iCountMAvg;
    int32_t m_iBytesCountMAvg;
    int32_t m_TimespanMAvg;

    int32_t m_iInRatePktsCount;
    int32_t m_iInRateBytesCount;
    uint64_t m_InRateStartTime;
    uint64_t m_InRatePeriod;
    int32_t m_iInRateBps;
    int32_t m_iAvgPayloadSz;

    friend struct CSndBufferTestAccess;
};

#endif
