// Shared pieces of the connection-object tests: a registry double, a raw
// UDP peer on loopback, the channel's word conversion and handshake image
// helpers.
#ifndef MORVU_TESTS_SRT_CORE_FIXTURE_H
#define MORVU_TESTS_SRT_CORE_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "srtcore/channel.h"
#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/rcvqueue.h"
#include "srtcore/sndqueue.h"

namespace coretest
{

// The registry as the connection sees it: ids to connections, socket
// states, completed connects and a scriptable newConnection.
class FakeRegistry : public CUDTRegistry
{
public:
    FakeRegistry() { CUDT::setRegistry(this); }
    ~FakeRegistry() override { CUDT::setRegistry(nullptr); }

    CUDT* lookupUDT(int32_t id) override
    {
        std::lock_guard<std::mutex> g(lock);
        auto i = socks.find(id);
        return i == socks.end() ? nullptr : i->second;
    }
    int socketState(int32_t id) override { return lookupUDT(id) ? 5 : 9; }
    void connect_complete(int32_t id) override
    {
        std::lock_guard<std::mutex> g(lock);
        completed.push_back(id);
    }
    int newConnection(int32_t listen, const sockaddr* peer, CHandShake* hs, CPacket& pkt) override
    {
        ++newCalls;
        return onNew ? onNew(listen, peer, hs, pkt) : -1;
    }
    CEPoll& epoll() override { return ep; }

    void add(CUDT* u)
    {
        std::lock_guard<std::mutex> g(lock);
        socks[u->socketID()] = u;
    }

    std::mutex lock;
    std::map<int32_t, CUDT*> socks;
    std::vector<int32_t> completed;
    std::function<int(int32_t, const sockaddr*, CHandShake*, CPacket&)> onNew;
    int newCalls = 0;
    CEPoll ep;
};

inline sockaddr_in loopback(uint16_t port = 0, const char* ip = "127.0.0.1")
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// One datagram in host order: header words and payload words.
struct Datagram
{
    uint32_t hdr[4] = {0, 0, 0, 0};
    std::vector<uint32_t> words;   // payload, word-converted as a control payload
    std::vector<uint8_t> raw;      // payload as on the wire
    sockaddr_in from{};
    uint64_t at = 0;               // CTimer::getTime() of arrival
};

// A plain UDP socket on loopback that reads and writes SRT datagrams.
class RawPeer
{
public:
    RawPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback();
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~RawPeer() { close(fd); }

    bool recv(Datagram& d, int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        uint8_t buf[2048];
        socklen_t l = sizeof d.from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&d.from), &l);
        if (n < 16)
            return false;
        d.at = CTimer::getTime();
        for (int i = 0; i < 4; ++i)
        {
            uint32_t w;
            memcpy(&w, buf + 4 * i, 4);
            d.hdr[i] = ntohl(w);
        }
        d.raw.assign(buf + 16, buf + n);
        d.words.clear();
        for (ssize_t i = 16; i + 4 <= n; i += 4)
        {
            uint32_t w;
            memcpy(&w, buf + i, 4);
            d.words.push_back(ntohl(w));
        }
        return true;
    }

    void send(const sockaddr_in& to, const uint32_t hdr[4], const std::vector<uint32_t>& words)
    {
        std::vector<uint8_t> buf(16 + words.size() * 4);
        for (int i = 0; i < 4; ++i)
        {
            const uint32_t w = htonl(hdr[i]);
            memcpy(&buf[4 * i], &w, 4);
        }
        for (size_t i = 0; i < words.size(); ++i)
        {
            const uint32_t w = htonl(words[i]);
            memcpy(&buf[16 + 4 * i], &w, 4);
        }
        sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int fd;
    sockaddr_in addr{};
};

// A multiplexer: channel on loopback, send queue and receive queue (with
// or without its worker).
struct Mux
{
    explicit Mux(bool worker)
    {
        sockaddr_in a = loopback();
        chan.open(reinterpret_cast<sockaddr*>(&a));
        chan.getSockAddr(reinterpret_cast<sockaddr*>(&self));
        sq.init(&chan, &timer);
        rq.init(64, 1500, AF_INET, 64, worker ? &chan : nullptr, &timer);
    }
    ~Mux() {}

    CTimer timer;
    CChannel chan{AF_INET};
    CSndQueue sq;
    CRcvQueue rq;
    sockaddr_in self{};
};

// The payload words of a packet as the channel would put them on the wire
// (each word to network order), as bytes.
inline std::vector<uint8_t> wireBytes(const CPacket& p)
{
    std::vector<uint8_t> out(p.getLength());
    for (size_t i = 0; i + 4 <= p.getLength(); i += 4)
    {
        uint32_t w;
        memcpy(&w, p.m_pcData + i, 4);
        w = htonl(w);
        memcpy(&out[i], &w, 4);
    }
    return out;
}

inline std::vector<uint32_t> payloadWords(const CPacket& p)
{
    std::vector<uint32_t> w(p.getLength() / 4);
    memcpy(w.data(), p.m_pcData, w.size() * 4);
    return w;
}

// A control handshake packet owning a zeroed payload of `cap` bytes.
inline void makeHsPacket(CPacket& p, size_t cap = 1456)
{
    p.pack(UMSG_HANDSHAKE);
    p.allocate(cap);
    memset(p.m_pcData, 0, cap);
}

