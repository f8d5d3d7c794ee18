// morvu-play: plays a media source through the player library on the
// Linux host pipeline, shows progress, and reports what happened.
//   morvu-play [URL-or-file] [--out DIR] [--seconds N] [--overlay rv32|i420|yv12] [--display] [--threads N]
// --display plays as a display would, for measuring the engine: the video
// output keeps only the latest picture's record, computes no checksums, and
// nothing goes to the output folder (no PNGs, no WAV, no PCM kept).
// --threads sets the decoders' thread count (the engine's default: auto).
// --checksums FILE shows every decoded picture (no frame dropping) and
// writes the checksum of each shown picture to FILE, one a line in display
// order, for comparing two plays of the same content.
// An SRT source's receiver statistics are printed at the end.
// Exit status: 0 when the source played to its end; 1 when it could not be
// played (an error, or an end without a single decoded picture or sample,
// or the time limit ran out before anything was shown); 3 when the time
// limit stopped a play that was showing the source; 2 for a wrong usage.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "morvu_log_capture.h"
#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "platform/host/host_vout.h"
#include "platform/host/host_pipeline.h"
#include "player/ff_ffplay_props.h"
#include "player/vyxplayer.h"

namespace {

const char *event_name(int what)
{
    switch (what) {
    case FFP_MSG_FLUSH: return "flush";
    case FFP_MSG_ERROR: return "error";
    case FFP_MSG_PREPARED: return "prepared";
    case FFP_MSG_COMPLETED: return "completed";
    case FFP_MSG_VIDEO_SIZE_CHANGED: return "video size";
    case FFP_MSG_SAR_CHANGED: return "sample aspect ratio";
    case FFP_MSG_VIDEO_RENDERING_START: return "first picture shown";
    case FFP_MSG_AUDIO_RENDERING_START: return "first audio played";
    case FFP_MSG_VIDEO_ROTATION_CHANGED: return "rotation";
    case FFP_MSG_AUDIO_DECODED_START: return "first audio decoded";
    case FFP_MSG_VIDEO_DECODED_START: return "first picture decoded";
    case FFP_MSG_OPEN_INPUT: return "input opened";
    case FFP_MSG_FIND_STREAM_INFO: return "streams found";
    case FFP_MSG_COMPONENT_OPEN: return "decoders opened";
    case FFP_MSG_BUFFERING_START: return "buffering start";
    case FFP_MSG_BUFFERING_END: return "buffering end";
    case FFP_MSG_BUFFERING_PROGRESS: return "buffering progress";
    case FFP_MSG_SEEK_COMPLETE: return "seek complete";
    case FFP_MSG_STATE_CHANGED: return "state changed";
    case FFP_MSG_FIRST_AUDIO_PACKET_RECV: return "first audio packet";
    case FFP_MSG_FIRST_VIDEO_PACKET_RECV: return "first video packet";
    case FFP_MSG_INPUT_EOF: return "end of input";
    default: return "other";
    }
}

void usage()
{
    fprintf(stderr, "usage: morvu-play [URL-or-file] [--out DIR] [--seconds N] [--overlay rv32|i420|yv12] [--display] [--threads N] [--checksums FILE]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string url;
    std::string out = "morvu-play-out";
    double max_seconds = 600;
    const char *overlay = "rv32";
    bool display = false;
    const char *threads = nullptr;  // decoder threads; the engine's default when unset
    const char *checksums = nullptr;  // file for the shown pictures' checksums
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--out") && i + 1 < argc)
            out = argv[++i];
        else if (!strcmp(argv[i], "--overlay") && i + 1 < argc)
            overlay = argv[++i];
        else if (!strcmp(argv[i], "--display"))
            display = true;
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = argv[++i];
        else if (!strcmp(argv[i], "--checksums") && i + 1 < argc)
            checksums = argv[++i];
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            max_seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage();
            return 0;
        } else if (url.empty())
            url = argv[i];
        else {
            usage();
            return 2;
        }
    }
    if (url.empty() || (display && checksums) || (strcmp(overlay, "rv32") && strcmp(overlay, "i420") && strcmp(overlay, "yv12"))) {
        usage();
        return 2;
    }
    std::string wav_path = out + "/audio.wav";
    std::string png_dir = out + "/pictures";
    if (!display) {
        mkdir(out.c_str(), 0755);
        mkdir(png_dir.c_str(), 0755);
    }

