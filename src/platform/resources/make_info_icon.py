#!/usr/bin/env python3
"""Draws info_48.png, the icon of the browser control's error page: a blue disc
with a white "i". Standard library only; run it from this directory to redraw."""
import struct
import zlib

SIZE = 48
SAMPLES = 4  # per axis, for smooth edges


def coverage(x, y):
    """0..1 blue disc, 2 white glyph, sampled at (x, y) in pixel units."""
    cx = cy = SIZE / 2
    dx, dy = x - cx, y - cy
    if dx * dx + dy * dy > 22.5 * 22.5:
        return None
    # the dot of the "i"
    if (x - cx) ** 2 + (y - 13.5) ** 2 <= 3.6 ** 2:
        return "white"
    # the stem of the "i", with a small foot
    if abs(x - cx) <= 3.2 and 19.5 <= y <= 36.5:
        return "white"
    if abs(x - cx) <= 6.5 and 33.5 <= y <= 36.5:
        return "white"
    return "blue"


def pixel(px, py):
    blue, white = (38, 110, 200), (255, 255, 255)
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = coverage(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if c is None:
                continue
            rgb = white if c == "white" else blue
            for i in range(3):
                acc[i] += rgb[i]
            acc[3] += 1
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return bytes((0, 0, 0, 0))
    return bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                  round(255 * acc[3] / n)))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    with open("info_48.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
