// Host video output: overlays made through it, the record of displayed
// pictures with checksums of known pictures, and the PNG snapshots.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_vout.h"
#include "player/sdl/sdl_vout.h"

namespace {

// A frame whose every byte is known: byte x of row y of plane p is
// seed + 7p + 3x + 5y (mod 256), padding included.
AVFrame *pattern_frame(AVPixelFormat fmt, int w, int h, int seed)
{
    AVFrame *f = av_frame_alloc();
    f->format = fmt;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f, 64) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    for (int p = 0; p < 4 && f->data[p]; p++)
        for (int y = 0, rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(h, desc->log2_chroma_h) : h; y < rows; y++)
            for (int x = 0; x < f->linesize[p]; x++)
                f->data[p][y * f->linesize[p] + x] = uint8_t(seed + 7 * p + 3 * x + 5 * y);
    return f;
}

// CRC-32 of `bytes` visible bytes of each of `rows` rows of the given
// planes, in the order given.
struct Plane {
    const uint8_t *data;
    int pitch;
    int bytes;
    int rows;
};

uint32_t crc_of(const std::vector<Plane> &planes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const Plane &p : planes)
        for (int y = 0; y < p.rows; y++)
            crc = crc32(crc, p.data + y * p.pitch, uInt(p.bytes));
    return uint32_t(crc);
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Decodes an 8-bit RGB PNG (the one kind the output writes) into packed
// RGB24 rows; false when the file is not such a PNG.
bool decode_rgb_png(const std::string &path, int *w, int *h, std::vector<uint8_t> *rgb)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || memcmp(file.data(), sig, 8) != 0)
        return false;
    std::vector<uint8_t> idat;
    size_t pos = 8;
    bool ihdr = false;
    while (pos + 12 <= file.size()) {
        uint32_t len = be32(&file[pos]);
        std::string type(file.begin() + long(pos + 4), file.begin() + long(pos + 8));
        const uint8_t *body = &file[pos + 8];
        if (pos + 12 + len > file.size())
            return false;
        if (type == "IHDR") {
            *w = int(be32(body));
            *h = int(be32(body + 4));
            if (body[8] != 8 || body[9] != 2 || body[12] != 0)  // 8-bit, RGB, not interlaced
                return false;
            ihdr = true;
        } else if (type == "IDAT") {
            idat.insert(idat.end(), body, body + len);
        }
        pos += 12 + len;
    }
    if (!ihdr)
        return false;
    const size_t stride = size_t(*w) * 3;
    std::vector<uint8_t> raw((stride + 1) * size_t(*h));
    uLongf raw_len = raw.size();
    if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != raw.size())
        return false;
    rgb->assign(stride * size_t(*h), 0);
    for (int y = 0; y < *h; y++) {
        const uint8_t filter = raw[size_t(y) * (stride + 1)];
        const uint8_t *src = &raw[size_t(y) * (stride + 1) + 1];
        uint8_t *row = &(*rgb)[size_t(y) * stride];
        const uint8_t *up = y ? row - stride : nullptr;
        for (size_t i = 0; i < stride; i++) {
            int a = i >= 3 ? row[i - 3] : 0, b = up ? up[i] : 0, c = (up && i >= 3) ? up[i - 3] : 0;
            int pred = 0;
            switch (filter) {
            case 0: pred = 0; break;
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: {
                int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default: return false;
            }
            row[i] = uint8_t(src[i] + pred);
        }
    }
    return true;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Each overlay kind gets a known picture through the engine's path (set the
// format, create, lock, fill, unlock, display); the recorded checksum is the
// CRC of exactly the visible bytes in the overlay's plane order ("YV12"
// shows V before U).
TEST(HostVout, RecordsChecksumsOfKnownPictures)
{
    struct Case {
        const char *name;
        uint32_t fcc;
        AVPixelFormat frame_fmt;
        int planes;
        int order[3];      // frame plane shown as overlay plane i
        int bytes_per_px;  // of the first plane
    } cases[] = {
        {"I420", SDL_FCC_I420, AV_PIX_FMT_YUV420P, 3, {0, 1, 2}, 1},
        {"YV12", SDL_FCC_YV12, AV_PIX_FMT_YUV420P, 3, {0, 2, 1}, 1},
        {"RV32", SDL_FCC_RV32, AV_PIX_FMT_RGB0, 1, {0}, 4},
        {"RV24", SDL_FCC_RV24, AV_PIX_FMT_RGB24, 1, {0}, 3},
        {"RV16", SDL_FCC_RV16, AV_PIX_FMT_RGB565LE, 1, {0}, 2},
        {"BGRA", SDL_FCC_BGRA, AV_PIX_FMT_BGRA, 1, {0}, 4},
    };
    // An odd geometry, so that chroma rounds up and rows have padding.
    const int w = 37, h = 21;
    HostVoutConfig cfg;
    SDL_VoutHost_DefaultConfig(&cfg);
    cfg.checksums = 1;
    SDL_Vout *vout = SDL_VoutHost_Create(&cfg);
    ASSERT_NE(vout, nullptr);
    EXPECT_TRUE(SDL_VoutHost_IsObject(vout));
    EXPECT_EQ(vout->overlay_format, SDL_FCC_RV32);

    std::vector<uint32_t> expected;
    int seed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SDL_VoutSetOverlayFormat(vout, c.fcc), 0);
        SDL_VoutOverlay *ov = SDL_Vout_CreateOverlay(w, h, c.frame_fmt, vout);
        ASSERT_NE(ov, nullptr);
        EXPECT_EQ(ov->format, c.fcc);
        AVFrame *f = pattern_frame(c.frame_fmt, w, h, seed += 11);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(SDL_VoutLockYUVOverlay(ov), 0);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(ov, f), 0);
        ASSERT_EQ(SDL_VoutUnlockYUVOverlay(ov), 0);
        ov->sar_num = 4;
        ov->sar_den = 3;
        ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);

        std::vector<Plane> planes;
        for (int i = 0; i < c.planes; i++) {
            int p = c.order[i];
            bool chroma = c.planes == 3 && p > 0;
            planes.push_back(Plane{f->data[p], f->linesize[p],
                                   chroma ? (w + 1) / 2 : w * c.bytes_per_px, chroma ? (h + 1) / 2 : h});
        }
        expected.push_back(crc_of(planes));
        EXPECT_EQ(host_vout_overlay_checksum(ov), expected.back());
        av_frame_free(&f);
        SDL_VoutFreeYUVOverlay(ov);
    }

    ASSERT_EQ(SDL_VoutHost_GetDisplayCount(vout), int64_t(std::size(cases)));
    EXPECT_EQ(SDL_VoutHost_GetOverlayCount(vout), int64_t(std::size(cases)));
    HostVoutPicture pics[8];
    ASSERT_EQ(SDL_VoutHost_GetPictures(vout, 0, pics, 8), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(pics[i].index, int64_t(i));
        EXPECT_EQ(pics[i].width, w);
        EXPECT_EQ(pics[i].height, h);
        EXPECT_EQ(pics[i].format, cases[i].fcc);
        EXPECT_EQ(pics[i].checksum, expected[i]);
        EXPECT_EQ(pics[i].sar_num, 4);
        EXPECT_EQ(pics[i].sar_den, 3);
        EXPECT_EQ(pics[i].png_written, 0);
        if (i) {
            EXPECT_GE(pics[i].time_us, pics[i - 1].time_us);
        }
    }
    // Different pictures, different checksums.
    for (size_t i = 1; i < expected.size(); i++)
        EXPECT_NE(expected[i], expected[i - 1]);
    SDL_VoutFree(vout);
}

