// One player driven through the handle API on the Linux host pipeline
// (host audio and video outputs, host message loop), with what the outputs
// did kept for the test to look at.
#ifndef MORVU_TESTS_PLAYBACK_SESSION_HPP
#define MORVU_TESTS_PLAYBACK_SESSION_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_aout.h"
#include "platform/host/host_msg_loop.h"
#include "platform/host/host_pipeline.h"
#include "platform/host/host_vout.h"
#include "player/ff_ffmsg.h"
#include "player/ff_ffpipeline.h"
#include "player/vyxplayer.h"

namespace morvu::test {

// One fill-callback call of the audio output: when it started and where its
// bytes begin in the kept PCM.
struct AudioPull {
    int64_t time_us;
    int64_t offset;
    int size;
};

// One picture handed to the video output, in display order, with a flag for
// a picture that is (almost) entirely white.
struct ShownPicture {
    int64_t time_us;
    uint32_t checksum;
    bool white;
};

class Session {
public:
    HostMsgLog *log = host_msg_log_create();
    VezArazaPlayer *mp = nullptr;
    SDL_Vout *vout = nullptr;
    SDL_Aout *aout = nullptr;  // made at prepare; owned by the player
    HostAoutConfig aout_cfg;   // handed to the host pipeline when made

    explicit Session(const std::string &url, void (*configure_aout)(HostAoutConfig *) = nullptr) {
        SDL_AoutHost_DefaultConfig(&aout_cfg);
        aout_cfg.keep_pcm = 1;
        if (configure_aout)
            configure_aout(&aout_cfg);
        vyxmp_global_init();
        mp = vyxmp_create(host_msg_loop);
        vyxmp_set_weak_thiz(mp, log);
        FFPlayer *ffp = mp->ffplayer;
        HostVoutConfig vcfg;
        SDL_VoutHost_DefaultConfig(&vcfg);
        vcfg.checksums = 1;
        vout = SDL_VoutHost_Create(&vcfg);
        host_display_ = vout->display_overlay;
        ffp_ = ffp;
        enrol(this, true);
        ffp->vout = vout;
        ffp->pipeline = ffpipeline_create_host(&aout_cfg);
        host_open_output_ = ffp->pipeline->func_open_audio_output;
        ffp->pipeline->func_open_audio_output = open_audio_output;
        vout->display_overlay = display_overlay;
        EXPECT_EQ(vyxmp_set_data_source(mp, url.c_str()), 0);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    ~Session() {
        finish();
        vyxmp_dec_ref_p(&mp);
        host_msg_log_wait_loops_ended(log, 1, 10000);
        host_msg_log_free(log);
        enrol(this, false);
    }

    // Stops the player and joins its threads; the outputs stay readable
    // until the session ends.
    void finish() {
        if (finished_)
            return;
        finished_ = true;
        vyxmp_stop(mp);
        vyxmp_shutdown(mp);
    }

    void set_player_option(const char *name, int64_t value) { vyxmp_set_option_int(mp, 4, name, value); }

    std::vector<HostMsgRecord> records() {
        std::vector<HostMsgRecord> recs(host_msg_log_count(log));
        recs.resize(host_msg_log_copy(log, 0, recs.data(), recs.size()));
        return recs;
    }
    std::vector<int> events() {
        std::vector<int> out;
        for (auto &r : records())
            out.push_back(r.what);
        return out;
    }
    // Index of the first message of kind `what` at or after `from`, -1 without.
    long index_of(int what, size_t from = 0) {
        auto ev = events();
        for (size_t i = from; i < ev.size(); i++)
            if (ev[i] == what)
                return long(i);
        return -1;
    }
    long count_of(int what) {
        long n = 0;
        for (int e : events())
            n += e == what;
        return n;
    }
    // Waits (bounded) for a message of kind `what` at index `from` or later.
    bool wait_for(int what, int timeout_ms, HostMsgRecord *rec = nullptr, size_t from = 0) {
        return host_msg_log_wait_for(log, what, from, timeout_ms, rec) >= 0;
    }

    std::vector<uint8_t> pcm() {
        HostAoutStats st{};
        if (!aout || SDL_AoutHost_GetStats(aout, &st) < 0)
            return {};
        std::vector<uint8_t> out(size_t(st.bytes_kept));
        out.resize(SDL_AoutHost_CopyPcm(aout, 0, out.data(), out.size()));
        return out;
    }
    HostAoutStats aout_stats() {
        HostAoutStats st{};
        if (aout)
            SDL_AoutHost_GetStats(aout, &st);
        return st;
    }
    std::vector<HostAoutOpenAttempt> open_attempts() {
        std::vector<HostAoutOpenAttempt> out(HOST_AOUT_MAX_OPEN_ATTEMPTS);
        out.resize(aout ? size_t(SDL_AoutHost_GetOpenAttempts(aout, out.data(), int(out.size()))) : 0);
        return out;
    }
    std::vector<AudioPull> pulls() {
        std::lock_guard<std::mutex> g(mutex_);
        return pulls_;
    }
    // Pictures shown so far, with the display time the host output recorded.
    std::vector<ShownPicture> pictures() {
        std::vector<bool> white;
        {
            std::lock_guard<std::mutex> g(mutex_);
            white = white_;
        }
        std::vector<HostVoutPicture> recs(size_t(SDL_VoutHost_GetDisplayCount(vout)));
        recs.resize(SDL_VoutHost_GetPictures(vout, 0, recs.data(), recs.size()));
        std::vector<ShownPicture> out;
        for (size_t i = 0; i < recs.size() && i < white.size(); i++)
            out.push_back({recs[i].time_us, recs[i].checksum, bool(white[i])});
        return out;
    }
    int64_t display_count() { return SDL_VoutHost_GetDisplayCount(vout); }

private:
    // Sessions alive, found by their outputs from the output callbacks.
    static std::mutex &registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Session *> &registry() {
        static std::vector<Session *> r;
        return r;
    }
    static void enrol(Session *s, bool in) {
        std::lock_guard<std::mutex> g(registry_mutex());
        auto &r = registry();
        if (in)
            r.push_back(s);
        else
            for (size_t i = 0; i < r.size(); i++)
                if (r[i] == s)
                    r.erase(r.begin() + long(i)), i--;
    }
    template <typename Match>
    static Session *find(Match match) {
        std::lock_guard<std::mutex> g(registry_mutex());
        for (Session *s : registry())
            if (match(s))
                return s;
        return nullptr;
    }

    // The host pipeline's audio output, kept and with its open wrapped.
    static SDL_Aout *open_audio_output(FFPipeline *pipeline, FFPlayer *ffp) {
        Session *s = find([ffp](Session *x) { return x->ffp_ == ffp; });
        SDL_Aout *a = s ? s->host_open_output_(pipeline, ffp) : nullptr;
        if (!a)
            return nullptr;
        s->aout = a;
        s->host_open_ = a->open_audio;
        a->open_audio = open_audio;
        return a;
    }

    // The output's open, with the engine's fill callback routed through
    // fill() so that every pull is timed.
    static int open_audio(SDL_Aout *a, const SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
        Session *s = find([a](Session *x) { return x->aout == a; });
        if (!s || !desired)
            return -1;
        SDL_AudioSpec want = *desired;
        {
            std::lock_guard<std::mutex> g(s->mutex_);
            s->engine_cb_ = desired->callback;
            s->engine_pcm_cb_ = desired->pcm_callback;
            s->engine_data_ = desired->userdata;
        }
        want.callback = fill;
        want.pcm_callback = desired->pcm_callback ? pcm_fill : nullptr;
        want.userdata = s;
        int r = s->host_open_(a, &want, obtained);
        if (obtained) {
            obtained->callback = desired->callback;
            obtained->pcm_callback = desired->pcm_callback;
            obtained->userdata = desired->userdata;
        }
        return r;
    }
    static void fill(void *opaque, uint8_t *stream, int len) {
        Session *s = static_cast<Session *>(opaque);
        int64_t now = host_monotonic_us();
        SDL_AudioCallback cb;
        void *data;
        {
            std::lock_guard<std::mutex> g(s->mutex_);
            cb = s->engine_cb_;
            data = s->engine_data_;
            s->pulls_.push_back({now, s->pulled_bytes_, len});
            s->pulled_bytes_ += len;
        }
        cb(data, stream, len);
    }

    static void pcm_fill(void *opaque, int channels, int rate, const uint8_t *data, int size) {
        Session *s = static_cast<Session *>(opaque);
        SDL_AudioPcmCallback cb;
        void *engine;
        {
            std::lock_guard<std::mutex> g(s->mutex_);
            cb = s->engine_pcm_cb_;
            engine = s->engine_data_;
        }
        if (cb)
            cb(engine, channels, rate, data, size);
    }

    static bool is_white(const SDL_VoutOverlay *o) {
        if (!o || o->planes < 1 || !o->pixels || !o->pixels[0])
            return false;
        // RV32 and the other packed RGB formats hold every byte near 255
        // for white; a planar YUV overlay has Y near 235 in its first plane.
        int row_bytes = o->pitches[0] < o->w ? o->pitches[0] : o->w;
        if (o->format == SDL_FCC_RV32 || o->format == SDL_FCC_BGRA)
            row_bytes = o->w * 4;
        long bright = 0, total = 0;
        for (int y = 0; y < o->h; y += 4) {
            const uint8_t *row = o->pixels[0] + size_t(y) * o->pitches[0];
            for (int x = 0; x < row_bytes; x += 3, total++)
                bright += row[x] >= 220;
        }
        return total > 0 && bright * 100 >= total * 98;
    }
    static int display_overlay(SDL_Vout *v, SDL_VoutOverlay *o) {
        Session *s = find([v](Session *x) { return x->vout == v; });
        if (s) {
            std::lock_guard<std::mutex> g(s->mutex_);
            s->white_.push_back(is_white(o));
        }
        return s ? s->host_display_(v, o) : -1;
    }

    bool finished_ = false;
    FFPlayer *ffp_ = nullptr;
    SDL_Aout *(*host_open_output_)(FFPipeline *, FFPlayer *) = nullptr;
    int (*host_open_)(SDL_Aout *, const SDL_AudioSpec *, SDL_AudioSpec *) = nullptr;
    int (*host_display_)(SDL_Vout *, SDL_VoutOverlay *) = nullptr;
    std::mutex mutex_;
    SDL_AudioCallback engine_cb_ = nullptr;
    SDL_AudioPcmCallback engine_pcm_cb_ = nullptr;
    void *engine_data_ = nullptr;
    std::vector<AudioPull> pulls_;
    int64_t pulled_bytes_ = 0;
    std::vector<bool> white_;
};

}  // namespace morvu::test

#endif  // MORVU_TESTS_PLAYBACK_SESSION_HPP
