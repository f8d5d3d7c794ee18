// Stream probing against the full analysis, and file switches of a concat
// list in the player.
//
// 1. Open plus analysis of the MP4 and FLV fixtures, from the local file and
//    through the loopback HTTP peer at 2 Mbit/s: av_try_find_stream_info
//    (quick probe) against avformat_find_stream_info (the baseline): wall
//    time, packets the demuxer read, bytes read from the input, CPU time of
//    the analysing thread.
// 2. The player on an ffconcat list of five MP4 (and five FLV) files with
//    the concat option "use-new-find-stream-info" 1 against 0: prepare ->
//    first picture, and the time the read thread spent in the av_read_frame
//    call that switched to the next file (open and analysis of that file).
//
//   probe-bench FIXTURE_DIR [RUNS]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "http_peer.hpp"
#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "platform/host/host_pipeline.h"
#include "platform/host/host_vout.h"
#include "morvu_log_capture.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffpipeline.h"
#include "player/vyxplayer.h"

namespace {

// Milliseconds on the steady clock, whose starting point is arbitrary: only the difference of two
// readings means anything.
double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts the calling thread alone, so work done on other threads and time spent waiting for input
// do not show up. 1 s and 500,000,000 ns give 1500 ms.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// --- 1. probing ---

// Packets the demuxer reads: the input's demuxer record is replaced by a
// copy whose packet reader counts.
struct CountingFormat {
    // Held by value, so replacing the reader here leaves the library's shared demuxer record
    // untouched.
    AVInputFormat copy;
    int (*real_read)(AVFormatContext *, AVPacket *);
};
// The read callback has no argument for bench data, so it finds its state here. probe_once sets
// both variables on the thread that then runs the analysis; the pointer refers to a local of that
// call and is valid only while it runs.
thread_local CountingFormat *t_counting = nullptr;
thread_local int t_packets = 0;

// Passes the real reader's result through unchanged. Errors and end of file are negative and are
// not counted.
int counting_read(AVFormatContext *s, AVPacket *pkt)
{
    int ret = t_counting->real_read(s, pkt);
    if (ret >= 0)
        t_packets++;
    return ret;
}

struct ProbeResult {
    bool ok = false;
    double wall_ms = 0, cpu_ms = 0;
    int packets = 0;
    int64_t bytes = 0;
};

// Both clocks start before the open, so the times cover open plus analysis. The byte count also
// includes what the open read, while packets are counted from the analysis on, because the reader
// is swapped in between.
ProbeResult probe_once(const std::string &url, bool quick)
{
    ProbeResult r;
    double t0 = now_ms(), c0 = thread_cpu_ms();
    AVFormatContext *fc = nullptr;
    // A failed open frees the context itself, so there is nothing to close; the result keeps ok
    // false and zeros.
    if (avformat_open_input(&fc, url.c_str(), nullptr, nullptr) < 0)
        return r;
    CountingFormat counting;
    // The demuxer is known only once the open has detected the format, so the copy cannot be made
    // earlier.
    memcpy(&counting.copy, fc->iformat, sizeof(counting.copy));
    counting.real_read = counting.copy.read_packet;
    counting.copy.read_packet = counting_read;
    AVInputFormat *original = fc->iformat;
    fc->iformat = &counting.copy;
    t_counting = &counting;
    t_packets = 0;
    int ret = quick ? av_try_find_stream_info(fc, nullptr) : avformat_find_stream_info(fc, nullptr);
    r.wall_ms = now_ms() - t0;
    r.cpu_ms = thread_cpu_ms() - c0;
    r.packets = t_packets;
    // A demuxer that does its own input has no I/O context here; its bytes are reported as 0.
    r.bytes = fc->pb ? fc->pb->bytes_read : 0;
    r.ok = ret >= 0;
    // The context gets its own record back before the close, so it no longer depends on the copy
    // in this stack frame.
    fc->iformat = original;
    avformat_close_input(&fc);
    return r;
}

// Returns one whole run, the one in the middle by wall time, so its packets, bytes and CPU time
// belong together. Nine runs give index 4; an even number gives the slower of the two middle runs.
// runs must be at least 1, or there is no element to return.
ProbeResult median_of(const std::string &url, bool quick, int runs)
{
    std::vector<ProbeResult> v;
    for (int i = 0; i < runs; i++)
        v.push_back(probe_once(url, quick));
    std::sort(v.begin(), v.end(), [](const ProbeResult &a, const ProbeResult &b) { return a.wall_ms < b.wall_ms; });
    return v[v.size() / 2];
}

// Gives 0 for a zero divisor, which keeps infinities and NaN out of the tables.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void probe_table(const std::string &dir, int runs)
{
    morvu::peers::HttpPeer peer(dir);
    // 2,000,000 bits are 250,000 bytes per second.
    peer.set_throttle(2000000 / 8);
    printf("== open + analysis: quick probe (av_try_find_stream_info) against avformat_find_stream_info\n");
    printf("%-8s %-6s | %9s %9s %6s | %7s %7s %6s | %8s %8s %6s | %7s %7s %6s\n", "file", "source", "quick ms",
           "full ms", "ratio", "q pkts", "f pkts", "ratio", "q bytes", "f bytes", "ratio", "q cpu", "f cpu",
           "ratio");
    for (const char *file : {"av.mp4", "av.flv"}) {
        for (int remote = 0; remote < 2; remote++) {
            std::string url = remote ? peer.url(std::string("/") + file) : dir + "/" + file;
            // The throttled source gets a third of the runs but at least one: 9 become 3, and 2
            // become 1.
            int n = remote ? std::max(1, runs / 3) : runs;
            ProbeResult q = median_of(url, true, n), f = median_of(url, false, n);
            if (!q.ok || !f.ok) {
                printf("%-8s %-6s | failed (quick %d, full %d)\n", file, remote ? "http" : "local", q.ok, f.ok);
                continue;
            }
            printf("%-8s %-6s | %9.2f %9.2f %6.2f | %7d %7d %6.2f | %8lld %8lld %6.2f | %7.2f %7.2f %6.2f\n", file,
                   remote ? "http" : "local", q.wall_ms, f.wall_ms, ratio(q.wall_ms, f.wall_ms), q.packets,
                   f.packets, ratio(q.packets, f.packets), (long long)q.bytes, (long long)f.bytes,
                   ratio(double(q.bytes), double(f.bytes)), q.cpu_ms, f.cpu_ms, ratio(q.cpu_ms, f.cpu_ms));
        }
    }
    printf("(median of %d local runs, %d over HTTP at 2 Mbit/s; ratio = quick / full)\n\n", runs,
           std::max(1, runs / 3));
}

// --- 2. the player on a concat list ---

// The leading fields of the concat demuxer's private context: which file
// is current.
struct ConcatContextHead {
    // Order and sizes must match the private struct of the FFmpeg build linked in. A field
    // inserted before cur_file would make the wrapper compare some other value.
    const AVClass *cls;
    void *files;
    void *cur_file;
};

// Guards the list below, which the thread reading packets appends to while play_list polls its
// size.
std::mutex g_switch_mu;
std::vector<double> g_switch_ms;  // av_read_frame calls that changed the current file

}  // namespace

