"""Helpers of bench/run.sh.

    bench_report.py time FILE             wall seconds, peak RSS (KB) and CPU seconds from /usr/bin/time -v
    bench_report.py limit RUNS DOC MAX    seconds a peer may run: 12x psdsplit's median wall, 60..MAX
    bench_report.py hash SAVEFOLDER       hashes of an export run's output
    bench_report.py table RUNS SPLITS HASHES [EXPECTED_HASHES]
                                          the results as Markdown, with the targets checked

RUNS lines: doc tool wall_seconds rss_kb status cpu_seconds (status "ok" or a word).
SPLITS lines: doc open decode encode other total.
HASHES lines: doc pixels png_bytes layout.
"""
import hashlib
import os
import statistics
import sys
import zlib

PEERS = ("psd-tools", "imagemagick")
SPEED_DOCS = ("a", "b", "c")
RSS_LIMIT_MB = 256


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
    print("%s %s %.2f" % (wall if wall is not None else "nan", rss if rss is not None else 0, cpu))


def peer_limit(runs_path, doc, most):
    walls = [float(r[2]) for r in read_rows(runs_path)
             if r[0] == doc and r[1] == "psdsplit" and r[4] == "ok"]
    limit = 12 * statistics.median(walls) if walls else float(most)
    print(int(min(float(most), max(60.0, limit)) + 0.999))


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


def pixels_fast(path):
    """Pixel hash through numpy when it is there (the Up filter, which the
    program uses on every row, vectorises); the plain decoder otherwise."""
    try:
        import numpy
    except ImportError:
        return png_pixels(path)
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
    width = int.from_bytes(header[0:4], "big")
    height = int.from_bytes(header[4:8], "big")
    depth, colour = header[8], header[9]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    stride = (width * channels * depth + 7) // 8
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
        if (lines[:, 0] != 2).any():
            return png_pixels(path)
        filtered = lines[:, 1:]
        # Up filter: each row adds the row above; a running sum down the rows.
        # (unsigned 8-bit sums wrap around exactly as the filter does).
        restored = numpy.cumsum(numpy.vstack([previous[None, :], filtered]), axis=0,
                                dtype=numpy.uint8)[1:]
        digest.update(restored.tobytes())
        previous = restored[-1]
        rows += count
    return digest.hexdigest()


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


