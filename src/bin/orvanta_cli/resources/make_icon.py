#!/usr/bin/env python3
"""Writes orvanta_cli.ico: one icon group of six 32-bit PNG images, in the order 32, 16, 24, 48,
64 and 256 pixels. The picture is a ring on a rounded square; no other tool is needed."""
import struct
import zlib

SIZES = [32, 16, 24, 48, 64, 256]


def pixel(x, y, n):
    # Coordinates of the pixel centre in 0..1.
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18  # corner radius of the square
    dx, dy = max(abs(u - 0.5) - (0.5 - r), 0), max(abs(v - 0.5) - (0.5 - r), 0)
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
    if 0.22 <= d <= 0.34:
        return (255, 255, 255, 255)
    return (30, 110 + int(60 * v), 200, 255)


def png(n):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


images = [png(n) for n in SIZES]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for n, data in zip(SIZES, images):
    out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
out += b"".join(images)
with open("orvanta_cli.ico", "wb") as f:
    f.write(out)
