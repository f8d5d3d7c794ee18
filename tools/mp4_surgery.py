#!/usr/bin/env python3
"""Rewrites sample sizes inside an MP4 file, for hostile test fixtures.

  mp4_surgery.py stsz IN OUT SAMPLE SIZE
      sets the size of sample SAMPLE (0-based) of the first track's sample
      size box (stsz) to SIZE
  mp4_surgery.py trun IN OUT RUN SIZE
      sets every sample size of track fragment run RUN (0-based, in file
      order) to SIZE; the run must carry per-sample sizes

Only the size fields change: the file keeps its length and every other
byte. Sizes may be given in hex (0x...).
"""
import struct
import sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'moof', b'traf'}


def boxes(data, start, end):
    """Yields (type, payload offset, box end) of the boxes in data[start:end]."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack_from('>I4s', data, pos)
        header = 8
        if size == 1:
            size = struct.unpack_from('>Q', data, pos + 8)[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise SystemExit('bad box %r at %d' % (kind, pos))
        yield kind, pos + header, pos + size
        pos += size


def find_all(data, kind, start=0, end=None):
    end = len(data) if end is None else end
    for k, payload, box_end in boxes(data, start, end):
        if k == kind:
            yield payload, box_end
        if k in CONTAINERS:
            yield from find_all(data, kind, payload, box_end)


def set_stsz(data, sample, size):
    payload, _ = next(find_all(data, b'stsz'))
    fixed, count = struct.unpack_from('>II', data, payload + 4)
    if fixed != 0 or sample >= count:
        raise SystemExit('stsz has a fixed size or fewer than %d samples' % (sample + 1))
    struct.pack_into('>I', data, payload + 12 + 4 * sample, size)


def set_trun(data, run, size):
    runs = list(find_all(data, b'trun'))
    if run >= len(runs):
        raise SystemExit('only %d track fragment runs' % len(runs))
    payload, _ = runs[run]
    flags = struct.unpack_from('>I', data, payload)[0] & 0xFFFFFF
    count = struct.unpack_from('>I', data, payload + 4)[0]
    if not flags & 0x200:
        raise SystemExit('run %d has no per-sample sizes' % run)
    pos = payload + 8
    pos += 4 if flags & 0x1 else 0      # data offset
    pos += 4 if flags & 0x4 else 0      # first sample flags
    per_sample = 4 * bin(flags & 0xF00).count('1')
    size_at = 4 if flags & 0x100 else 0  # duration comes first
    for i in range(count):
        struct.pack_into('>I', data, pos + i * per_sample + size_at, size)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ('stsz', 'trun'):
        raise SystemExit(__doc__)
    cmd, src, dst, index, size = sys.argv[1:]
    with open(src, 'rb') as f:
        data = bytearray(f.read())
    (set_stsz if cmd == 'stsz' else set_trun)(data, int(index, 0), int(size, 0))
    with open(dst, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()
