// The independent SRT peer as a rendezvous initiator: the test plays the
// other side on a plain UDP socket and steps it through waving, attention
// and fine, checking each handshake the peer sends; two peers meet each
// other, started together and 200 ms apart.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "scripted_side.h"

namespace
{
using namespace scripted;

constexpr int32_t kSideId = 0x77;
constexpr int32_t kCookie = 0x1234;
constexpr int32_t kIsn = 5000;

class PeerRendezvous : public ::testing::Test
{
protected:
    std::unique_ptr<SrtPeer> start(const std::string& filter = "", int timeout_ms = 5000)
    {
        SrtPeerOptions o;
        o.role = SrtPeerOptions::Role::Rendezvous;
        o.target_port = side.port();
        o.cookie = kCookie;
        o.isn = kIsn;
        o.rate_bps = 1000000;
        o.messages = 8;
        o.connect_timeout_ms = timeout_ms;
        o.fec.filter = filter;
        o.linger_ms = 5000;
        return std::make_unique<SrtPeer>(o);
    }

    // The peer's next handshake, which must be of `type`; timed re-sends of
    // a WAVEAHAND or CONCLUSION sent before are passed over.
    wire::Packet expectHandshake(int32_t type)
    {
        Received r;
        bool got = false;
        do
            got = side.recvHandshake(r, 3000);
        while (got && record(r.pkt).req_type != type && record(r.pkt).req_type == lastType);
        EXPECT_TRUE(got) << "no handshake of type " << type;
        lastType = type;
        EXPECT_EQ(type, record(r.pkt).req_type);
        lastBytes = r.bytes;
        return r.pkt;
    }

    // WAVEAHAND and CONCLUSION: the record with the own cookie and ISN and
    // the extension blocks.
    void checkRequest(const wire::Packet& p, const SrtPeer& peer, uint32_t dest)
    {
        const wire::Record r = record(p);
        EXPECT_EQ(5, r.version);
        EXPECT_EQ(kCookie, r.cookie);
        EXPECT_EQ(kIsn, r.isn);
        EXPECT_EQ(peer.socket_id(), r.socket_id);
        EXPECT_TRUE(r.type & wire::kExtHsReq);
        EXPECT_TRUE(hasBlock(p, wire::kCmdHsReq));
        EXPECT_EQ(dest, p.h[3]);
    }

    // The data packets that follow: to the side's id, from the ISN on.
    void expectData(const SrtPeer& peer, int n)
    {
        int seen = 0, handshakes = 0;
        Received r;
        const uint64_t end = nowUs() + 5000000;
        while (seen < n && nowUs() < end)
        {
            if (!side.recv(r, 100))
                continue;
            if (r.pkt.control())
            {
                handshakes += r.pkt.type() == wire::kHandshake;
                continue;
            }
            EXPECT_EQ(uint32_t(kSideId), r.pkt.h[3]);
            if ((r.pkt.h[1] & 0x03FFFFFFu) != 0)
            {
                EXPECT_EQ(uint32_t(kIsn + seen++), r.pkt.h[0]);
            }
        }
        EXPECT_EQ(n, seen);
        EXPECT_EQ(0, handshakes) << "nothing more after connecting";
        EXPECT_TRUE(peer.connected());
    }

