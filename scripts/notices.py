#!/usr/bin/env python3
"""Writes or checks THIRD-PARTY-NOTICES.txt for one build of psdsplit.

What goes in is read from the build itself, never from a list kept by hand:
the linker's map (psdsplit.map, written beside the program) names every
object file and archive member the program was made from, and the program's
own import table names the shared libraries it needs at run time. Each of
those files is traced to the Debian package it came from:

- a file of an installed Debian package (the C runtime, the compiler's
  support code, mingw-w64, zlib for mingw, the Linux build's libraries):
  dpkg names the package, and its licence is the package's copyright file
  under /usr/share/doc;
- an archive in the Windows build's own prefix (build-windows/deps/prefix):
  it was compiled from a Debian source package unpacked under
  build-windows/deps/src, and its licence is that package's debian/copyright.

A file that cannot be traced stops the script with an error: the program
would carry code whose licence the notices do not give. Licences that a
copyright file cites from /usr/share/common-licenses are appended in full,
since a Windows machine has no such folder.

  notices.py BINARY --out FILE [--deps DIR] [--version V] [--title T]
  notices.py BINARY --check FILE [--deps DIR]

--check exits 1 when FILE does not name every package the binary carries
code from (or needs at run time), for instance notices left from an older
build.
"""

import argparse
import os
import re
import subprocess
import sys

# The Windows build compiles these Debian source packages into static
# archives of its prefix (scripts/build-windows.sh). An archive of that
# prefix is traced to its source package by its name; one that is linked
# but missing here stops the script.
PREFIX_ARCHIVES = {
    "liblcms2.a": "lcms2",
    "libisal.a": "libisal",
    "libdeflate.a": "libdeflate",
    "libpng.a": "libpng1.6",
    "libpng16.a": "libpng1.6",
    "libgtest.a": "googletest",
    "libgtest_main.a": "googletest",
}

# The DLLs every Windows installation has: the program needs them, the
# package does not ship them.
WINDOWS_SYSTEM_DLLS = re.compile(
    r"^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|advapi32|shell32|user32|ntdll)\.dll$", re.I)

COMMON_LICENSES = "/usr/share/common-licenses"


class Untraceable(Exception):
    pass


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def read_map(path):
    """The files the linker took code from: whole objects and archive members."""
    objects, members = [], []
    section = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("Archive member included"):
                section = "members"
                continue
            if section == "members" and line and not line[0].isspace():
                # Each member starts a line; the file and symbol that pulled
                # it in are indented. Any other heading ends the list.
                m = re.match(r"^(\S+?\.a)\((.*?)\)", line)
                if m:
                    members.append((m.group(1), m.group(2)))
                else:
                    section = None
            m = re.match(r"^LOAD (\S+)$", line)
            if m and re.search(r"\.(o|obj)$", m.group(1)):
                objects.append(m.group(1))
    return objects, members


def needed_libraries(binary):
    """Shared libraries (ELF) or DLLs (PE) the program names in its import table."""
    dump = run([objdump_for(binary), "-p", binary])
    return re.findall(r"^\s*(?:NEEDED|DLL Name:)\s+(\S+)\s*$", dump, re.M)


def objdump_for(binary):
    with open(binary, "rb") as f:
        magic = f.read(2)
    return "x86_64-w64-mingw32-objdump" if magic == b"MZ" else "objdump"


def is_pe(binary):
    return objdump_for(binary) != "objdump"


def resolve_shared(binary):
    """Where each shared library the Linux program needs is found on this machine."""
    found = {}
    for line in run(["ldd", binary]).splitlines():
        m = re.match(r"^\s*(\S+) => (\S+) \(", line)
        if m:
            found[m.group(1)] = m.group(2)
        m = re.match(r"^\s*(/\S+) \(", line)  # the dynamic loader itself
        if m:
            found[os.path.basename(m.group(1))] = m.group(1)
    return found


