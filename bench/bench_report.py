"""Helpers of bench/run.sh.

    bench_report.py time FILE             wall seconds, peak RSS (KB) and CPU seconds from /usr/bin/time -v
    bench_report.py limit RUNS DOC MAX    CPU seconds a peer may use: 12x psdsplit's median CPU, 20..MAX
    bench_report.py hash SAVEFOLDER       hashes of an export run's output
    bench_report.py sizes FOLDER OUT      the sizes of the PNG files under FOLDER into OUT
    bench_report.py check SIZES FOLDER    "ok" when FOLDER holds a PNG of each size in SIZES
    bench_report.py table RUNS SPLITS HASHES [EXPECTED_HASHES|-] [REFERENCE_HASHES]
                                          the results as Markdown, with the targets checked

RUNS lines: doc tool wall_seconds rss_kb status cpu_seconds check load (status
"ok" or a word; check "ok", "-" or what a peer got wrong; load the 1-minute
load average when the run started).
SPLITS lines: doc open decode encode other total.
HASHES lines: doc pixels png_bytes layout png_count [export_timing_same].
"""
import hashlib
import os
import statistics
import sys
import zlib

PEERS = ("psd-tools", "imagemagick", "ag-psd", "psd.js")
RSS_LIMIT_MB = 64


def parse_time(path):
    wall = rss = None
    cpu = 0.0
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("User time (seconds)") or line.startswith("System time (seconds)"):
                cpu += float(line.rsplit(" ", 1)[1])
            if line.startswith("Elapsed (wall clock) time"):
                text = line.rsplit(" ", 1)[1]
                seconds = 0.0
                for part in text.split(":"):
                    seconds = seconds * 60 + float(part)
                wall = seconds
            elif line.startswith("Maximum resident set size"):
                rss = int(line.rsplit(" ", 1)[1])
    print("%s %s %.2f" % ("%.2f" % wall if wall is not None else "nan", rss if rss is not None else 0,
                          cpu))


def peer_limit(runs_path, doc, most):
    cpus = [float(r[5]) for r in read_rows(runs_path)
            if r[0] == doc and r[1] == "psdsplit" and r[4] == "ok" and len(r) > 5]
    limit = 12 * statistics.median(cpus) if cpus else float(most)
    print(int(min(float(most), max(20.0, limit)) + 0.999))


def png_pixels(path):
    """The decoded pixel rows of a PNG (any bit depth, no interlacing, as the
    program writes them): header fields and the unfiltered scanlines."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    idat = []
    header = None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width = int.from_bytes(header[0:4], "big")
    height = int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bpp = max(1, channels * depth // 8)
    stride = (width * channels * depth + 7) // 8
    digest = hashlib.sha256(header[:10])
    inflater = zlib.decompressobj()
    pending = b""
    previous = bytearray(stride)
    rows = 0
    chunks = iter(idat)
    while rows < height:
        while len(pending) < stride + 1:
            try:
                pending += inflater.decompress(next(chunks))
            except StopIteration:
                raise SystemExit("%s: image data ends early" % path)
        kind = pending[0]
        row = bytearray(pending[1:stride + 1])
        pending = pending[stride + 1:]
        if kind == 1:
            for i in range(bpp, stride):
                row[i] = (row[i] + row[i - bpp]) & 0xFF
        elif kind == 2:
            row = bytearray(((a + b) & 0xFF) for a, b in zip(row, previous)) if any(previous) else row
        elif kind == 3:
            for i in range(stride):
                left = row[i - bpp] if i >= bpp else 0
                row[i] = (row[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = row[i - bpp] if i >= bpp else 0
                b = previous[i]
                c = previous[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + pred) & 0xFF
        digest.update(row)
        previous = row
        rows += 1
    return digest.hexdigest()


def png_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    idat = []
    header = None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        if kind == b"IHDR":
            header = data[pos + 8:pos + 8 + length]
        elif kind == b"IDAT":
            idat.append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    return header, idat


def pixels_pillow(path, header):
    """The same digest through Pillow's decoder (all C), for 8-bit images
    whose Pillow mode keeps the PNG's own sample layout; None otherwise."""
    try:
        from PIL import Image
    except ImportError:
        return None
    width = int.from_bytes(header[0:4], "big")
    height = int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    modes = {0: "L", 2: "RGB", 3: "P", 4: "LA", 6: "RGBA"}
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    # Whole images in memory: the largest layers go the streaming way.
    if depth != 8 or width * height * channels > (256 << 20):
        return None
    Image.MAX_IMAGE_PIXELS = None
    with Image.open(path) as image:
        if image.mode != modes[colour]:
            return None
        digest = hashlib.sha256(header[:10])
        digest.update(image.tobytes())
    return digest.hexdigest()


