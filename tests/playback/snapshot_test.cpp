// Frame-at-time snapshots played on the host pipeline: a player in
// "get-frame-mode" writes the requested pictures as PNG files and reports
// each with FFP_MSG_FRAME_IMAGE. The PNGs are decoded here and compared with
// the source pictures as the test-tools ffmpeg decodes and scales them
// (fixtures snap_*.rgb).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "http_peer.hpp"
#include "session.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "player/ff_ffplay.h"
#include "player/ff_frame_at_time.h"
#include "player/ff_stream.h"

namespace {

using morvu::test::fixture;
using morvu::test::read_whole_file;
using morvu::test::Session;
using morvu::test::TempDir;

constexpr int kWaitMs = 20000;

// An 8-bit RGB PNG decoded (non-interlaced, the five standard filters).
struct Png {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool ok = false;
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

Png decode_png(const std::string &bytes)
{
    Png png;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t n = bytes.size(), pos = 8;
    if (n < 8 || memcmp(p, "\x89PNG\r\n\x1a\n", 8))
        return png;
    std::string idat;
    while (pos + 12 <= n) {
        uint32_t len = be32(p + pos);
        std::string type(reinterpret_cast<const char *>(p + pos + 4), 4);
        if (pos + 12 + len > n)
            return png;
        const uint8_t *data = p + pos + 8;
        if (type == "IHDR") {
            png.width = int(be32(data));
            png.height = int(be32(data + 4));
            if (data[8] != 8 || data[9] != 2 || data[12] != 0)
                return png;  // only 8-bit RGB, not interlaced
        } else if (type == "IDAT") {
            idat.append(reinterpret_cast<const char *>(data), len);
        }
        pos += 12 + len;
    }
    const size_t stride = size_t(png.width) * 3;
    std::vector<uint8_t> raw((stride + 1) * png.height);
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef *>(idat.data()), idat.size()) != Z_OK ||
        raw_len != raw.size())
        return png;
    png.rgb.resize(stride * png.height);
    for (int y = 0; y < png.height; y++) {
        const uint8_t *in = &raw[(stride + 1) * y];
        uint8_t *out = &png.rgb[stride * y];
        const uint8_t *up = y ? out - stride : nullptr;
        for (size_t x = 0; x < stride; x++) {
            int a = x >= 3 ? out[x - 3] : 0, b = up ? up[x] : 0, c = (up && x >= 3) ? up[x - 3] : 0;
            int v = in[1 + x];
            switch (in[0]) {
            case 0: break;
            case 1: v += a; break;
            case 2: v += b; break;
            case 3: v += (a + b) / 2; break;
            case 4: {
                int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
                v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default: return png;
            }
            out[x] = uint8_t(v);
        }
    }
    png.ok = true;
    return png;
}

// Mean absolute difference of two RGB pictures of the same size.
double mean_diff(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += uint64_t(abs(int(a[i]) - int(b[i])));
    return double(sum) / double(n);
}

std::vector<HostMsgRecord> images(Session &s)
{
    std::vector<HostMsgRecord> out;
    for (const HostMsgRecord &r : s.records())
        if (r.what == FFP_MSG_FRAME_IMAGE)
            out.push_back(r);
    return out;
}

// Waits until n image messages have arrived; returns them.
std::vector<HostMsgRecord> wait_images(Session &s, size_t n)
{
    EXPECT_TRUE(morvu::test::eventually([&] { return images(s).size() >= n; },
                                        std::chrono::milliseconds(kWaitMs)))
        << "images so far: " << images(s).size();
    return images(s);
}

void start_snapshot_player(Session &s)
{
    s.set_player_option("get-frame-mode", 1);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
}

TEST(Snapshots, FiveImagesFromZeroToFourSeconds)
{
    TempDir dir;
    Session s(fixture("snap_160x90.mp4"));
    vyxmp_set_frame_at_time(s.mp, dir.path.c_str(), 0, 4000, 5, 2);
    start_snapshot_player(s);
    auto recs = wait_images(s, 5);
    ASSERT_EQ(recs.size(), 5u);
    const std::string ref = read_whole_file(fixture("snap_160x90.rgb"));
    const size_t picture = 640 * 360 * 3;
    ASSERT_EQ(ref.size(), 5 * picture);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].arg1, i * 1000);
        EXPECT_EQ(recs[i].arg2, i == 4 ? 1 : 0);
        ASSERT_TRUE(recs[i].has_payload);
        EXPECT_EQ(std::string(recs[i].text), std::to_string(i * 1000) + ".png");
        std::string path = dir.path + "/" + recs[i].text;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Png png = decode_png(read_whole_file(path));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, 640);
        EXPECT_EQ(png.height, 360);
        ASSERT_EQ(png.rgb.size(), picture);
        // The picture of that second, not a neighbour.
        const auto *mine = reinterpret_cast<const uint8_t *>(ref.data()) + i * picture;
        double same = mean_diff(png.rgb.data(), mine, picture);
        EXPECT_LT(same, 2.0);
        const auto *other = reinterpret_cast<const uint8_t *>(ref.data()) + ((i + 1) % 5) * picture;
        EXPECT_LT(same * 3, mean_diff(png.rgb.data(), other, picture));
    }
    EXPECT_EQ(dir.files().size(), 5u);
}