// An output made from cfg with one 8x8 RV32 overlay filled with a pattern.
struct OneOverlay {
    SDL_Vout *vout = nullptr;
    SDL_VoutOverlay *ov = nullptr;
    AVFrame *f = nullptr;
    explicit OneOverlay(const HostVoutConfig &cfg, int seed)
    {
        vout = SDL_VoutHost_Create(&cfg);
        if (vout)
            ov = SDL_Vout_CreateOverlay(8, 8, AV_PIX_FMT_RGB0, vout);
        f = pattern_frame(AV_PIX_FMT_RGB0, 8, 8, seed);
        if (!ov || !f || SDL_VoutFillFrameYUVOverlay(ov, f) != 0)
            ADD_FAILURE() << "no overlay";
    }
    ~OneOverlay()
    {
        av_frame_free(&f);
        if (ov)
            SDL_VoutFreeYUVOverlay(ov);
        SDL_VoutFree(vout);
    }
    OneOverlay(const OneOverlay &) = delete;
    OneOverlay &operator=(const OneOverlay &) = delete;
};

// Without a test asking for them, displaying computes no checksum and
// writes no file; a display-like output keeps only the latest record.
TEST(HostVout, DefaultAndDisplayLikeOutputsDoNoTestWork)
{
    for (int latest_only : {0, 1}) {
        SCOPED_TRACE(latest_only);
        HostVoutConfig cfg;
        SDL_VoutHost_DefaultConfig(&cfg);
        cfg.latest_only = latest_only;
        OneOverlay one(cfg, 3);
        SDL_Vout *vout = one.vout;
        ASSERT_NE(one.ov, nullptr);
        ASSERT_NE(host_vout_overlay_checksum(one.ov), 0u);
        HostVoutPicture pic;
        EXPECT_EQ(SDL_VoutHost_GetLatest(vout, &pic), 0);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, one.ov), 0);
        EXPECT_EQ(SDL_VoutHost_GetDisplayCount(vout), 3);
        HostVoutPicture pics[3];
        EXPECT_EQ(SDL_VoutHost_GetPictures(vout, 0, pics, 3), latest_only ? 0u : 3u);
        ASSERT_EQ(SDL_VoutHost_GetLatest(vout, &pic), 1);
        EXPECT_EQ(pic.index, 2);
        EXPECT_EQ(pic.width, 8);
        EXPECT_EQ(pic.checksum, 0u);
        EXPECT_EQ(pic.png_written, 0);
    }
}

