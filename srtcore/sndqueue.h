// Send side of a multiplexer: the list of connections ordered by their next
// sending time and the send queue over the multiplexer's UDP channel.
#ifndef MORVU_SRTCORE_SNDQUEUE_H
#define MORVU_SRTCORE_SNDQUEUE_H

#include <pthread.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

class CChannel;
class CPacket;
class CTimer;
class CSndListConnection;

// A connection's entry in the send list; the connection owns it.
struct CSNode
{
    CSndListConnection* m_pUDT = nullptr; // the connection
    uint64_t m_llTimeStamp_tk = 1;        // scheduled time, CTimer::getTime
    int m_iHeapLoc = -1;                  // heap index, -1 when not in the heap
};

// What the send list needs of a connection. The connection object
// implements it and owns the node it hands out.
class CSndListConnection
{
public:
    virtual ~CSndListConnection() {}

    // The connection's send-list node (never null while the connection is
    // handed to the list).
    virtual CSNode* sndListNode() = 0;

    // Connected and not broken.
    virtual bool sndListReady() = 0;

    // Builds the next data packet. Returns its payload length (0: nothing to
    // send, -1: failure); nextSendTime receives the time of the following
    // packet (0: none planned).
    virtual int packData(CPacket& packet, uint64_t& nextSendTime) = 0;

    // A copy of the peer's address, taken safe against the connection
    // moving it at the same moment (the address itself may change at any
    // time, so the list never keeps a pointer to it).
    virtual void copyPeerAddr(sockaddr_in6& out) = 0;
};

class CSndUList
{
public:
    enum EReschedule
    {
        DONT_RESCHEDULE = 0,
        DO_RESCHEDULE = 1
    };

    // The window lock and condition belong to the send queue; the timer is
    // the multiplexer's. Any of them may be null (a list on its own).
    CSndUList(pthread_mutex_t* windowLock = NULL, pthread_cond_t* windowCond = NULL, CTimer* timer = NULL);
    ~CSndUList();

    CSndUList(const CSndUList&) = delete;
    CSndUList& operator=(const CSndUList&) = delete;

    // Schedules the connection at once when it is not in the list; with
    // DO_RESCHEDULE a listed connection is moved to the front as well.
    void update(CSndListConnection* u, EReschedule reschedule);

    // Builds the packet of the earliest due connection. Returns 1 with addr
    // pointing at that connection's peer address, -1 when nothing was built.
    int pop(sockaddr_in6& addr, CPacket& pkt);

    void remove(CSndListConnection* u);

    // Scheduled time of the earliest entry, 0 when the list is empty.
    uint64_t getNextProcTime();

    void insert(uint64_t ts, CSndListConnection* u);

    // Number of entries and the heap array's capacity.
    int size();
    int capacity();

    static const int INITIAL_CAPACITY = 4096;

private:
    void insert_(uint64_t ts, CSndListConnection* u);
    void remove_(CSndListConnection* u);
    void grow_();
    int siftUp_(int q); // returns the entry's final index
    void siftDown_(int q);

    CSNode** m_pHeap;
    int m_iArrayLength;
    std::atomic<int> m_iLastEntry; // -1 when empty; read unlocked by the worker

    pthread_mutex_t m_ListLock;

    pthread_mutex_t* m_pWindowLock;
    pthread_cond_t* m_pWindowCond;
    CTimer* m_pTimer;

    friend class CSndQueue;
};

class CSndQueue
{
public:
    CSndQueue();
    ~CSndQueue();

    CSndQueue(const CSndQueue&) = delete;
    CSndQueue& operator=(const CSndQueue&) = delete;

    // Keeps the channel and the timer and creates the send list. No thread
    // is started.
    void init(CChannel* c, CTimer* t);

    // Sends the packet to addr at once. Returns the packet's payload length,
    // or -1 when there is no channel or the send failed.
    int sendto(const sockaddr* addr, CPacket& packet);

    int getIpTTL() const;
    int getIpToS() const;

    CSndUList* sndUList() { return m_pSndUList; }
    // Whether a thread transmits from the send list (none in this stack).
    bool workerStarted() const { return m_bWorkerStarted; }

    // The send loop over the send list, for a thread started on this queue.
    static void* worker(void* param);

private:
    pthread_t m_WorkerThread;
    bool m_bWorkerStarted;

    CSndUList* m_pSndUList;
    CChannel* m_pChannel;
    CTimer* m_pTimer;

    pthread_mutex_t m_WindowLock;
    pthread_cond_t m_WindowCond;

    std::atomic<bool> m_bClosing;
};

#endif
