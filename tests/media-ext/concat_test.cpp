// Tests of the concat demuxer of the FFmpeg build: the input's options
// reach every file it opens (seen by a pass-through file protocol in the
// "vyxfilehook" slot), the per-file keys, quick probing of the files on
// request (avcodec_open2 is wrapped and counted), and a file that cannot be
// opened leaving the current one in place.
#include "ffmpeg_log_capture.hpp"
#include "fixtures.hpp"
#include "outside_protocol.hpp"
#include "temp_dir.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/vyxplaceholder.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using morvu::test::FFmpegLogCapture;
using morvu::test::fixture;
using morvu::test::TempDir;

namespace {
// The avcodec_open2 wrapper adds one on each call. A test that reads it sets it back to 0 just
// before its own open, so calls made by earlier tests do not count.
std::atomic<int> g_opens{0};
}

// This name pair belongs to the linker's --wrap option: references to avcodec_open2 go to
// __wrap_avcodec_open2, and __real_avcodec_open2 reaches the library's function. C linkage keeps
// the symbol names exactly as the linker expects them.
extern "C" int __real_avcodec_open2(AVCodecContext *, const AVCodec *, AVDictionary **);
extern "C" int __wrap_avcodec_open2(AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options)
{
    g_opens++;
    return __real_avcodec_open2(avctx, codec, options);
}

namespace {

// The leading fields of the demuxer's private context, to see which file
// input is current and what its format context holds.
struct ConcatContextHead {
    // priv_data is cast to this struct, so order and types must match the start of the demuxer's
    // own context. A field added or moved ahead of avf there would make the reads here wrong
    // without any compile error.
    const AVClass *cls;
    void *files;
    void *cur_file;
    unsigned nb_files;
    AVFormatContext *avf;
};

// The part before the colon must equal the name given in register_pass_through. What follows it is
// the real path that pass_open hands to avio_open2.
const char kPrefix[] = "vyxfilehook:";

// Options a file open received (only the keys the demuxer sets or passes).
struct Opened {
    // The URL as received, with the hook prefix still on it.
    std::string url;
    // A key that was not passed has no entry, which keeps "absent" apart from a passed "0".
    std::map<std::string, std::string> opts;
};
// Guards g_opened and g_inner.
std::mutex g_mu;
std::vector<Opened> g_opened;
// Maps a protocol handle to the inner context doing its I/O. pass_open adds the entry once the
// inner open has worked, and pass_close erases it.
std::map<void *, AVIOContext *> g_inner;

// Records the URL and the watched options first, then opens the real file, so an open that fails
// is recorded as well.
int pass_open(void *h, const char *url, int flags, AVDictionary **options)
{
    Opened o{url, {}};
    for (const char *key : {"cur_file_no", "nb-streams", "skip-calc-frame-rate"}) {
        AVDictionaryEntry *e = options ? av_dict_get(*options, key, nullptr, AV_DICT_MATCH_CASE) : nullptr;
        if (e)
            o.opts[key] = e->value;
    }
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_opened.push_back(o);
    }
    if (strncmp(url, kPrefix, strlen(kPrefix)))
        return AVERROR(EINVAL);
    AVIOContext *pb = nullptr;
    // The inner open gets no options, so the recorded ones stop here. It also runs without g_mu
    // held, which keeps file I/O out of the lock.
    int ret = avio_open2(&pb, url + strlen(kPrefix), AVIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0)
        return ret;
    std::lock_guard<std::mutex> l(g_mu);
    g_inner[h] = pb;
    return 0;
}
// Meant for handles between a successful pass_open and their pass_close, since indexing the map
// with an unknown handle would insert a null context.
AVIOContext *inner(void *h)
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_inner[h];
}
int pass_read(void *h, unsigned char *buf, int size)
{
    int n = avio_read_partial(inner(h), buf, size);
    // The read callback reports the end of the file as AVERROR_EOF, so a count of 0 is translated.
    return n == 0 ? AVERROR_EOF : n;
}
int64_t pass_seek(void *h, int64_t pos, int whence)
{
    AVIOContext *pb = inner(h);
    // AVSEEK_SIZE asks for the file size and must not move the position, so it is answered before
    // any real seek.
    if (whence == AVSEEK_SIZE)
        return avio_size(pb);
    return avio_seek(pb, pos, whence & ~AVSEEK_FORCE);
}
int pass_close(void *h)
{
    // avio_closep clears only this local pointer. The map entry has to be erased as well, or it
    // would keep pointing to a closed context.
    AVIOContext *pb = inner(h);
    avio_closep(&pb);
    std::lock_guard<std::mutex> l(g_mu);
    g_inner.erase(h);
    return 0;
}