// The linker's --wrap=av_read_frame option sends calls to __wrap_av_read_frame and binds the
// __real_ name to the library's function. Both need C linkage outside the unnamed namespace for
// the symbol names to match.
extern "C" int __real_av_read_frame(AVFormatContext *s, AVPacket *pkt);
extern "C" int __wrap_av_read_frame(AVFormatContext *s, AVPacket *pkt)
{
    const bool concat = s && s->iformat && !strcmp(s->iformat->name, "concat") && s->priv_data;
    void *before = concat ? static_cast<ConcatContextHead *>(s->priv_data)->cur_file : nullptr;
    double t0 = now_ms();
    int ret = __real_av_read_frame(s, pkt);
    // A changed pointer means this call moved on to another file, so its whole duration is
    // recorded as a switch. Other calls, and those on contexts of other demuxers, go through
    // unrecorded.
    if (concat && static_cast<ConcatContextHead *>(s->priv_data)->cur_file != before) {
        std::lock_guard<std::mutex> l(g_switch_mu);
        g_switch_ms.push_back(now_ms() - t0);
    }
    return ret;
}

namespace {

struct PlayResult {
    bool ok = false;
    double first_picture_ms = 0;
    std::vector<double> switches;
};

// Plays the list once with a fresh player and event log. It polls until the first picture and four
// switches are seen, an error is reported or 20 seconds pass, then tears the player down and
// copies the switch times.
PlayResult play_list(const std::string &list, bool quick)
{
    PlayResult r;
    {
        std::lock_guard<std::mutex> l(g_switch_mu);
        g_switch_ms.clear();
    }
    HostMsgLog *log = host_msg_log_create();
    VezArazaPlayer *mp = vyxmp_create(host_msg_loop);
    vyxmp_set_weak_thiz(mp, log);
    FFPlayer *ffp = mp->ffplayer;
    HostVoutConfig vcfg;
    SDL_VoutHost_DefaultConfig(&vcfg);
    vcfg.latest_only = 1;
    SDL_Vout *vout = SDL_VoutHost_Create(&vcfg);
    ffp->vout = vout;
    HostAoutConfig acfg;
    SDL_AoutHost_DefaultConfig(&acfg);
    acfg.keep_pcm = 0;
    ffp->pipeline = ffpipeline_create_host(&acfg);
    // The list names its files by absolute path, which the concat demuxer refuses under its
    // default "safe" setting.
    vyxmp_set_option(mp, 1, "safe", "0");
    vyxmp_set_option(mp, 1, "use-new-find-stream-info", quick ? "1" : "0");
    vyxmp_set_data_source(mp, list.c_str());
    int64_t t0 = host_monotonic_us();
    if (vyxmp_prepare_async(mp) == 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool shown = false;
        while (std::chrono::steady_clock::now() < deadline) {
            HostMsgRecord rec{};
            if (!shown && host_msg_log_wait_for(log, FFP_MSG_VIDEO_RENDERING_START, 0, 0, &rec) >= 0) {
                // Both times are in microseconds: a difference of 250,000 gives 250 ms.
                r.first_picture_ms = (rec.time_us - t0) / 1e3;
                shown = true;
            }
            size_t switches;
            {
                std::lock_guard<std::mutex> l(g_switch_mu);
                switches = g_switch_ms.size();
            }
            // Five files have four changes between them. An error after the first picture also
            // ends the wait, but the play still counts as ok with the switches seen so far.
            if ((shown && switches >= 4) || host_msg_log_wait_for(log, FFP_MSG_ERROR, 0, 0, nullptr) >= 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.ok = shown;
        if (!shown) {
            std::vector<HostMsgRecord> recs(host_msg_log_count(log));
            // Shrinks the vector to the number of records actually copied, so no unfilled ones are
            // printed.
            recs.resize(host_msg_log_copy(log, 0, recs.data(), recs.size()));
            fprintf(stderr, "probe-bench: no picture from %s; events:", list.c_str());
            for (const HostMsgRecord &m : recs)
                fprintf(stderr, " %d(%d,%d)", m.what, m.arg1, m.arg2);
            fprintf(stderr, "\n");
        }
    }
    vyxmp_stop(mp);
    vyxmp_shutdown(mp);
    vyxmp_dec_ref_p(&mp);
    // The message loop was handed this log through vyxmp_set_weak_thiz, so the log is freed only
    // after the wait for the loop to end.
    host_msg_log_wait_loops_ended(log, 1, 10000);
    host_msg_log_free(log);
    std::lock_guard<std::mutex> l(g_switch_mu);
    r.switches = g_switch_ms;
    return r;
}

// The process id and fixture name keep lists of parallel runs and of the two formats apart. The
// stream is flushed and closed on return, before the player opens the list; the caller deletes the
// file.
std::string write_list(const std::string &dir, const char *file)
{
    std::string path = "/tmp/probe_bench_" + std::to_string(getpid()) + "_" + file + ".ffconcat";
    std::ofstream out(path);
    out << "ffconcat version 1.0\n";
    for (int i = 0; i < 5; i++)
        out << "file '" << dir << "/" << file << "'\n";
    return path;
}

void player_table(const std::string &dir, int runs)
{
    printf("== player: ffconcat list of five files, \"use-new-find-stream-info\" 1 against 0\n");
    printf("%-8s | %12s %12s %6s | %14s %14s %6s\n", "files", "1st pic q ms", "1st pic f ms", "ratio",
           "switch q ms", "switch f ms", "ratio");
    for (const char *file : {"av.mp4", "av.flv"}) {
        std::string list = write_list(dir, file);
        // In these arrays index 1 holds the quick probe and index 0 the full analysis.
        double pic[2] = {0, 0}, sw[2] = {0, 0};
        int pic_n[2] = {0, 0}, sw_n[2] = {0, 0};
        double sw_max[2] = {0, 0};
        for (int i = 0; i < runs; i++) {
            // Quick and full plays alternate within each round, so a slow change in machine load
            // falls on both sides alike.
            for (int quick = 1; quick >= 0; quick--) {
                PlayResult r = play_list(list, quick);
                // A play without a picture adds to neither sums nor counts, so it does not pull
                // the means down.
                if (!r.ok)
                    continue;
                pic[quick] += r.first_picture_ms;
                pic_n[quick]++;
                for (double s : r.switches) {
                    sw[quick] += s;
                    sw_n[quick]++;
                    sw_max[quick] = std::max(sw_max[quick], s);
                }
            }
        }
        unlink(list.c_str());
        // Turns sums into means, with 0 if nothing was counted. Three complete plays divide the
        // switch sum by 12.
        for (int k = 0; k < 2; k++) {
            pic[k] = pic_n[k] ? pic[k] / pic_n[k] : 0;
            sw[k] = sw_n[k] ? sw[k] / sw_n[k] : 0;
        }
        printf("%-8s | %12.1f %12.1f %6.2f | %6.2f (max %4.1f) %6.2f (max %4.1f) %6.2f\n", file, pic[1], pic[0],
               ratio(pic[1], pic[0]), sw[1], sw_max[1], sw[0], sw_max[0], ratio(sw[1], sw[0]));
    }
    printf("(mean of %d plays each; switch: the read thread's av_read_frame call that opened and analysed\n"
           " the next file, mean and max over the four switches of each play)\n",
           runs);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FIXTURE_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    // The lists lie in /tmp, so the folder must be absolute. With a null buffer realpath allocates
    // the result, which is freed once copied.
    char *abs = realpath(argv[1], nullptr);
    if (!abs) {
        fprintf(stderr, "%s: no folder %s\n", argv[0], argv[1]);
        return 2;
    }
    std::string dir = abs;
    free(abs);
    // Text that is not a number reads as 0 and is raised to 1, which median_of relies on.
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 9;
    morvu_log_set_stderr_priority(getenv("MORVU_LOG_PRIORITY") ? atoi(getenv("MORVU_LOG_PRIORITY")) : 7);
    av_log_set_level(AV_LOG_ERROR);
    vyxmp_global_init();
    vyxmp_global_set_log_level(6);
    // Set again after the two player calls, so this level holds during the tables whatever they
    // set.
    av_log_set_level(AV_LOG_ERROR);
    // Only the variable's presence counts: even an empty value skips the probe table.
    if (!getenv("MORVU_BENCH_PLAYER_ONLY"))
        probe_table(dir, runs);
    // The default of 9 gives 3 rounds, each with a quick and a full play per format: 12 plays in
    // all.
    player_table(dir, std::max(1, runs / 3));
    return 0;
}
