#!/usr/bin/env bash
# Checks the release packages in dist/ as a user gets them: the checksum
# files verify, each package unpacks to its folder of three files, the
# notices in it cover everything the program is built with, and the unpacked
# program names its version and answers the size query on the demo document
# (the exe under wine, with the document's path quoted because of a space).
#
#   bash scripts/check-packages.sh VERSION LINUX_BUILD_PROGRAM WINDOWS_BUILD_PROGRAM
#
# The build programs are the unstripped ones the packages were made from;
# their linker maps say what the notices must cover. scripts/package.sh
# runs this after packaging.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
version=$1 linux_program=$2 windows_program=$3
windows=psdsplit-$version-windows-x86_64
linux=psdsplit-$version-linux-x86_64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

(cd dist && sha256sum --quiet -c "$windows.zip.sha256" "$linux.tar.gz.sha256") ||
  fail "a checksum does not match"

unzip -q "dist/$windows.zip" -d "$work/zip"
mkdir -p "$work/tar"
tar -C "$work/tar" -xzf "dist/$linux.tar.gz"
expect_files() {  # folder, the files it must hold and nothing else
  local dir=$1
  shift
  local got want
  got=$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "$dir holds: $(echo $got); expected: $*"
}
expect_files "$work/zip" "$windows/psdsplit.exe" "$windows/README.md" "$windows/THIRD-PARTY-NOTICES.txt"
expect_files "$work/tar" "$linux/psdsplit" "$linux/README.md" "$linux/THIRD-PARTY-NOTICES.txt"

python3 scripts/notices.py "$windows_program" --deps "$(dirname "$windows_program")/deps" \
  --check "$work/zip/$windows/THIRD-PARTY-NOTICES.txt"
python3 scripts/notices.py "$linux_program" --check "$work/tar/$linux/THIRD-PARTY-NOTICES.txt"

# The size the demo document's header gives: height, then width, as
# big-endian 32-bit numbers from byte 14.
size=$(od -An -tu1 -j14 -N8 examples/demo.psd |
  awk '{h = (($1*256+$2)*256+$3)*256+$4; w = (($5*256+$6)*256+$7)*256+$8; print w "," h}')
mkdir -p "$work/a folder"
cp examples/demo.psd "$work/a folder/demo.psd"

# Linux: a program that needs nothing but the libraries it names.
program=$work/tar/$linux/psdsplit
if ldd "$program" | grep -q "not found"; then
  fail "$linux/psdsplit needs a library this machine lacks: $(ldd "$program" | grep 'not found')"
fi
status=0
"$program" 2>"$work/usage" || status=$?
[ "$status" = 2 ] || fail "$linux/psdsplit without arguments exits $status, not 2"
first=$(head -n1 "$work/usage")
[ "$first" = "psdsplit $version: expected three arguments" ] ||
  fail "$linux/psdsplit's usage text starts '$first'"
answer=$("$program" "$work/a folder/demo.psd" 1 readres | od -An -c | tr -s ' ')
[ "$answer" = "$(printf '%s\n' "$size" | od -An -c | tr -s ' ')" ] ||
  fail "$linux/psdsplit answers the size query with '$answer', not $size"
echo "$linux/psdsplit: $first; size query: $size"

# Windows: the stripped exe keeps its version resource, and runs under wine.
exe=$work/zip/$windows/psdsplit.exe
x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.rsrc' || fail "$windows/psdsplit.exe lost its resources"
strings -el "$exe" | grep -qx "$version" || fail "$windows/psdsplit.exe's resource lacks $version"
# Lines wine itself may print are not the program's.
not_wine() { grep -avE '^([0-9a-f]{4}:|wine: )' || true; }
status=0
bash scripts/wine-run.sh "$exe" 2>"$work/usage" || status=$?
[ "$status" = 2 ] || fail "$windows/psdsplit.exe without arguments exits $status under wine, not 2"
first=$(not_wine <"$work/usage" | head -n1 | tr -d '\r')
[ "$first" = "psdsplit $version: expected three arguments" ] ||
  fail "$windows/psdsplit.exe's usage text starts '$first'"
answer=$(bash scripts/wine-run.sh "$exe" "Z:$work/a folder/demo.psd" 1 readres | od -An -c | tr -s ' ')
[ "$answer" = "$(printf '%s\r\n' "$size" | od -An -c | tr -s ' ')" ] ||
  fail "$windows/psdsplit.exe answers the size query with '$answer', not $size CR LF"
echo "$windows/psdsplit.exe (wine): $first; size query: $size"
echo "packages checked: dist/$windows.zip, dist/$linux.tar.gz"
