#!/usr/bin/python3
"""Rebuild the layered image from a psdsplit save folder.

A worked example of a consumer of the layout file: it reads SAVEFOLDER/result.txt
and the PNG files below SAVEFOLDER/result/, composites them in stacking order
and writes the rebuilt image (RGBA, 8 bits). With --compare DOC it also compares
the result with the composite image stored in the document.

    tools/rebuild.py SAVEFOLDER [-o OUT.png] [--scale S] [--compare DOC [--picture OUT.png]]

Needs Debian's python3-numpy and python3-pil; --compare also needs
python3-psd-tools (only for reading the stored composite; nothing is
recomposited by it).

Compositing (premultiplied, values 0..1):
    co = (1 - ab) cs + (1 - as) cb + as ab B(Cb, Cs)     ao = as + ab (1 - as)
with the separable and non-separable blend functions B of the W3C
Compositing and Blending spec, and Photoshop's own modes (linear burn and
dodge, vivid, linear and pin light, hard mix, subtract, divide, darker and
lighter colour) written in the same form. A group whose blend word is
`pass_through` draws its members straight onto what lies below it; any other
group is isolated: its members are composited onto a transparent surface,
which is then blended down with the group's mode. Hidden elements, and every
member of a hidden group, are left out.

Known limits, because the layout file carries no field for them:
- `dissolve` is drawn as `normal` (Photoshop's dither pattern is its own);
- the eight modes for which Photoshop treats fill opacity apart from opacity
  (colour burn, linear burn, colour dodge, linear dodge, vivid light, linear
  light, hard mix, difference) get opacity times fill, as the PNG's alpha
  holds them together;
- a group named `Root` stands for the document in the layout: its members say
  `this_is_base_group`, so the group's own mode and visibility cannot be tied
  to them and they are drawn as top-level elements;
- a group literally named `this_is_base_group` cannot be told from the top
  level.
"""

import argparse
import os
import re
import sys

try:
    import numpy as np
    from PIL import Image
except ImportError as e:  # pragma: no cover - reported to the user
    sys.stderr.write("rebuild.py: needs python3-numpy and python3-pil (%s)\n" % e)
    sys.exit(4)

BASE = "this_is_base_group"
INT_RE = re.compile(r"^-?[0-9]+$")


class LayoutError(Exception):
    pass


# ---------------------------------------------------------------------------
# Layout file


class Row:
    def __init__(self, index, path, left, top, name, visible, parent, blend):
        self.index = index
        self.path = path
        self.left = left
        self.top = top
        self.name = name
        self.visible = visible
        self.parent = parent
        self.blend = blend
        self.members = []  # filled for groups while rebuilding the tree
        self.is_group = False


def split_row(fields, known_groups, open_groups):
    """Splits one element row (already cut at every comma) into its 7 fields.

    Fields are not quoted, so the path, the name and the parent may each
    hold commas. The blend word is the last field (the layout's words hold no
    comma). The remaining fields are fixed by: left and top are whole numbers,
    visible is 0 or 1, the path's last component is the name plus ".png"
    (names cannot hold a path separator), and the parent is a group already
    seen or this_is_base_group. When several splits still fit, the one whose
    parent is the innermost open group wins, then the one with the shortest
    path; such a row is counted as ambiguous.
    """
    n = len(fields)
    if n < 7:
        raise LayoutError("a row has %d fields, at least 7 are needed" % n)
    blend = fields[-1]
    candidates = []
    for i in range(1, n - 5):  # i: index of left
        if not (INT_RE.match(fields[i]) and INT_RE.match(fields[i + 1])):
            continue
        path = ",".join(fields[:i])
        for j in range(i + 3, n - 2):  # j: index of visible
            if fields[j] not in ("0", "1"):
                continue
            name = ",".join(fields[i + 2:j])
            parent = ",".join(fields[j + 1:n - 1])
            if not (path.endswith("/" + name + ".png") or path.endswith("\\" + name + ".png")):
                continue
            score = 0
            if parent == BASE or parent in known_groups:
                score += 2
            if open_groups and parent == open_groups[-1]:
                score += 1
            elif parent in open_groups or parent == BASE:
                score += 0.5
            candidates.append((-score, len(path), path, int(fields[i]), int(fields[i + 1]),
                               name, fields[j] == "1", parent))
    if not candidates:
        raise LayoutError("row does not fit PATH,LEFT,TOP,NAME,VISIBLE,PARENT,BLEND: "
                          + ",".join(fields)[:200])
    candidates.sort(key=lambda c: (c[0], c[1]))
    best = candidates[0]
    ambiguous = len(candidates) > 1 and candidates[1][0] == best[0]
    return best[2:], blend, ambiguous


