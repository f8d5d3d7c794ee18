/*
 * Byte-level routines of the MediaCodec decoder nodes (see the header).
 * Everything here reads and writes only the buffers it is given, within
 * the sizes it is given.
 */
#include "android/mediacodec/amc_codec_data.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <android/log.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "android/vyx_log.h"

namespace {

/* H.264 profiles as FFmpeg numbers them (constraint flags folded in above
 * bit 8) and whether MediaCodec gets them. */
struct H264Profile {
    int profile;
    const char *name;
    bool enabled;
};
const H264Profile kH264Profiles[] = {
    {66, "H264_BASELINE", true},
    {66 | 512, "H264_CONSTRAINED_BASELINE", true},
    {77, "H264_MAIN", true},
    {88, "H264_EXTENDED", true},
    {100, "H264_HIGH", true},
    {110, "H264_HIGH_10", false},
    {110 | 2048, "H264_HIGH_10_INTRA", false},
    {122 | 2048, "H264_HIGH_10_INTRA", false},
    {122, "H264_HIGH_10_422", false},
    {144, "H264_HIGH_10_444", false},
    {244, "H264_HIGH_444_PREDICTIVE", false},
    {244 | 2048, "H264_HIGH_444_INTRA", false},
    {44, "H264_CAVLC_444", false},
};

/* Largest picture side the SPS reader reports; anything larger (or 0) is
 * not a picture any MediaCodec decoder takes and is read as a damaged SPS. */
constexpr uint64_t kMaxSpsSide = 16384;

const uint8_t kStartCode[4] = {0, 0, 0, 1};

void set_choice(MediaCodecChoice *mcc, const char *mime, int profile, int level)
{
    snprintf(mcc->mime_type, sizeof(mcc->mime_type), "%s", mime);
    mcc->profile = profile;
    mcc->level = level;
}

bool gate_h264(const char *fn, const AVCodecParameters *par, MediaCodecChoice *mcc)
{
    for (const H264Profile &p : kH264Profiles) {
        if (p.profile != par->profile)
            continue;
        if (!p.enabled) {
            ALOGW("%s: MediaCodec: %s: disabled\n", fn, p.name);
            return false;
        }
        ALOGI("%s: MediaCodec: %s: enabled\n", fn, p.name);
        set_choice(mcc, "video/avc", par->profile, par->level);
        return true;
    }
    ALOGW("%s: MediaCodec: (%d) unknown profile: disabled\n", fn, par->profile);
    return false;
}

uint32_t read_be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | (uint32_t)p[1];
}

/* Appends a start code and the unit; false when out cannot hold them. */
bool put_unit(uint8_t *out, size_t out_size, size_t *written, const uint8_t *unit, size_t len)
{
    if (!out || out_size < *written || out_size - *written < sizeof(kStartCode) + len)
        return false;
    memcpy(out + *written, kStartCode, sizeof(kStartCode));
    memcpy(out + *written + sizeof(kStartCode), unit, len);
    *written += sizeof(kStartCode) + len;
    return true;
}

/* The texts a record's unit list logs: a length cut by the end, a unit
 * past the end, an output too small. The avcC texts carry the bytes left. */
struct UnitTexts {
    const char *cut;
    const char *past_end;
    const char *overflow;
    bool with_left;
};

const UnitTexts kAvccTexts = {"SPS is too small %u", "SPS size does not match NAL specified size %u",
                              "Output SPS/PPS buffer too small", true};
const UnitTexts kHvccTexts = {"Input Metadata too small", "NAL unit size does not match Input Metadata size",
                              "Output buffer too small", false};

void log_unit_error(const UnitTexts &t, const char *text, size_t left)
{
    if (t.with_left)
        __android_log_print(ANDROID_LOG_ERROR, TAG, text, (unsigned)left);
    else
        __android_log_write(ANDROID_LOG_ERROR, TAG, text);
}

/* Copies count {16-bit length, unit} entries from *p (of *left bytes) to
 * out as start-code units; false (logged) when one does not fit. */
bool copy_units(const uint8_t **p, size_t *left, uint32_t count, uint8_t *out, size_t out_size, size_t *written,
                const UnitTexts &t)
{
    for (uint32_t k = 0; k < count; k++) {
        if (*left <= 1) {
            log_unit_error(t, t.cut, *left);
            return false;
        }
        const size_t len = read_be16(*p);
        *p += 2;
        *left -= 2;
        if (*left < len) {
            log_unit_error(t, t.past_end, *left);
            return false;
        }
        if (!put_unit(out, out_size, written, *p, len)) {
            log_unit_error(t, t.overflow, *left);
            return false;
        }
        *p += len;
        *left -= len;
    }
    return true;
}

