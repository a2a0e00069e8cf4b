#!/usr/bin/python3
"""Exports corpus documents with two psdsplit builds and compares what they
write: the layout files (the save folder's own path taken out) and every
PNG file's decoded pixels (with PIL; files with the same bytes are not
decoded). Prints the documents whose output differs, and the time each
build took over all documents.

    tools/compare_runs.py OLD_PSDSPLIT NEW_PSDSPLIT [--corpus DIR] [--only TEXT]
                          [--list FILE]

--list names the documents to run, one corpus path a line (as MANIFEST.tsv
spells them); without it every document of the manifest is run. Exit status
0 when nothing differs, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    from PIL import Image
except ImportError as e:  # pragma: no cover - reported to the user
    sys.stderr.write("compare_runs.py: needs python3-numpy and python3-pil (%s)\n" % e)
    sys.exit(4)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(binary, doc, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    t0 = time.perf_counter()
    p = subprocess.run([binary, doc, "1", out], capture_output=True, timeout=600)
    return p, time.perf_counter() - t0


def pngs(folder):
    found = {}
    for root, _, files in os.walk(os.path.join(folder, "result")):
        for f in files:
            path = os.path.join(root, f)
            found[os.path.relpath(path, folder)] = path
    return found


def pixels(path):
    img = Image.open(path)
    img.load()
    return img.mode, np.asarray(img)


def differences(old, new):
    """What differs between two save folders, as short sentences."""
    found = []
    lay = []
    for folder in (old, new):
        try:
            with open(os.path.join(folder, "result.txt"), "rb") as f:
                lay.append(f.read().replace(folder.encode(), b"SAVE"))
        except OSError:
            lay.append(None)
    if lay[0] != lay[1]:
        found.append("layout differs")
    a, b = pngs(old), pngs(new)
    for rel in sorted(set(a) | set(b)):
        if rel not in a or rel not in b:
            found.append("%s only in %s" % (rel, "new" if rel in b else "old"))
            continue
        with open(a[rel], "rb") as fa, open(b[rel], "rb") as fb:
            if fa.read() == fb.read():
                continue
        ma, pa = pixels(a[rel])
        mb, pb = pixels(b[rel])
        if ma != mb or pa.shape != pb.shape or not np.array_equal(pa, pb):
            found.append("%s pixels differ" % rel)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--corpus", default=os.path.join(REPO, "..", "shared", "corpus"))
    ap.add_argument("--only", help="only documents whose path holds this text")
    ap.add_argument("--list", help="a file naming the documents to run")
    args = ap.parse_args()
    corpus = os.path.abspath(args.corpus)
    if args.list:
        with open(args.list, encoding="utf-8") as f:
            docs = [l.strip() for l in f if l.strip()]
    else:
        with open(os.path.join(corpus, "MANIFEST.tsv"), encoding="utf-8") as f:
            f.readline()
            docs = [l.split("\t")[0] for l in f if l.strip()]
    if args.only:
        docs = [d for d in docs if args.only in d]
    scratch = tempfile.mkdtemp(prefix="compare_runs_")
    times = [0.0, 0.0]
    differing = 0
    try:
        for rel in docs:
            doc = os.path.join(corpus, rel)
            outs = [os.path.join(scratch, "old"), os.path.join(scratch, "new")]
            results = []
            for i, binary in enumerate((args.old, args.new)):
                p, t = run(binary, doc, outs[i])
                times[i] += t
                results.append(p)
            found = []
            if results[0].returncode != results[1].returncode:
                found.append("status %d vs %d" % (results[0].returncode, results[1].returncode))
            if results[0].stdout != results[1].stdout:
                found.append("standard output differs")
            found += differences(outs[0], outs[1])
            if found:
                differing += 1
                print("DIFF %s: %s" % (rel, "; ".join(found[:6]) +
                                       (" ..." if len(found) > 6 else "")), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d documents, %d differ; time old %.1f s, new %.1f s" % (len(docs), differing,
                                                                   times[0], times[1]))
    return 0 if differing == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