class Packages:
    """Traces files to Debian packages. dpkg is asked once for all the files
    and once for all their packages: each call reads its whole database."""

    def __init__(self, paths):
        self.owner = {}
        self.info = {}
        candidates = {path: self.spellings(path) for path in paths}
        known = self.owners([c for cs in candidates.values() for c in cs])
        for path, spellings in candidates.items():
            self.owner[path] = next((known[c] for c in spellings if c in known), None)
        packages = sorted(set(p for p in self.owner.values() if p))
        if packages:
            out = run(["dpkg-query", "-W", "-f",
                       "${Package}\t${source:Package}\t${source:Version}\t${Version}\n"] + packages)
            for line in out.splitlines():
                name, source, source_version, version = line.split("\t")
                self.info[name] = (source or name, source_version or version, version)

    @staticmethod
    def spellings(path):
        # dpkg records a path as the package spells it; /lib and /usr/lib
        # are one folder on a merged-/usr system, and compilers name files
        # through ../ detours.
        norm = os.path.normpath(path)
        real = os.path.realpath(path)
        out = [norm, real]
        for p in (norm, real):
            if p.startswith("/usr/lib/"):
                out.append(p[len("/usr"):])
            elif p.startswith("/lib"):
                out.append("/usr" + p)
        return list(dict.fromkeys(out))

    @staticmethod
    def owners(paths):
        if not paths:
            return {}
        # Paths no package holds make dpkg complain and fail; the rest are answered.
        r = subprocess.run(["dpkg-query", "-S"] + sorted(set(paths)), capture_output=True, text=True)
        found = {}
        for line in r.stdout.splitlines():
            packages, _, path = line.partition(": ")
            if ", " in packages or path not in paths:
                continue  # a folder several packages share, or a pattern match
            found[path] = packages.split(":")[0]
        return found

    def owning_package(self, path):
        return self.owner.get(path)

    def source_of(self, package):
        """Debian source package and its version."""
        return self.info[package][:2]

    def describe(self, package):
        return f"Debian package {package} {self.info[package][2]}"


class Component:
    def __init__(self, name, version, licence_file, origin):
        self.name = name
        self.version = version
        self.licence_file = licence_file
        self.origin = origin
        self.linked = set()   # its files whose code is inside the program
        self.needed = set()   # its shared libraries the program needs at run time


def prefix_component(deps, archive):
    base = os.path.basename(archive)
    source = PREFIX_ARCHIVES.get(base)
    if source is None:
        raise Untraceable(f"{archive}: an archive of the Windows prefix whose source package is "
                          f"not known; add it to PREFIX_ARCHIVES in {os.path.relpath(__file__)}")
    src = os.path.join(deps, "src")
    folders = sorted(d for d in os.listdir(src)
                     if d.startswith(source + "-") and os.path.isdir(os.path.join(src, d)))
    copyright_file = folders and os.path.join(src, folders[-1], "debian", "copyright")
    if not folders or not os.path.isfile(copyright_file):
        raise Untraceable(f"{archive}: no debian/copyright of the source package {source} "
                          f"under {src}")
    # The .dsc beside the unpacked folder carries the Debian version.
    version = folders[-1][len(source) + 1:]
    dscs = sorted(f for f in os.listdir(src) if f.startswith(source + "_") and f.endswith(".dsc"))
    if dscs:
        version = dscs[-1][len(source) + 1:-len(".dsc")]
    return source, version, copyright_file, "Debian source package, built by scripts/build-windows.sh"


def collect(binary, deps):
    """Every component the program carries code from or needs, keyed by name."""
    build_dir = os.path.dirname(os.path.abspath(binary))
    map_file = os.path.join(build_dir, "psdsplit.map")
    if not os.path.isfile(map_file):
        raise Untraceable(f"{map_file}: missing; the program is linked with a map (CMakeLists.txt)")
    if os.path.getmtime(map_file) + 5 < os.path.getmtime(binary):
        raise Untraceable(f"{map_file} is older than {binary}: not the map of this program")
    objects, members = read_map(map_file)
    prefix = os.path.realpath(os.path.join(deps, "prefix")) + os.sep if deps else None
    statics = [os.path.normpath(os.path.join(build_dir, p))
               for p in dict.fromkeys(list(objects) + [archive for archive, _ in members])]
    shared = {} if is_pe(binary) else resolve_shared(binary)
    packages = Packages([p for p in statics if os.path.isabs(p)] + list(shared.values()))
    components = {}
    problems = []

    def add(key, name, version, licence_file, origin, shown, linked):
        c = components.setdefault(key, Component(name, version, licence_file, origin))
        (c.linked if linked else c.needed).add(shown)

    for full in statics:
        real = os.path.realpath(full)
        try:
            if prefix and real.startswith(prefix):
                name, version, licence, origin = prefix_component(deps, full)
                add(name, name, version, licence, origin, os.path.basename(full), True)
                continue
            if full.startswith(build_dir + os.sep):
                # The program's own code: its objects and its core library.
                # Anything else the build folder holds is someone else's.
                inside = os.path.relpath(full, build_dir)
                if inside.startswith("CMakeFiles" + os.sep) or \
                        os.path.basename(full).startswith("libpsdsplit"):
                    continue
                raise Untraceable(f"{full}: linked from the build folder, but not built from "
                                  f"this project's sources nor from a Debian package")
            package = packages.owning_package(full)
            if package is None:
                raise Untraceable(f"{full}: linked into the program, but no Debian package "
                                  f"holds it")
            name, version = packages.source_of(package)
            licence = f"/usr/share/doc/{package}/copyright"
            if not os.path.isfile(licence):
                raise Untraceable(f"{full}: its package {package} has no {licence}")
            add(name, name, version, licence, packages.describe(package),
                os.path.basename(full), True)
        except Untraceable as e:
            problems.append(str(e))

    system_dlls = []
    if is_pe(binary):
        for dll in needed_libraries(binary):
            if WINDOWS_SYSTEM_DLLS.match(dll):
                system_dlls.append(dll)
            else:
                problems.append(f"{dll}: a DLL that Windows does not ship and the package lacks")
    else:
        for lib in needed_libraries(binary) + [l for l in shared if l.startswith("ld-linux")]:
            path = shared.get(lib)
            package = path and packages.owning_package(path)
            if not package:
                problems.append(f"{lib}: needed at run time, but no Debian package holds it")
                continue
            name, version = packages.source_of(package)
            add(name, name, version, f"/usr/share/doc/{package}/copyright",
                packages.describe(package), f"{lib} ({package})", False)
    if problems:
        raise Untraceable("\n".join(problems))
    return components, system_dlls