def pixels_fast(path):
    """Pixel hash through Pillow or numpy when they are there; the same
    digest as png_pixels. Runs of rows with one filter are undone together: None and
    Sub need no row above, Up is a running sum down the rows; Average and
    Paeth rows go one at a time through the plain decoder's loops."""
    try:
        import numpy
    except ImportError:
        return png_pixels(path)
    header, idat = png_chunks(path)
    quick = pixels_pillow(path, header)
    if quick is not None:
        return quick
    width = int.from_bytes(header[0:4], "big")
    height = int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    if depth < 8:
        return png_pixels(path)
    bpp = channels * depth // 8
    stride = width * bpp
    inflater = zlib.decompressobj()
    digest = hashlib.sha256(header[:10])
    previous = numpy.zeros(stride, dtype=numpy.uint8)
    pending = bytearray()
    rows = 0
    block = max(1, (8 << 20) // (stride + 1))
    chunks = iter(idat)
    done = False
    while rows < height:
        want = min(block, height - rows) * (stride + 1)
        while len(pending) < want and not done:
            try:
                pending += inflater.decompress(next(chunks))
            except StopIteration:
                done = True
        count = min(len(pending) // (stride + 1), height - rows)
        if count == 0:
            raise SystemExit("%s: image data ends early" % path)
        lines = numpy.frombuffer(bytes(pending[:count * (stride + 1)]), dtype=numpy.uint8)
        del pending[:count * (stride + 1)]
        lines = lines.reshape(count, stride + 1)
        kinds = lines[:, 0]
        if (kinds > 4).any():
            raise SystemExit("%s: unknown filter type" % path)
        filtered = lines[:, 1:]
        out = numpy.empty_like(filtered)
        first = 0
        while first < count:
            kind = kinds[first]
            last = first + 1
            while last < count and kinds[last] == kind:
                last += 1
            run = filtered[first:last]
            if kind == 0:
                out[first:last] = run
            elif kind == 1:
                # Each byte adds the one bpp bytes to its left: a running sum
                # along the row, per byte of the pixel (uint8 sums wrap as
                # the filter does).
                shaped = run.reshape(last - first, width, bpp)
                out[first:last] = numpy.cumsum(shaped, axis=1, dtype=numpy.uint8).reshape(
                    last - first, stride)
            elif kind == 2:
                out[first:last] = numpy.cumsum(
                    numpy.vstack([previous[None, :], run]), axis=0, dtype=numpy.uint8)[1:]
            else:
                above = previous
                for i in range(first, last):
                    row = bytearray(filtered[i].tobytes())
                    prior = above.tobytes()
                    if kind == 3:
                        for j in range(stride):
                            left = row[j - bpp] if j >= bpp else 0
                            row[j] = (row[j] + ((left + prior[j]) >> 1)) & 0xFF
                    else:
                        for j in range(stride):
                            a = row[j - bpp] if j >= bpp else 0
                            b = prior[j]
                            c = prior[j - bpp] if j >= bpp else 0
                            p = a + b - c
                            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                            row[j] = (row[j] + (a if pa <= pb and pa <= pc else
                                                (b if pb <= pc else c))) & 0xFF
                    out[i] = numpy.frombuffer(bytes(row), dtype=numpy.uint8)
                    above = out[i]
            previous = out[last - 1]
            first = last
        digest.update(out.tobytes())
        previous = out[-1].copy()
        rows += count
    return digest.hexdigest()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def png_files(folder):
    paths = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name.lower().endswith(".png"):
                paths.append(os.path.join(root, name))
    return sorted(paths)


def sizes(folder, out_path):
    """The sizes of every PNG under a folder, one "WxH" a line, sorted."""
    found = sorted("%dx%d" % png_size(p) for p in png_files(folder))
    with open(out_path, "w") as f:
        f.write("".join(line + "\n" for line in found))
    print(len(found))


def check(expected_path, folder):
    """Whether a peer wrote every layer psdsplit wrote: each of psdsplit's
    PNG sizes must be among the peer's (a peer may write more, e.g. empty
    or hidden layers). Prints "ok" or what is wrong, as one word."""
    with open(expected_path) as f:
        expected = [line.strip() for line in f if line.strip()]
    have = {}
    for p in png_files(folder):
        try:
            key = "%dx%d" % png_size(p)
        except (OSError, ValueError):
            continue
        have[key] = have.get(key, 0) + 1
    missing = 0
    for key in expected:
        if have.get(key, 0) > 0:
            have[key] -= 1
        else:
            missing += 1
    if not expected:
        print("ok")
    elif missing == len(expected):
        print("no-layers")
    elif missing:
        print("missing-%d-of-%d" % (missing, len(expected)))
    else:
        print("ok")


def hash_output(folder):
    pixels = hashlib.sha256()
    files = hashlib.sha256()
    result = os.path.join(folder, "result")
    paths = []
    for root, _, names in os.walk(result):
        for name in names:
            if name.endswith(".png"):
                paths.append(os.path.relpath(os.path.join(root, name), result))
    for rel in sorted(paths):
        full = os.path.join(result, rel)
        pixels.update(rel.encode() + b"\0" + pixels_fast(full).encode())
        with open(full, "rb") as f:
            files.update(rel.encode() + b"\0" + hashlib.sha256(f.read()).hexdigest().encode())
    with open(os.path.join(folder, "result.txt"), "rb") as f:
        layout = f.read().replace(os.fsencode(folder), b"SAVEFOLDER")
    print("%s %s %s %d" % (pixels.hexdigest()[:16], files.hexdigest()[:16],
                           hashlib.sha256(layout).hexdigest()[:16], len(paths)))


def read_rows(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            rows = [line.split() for line in f if line.strip()]
    return rows


DOCS = {
    "a": "6000x4000 RGB8, 27 layers in groups, RLE",
    "b": "(a) with ZIP-with-prediction",
    "c": "4000x3000 RGB8, 500 small layers in 20 groups, RLE",
    "d": "6000x4000 RGB16, 12 layers, RLE",
    "e": "20000x20000 PSB, one layer, RLE",
    "f": "4000x3000 RGB8, photo background + 300 sprites in 12 groups, RLE",
    "g": "4000x3000 CMYK8 with press profile, 12 layers, RLE",
    "i": "4000x3000 RGB8, 500 sprites of 100 to 600 px, no groups, RLE",
}


def summarise(runs_path):
    """summary[(doc, tool)] = dict(wall, cpu, rss MB, runs, status, bound,
    check, load): wall and cpu are medians of the completed runs; a tool
    that completed none has its longest stopped run as a lower bound
    (bound True), or None when it failed outright."""
    runs = {}
    order = []
    for row in read_rows(runs_path):
        doc, tool, wall, rss, status = row[:5]
        cpu = float(row[5]) if len(row) > 5 else float("nan")
        verdict = row[6] if len(row) > 6 else "-"
        load = float(row[7]) if len(row) > 7 else float("nan")
        if doc not in order:
            order.append(doc)
        runs.setdefault((doc, tool), []).append((float(wall), int(rss), status, cpu, verdict, load))
    summary = {}
    for key, items in runs.items():
        good = [i for i in items if i[2] == "ok"]
        entry = {"rss": max(i[1] for i in items) / 1024.0, "runs": len(good),
                 "load": statistics.median(i[5] for i in items), "bound": False,
                 "check": items[-1][4]}
        if good:
            entry.update(wall=statistics.median(i[0] for i in good),
                         cpu=statistics.median(i[3] for i in good), status="ok",
                         check=good[-1][4])
        else:
            stopped = [i for i in items if i[2].startswith("timeout")]
            if stopped:
                longest = max(stopped)
                entry.update(wall=longest[0], cpu=longest[3], status=longest[2], bound=True)
            else:
                entry.update(wall=None, cpu=None, status=items[-1][2])
        summary[key] = entry
    return order, summary


def fastest_correct_peer(summary, doc):
    """The peer to compare with: the least CPU among the peers that wrote
    every layer; a peer stopped by the time limit counts with its CPU so far
    as a lower bound (its output is incomplete by force, not known wrong)."""
    best = None
    for tool in PEERS:
        s = summary.get((doc, tool))
        if s is None or s["cpu"] is None:
            continue
        if not s["bound"] and s["check"] != "ok":
            continue
        if best is None or s["cpu"] < best[1]["cpu"]:
            best = (tool, s)
    return best


def table(runs_path, splits_path, hashes_path, expected_path=None, reference_path=None):
    order, summary = summarise(runs_path)
    if expected_path in ("", "-"):
        expected_path = None

    def num(value, bound=False):
        return (">" if bound else "") + "%.2f" % value

    out = []
    out.append("| doc | tool | runs | CPU s (median) | wall s (median) | peak RSS MB | output | "
               "CPU vs psdsplit | load |")
    out.append("|---|---|---:|---:|---:|---:|---|---:|---:|")
    for doc in order:
        base = summary.get((doc, "psdsplit"))
        for tool in ("psdsplit", "psdsplit-ref") + PEERS:
            s = summary.get((doc, tool))
            if s is None:
                continue
            label = {"psdsplit-ref": "psdsplit (reference)"}.get(tool, tool)
            if s["wall"] is None:
                out.append("| %s | %s | 0 | %s | | %s%.0f | | | %.1f |" %
                           (doc, label, s["status"], "(at failure) " if s["rss"] else "",
                            s["rss"], s["load"]))
                continue
            if s["bound"]:
                label += " (stopped at %s)" % s["status"].split("-", 1)[1].replace("-", " ")
                verdict = "incomplete"
            else:
                verdict = {"ok": "all layers", "-": ""}.get(s["check"], "WRONG: " + s["check"])
            ratio = ""
            if tool != "psdsplit" and base and base.get("cpu"):
                ratio = "%s%.1fx" % (">" if s["bound"] else "", s["cpu"] / base["cpu"])
            out.append("| %s | %s | %d | %s | %s | %s%.0f | %s | %s | %.1f |" %
                       (doc, label, s["runs"], num(s["cpu"], s["bound"]),
                        num(s["wall"], s["bound"]), ">" if s["bound"] else "", s["rss"],
                        verdict, ratio, s["load"]))

    # The summary the README shows: psdsplit against the fastest peer that
    # wrote every layer.
    out.append("")
    out.append("| doc | psdsplit CPU s | psdsplit peak RSS MB | fastest correct peer | its CPU s | "
               "ratio (target 10x) | RSS (target 64 MB) |")
    out.append("|---|---:|---:|---|---:|---:|---|")
    verdicts = {}
    for doc in order:
        base = summary.get((doc, "psdsplit"))
        if not base or base["cpu"] is None:
            continue
        best = fastest_correct_peer(summary, doc)
        rss_ok = base["rss"] <= RSS_LIMIT_MB
        if best:
            tool, s = best
            ratio = s["cpu"] / base["cpu"] if base["cpu"] else float("inf")
            mark = ">=" if s["bound"] else ""
            speed = "%s%.1fx" % (mark, ratio)
            # A stopped peer's time is a lower bound: one already ten
            # times psdsplit's shows the target met.
            met = ratio >= 10
            verdicts[doc] = (tool, s, ratio, met)
            peer_cells = "%s | %s%.2f | %s %s" % (tool, ">" if s["bound"] else "", s["cpu"],
                                                 speed, "met" if met else
                                                 ("not shown" if s["bound"] else "MISSED"))
        else:
            peer_cells = "none | | "
        out.append("| %s | %.2f | %.0f | %s | %s |" %
                   (doc, base["cpu"], base["rss"], peer_cells, "met" if rss_ok else "MISSED"))

    splits = {}
    for doc, *values in read_rows(splits_path):
        splits.setdefault(doc, []).append([float(v) for v in values])
    if splits:
        out.append("")
        out.append("psdsplit's own time split (bench/export_timing.cpp, median, seconds):")
        out.append("")
        out.append("| doc | open | decode | encode | other | total | (total - encode) / encode |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
        for doc in order:
            if doc not in splits:
                continue
            med = [statistics.median(col) for col in zip(*splits[doc])]
            o, d, e, r, t = med[:5]
            out.append("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f%% |" %
                       (doc, o, d, e, r, t, 100 * (t - e) / e if e else float("nan")))

    hashes = {row[0]: row[1:] for row in read_rows(hashes_path)}
    references = {}
    for label, path in (("expected", expected_path), ("reference", reference_path)):
        if path:
            references[label] = {row[0]: row[1:] for row in read_rows(path)}
    if hashes:
        out.append("")
        out.append("Output hashes (decoded PNG pixels, PNG file bytes, layout file with the save "
                   "folder replaced):")
        out.append("")
        out.append("| doc | pixels | PNG bytes | layout | PNG files | export_timing same |" +
                   "".join(" vs %s |" % label for label in references))
        out.append("|---|---|---|---|---:|---|" + "---|" * len(references))
        for doc in order:
            if doc not in hashes:
                continue
            h = hashes[doc]
            line = "| %s | %s | %s | %s | %s | %s |" % (doc, h[0], h[1], h[2], h[3],
                                                       h[4] if len(h) > 4 else "")
            for label, table_ in references.items():
                e = table_.get(doc)
                if e is None:
                    line += " (none) |"
                    continue
                same = e[0] == h[0] and e[2] == h[2] and e[3] == h[3]
                line += " %s |" % ("identical" if same and e[1] == h[1]
                                   else "same pixels and layout" if same else "DIFFERENT")
            out.append(line)

    out.append("")
    out.append("Targets:")
    out.append("")
    for doc in order:
        base = summary.get((doc, "psdsplit"))
        if not base or base["wall"] is None:
            out.append("- %s: psdsplit did not complete (%s)" % (doc, base["status"] if base else
                                                                   "not run"))
            continue
        notes = []
        if doc in verdicts:
            tool, s, ratio, met = verdicts[doc]
            if met:
                notes.append("speed %s%.1fx the fastest correct peer (%s%s): met" %
                             (">=" if s["bound"] else "", ratio, tool,
                              ", stopped" if s["bound"] else ""))
            elif s["bound"]:
                notes.append("speed >=%.1fx the fastest peer (%s, stopped): not shown" %
                             (ratio, tool))
            else:
                notes.append("speed %.1fx the fastest correct peer (%s): MISSED, psdsplit "
                             "needs %.2f s CPU for 10x, %.1f times less than now" %
                             (ratio, tool, s["cpu"] / 10, 10 / ratio))
        elif any((doc, t) in summary for t in PEERS):
            notes.append("speed: no peer wrote every layer")
        else:
            notes.append("speed: no peer run")
        for tool in PEERS:
            s = summary.get((doc, tool))
            if s is None:
                continue
            if s["wall"] is None:
                notes.append("%s: %s" % (tool, s["status"]))
            elif not s["bound"] and s["check"] != "ok":
                notes.append("%s wrong (%s)" % (tool, s["check"]))
        notes.append("RSS %.0f MB <= %d MB: %s" % (base["rss"], RSS_LIMIT_MB,
                                                     "met" if base["rss"] <= RSS_LIMIT_MB
                                                     else "MISSED"))
        if doc in splits:
            med = [statistics.median(col) for col in zip(*splits[doc])]
            e, t = med[2], med[4]
            share = (t - e) / e if e else float("inf")
            notes.append("non-encoding %.0f%% of encoding (%s)" %
                         (100 * share, "at most 30%" if share <= 0.30 else "above 30%"))
        out.append("- %s: %s" % (doc, "; ".join(notes)))
    print("\n".join(out))


def floor_table(runs_path, floors_path):
    """psdsplit's CPU time against the floor: what ISA-L alone takes to
    deflate the filtered rows psdsplit wrote (bench/deflate_floor)."""
    _, summary = summarise(runs_path)
    print("| doc | psdsplit CPU s | floor CPU s (deflate alone) | ratio (target 1.3x on RGB) | "
          "raw MB | PNG data MB |")
    print("|---|---:|---:|---:|---:|---:|")
    for row in read_rows(floors_path):
        doc, floor, files, raw, deflated = row[0], float(row[1]), row[2], int(row[3]), int(row[4])
        s = summary.get((doc, "psdsplit"))
        cpu = s["cpu"] if s and s["cpu"] is not None else None
        ratio = "%.2fx" % (cpu / floor) if cpu is not None and floor > 0 else ""
        print("| %s | %s | %.2f | %s | %.0f | %.0f |" % (
            doc, "%.2f" % cpu if cpu is not None else "", floor, ratio, raw / 1e6, deflated / 1e6))


def parallel_table(parallel_path):
    """Documents per minute with 1 and 2 runs at once (bench/run.sh
    --parallel): each line is JOBS DOCS WALL_S PEAK_RSS_KB_PER_RUN."""
    print("| runs at once | documents | wall s | documents per minute | peak RSS per run MB |")
    print("|---:|---:|---:|---:|---:|")
    for row in read_rows(parallel_path):
        jobs, docs, wall, rss = int(row[0]), int(row[1]), float(row[2]), int(row[3])
        print("| %d | %d | %.1f | %.0f | %.0f |" % (jobs, docs, wall, docs * 60.0 / wall,
                                                    rss / 1024.0))


def main():
    command = sys.argv[1]
    if command == "time":
        parse_time(sys.argv[2])
    elif command == "limit":
        peer_limit(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "hash":
        hash_output(sys.argv[2])
    elif command == "table":
        table(*sys.argv[2:7])
    elif command == "sizes":
        sizes(sys.argv[2], sys.argv[3])
    elif command == "check":
        check(sys.argv[2], sys.argv[3])
    elif command == "floor":
        floor_table(sys.argv[2], sys.argv[3])
    elif command == "parallel":
        parallel_table(sys.argv[2])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
