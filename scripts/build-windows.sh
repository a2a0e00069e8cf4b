#!/usr/bin/env bash
# Cross-builds psdsplit.exe and the test programs for 64-bit Windows into
# build-windows/. Installs the mingw-w64 toolchain, nasm and wine from Debian;
# builds the libraries Debian does not ship for mingw (Little CMS, ISA-L,
# libpng for the tests, GoogleTest) from Debian's own source packages
# into build-windows/deps/prefix, each once: a finished library leaves a stamp
# and is not built again.
#
# Environment: PSDSPLIT_WINDOWS_TESTS=OFF builds the exe alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# apt-get source needs the deb-src entries; Debian images often lack them.
if ! grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "enabling deb-src entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    "${sudo_cmd[@]}" sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/psdsplit-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

bash scripts/deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev nasm wine wine64 dpkg-dev make

host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
deps=$root/build-windows/deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$deps/src" "$prefix/include" "$prefix/lib/pkgconfig"

# Unpacks Debian's source package $1 into $deps/src and prints its folder.
# The newest version listed is tried first; a mirror that lags behind the
# package index may only hold an older one.
fetch_source() {
  local pkg=$1 v
  local versions
  versions=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq)
  [ -n "$versions" ] || { echo "no source package $pkg (is deb-src enabled?)" >&2; return 1; }
  for v in $versions; do
    local dir
    dir=$(ls -d "$deps/src/$pkg"-*/ 2>/dev/null | head -n1 || true)
    if [ -n "$dir" ]; then echo "${dir%/}"; return 0; fi
    (cd "$deps/src" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1) || continue
    dir=$(ls -d "$deps/src/$pkg"-*/ 2>/dev/null | head -n1 || true)
    [ -n "$dir" ] && { echo "${dir%/}"; return 0; }
  done
  echo "cannot fetch the source package $pkg" >&2
  return 1
}

built() { [ -f "$deps/$1.stamp" ]; }
mark_built() { touch "$deps/$1.stamp"; }

cmake_dep() {  # source folder, build folder, extra arguments
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

if ! built lcms2; then
  echo "building lcms2"
  src=$(fetch_source lcms2)
  rm -rf "$deps/lcms2-build" && mkdir -p "$deps/lcms2-build"
  (cd "$deps/lcms2-build" &&
    "$src/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
      --without-jpeg --without-tiff --without-zlib >/dev/null &&
    make -C src -j "$jobs" install >/dev/null &&
    make -C include install >/dev/null)
  cp "$deps/lcms2-build/lcms2.pc" "$prefix/lib/pkgconfig/"
  mark_built lcms2
fi

if ! built isal; then
  # The streaming deflate of the PNG writer. Its own Makefile.unx knows the
  # mingw target; nasm assembles the SIMD kernels as win64 objects.
  echo "building isa-l"
  src=$(fetch_source libisal)
  # Its feature probes feed the compiler shell text; their complaints are noise.
  make -C "$src" -f Makefile.unx -j "$jobs" arch=mingw AS=nasm CC="$CC" AR="$AR" \
    lib isa-l.h >"$deps/isal.log" 2>&1 || { tail -n 20 "$deps/isal.log" >&2; exit 1; }
  # The layout of Debian's libisal-dev: isa-l.h beside a folder of headers.
  mkdir -p "$prefix/include/isa-l"
  for h in crc.h crc64.h erasure_code.h gf_vect_mul.h igzip_lib.h mem_routines.h raid.h \
    test.h types.h; do
    cp "$src/include/$h" "$prefix/include/isa-l/"
  done
  cp "$src/isa-l.h" "$prefix/include/"
  cp "$src/bin/isa-l.a" "$prefix/lib/libisal.a"
  cat >"$prefix/lib/pkgconfig/libisal.pc" <<PC
prefix=$prefix
Name: libisal
Description: Intel(R) Intelligent Storage Acceleration Library
Version: ${src##*-}
Libs: -L\${prefix}/lib -lisal
Cflags: -I\${prefix}/include
PC
  mark_built isal
fi

if ! built libpng; then
  echo "building libpng"
  src=$(fetch_source libpng1.6)
  cmake_dep "$src" "$deps/libpng-build" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
  # pkg-config looks for libpng; the install names its file after the ABI.
  [ -f "$prefix/lib/pkgconfig/libpng.pc" ] || cp "$prefix/lib/pkgconfig/libpng16.pc" "$prefix/lib/pkgconfig/libpng.pc"
  [ -f "$prefix/lib/libpng.a" ] || cp "$prefix/lib/libpng16.a" "$prefix/lib/libpng.a"
  mark_built libpng
fi

if ! built googletest; then
  echo "building googletest"
  src=$(fetch_source googletest)
  cmake_dep "$src" "$deps/googletest-build" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_force_shared_crt=ON
  mark_built googletest
fi

# The first start of wine creates its prefix; do it once here rather than in
# the middle of the tests. wineboot returns while the prefix's services are
# still setting it up and before the registry is on disk: the prefix counts
# as made once its wineserver has exited, which the stamp records.
wineprefix=${WINEPREFIX:-$root/build-windows/wineprefix}
if [ ! -f "$wineprefix/.psdsplit-ready" ]; then
  echo "creating the wine prefix"
  WINEPREFIX=$wineprefix PSDSPLIT_WINE_RETRY=0 bash scripts/wine-run.sh wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX=$wineprefix wineserver -w
  [ -f "$wineprefix/system.reg" ] || { echo "wine did not create its prefix in $wineprefix" >&2; exit 1; }
  touch "$wineprefix/.psdsplit-ready"
fi

echo "building psdsplit.exe"
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPSDSPLIT_TESTS="${PSDSPLIT_WINDOWS_TESTS:-ON}" >/dev/null
cmake --build build-windows -j "$jobs"
ls -l build-windows/psdsplit.exe