def table(runs_path, splits_path, hashes_path, expected_path=None):
    # summary[(doc, tool)] = (wall, rss MB, runs, status, cpu, bound); wall
    # and cpu are medians of the completed runs; a tool that completed none
    # has its longest stopped run as a lower bound (bound True), or None
    # when it failed outright.
    runs = {}
    for row in read_rows(runs_path):
        doc, tool, wall, rss, status = row[:5]
        cpu = float(row[5]) if len(row) > 5 else float("nan")
        runs.setdefault((doc, tool), []).append((float(wall), int(rss), status, cpu))
    docs = sorted({doc for doc, _ in runs})
    summary = {}
    for key, items in runs.items():
        good = [i for i in items if i[2] == "ok"]
        rss = max(i[1] for i in items) / 1024.0
        if good:
            summary[key] = (statistics.median(i[0] for i in good), rss, len(good), "ok",
                            statistics.median(i[3] for i in good), False)
        else:
            stopped = [i for i in items if i[2].startswith("timeout")]
            if stopped:
                longest = max(stopped)
                summary[key] = (longest[0], rss, 0, longest[2], longest[3], True)
            else:
                summary[key] = (None, rss, 0, items[-1][2], None, False)

    def number(value, bound):
        return (">" if bound else "") + "%.2f" % value

    out = []
    out.append("| doc | tool | runs | wall s (median) | CPU s (median) | peak RSS MB | "
               "wall vs psdsplit | CPU vs psdsplit | RSS vs psdsplit |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for doc in docs:
        base = summary.get((doc, "psdsplit"))
        for tool in ("psdsplit",) + PEERS:
            s = summary.get((doc, tool))
            if s is None:
                continue
            wall, rss, count, status, cpu, bound = s
            if wall is None:
                out.append("| %s | %s | 0 | %s | | %s%.0f | | | |" %
                           (doc, tool, status, "(at failure) " if rss else "", rss))
                continue
            ratio = cpu_ratio = rss_ratio = ""
            mark = ">" if bound else ""
            if tool != "psdsplit" and base and base[0]:
                ratio = "%s%.1fx" % (mark, wall / base[0])
                if base[4]:
                    cpu_ratio = "%s%.1fx" % (mark, cpu / base[4])
                rss_ratio = "%s%.1fx" % (mark, rss / base[1]) if base[1] else ""
            label = tool + (" (stopped at %s)" % status.split("-", 1)[1] if bound else "")
            out.append("| %s | %s | %d | %s | %s | %s%.0f | %s | %s | %s |" %
                       (doc, label, count, number(wall, bound), number(cpu, bound), mark, rss,
                        ratio, cpu_ratio, rss_ratio))

    splits = {}
    for doc, *values in read_rows(splits_path):
        splits.setdefault(doc, []).append([float(v) for v in values])
    if splits:
        out.append("")
        out.append("psdsplit's own time split (median of the timed runs, seconds):")
        out.append("")
        out.append("| doc | open | decode | encode | other | total | (total - encode) / encode |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
        for doc in sorted(splits):
            med = [statistics.median(col) for col in zip(*splits[doc])]
            o, d, e, r, t = med[:5]
            out.append("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f%% |" %
                       (doc, o, d, e, r, t, 100 * (t - e) / e if e else float("nan")))

    hashes = {row[0]: row[1:] for row in read_rows(hashes_path)}
    expected = {row[0]: row[1:] for row in read_rows(expected_path)} if expected_path else {}
    if hashes:
        out.append("")
        out.append("Output hashes (decoded PNG pixels, PNG file bytes, layout file with the save "
                   "folder replaced):")
        out.append("")
        out.append("| doc | pixels | PNG bytes | layout | PNG files | export_timing same |" +
                   (" vs expected |" if expected else ""))
        out.append("|---|---|---|---|---:|---|" + ("---|" if expected else ""))
        for doc in sorted(hashes):
            h = hashes[doc]
            line = "| %s | %s | %s | %s | %s | %s |" % (doc, h[0], h[1], h[2], h[3],
                                                       h[4] if len(h) > 4 else "")
            if expected:
                e = expected.get(doc)
                if e is None:
                    line += " (none) |"
                else:
                    same_pixels = e[0] == h[0] and e[2] == h[2]
                    line += " %s |" % ("identical" if same_pixels and e[1] == h[1]
                                       else "same pixels and layout" if same_pixels
                                       else "DIFFERENT")
            out.append(line)

    out.append("")
    out.append("Targets:")
    out.append("")
    for doc in docs:
        base = summary.get((doc, "psdsplit"))
        if not base or base[0] is None:
            out.append("- %s: psdsplit did not complete (%s)" % (doc, base[3] if base else "not run"))
            continue
        peers = [(t, summary[(doc, t)]) for t in PEERS if (doc, t) in summary]
        # Peers that did the job or were stopped (a lower bound); one that
        # failed outright did not do the job and is left out.
        done = [(t, s) for t, s in peers if s[0] is not None]
        notes = []
        if doc in SPEED_DOCS:
            if done:
                tool, fastest = min(done, key=lambda p: p[1][0])
                ratio = fastest[0] / base[0]
                mark = ">=" if fastest[5] else ""
                notes.append("speed %s%.1fx the fastest peer (%s): %s" %
                             (mark, ratio, tool, "met" if ratio >= 10 else
                              ("not shown (peer stopped)" if fastest[5] else "MISSED")))
            else:
                notes.append("speed: no peer did the job")
        if done:
            tool, leanest = min(done, key=lambda p: p[1][1])
            ok = base[1] <= leanest[1] / 2
            notes.append("RSS %.0f MB vs leanest peer %s%.0f MB (%s): %s" %
                         (base[1], ">=" if leanest[5] else "", leanest[1], tool,
                          "met" if ok else "MISSED"))
        for tool, s in peers:
            if s[0] is None:
                notes.append("%s: %s" % (tool, s[3]))
        notes.append("RSS <= %d MB: %s" % (RSS_LIMIT_MB, "met" if base[1] <= RSS_LIMIT_MB else "MISSED"))
        if doc in splits:
            med = [statistics.median(col) for col in zip(*splits[doc])]
            e, t = med[2], med[4]
            share = (t - e) / e if e else float("inf")
            notes.append("non-encoding %.0f%% of encoding: %s" %
                         (100 * share, "met" if share <= 0.30 else "MISSED"))
        out.append("- %s: %s" % (doc, "; ".join(notes)))
    print("\n".join(out))


def main():
    command = sys.argv[1]
    if command == "time":
        parse_time(sys.argv[2])
    elif command == "limit":
        peer_limit(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "hash":
        hash_output(sys.argv[2])
    elif command == "table":
        table(*sys.argv[2:6])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