// The checksum covers the visible bytes only: padding at the end of rows
// does not change it, any visible byte does.
TEST(HostVout, ChecksumIgnoresPaddingOnly)
{
    const int w = 5, h = 3, pitch = 8;
    uint8_t y[pitch * h], u[pitch * 2], v[pitch * 2];
    for (int i = 0; i < pitch * h; i++)
        y[i] = uint8_t(i);
    memset(u, 0x40, sizeof(u));
    memset(v, 0xc0, sizeof(v));
    uint8_t *pixels[3] = {y, u, v};
    uint16_t pitches[3] = {pitch, pitch, pitch};
    SDL_VoutOverlay ov{};
    ov.w = w;
    ov.h = h;
    ov.format = SDL_FCC_I420;
    ov.planes = 3;
    ov.pixels = pixels;
    ov.pitches = pitches;

    uint32_t base = host_vout_overlay_checksum(&ov);
    EXPECT_EQ(base, crc_of({{y, pitch, 5, 3}, {u, pitch, 3, 2}, {v, pitch, 3, 2}}));
    y[pitch * 1 + 6] ^= 0xff;  // padding of a luma row
    u[pitch + 5] ^= 0xff;      // padding of a chroma row
    EXPECT_EQ(host_vout_overlay_checksum(&ov), base);
    v[pitch + 2] ^= 1;         // last visible chroma byte
    EXPECT_NE(host_vout_overlay_checksum(&ov), base);
    v[pitch + 2] ^= 1;
    y[pitch * 2 + 4] ^= 1;     // last visible luma byte
    EXPECT_NE(host_vout_overlay_checksum(&ov), base);
}

// Every Nth picture is saved as a PNG whose pixels are the picture's.
TEST(HostVout, WritesEveryNthPictureAsPng)
{
    std::string dir = ::testing::TempDir() + "host_vout_png_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    HostVoutConfig cfg;
    SDL_VoutHost_DefaultConfig(&cfg);
    cfg.overlay_format = SDL_FCC_RV24;
    cfg.png_dir = dir.c_str();
    cfg.png_every = 2;
    cfg.max_records = 4;
    SDL_Vout *vout = SDL_VoutHost_Create(&cfg);
    ASSERT_NE(vout, nullptr);

    const int w = 19, h = 7;
    SDL_VoutOverlay *ov = SDL_Vout_CreateOverlay(w, h, AV_PIX_FMT_RGB24, vout);
    ASSERT_NE(ov, nullptr);
    std::vector<std::vector<uint8_t>> shown;
    for (int n = 0; n < 5; n++) {
        AVFrame *f = pattern_frame(AV_PIX_FMT_RGB24, w, h, 40 * n);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(ov, f), 0);
        std::vector<uint8_t> rgb;
        for (int r = 0; r < h; r++)
            rgb.insert(rgb.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + 3 * w);
        shown.push_back(rgb);
        ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);
        av_frame_free(&f);
    }
    SDL_VoutFreeYUVOverlay(ov);

    EXPECT_EQ(SDL_VoutHost_GetDisplayCount(vout), 5);
    HostVoutPicture pics[8];
    ASSERT_EQ(SDL_VoutHost_GetPictures(vout, 0, pics, 8), 4u) << "max_records keeps the first four";
    for (int n = 0; n < 5; n++) {
        char name[32];
        snprintf(name, sizeof(name), "/frame_%06d.png", n);
        std::string path = dir + name;
        SCOPED_TRACE(path);
        if (n < 4) {
            EXPECT_EQ(pics[n].png_written, n % 2 == 0);
        }
        if (n % 2) {
            EXPECT_FALSE(file_exists(path));
            continue;
        }
        int pw = 0, ph = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(decode_rgb_png(path, &pw, &ph, &rgb));
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        EXPECT_TRUE(rgb == shown[size_t(n)]);
        std::remove(path.c_str());
    }
    rmdir(dir.c_str());
    SDL_VoutFree(vout);
}

