#!/usr/bin/python3
"""Exports every corpus document with two builds of psdsplit and compares
what they give: exit status, standard output, the layout file, and every PNG
(bytes first, then pixels when the bytes differ). Lists the documents whose
output differs and, per build, the CPU time of all exports together.

    tools/compare_builds.py OLD/psdsplit NEW/psdsplit [--corpus DIR]
                            [--only SUBSTRING] [--list FILE]

--list writes the paths (below the corpus) of the documents that differ.
Needs python3-numpy and python3-pil for the pixel comparison.
"""

import argparse
import filecmp
import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def documents(corpus, only):
    docs = []
    with open(os.path.join(corpus, "MANIFEST.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        col = {name: i for i, name in enumerate(header)}
        for line in f:
            v = line.rstrip("\n").split("\t")
            if len(v) <= col["path"]:
                continue
            if only and only not in v[col["path"]]:
                continue
            docs.append(v[col["path"]])
    return docs


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def export(binary, doc, folder):
    """Exit status, standard output and the CPU seconds of one export."""
    before = children_cpu()
    try:
        p = subprocess.run([binary, doc, "1", folder], capture_output=True, timeout=600)
        status, out = p.returncode, p.stdout
    except subprocess.TimeoutExpired:
        status, out = "timeout", b""
    return status, out, children_cpu() - before


def files_below(folder):
    found = set()
    for root, _, names in os.walk(folder):
        for n in names:
            found.add(os.path.relpath(os.path.join(root, n), folder))
    return found


def same_pixels(a, b):
    import numpy as np
    from PIL import Image
    with Image.open(a) as x, Image.open(b) as y:
        if x.size != y.size or x.mode != y.mode:
            return False
        return bool(np.array_equal(np.asarray(x), np.asarray(y)))


def compare(old_folder, new_folder, old_out, new_out):
    """What differs between two save folders, as short phrases."""
    found = []
    if old_out != new_out:
        found.append("standard output")
    old_files, new_files = files_below(old_folder), files_below(new_folder)
    if old_files != new_files:
        found.append("files %s / %s" % (sorted(old_files - new_files)[:3],
                                        sorted(new_files - old_files)[:3]))
    for name in sorted(old_files & new_files):
        a, b = os.path.join(old_folder, name), os.path.join(new_folder, name)
        if filecmp.cmp(a, b, shallow=False):
            continue
        if name.endswith(".txt"):
            # The layout names the save folder, which differs between the two.
            with open(a, "rb") as x, open(b, "rb") as y:
                if x.read().replace(old_folder.encode(), b"") == y.read().replace(new_folder.encode(), b""):
                    continue
        if name.endswith(".png"):
            found.append(("pixels of " if not same_pixels(a, b) else "bytes (same pixels) of ") + name)
        else:
            found.append(name)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--corpus", default=os.path.join(REPO, "..", "shared", "corpus"))
    ap.add_argument("--only", default="")
    ap.add_argument("--list")
    args = ap.parse_args()
    docs = documents(args.corpus, args.only)
    cpu = {"old": 0.0, "new": 0.0}
    same_cpu = {"old": 0.0, "new": 0.0}
    differing = []
    with tempfile.TemporaryDirectory(prefix="psdsplit-compare-") as scratch:
        for i, rel in enumerate(docs):
            doc = os.path.join(args.corpus, rel)
            folders = {k: os.path.join(scratch, "%s-%d" % (k, i)) for k in ("old", "new")}
            results = {}
            seconds = {}
            for k, binary in (("old", args.old), ("new", args.new)):
                status, out, seconds[k] = export(binary, doc, folders[k])
                cpu[k] += seconds[k]
                results[k] = (status, out)
            found = []
            if results["old"][0] != results["new"][0]:
                found.append("exit status %s -> %s" % (results["old"][0], results["new"][0]))
            found += compare(folders["old"], folders["new"], results["old"][1], results["new"][1])
            if found:
                differing.append(rel)
                print("DIFFERS %s: %s" % (rel, "; ".join(found[:6])), flush=True)
            else:
                for k in seconds:
                    same_cpu[k] += seconds[k]
            for k in folders:
                subprocess.run(["rm", "-rf", folders[k]])
    print("%d documents, %d differ; CPU old %.1f s, new %.1f s; on the %d that do not differ "
          "old %.1f s, new %.1f s" % (len(docs), len(differing), cpu["old"], cpu["new"],
                                      len(docs) - len(differing), same_cpu["old"], same_cpu["new"]))
    if args.list:
        with open(args.list, "w", encoding="utf-8") as f:
            f.write("".join(d + "\n" for d in differing))
    return 0


if __name__ == "__main__":
    sys.exit(main())