def read_layout(save_folder):
    path = os.path.join(save_folder, "result.txt")
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", errors="surrogateescape")
    lines = text.split("\n")
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    if not lines or not lines[0]:
        raise LayoutError("empty layout file")
    canvas = lines[0].split(",")
    if len(canvas) != 2 or not all(INT_RE.match(v) for v in canvas):
        raise LayoutError("first row is not WIDTH,HEIGHT: %r" % lines[0])
    width, height = int(canvas[0]), int(canvas[1])

    rows = []
    groups = {}  # final name -> group row (final names are unique in a run)
    stack = []  # open groups, outermost first
    ambiguous = 0
    for index, line in enumerate(lines[1:], start=1):
        if line == "" and index == len(lines) - 1:
            continue  # tolerate one trailing line break
        (p, left, top, name, visible, parent), blend, amb = split_row(
            line.split(","), groups, [g.name for g in stack])
        ambiguous += amb
        row = Row(index, p, left, top, name, visible, parent, blend)
        # A group's members follow its row; the first row naming another
        # parent closes every group opened after that parent.
        if parent == BASE:
            stack = []
        else:
            while stack and stack[-1].name != parent:
                stack.pop()
            if not stack:
                # The parent is not an open group: a group named Root nested
                # in another group, or a damaged file. Keep it at top level.
                sys.stderr.write("rebuild.py: row %d: parent %r is not an open group; "
                                 "drawn at top level\n" % (index, parent))
        owner = stack[-1] if stack else None
        row.owner = owner
        if owner is not None:
            owner.members.append(row)
        rows.append(row)
        # Any row may turn out to be a group: it is one as soon as a later row
        # names it as parent. Register every row as a possible group.
        groups[name] = row
        stack.append(row)
    top_level = [r for r in rows if r.owner is None]
    return width, height, rows, top_level, ambiguous


# ---------------------------------------------------------------------------
# Blend functions on straight (not premultiplied) colour, arrays (..., 3)


def lum(c):
    return c[..., 0:1] * 0.3 + c[..., 1:2] * 0.59 + c[..., 2:3] * 0.11


