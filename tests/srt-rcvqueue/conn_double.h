// Test doubles of the connection and the listener as the receive worker
// sees them: they record what the worker hands them.
#ifndef MORVU_TESTS_SRT_RCVQUEUE_CONN_DOUBLE_H
#define MORVU_TESTS_SRT_RCVQUEUE_CONN_DOUBLE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "srtcore/common.h"
#include "srtcore/packet.h"
#include "srtcore/queue.h"
#include "srtcore/rcvqueue.h"

namespace rqtest
{

// One packet as a double received it.
struct Event
{
    char kind;          // 'D' data, 'C' control
    uint32_t w0;        // header word 0 (sequence, or control type bits)
    uint32_t w1;        // header word 1
    std::string payload;
    // Bits 16 to 30 of word 0, with the control flag in bit 31 masked off: 0x80010000 gives 1. The
    // value means something for a 'C' event, not for a 'D' one.
    uint32_t type() const { return (w0 >> 16) & 0x7FFF; }
    int32_t seq() const { return int32_t(w0 & 0x7FFFFFFF); }
};

// Polls pred on the calling thread about every 300 microseconds, so pred should read atomics or go
// through the locked accessors while a worker runs. At the deadline pred is asked one last time,
// so a condition that came true during the final sleep still counts.
inline bool waitFor(const std::function<bool()>& pred, int timeout_ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
}

// The worker calls the overrides while the test thread steers and observes. Single flags and
// counters are therefore atomics, and the recorded vectors and the peer address share m_lock. The
// accessors return copies, so a snapshot stays valid while the worker goes on recording.
class FakeConn : public CRcvQueueConnection
{
public:
    explicit FakeConn(int32_t id) : m_id(id)
    {
        // Address and port stay zero until setPeer, so a packet from a real sender differs from
        // this peer and counts as a move.
        memset(&m_peer, 0, sizeof m_peer);
        m_peer.sin_family = AF_INET;
    }

    // CRcvQueueConnection
    int32_t socketID() const override { return m_id; }
    CRNode* rcvListNode() override { return &node; }
    bool isConnected() const override { return connected; }
    bool isBroken() const override { return broken; }
    bool isClosing() const override { return closing; }
    uint64_t lastReqTime() const override { return lastReq; }
    void connectorExpired() override
    {
        ++expired;
        connecting = false;
    }
    int processData(CUnit* unit) override
    {
        // Recorded before the result goes back, so a packet that dataResult reports as not stored
        // still shows up as an event.
        record('D', unit->m_Packet);
        return dataResult;
    }
    bool processCtrl(CPacket& packet) override
    {
        record('C', packet);
        // Set after recording and before returning, so the caller finds the connection broken if
        // it looks again right after this call.
        if (breakOnCtrl)
            broken = true;
        return ctrlResult;
    }
    void checkTimers() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_timerTimes.push_back(CTimer::getTime());
    }
    bool updatePeerAddress(const sockaddr* addr) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        // An equal address returns false and leaves the counter alone, so peerMoves counts real
        // changes rather than calls.
        if (CIPAddress::ipcmp(addr, reinterpret_cast<const sockaddr*>(&m_peer), AF_INET))
            return false;
        memcpy(&m_peer, addr, sizeof m_peer);
        ++m_peerMoves;
        return true;
    }
    void processChannelFailure() override
    {
        ++failures;
        broken = true;
        connecting = false;
    }

    // Observations (any thread).
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    size_t eventCount()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events.size();
    }
    bool hasData(int32_t seq)
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const Event& e : m_events)
            if (e.kind == 'D' && e.seq() == seq)
                return true;
        return false;
    }
    std::vector<uint64_t> timerTimes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_timerTimes;
    }
    sockaddr_in peer()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_peer;
    }
    void setPeer(const sockaddr_in& a)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_peer = a;
    }
    int peerMoves()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_peerMoves;
    }

    // The queue reaches this node through rcvListNode and links it into its list, so the double
    // must stay alive until it is off the list or the queue is gone.
    CRNode node;
    std::atomic<bool> connected{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> broken{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> breakOnCtrl{false};
    std::atomic<int> dataResult{0};
    std::atomic<bool> ctrlResult{true};
    std::atomic<uint64_t> lastReq{0};
    std::atomic<int> expired{0};
    std::atomic<int> failures{0};

private:
    void record(char kind, const CPacket& p)
    {
        // The event is built before the lock is taken, which is then held just for the append. The
        // payload is copied because the packet's buffer belongs to the queue.
        Event e;
        e.kind = kind;
        e.w0 = p.m_nHeader[0];
        e.w1 = p.m_nHeader[1];
        // NO_LENGTH is a marker and not a size, so it must be ruled out before the length is used.
        // Such a packet is recorded with an empty payload.
        if (p.getLength() != CPacket::NO_LENGTH && p.getLength() > 0)
            e.payload.assign(p.m_pcData, p.getLength());
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }

    const int32_t m_id;
    std::mutex m_lock;
    std::vector<Event> m_events;
    std::vector<uint64_t> m_timerTimes;
    sockaddr_in m_peer;
    int m_peerMoves = 0;
};

class FakeListener : public CRcvQueueListener
{
public:
    explicit FakeListener(int32_t id) : m_id(id) {}

    int32_t socketID() const override { return m_id; }
    UDTRequestType processConnectRequestByQuickHandShake(const sockaddr* addr, CPacket& packet) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(packet.m_nHeader[1]);
        // Copies the size of an IPv4 address, so this double fits AF_INET queues.
        memcpy(&m_lastFrom, addr, sizeof m_lastFrom);
        return result;
    }
    void processChannelFailure() override { ++failures; }

    size_t requestCount()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests.size();
    }
    sockaddr_in lastFrom()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lastFrom;
    }

    std::atomic<UDTRequestType> result{URQ_CONCLUSION};
    std::atomic<int> failures{0};