/* The four-byte expandable size field of an MPEG-4 descriptor: seven bits
 * a byte, the high bit set on all but the last. */
uint8_t *put_descriptor_length(uint8_t *p, uint32_t v)
{
    *p++ = (uint8_t)(0x80 | ((v >> 21) & 0x7f));
    *p++ = (uint8_t)(0x80 | ((v >> 14) & 0x7f));
    *p++ = (uint8_t)(0x80 | ((v >> 7) & 0x7f));
    *p++ = (uint8_t)(v & 0x7f);
    return p;
}

uint8_t *put_be32(uint8_t *p, uint32_t v)
{
    *p++ = (uint8_t)(v >> 24);
    *p++ = (uint8_t)(v >> 16);
    *p++ = (uint8_t)(v >> 8);
    *p++ = (uint8_t)v;
    return p;
}

/* Bit reader over an H.264 RBSP in its escaped form: an emulation-
 * prevention byte 0x03 after two zero bytes is dropped. Past the end it
 * reads zero bits and notes that it ran out. */
class SpsBitReader {
public:
    SpsBitReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}

    uint32_t bits(int n)
    {
        uint32_t v = 0;
        for (int k = 0; k < n; k++)
            v = (v << 1) | bit();
        return v;
    }

    uint32_t ue()
    {
        int zeros = 0;
        while (zeros < 32 && bit() == 0)
            zeros++;
        if (zeros == 0)
            return 0;
        uint64_t v = ((uint64_t)1 << zeros) - 1 + bits64(zeros);
        return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    }

    bool overrun() const { return overrun_; }

private:
    uint32_t bit()
    {
        if (left_ == 0 && !load())
            return 0;
        left_--;
        return (cur_ >> left_) & 1;
    }

    uint64_t bits64(int n)
    {
        uint64_t v = 0;
        for (int k = 0; k < n; k++)
            v = (v << 1) | bit();
        return v;
    }

    bool load()
    {
        if (pos_ < len_ && zeros_ >= 2 && data_[pos_] == 3) {
            pos_++;
            zeros_ = 0;
        }
        if (pos_ >= len_) {
            overrun_ = true;
            return false;
        }
        cur_ = data_[pos_++];
        zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
        left_ = 8;
        return true;
    }

    const uint8_t *data_;
    size_t len_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint32_t cur_ = 0;
    int left_ = 0;
    bool overrun_ = false;
};

/* Offset of the next 00 00 01 at or after from, or -1. */
ptrdiff_t find_start_code(const uint8_t *data, size_t size, size_t from)
{
    for (size_t i = from; i + 3 <= size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return (ptrdiff_t)i;
    }
    return -1;
}

/* Bytes an overlay reads from one plane of rows rows of row_bytes each. */
uint64_t plane_end(uint64_t offset, uint64_t linesize, uint64_t rows, uint64_t row_bytes)
{
    return rows == 0 ? offset : offset + linesize * (rows - 1) + row_bytes;
}

bool before(const BufferedOutput &a, const BufferedOutput &b)
{
    return a.pts < b.pts;
}

}  // namespace