// PNGs of the other overlay kinds convert to RGB: a YUV picture of one
// flat colour comes out as one flat colour, of the right size.
TEST(HostVout, PngFromYuvOverlays)
{
    std::string path = ::testing::TempDir() + "host_vout_yuv_" + std::to_string(getpid()) + ".png";
    for (uint32_t fcc : {SDL_FCC_I420, SDL_FCC_YV12}) {
        SDL_Vout *vout = SDL_VoutHost_Create(nullptr);
        SDL_VoutSetOverlayFormat(vout, fcc);
        SDL_VoutOverlay *ov = SDL_Vout_CreateOverlay(16, 8, AV_PIX_FMT_YUV420P, vout);
        ASSERT_NE(ov, nullptr);
        AVFrame *f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = 16;
        f->height = 8;
        ASSERT_EQ(av_frame_get_buffer(f, 32), 0);
        memset(f->data[0], 81, size_t(f->linesize[0]) * 8);   // BT.601 limited-range red:
        memset(f->data[1], 90, size_t(f->linesize[1]) * 4);   // Y 81, U 90, V 240
        memset(f->data[2], 240, size_t(f->linesize[2]) * 4);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(ov, f), 0);
        ASSERT_EQ(host_vout_write_png(ov, path.c_str()), 0);
        int pw = 0, ph = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(decode_rgb_png(path, &pw, &ph, &rgb));
        EXPECT_EQ(pw, 16);
        EXPECT_EQ(ph, 8);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            EXPECT_GE(rgb[i], 240) << "red at " << i / 3;
            EXPECT_LE(rgb[i + 1], 12) << "green at " << i / 3;
            EXPECT_LE(rgb[i + 2], 12) << "blue at " << i / 3 << (fcc == SDL_FCC_YV12 ? " (YV12)" : "");
            if (rgb[i] < 240 || rgb[i + 1] > 12 || rgb[i + 2] > 12)
                break;
        }
        av_frame_free(&f);
        SDL_VoutFreeYUVOverlay(ov);
        SDL_VoutFree(vout);
    }
    std::remove(path.c_str());
    SDL_VoutOverlay unknown{};
    unknown.w = unknown.h = 4;
    unknown.format = SDL_FCC__AMC;
    EXPECT_LT(host_vout_write_png(&unknown, path.c_str()), 0);
}

// Display from one thread while another waits on the record.
TEST(HostVout, WaitDisplayedSeesPicturesFromAnotherThread)
{
    HostVoutConfig cfg;
    SDL_VoutHost_DefaultConfig(&cfg);
    cfg.checksums = 1;
    OneOverlay one(cfg, 1);
    SDL_Vout *vout = one.vout;
    SDL_VoutOverlay *ov = one.ov;
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(SDL_VoutHost_WaitDisplayed(vout, 1, 0), 0);
    std::thread shower([&] {
        for (int i = 0; i < 20; i++)
            SDL_VoutDisplayYUVOverlay(vout, ov);
    });
    EXPECT_EQ(SDL_VoutHost_WaitDisplayed(vout, 20, 10000), 1);
    shower.join();
    HostVoutPicture pics[20];
    ASSERT_EQ(SDL_VoutHost_GetPictures(vout, 0, pics, 20), 20u);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(pics[i].checksum, pics[0].checksum);
}