    Side side;
    size_t lastBytes = 0;
    int32_t lastType = 1;   // none yet
};

// waving -WAVEAHAND-> attention: CONCLUSION; -CONCLUSION with flags->
// connected: AGREEMENT once (the record alone), then data. The other
// side's HSREQ is read.
TEST_F(PeerRendezvous, ThroughAttentionAnswersAgreementOnce)
{
    auto peer = start();
    checkRequest(expectHandshake(wire::kWaveAHand), *peer, 0);
    side.send(handshake(wire::kWaveAHand, kSideId, 900, 99, uint32_t(peer->socket_id())), peer->port());
    checkRequest(expectHandshake(wire::kConclusion), *peer, kSideId);
    EXPECT_FALSE(peer->connected());
    side.send(handshake(wire::kConclusion, kSideId, 900, 99, uint32_t(peer->socket_id())), peer->port());
    const wire::Packet ag = expectHandshake(wire::kAgreement);
    EXPECT_EQ(16u + 48u, lastBytes);
    EXPECT_EQ(uint32_t(kSideId), ag.h[3]);
    EXPECT_EQ(kCookie, record(ag).cookie);
    expectData(*peer, 8);
    EXPECT_EQ(0x010401u, peer->peer_version());
    EXPECT_EQ(150, peer->peer_rcv_latency_ms());
}

// waving -CONCLUSION-> fine (its HSREQ read at once): CONCLUSION;
// -AGREEMENT-> connected with nothing more to send.
TEST_F(PeerRendezvous, ThroughFineReadsTheConclusionBeforeAgreement)
{
    auto peer = start();
    expectHandshake(wire::kWaveAHand);
    side.send(handshake(wire::kConclusion, kSideId, 900, 99, uint32_t(peer->socket_id()), true, "", true, 0x010502,
                        210),
              peer->port());
    checkRequest(expectHandshake(wire::kConclusion), *peer, kSideId);
    EXPECT_FALSE(peer->connected());
    EXPECT_EQ(0x010502u, peer->peer_version());
    EXPECT_EQ(210, peer->peer_rcv_latency_ms());
    side.send(handshake(wire::kAgreement, kSideId, 900, 99, uint32_t(peer->socket_id()), false, "", false),
              peer->port());
    expectData(*peer, 8);
}

// In attention a CONCLUSION without extension flags is answered with the
// CONCLUSION again; then AGREEMENT connects.
TEST_F(PeerRendezvous, ConclusionWithoutFlagsIsAnsweredAgain)
{
    auto peer = start();
    expectHandshake(wire::kWaveAHand);
    side.send(handshake(wire::kWaveAHand, kSideId, 900, 99, uint32_t(peer->socket_id())), peer->port());
    expectHandshake(wire::kConclusion);
    side.send(handshake(wire::kConclusion, kSideId, 900, 99, uint32_t(peer->socket_id()), false, "", false),
              peer->port());
    expectHandshake(wire::kConclusion);
    EXPECT_FALSE(peer->connected());
    side.send(handshake(wire::kAgreement, kSideId, 900, 99, uint32_t(peer->socket_id()), false, "", false),
              peer->port());
    expectData(*peer, 8);
}

// AGREEMENT while waving is out of turn: the connect fails and the peer
// stops sending; without a partner it gives up at its connect timeout,
// re-sending WAVEAHAND about every 100 ms until then.
TEST_F(PeerRendezvous, OutOfTurnAgreementAndNoPartnerFail)
{
    {
        auto peer = start();
        expectHandshake(wire::kWaveAHand);
        side.send(handshake(wire::kAgreement, kSideId, 900, 99, uint32_t(peer->socket_id()), false, "", false),
                  peer->port());
        EXPECT_TRUE(waitFailed(*peer, 3000));
        Received r;
        EXPECT_FALSE(side.recv(r, 300)) << "nothing after the failure";
        EXPECT_FALSE(peer->connected());
    }
    const uint64_t t0 = nowUs();
    auto peer = start("", 500);
    std::vector<uint64_t> at;
    Received r;
    while (side.recvHandshake(r, 700))
    {
        EXPECT_EQ(wire::kWaveAHand, record(r.pkt).req_type);
        at.push_back(r.at_us);
    }
    EXPECT_TRUE(peer->failed());
    EXPECT_GE(nowUs() - t0, 500000u);
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 7u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 90000u);
}

