// Fuzz target: the demuxers of the library's FFmpeg build on input read
// through custom I/O from the fuzz data. The first byte picks the demuxer
// (0: probe, else the demuxers of the build in order) and whether to seek
// back to the start after a few packets; the rest is the input. At most kMaxPackets packets are
// read and reading stops after kMaxErrors failed reads. No URL is opened:
// demuxers that open further inputs (playlists, segments, data references)
// are refused by the I/O callback, so nothing reaches the network or the
// file system.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace
{

constexpr int kMaxPackets = 512;
constexpr int kMaxErrors = 16;
constexpr int kIoBufferSize = 4096;

struct Input
{
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int readInput(void* opaque, uint8_t* buf, int buf_size)
{
    Input* in = static_cast<Input*>(opaque);
    size_t left = in->size - in->pos;
    if (left == 0)
        return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(buf_size));
    memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

int64_t seekInput(void* opaque, int64_t offset, int whence)
{
    Input* in = static_cast<Input*>(opaque);
    int64_t base;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return static_cast<int64_t>(in->size);
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(in->pos); break;
    case SEEK_END: base = static_cast<int64_t>(in->size); break;
    default: return AVERROR(EINVAL);
    }
    if (offset > static_cast<int64_t>(in->size) - base || base + offset < 0)
        return AVERROR(EINVAL);
    in->pos = static_cast<size_t>(base + offset);
    return base + offset;
}

int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

const AVInputFormat* pickDemuxer(unsigned choice)
{
    if (choice == 0)
        return nullptr;
    const AVInputFormat* fmt = nullptr;
    void* it = nullptr;
    unsigned n = 0;
    while (av_demuxer_iterate(&it))
        n++;
    choice = (choice - 1) % n;
    it = nullptr;
    for (unsigned i = 0; i <= choice; i++)
        fmt = av_demuxer_iterate(&it);
    return fmt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    av_log_set_level(AV_LOG_QUIET);
    const unsigned choice = data[0] & 0x7f;
    const bool seekBack = data[0] & 0x80;
    Input in{data + 1, size - 1, 0};

    uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    AVIOContext* pb = avio_alloc_context(ioBuffer, kIoBufferSize, 0, &in, readInput, nullptr, seekInput);
    AVFormatContext* fc = avformat_alloc_context();
    if (!pb || !fc)
        abort();
    fc->pb = pb;
    fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    fc->io_open = refuseOpen;

    const AVInputFormat* fmt = pickDemuxer(choice);
    if (avformat_open_input(&fc, "", const_cast<AVInputFormat*>(fmt), nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        int errors = 0;
        for (int i = 0; i < kMaxPackets && errors < kMaxErrors; i++) {
            int ret = av_read_frame(fc, pkt);
            if (ret == AVERROR_EOF)
                break;
            if (ret < 0) {
                errors++;
                continue;
            }
            av_packet_unref(pkt);
            if (seekBack && i == 8)
                av_seek_frame(fc, -1, 0, AVSEEK_FLAG_BACKWARD);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fc);
    } else {
        fc = nullptr;  // freed by the failed open
    }
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return 0;
}
