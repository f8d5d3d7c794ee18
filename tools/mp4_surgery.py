#!/usr/bin/env python3
"""Rewrites sample sizes inside an MP4 file, for hostile test fixtures.

  mp4_surgery.py stsz IN OUT SAMPLE SIZE
      sets the size of sample SAMPLE (0-based) of the first track's sample
      size box (stsz) to SIZE
  mp4_surgery.py trun IN OUT RUN SIZE
      sets every sample size of track fragment run RUN (0-based, in file
      order) to SIZE; the run must carry per-sample sizes

  mp4_surgery.py drop-mfra IN OUT
      copies IN without its last top-level box, which must be an mfra
  mp4_surgery.py avcc IN OUT
      appends a copy of the avcC box of the first avc1 sample entry to that
      entry (a second avcC); the enclosing boxes grow and chunk offsets
      (stco) behind the insertion move with it

stsz and trun change only the size fields: the file keeps its length and
every other byte. Sizes may be given in hex (0x...).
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


def path_to(data, kind, start, end, path):
    """Box path [(box start, box end), ...] from the top to the first box of
    type kind, descending into containers and sample descriptions."""
    for k, payload, box_end in boxes(data, start, end):
        here = path + [(payload - 8, box_end)]
        if k == kind:
            return here
        inner = None
        if k in CONTAINERS:
            inner = path_to(data, kind, payload, box_end, here)
        elif k == b'stsd':
            inner = path_to(data, kind, payload + 8, box_end, here)
        elif k == b'avc1':
            inner = path_to(data, kind, payload + 78, box_end, here)
        if inner:
            return inner
    return None


def add_avcc(data):
    avcc = path_to(data, b'avcC', 0, len(data), [])
    if not avcc or len(avcc) < 2:
        raise SystemExit('no avcC in an avc1 sample entry')
    start, end = avcc[-1]
    copy = bytes(data[start:end])
    insert_at = avcc[-2][1]  # end of the avc1 entry
    for payload, _ in find_all(data, b'stco'):
        count = struct.unpack_from('>I', data, payload + 4)[0]
        for i in range(count):
            at = payload + 8 + 4 * i
            off = struct.unpack_from('>I', data, at)[0]
            if off >= insert_at:
                struct.pack_into('>I', data, at, off + len(copy))
    for box_start, _ in avcc[:-1]:
        size = struct.unpack_from('>I', data, box_start)[0]
        struct.pack_into('>I', data, box_start, size + len(copy))
    data[insert_at:insert_at] = copy


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ('avcc', 'drop-mfra'):
        with open(sys.argv[2], 'rb') as f:
            data = bytearray(f.read())
        if sys.argv[1] == 'avcc':
            add_avcc(data)
        else:
            last = list(boxes(data, 0, len(data)))[-1]
            if last[0] != b'mfra':
                raise SystemExit('the last box is no mfra')
            del data[last[1] - 8:]
        with open(sys.argv[3], 'wb') as f:
            f.write(data)
        return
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