    if (!getenv("MORVU_LOG_PRIORITY"))
        morvu_log_set_stderr_priority(6);  // errors only, unless asked for more
    vyxmp_global_init();
    vyxmp_global_set_log_level(5);  // warnings and errors
    HostMsgLog *log = host_msg_log_create();
    VezArazaPlayer *mp = vyxmp_create(host_msg_loop);
    if (!mp) {
        fprintf(stderr, "morvu-play: cannot create a player\n");
        return 1;
    }
    vyxmp_set_weak_thiz(mp, log);
    // The engine folds the inputs' events (SRT statistics among them) into
    // its properties only for a player with a host opaque; no inject
    // callback is installed, so nothing is called with it.
    vyxmp_set_inject_opaque(mp, log);
    FFPlayer *ffp = mp->ffplayer;
    HostVoutConfig vcfg;
    SDL_VoutHost_DefaultConfig(&vcfg);
    vcfg.png_dir = display ? nullptr : png_dir.c_str();
    vcfg.png_every = 25;
    vcfg.latest_only = display;
    vcfg.checksums = checksums ? 1 : 0;
    SDL_Vout *vout = SDL_VoutHost_Create(&vcfg);
    ffp->vout = vout;
    HostAoutConfig acfg;
    SDL_AoutHost_DefaultConfig(&acfg);
    acfg.wav_path = display ? nullptr : wav_path.c_str();
    if (display)
        acfg.keep_pcm = 0;
    ffp->pipeline = ffpipeline_create_host(&acfg);
    vyxmp_set_option_int(mp, 4, "framedrop", checksums ? 0 : 1);
    vyxmp_set_option(mp, 4, "overlay-format", (std::string("fcc-") + overlay).c_str());
    if (threads)
        vyxmp_set_option(mp, 2, "threads", threads);

    auto start = std::chrono::steady_clock::now();
    auto since_start_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    int ret = vyxmp_set_data_source(mp, url.c_str());
    int64_t t0 = host_monotonic_us();
    if (ret == 0)
        ret = vyxmp_prepare_async(mp);
    if (ret != 0) {
        fprintf(stderr, "morvu-play: cannot play %s (%d)\n", url.c_str(), ret);
        // The message thread, when a prepare started it, records into the
        // log until its loop ends: free the log after that.
        const bool loop_started = mp->msg_thread != nullptr;
        vyxmp_stop(mp);
        vyxmp_shutdown(mp);
        vyxmp_dec_ref_p(&mp);
        if (loop_started)
            host_msg_log_wait_loops_ended(log, 1, 10000);
        host_msg_log_free(log);
        return 1;
    }
    printf("playing %s\n", url.c_str());
    bool ended = false, failed = false, decoded = false, shown_any = false;
    int error_code = 0;
    size_t seen = 0;
    double first_picture_ms = -1, first_audio_ms = -1;
    while (!ended && since_start_ms() < max_seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<HostMsgRecord> recs(host_msg_log_count(log));
        recs.resize(host_msg_log_copy(log, 0, recs.data(), recs.size()));
        for (; seen < recs.size(); seen++) {
            const HostMsgRecord &r = recs[seen];
            double at = (r.time_us - t0) / 1000.0;
            if (r.what == FFP_MSG_VIDEO_RENDERING_START && first_picture_ms < 0)
                first_picture_ms = at;
            if (r.what == FFP_MSG_AUDIO_RENDERING_START && first_audio_ms < 0)
                first_audio_ms = at;
            if (r.what == FFP_MSG_VIDEO_DECODED_START || r.what == FFP_MSG_AUDIO_DECODED_START)
                decoded = true;
            if (r.what == FFP_MSG_VIDEO_RENDERING_START || r.what == FFP_MSG_AUDIO_RENDERING_START)
                shown_any = true;
            if (r.what == FFP_MSG_COMPLETED)
                ended = true;
            if (r.what == FFP_MSG_ERROR) {
                ended = failed = true;
                error_code = r.arg1;
            }
        }
        long pos = vyxmp_get_current_position(mp);
        long dur = vyxmp_get_duration(mp);
        int64_t speed = vyxmp_get_property_int64(mp, FFP_PROP_INT64_TCP_SPEED, 0);
        int64_t vcache = vyxmp_get_property_int64(mp, FFP_PROP_INT64_VIDEO_CACHED_DURATION, 0);
        int64_t acache = vyxmp_get_property_int64(mp, FFP_PROP_INT64_AUDIO_CACHED_DURATION, 0);
        int64_t bitrate = vyxmp_get_property_int64(mp, FFP_PROP_INT64_BIT_RATE, 0);
        printf("\r%6.1f / %6.1f s  cache a %5lld ms v %5lld ms  bit rate %6lld kbit/s  net %6lld kB/s   ",
               pos / 1000.0, dur / 1000.0, (long long)acache, (long long)vcache, (long long)(bitrate / 1000),
               (long long)(speed / 1024));
        fflush(stdout);
    }
    printf("\n");
    float avdiff = vyxmp_get_property_float(mp, FFP_PROP_FLOAT_AVDIFF, 0);
    int64_t dropped = vyxmp_get_property_int64(mp, FFP_PROP_INT64_DROP_FRAME_COUNT, 0);
    int64_t shown = SDL_VoutHost_GetDisplayCount(vout);
    const int64_t srt_recv = vyxmp_get_property_int64(mp, FFP_PROP_INT64_SRT_PKT_RECV_TOTAL, 0);
    const int64_t srt_lost = vyxmp_get_property_int64(mp, FFP_PROP_INT64_SRT_PKT_RECV_LOSS_TOTAL, 0);
    // The "drop" property is the record's 32-bit count at offset 60, which
    // the statistics record fills with the NAKs the receiver sent.
    const int64_t srt_naks = vyxmp_get_property_int64(mp, FFP_PROP_INT64_SRT_PKT_RECV_DROP_TOTAL, 0);
    const int64_t srt_rtt = vyxmp_get_property_int64(mp, FFP_PROP_INT64_SRT_RTT, 0);
    bool checksums_written = true;
    if (checksums) {
        std::vector<HostVoutPicture> pics(static_cast<size_t>(shown));
        pics.resize(SDL_VoutHost_GetPictures(vout, 0, pics.data(), pics.size()));
        FILE *f = fopen(checksums, "w");
        if (f) {
            for (const HostVoutPicture &p : pics)
                fprintf(f, "%08x\n", p.checksum);
            checksums_written = fclose(f) == 0;
        } else {
            checksums_written = false;
        }
    }