def clip_color(c):
    l = lum(c)
    n = c.min(axis=-1, keepdims=True)
    x = c.max(axis=-1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        c = np.where(n < 0, l + (c - l) * l / np.where(l - n == 0, 1, l - n), c)
        c = np.where(x > 1, l + (c - l) * (1 - l) / np.where(x - l == 0, 1, x - l), c)
    return c


def set_lum(c, l):
    return clip_color(c + (l - lum(c)))


def sat(c):
    return c.max(axis=-1, keepdims=True) - c.min(axis=-1, keepdims=True)


def set_sat(c, s):
    mn = c.min(axis=-1, keepdims=True)
    rng = sat(c)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.where(rng > 0, (c - mn) * s / np.where(rng > 0, rng, 1), 0.0)
    return out


def _div(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return a / np.where(b == 0, 1, b)


def color_dodge(b, s):
    return np.where(b == 0, 0.0, np.where(s >= 1, 1.0, np.minimum(1.0, _div(b, 1 - s))))


def color_burn(b, s):
    return np.where(b >= 1, 1.0, np.where(s <= 0, 0.0, 1 - np.minimum(1.0, _div(1 - b, s))))


def hard_light(b, s):
    return np.where(s <= 0.5, b * 2 * s, b + (2 * s - 1) - b * (2 * s - 1))


def soft_light(b, s):
    d = np.where(b <= 0.25, ((16 * b - 12) * b + 4) * b, np.sqrt(b))
    return np.where(s <= 0.5, b - (1 - 2 * s) * b * (1 - b), b + (2 * s - 1) * (d - b))


def vivid_light(b, s):
    # Photoshop lets the source decide at the ends: black burns to 0 and
    # white dodges to 1 whatever lies below (the plain burn and dodge keep
    # a white or black backdrop instead).
    burn = np.where(s <= 0, 0.0, 1 - np.minimum(1.0, _div(1 - b, 2 * s)))
    dodge = np.where(s >= 1, 1.0, np.minimum(1.0, _div(b, 2 * (1 - s))))
    return np.where(s <= 0.5, burn, dodge)


def _pick_by_lum(b, s, darker):
    lb, ls = lum(b), lum(s)
    take_s = (ls < lb) if darker else (ls > lb)
    return np.where(take_s, s, b)


BLEND = {
    "normal": lambda b, s: s,
    "dissolve": lambda b, s: s,
    "darken": np.minimum,
    "multiply": lambda b, s: b * s,
    "color_burn": color_burn,
    "linear_burn": lambda b, s: np.clip(b + s - 1, 0, 1),
    "darker_color": lambda b, s: _pick_by_lum(b, s, True),
    "lighten": np.maximum,
    "screen": lambda b, s: b + s - b * s,
    "color_dodge": color_dodge,
    "linear_dodge": lambda b, s: np.minimum(1.0, b + s),
    "lighter_color": lambda b, s: _pick_by_lum(b, s, False),
    "overlay": lambda b, s: hard_light(s, b),
    "soft_light": soft_light,
    "hard_light": hard_light,
    "vivid_light": vivid_light,
    "linear_light": lambda b, s: np.clip(b + 2 * s - 1, 0, 1),
    "pin_light": lambda b, s: np.where(s <= 0.5, np.minimum(b, 2 * s), np.maximum(b, 2 * s - 1)),
    "hard_mix": lambda b, s: np.where(b + s >= 1 - 1e-6, 1.0, 0.0),
    "difference": lambda b, s: np.abs(b - s),
    "exclusion": lambda b, s: b + s - 2 * b * s,
    "subtract": lambda b, s: np.maximum(0.0, b - s),
    "divide": lambda b, s: np.where(s <= 0, np.where(b > 0, 1.0, 0.0), np.minimum(1.0, _div(b, s))),
    "hue": lambda b, s: set_lum(set_sat(s, sat(b)), lum(b)),
    "saturation": lambda b, s: set_lum(set_sat(b, sat(s)), lum(b)),
    "color": lambda b, s: set_lum(s, lum(b)),
    "luminosity": lambda b, s: set_lum(b, lum(s)),
}


# ---------------------------------------------------------------------------
# Surfaces: premultiplied float32 RGBA with an origin on the canvas


class Surface:
    def __init__(self, x0, y0, w, h):
        self.x0, self.y0 = x0, y0
        self.px = np.zeros((max(h, 0), max(w, 0), 4), dtype=np.float32)


def blend_onto(dst, src, sx, sy, mode, warn):
    """Composites premultiplied src (h, w, 4) at canvas (sx, sy) onto dst."""
    h, w = src.shape[:2]
    x0 = max(sx, dst.x0)
    y0 = max(sy, dst.y0)
    x1 = min(sx + w, dst.x0 + dst.px.shape[1])
    y1 = min(sy + h, dst.y0 + dst.px.shape[0])
    if x1 <= x0 or y1 <= y0:
        return
    s = src[y0 - sy:y1 - sy, x0 - sx:x1 - sx]
    d = dst.px[y0 - dst.y0:y1 - dst.y0, x0 - dst.x0:x1 - dst.x0]
    a_s = s[..., 3:4]
    a_b = d[..., 3:4]
    fn = BLEND.get(mode)
    if fn is None:
        warn("unknown blend word %r drawn as normal" % mode)
        fn = BLEND["normal"]
    if mode in ("normal", "dissolve") or fn is BLEND["normal"]:
        out_rgb = s[..., :3] + d[..., :3] * (1 - a_s)
    else:
        with np.errstate(divide="ignore", invalid="ignore"):
            cs = np.where(a_s > 0, s[..., :3] / np.where(a_s > 0, a_s, 1), 0)
            cb = np.where(a_b > 0, d[..., :3] / np.where(a_b > 0, a_b, 1), 0)
        if mode == "hard_mix":
            # Photoshop thresholds the backdrop plus the source weighted by
            # its alpha, as its own stored composites show.
            cs = s[..., :3]
        mixed = np.clip(fn(cb, cs), 0, 1)
        out_rgb = (1 - a_b) * s[..., :3] + (1 - a_s) * d[..., :3] + a_s * a_b * mixed
    d[..., :3] = out_rgb
    d[..., 3:4] = a_s + a_b * (1 - a_s)


def load_png(path):
    img = Image.open(path)
    img.load()
    if img.mode in ("I;16", "I;16B", "I"):
        arr = np.asarray(img, dtype=np.float32) / 65535.0
        rgba = np.dstack([arr, arr, arr, np.ones_like(arr)])
    else:
        rgba = np.asarray(img.convert("RGBA"), dtype=np.float32) / 255.0
    rgba = rgba.copy()
    rgba[..., :3] *= rgba[..., 3:4]
    return rgba


class Rebuilder:
    def __init__(self, save_folder, scale, verbose=False):
        self.save = save_folder
        self.scale = scale
        self.verbose = verbose
        self.warnings = {}
        self.missing = 0
        self.drawn = 0

    def warn(self, msg):
        self.warnings[msg] = self.warnings.get(msg, 0) + 1

    def pos(self, v):
        return int(round(v / self.scale))

    def png_of(self, row):
        # The PNG lies below SAVEFOLDER/result/ at the folders of its parent
        # chain: follow the parent fields, which stop at the top level (and
        # at a group named Root, whose members say this_is_base_group).
        parts = [row.name + ".png"]
        g = row.owner
        while g is not None:
            parts.append(g.name)
            g = g.owner
        parts.append("result")
        local = os.path.join(self.save, *reversed(parts))
        if os.path.exists(local):
            return local
        if os.path.exists(row.path):  # the save folder was not moved
            return row.path
        return None

    def bbox(self, row):
        """Canvas box of every visible layer's PNG at or below row."""
        if row.members:
            boxes = [self.bbox(m) for m in row.members if m.visible]
            boxes = [b for b in boxes if b]
            if not boxes:
                return None
            return (min(b[0] for b in boxes), min(b[1] for b in boxes),
                    max(b[2] for b in boxes), max(b[3] for b in boxes))
        if row.png is None:
            return None
        h, w = row.png.shape[:2]
        x, y = self.pos(row.left), self.pos(row.top)
        return (x, y, x + w, y + h)

    def load_all(self, rows):
        for r in rows:
            r.png = None
            if r.members:
                continue
            p = self.png_of(r)
            if p is None:
                r.png_missing = True
                continue
            r.png = load_png(p)

    def draw(self, dst, row):
        if not row.visible:
            return
        if row.members:
            if row.blend == "pass_through":
                for m in row.members:
                    self.draw(dst, m)
                return
            box = self.bbox(row)
            if box is None:
                return
            x0, y0 = max(box[0], dst.x0), max(box[1], dst.y0)
            x1 = min(box[2], dst.x0 + dst.px.shape[1])
            y1 = min(box[3], dst.y0 + dst.px.shape[0])
            if x1 <= x0 or y1 <= y0:
                return
            surface = Surface(x0, y0, x1 - x0, y1 - y0)
            for m in row.members:
                self.draw(surface, m)
            blend_onto(dst, surface.px, x0, y0, row.blend, self.warn)
            return
        if row.png is None:
            if getattr(row, "png_missing", False):
                self.missing += 1
            return
        mode = row.blend
        if mode == "pass_through":
            mode = "normal"
        if mode == "dissolve":
            self.warn("dissolve drawn as normal")
        blend_onto(dst, row.png, self.pos(row.left), self.pos(row.top), mode, self.warn)
        self.drawn += 1

    def rebuild(self):
        width, height, rows, top, ambiguous = read_layout(self.save)
        if ambiguous:
            self.warn("%d layout rows could be split in more than one way" % ambiguous)
        self.load_all(rows)
        canvas = Surface(0, 0, self.pos(width), self.pos(height))
        for r in top:
            self.draw(canvas, r)
        return canvas.px


def to_rgba8(px):
    a = px[..., 3:4]
    with np.errstate(divide="ignore", invalid="ignore"):
        rgb = np.where(a > 0, px[..., :3] / np.where(a > 0, a, 1), 0)
    out = np.concatenate([rgb, a], axis=-1)
    return np.clip(np.rint(out * 255.0), 0, 255).astype(np.uint8)


# ---------------------------------------------------------------------------
# Comparison with the stored composite


def stored_composite(doc):
    """The composite image stored in the document, as (rgb8, alpha8 or None).

    Photoshop stores it matted with white where it is transparent, with an
    extra alpha channel when the document has transparency; psd-tools' topil()
    undoes the matte, so the colour is re-matted here when compared.
    """
    try:
        from psd_tools import PSDImage
    except ImportError as e:
        raise SystemExit("rebuild.py: --compare needs python3-psd-tools (%s)" % e)
    import logging
    logging.getLogger("psd_tools").setLevel(logging.ERROR)
    psd = PSDImage.open(doc)
    if not psd.has_preview():
        return None
    img = psd.topil()
    if img is None:
        return None
    if img.mode in ("RGBA", "LA"):
        img = img.convert("RGBA")
        arr = np.asarray(img)
        return arr[..., :3], arr[..., 3]
    return np.asarray(img.convert("RGB")), None


def compare(rebuilt8, doc):
    """Mean absolute difference (0..255 over R, G, B) and percent of pixels
    off by more than 8 in some channel, both images flattened onto white;
    also a note and the map of those pixels.

    Pixels counted: those covered by either image. Without an alpha channel
    the stored composite covers the whole canvas; with one, a pixel that
    neither image covers is left out (both would be plain white there and
    would only dilute the figures)."""
    ref = stored_composite(doc)
    if ref is None:
        return None
    ref_rgb, ref_a = ref
    h = min(ref_rgb.shape[0], rebuilt8.shape[0])
    w = min(ref_rgb.shape[1], rebuilt8.shape[1])
    note = ""
    if (h, w) != ref_rgb.shape[:2] or (h, w) != rebuilt8.shape[:2]:
        note = " sizes %dx%d vs %dx%d" % (rebuilt8.shape[1], rebuilt8.shape[0],
                                           ref_rgb.shape[1], ref_rgb.shape[0])
    flat_ref = ref_rgb.min() == ref_rgb.max() and (ref_a is None or ref_a.min() == ref_a.max())
    reb = rebuilt8[:h, :w].astype(np.float64)
    ra = reb[..., 3:4] / 255.0
    reb_flat = reb[..., :3] * ra + 255.0 * (1 - ra)
    ref_c = ref_rgb[:h, :w].astype(np.float64)
    if ref_a is not None:
        fa = ref_a[:h, :w].astype(np.float64)[..., None] / 255.0
        ref_flat = ref_c * fa + 255.0 * (1 - fa)
        covered = (rebuilt8[:h, :w, 3] > 0) | (ref_a[:h, :w] > 0)
    else:
        ref_flat = ref_c
        covered = np.ones((h, w), dtype=bool)
    diff = np.abs(np.rint(reb_flat) - np.rint(ref_flat))
    count = int(covered.sum())
    if count == 0:
        return 0.0, 0.0, 0, note, covered
    mean = float(diff[covered].mean())
    off = float((diff.max(axis=-1)[covered] > 8).mean() * 100.0)
    if flat_ref and off > 0:
        note += " stored composite is one flat colour"
    return mean, off, count, note, (diff.max(axis=-1) > 8) & covered


def flatten_on_white(rgb, alpha):
    rgb = rgb.astype(np.float64)
    if alpha is None:
        return rgb
    a = alpha.astype(np.float64)[..., None] / 255.0
    return rgb * a + 255.0 * (1 - a)


def picture(rebuilt8, doc, out):
    """Writes the stored composite, the rebuild and their difference side by
    side, each flattened onto white: a person sees at a glance what is off.
    The difference is amplified four times (black: equal); pixels off by
    more than 8 are tinted red. False when the document stores no
    composite."""
    ref = stored_composite(doc)
    if ref is None:
        return False
    ref_flat = flatten_on_white(*ref)
    h, w = ref_flat.shape[:2]
    reb = np.full((h, w, 4), 0, dtype=np.uint8)
    rh, rw = min(h, rebuilt8.shape[0]), min(w, rebuilt8.shape[1])
    reb[:rh, :rw] = rebuilt8[:rh, :rw]
    reb_flat = flatten_on_white(reb[..., :3], reb[..., 3])
    diff = np.abs(np.rint(reb_flat) - np.rint(ref_flat))
    shown = np.clip(diff * 4, 0, 255)
    off = diff.max(axis=-1) > 8
    shown[off] = np.maximum(shown[off], [160, 0, 0])
    gap = np.full((h, 4, 3), 128.0)
    row = np.concatenate([ref_flat, gap, reb_flat, gap, shown], axis=1)
    Image.fromarray(np.clip(np.rint(row), 0, 255).astype(np.uint8), "RGB").save(out)
    return True


def main(argv=None):
    ap = argparse.ArgumentParser(description="Rebuild the layered image from a psdsplit save folder.")
    ap.add_argument("save_folder")
    ap.add_argument("-o", "--output", help="rebuilt image (default SAVEFOLDER/rebuilt.png)")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="the scale of the export run: layout numbers are divided by it "
                         "(leave at 1 when the PNG files were enlarged by the same factor)")
    ap.add_argument("--compare", metavar="DOC",
                    help="compare with the composite stored in DOC and print the figures")
    ap.add_argument("--picture", metavar="OUT.png",
                    help="with --compare: write stored composite | rebuild | difference "
                         "side by side")
    ap.add_argument("-q", "--quiet", action="store_true", help="no warnings on stderr")
    args = ap.parse_args(argv)
    if args.picture and not args.compare:
        ap.error("--picture needs --compare")
    if not args.scale > 0:
        ap.error("--scale must be positive")

    rb = Rebuilder(args.save_folder, args.scale)
    try:
        px = rb.rebuild()
    except (LayoutError, OSError) as e:
        sys.stderr.write("rebuild.py: %s\n" % e)
        return 1
    out8 = to_rgba8(px)
    out = args.output or os.path.join(args.save_folder, "rebuilt.png")
    if out8.shape[0] > 0 and out8.shape[1] > 0:
        Image.fromarray(out8, "RGBA").save(out)
    if not args.quiet:
        for msg, n in sorted(rb.warnings.items()):
            sys.stderr.write("rebuild.py: %s%s\n" % (msg, "" if n == 1 else " (%d times)" % n))
    if args.compare:
        result = compare(out8, args.compare)
        if result is None:
            print("no stored composite")
            return 3
        mean, off, count, note, _ = result
        if args.picture:
            picture(out8, args.compare, args.picture)
        match = mean <= 2.0 and off <= 1.0
        print("mean %.3f off8 %.3f%% pixels %d missing %d match %s%s"
              % (mean, off, count, rb.missing, "yes" if match else "no", note))
        return 0 if match else 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