TEST(Snapshots, PortraitVideoGetsNarrowImages)
{
    TempDir dir;
    Session s(fixture("snap_90x160.mp4"));
    vyxmp_set_frame_at_time(s.mp, dir.path.c_str(), 0, 0, 1, 2);
    start_snapshot_player(s);
    auto recs = wait_images(s, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].arg1, 0);
    EXPECT_EQ(recs[0].arg2, 1);
    Png png = decode_png(read_whole_file(dir.path + "/0.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 202);
    EXPECT_EQ(png.height, 360);
    const std::string ref = read_whole_file(fixture("snap_90x160.rgb"));
    ASSERT_EQ(ref.size(), png.rgb.size());
    EXPECT_LT(mean_diff(png.rgb.data(), reinterpret_cast<const uint8_t *>(ref.data()), ref.size()), 2.0);
}

TEST(Snapshots, RefusedRequestsWriteNothing)
{
    TempDir dir;
    Session s(fixture("snap_160x90.mp4"));
    start_snapshot_player(s);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, kWaitMs));
    struct Row {
        int64_t start, end;
        int count;
    };
    for (const Row &r : {Row{2000, 1000, 3}, Row{0, 4000, 0}, Row{-1, 4000, 2}, Row{0, -5, 2}})
        vyxmp_set_frame_at_time(s.mp, dir.path.c_str(), r.start, r.end, r.count, 2);
    auto recs = wait_images(s, 4);
    ASSERT_EQ(recs.size(), 4u);
    for (const HostMsgRecord &r : recs) {
        EXPECT_EQ(r.arg1, 0);
        EXPECT_EQ(r.arg2, -1);
        EXPECT_FALSE(r.has_payload);
    }
    // The whole clip decodes without a file written.
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, kWaitMs));
    EXPECT_TRUE(dir.files().empty());
    EXPECT_EQ(images(s).size(), 4u);
}

TEST(Snapshots, UnwritableDirectoryAbortsAfterFourTries)
{
    Session s(fixture("snap_160x90.mp4"));
    vyxmp_set_frame_at_time(s.mp, "/nonexistent/snapshot/dir", 0, 4000, 5, 1);
    start_snapshot_player(s);
    auto recs = wait_images(s, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].arg1, 0);
    EXPECT_EQ(recs[0].arg2, -1);
    EXPECT_FALSE(recs[0].has_payload);
}

// A smaller request replaces the first while the loop runs: the scaler and
// the encoder are made again for the new size (reusing them would scale
// 640x360 pictures into a 160x90 buffer). The source stalls after its first
// half so that the replacement lands while the loop waits for data.
TEST(Snapshots, SmallerRequestWhileTheLoopRuns)
{
    TempDir dir;
    morvu::peers::HttpPeer peer(morvu::test::fixture_dir());
    const std::string clip = read_whole_file(fixture("snap_160x90.mp4"));
    peer.set_stall_after(int64_t(clip.size() / 2));
    Session s(peer.url("/snap_160x90.mp4"));
    vyxmp_set_frame_at_time(s.mp, dir.path.c_str(), 0, 4000, 2, 2);
    start_snapshot_player(s);
    auto recs = wait_images(s, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].arg1, 0);
    ASSERT_TRUE(morvu::test::eventually([&] { return peer.stalled_count() > 0; }));

    // Three more, from the last wanted time (0) on every 1000 ms: the next
    // two pictures the loop sees after the stall, then the one at 3 s.
    vyxmp_set_frame_at_time(s.mp, dir.path.c_str(), 0, 2000, 3, 0);
    peer.release_stall();
    recs = wait_images(s, 4);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[3].arg1, 3000);
    EXPECT_EQ(recs[3].arg2, 1);
    Png first = decode_png(read_whole_file(dir.path + "/" + recs[0].text));
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 360);
    for (int i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(recs[i].arg1, 1000);
        Png png = decode_png(read_whole_file(dir.path + "/" + recs[i].text));
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, 160);
        EXPECT_EQ(png.height, 90);
    }
}