extern "C" {

bool amc_codec_gate(const char *func_name, const AVCodecParameters *par, const AmcGateOptions *opts,
                    MediaCodecChoice *mcc)
{
    const char *fn = func_name ? func_name : "";
    if (!par || !opts || !mcc)
        return false;
    switch (par->codec_id) {
    case AV_CODEC_ID_H264:
        if (!opts->avc && !opts->all) {
            ALOGE("%s: MediaCodec: AVC/H264 is disabled. codec_id:%d \n", fn, par->codec_id);
            return false;
        }
        return gate_h264(fn, par, mcc);
    case AV_CODEC_ID_HEVC:
        if (!opts->hevc && !opts->all) {
            ALOGE("%s: MediaCodec/HEVC is disabled. codec_id:%d \n", fn, par->codec_id);
            return false;
        }
        set_choice(mcc, "video/hevc", par->profile, par->level);
        return true;
    case AV_CODEC_ID_MPEG2VIDEO:
        if (!opts->mpeg2 && !opts->all) {
            ALOGE("%s: MediaCodec/MPEG2VIDEO is disabled. codec_id:%d \n", fn, par->codec_id);
            return false;
        }
        set_choice(mcc, "video/mpeg2", par->profile, par->level);
        return true;
    case AV_CODEC_ID_MPEG4:
        if (!opts->mpeg4 && !opts->all) {
            ALOGE("%s: MediaCodec/MPEG4 is disabled. codec_id:%d \n", fn, par->codec_id);
            return false;
        }
        if ((par->codec_tag & 0xFFFF) == 0x5844) { /* "DX..." */
            ALOGE("%s: divx is not supported \n", fn);
            return false;
        }
        set_choice(mcc, "video/mp4v-es", par->profile < 0 ? 0 : par->profile, par->level < 0 ? 1 : par->level);
        return true;
    default:
        ALOGE("%s:create: not H264 or H265/HEVC, codec_id:%d \n", fn, par->codec_id);
        return false;
    }
}

int convert_sps_pps(const uint8_t *buf, size_t buf_size, uint8_t *out, size_t out_size, size_t *out_len,
                    size_t *nal_size)
{
    if (out_len)
        *out_len = 0;
    if (!buf || buf_size <= 6) {
        ALOGE("Input Metadata too small");
        return -1;
    }
    if (nal_size)
        *nal_size = (size_t)(buf[4] & 3) + 1;
    const uint8_t *p = buf + 5;
    size_t left = buf_size - 5;
    size_t written = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (left == 0) {
            ALOGE("PPS too small after processing SPS/PPS %u", (unsigned)left);
            return -1;
        }
        unsigned count = *p++;
        left--;
        if (pass == 0)
            count &= 0x1f;
        if (!copy_units(&p, &left, count, out, out_size, &written, kAvccTexts))
            return -1;
    }
    if (out_len)
        *out_len = written;
    return 0;
}

int convert_hevc_nal_units(const uint8_t *buf, size_t buf_size, uint8_t *out, size_t out_size, size_t *out_len,
                           size_t *nal_size)
{
    if (out_len)
        *out_len = 0;
    if (!buf || buf_size <= 3 || (buf[0] == 0 && buf[1] == 0 && buf[2] <= 1))
        return -1;
    if (buf_size <= 22) {
        ALOGE("Input Metadata too small");
        return -1;
    }
    if (nal_size)
        *nal_size = (size_t)(buf[21] & 3) + 1;
    unsigned arrays = buf[22];
    const uint8_t *p = buf + 23;
    size_t left = buf_size - 23;
    size_t written = 0;
    for (unsigned a = 0; a < arrays; a++) {
        if (left <= 2) {
            ALOGE("Input Metadata too small");
            return -1;
        }
        uint32_t count = read_be16(p + 1);
        p += 3;
        left -= 3;
        if (!copy_units(&p, &left, count, out, out_size, &written, kHvccTexts))
            return -1;
    }
    if (out_len)
        *out_len = written;
    return 0;
}

void convert_h264_stream_to_start_codes(uint8_t *buf, size_t len, size_t nal_size, H264ConvertState *state)
{
    if ((nal_size != 3 && nal_size != 4) || !buf || !state)
        return;
    while (len > 0) {
        if (state->nal_pos < nal_size) {
            while (state->nal_pos < nal_size && len > 0) {
                state->nal_len = (int32_t)(((uint32_t)state->nal_len << 8) | *buf);
                *buf++ = 0;
                len--;
                state->nal_pos++;
            }
            if (state->nal_pos < nal_size)
                return; /* the prefix goes on in the next part */
            buf[-1] = 1;
        }
        if (state->nal_len < 0)
            return;
        if ((size_t)state->nal_len > len) {
            state->nal_len -= (int32_t)len;
            return;
        }
        buf += state->nal_len;
        len -= (size_t)state->nal_len;
        state->nal_len = 0;
        state->nal_pos = 0;
    }
}

uint8_t *amc_mpeg4_es_descriptor(const uint8_t *extradata, size_t extradata_size, int64_t bit_rate,
                                 size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    /* The largest size field holds 28 bits. */
    if ((!extradata && extradata_size > 0) || extradata_size > 0x0FFFFFFFu - 32)
        return nullptr;
    const uint32_t e = (uint32_t)extradata_size;
    const size_t total = extradata_size + 37;
    uint8_t *out = (uint8_t *)av_mallocz(total);
    if (!out)
        return nullptr;
    const uint32_t rate = (uint32_t)(uint64_t)bit_rate;
    uint8_t *p = out;
    *p++ = 0x03; /* ES descriptor */
    p = put_descriptor_length(p, e + 32);
    *p++ = 0x00;
    *p++ = 0x01; /* ES id 1 */
    *p++ = 0x00;
    *p++ = 0x04; /* decoder configuration */
    p = put_descriptor_length(p, e + 24);
    *p++ = 0x20; /* MPEG-4 visual */
    *p++ = 0x11; /* visual stream */
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x00;
    p = put_be32(p, rate);
    p = put_be32(p, rate);
    *p++ = 0x05; /* decoder-specific information */
    p = put_descriptor_length(p, e);
    if (extradata_size)
        memcpy(p, extradata, extradata_size);
    p += extradata_size;
    *p++ = 0x06; /* SL configuration */
    p = put_descriptor_length(p, 1);
    *p++ = 0x02;
    if (out_len)
        *out_len = total;
    return out;
}

