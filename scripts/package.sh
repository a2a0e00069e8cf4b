#!/usr/bin/env bash
# Builds psdsplit for Linux and for Windows and writes the release packages:
#
#   dist/psdsplit-VERSION-windows-x86_64.zip      psdsplit.exe, README.md, THIRD-PARTY-NOTICES.txt
#   dist/psdsplit-VERSION-linux-x86_64.tar.gz     psdsplit, README.md, THIRD-PARTY-NOTICES.txt
#
# each with a SHA-256 file beside it (dist/NAME.sha256, as sha256sum writes
# it), then checks them with scripts/check-packages.sh: unpacked, each
# program names its version and answers the size query on the demo document,
# the exe under wine. The notices are generated from what the linker put
# into each program (scripts/notices.py); the run stops when something
# cannot be traced to its licence.
#
# The Linux program is built exactly as scripts/test.sh builds the one it
# tests (RelWithDebInfo), the Windows one as scripts/build-windows.sh does
# (Release); both are stripped in the package.
#
#   --reuse   package the programs scripts/test.sh and scripts/test-windows.sh
#             already built (build/test, build-windows) instead of building
#             again; CI runs this after the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

reuse=0
for arg in "$@"; do
  case $arg in
    --reuse) reuse=1 ;;
    *) echo "usage: bash scripts/package.sh [--reuse]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh zip unzip
linux_build=build/release
windows_build=build-windows
if [ "$reuse" = 1 ]; then
  linux_build=build/test
  for f in "$linux_build/psdsplit" "$windows_build/psdsplit.exe"; do
    [ -f "$f" ] || { echo "--reuse: $f is missing; run the tests first" >&2; exit 1; }
  done
else
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPSDSPLIT_TESTS=OFF
  cmake --build "$linux_build" -j "$(nproc)" --target psdsplit
  PSDSPLIT_WINDOWS_TESTS=OFF bash scripts/build-windows.sh
fi

# The version each build was made with, from the header CMake wrote for it.
build_version() {
  sed -n 's/^#define PSDSPLIT_VERSION "\(.*\)"$/\1/p' "$1/generated/front/version.h"
}
version=$(build_version "$linux_build")
if [ -z "$version" ] || [ "$version" != "$(build_version "$windows_build")" ]; then
  echo "the builds disagree on the version: Linux '$version', Windows" \
    "'$(build_version "$windows_build")'; build both from the same tree" >&2
  exit 1
fi

# Archive entries get the time of the last commit, so that the same commit
# packs to the same bytes.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
mkdir -p dist
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# Stages one package's folder: the program (stripped), README, notices.
stage_package() {  # name, program, strip command, notices options...
  local name=$1 program=$2 strip=$3
  shift 3
  local dir=$stage/$name
  mkdir -p "$dir"
  python3 scripts/notices.py "$program" --version "$version" --out "$dir/THIRD-PARTY-NOTICES.txt" "$@"
  "$strip" -o "$dir/$(basename "$program")" "$program"
  case $program in
    *.exe)
      # strip stamps a Windows program with the time it ran; the commit's
      # time instead makes the same commit pack to the same bytes. The
      # header's checksum covers the stamp and is made again.
      python3 - "$dir/$(basename "$program")" "$epoch" <<'PY'
import array, struct, sys
path, epoch = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    data = bytearray(f.read())
header = struct.unpack_from("<I", data, 0x3C)[0]
assert data[header:header + 4] == b"PE\0\0", "not a PE file"
struct.pack_into("<I", data, header + 8, epoch & 0xFFFFFFFF)  # TimeDateStamp
field = header + 24 + 64  # the optional header's CheckSum
struct.pack_into("<I", data, field, 0)
words = array.array("H", bytes(data) + b"\0" * (len(data) % 2))
if sys.byteorder != "little":
    words.byteswap()
total = sum(words)
while total >> 16:
    total = (total & 0xFFFF) + (total >> 16)
struct.pack_into("<I", data, field, total + len(data))
with open(path, "wb") as f:
    f.write(data)
PY
      ;;
  esac
  cp README.md "$dir/"
  find "$dir" -exec touch -h -d "@$epoch" {} +
}

write_checksum() {
  (cd dist && sha256sum "$1" >"$1.sha256" && cat "$1.sha256")
}

windows=psdsplit-$version-windows-x86_64
stage_package "$windows" "$windows_build/psdsplit.exe" x86_64-w64-mingw32-strip \
  --deps "$windows_build/deps" --title "Windows x86-64 build (psdsplit.exe)"
rm -f "dist/$windows.zip"
(cd "$stage" && find "$windows" -type f | LC_ALL=C sort | zip -q -X -@ "$root/dist/$windows.zip")
write_checksum "$windows.zip"

linux=psdsplit-$version-linux-x86_64
stage_package "$linux" "$linux_build/psdsplit" strip --title "Linux x86-64 build (psdsplit)"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -cf - "$linux" |
  gzip -9n >"dist/$linux.tar.gz"
write_checksum "$linux.tar.gz"

bash scripts/check-packages.sh "$version" "$linux_build/psdsplit" "$windows_build/psdsplit.exe"
ls -l dist/"$windows".zip* dist/"$linux".tar.gz*
echo "packaging took $(($(date +%s) - start)) seconds"
