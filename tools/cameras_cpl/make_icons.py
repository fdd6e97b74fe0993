#!/usr/bin/env python3
"""Draws the applet's icons (16-colour, 32x32 and 16x16, as Windows 95 shows
them) and writes them as .ico files beside this script:
camera.ico (present: green light), camera_absent.ico (grey, no light),
camera_other.ico (a plug-in's own value: amber light)."""
import os
import struct

# The 16 colours of the standard VGA palette, in its order.
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, DARK_GREY, SILVER, WHITE, BLUE, NAVY, GREEN, YELLOW = 0, 8, 7, 15, 12, 4, 10, 11
TRANSPARENT = None


def camera(size, body, lens, light):
    """Pixels (rows from the top) of a camera seen from the front."""
    s = size / 32.0
    pixels = [[TRANSPARENT] * size for _ in range(size)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                pixels[y][x] = colour

    def disc(cx, cy, r, colour):
        for y in range(size):
            for x in range(size):
                if (x + 0.5 - cx * s) ** 2 + (y + 0.5 - cy * s) ** 2 <= (r * s) ** 2:
                    pixels[y][x] = colour

    rect(3, 8, 29, 27, BLACK)          # outline
    rect(4, 9, 28, 26, body)           # body
    rect(10, 5, 19, 9, BLACK)          # viewfinder hump
    rect(11, 6, 18, 9, body)
    disc(16, 17.5, 7, BLACK)           # lens ring
    disc(16, 17.5, 5.5, DARK_GREY if body != DARK_GREY else SILVER)
    disc(16, 17.5, 4, lens)
    disc(14.5, 16, 1.3, WHITE)         # glint
    if light is not None:
        rect(23, 11, 27, 14, light)    # the state light
    return pixels


def image(pixels):
    size = len(pixels)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('BBBB', b, g, r, 0) for r, g, b in PALETTE)
    xor_row = ((size * 4 + 31) // 32) * 4
    and_row = ((size + 31) // 32) * 4
    xor, mask = b'', b''
    for row in reversed(pixels):
        bits = bytearray(xor_row)
        masks = bytearray(and_row)
        for x, colour in enumerate(row):
            if colour is None:
                masks[x // 8] |= 0x80 >> (x % 8)
                colour = 0
            bits[x // 2] |= colour << (4 if x % 2 == 0 else 0)
        xor += bytes(bits)
        mask += bytes(masks)
    return header + palette + xor + mask


def write_icon(path, images):
    data = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = [image(p) for p in images]
    for pixels, blob in zip(images, blobs):
        size = len(pixels)
        data += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    with open(path, 'wb') as out:
        out.write(data + b''.join(blobs))


here = os.path.dirname(os.path.abspath(__file__))
for name, body, lens, light in [('camera.ico', SILVER, BLUE, GREEN), ('camera_absent.ico', SILVER, DARK_GREY, None),
                                ('camera_other.ico', SILVER, BLUE, YELLOW)]:
    write_icon(os.path.join(here, name), [camera(32, body, lens, light), camera(16, body, lens, light)])
