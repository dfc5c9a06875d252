#!/usr/bin/env python3
"""Draws the splash picture and the program icon (standard library only).

    python3 resources/tools/draw_artwork.py [--preview DIR]

Writes resources/splash.bmp (301 x 301, 32 bpp, straight alpha, bottom-up)
and resources/obupdate.ico (12 images, all 32 bpp). --preview also writes
both over black as PNG files, to look at them without building.

The mark is a red orb with a silver orbit ring and a small moon. Every
pixel is supersampled, so the edges stay soft against any background.
"""

import argparse
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.dirname(HERE)

PICTURE_SIZE = 301
# Order and sizes of the icon's images; the doubled sizes stay identical.
ICON_SIZES = [8, 8, 8, 12, 16, 16, 16, 24, 24, 24, 32, 128]

SPHERE_R = 86.0
GLOW_R = 95.0
RING_A, RING_B = 136.0, 35.0
RING_TILT = math.radians(-18.0)
RING_HALF_WIDTH = 2.6
MOON_ANGLE = math.radians(32.0)
MOON_R = 7.5

LIGHT = (-0.45, -0.6, 0.66)
_n = math.sqrt(sum(c * c for c in LIGHT))
LIGHT = tuple(c / _n for c in LIGHT)

DEEP = (58, 0, 8)
BASE = (214, 26, 38)
BRIGHT = (255, 118, 96)
RING = (226, 228, 234)
MOON = (250, 250, 252)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def smooth(edge0, edge1, x):
    t = min(1.0, max(0.0, (x - edge0) / (edge1 - edge0)))
    return t * t * (3 - 2 * t)


def sphere_colour(x, y):
    """Shaded colour of the orb's surface at (x, y), inside the disc."""
    nx, ny = x / SPHERE_R, y / SPHERE_R
    nz = math.sqrt(max(0.0, 1.0 - nx * nx - ny * ny))
    diffuse = max(0.0, nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2])
    colour = mix(DEEP, BASE, min(1.0, diffuse * 1.15))
    colour = mix(colour, BRIGHT, smooth(0.75, 1.0, diffuse) * 0.8)
    # Specular spot: reflection of the light towards the viewer (0, 0, 1).
    rz = 2 * diffuse * nz - LIGHT[2]
    specular = max(0.0, rz) ** 40
    colour = mix(colour, (255, 255, 255), min(1.0, specular * 0.9))
    # A faint rim on the shadow side keeps the outline readable on black.
    rim = (1.0 - nz) ** 3 * max(0.0, nx * 0.6 + ny * 0.8)
    return mix(colour, (150, 40, 60), min(1.0, rim * 0.9))


def ring_frame(x, y):
    c, s = math.cos(-RING_TILT), math.sin(-RING_TILT)
    return x * c - y * s, x * s + y * c


def ring_distance(x, y):
    """Approximate distance from (x, y) to the orbit ellipse, and whether that
    part of the ring passes in front of the orb (its lower half)."""
    u, v = ring_frame(x, y)
    f = (u / RING_A) ** 2 + (v / RING_B) ** 2 - 1.0
    gu, gv = 2 * u / RING_A ** 2, 2 * v / RING_B ** 2
    g = math.hypot(gu, gv) or 1e-9
    return abs(f) / g, v > 0


def moon_centre():
    u, v = RING_A * math.cos(MOON_ANGLE), RING_B * math.sin(MOON_ANGLE)
    c, s = math.cos(RING_TILT), math.sin(RING_TILT)
    return u * c - v * s, u * s + v * c


def over(top, top_alpha, under, under_alpha):
    """Straight-alpha "over"."""
    alpha = top_alpha + under_alpha * (1 - top_alpha)
    if alpha <= 0:
        return (0, 0, 0), 0.0
    colour = tuple((t * top_alpha + u * under_alpha * (1 - top_alpha)) / alpha for t, u in zip(top, under))
    return colour, alpha


