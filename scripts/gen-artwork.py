#!/usr/bin/python3
"""Draws the dashboard's two images into internal/webui/static/:

  logo.png  1024x1024, JPEG (JFIF) data under the .png name: a glowing green outline shield
            enclosing a wire-frame globe with network nodes, on a dark navy background.
  wux.png   457x665, 8-bit RGBA PNG: the same emblem as a solid object on a black plinth whose
            nameplate reads "VELTRAN", on a transparent background.

Everything is drawn here from geometry; nothing is downloaded. The outputs are committed and the
build only embeds them, so this script is needed only to change the artwork.

Needs Debian's python3-pil, python3-numpy and fonts-dejavu-core (`scripts/install-deps assets`).
Usage: scripts/gen-artwork.py [OUTPUT_DIR]   (default: internal/webui/static beside this script)
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

GREEN = np.array([0, 255, 102], dtype=np.float32) / 255
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


# --- geometry, in a unit frame: the emblem's box is x in [-1, 1], y in [-1.1, 1.15] -------------

def bezier(p0, p1, p2, p3, n=64):
    pts = []
    for i in range(n + 1):
        t = i / n
        u = 1 - t
        x = u**3 * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t**3 * p3[0]
        y = u**3 * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t**3 * p3[1]
        pts.append((x, y))
    return pts


def shield_outline():
    """The shield as a closed polygon, clockwise from the top centre (y grows downwards)."""
    top = (0.0, -1.0)
    corner = (0.92, -0.70)
    point = (0.0, 1.12)
    right = bezier(top, (0.30, -0.80), (0.62, -0.70), corner, 40)
    right += bezier(corner, (0.96, 0.05), (0.62, 0.80), point, 80)[1:]
    left = [(-x, y) for x, y in reversed(right)]
    return right + left[1:]


GLOBE_C = (0.0, 0.02)
GLOBE_R = 0.56
TILT = math.radians(22)


def globe_lines():
    """Wire-frame globe: a list of (polyline, front) pairs in the unit frame."""
    cx, cy = GLOBE_C
    r = GLOBE_R
    lines = []
    # Parallels: circles of latitude seen from above the equator, as ellipses; back half dimmed.
    for lat in (-60, -30, 0, 30, 60):
        phi = math.radians(lat)
        rx = r * math.cos(phi)
        ry = rx * math.sin(TILT)
        yc = cy - r * math.sin(phi) * math.cos(TILT)
        front, back = [], []
        for i in range(121):
            a = math.pi * i / 120
            front.append((cx + rx * math.cos(a), yc + ry * math.sin(a)))
            back.append((cx + rx * math.cos(a), yc - ry * math.sin(a)))
        lines.append((front, True))
        lines.append((back, False))
    # Meridians: half ellipses through the poles, on the front face.
    for lon in (-60, -30, 0, 30, 60):
        k = math.sin(math.radians(lon))
        pts = [(cx + r * k * math.cos(a), cy + r * math.sin(a))
               for a in (-math.pi / 2 + math.pi * i / 120 for i in range(121))]
        lines.append((pts, True))
    # The rim.
    rim = [(cx + r * math.cos(2 * math.pi * i / 240), cy + r * math.sin(2 * math.pi * i / 240))
           for i in range(241)]
    lines.append((rim, True))
    return lines


def globe_nodes():
    """Network nodes on the globe's front face, and the links between them (index pairs)."""
    cx, cy = GLOBE_C
    r = GLOBE_R

    def on_sphere(lat, lon):
        phi, lam = math.radians(lat), math.radians(lon)
        x = r * math.cos(phi) * math.sin(lam)
        y = -r * math.sin(phi) * math.cos(TILT) + r * math.cos(phi) * math.cos(lam) * math.sin(TILT)
        return (cx + x, cy + y)

    nodes = [on_sphere(30, -60), on_sphere(45, 25), on_sphere(0, -15), on_sphere(-5, 55),
             on_sphere(-45, -30), on_sphere(-35, 30)]
    links = [(0, 2), (1, 2), (2, 3), (2, 4), (4, 5), (3, 5), (1, 3)]
    return nodes, links


# --- rendering helpers ---------------------------------------------------------------------------

