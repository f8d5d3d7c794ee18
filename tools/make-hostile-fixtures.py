#!/usr/bin/env python3
"""Bad media files made from the generated fixtures, byte for byte the same
on every run (fixed offsets, a fixed pseudo-random sequence).
  make-hostile-fixtures.py FIXTURE_DIR   (writes FIXTURE_DIR/hostile/)

  huge_video_sample.mp4  av.mp4 with the 11th video sample's size in the
                         sample-size table set to 0x10000000
  bitflip.mp4            av.mp4 with every 509th byte between 40 % and 70 %
                         of the file (all in the media data) inverted
  moov_cut.mp4           av.mp4 cut in the middle of its moov box
  flv_tag_size.flv       av.flv with the data size of its 40th tag set to
                         0xffffff
  ts_pids.ts             av.ts with every 5th TS packet from the 200th on
                         moved to an unknown PID
  adts_junk.aac          audio.aac with 4 KiB of pseudo-random bytes written
                         over the middle
  mp3_junk.mp3           audio.mp3 likewise
  flac_junk.flac         mono48k.flac likewise
  flac_no_frames.flac    mono48k.flac's header and metadata blocks only
  garbage.bin            64 KiB of pseudo-random bytes
  empty.mp4              no bytes at all
"""
import os
import struct
import sys


def prandom(n, seed=0x6d6f7276):
    """n bytes of a 32-bit linear congruential sequence."""
    out = bytearray(n)
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def boxes(buf, start, end):
    i = start
    while i + 8 <= end:
        size, typ = struct.unpack('>I4s', buf[i:i + 8])
        if size < 8:
            return
        yield i, size, typ
        i += size


def find_box(buf, start, end, path):
    for off, size, typ in boxes(buf, start, end):
        if typ == path[0]:
            if len(path) == 1:
                return off, size
            found = find_box(buf, off + 8, off + size, path[1:])
            if found:
                return found
    return None


def video_stsz(buf):
    moov = find_box(buf, 0, len(buf), [b'moov'])
    for off, size, typ in boxes(buf, moov[0] + 8, moov[0] + moov[1]):
        if typ != b'trak':
            continue
        hdlr = find_box(buf, off + 8, off + size, [b'mdia', b'hdlr'])
        if hdlr and buf[hdlr[0] + 16:hdlr[0] + 20] == b'vide':
            return find_box(buf, off + 8, off + size, [b'mdia', b'minf', b'stbl', b'stsz'])
    raise SystemExit('no video sample-size table')


def huge_video_sample(src):
    data = bytearray(src)
    off, _ = video_stsz(data)
    pos = off + 8 + 12 + 4 * 10  # version/flags, sample size, count; entry 10
    data[pos:pos + 4] = struct.pack('>I', 0x10000000)
    return data


def bitflip(src):
    data = bytearray(src)
    for i in range(len(data) * 40 // 100, len(data) * 70 // 100, 509):
        data[i] ^= 0xFF
    return data


def moov_cut(src):
    off, size = find_box(src, 0, len(src), [b'moov'])
    return src[:off + size // 2]


def flv_tag_size(src):
    data = bytearray(src)
    pos = 9 + 4  # header, first previous-tag size
    for _ in range(39):
        size = int.from_bytes(data[pos + 1:pos + 4], 'big')
        pos += 11 + size + 4
    data[pos + 1:pos + 4] = b'\xff\xff\xff'
    return data


def ts_pids(src):
    data = bytearray(src)
    for n in range(200, len(data) // 188, 5):
        p = n * 188
        if data[p] == 0x47:
            data[p + 1] = (data[p + 1] & 0xE0) | 0x1F
            data[p + 2] = 0xEE
    return data


def junk_middle(src):
    data = bytearray(src)
    mid = len(data) // 2
    data[mid:mid + 4096] = prandom(4096)
    return data[:len(src)]


def flac_no_frames(src):
    pos = 4  # "fLaC"
    while True:
        head = src[pos]
        size = int.from_bytes(src[pos + 1:pos + 4], 'big')
        pos += 4 + size
        if head & 0x80:
            return src[:pos]


def main():
    if len(sys.argv) != 2:
        raise SystemExit('usage: make-hostile-fixtures.py FIXTURE_DIR')
    base = sys.argv[1]
    out = os.path.join(base, 'hostile')
    os.makedirs(out, exist_ok=True)

    def read(name):
        with open(os.path.join(base, name), 'rb') as f:
            return f.read()

    made = {
        'huge_video_sample.mp4': huge_video_sample(read('av.mp4')),
        'bitflip.mp4': bitflip(read('av.mp4')),
        'moov_cut.mp4': moov_cut(read('av.mp4')),
        'flv_tag_size.flv': flv_tag_size(read('av.flv')),
        'ts_pids.ts': ts_pids(read('av.ts')),
        'adts_junk.aac': junk_middle(read('audio.aac')),
        'mp3_junk.mp3': junk_middle(read('audio.mp3')),
        'flac_junk.flac': junk_middle(read('mono48k.flac')),
        'flac_no_frames.flac': flac_no_frames(read('mono48k.flac')),
        'garbage.bin': prandom(65536, seed=12345),
        'empty.mp4': b'',
    }
    for name, data in made.items():
        tmp = os.path.join(out, '.' + name + '.tmp')
        with open(tmp, 'wb') as f:
            f.write(data)
        os.replace(tmp, os.path.join(out, name))


if __name__ == '__main__':
    main()