def common_licences(text):
    return re.findall(re.escape(COMMON_LICENSES) + r"/([A-Za-z0-9][A-Za-z0-9._+-]*[A-Za-z0-9+])",
                      text)


def write(binary, deps, out, version, title):
    components, system_dlls = collect(binary, deps)
    rule = "=" * 78
    lines = [f"Third-party notices for psdsplit {version}, {title}", rule, ""]
    program = os.path.basename(binary)
    lines += [f"{program} is built with the software below. Each part comes from Debian: a",
              "package installed on the build machine, or a Debian source package compiled",
              "for this build. Its copyright and licence follow as Debian records them,",
              "and every licence text they cite from /usr/share/common-licenses is given",
              "in full at the end.", ""]
    ordered = sorted(components.values(), key=lambda c: (not c.linked, c.name))
    for c in ordered:
        lines.append(f"Component: {c.name} {c.version}")
        if c.linked:
            lines.append(f"    inside {program}: {', '.join(sorted(c.linked))}")
        if c.needed:
            lines.append(f"    needed at run time, installed from Debian, not in this package: "
                         f"{', '.join(sorted(c.needed))}")
    if system_dlls:
        lines += ["", "It needs these DLLs of Windows itself at run time: " +
                  ", ".join(system_dlls) + "."]
    cited = {}
    for c in ordered:
        with open(c.licence_file, encoding="utf-8", errors="replace") as f:
            text = f.read().rstrip() + "\n"
        lines += ["", rule, f"{c.name} {c.version}", f"({c.origin}; {c.licence_file})", rule, "",
                  text.rstrip("\n")]
        for name in common_licences(text):
            path = os.path.join(COMMON_LICENSES, name)
            if os.path.isfile(path):
                # GPL is a link to GPL-3, and so on: each text once, under all its names.
                cited.setdefault(os.path.realpath(path), set()).add(name)
    for path, names in sorted(cited.items()):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read().rstrip("\n")
        shown = ", ".join(f"{COMMON_LICENSES}/{n}" for n in sorted(names))
        lines += ["", rule, shown, rule, "", text]
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{out}: {len(ordered)} components: " + ", ".join(c.name for c in ordered))


def check(binary, deps, notices):
    components, _ = collect(binary, deps)
    with open(notices, encoding="utf-8", errors="replace") as f:
        text = f.read()
    listed = set(re.findall(r"^Component: (\S+ \S+)$", text, re.M))
    missing = sorted(f"{c.name} {c.version}" for c in components.values()
                     if f"{c.name} {c.version}" not in listed or
                     f"\n{c.name} {c.version}\n(" not in text)
    if missing:
        print(f"{notices} does not cover what {binary} is built with: " + ", ".join(missing),
              file=sys.stderr)
        return 1
    print(f"{notices} covers all {len(components)} components of {binary}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary")
    parser.add_argument("--deps", help="the Windows build's deps folder (build-windows/deps)")
    parser.add_argument("--out")
    parser.add_argument("--check")
    parser.add_argument("--version", default="")
    parser.add_argument("--title", default="")
    a = parser.parse_args()
    try:
        if a.check:
            return check(a.binary, a.deps, a.check)
        if not a.out:
            parser.error("--out or --check is required")
        write(a.binary, a.deps, a.out, a.version, a.title)
        return 0
    except Untraceable as e:
        print(f"notices: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