class Canvas:
    """Maps the unit frame onto a supersampled pixel grid for drawing masks."""

    def __init__(self, size, scale, center, ss):
        self.w, self.h = size
        self.ss = ss
        self.scale = scale * ss
        self.cx, self.cy = center[0] * ss, center[1] * ss

    def px(self, pts):
        return [(self.cx + x * self.scale, self.cy + y * self.scale) for x, y in pts]

    def mask(self):
        img = Image.new("L", (self.w * self.ss, self.h * self.ss), 0)
        return img, ImageDraw.Draw(img)

    def done(self, img):
        """Downsamples a supersampled mask to a float array in [0, 1]."""
        small = img.resize((self.w, self.h), Image.Resampling.BOX)
        return np.asarray(small, dtype=np.float32) / 255

    def polyline(self, draw, pts, width):
        """A stroke with round joins and caps."""
        pts = self.px(pts)
        w = max(1, int(round(width * self.scale)))
        draw.line(pts, fill=255, width=w)
        for x, y in pts:
            draw.ellipse((x - w / 2, y - w / 2, x + w / 2, y + w / 2), fill=255)

    def dot(self, draw, p, radius, fill=255):
        (x, y), = self.px([p])
        r = radius * self.scale
        draw.ellipse((x - r, y - r, x + r, y + r), fill=fill)


def blur(a, radius):
    img = Image.fromarray(np.clip(a * 255, 0, 255).astype(np.uint8), "L")
    return np.asarray(img.filter(ImageFilter.GaussianBlur(radius)), dtype=np.float32) / 255


def over(base, color, alpha):
    """Paints `color` (RGB, or an HxWx3 array) with coverage `alpha` over `base`."""
    a = alpha[..., None]
    return base * (1 - a) + np.asarray(color, dtype=np.float32) * a


# --- logo.png --------------------------------------------------------------------------------------

def draw_emblem_masks(cv, shield_w, line_w, node_r):
    """Masks of the outline emblem: shield stroke, front wire-frame, back wire-frame, links, nodes."""
    shield = shield_outline()
    img, d = cv.mask()
    cv.polyline(d, shield + shield[1:2], shield_w)
    m_shield = cv.done(img)

    img_f, df = cv.mask()
    img_b, db = cv.mask()
    for pts, front in globe_lines():
        cv.polyline(df if front else db, pts, line_w if front else line_w * 0.7)
    m_front, m_back = cv.done(img_f), cv.done(img_b)

    nodes, links = globe_nodes()
    img, d = cv.mask()
    for a, b in links:
        cv.polyline(d, [nodes[a], nodes[b]], line_w * 0.8)
    m_links = cv.done(img)
    img, d = cv.mask()
    for p in nodes:
        cv.dot(d, p, node_r)
    m_nodes = cv.done(img)
    return m_shield, m_front, m_back, m_links, m_nodes


