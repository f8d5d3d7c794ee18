// A private "zandel://" address played end to end: the test enciphers an
// SRT URL with the build's key, appends a user id, and the player decodes
// it, connects to the independent SRT peer and plays the MPEG-TS fixture it
// sends in real time; the peer sees the stream id with the user id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "player/ff_ffplay_props.h"
#include "session.hpp"
#include "srt-source/aes_text.h"
#include "srt_peer.hpp"
#include "wait.hpp"

namespace {

using morvu::peers::SrtPeer;
using morvu::peers::SrtPeerOptions;
using morvu::test::eventually;
using morvu::test::Session;
using namespace std::chrono_literals;

std::string encipher(const std::string &plain)
{
    char *c = AES_128_ECB_PKCS5Padding_Encrypt(plain.c_str(), MORVU_TEST_ZANDEL_KEY);
    std::string out = c ? c : "";
    free(c);
    return out;
}

// The peer sends av.ts (3 s) once, at the file's own payload bit rate.
SrtPeerOptions ts_sender()
{
    SrtPeerOptions o;
    o.ts_file = morvu::test::fixture("av.ts");
    struct stat st{};
    if (stat(o.ts_file.c_str(), &st) == 0)
        o.rate_bps = uint64_t(st.st_size) * 8 / 3;
    return o;
}

TEST(SrtPlay, ZandelUrlWithAUserIdPlaysFromThePeer)
{
    SrtPeer peer(ts_sender());
    const std::string cipher =
        encipher("srt://127.0.0.1:" + std::to_string(peer.port()) + "?streamid=live/a&latency=200000");
    ASSERT_FALSE(cipher.empty());
    Session s("zandel://" + cipher + "&uid=42");
    // The engine folds the input's events into its properties for a
    // player with a host opaque.
    vyxmp_set_inject_opaque(s.mp, s.log);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, 15000));
    ASSERT_TRUE(s.wait_for(FFP_MSG_VIDEO_RENDERING_START, 15000));
    // The stream ends with the peer's last message; the fixture has 75
    // pictures, the last few may still be queued when the socket goes.
    ASSERT_TRUE(s.wait_for(FFP_MSG_INPUT_EOF, 20000)) << "the play did not reach the peer's end";
    EXPECT_TRUE(eventually([&] { return s.display_count() >= 70; }, 10000ms)) << s.display_count();
    EXPECT_EQ("live/a@42", peer.stream_id());
    EXPECT_GT(vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_SRT_PKT_RECV_TOTAL, 0), 0)
        << "statistics came through the hook context";
    EXPECT_TRUE(peer.wait_finished(10000));
}

}  // namespace
