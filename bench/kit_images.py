#!/usr/bin/env python3
"""Timed harness: the benchmark kit's image check on one core.

Three 1280x720 8-bit RGBA PNGs, every row Paeth-filtered, with a few changed
pixels; the kit's decoder and pairwise comparison (tools/run_v6.py, which the
validator calls the same way) over the three pairs, as the runner and as the
validator run it. Images are made once under $QFH_BENCH_KIT_IMAGES
(default /tmp/qfh-bench-kit-images).

    python3 bench/kit_images.py [rounds]
"""

import os
import statistics
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "payloads", "kit", "tools"))
import run_v6  # noqa: E402

WIDTH, HEIGHT = 1280, 720


def paeth_filter(row, prev):
    out = bytearray(len(row))
    for i in range(len(row)):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        predicted = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out[i] = (row[i] - predicted) & 255
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def make_image(path, changed):
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            row += bytes(((x * 3 + y) & 255, (y * 5 + x // 2) & 255, (x ^ y) & 255, 255))
        rows.append(row)
    for i in range(changed):
        rows[0][i * 4] = (rows[0][i * 4] + 1) & 255
    raw, prev = bytearray(), bytes(WIDTH * 4)
    for row in rows:
        raw += b"\x04" + paeth_filter(bytes(row), prev)
        prev = bytes(row)
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(
        b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # one core
    folder = os.environ.get("QFH_BENCH_KIT_IMAGES", "/tmp/qfh-bench-kit-images")
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, f"measured-{i}.png") for i in (1, 2, 3)]
    for i, path in enumerate(paths):
        if not os.path.exists(path):
            make_image(path, changed=i * 3)
    times = []
    for _ in range(rounds):
        started = time.process_time()
        record = run_v6.pixel_equivalence([run_v6.decode_png_rgba8(p) for p in paths])
        times.append(time.process_time() - started)
    print(f"image check (decode 3 x {WIDTH}x{HEIGHT} Paeth rows, compare 3 pairs): "
          f"median {statistics.median(times):.2f} s CPU over {rounds} rounds (min {min(times):.2f}, "
          f"max {max(times):.2f}); result {record}")


if __name__ == "__main__":
    main()