// A caller's version-5 CONCLUSION record.
inline CHandShake conclusion(int32_t id, int32_t isn, int32_t cookie = 0)
{
    CHandShake hs;
    hs.m_iVersion = HS_VERSION_SRT1;
    hs.m_iType = 0;
    hs.m_iISN = isn;
    hs.m_iMSS = 1500;
    hs.m_iFlightFlagSize = 8192;
    hs.m_iReqType = URQ_CONCLUSION;
    hs.m_iID = id;
    hs.m_iCookie = cookie;
    hs.m_extension = true;
    return hs;
}

// Writes `words` as the extension area after a record into `p`.
inline void setExtension(CPacket& p, const CHandShake& hs, const std::vector<uint32_t>& words)
{
    CHandShake copy = hs;
    size_t sz = p.getLength();
    copy.store_to(p.m_pcData, Ref(sz));
    memcpy(p.m_pcData + 48, words.data(), words.size() * 4);
    p.setLength(48 + words.size() * 4);
}

// A listener (socket 100) on a multiplexer without worker; the registry
// double accepts new connections as socket 200 and answers repeats with
// the accepted connection's own HSRSP.
struct Listening
{
    explicit Listening(FakeRegistry& r, const std::function<void(CUDT&)>& opts = nullptr) : reg(r)
    {
        listener.setSocketID(100);
        if (opts)
            opts(listener);
        listener.setQueues(&mux.sq, &mux.rq);
        listener.open();
        listener.setListenState();
        reg.add(&listener);
        reg.onNew = [this](int32_t, const sockaddr* peer, CHandShake* hs, CPacket& pkt) {
            return acceptAs200(accepted, listener, mux, peer, hs, pkt);
        };
    }

    // The registry double's answer to a new connection: the first becomes
    // socket 200 (in `accepted`), repeats get its real HSRSP.
    static int acceptAs200(std::unique_ptr<CUDT>& accepted, CUDT& listener, Mux& mux, const sockaddr* peer,
                           CHandShake* hs, CPacket& pkt)
    {
        if (accepted)
            return accepted->rewriteRepeatedResponse(hs, pkt) ? 0 : -1;
        accepted.reset(new CUDT(listener));
        accepted->setSocketID(200);
        accepted->setQueues(&mux.sq, &mux.rq);
        accepted->open();
        try
        {
            accepted->acceptAndRespond(peer, hs, pkt);
        }
        catch (CUDTException&)
        {
            accepted.reset();
            return -1;
        }
        return 1;
    }
    ~Listening() { reg.onNew = nullptr; }

    // A caller's CONCLUSION (socket 300) built by a caller connection
    // object with its extension blocks; timestamp `ts`.
    static void request(CPacket& pkt, int32_t isn, int32_t ts, const std::function<void(CUDT&)>& opts = nullptr)
    {
        CUDT caller;
        caller.setSocketID(300);
        if (opts)
            opts(caller);
        caller.open();
        CHandShake hs = conclusion(300, isn);
        makeHsPacket(pkt, size_t(caller.maxPayloadSize()));
        caller.createSrtHandshake(pkt, hs, SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0);
        pkt.m_iID = 0;
        pkt.m_iTimeStamp = ts;
    }

    // Answers one caller CONCLUSION (ISN 1000, timestamp 4242) from the raw
    // peer's address; the request type as answered.
    UDTRequestType answer(const std::function<void(CUDT&)>& callerOpts = nullptr)
    {
        CPacket req;
        request(req, 1000, 4242, callerOpts);
        return listener.processConnectRequestByQuickHandShake(reinterpret_cast<const sockaddr*>(&peer.addr), req);
    }

    FakeRegistry& reg;
    Mux mux{false};
    CUDT listener;
    std::unique_ptr<CUDT> accepted;
    RawPeer peer;
};

// A filter type of the tests ("testfec", 4 extra bytes): receive passes
// what `pass` says, appends `losses` and rebuilds `rebuild` packets.
class TestFilter : public SrtPacketFilterBase
{
public:
    static constexpr size_t EXTRA_SIZE = 4;
    static bool pass;
    static bool throwOnCreate;
    static int rebuild;
    static int rebuildOffset;   // rebuilt sequence = arriving + offset + i
    static loss_seqs_t losses;

    TestFilter(const SrtFilterInitializer& init, std::vector<SrtPacket>& provided, const std::string& conf)
        : SrtPacketFilterBase(init), m_provided(provided)
    {
        if (throwOnCreate)
            throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    bool packControlPacket(SrtPacket&, int32_t) override { return false; }
    void feedSource(CPacket&) override {}
    bool receive(const CPacket& pkt, loss_seqs_t& loss) override
    {
        for (auto& r : losses)
            loss.push_back(r);
        for (int i = 0; i < rebuild; ++i)
        {
            SrtPacket p(100);
            p.hdr[0] = uint32_t(pkt.m_nHeader[0] + uint32_t(rebuildOffset + i)) & 0x7FFFFFFFu;
            p.hdr[1] = 0xC0000001u;
            memset(p.buffer, 'r', 100);
            m_provided.push_back(p);
        }
        return pass;
    }
    SRT_ARQLevel arqLevel() override { return SRT_ARQ_ONREQ; }

private:
    std::vector<SrtPacket>& m_provided;
};

inline void registerTestFilter()
{
    PacketFilter::add("testfec", new PacketFilter::Creator<TestFilter>, true);
}

}  // namespace coretest

#endif