void parse_h264_sps(const uint8_t *data, size_t len, int *level, int *profile, bool *interlaced, int *ref_frames,
                    int *width, int *height)
{
    if (!data)
        return;
    SpsBitReader br(data, len);
    const uint32_t profile_idc = br.bits(8);
    br.bits(4); /* constraint_set0..3 */
    br.bits(4); /* the rest of the constraint and reserved bits */
    const uint32_t level_idc = br.bits(8);
    br.ue(); /* seq_parameter_set_id */
    switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 122: case 244:
        if (br.ue() == 3) /* chroma_format_idc */
            br.bits(1); /* separate_colour_plane */
        br.ue(); /* bit_depth_luma_minus8 */
        br.ue(); /* bit_depth_chroma_minus8 */
        br.bits(1); /* qpprime_y_zero_transform_bypass */
        br.bits(1); /* seq_scaling_matrix_present (lists not read) */
        break;
    default:
        break;
    }
    br.ue(); /* log2_max_frame_num_minus4 */
    if (br.ue() == 0) /* pic_order_cnt_type */
        br.ue(); /* log2_max_pic_order_cnt_lsb_minus4 */
    const uint32_t refs = br.ue();
    br.bits(1); /* gaps_in_frame_num_allowed */
    const uint64_t w = ((uint64_t)br.ue() + 1) * 16;
    const uint64_t h = ((uint64_t)br.ue() + 1) * 16;
    /* A size read from bits past the end, or beyond any real picture, is
     * not reported. */
    const bool size_ok = !br.overrun() && w <= kMaxSpsSide && h <= kMaxSpsSide;
    const uint32_t frame_mbs_only = br.bits(1);
    if (!frame_mbs_only)
        br.bits(1); /* mb_adaptive_frame_field */
    br.bits(1); /* direct_8x8_inference */
    if (br.bits(1)) { /* frame_cropping */
        br.ue();
        br.ue();
        br.ue();
        br.ue();
    }
    if (level)
        *level = (int)level_idc;
    if (profile)
        *profile = (int)profile_idc;
    if (interlaced)
        *interlaced = !frame_mbs_only;
    if (ref_frames)
        *ref_frames = refs > INT32_MAX ? INT32_MAX : (int)refs;
    if (size_ok) {
        if (width)
            *width = (int)w;
        if (height)
            *height = (int)h;
    }
}

size_t h264_parameter_set_length(const uint8_t *data, size_t size)
{
    if (!data)
        return 0;
    size_t pos;
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1)
        pos = 0;
    else if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1)
        pos = 1;
    else
        return 0; /* not start-code data */
    bool seen_sps = false, seen_pps = false;
    for (;;) {
        const size_t header = pos + 3;
        if (header >= size)
            return 0;
        const int type = data[header] & 0x1F;
        if (type == 7) {
            seen_sps = true;
        } else if (type == 8) {
            seen_pps = true;
        } else if ((type == 6 && !seen_pps) || type == 9 || type == 13 || type == 15) {
            /* passed over */
        } else if (seen_sps) {
            size_t end = pos;
            while (end > 0 && data[end - 1] == 0)
                end--;
            return end;
        }
        const ptrdiff_t next = find_start_code(data, size, header + 1);
        if (next < 0)
            return 0;
        pos = (size_t)next;
    }
}

