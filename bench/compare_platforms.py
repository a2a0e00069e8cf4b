#!/usr/bin/env python3
"""Exports real corpus documents with the Linux build and with the Windows
build (under wine) and checks that both give the same pictures and the same
layout file.

Layout files must be equal once the Windows one's CR LF is mapped to LF, its
'\\' to '/' and its save folder to the Linux one. Each pair of PNG files must
decode to the same pixels (their bytes may differ: the two builds may link
different compressor versions). The "-" lines and exit statuses must agree.

Usage: bench/compare_platforms.py LINUX_BINARY WINDOWS_EXE [COUNT]
Environment: PSDSPLIT_CORPUS_DIR (default ../shared/corpus beside the repo).
Exits 0 when all agree, 1 on a difference; prints a skip and exits 0 when
the corpus is absent.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def png_pixels(path):
    """(width, height, colour type, bit depth, unfiltered rows) of a PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if interlace:
        raise ValueError(path + ": interlaced")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    bpp = max(1, channels * depth // 8)
    stride = (width * channels * depth + 7) // 8
    raw = zlib.decompress(b"".join(idat))
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + pred) & 255
        rows.append(bytes(row))
        prev = row
    return width, height, colour, depth, b"".join(rows)


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=900)
    return p.returncode, p.stdout


def pick(corpus, count):
    """Small-to-medium documents that open, spread over the writers."""
    chosen, writers = [], set()
    with open(os.path.join(corpus, "MANIFEST.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            fields = line.rstrip("\n").split("\t")
            path, size, layers, notes = fields[0], int(fields[3]), fields[9], fields[10]
            if "error=" in notes or not layers.isdigit() or int(layers) < 2 or size > 3_000_000:
                continue
            writer = next((n for n in notes.split("; ") if n.startswith("writer=")), fields[1])
            key = (writer, fields[5], fields[6])
            if key in writers:
                continue
            writers.add(key)
            chosen.append(path)
            if len(chosen) == count:
                break
    return chosen


def main():
    linux, windows = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    corpus = os.environ.get("PSDSPLIT_CORPUS_DIR", os.path.join(ROOT, "..", "shared", "corpus"))
    if not os.path.isfile(os.path.join(corpus, "MANIFEST.tsv")):
        print("corpus absent; skipped")
        return 0
    wine = [os.path.join(ROOT, "scripts", "wine-run.sh"), windows]
    failures, pngs = 0, 0
    work = tempfile.mkdtemp(prefix="psdsplit-platforms-")
    try:
        for rel in pick(corpus, count):
            doc = os.path.join(work, "doc" + os.path.splitext(rel)[1])
            shutil.copyfile(os.path.join(corpus, rel), doc)
            lin_status, lin_out = run([linux, doc, "1", os.path.join(work, "lin")], work)
            win_status, win_out = run(wine + ["Z:" + doc.replace("/", "\\"), "1", "win"], work)
            problems = []
            if lin_status != win_status:
                problems.append("exit status %d on Linux, %d on Windows" % (lin_status, win_status))
            if win_out.replace(b"\r\n", b"\n") != lin_out:
                problems.append("standard output differs")
            lin_layout_path = os.path.join(work, "lin", "result.txt")
            win_layout_path = os.path.join(work, "win", "result.txt")
            if os.path.exists(lin_layout_path) != os.path.exists(win_layout_path):
                problems.append("layout file written by one build only")
            elif os.path.exists(lin_layout_path):
                with open(lin_layout_path, "rb") as f:
                    lin_layout = f.read()
                with open(win_layout_path, "rb") as f:
                    win_layout = f.read()
                # Windows writes its code page; the corpus names tested here
                # are ASCII or within it, so map back through cp1252.
                win_text = win_layout.decode("cp1252", "replace").replace("\r\n", "\n")
                win_text = win_text.replace("\\", "/").replace("\nwin/", "\n" + work + "/lin/")
                lin_text = lin_layout.decode("utf-8", "replace")
                if win_text != lin_text:
                    problems.append("layout files differ")
            lin_root = os.path.join(work, "lin", "result")
            for folder, _, files in os.walk(lin_root):
                for name in files:
                    lin_png = os.path.join(folder, name)
                    win_png = os.path.join(work, "win", "result", os.path.relpath(lin_png, lin_root))
                    pngs += 1
                    if not os.path.exists(win_png):
                        problems.append("missing on Windows: " + name)
                    elif png_pixels(lin_png) != png_pixels(win_png):
                        problems.append("pixels differ: " + name)
            for side in ("lin", "win"):
                shutil.rmtree(os.path.join(work, side), ignore_errors=True)
            print(("ok     " if not problems else "DIFFER ") + rel)
            for p in problems:
                print("       " + p)
            failures += bool(problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d documents, %d PNG files compared, %d differ" % (count, pngs, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