// Registers the protocol once per process, however many tests call this, and empties the record of
// opens each time, so a test sees only its own.
void register_pass_through()
{
    static bool done = [] {
        OutsideProtocol p{};
        p.name = "vyxfilehook";
        p.url_open2 = pass_open;
        p.url_read = pass_read;
        p.url_seek = pass_seek;
        p.url_close = pass_close;
        return vyxav_register_vyxfilehook_protocol(reinterpret_cast<struct URLProtocol *>(&p),
                                                   (int)sizeof(p)) == 0;
    }();
    ASSERT_TRUE(done);
    std::lock_guard<std::mutex> l(g_mu);
    g_opened.clear();
}

// The opens of the listed files (the list itself is opened first).
std::vector<Opened> file_opens()
{
    std::lock_guard<std::mutex> l(g_mu);
    // Returns copies, so a test can index opts freely, which inserts an empty value for an absent
    // key, without holding the lock or changing the shared record.
    std::vector<Opened> v;
    for (const Opened &o : g_opened)
        if (o.url.find(".ffconcat") == std::string::npos)
            v.push_back(o);
    return v;
}

// Writes an ffconcat list of the given URLs into dir and returns its path.
std::string write_list(const TempDir &dir, const std::vector<std::string> &urls)
{
    // Counts across calls, so lists written to the same directory get different names:
    // list0.ffconcat, list1.ffconcat and so on.
    static int n = 0;
    std::string p = dir.path + "/list" + std::to_string(n++) + ".ffconcat";
    std::ofstream out(p);
    out << "ffconcat version 1.0\n";
    for (const std::string &u : urls)
        out << "file '" << u << "'\n";
    // The stream's destructor flushes and closes the file on return, before the caller can open
    // the list.
    return p;
}

std::string hooked(const std::string &name) { return kPrefix + fixture(name); }

// Adds two options to the caller's dictionary, which may start out null. avformat_open_input takes
// out the entries it uses and leaves the others, so the caller frees the dictionary on success and
// on failure.
int open_concat(AVFormatContext **fc, const std::string &list, AVDictionary **opts)
{
    // In its safe mode the concat demuxer refuses absolute paths and URLs with a protocol, and the
    // lists here contain both.
    av_dict_set(opts, "safe", "0", 0);
    // Both names are needed: the list and the inner files are plain files, while hooked entries go
    // through the pass-through protocol.
    av_dict_set(opts, "protocol_whitelist", "file,vyxfilehook", 0);
    return avformat_open_input(fc, list.c_str(), av_find_input_format("concat"), opts);
}

std::string meta(AVDictionary *d, const char *key)
{
    // "-" stands for a missing key, so it can't be mistaken for an empty or "0" value.
    AVDictionaryEntry *e = av_dict_get(d, key, nullptr, AV_DICT_MATCH_CASE);
    return e ? e->value : "-";
}