    vyxmp_stop(mp);
    vyxmp_shutdown(mp);
    vyxmp_dec_ref_p(&mp);
    host_msg_log_wait_loops_ended(log, 1, 10000);

    std::vector<HostMsgRecord> recs(host_msg_log_count(log));
    recs.resize(host_msg_log_copy(log, 0, recs.data(), recs.size()));
    printf("events:\n");
    for (const HostMsgRecord &r : recs) {
        if (r.what == FFP_MSG_BUFFERING_PROGRESS || r.what == FFP_MSG_STATE_CHANGED || r.what == FFP_MSG_FLUSH)
            continue;
        printf("  %8.1f ms  %-22s (%d) %d %d\n", (r.time_us - t0) / 1000.0, event_name(r.what), r.what, r.arg1, r.arg2);
    }
    printf("first picture: %.1f ms after prepare, first audio: %.1f ms\n", first_picture_ms, first_audio_ms);
    printf("pictures shown: %lld, dropped: %lld, last A/V difference: %.1f ms\n", (long long)shown,
           (long long)dropped, avdiff * 1000.0);
    if (srt_recv > 0)
        printf("srt: %lld packets received, %lld lost, %lld NAKs sent, rtt %lld ms\n", (long long)srt_recv,
               (long long)srt_lost, (long long)srt_naks, (long long)srt_rtt);
    if (!display)
        printf("audio: %s, pictures: %s/\n", wav_path.c_str(), png_dir.c_str());
    if (!checksums_written)
        fprintf(stderr, "morvu-play: cannot write the checksums to %s\n", checksums);
    host_msg_log_free(log);
    if (!checksums_written)
        return 1;
    if (failed) {
        fprintf(stderr, "morvu-play: playback failed with error %d\n", error_code);
        return 1;
    }
    if (ended && !decoded) {
        fprintf(stderr, "morvu-play: the source ended without a decoded picture or sample\n");
        return 1;
    }
    if (!ended && !shown_any) {
        fprintf(stderr, "morvu-play: stopped by the time limit (%g s) before anything was shown\n", max_seconds);
        return 1;
    }
    if (!ended) {
        fprintf(stderr, "morvu-play: stopped by the time limit (%g s) before the end\n", max_seconds);
        return 3;
    }
    return 0;
}