def make_logo(path):
    size = 1024
    # The manifest offers this file as a maskable icon, so the emblem's strokes stay inside the
    # safe zone: the centred circle whose radius is 40% of the size (only the glow reaches out).
    shield_w = 0.105
    mid = 0.06  # the emblem's vertical middle in the unit frame
    reach = max(math.hypot(x, y - mid) for x, y in shield_outline()) + shield_w / 2
    scale = 0.40 * size / reach
    cv = Canvas((size, size), scale=scale, center=(size / 2, size / 2 - mid * scale), ss=3)
    m_shield, m_front, m_back, m_links, m_nodes = draw_emblem_masks(
        cv, shield_w=shield_w, line_w=0.032, node_r=0.052)

    # Dark navy background: a soft radial light behind the emblem and a faint dot grid.
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    r = np.hypot(xx - 512, yy - 480) / 724
    navy_in = np.array([16, 30, 62], dtype=np.float32) / 255
    navy_out = np.array([3, 7, 18], dtype=np.float32) / 255
    t = np.clip(r, 0, 1)[..., None] ** 1.3
    out = navy_in * (1 - t) + navy_out * t
    grid = ((xx % 32 < 2.5) & (yy % 32 < 2.5)).astype(np.float32) * 0.10 * (1 - np.clip(r, 0, 1))
    out = out + grid[..., None] * np.array([0.25, 0.45, 0.75], dtype=np.float32)

    # Interior of the shield: a faint green tint so the emblem reads as one piece.
    img, d = cv.mask()
    d.polygon(cv.px(shield_outline()), fill=255)
    inside = cv.done(img)
    out = over(out, np.array([0, 40, 30], dtype=np.float32) / 255, inside * 0.35)

    lines = np.clip(m_front + m_links, 0, 1)
    glow_src = np.clip(m_shield + 0.7 * m_front + 0.5 * m_links + m_nodes + 0.2 * m_back, 0, 1)
    out = out + GREEN * (0.45 * blur(glow_src, 50) + 0.60 * blur(glow_src, 13))[..., None]

    out = over(out, GREEN * 0.35, m_back * 0.7)
    out = over(out, GREEN * 0.92, lines)
    out = over(out, GREEN * 0.96, m_shield)
    # A hot white-green core along the middle of the shield stroke, as in a neon tube.
    shield = shield_outline()
    img, d = cv.mask()
    cv.polyline(d, shield + shield[1:2], 0.030)
    core = blur(cv.done(img), 5)
    out = over(out, np.array([0.72, 1.0, 0.82], dtype=np.float32), np.clip(core * 1.25, 0, 1) * 0.85)
    out = out + GREEN * blur(m_nodes, 10)[..., None] * 0.9
    out = over(out, np.array([0.85, 1.0, 0.9], dtype=np.float32), m_nodes)

    img = Image.fromarray((np.clip(out, 0, 1) * 255 + 0.5).astype(np.uint8), "RGB")
    img.save(path, format="JPEG", quality=96, subsampling=0, optimize=True)


# --- wux.png -----------------------------------------------------------------------------------------