private:
    const int32_t m_id;
    std::mutex m_lock;
    std::vector<uint32_t> m_requests;
    sockaddr_in m_lastFrom{};
};

// Hands a connection to the queue as a connected socket.
inline void connectTo(CRcvQueue& q, FakeConn& c)
{
    // All flags are set before setNewEntry, because a running worker may take the entry over as
    // soon as it is queued.
    c.connecting = false;
    c.connected = true;
    c.node.m_bOnList = true;
    q.setNewEntry(&c);
}

// Header words of a data packet (solo message) and of a control packet.
inline void dataHeader(uint32_t h[4], int32_t id, int32_t seq, uint32_t msgno = 1)
{
    // A clear bit 31 marks the packet as data, so the sequence number is cut to 31 bits.
    h[0] = uint32_t(seq) & 0x7FFFFFFFu;
    // The message number is cut to 26 bits so that it cannot spill into the flag bits: msgno 1
    // gives 0xC0000001.
    h[1] = 0xC0000000u | (msgno & 0x03FFFFFFu);
    h[2] = 1000;
    h[3] = uint32_t(id);
}
inline void ctrlHeader(uint32_t h[4], int32_t id, int type, uint32_t word1 = 0)
{
    // Bit 31 marks a control packet and the type sits below it: type 1 gives 0x80010000.
    h[0] = 0x80000000u | (uint32_t(type & 0x7FFF) << 16);
    h[1] = word1;
    h[2] = 1000;
    h[3] = uint32_t(id);
}

// Feeds one packet to a queue without worker, as if the worker had read it.
inline EConnectStatus feed(CRcvQueue& q, const sockaddr_in& from, const uint32_t h[4], const void* payload,
                           size_t len)
{
    // With no free unit the result is CONN_AGAIN, the same as for a packet that nobody took.
    CUnit* u = q.unitQueue()->getNextAvailUnit();
    if (!u)
        return CONN_AGAIN;
    // The words stay in host order, since no channel converts them on this path. Sender::packet
    // does that conversion for real datagrams.
    memcpy(u->m_Packet.m_nHeader, h, CPacket::HDR_SIZE);
    if (len > 0)
        memcpy(u->m_Packet.m_pcData, payload, len);
    u->m_Packet.setLength(len);
    return q.worker_ProcessUnit(u, reinterpret_cast<const sockaddr*>(&from));
}

inline sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1")
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // Port 0 leaves the choice of a port to the kernel when the address is bound.
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

} // namespace rqtest

#endif
