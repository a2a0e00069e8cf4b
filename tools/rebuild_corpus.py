#!/usr/bin/python3
"""Rebuilds every 8-bit RGB layered document of the corpus that stores a
composite image, with psdsplit and tools/rebuild.py, and writes the table to
bench/results.md (its own section, replaced on every run).

    tools/rebuild_corpus.py [--psdsplit BUILD/psdsplit] [--corpus DIR]
                            [--results bench/results.md] [--only SUBSTRING]

Needs python3-numpy, python3-pil and python3-psd-tools (Debian). psd-tools
reads the stored composite and lists the features of each document that
does not match, as the likely causes; causes checked by hand are in HAND.
"""

import argparse
import warnings
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rebuild  # noqa: E402
import numpy as np  # noqa: E402

REPO = os.path.dirname(HERE)
SECTION = "## Reference rebuild against the stored composite"
OUTSIDE = ("adjustment layer", "layer effects")

# Causes found by looking at the rebuild and the stored composite side by
# side (corpus path below files/ -> cause).
HAND_NOISE = (
    "layer effects: the gradient overlays of 'other' and 'other2' use noise gradients, "
    "random in Photoshop and drawn approximately (by hand)")
HAND = {
    "psd-tools/tests/psd_files/effects/stroke-effects.psd": (
        "layer effects: the blue-yellow-blue gradient stroke: Photoshop's ramp is centred "
        "half a pixel lower and rounder at its stops than psdsplit's; the 1-pixel strokes "
        "round the no-entry signs differ by a few levels (by hand)"),
    "psd-tools/tests/psd_files/effect-stroke-gradient.psd": (
        "layer effects: 'Text 2''s stroke uses a noise gradient, random in Photoshop; "
        "'Text''s rainbow stroke lies up to a pixel higher near its top than Photoshop's "
        "(by hand)"),
    "psd-tools/tests/psd_files/fill_adjustments.psd": (
        "adjustment layers: after eleven stacked adjustments (levels, curves, exposure, "
        "vibrance, hue/saturation, colour balance, photo filter with a Lab colour outside "
        "sRGB, channel mixer, colour lookup, selective colour) blue comes out 9 to 20 levels "
        "below Photoshop's across the picture; which adjustment is off is not known; the "
        "shapes' effects (by hand)"),
    "ag-psd/test/read/effects/src.psd": HAND_NOISE,
    "ag-psd/test/read-write/effects/src.psd": HAND_NOISE,
    "ag-psd/test/read-write/effects/expected.psd": HAND_NOISE,
    "ag-psd/test/read/2026-blend-modes/src.psd":
        "layer effects: each layer and its colour overlay share a blend mode; Photoshop blends "
        "the overlay onto the layer already blended with the picture beneath, which a PNG "
        "laid in the layer's own mode cannot show for the modes that do not associate "
        "(by hand)",
    "ag-psd/test/read/text-layer/src.psd":
        "text layer: Photoshop blends text colours with gamma 1.45, so anti-aliased edges are "
        "lighter in the stored composite (by hand)",
    "ag-psd/test/write/layer-mask/expected.psd":
        "stored composite written by ag-psd without the white matte that psd-tools removes: "
        "partly transparent pixels skewed (by hand)",
    "psd-tools/tests/psd_files/artboard-bgcolor.psd":
        "artboard background colours fill each artboard in the stored composite; the layout "
        "has no field for them (by hand)",
    "psd-tools/tests/psd_files/transparency/transparency-group.psd":
        "group opacity of an isolated group whose members overlap: Photoshop fades the "
        "group's result, the layout can only fade each member (by hand)",
    "psd-tools/tests/psd_files/clipping-mask3.psd":
        "clipped layers whose base is a group: drawn unclipped (by hand)",
    "psd-tools/tests/psd_files/vector-mask2.psd":
        "gradient fill layer: no PNG, the stored composite shows the gradient (by hand)",
    "ag-psd/test/write/vector/expected.psd":
        "stored composite written by ag-psd without the white matte that psd-tools removes: "
        "partly transparent pixels skewed; the composite's alpha equals the shape's stored "
        "pixels, which psdsplit now exports unmasked again (by hand)",
    "ag-psd/test/write/circle/expected.psd":
        "stored composite written by ag-psd without the white matte that psd-tools removes: "
        "partly transparent pixels skewed (by hand)",
    "OpenImageIO/testsuite/psd/src/crash-layerres.psd":
        "damaged: layer 'Layer mask' has an impossible box (psdsplit gives -); 'Vector mask "
        "feather' is a gradient-filled shape: its stored pixels under the feathered mask "
        "come out narrower than Photoshop's (by hand)",
    "OpenImageIO/testsuite/psd/src/layer-mask.psd":
        "vector mask feather: 'Vector mask feather' is a gradient-filled shape, drawn as its "
        "stored pixels under the feathered mask, narrower than Photoshop's feathered fill; "
        "no single blur radius fits the composite, where strokes and a second layer overlap "
        "(by hand)",
    "ag-psd/test/read/placed-transform/Layer 1.psd": "stored composite is all black (by hand)",
    "ag-psd/test/read/mesh-transform/Layer 1.psd": "stored composite is all black (by hand)",
}


