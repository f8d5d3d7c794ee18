/*
 * Byte-level work of the MediaCodec decoder nodes, free of any codec or
 * JNI state so it can be checked on its own: the codec gate (which streams
 * may go to MediaCodec, under which MIME type, profile and level), codec
 * data for "csd-0" (avcC and hvcC records to start codes, the MPEG-4
 * elementary-stream descriptor), the in-place length-prefix to start-code
 * conversion of packets, H.264 sequence-parameter-set reading and the scan
 * for the sender text of SEI payload type 243, the output colour-format
 * table and plane layout of the buffer node, and the reorder of output
 * buffers by presentation time.
 *
 * Nothing here locks or allocates behind the caller's back except where a
 * function says it returns a buffer to free.
 */
#ifndef MORVU_ANDROID_AMC_CODEC_DATA_H
#define MORVU_ANDROID_AMC_CODEC_DATA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "android/mediacodec/sdl_amediacodec.h"
#include "android/pipeline/ffpipeline_android.h"

struct AVCodecParameters;

#ifdef __cplusplus
extern "C" {
#endif

/* The player options the gate reads. */
typedef struct AmcGateOptions {
    int avc;   /* "mediacodec" / "mediacodec-avc" (0, 1 or 2) */
    int hevc;  /* "mediacodec-hevc" */
    int mpeg2; /* "mediacodec-mpeg2" */
    int mpeg4; /* "mediacodec-mpeg4" */
    int all;   /* "mediacodec-all-videos" */
} AmcGateOptions;

/* Whether the stream may go to MediaCodec; fills mime_type, profile and
 * level of mcc when it may (the codec name is left alone). func_name is
 * the creating operation, the first "%s" of every message. */
bool amc_codec_gate(const char *func_name, const struct AVCodecParameters *par, const AmcGateOptions *opts,
                    MediaCodecChoice *mcc);

/* avcC record to start-code SPS and PPS. 0 or -1; *out_len = bytes written;
 * *nal_size (when not null) = the record's NAL length size (1..4). */
int convert_sps_pps(const uint8_t *buf, size_t buf_size, uint8_t *out, size_t out_size, size_t *out_len,
                    size_t *nal_size);

/* hvcC record to start-code parameter sets, same contract. A record
 * already in start-code form gives -1 without a message. */
int convert_hevc_nal_units(const uint8_t *buf, size_t buf_size, uint8_t *out, size_t out_size, size_t *out_len,
                           size_t *nal_size);

/* State of the in-place conversion across the parts of one packet; zero it
 * before each packet. */
typedef struct H264ConvertState {
    int32_t nal_len; /* bytes of the current unit still to skip */
    uint32_t nal_pos; /* length-prefix bytes read so far */
} H264ConvertState;

/* Length prefixes (3 or 4 bytes; other sizes are left alone) to start
 * codes, in place. */
void convert_h264_stream_to_start_codes(uint8_t *buf, size_t len, size_t nal_size, H264ConvertState *state);

/* The MPEG-4 part 2 elementary-stream descriptor around the stream's
 * extradata ("csd-0"). Returns a zero-initialised buffer of *out_len bytes
 * (free with av_free), or null when it cannot be made. */
uint8_t *amc_mpeg4_es_descriptor(const uint8_t *extradata, size_t extradata_size, int64_t bit_rate,
                                 size_t *out_len);

/* H.264 sequence parameter set, from the byte after the NAL header. Reads
 * nothing past len. Every output pointer may be null. width and height are
 * the coded size in macroblocks times 16 (no cropping); they are left as
 * they are when the size fields do not lie wholly inside the data or give
 * a side above 16384 (a damaged set). */
void parse_h264_sps(const uint8_t *data, size_t len, int *level, int *profile, bool *interlaced, int *ref_frames,
                    int *width, int *height);

/* Length of the parameter sets that lead a start-code packet (up to the
 * start code of the first other unit, its leading zero bytes not counted),
 * or 0: no SPS before that unit, no such unit, or no start code at the
 * head of the data. */
size_t h264_parameter_set_length(const uint8_t *data, size_t size);

#define AMC_SENDER_TEXT_SIZE 512

/* Scans a start-code packet: a type-243 SEI sets sender_text (always
 * zero-terminated, the rest of the buffer cleared), an SPS sets *width and
 * *height (left as they are without one, or with a damaged one, see
 * parse_h264_sps). Reads nothing past size: a text or SPS cut by the end of
 * the packet gives only the bytes present. Any pointer but data may be null. */
void amc_scan_h264_units(const uint8_t *data, size_t size, char sender_text[AMC_SENDER_TEXT_SIZE], int *width,
                         int *height);

/* MediaCodec output colour format to the buffer node's pixel format
 * (0 planar, 24 semi-planar), -1 when unknown (logged). */
int amc_color_format_to_pixel_format(int color_format);

/* Plane layout of an output buffer of buf_size bytes: pixel format 24 has
 * two planes (data[2] null, linesize[2] 0), anything else three. A stride
 * or slice height below the picture's width or height takes that value.
 * 0 on success; -1 when the buffer is missing or empty, the picture has no
 * size, or the buffer is smaller than the samples of the picture its
 * planes describe (data and linesize untouched). */
int amc_buffer_planes(int pixel_format, uint8_t *buf, size_t buf_size, int stride, int slice_height, int width,
                      int height, uint8_t *data[3], int linesize[3]);

/* One held output buffer of the reorder. */
typedef struct BufferedOutput {
    int32_t buffer_index;
    int32_t acodec_serial;
    SDL_AMediaCodecBufferInfo buffer_info;
    double pts;
} BufferedOutput;

/* Sorts entries by pts, largest first (NaN entries stay where they are). */
void amc_sort_buffered_output(BufferedOutput *entries, int count);

/* One reorder step with capacity n and fill *fill (entries sorted). The new
 * buffer is `incoming` (the caller sets its serial and pts). Returns 1 with
 * *out = the buffer to make a picture from, 0 when the new buffer is held
 * (no picture), -1 when the new buffer is to be released unrendered (no
 * entry is older: equal pts or NaN; the caller skips the release for a fake
 * frame). With n <= 0 nothing is held: 1 with *out = incoming. */
int amc_reorder_step(BufferedOutput *entries, int n, int *fill, const BufferedOutput *incoming,
                     BufferedOutput *out);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_AMC_CODEC_DATA_H */
