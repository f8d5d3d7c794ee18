// The MP4 demuxer's fragment information: codec id and fragment position
// on packets, the segment count, the fragment-index queries, seeking by
// fragment, and handing on the extradata of a further avcC.
#include "ffmpeg_log_capture.hpp"
#include "fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

using morvu::test::FFmpegLogCapture;
using morvu::test::fixture;

namespace {

struct Pkt {
    int stream;
    int64_t pts_us;
    int flags;
    int codec_id;
    int64_t frag, next;
    int new_extradata;  // size of AV_PKT_DATA_NEW_EXTRADATA, -1 when absent
};

struct Input {
    AVFormatContext *fc = nullptr;
    explicit Input(const std::string &name, const char *opts = nullptr) {
        AVDictionary *d = nullptr;
        if (opts)
            av_dict_parse_string(&d, opts, "=", ":", 0);
        int ret = avformat_open_input(&fc, fixture(name).c_str(), nullptr, &d);
        av_dict_free(&d);
        EXPECT_EQ(ret, 0) << name;
    }
    ~Input() { avformat_close_input(&fc); }

    bool next(Pkt &p) {
        AVPacket *pkt = av_packet_alloc();
        int ret = av_read_frame(fc, pkt);
        if (ret == 0) {
            int size = 0;
            const uint8_t *side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
            AVStream *st = fc->streams[pkt->stream_index];
            p = Pkt{pkt->stream_index,
                    pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                               : av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q),
                    pkt->flags, pkt->stream_codec_id, pkt->frag_index, pkt->next_frag_index,
                    side ? size : -1};
        }
        av_packet_free(&pkt);
        return ret == 0;
    }
    std::vector<Pkt> all() {
        std::vector<Pkt> v;
        Pkt p;
        while (next(p))
            v.push_back(p);
        return v;
    }
};

// Packets in file order, with the fragment fields, the fragment-start flag
// and the codec id. sidx.mp4 has a key frame and a fragment every 10
// frames (0.4 s) and a sidx of 10 references; frag.mp4 has no sidx.
// With B-frames the presentation of fragment k starts at 80 ms + k * 0.4 s
// (the sidx times).
TEST(MovFragments, PacketFields)
{
    struct Row {
        const char *file;
        size_t packets;
        int run_length;  // packets per fragment run, 0 for no runs
        bool sidx;
    };
    for (const Row &r : {Row{"frag.mp4", 50, 25, false}, Row{"sidx.mp4", 100, 10, true},
                         Row{"video_only.mp4", 50, 0, false}}) {
        SCOPED_TRACE(r.file);
        FFmpegLogCapture log;
        Input in(r.file);
        ASSERT_NE(in.fc, nullptr);
        AVDictionaryEntry *count = av_dict_get(in.fc->metadata, "segment_count", nullptr, 0);
        if (r.sidx) {
            ASSERT_NE(count, nullptr);
            EXPECT_STREQ(count->value, "10");
            EXPECT_TRUE(log.contains("read sidx count = 10\n"));
        } else {
            EXPECT_EQ(count, nullptr);
        }
        std::vector<Pkt> v = in.all();
        ASSERT_EQ(v.size(), r.packets);
        for (size_t i = 0; i < v.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(v[i].codec_id, AV_CODEC_ID_H264);
            bool start = r.run_length && i % r.run_length == 0;
            EXPECT_EQ((v[i].flags & AV_PKT_FLAG_FRAGMENT_START) != 0, start);
            if (!r.sidx) {
                EXPECT_EQ(v[i].frag, AV_NOPTS_VALUE);
                EXPECT_EQ(v[i].next, AV_NOPTS_VALUE);
                continue;
            }
            // The fragment that holds the packet.
            int64_t k = static_cast<int64_t>(i) / r.run_length;
            EXPECT_EQ(v[i].frag, k);
            EXPECT_EQ(v[i].next, k < 9 ? k + 1 : AV_NOPTS_VALUE);
        }
    }
}