// Reads the whole input; returns, per file input that became current, its
// metadata values of "skip-calc-frame-rate" and "nb-streams".
std::vector<std::pair<std::string, std::string>> read_through(AVFormatContext *fc, int *last_error)
{
    std::vector<std::pair<std::string, std::string>> seen;
    auto *cat = static_cast<ConcatContextHead *>(fc->priv_data);
    // Starts as null, so the file already opened by avformat_open_input is recorded before the
    // first packet is read.
    void *cur = nullptr;
    AVPacket *pkt = av_packet_alloc();
    int ret;
    for (;;) {
        // The check runs before each read, when cur_file and avf belong to the same file. A switch
        // made inside the read that ends the loop is not recorded.
        if (cat->cur_file != cur) {
            cur = cat->cur_file;
            seen.emplace_back(meta(cat->avf->metadata, "skip-calc-frame-rate"),
                              meta(cat->avf->metadata, "nb-streams"));
        }
        ret = av_read_frame(fc, pkt);
        if (ret < 0)
            break;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    *last_error = ret;
    return seen;
}

TEST(Concat, OptionsReachEveryFile)
{
    register_pass_through();
    TempDir dir;
    // The same file three times, so any difference between the opens comes from the position in
    // the list.
    std::string list = write_list(dir, {hooked("av.mp4"), hooked("av.mp4"), hooked("av.mp4")});

    AVFormatContext *fc = nullptr;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "skip-calc-frame-rate", "1", 0);
    av_dict_set(&opts, "nb-streams", "2", 0);
    ASSERT_EQ(open_concat(&fc, list, &opts), 0);
    av_dict_free(&opts);
    // This is the name of the inner file's demuxer, not "concat".
    EXPECT_EQ(meta(fc->metadata, "vyx_file_name"), "mov,mp4,m4a,3gp,3g2,mj2");

    int err = 0;
    auto seen = read_through(fc, &err);
    EXPECT_EQ(err, AVERROR_EOF);
    ASSERT_EQ(seen.size(), 3u);
    // Each pair is (skip-calc-frame-rate, nb-streams). Files two and three are passed an
    // nb-streams of "0", which leaves no metadata, hence the "-".
    EXPECT_EQ(seen[0], std::make_pair(std::string("1"), std::string("2")));
    EXPECT_EQ(seen[1], std::make_pair(std::string("1"), std::string("-")));
    EXPECT_EQ(seen[2], std::make_pair(std::string("1"), std::string("-")));

    auto opens = file_opens();
    ASSERT_EQ(opens.size(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(opens[i].url, hooked("av.mp4"));
        EXPECT_EQ(opens[i].opts["cur_file_no"], std::to_string(i));
        EXPECT_EQ(opens[i].opts["skip-calc-frame-rate"], "1");
        // the count goes with the first file only
        EXPECT_EQ(opens[i].opts["nb-streams"], i == 0 ? "2" : "0");
    }
    avformat_close_input(&fc);
}

TEST(Concat, ZeroValuesAreNotPassedOn)
{
    register_pass_through();
    TempDir dir;
    std::string list = write_list(dir, {hooked("av.mp4"), hooked("av.mp4")});
    // Zero, a negative number and text that is no number all have the same outcome: the open
    // succeeds and neither key appears in the metadata of either file.
    for (const char *value : {"0", "-3", "x"}) {
        SCOPED_TRACE(value);
        AVFormatContext *fc = nullptr;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "skip-calc-frame-rate", value, 0);
        av_dict_set(&opts, "nb-streams", value, 0);
        ASSERT_EQ(open_concat(&fc, list, &opts), 0);
        av_dict_free(&opts);
        int err = 0;
        auto seen = read_through(fc, &err);
        EXPECT_EQ(err, AVERROR_EOF);
        ASSERT_EQ(seen.size(), 2u);
        for (const auto &s : seen)
            EXPECT_EQ(s, std::make_pair(std::string("-"), std::string("-")));
        avformat_close_input(&fc);
    }
}

