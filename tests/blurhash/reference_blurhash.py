#!/usr/bin/env python3
"""A second, deliberately plain BlurHash encoder for cross-checking castrel's.

Usage: reference_blurhash.py X Y < picture.ppm   (binary P6, maxval 255)

Every component is summed over every pixel straight from the definition, in
the order the algorithm's description gives, with no shared tables.
"""
import math
import sys

CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~"


def read_ppm(data):
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


def to_linear(v):
    v = v / 255.0
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def to_srgb(v):
    v = max(0.0, min(1.0, v))
    if v <= 0.0031308:
        return int(v * 12.92 * 255 + 0.5)
    return int((1.055 * v ** (1 / 2.4) - 0.055) * 255 + 0.5)


def base83(value, length):
    return "".join(CHARS[(value // 83 ** (length - i)) % 83] for i in range(1, length + 1))


def sign_pow(v, e):
    return math.copysign(abs(v) ** e, v)


def encode(xc, yc, w, h, px):
    comps = []
    for j in range(yc):
        for i in range(xc):
            norm = 1 if i == 0 and j == 0 else 2
            r = g = b = 0.0
            for y in range(h):
                for x in range(w):
                    basis = norm * math.cos(math.pi * i * x / w) * math.cos(math.pi * j * y / h)
                    o = (y * w + x) * 3
                    r += basis * to_linear(px[o])
                    g += basis * to_linear(px[o + 1])
                    b += basis * to_linear(px[o + 2])
            s = 1.0 / (w * h)
            comps.append((r * s, g * s, b * s))
    dc, ac = comps[0], comps[1:]
    out = base83((xc - 1) + (yc - 1) * 9, 1)
    if ac:
        actual = max(abs(c) for t in ac for c in t)
        q = max(0, min(82, math.floor(actual * 166 - 0.5)))
        maximum = (q + 1) / 166
        out += base83(q, 1)
    else:
        maximum = 1
        out += base83(0, 1)
    out += base83((to_srgb(dc[0]) << 16) + (to_srgb(dc[1]) << 8) + to_srgb(dc[2]), 4)
    for t in ac:
        q = [max(0, min(18, math.floor(sign_pow(c / maximum, 0.5) * 9 + 9.5))) for c in t]
        out += base83(q[0] * 19 * 19 + q[1] * 19 + q[2], 2)
    return out


if __name__ == "__main__":
    w, h, px = read_ppm(sys.stdin.buffer.read())
    print(encode(int(sys.argv[1]), int(sys.argv[2]), w, h, px))