TEST(MovFragments, Queries)
{
    Input sidx("sidx.mp4");
    ASSERT_NE(sidx.fc, nullptr);
    EXPECT_EQ(mov_frag_get_last_pts(sidx.fc), 4080000);
    struct TimeRow { int64_t us; int index; };
    for (const TimeRow &r : {TimeRow{0, -1}, TimeRow{80000, 0}, TimeRow{479000, 0}, TimeRow{480000, 1},
                             TimeRow{1500000, 3}, TimeRow{3999999, 9}, TimeRow{INT64_C(1) << 40, 9},
                             TimeRow{-1, -1}}) {
        EXPECT_EQ(mov_frag_get_frag_index_with_timestamp(sidx.fc, r.us), r.index) << r.us;
    }
    struct IndexRow { int index; int64_t us; };
    for (const IndexRow &r : {IndexRow{0, 80000}, IndexRow{3, 1280000}, IndexRow{9, 3680000},
                              IndexRow{1000, 3680000}, IndexRow{-5, 80000}}) {
        EXPECT_EQ(mov_frag_get_timestamp_with_index(sidx.fc, r.index), r.us) << r.index;
    }

    // No sidx: no fragment has a sidx time for the track.
    Input frag("frag.mp4");
    ASSERT_NE(frag.fc, nullptr);
    EXPECT_EQ(mov_frag_get_last_pts(frag.fc), 0);
    EXPECT_EQ(mov_frag_get_timestamp_with_index(frag.fc, 0), AV_NOPTS_VALUE);

    // Inputs of other demuxers, and a context without a demuxer.
    Input flv("av.flv");
    ASSERT_NE(flv.fc, nullptr);
    AVFormatContext *bare = avformat_alloc_context();
    for (AVFormatContext *fc : {flv.fc, bare, static_cast<AVFormatContext *>(nullptr)}) {
        EXPECT_EQ(mov_frag_get_frag_index_with_timestamp(fc, 0), -1);
        EXPECT_EQ(mov_frag_get_timestamp_with_index(fc, 0), AV_NOPTS_VALUE);
        EXPECT_EQ(mov_frag_get_last_pts(fc), 0);
    }
    avformat_free_context(bare);
}

// An MP4 whose moov has a movie header and no track: the queries have no
// stream to work on and answer "nothing"; a fragment seek fails cleanly.
TEST(MovFragments, QueriesWithoutStreams)
{
    auto be32 = [](std::string &s, uint32_t v) {
        for (int i = 3; i >= 0; i--)
            s.push_back(char((v >> (8 * i)) & 0xff));
    };
    std::string mp4;
    be32(mp4, 20);
    mp4 += "ftypisom";
    be32(mp4, 0x200);
    mp4 += "isom";
    std::string mvhd;
    be32(mvhd, 108);
    mvhd += "mvhd";
    be32(mvhd, 0);      // version, flags
    be32(mvhd, 0);      // creation
    be32(mvhd, 0);      // modification
    be32(mvhd, 1000);   // time scale
    be32(mvhd, 0);      // duration
    be32(mvhd, 0x10000);  // rate
    mvhd += std::string("\x01\x00", 2) + std::string(10, '\0');  // volume, reserved
    for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        be32(mvhd, m);
    mvhd += std::string(24, '\0');
    be32(mvhd, 1);  // next track id
    ASSERT_EQ(mvhd.size(), 108u);
    be32(mp4, 8 + 108);
    mp4 += "moov" + mvhd;
    char path[] = "/tmp/mov_no_streams.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, mp4.data(), mp4.size()), ssize_t(mp4.size()));
    close(fd);

    AVFormatContext *fc = nullptr;
    int ret = avformat_open_input(&fc, path, nullptr, nullptr);
    unlink(path);
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(fc->nb_streams, 0u);
    FFmpegLogCapture log;
    EXPECT_EQ(mov_frag_get_frag_index_with_timestamp(fc, 0), -1);
    EXPECT_EQ(mov_frag_get_timestamp_with_index(fc, 0), AV_NOPTS_VALUE);
    EXPECT_EQ(mov_frag_get_last_pts(fc), 0);
    EXPECT_TRUE(log.contains("mov_frag_get_last_pts s->streams is NULL\n"));
    EXPECT_LT(av_seek_frame(fc, -1, 3, AVSEEK_FLAG_FRAGMENT), 0);
    AVPacket *pkt = av_packet_alloc();
    EXPECT_LT(av_read_frame(fc, pkt), 0);
    av_packet_free(&pkt);
    avformat_close_input(&fc);
}

// Seeking to a fragment by its index position, clamped to the index.
TEST(MovFragments, FragmentSeek)
{
    struct Row { int64_t position; int64_t first_pts_us; int64_t frag; };
    for (const Row &r : {Row{0, 80000, 0}, Row{3, 1280000, 3}, Row{9, 3680000, 9}, Row{1000, 3680000, 9},
                         Row{-7, 80000, 0}}) {
        SCOPED_TRACE(r.position);
        Input in("sidx.mp4");
        ASSERT_NE(in.fc, nullptr);
        ASSERT_GE(av_seek_frame(in.fc, 0, r.position, AVSEEK_FLAG_FRAGMENT), 0);
        Pkt p;
        ASSERT_TRUE(in.next(p));
        EXPECT_EQ(p.pts_us, r.first_pts_us);
        EXPECT_EQ(p.frag, r.frag);
        EXPECT_TRUE(p.flags & AV_PKT_FLAG_KEY);
        // Reading goes on to the end from there.
        size_t rest = in.all().size();
        EXPECT_EQ(rest, static_cast<size_t>(99 - r.frag * 10));
    }
}