def make_wux(path):
    W, H = 457, 665
    ss = 3
    cv = Canvas((W, H), scale=206, center=(228.5, 246), ss=ss)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    rgb = np.zeros((H, W, 3), dtype=np.float32)
    alpha = np.zeros((H, W), dtype=np.float32)

    def paint(color, a):
        nonlocal rgb, alpha
        a = np.clip(a, 0, 1)
        rgb = rgb * (1 - a[..., None]) + np.asarray(color, dtype=np.float32) * a[..., None]
        alpha = alpha * (1 - a) + a

    # Plinth geometry (pixels).
    top_y, front_y, base_y = 470, 498, 640
    top_l, top_r = 62, 395       # back edge of the top face
    fr_l, fr_r = 40, 417          # front edge
    base_l, base_r = 28, 429

    def poly_mask(pts):
        img = Image.new("L", (W * ss, H * ss), 0)
        ImageDraw.Draw(img).polygon([(x * ss, y * ss) for x, y in pts], fill=255)
        return np.asarray(img.resize((W, H), Image.Resampling.BOX), dtype=np.float32) / 255

    # Soft shadow on the ground under the plinth.
    shadow = np.exp(-(((xx - 228.5) / 215) ** 2 + ((yy - 646) / 11) ** 2) * 2.2)
    paint((0, 0, 0), shadow * 0.55)

    # Plinth front face: glossy black with a soft top-down sheen, and its top face.
    front = poly_mask([(fr_l, front_y), (fr_r, front_y), (base_r, base_y), (base_l, base_y)])
    shade = 0.030 + 0.07 * np.exp(-((yy - front_y) / 30) ** 2) + 0.025 * (1 - np.abs(xx - 228.5) / 230)
    paint(np.stack([shade, shade, shade * 1.1], -1), front)
    top = poly_mask([(top_l, top_y), (top_r, top_y), (fr_r, front_y), (fr_l, front_y)])
    tshade = 0.09 + 0.10 * (yy - top_y) / (front_y - top_y)
    paint(np.stack([tshade, tshade, tshade * 1.12], -1), top)
    # Bevel highlight along the front edge and a thin green rim light.
    edge = poly_mask([(fr_l, front_y - 1.2), (fr_r, front_y - 1.2), (fr_r + 0.3, front_y + 1.6),
                      (fr_l - 0.3, front_y + 1.6)])
    paint((0.55, 0.62, 0.66), edge * 0.85)
    base_band = poly_mask([(base_l, base_y - 12), (base_r, base_y - 12), (base_r, base_y),
                           (base_l, base_y)])
    paint((0.015, 0.015, 0.02), base_band)
    band_edge = poly_mask([(base_l, base_y - 12.8), (base_r, base_y - 12.8), (base_r, base_y - 11.4),
                           (base_l, base_y - 11.4)])
    paint((0.25, 0.28, 0.30), band_edge * 0.7)

    # Nameplate: brushed steel with a dark border; the brand engraved in dark green.
    px0, py0, px1, py1 = 104, 530, 353, 596
    plate = poly_mask([(px0, py0), (px1, py0), (px1, py1), (px0, py1)])
    brushed = 0.60 + 0.18 * np.cos((yy - py0) / (py1 - py0) * math.pi * 1.0) * 0.5 + \
        0.03 * np.sin(xx * 1.7 + np.sin(yy * 0.31) * 3)
    steel = np.stack([brushed * 0.92, brushed * 0.96, brushed], -1)
    paint((0.10, 0.10, 0.11), poly_mask([(px0 - 4, py0 - 4), (px1 + 4, py0 - 4),
                                          (px1 + 4, py1 + 4), (px0 - 4, py1 + 4)]))
    paint(steel, plate)
    # Screws in the plate's corners.
    for sx, sy in ((px0 + 10, py0 + 10), (px1 - 10, py0 + 10), (px0 + 10, py1 - 10),
                   (px1 - 10, py1 - 10)):
        d2 = (xx - sx) ** 2 + (yy - sy) ** 2
        paint((0.30, 0.31, 0.33), np.clip(3.2 - np.sqrt(d2), 0, 1))

    text = "VELTRAN"
    font = ImageFont.truetype(FONT, 38 * ss)
    img = Image.new("L", (W * ss, H * ss), 0)
    d = ImageDraw.Draw(img)
    spacing = 7 * ss
    widths = [d.textlength(c, font=font) for c in text]
    total = sum(widths) + spacing * (len(text) - 1)
    x = (px0 + px1) / 2 * ss - total / 2
    bbox = d.textbbox((0, 0), "V", font=font)
    y = (py0 + py1) / 2 * ss - (bbox[1] + bbox[3]) / 2
    for c, w in zip(text, widths):
        d.text((x, y), c, font=font, fill=255)
        x += w + spacing
    letters = np.asarray(img.resize((W, H), Image.Resampling.BOX), dtype=np.float32) / 255
    # Engraving: a light lip below each stroke, the dark cut above it.
    lip = np.roll(letters, 1, axis=0) * (1 - letters)
    paint((0.92, 0.95, 0.96), lip * 0.7)
    paint((0.02, 0.20, 0.09), letters)

    # The emblem: a solid green shield with a bevelled rim and a raised globe.
    shield = shield_outline()
    img, d = cv.mask()
    d.polygon(cv.px(shield), fill=255)
    m_shield = cv.done(img)
    # Contact shadow of the emblem on the plinth's top face, and the mount that holds its point.
    cshadow = np.exp(-(((xx - 228.5) / 90) ** 2 + ((yy - 486) / 6) ** 2) * 1.5)
    paint((0, 0, 0), cshadow * top * 0.8)
    mount = poly_mask([(196, 452), (261, 452), (276, 487), (181, 487)])
    mshade = 0.05 + 0.10 * np.clip(1 - np.abs(xx - 214) / 50, 0, 1)
    paint(np.stack([mshade, mshade, mshade * 1.1], -1), mount)
    mount_top = poly_mask([(196, 451), (261, 451), (262, 454), (195, 454)])
    paint((0.42, 0.48, 0.50), mount_top * 0.8)

    # Shading from a distance field of the shield: a rim bevel lit from the upper left.
    dist = np.asarray(Image.fromarray((m_shield * 255).astype(np.uint8)).filter(
        ImageFilter.GaussianBlur(9)), dtype=np.float32) / 255
    gy, gx = np.gradient(dist)
    light = np.array([-0.6, -0.8])
    lam = -(gx * light[0] + gy * light[1]) * 18  # the rim faces away from the inside
    body_t = np.clip((yy - 40) / 420, 0, 1)
    base_col = np.stack([0.0 * body_t, 0.62 - 0.30 * body_t, 0.30 - 0.14 * body_t], -1)
    body = base_col * (0.85 + 0.55 * np.clip(lam, -1, 1)[..., None])
    body += np.array([0.45, 0.8, 0.55]) * np.clip(lam, 0, 1)[..., None] ** 2 * 0.6
    paint(np.clip(body, 0, 1), m_shield)

    # Inner field: a darker recessed panel inside the rim.
    inner = [(x * 0.84, y * 0.84 + 0.02) for x, y in shield]
    img, d = cv.mask()
    d.polygon(cv.px(inner), fill=255)
    m_inner = cv.done(img)
    field_t = np.clip((yy - 60) / 380, 0, 1)
    field = np.stack([0.01 + 0 * field_t, 0.10 - 0.05 * field_t, 0.09 - 0.04 * field_t], -1)
    paint(field, m_inner)
    # A bright chamfer where the rim meets the field.
    img, d = cv.mask()
    cv.polyline(d, inner + inner[1:2], 0.014)
    paint((0.30, 0.85, 0.52), cv.done(img) * 0.9)
    # Shadow cast by the rim onto the field (upper left edge).
    rim_shadow = np.clip(m_inner - np.roll(np.roll(m_inner, 4, 0), 3, 1), 0, 1)
    paint((0, 0.02, 0.02), blur(rim_shadow, 2.5) * 0.8)

    # Globe: a shaded green sphere with raised wire-frame bands and glowing nodes.
    gcx = cv.cx / ss + GLOBE_C[0] * cv.scale / ss
    gcy = cv.cy / ss + GLOBE_C[1] * cv.scale / ss
    gr = GLOBE_R * cv.scale / ss
    nx = (xx - gcx) / gr
    ny = (yy - gcy) / gr
    rr = nx**2 + ny**2
    sphere = np.clip((1 - np.sqrt(rr)) * gr, 0, 1)
    nz = np.sqrt(np.clip(1 - rr, 0, 1))
    L = np.array([-0.45, -0.55, 0.70])
    L = L / np.linalg.norm(L)
    diff = np.clip(nx * L[0] + ny * L[1] + nz * L[2], 0, 1)
    shine = np.clip(nx * L[0] + ny * L[1] + nz * L[2], 0, 1) ** 30
    sph = np.stack([0.0 + 0.05 * diff, 0.16 + 0.42 * diff, 0.12 + 0.22 * diff], -1)
    sph += shine[..., None] * np.array([0.55, 0.65, 0.55])
    paint(np.clip(sph, 0, 1), sphere)

    img_f, df = cv.mask()
    for pts, front_side in globe_lines():
        if front_side:
            cv.polyline(df, pts, 0.030)
    wires = cv.done(img_f)
    nodes, links = globe_nodes()
    img, d = cv.mask()
    for a, b in links:
        cv.polyline(d, [nodes[a], nodes[b]], 0.022)
    m_links = cv.done(img)
    img, d = cv.mask()
    for p in nodes:
        cv.dot(d, p, 0.055)
    m_nodes = cv.done(img)
    # Raised bands: dark edge offset down-right, bright face.
    paint((0, 0.05, 0.03), np.roll(np.roll(wires, 1, 0), 1, 1) * 0.8)
    wire_col = np.stack([0.35 + 0 * yy, 1.0 + 0 * yy, 0.55 + 0 * yy], -1)
    paint(wire_col * (0.75 + 0.25 * diff[..., None]), wires)
    paint((0.55, 1.0, 0.7), m_links * 0.85)
    glow = blur(np.clip(m_nodes + 0.3 * wires, 0, 1), 6)
    rgb = np.clip(rgb + GREEN * glow[..., None] * 0.5 * np.clip(alpha, 0, 1)[..., None], 0, 1)
    paint((0.88, 1.0, 0.92), m_nodes)

    out = np.dstack([np.clip(rgb, 0, 1), np.clip(alpha, 0, 1)])
    Image.fromarray((out * 255 + 0.5).astype(np.uint8), "RGBA").save(path, format="PNG",
                                                                      optimize=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "internal", "webui",
                                                                   "static")
    make_logo(os.path.join(out_dir, "logo.png"))
    make_wux(os.path.join(out_dir, "wux.png"))


if __name__ == "__main__":
    main()