TEST(Concat, QuickProbeOnRequest)
{
    TempDir dir;
    std::string list = write_list(dir, {fixture("av.mp4"), fixture("av.mp4"), fixture("video_only.mp4")});
    for (const char *quick : {"1", "0"}) {
        SCOPED_TRACE(quick);
        AVFormatContext *fc = nullptr;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "use-new-find-stream-info", quick, 0);
        g_opens = 0;
        ASSERT_EQ(open_concat(&fc, list, &opts), 0);
        // the option is the demuxer's own: nothing of it is left over
        EXPECT_EQ(av_dict_get(opts, "use-new-find-stream-info", nullptr, 0), nullptr);
        av_dict_free(&opts);
        // Starts at a value no round expects, so a getter that wrote nothing would be noticed.
        int64_t v = -1;
        ASSERT_EQ(av_opt_get_int(fc->priv_data, "use-new-find-stream-info", 0, &v), 0);
        EXPECT_EQ(v, quick[0] - '0');
        int err = 0;
        auto seen = read_through(fc, &err);
        EXPECT_EQ(err, AVERROR_EOF);
        EXPECT_EQ(seen.size(), 3u);
        // The count is checked after reading, because the later files are opened while packets are
        // read, not by open_concat.
        if (quick[0] == '1') {
            EXPECT_EQ(g_opens.load(), 0) << "a file was decoded during analysis";
        } else {
            // This round also proves that the wrapper is linked in; without it, the zero count of
            // the other round would mean nothing.
            EXPECT_GT(g_opens.load(), 0);
        }
        avformat_close_input(&fc);
    }
}

TEST(Concat, DefaultOptionRow)
{
    AVFormatContext *fc = nullptr;
    TempDir dir;
    AVDictionary *opts = nullptr;
    ASSERT_EQ(open_concat(&fc, write_list(dir, {fixture("av.flv")}), &opts), 0);
    av_dict_free(&opts);
    int64_t v = -1;
    ASSERT_EQ(av_opt_get_int(fc->priv_data, "use-new-find-stream-info", 0, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(meta(fc->metadata, "vyx_file_name"), "flv");
    avformat_close_input(&fc);
}

TEST(Concat, MissingNextFileKeepsCurrent)
{
    TempDir dir;
    std::string missing = fixture("no-such-file.mp4");
    // The good third entry shows that the missing file is not skipped: reading ends with ENOENT
    // instead of going on to the end of the list.
    std::string list = write_list(dir, {fixture("av.mp4"), missing, fixture("av.mp4")});
    AVFormatContext *fc = nullptr;
    AVDictionary *opts = nullptr;
    ASSERT_EQ(open_concat(&fc, list, &opts), 0);
    av_dict_free(&opts);
    auto *cat = static_cast<ConcatContextHead *>(fc->priv_data);
    void *first = cat->cur_file;
    AVFormatContext *first_avf = cat->avf;

    // Created after the open, so it holds only what is logged from here on.
    FFmpegLogCapture log;
    int err = 0;
    read_through(fc, &err);
    EXPECT_EQ(err, AVERROR(ENOENT));
    EXPECT_TRUE(log.contains("Impossible to open '" + missing + "'\n"));
    EXPECT_EQ(cat->cur_file, first);
    EXPECT_EQ(cat->avf, first_avf);
    ASSERT_NE(cat->avf, nullptr);
    EXPECT_EQ(cat->avf->nb_streams, 2u);

    // Reading again tries the next file again and fails the same way.
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(av_read_frame(fc, pkt), AVERROR(ENOENT));
    av_packet_free(&pkt);
    EXPECT_EQ(cat->cur_file, first);
    // A seek back to the start still works on the current file.
    EXPECT_GE(avformat_seek_file(fc, -1, INT64_MIN, 0, 0, 0), 0);
    pkt = av_packet_alloc();
    EXPECT_EQ(av_read_frame(fc, pkt), 0);
    av_packet_free(&pkt);
    avformat_close_input(&fc);
}

TEST(Concat, MissingFirstFileFailsTheOpen)
{
    TempDir dir;
    std::string missing = fixture("no-such-file.mp4");
    AVFormatContext *fc = nullptr;
    AVDictionary *opts = nullptr;
    FFmpegLogCapture log;
    EXPECT_EQ(open_concat(&fc, write_list(dir, {missing, fixture("av.mp4")}), &opts), AVERROR(ENOENT));
    av_dict_free(&opts);
    // A failed avformat_open_input leaves the pointer null, so there is nothing to close.
    EXPECT_EQ(fc, nullptr);
    EXPECT_TRUE(log.contains("Impossible to open '" + missing + "'\n"));
}

}  // namespace
