// SRT handshake extensions from arbitrary bytes. The first byte chooses the
// road: a connect answer read by a caller, a connection request answered by
// a listener (which may accept it), an SRT control message of a connected
// peer, or a filter configuration text. Nothing may be read past the input,
// and a refused handshake must leave the stream id as it was.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "srtcore/core.h"
#include "srtcore/epoll.h"
#include "srtcore/rcvqueue.h"
#include "srtcore/sndqueue.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// Accepts every new connection on a connection object of its own.
class FuzzRegistry : public CUDTRegistry
{
public:
    CUDT* lookupUDT(int32_t) override { return nullptr; }
    int socketState(int32_t) override { return 9; }
    void connect_complete(int32_t) override {}
    int newConnection(int32_t, const sockaddr* peer, CHandShake* hs, CPacket& pkt) override
    {
        if (accepted)
            return accepted->rewriteRepeatedResponse(hs, pkt) ? 0 : -1;
        accepted.reset(new CUDT(*listener));
        accepted->setSocketID(200);
        accepted->setQueues(sq, rq);
        accepted->open();
        try {
            accepted->acceptAndRespond(peer, hs, pkt);
        } catch (CUDTException&) {
            accepted.reset();
            return -1;
        }
        return 1;
    }
    CEPoll& epoll() override { return ep; }

    CUDT* listener = nullptr;
    CSndQueue* sq = nullptr;
    CRcvQueue* rq = nullptr;
    std::unique_ptr<CUDT> accepted;
    CEPoll ep;
};

// A handshake packet whose payload is exactly the input (own copy).
void fill(CPacket& p, const uint8_t* data, size_t size)
{
    p.pack(UMSG_HANDSHAKE);
    p.allocate(size ? size : 4);
    if (size)
        memcpy(p.m_pcData, data, size);
    p.setLength(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5000);
    peer.sin_addr.s_addr = htonl(0x7F000001);
    const sockaddr* pa = reinterpret_cast<const sockaddr*>(&peer);

    if (mode == 0 || mode == 1) {
        // 0: the answer a caller reads; 1: a request a responder reads.
        CUDT u;
        u.setOpt(SRTO_STREAMID, "keep", 4);
        u.open();
        u.setHandshakeSide(mode == 0 ? HSD_INITIATOR : HSD_RESPONDER);
        CPacket p;
        fill(p, data, size);
        CHandShake hs;
        if (hs.load_from(p.m_pcData, p.getLength()) < 0)
            return 0;
        uint32_t km[CUDT::HS_EXT_BUFFER_WORDS];
        size_t kml = CUDT::HS_EXT_BUFFER_WORDS;
        const bool ok = mode == 0 ? u.interpretSrtHandshake(hs, p, nullptr, nullptr)
                                  : u.interpretSrtHandshake(hs, p, km, &kml);
        if (!ok)
            check(u.streamID() == "keep");
        check(u.streamID().size() <= 512);
        check(kml <= size_t(CUDT::HS_EXT_BUFFER_WORDS));
        return 0;
    }

    if (mode == 2) {
        // A listener answers (and may accept) the request.
        CSndQueue sq;
        CRcvQueue rq;
        rq.init(32, 1500, AF_INET, 16, nullptr, nullptr);
        CUDT listener;
        listener.setSocketID(100);
        listener.setQueues(&sq, &rq);
        listener.open();
        listener.setListenState();
        FuzzRegistry reg;
        reg.listener = &listener;
        reg.sq = &sq;
        reg.rq = &rq;
        CUDT::setRegistry(&reg);
        CPacket p;
        fill(p, data, size);
        listener.processConnectRequestByQuickHandShake(pa, p);
        // The repeat of an accepted request is answered by that connection.
        CPacket again;
        fill(again, data, size);
        listener.processConnectRequestByQuickHandShake(pa, again);
        CUDT::setRegistry(nullptr);
        rq.removeListener(&listener);
        return 0;
    }

    // 3: an SRT control message (first byte: subtype), then a filter text.
    CUDT u;
    u.open();
    u.responseRecord().m_iVersion = size > 1 && (data[1] & 1) ? 5 : 4;
    const int32_t subtype = size ? data[0] % 9 : 0;
    const uint8_t* body = size ? data + 1 : data;
    const size_t blen = size ? size - 1 : 0;
    CPacket m;
    uint8_t* copy = static_cast<uint8_t*>(malloc(blen ? blen : 1));
    if (blen)
        memcpy(copy, body, blen);
    m.pack(UMSG_EXT, &subtype, copy, blen);
    u.processSrtMsg(&m);
    const std::string text(reinterpret_cast<const char*>(body), blen);
    SrtFilterConfig cfg;
    ParseFilterConfig(text, cfg);
    u.checkApplyFilterConfig(text);
    CCryptoControl cc(nullptr, 1);
    cc.processSrtMsg_KMRSP(reinterpret_cast<const uint32_t*>(copy), blen, 5);
    free(copy);
    return 0;
}