// The conversion on its own, on a player whose stream state holds just a
// video stream and its decoder context.
class Conversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ffp = ffp_create();
        fc = avformat_alloc_context();
        AVStream *st = avformat_new_stream(fc, nullptr);
        st->time_base = AVRational{1, 10000};
        dec = avcodec_alloc_context3(nullptr);
        dec->width = 160;
        dec->height = 90;
        is = static_cast<StreamState *>(av_mallocz(sizeof(StreamState)));
        is->video_st = st;
        is->viddec.avctx = dec;
        ffp->is = is;
        frame = av_frame_alloc();
        frame->width = 160;
        frame->height = 90;
        frame->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame, 0);
        memset(frame->data[0], 100, frame->linesize[0] * 90);
        memset(frame->data[1], 128, frame->linesize[1] * 45);
        memset(frame->data[2], 128, frame->linesize[2] * 45);
    }
    void TearDown() override
    {
        ffp->is = nullptr;
        ffp_destroy(ffp);
        av_free(is);
        avcodec_free_context(&dec);
        avformat_free_context(fc);
        av_frame_free(&frame);
    }
    FFPlayer *ffp = nullptr;
    AVFormatContext *fc = nullptr;
    AVCodecContext *dec = nullptr;
    StreamState *is = nullptr;
    AVFrame *frame = nullptr;
};

TEST_F(Conversion, FileNamedAfterWholeMilliseconds)
{
    TempDir dir;
    ffp_set_frame_at_time(ffp, dir.path.c_str(), 1000, 1000, 1, 0);
    FrameAtTimeLoop loop{};
    frame->pts = 9000;  // 900 ms: before the wanted time
    EXPECT_EQ(ffp_frame_at_time_select(ffp, frame, &loop), 0);
    frame->pts = AV_NOPTS_VALUE;  // no time: selects nothing
    EXPECT_EQ(ffp_frame_at_time_select(ffp, frame, &loop), 0);
    EXPECT_TRUE(dir.files().empty());
    frame->pts = 12349;  // 1234.9 ms
    EXPECT_EQ(ffp_frame_at_time_select(ffp, frame, &loop), 1);
    EXPECT_EQ(loop.convert_frame_count, 1);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"1234.png"});
    Png png = decode_png(read_whole_file(dir.path + "/1234.png"));
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 160);
    EXPECT_EQ(png.height, 90);
    // nothing remains: later pictures are left alone
    frame->pts = 20000;
    EXPECT_EQ(ffp_frame_at_time_select(ffp, frame, &loop), 0);
    EXPECT_EQ(dir.files().size(), 1u);
}

TEST_F(Conversion, FailedTries)
{
    TempDir dir;
    // A directory that leaves no room for the file name in the path.
    std::string long_dir = dir.path + "/" + std::string(1000, 'd');
    ffp_set_frame_at_time(ffp, long_dir.c_str(), 0, 0, 1, 0);
    frame->pts = 0;
    EXPECT_EQ(ffp_frame_at_time_convert_image(ffp, frame, 0, 160, 90), -1);
    FrameAtTimeLoop loop{};
    EXPECT_EQ(ffp_frame_at_time_select(ffp, frame, &loop), 1);  // four tries, then abort
    EXPECT_EQ(loop.convert_frame_count, 0);
    // A picture or request without a size is refused.
    ffp_set_frame_at_time(ffp, dir.path.c_str(), 0, 0, 1, 0);
    EXPECT_EQ(ffp_frame_at_time_convert_image(ffp, frame, 0, 0, 90), -1);
    EXPECT_EQ(ffp_frame_at_time_convert_image(ffp, frame, 0, 160, 0), -1);
    EXPECT_TRUE(dir.files().empty());
    // A time of more digits than the file name holds.
    EXPECT_EQ(ffp_frame_at_time_convert_image(ffp, frame, INT64_C(123456789012345), 160, 90), -1);
    EXPECT_TRUE(dir.files().empty());
}

}  // namespace