// The FILTER text goes out with the requests; the other side's must be the
// same text, and then parity follows the data.
TEST_F(PeerRendezvous, FilterMustMatchExactly)
{
    for (const char* theirs : {"fec,cols:4", "fec,cols:4,rows:1"})
    {
        SCOPED_TRACE(theirs);
        const bool same = std::string(theirs) == "fec,cols:4";
        auto peer = start("fec,cols:4");
        const wire::Packet w = expectHandshake(wire::kWaveAHand);
        EXPECT_EQ("fec,cols:4", blockText(w, wire::kCmdFilter));
        EXPECT_TRUE(record(w).type & wire::kExtConfig);
        side.send(handshake(wire::kWaveAHand, kSideId, 900, 99, uint32_t(peer->socket_id()), true, theirs),
                  peer->port());
        EXPECT_EQ("fec,cols:4", blockText(expectHandshake(wire::kConclusion), wire::kCmdFilter));
        side.send(handshake(wire::kConclusion, kSideId, 900, 99, uint32_t(peer->socket_id()), true, theirs),
                  peer->port());
        if (!same)
        {
            EXPECT_TRUE(waitFailed(*peer, 3000));
            EXPECT_FALSE(peer->connected());
            continue;
        }
        expectHandshake(wire::kAgreement);
        EXPECT_TRUE(peer->wait_connected(3000));
        EXPECT_EQ("fec,cols:4", peer->filter());
        int parity = 0;
        Received r;
        const uint64_t end = nowUs() + 5000000;
        while (parity < 2 && nowUs() < end)
            if (side.recv(r, 100) && !r.pkt.control() && (r.pkt.h[1] & 0x03FFFFFFu) == 0)
                ++parity;
        EXPECT_EQ(2, parity) << "a row packet after each four";
        side.send(wire::Packet::ctrl(wire::kShutdown, 0, 0, uint32_t(peer->socket_id())), peer->port());
    }
}

// Two distinct free ports (both held while they are chosen).
std::pair<uint16_t, uint16_t> freePorts()
{
    Side s1, s2;
    return {s1.port(), s2.port()};
}

// Two peers that target each other connect, started together or 200 ms
// apart; the sending one's data reach the other, which read its HSREQ.
TEST(PeerRendezvousPair, TwoPeersMeetStartedTogetherAndApart)
{
    for (int apart_ms : {0, 200})
    {
        SCOPED_TRACE(apart_ms);
        const auto [pa, pb] = freePorts();
        SrtPeerOptions a;
        a.role = SrtPeerOptions::Role::Rendezvous;
        a.port = pa;
        a.target_port = pb;
        a.version = 0x010402;
        a.rcv_latency_ms = 170;
        a.rate_bps = 2000000;
        a.messages = 30;
        a.linger_ms = 200;
        SrtPeerOptions b = a;
        b.port = pb;
        b.target_port = pa;
        b.rate_bps = 0;
        b.version = 0x010300;
        auto pa_peer = std::make_unique<SrtPeer>(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms));
        auto pb_peer = std::make_unique<SrtPeer>(b);
        ASSERT_TRUE(pa_peer->wait_connected(5000));
        ASSERT_TRUE(pb_peer->wait_connected(5000));
        EXPECT_TRUE(pa_peer->wait_finished(10000));
        EXPECT_EQ(0x010402u, pb_peer->peer_version());
        EXPECT_EQ(170, pb_peer->peer_rcv_latency_ms());
        EXPECT_EQ(0x010300u, pa_peer->peer_version());
        int data = 0, agreements = 0;
        for (const auto& e : pb_peer->log())
        {
            if (!e.pkt.control())
                data += (e.pkt.h[1] & 0x03FFFFFFu) != 0;
            else if (e.pkt.type() == wire::kHandshake)
            {
                const int32_t t = record(e.pkt).req_type;
                EXPECT_TRUE(t == wire::kWaveAHand || t == wire::kConclusion || t == wire::kAgreement) << t;
                agreements += t == wire::kAgreement;
            }
        }
        EXPECT_EQ(30, data);
        EXPECT_LE(agreements, 1);
        EXPECT_FALSE(pa_peer->failed());
        EXPECT_FALSE(pb_peer->failed());
    }
}

}  // namespace
