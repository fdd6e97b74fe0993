#!/usr/bin/env python3
"""Draws the applet's icons (16-colour, 32x32 and 16x16, as Windows 95 shows
them) and writes them as .ico files beside this script. The three states
differ in shape, not only in colour, and each mark has a black outline and a
white inside, so that it stays readable in a selected row, where the list
view tints the icon with the selection's colour:
camera.ico (present: the camera alone), camera_absent.ico (absent: the
camera in grey with a round mark holding a downward arrow, unplugged),
camera_problem.ico (its software cannot be used: a yellow warning triangle
holding an exclamation mark)."""
import os
import struct

# The 16 colours of the standard VGA palette, in its order.
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, DARK_GREY, SILVER, WHITE, BLUE, NAVY, GREEN, YELLOW = 0, 8, 7, 15, 12, 4, 10, 11
TRANSPARENT = None


def camera(size, body, lens, mark):
    """Pixels (rows from the top) of a camera seen from the front, with the
    state's mark in the lower right corner."""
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

    def put(points, colour):
        for x, y in points:
            if 0 <= x < size and 0 <= y < size:
                pixels[y][x] = colour

    rect(1, 6, 27, 24, BLACK)          # outline
    rect(2, 7, 26, 23, body)           # body
    rect(7, 3, 16, 7, BLACK)           # viewfinder hump
    rect(8, 4, 15, 7, body)
    disc(14, 15, 6.5, BLACK)           # lens ring
    disc(14, 15, 5, DARK_GREY if body != DARK_GREY else SILVER)
    disc(14, 15, 3.5, lens)
    disc(12.5, 13.5, 1.2, WHITE)       # glint
    if mark == 'absent':
        absent_mark(size, put)
    elif mark == 'problem':
        problem_mark(size, put)
    return pixels


# The marks at 16x16, drawn pixel by pixel: scaled down, they blur.
# '#' black, 'W' white, 'Y' yellow, '.' left as it is.
ABSENT_16 = [
    '...###...',
    '.##WWW##.',
    '.#WW#WW#.',
    '#WWW#WWW#',
    '#W#W#W#W#',
    '#WW###WW#',
    '.#WW#WW#.',
    '.##WWW##.',
    '...###...',
]
PROBLEM_16 = [
    '.....#.....',
    '....#Y#....',
    '....###....',
    '...#Y#Y#...',
    '...#Y#Y#...',
    '..#YY#YY#..',
    '..#YYYYY#..',
    '.#YYY#YYY#.',
    '.#YYYYYYY#.',
    '###########',
]


def stamp(size, put, rows):
    colours = {'#': BLACK, 'W': WHITE, 'Y': YELLOW}
    top, left = size - len(rows), size - len(rows[0])
    for y, row in enumerate(rows):
        put([(left + x, top + y) for x, c in enumerate(row) if c in colours and colours[c] == BLACK], BLACK)
        put([(left + x, top + y) for x, c in enumerate(row) if c in colours and colours[c] == WHITE], WHITE)
        put([(left + x, top + y) for x, c in enumerate(row) if c in colours and colours[c] == YELLOW], YELLOW)


def absent_mark(size, put):
    """A white disc with a black rim and a black downward arrow."""
    if size == 16:
        return stamp(size, put, ABSENT_16)
    r = size * 0.27
    cx = cy = size - r - 0.5
    for y in range(size):
        for x in range(size):
            d = ((x + 0.5 - cx - 0.5) ** 2 + (y + 0.5 - cy - 0.5) ** 2) ** 0.5
            if d <= r:
                put([(x, y)], BLACK if d > r - max(1.0, size / 16.0) else WHITE)
    c = int(round(cx))
    u = max(1, size // 16)
    top, bottom = int(cy - r * 0.55), int(cy + r * 0.5)
    for y in range(top, bottom + 1):           # the shaft
        put([(c + i, y) for i in range(-(u // 2), u - u // 2)], BLACK)
    for k in range(0, int(r * 0.55) + 1):       # the head
        y = bottom - k
        put([(c - k - i, y) for i in range(u)] + [(c + k + i, y) for i in range(u)], BLACK)


def problem_mark(size, put):
    """A yellow triangle with a black edge and a black exclamation mark."""
    if size == 16:
        return stamp(size, put, PROBLEM_16)
    h = int(size * 0.56)
    bottom = size - 1
    top = bottom - h + 1
    right = size - 1
    width = h * 2 - 1
    left = right - width + 1
    cx = left + h - 1
    for y in range(top, bottom + 1):
        half = (y - top)
        for x in range(cx - half, cx + half + 1):
            edge = y == bottom or x <= cx - half + (size // 32) or x >= cx + half - (size // 32)
            put([(x, y)], BLACK if edge else YELLOW)
    u = max(1, size // 16)
    for y in range(top + max(2, h // 4), bottom - max(2, h // 4)):
        put([(cx + i - u // 2, y) for i in range(u)], BLACK)
    for y in range(bottom - max(1, h // 6) - u + 1 - (1 if size < 32 else 0), bottom - max(1, h // 6) + 1 - (1 if size < 32 else 0)):
        put([(cx + i - u // 2, y) for i in range(u)], BLACK)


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
for name, body, lens, mark in [('camera.ico', SILVER, BLUE, None), ('camera_absent.ico', SILVER, DARK_GREY, 'absent'),
                               ('camera_problem.ico', SILVER, BLUE, 'problem')]:
    write_icon(os.path.join(here, name), [camera(32, body, lens, mark), camera(16, body, lens, mark)])