// A time seek into the last fragment after a seek into an earlier one, with
// every fragment's headers read: reading resumes in the last fragment and
// ends with the file, whether or not the stale root atom position is
// cleared.
TEST(MovFragments, TimeSeekIntoLastFragment)
{
    for (const char *fix : {"fix_fragment_seek=1", "fix_fragment_seek=0"}) {
        SCOPED_TRACE(fix);
        Input in("sidx.mp4", fix);
        ASSERT_NE(in.fc, nullptr);
        ASSERT_EQ(in.all().size(), 100u);
        ASSERT_GE(av_seek_frame(in.fc, 0, 5, AVSEEK_FLAG_FRAGMENT), 0);
        AVStream *st = in.fc->streams[0];
        int64_t ts = av_rescale_q(3700000, AV_TIME_BASE_Q, st->time_base);
        ASSERT_GE(av_seek_frame(in.fc, 0, ts, AVSEEK_FLAG_BACKWARD), 0);
        EXPECT_EQ(av_rescale_q(st->seek_sample_time, st->time_base, AV_TIME_BASE_Q), 3600000);
        std::vector<Pkt> v = in.all();
        ASSERT_EQ(v.size(), 10u);
        EXPECT_EQ(v.front().pts_us, 3680000);
        for (const Pkt &p : v)
            EXPECT_EQ(p.frag, 9);
    }
}

// A further avcC in the sample entry: the first extradata stays; with
// allow_multi_extradata the next packet hands the sample description's
// extradata on. The header's own avcC counts too, and fragmented files
// (no sample-to-chunk table) hand nothing on.
TEST(MovFragments, MultiExtradata)
{
    struct Row {
        const char *file;
        const char *opts;
        const char *log;
        bool first_has_side_data;
    };
    for (const Row &r : {Row{"multi_avcc.mp4", "allow_multi_extradata=1", "found multiple glbl\n", true},
                         Row{"multi_avcc.mp4", "allow_multi_extradata=0", "ignoring multiple glbl\n", false},
                         Row{"video_only.mp4", "allow_multi_extradata=1", nullptr, true},
                         Row{"frag.mp4", "allow_multi_extradata=1", nullptr, false}}) {
        SCOPED_TRACE(std::string(r.file) + " " + r.opts);
        FFmpegLogCapture log;
        Input in(r.file, r.opts);
        ASSERT_NE(in.fc, nullptr);
        if (r.log) {
            EXPECT_TRUE(log.contains(r.log));
        }
        Input plain("video_only.mp4");
        ASSERT_NE(plain.fc, nullptr);
        AVCodecParameters *par = in.fc->streams[0]->codecpar;
        AVCodecParameters *ref = plain.fc->streams[0]->codecpar;
        if (std::strcmp(r.file, "frag.mp4") != 0) {
            ASSERT_EQ(par->extradata_size, ref->extradata_size);
            EXPECT_EQ(std::memcmp(par->extradata, ref->extradata, ref->extradata_size), 0);
        }
        std::vector<Pkt> v = in.all();
        ASSERT_EQ(v.size(), 50u);
        EXPECT_EQ(v[0].new_extradata, r.first_has_side_data ? par->extradata_size : -1);
        for (size_t i = 1; i < v.size(); i++)
            EXPECT_EQ(v[i].new_extradata, -1) << i;
    }
}

// Index entries: the signed 29-bit size field takes at most 0x0FFFFFFF, and
// the fragment-start flag (which reads back negative from the signed 3-bit
// field) is seen through masks.
TEST(MovFragments, IndexEntryLimits)
{
    AVFormatContext *fc = avformat_alloc_context();
    AVStream *st = avformat_new_stream(fc, nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_LT(av_add_index_entry(st, 0, 0, 0x10000000, 0, AVINDEX_KEYFRAME), 0);
    ASSERT_GE(av_add_index_entry(st, 0, 10, 0x0FFFFFFF, 0, AVINDEX_KEYFRAME | AVINDEX_FRAGMENT_START), 0);
    ASSERT_EQ(st->nb_index_entries, 1);
    EXPECT_EQ(st->index_entries[0].size, 0x0FFFFFFF);
    EXPECT_TRUE(st->index_entries[0].flags & AVINDEX_KEYFRAME);
    EXPECT_TRUE(st->index_entries[0].flags & AVINDEX_FRAGMENT_START);
    EXPECT_FALSE(st->index_entries[0].flags & AVINDEX_DISCARD_FRAME);
    avformat_free_context(fc);
}

}  // namespace
