#!/usr/bin/env python3
"""Writes a Java source without some of its members, for the load tests.

    make_variant.py SRC OUT NAME...

Every declaration of a member called NAME (a field, an abstract or native
method, or a method with its body) is left out, and so is every one-line
member that calls it.
"""
import re
import sys


def main():
    src, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    pattern = re.compile(r'\b(%s)\s*\(' % '|'.join(map(re.escape, names)))
    lines = open(src, encoding='utf-8').read().split('\n')
    kept, i, dropped = [], 0, 0
    while i < len(lines):
        if not pattern.search(lines[i]):
            kept.append(lines[i])
            i += 1
            continue
        # Drop the whole declaration: up to its ';' or the end of its body.
        depth, opened = 0, False
        while i < len(lines):
            line = lines[i]
            depth += line.count('{') - line.count('}')
            opened = opened or '{' in line
            i += 1
            if (opened and depth <= 0) or (not opened and line.rstrip().endswith(';')):
                break
        dropped += 1
    if not dropped:
        sys.exit('make_variant: %s declares none of %s' % (src, ' '.join(names)))
    with open(out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(kept))


if __name__ == '__main__':
    main()