def sample(x, y, detail):
    """Colour and alpha of the mark at design point (x, y)."""
    colour, alpha = (0.0, 0.0, 0.0), 0.0
    r = math.hypot(x, y)
    if detail["glow"] and SPHERE_R * 0.9 < r < GLOW_R:
        glow = (1.0 - smooth(SPHERE_R, GLOW_R, r)) * 0.45
        colour, alpha = over((200, 20, 30), glow, colour, alpha)
    ring_hw = max(RING_HALF_WIDTH, detail["min_ring_hw"])
    dist, front = ring_distance(x, y) if detail["ring"] else (1e9, False)
    on_ring = dist < ring_hw
    if on_ring and not front:
        colour, alpha = over(RING, 0.85, colour, alpha)
    if r < SPHERE_R:
        colour, alpha = over(sphere_colour(x, y), 1.0, colour, alpha)
    if on_ring and front:
        colour, alpha = over(RING, 1.0, colour, alpha)
    if detail["ring"]:
        mx, my = moon_centre()
        mr = max(MOON_R, detail["min_ring_hw"] * 2.2)
        d = math.hypot(x - mx, y - my)
        if d < mr:
            shade = 0.75 + 0.25 * max(0.0, -(x - mx) / mr - (y - my) / mr) / 1.5
            colour, alpha = over(mix((120, 124, 136), MOON, shade), 1.0, colour, alpha)
    return colour, alpha


def render(size, view_half, detail, samples=4):
    """Rows top-down of (r, g, b, a) bytes, straight alpha."""
    scale = 2.0 * view_half / size
    rows = []
    offsets = [(i + 0.5) / samples for i in range(samples)]
    for py in range(size):
        row = bytearray()
        for px in range(size):
            sr = sg = sb = sa = 0.0
            for oy in offsets:
                y = (py + oy) * scale - view_half
                for ox in offsets:
                    x = (px + ox) * scale - view_half
                    (cr, cg, cb), a = sample(x, y, detail)
                    sr += cr * a
                    sg += cg * a
                    sb += cb * a
                    sa += a
            n = samples * samples
            alpha = sa / n
            a8 = int(round(alpha * 255))
            if a8 == 0:
                row += bytes(4)
                continue
            row += bytes(min(255, int(round(c / sa))) for c in (sr, sg, sb))
            row.append(a8)
        rows.append(bytes(row))
    return rows


def bgra_bottom_up(rows):
    out = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            out += bytes((b, g, r, a))
    return bytes(out)


def dib_header(width, height):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 0, 0, 0, 0)


def write_bmp(path, rows):
    size = len(rows)
    pixels = bgra_bottom_up(rows)
    header = dib_header(size, size)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
    with open(path, "wb") as f:
        f.write(file_header + header + pixels)


def icon_image(rows):
    size = len(rows)
    xor = bgra_bottom_up(rows)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    # An icon image's header counts the colour and the mask rows together.
    return dib_header(size, size * 2)[:8] + struct.pack("<i", size * 2) + dib_header(size, size)[12:] + xor + mask


def write_ico(path, images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        blobs += blob
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(header + entries + blobs)


def write_png_over_black(path, rows, zoom=1):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        line = bytearray()
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            line += bytes(round(c * a / 255) for c in (r, g, b)) * zoom
        for _ in range(zoom):
            raw += b"\0" + line

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size * zoom, size * zoom, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def icon_detail(size):
    if size <= 12:
        return {"glow": False, "ring": False, "min_ring_hw": 0.0}, SPHERE_R * 1.08
    # The ring must stay at least about one pixel wide, a little more where it is small.
    view_half = 142.0
    ring_px = 0.7 if size <= 24 else 0.55
    return {"glow": size >= 128, "ring": True, "min_ring_hw": ring_px * 2 * view_half / size}, view_half


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--preview", metavar="DIR", help="also write PNG previews over black into DIR")
    args = parser.parse_args()

    picture = render(PICTURE_SIZE, PICTURE_SIZE / 2.0, {"glow": True, "ring": True, "min_ring_hw": 0.0})
    write_bmp(os.path.join(RESOURCES, "splash.bmp"), picture)
    transparent = sum(row[i] == 0 for row in picture for i in range(3, len(row), 4))
    print("splash.bmp: %.1f %% fully transparent" % (100.0 * transparent / PICTURE_SIZE ** 2))

    rendered = {}
    for size in sorted(set(ICON_SIZES)):
        detail, view_half = icon_detail(size)
        rendered[size] = render(size, view_half, detail, samples=8 if size < 64 else 4)
    write_ico(os.path.join(RESOURCES, "obupdate.ico"), [(s, icon_image(rendered[s])) for s in ICON_SIZES])
    print("obupdate.ico: %d images" % len(ICON_SIZES))

    if args.preview:
        os.makedirs(args.preview, exist_ok=True)
        write_png_over_black(os.path.join(args.preview, "splash.png"), picture, 2)
        for size, rows in rendered.items():
            write_png_over_black(os.path.join(args.preview, "icon%d.png" % size), rows, max(1, 128 // size))


if __name__ == "__main__":
    main()
