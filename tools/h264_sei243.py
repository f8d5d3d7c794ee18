#!/usr/bin/env python3
"""Puts a sender-text SEI in front of every key picture of raw H.264.

  h264_sei243.py IN OUT PREFIX

IN is Annex B H.264 (start codes). Before the first slice NAL unit of each
IDR picture (type 5) it inserts an SEI NAL unit (type 6) whose payload type
is 243 and whose payload is the ASCII text PREFIX followed by a four-digit
counter that starts at 1 ("quor-0001", "quor-0002", ...):

  00 00 00 01  06  F3  <text length>  <text>  80

Everything else is copied unchanged.
"""
import sys


def nal_units(data):
    """Yields (start, end) of each unit including its start code."""
    starts = []
    i = data.find(b'\x00\x00\x01')
    while i >= 0:
        begin = i - 1 if i > 0 and data[i - 1] == 0 else i
        starts.append(begin)
        i = data.find(b'\x00\x00\x01', i + 3)
    for k, begin in enumerate(starts):
        yield begin, starts[k + 1] if k + 1 < len(starts) else len(data)


def header_offset(data, begin):
    return begin + (4 if data[begin + 2] == 0 else 3)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    src, dest, prefix = sys.argv[1:]
    data = open(src, 'rb').read()
    out = bytearray()
    count = 0
    prev_type = None
    for begin, end in nal_units(data):
        kind = data[header_offset(data, begin)] & 0x1F
        if kind == 5 and prev_type != 5:
            count += 1
            text = ('%s%04d' % (prefix, count)).encode('ascii')
            if len(text) > 255 or b'\x00' in text:
                raise SystemExit('text too long')
            out += b'\x00\x00\x00\x01\x06\xf3' + bytes([len(text)]) + text + b'\x80'
        out += data[begin:end]
        prev_type = kind
    if count == 0:
        raise SystemExit('no IDR picture in %s' % src)
    open(dest, 'wb').write(out)


if __name__ == '__main__':
    main()