void amc_scan_h264_units(const uint8_t *data, size_t size, char sender_text[AMC_SENDER_TEXT_SIZE], int *width,
                         int *height)
{
    if (!data || size <= 4)
        return;
    size_t i = 0;
    while (i + 5 <= size) {
        const int type = data[i] & 0x1F;
        if (type == 6 && data[i + 1] == 243 && sender_text) {
            size_t n = data[i + 2];
            if (n > size - (i + 3))
                n = size - (i + 3);
            if (n > AMC_SENDER_TEXT_SIZE - 1)
                n = AMC_SENDER_TEXT_SIZE - 1;
            memset(sender_text, 0, AMC_SENDER_TEXT_SIZE);
            for (size_t k = 0; k < n && data[i + 3 + k] != 0; k++)
                sender_text[k] = (char)data[i + 3 + k];
        } else if (type == 7 && (data[i + 2] != 0 || data[i + 3] != 0)) {
            int level = 0, profile = 0, refs = 0;
            bool interlaced = false;
            size_t n = size - (i + 1);
            if (n > 17)
                n = 17;
            parse_h264_sps(data + i + 1, n, &level, &profile, &interlaced, &refs, width, height);
        }
        const ptrdiff_t next = find_start_code(data, size, i);
        if (next < 0)
            break;
        i = (size_t)next + 3;
    }
}

int amc_color_format_to_pixel_format(int color_format)
{
    switch ((uint32_t)color_format) {
    case 19:
    case 0x7FA30C06:
    case 0:
        return 0;
    case 21:
    case 0x7FA30C00:
    case 0x7FA30C04:
    case 0x7FA30C03:
    case 0x7F000100:
    case 0x7F000001:
    case 261:
        return 24;
    default:
        av_log(NULL, AV_LOG_ERROR, "amc: unknown output color format 0x%x (%d)\n", (unsigned)color_format,
               color_format);
        return -1;
    }
}

int amc_buffer_planes(int pixel_format, uint8_t *buf, size_t buf_size, int stride, int slice_height, int width,
                      int height, uint8_t *data[3], int linesize[3])
{
    if (!buf || buf_size == 0 || width <= 0 || height <= 0 || !data || !linesize)
        return -1;
    const uint64_t s = (uint64_t)(stride < width ? width : stride);
    const uint64_t h = (uint64_t)(slice_height < height ? height : slice_height);
    const uint64_t luma = s * h;
    const uint64_t chroma_rows = ((uint64_t)height + 1) / 2;
    const uint64_t chroma_width = ((uint64_t)width + 1) / 2;
    uint64_t need;
    uint64_t off1 = luma, off2 = 0;
    if (pixel_format == 24) {
        need = plane_end(off1, s, chroma_rows, chroma_width * 2);
    } else {
        off2 = luma * 5 / 4;
        need = plane_end(off1, s / 2, chroma_rows, chroma_width);
        const uint64_t end2 = plane_end(off2, s / 2, chroma_rows, chroma_width);
        if (end2 > need)
            need = end2;
    }
    const uint64_t luma_end = plane_end(0, s, (uint64_t)height, (uint64_t)width);
    if (luma_end > need)
        need = luma_end;
    if (need > buf_size || s > INT32_MAX)
        return -1;
    data[0] = buf;
    data[1] = buf + off1;
    linesize[0] = (int)s;
    if (pixel_format == 24) {
        linesize[1] = (int)s;
        data[2] = nullptr;
        linesize[2] = 0;
    } else {
        linesize[1] = (int)(s / 2);
        data[2] = buf + off2;
        linesize[2] = (int)(s / 2);
    }
    return 0;
}

void amc_sort_buffered_output(BufferedOutput *entries, int count)
{
    if (!entries)
        return;
    for (int i = 0; i < count; i++) {
        for (int j = i + 1; j < count; j++) {
            if (before(entries[i], entries[j])) {
                BufferedOutput t = entries[i];
                entries[i] = entries[j];
                entries[j] = t;
            }
        }
    }
}

int amc_reorder_step(BufferedOutput *entries, int n, int *fill, const BufferedOutput *incoming,
                     BufferedOutput *out)
{
    if (!incoming || !out)
        return -1;
    if (!entries || !fill || n <= 0) {
        *out = *incoming; /* nothing to reorder with */
        return 1;
    }
    if (*fill < 0)
        *fill = 0;
    if (*fill < n) {
        entries[*fill] = *incoming;
        *fill += 1;
        amc_sort_buffered_output(entries, *fill);
        return 0;
    }
    const double p = incoming->pts;
    if (entries[n - 1].pts > p) {
        *out = *incoming;
        return 1;
    }
    for (int k = n - 1; k >= 0; k--) {
        if (entries[k].pts < p) {
            *out = entries[k];
            entries[k] = *incoming;
            amc_sort_buffered_output(entries, n);
            return 1;
        }
    }
    return -1;
}

}  // extern "C"