def select(corpus):
    docs = []
    with open(os.path.join(corpus, "MANIFEST.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        col = {name: i for i, name in enumerate(header)}
        for line in f:
            v = line.rstrip("\n").split("\t")
            if v[col["mode"]] != "RGB" or v[col["depth"]] != "8" or int(v[col["layers"]]) <= 0:
                continue
            docs.append(v[col["path"]])
    return docs


def stored(doc):
    """psd-tools' document, or None when it stores no composite."""
    from psd_tools import PSDImage
    psd = PSDImage.open(doc)
    if not psd.has_preview():
        return None
    return psd


def features(psd, offmap):
    """Features of the visible elements that the layout cannot carry or the
    rebuild does not draw, among the elements whose box holds pixels that are
    off (an element without a box counts as covering the canvas)."""
    found = []
    h, w = offmap.shape
    # Pixels off, summed, so that any box can be asked in constant time.
    acc = np.zeros((h + 1, w + 1), dtype=np.int64)
    acc[1:, 1:] = offmap.cumsum(0).cumsum(1)

    def touches_off(layer):
        x1, y1, x2, y2 = layer.bbox
        if x2 <= x1 or y2 <= y1:
            x1, y1, x2, y2 = 0, 0, w, h
        x1, x2 = max(0, min(w, x1)), max(0, min(w, x2))
        y1, y2 = max(0, min(h, y1)), max(0, min(h, y2))
        return acc[y2, x2] - acc[y1, x2] - acc[y2, x1] + acc[y1, x1] > 0

    def add(what):
        if what not in found:
            found.append(what)

    from psd_tools.api.layers import AdjustmentLayer, TypeLayer
    from psd_tools.constants import Tag
    special8 = {"color_burn", "linear_burn", "color_dodge", "linear_dodge", "vivid_light",
                "linear_light", "hard_mix", "difference"}
    for layer in psd.descendants():
        try:
            if not layer.is_visible() or not touches_off(layer):
                continue
            kind = layer.kind
            blend = str(getattr(layer.blend_mode, "name", layer.blend_mode)).lower()
            fill = layer.tagged_blocks.get_data(Tag.BLEND_FILL_OPACITY)
            if layer.is_group():
                if kind == "artboard":
                    add("artboard")
                if layer.opacity < 255 or (fill is not None and fill < 255):
                    add("group opacity (in each member's alpha, so overlapping members "
                        "cannot show it exactly)")
                if layer.has_mask() or layer.has_vector_mask():
                    add("group mask")
                if blend not in ("pass_through", "normal"):
                    add("group blend " + blend)
            else:
                if getattr(layer, "clipping_layer", False):
                    siblings = list(layer.parent)
                    i = siblings.index(layer)
                    while i > 0 and siblings[i].clipping_layer:
                        i -= 1
                    add("clipping onto a group" if siblings[i].is_group() else "clipping")
                if isinstance(layer, AdjustmentLayer):
                    add("adjustment layer")
                elif isinstance(layer, TypeLayer):
                    add("text layer (Photoshop blends text with gamma 1.45)")
                elif Tag.GRADIENT_FILL_SETTING in layer.tagged_blocks:
                    add("gradient fill layer")
                elif Tag.PATTERN_FILL_SETTING in layer.tagged_blocks:
                    add("pattern fill layer")
                elif kind in ("solidcolorfill", "shape"):
                    add("solid colour fill layer" + (" (shape)" if kind == "shape" else ""))
                elif layer.has_vector_mask():
                    add("vector mask")
                if layer.tagged_blocks.get_data(Tag.KNOCKOUT_SETTING):
                    add("knockout")
                if blend == "dissolve":
                    add("dissolve")
                if blend in special8 and fill is not None and fill < 255:
                    add("fill opacity with " + blend)
            if layer.has_effects() and any(e.enabled for e in layer.effects):
                add("layer effects")
            if layer.has_mask() and not layer.is_group():
                m = layer.mask
                p = getattr(m, "parameters", None)
                if p is not None and any(getattr(p, k + "_mask_density", None) not in (None, 255)
                                         or getattr(p, k + "_mask_feather", None) not in
                                         (None, 0, 0.0) for k in ("user", "vector")):
                    add("mask density/feather")
        except Exception as e:  # a feature probe must not stop the table
            add("psd-tools: %s" % type(e).__name__)
    # What the layout cannot carry first, then what psdsplit renders itself.
    order = ["adjustment", "layer effects", "text", "artboard", "knockout", "dissolve",
             "fill opacity",
             "gradient fill", "pattern fill", "group blend", "group opacity", "group mask",
             "clipping", "solid colour fill", "vector mask", "mask density"]
    rank = lambda f: next((i for i, o in enumerate(order) if f.startswith(o)), len(order))
    return sorted(found, key=rank)


def adjustment_kinds(psd):
    """The kinds of the document's adjustment layers (psd-tools' names), and
    whether any of them is visible."""
    from psd_tools.api.layers import AdjustmentLayer
    kinds = set()
    visible = False
    for layer in psd.descendants():
        if isinstance(layer, AdjustmentLayer):
            kinds.add(str(layer.kind))
            visible = visible or layer.is_visible()
    return sorted(kinds), visible


KIND_NAMES = {
    "DropShadow": "drop shadow", "InnerShadow": "inner shadow", "OuterGlow": "outer glow",
    "InnerGlow": "inner glow", "BevelEmboss": "bevel", "Satin": "satin",
    "ColorOverlay": "colour overlay", "GradientOverlay": "gradient overlay",
    "PatternOverlay": "pattern overlay", "Stroke": "stroke",
}


def effect_kinds(psd):
    """The kinds of enabled effects on the visible elements, in a fixed
    order; a kind found only on groups says so (psdsplit leaves group
    effects out: no member's PNG carries the group's merged picture)."""
    on_layers, on_groups = set(), set()
    for layer in psd.descendants():
        try:
            if not layer.is_visible() or not layer.has_effects():
                continue
            if not getattr(layer.effects, "enabled", True):
                continue
            for e in layer.effects:
                if not e.enabled:
                    continue
                name = KIND_NAMES.get(type(e).__name__, type(e).__name__)
                (on_groups if layer.is_group() else on_layers).add(name)
        except Exception:
            continue
    order = list(KIND_NAMES.values())
    rank = lambda k: order.index(k) if k in order else len(order)
    kinds = sorted(on_layers, key=rank)
    kinds += [k + " (group)" for k in sorted(on_groups - on_layers, key=rank)]
    return kinds


def run_one(psdsplit, corpus, rel, scratch, pictures=None):
    doc = os.path.join(corpus, rel)
    try:
        psd = stored(doc)
    except Exception as e:
        return {"doc": rel, "skip": "psd-tools cannot open it (%s)" % type(e).__name__}
    if psd is None:
        return {"doc": rel, "skip": "no stored composite"}
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    try:
        p = subprocess.run([psdsplit, doc, "1", out], capture_output=True, timeout=300)
    except subprocess.TimeoutExpired:
        return {"doc": rel, "mean": None, "cause": "psdsplit timed out"}
    if p.returncode != 0:
        message = p.stderr.decode("utf-8", "replace").strip()
        message = message.replace("psdsplit: '%s': " % doc, "")
        return {"doc": rel, "skip": "psdsplit refuses it: " + message[:120]}
    rb = rebuild.Rebuilder(out, 1.0)
    try:
        px = rb.rebuild()
    except Exception as e:
        return {"doc": rel, "mean": None, "cause": "rebuild failed: %s" % e}
    try:
        r = rebuild.compare(rebuild.to_rgba8(px), doc)
    except Exception as e:
        return {"doc": rel, "skip": "psd-tools cannot read the stored composite (%s)" %
                type(e).__name__}
    if r is None:
        return {"doc": rel, "skip": "no stored composite"}
    mean, off, count, note, offmap = r
    row = {"doc": rel, "mean": mean, "off": off, "pixels": count, "missing": rb.missing,
           "note": note.strip()}
    try:
        row["effects"] = effect_kinds(psd)
    except Exception:
        row["effects"] = []
    try:
        adjusted_kinds = adjustment_kinds(psd)[0]
    except Exception:
        adjusted_kinds = []
    if pictures and (row["effects"] or adjusted_kinds):
        name = rel.replace("files/", "", 1).replace("/", "__") + ".png"
        rebuild.picture(rebuild.to_rgba8(px), doc, os.path.join(pictures, name))
    row["match"] = mean <= 2.0 and off <= 1.0
    try:
        row["adjustments"], row["adjusted"] = adjustment_kinds(psd)
    except Exception:
        row["adjustments"], row["adjusted"] = ["?"], False
    try:
        everywhere = features(psd, np.ones_like(offmap))
    except Exception:
        everywhere = []
    # Adjustment layers and layer effects are kept out of the layer PNG files
    # on purpose; the second figure leaves out the documents that show any.
    row["outside"] = any(f.startswith(OUTSIDE) for f in everywhere)
    if not row["match"]:
        try:
            feats = features(psd, offmap)
        except Exception as e:
            feats = ["psd-tools: %s" % type(e).__name__]
        if rb.missing:
            feats.append("%d rows without PNG (layers or empty groups)" % rb.missing)
        if note:
            feats.insert(0, note.strip())  # a flat stored composite explains everything else
        row["cause"] = HAND.get(rel.replace("files/", "", 1)) or (
            "; ".join(feats) if feats else "unexplained")
    return row


def write_section(path, text):
    with open(path, encoding="utf-8") as f:
        old = f.read()
    start = old.find(SECTION)
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        end = old.find("\n## ", start + len(SECTION))
        new = old[:start] + text + ("" if end < 0 else old[end:])
    with open(path, "w", encoding="utf-8") as f:
        f.write(new if new.endswith("\n") else new + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--psdsplit", default=os.path.join(REPO, "build", "rebuild", "psdsplit"))
    ap.add_argument("--corpus", default=os.path.join(REPO, "..", "shared", "corpus"))
    ap.add_argument("--results", default=os.path.join(REPO, "bench", "results.md"))
    ap.add_argument("--only", help="only documents whose path holds this text; nothing written")
    ap.add_argument("--list", help="only the documents listed in this file (paths below the "
                    "corpus, one a line); nothing written")
    ap.add_argument("--commit", default="", help="commit the figures were made with")
    ap.add_argument("--before", default="", help="a line on an earlier run, kept in the section")
    ap.add_argument("--pictures", help="folder for a side-by-side picture (stored composite | "
                    "rebuild | difference) of every document with layer effects or adjustment layers")
    args = ap.parse_args()
    import logging
    logging.getLogger("psd_tools").setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore")  # psd-tools names every tagged block it does not know
    corpus = os.path.abspath(args.corpus)
    if not os.path.isdir(corpus):
        print("corpus not found at %s" % corpus)
        return 0
    docs = select(corpus)
    if args.pictures:
        os.makedirs(args.pictures, exist_ok=True)
    if args.only:
        docs = [d for d in docs if args.only in d]
    if args.list:
        with open(args.list, encoding="utf-8") as f:
            listed = {line.strip() for line in f if line.strip()}
        docs = [d for d in docs if d in listed]
    rows = []
    scratch = tempfile.mkdtemp(prefix="rebuild_corpus_")
    t0 = time.time()
    try:
        for rel in docs:
            row = run_one(args.psdsplit, corpus, rel, scratch, args.pictures)
            rows.append(row)
            if "skip" in row:
                print("skip  %s: %s" % (rel, row["skip"]), flush=True)
            elif row.get("mean") is None:
                print("FAIL  %s: %s" % (rel, row["cause"]), flush=True)
            else:
                print("%s %7.3f %7.3f%%  %s%s%s" % ("ok   " if row["match"] else "OFF  ", row["mean"],
                                                   row["off"], rel,
                                                   "" if row["match"] else "  [" + row["cause"] + "]",
                                                   "  {" + ", ".join(row["effects"]) + "}"
                                                   if row.get("effects") else ""),
                      flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    measured = [r for r in rows if "skip" not in r]
    matched = [r for r in measured if r.get("match")]
    share = 100.0 * len(matched) / len(measured) if measured else 0.0
    inside = [r for r in measured if not r.get("outside")]
    inside_matched = [r for r in inside if r.get("match")]
    inside_share = 100.0 * len(inside_matched) / len(inside) if inside else 0.0
    print("%d of %d match (%.1f%%), %d skipped, %.0f s" % (len(matched), len(measured), share,
                                                           len(rows) - len(measured), time.time() - t0))
    print("without adjustment layers or layer effects: %d of %d match (%.1f%%)" % (
        len(inside_matched), len(inside), inside_share))
    adjusted = [r for r in measured if r.get("adjusted")]
    adjusted_matched = [r for r in adjusted if r.get("match")]
    adjusted_share = 100.0 * len(adjusted_matched) / len(adjusted) if adjusted else 0.0
    print("with visible adjustment layers: %d of %d match (%.1f%%)" % (
        len(adjusted_matched), len(adjusted), adjusted_share))
    with_fx = [r for r in measured if any(not k.endswith("(group)") for k in r.get("effects", []))]
    fx_matched = [r for r in with_fx if r.get("match")]
    fx_share = 100.0 * len(fx_matched) / len(with_fx) if with_fx else 0.0
    print("with layer effects: %d of %d match (%.1f%%)" % (len(fx_matched), len(with_fx), fx_share))
    if args.only or args.list:
        return 0

    lines = [SECTION, ""]
    lines.append("Side-by-side pictures (stored composite | rebuild | difference) of every document "
                 "with layer effects or adjustment layers are written by `python3 "
                 "tools/rebuild_corpus.py --psdsplit build/dev/psdsplit --pictures bench/pictures` "
                 "(or one at a time by `tools/rebuild.py OUT --compare DOC --picture P.png`); they "
                 "are made from the corpus's stored composites and so stay out of the repository "
                 "(bench/pictures is ignored).")
    lines.append("")
    lines.append("Command (from the repository root; installs what is missing and builds "
                 "`build/rebuild/psdsplit`):")
    lines.append("")
    lines.append("```sh")
    lines.append("bash bench/rebuild_corpus.sh")
    lines.append("```")
    lines.append("")
    lines.append("Every 8-bit RGB document of the corpus with layers whose composite image is stored "
                 "(psd-tools' `has_preview()`) is exported at scale 1, rebuilt by `tools/rebuild.py` "
                 "and compared with the stored composite (psd-tools' `topil()`), both flattened onto "
                 "white, over the pixels that either image covers (the whole canvas when the stored "
                 "composite has no alpha). mean: mean absolute difference, 0-255, over R, G and B; "
                 "off: share of those pixels off by more than 8 in some channel. A document matches "
                 "with mean <= 2 and off <= 1%.")
    lines.append("")
    lines.append("**%d of %d documents match (%.1f%%)**%s." % (
        len(matched), len(measured), share, (" at commit " + args.commit) if args.commit else ""))
    lines.append("")
    lines.append("Of the %d documents without visible adjustment layers or layer effects, "
                 "**%d match (%.1f%%)**." % (
                     len(inside), len(inside_matched), inside_share))
    lines.append("")
    lines.append("Of the %d documents whose visible layers include adjustment layers (drawn as the "
                 "picture beneath them, adjusted), **%d match (%.1f%%)**." % (
                     len(adjusted), len(adjusted_matched), adjusted_share))
    lines.append("")
    lines.append("Of the %d documents whose visible layers carry enabled effects, **%d match "
                 "(%.1f%%)**; the effects column names the kinds (\"(group)\": only on groups, "
                 "which psdsplit leaves out)." % (len(with_fx), len(fx_matched), fx_share))
    if args.before:
        lines.append("")
        lines.append(args.before)
    lines.append("")
    lines.append("Causes of the documents that are off: the features psd-tools finds on the "
                 "visible elements whose box holds pixels that are off, what the layout cannot "
                 "carry or psdsplit does not render (adjustment layers, layer effects, text gamma, "
                 "artboard colours, knockout, dissolve, fill opacity of the special modes, gradient and "
                 "pattern fills) first. \"rows without PNG\" counts layers "
                 "psdsplit gave `-` for and groups without members. Causes marked (by hand) were "
                 "checked by looking at both images.")
    lines.append("")
    lines.append("The adjustments column names the kinds of the document's adjustment layers "
                 "(psd-tools' names; hidden ones included).")
    lines.append("")
    lines.append("| document | mean | off % | match | adjustments | effects | cause when off |")
    lines.append("|---|---:|---:|---|---|---|---|")
    for r in measured:
        kinds = ", ".join(r.get("adjustments", []))
        if r.get("mean") is None:
            lines.append("| %s | | | no | %s | | %s |" % (r["doc"], kinds, r["cause"]))
            continue
        lines.append("| %s | %.2f | %.2f | %s | %s | %s | %s |" % (
            r["doc"].replace("files/", "", 1), r["mean"], r["off"], "yes" if r["match"] else "no",
            kinds, ", ".join(r.get("effects", [])),
            "" if r["match"] else r["cause"].replace("|", "\\|")))
    skipped = [r for r in rows if "skip" in r]
    if skipped:
        lines.append("")
        lines.append("Left out (%d):" % len(skipped))
        lines.append("")
        for r in skipped:
            lines.append("- %s: %s" % (r["doc"].replace("files/", "", 1), r["skip"]))
    lines.append("")
    write_section(args.results, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
