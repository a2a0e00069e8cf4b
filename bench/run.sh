#!/usr/bin/env bash
# Times psdsplit against the tools people use for the same job (every layer
# of a document to a PNG file): Debian's python3-psd-tools (topil() saved by
# Pillow), ImageMagick (one process writing one PNG per layer), and the npm
# packages ag-psd and psd (psd.js), each driven by a small script here.
#
#   bash bench/run.sh [--docs DIR] [--only "a b c d e f g i"] [--doc PATH]...
#                     [--commit REV] [--reference REV|BINARY] [--expect HASHES]
#                     [--no-peers] [--peers-from RUNS_TSV] [--parallel "c f g i"]
#
#   --docs DIR        keep the generated documents in DIR and reuse them on
#                     the next run (default: a temporary folder, removed
#                     afterwards)
#   --only LIST       generated documents to run (default: a b c d e f g i;
#                     "" for none)
#   --doc PATH        also run this document (any PSD or PSB, e.g. one a
#                     real program wrote); named by its file name
#   --commit REV      time this commit (built from `git archive` into
#                     BUILD/src) instead of the work tree
#   --reference REV   also run this commit (or this psdsplit binary) on every
#                     document, once, and compare decoded pixels and layout
#                     files with the timed build's
#   --expect FILE     hashes of an earlier run (its hashes.txt) to compare with
#   --no-peers        time psdsplit only (for checking an optimisation)
#   --no-split        skip the time split (bench/export_timing)
#   --peers-from FILE take the peer rows of an earlier run's runs.tsv (same
#                     documents) instead of running the peers again
#   --parallel LIST   also time a batch of these generated documents (each
#                     twice, one save folder per run) run one at a time and
#                     two at a time (xargs -P): documents per minute, and the
#                     largest peak RSS of a single run
#
# For every document the floor is measured too: the CPU time ISA-L alone
# needs to deflate exactly the filtered rows psdsplit wrote, at psdsplit's
# level (bench/deflate_floor reads the PNG files back, inflates them and
# times only the deflate calls), and psdsplit's ratio to it.
#
# Environment: RUNS (psdsplit runs for a, b, c, f and g, default 3; d, e and
# --doc documents get one), PEER_RUNS (default 1), PEER_CPU_MAX and
# PEER_TIMEOUT (see below), BUILD (build folder, default
# build/bench), NPM_DIR (scratch folder for the npm peers, default
# $TMPDIR/psdsplit-bench-npm; never inside the repository).
#
# Every figure is CPU seconds (user + system) and peak RSS from
# /usr/bin/time -v; wall time is shown too but depends on what else the
# machine runs, so each run also records the 1-minute load average.
#
# A peer run is stopped once it has used 12 times psdsplit's median CPU
# time (at least 20 s, at most PEER_CPU_MAX, default 150 s; through the
# process's CPU time limit), or after PEER_TIMEOUT seconds of wall time: a
# peer stopped at 12 times is more than ten times slower whatever it would
# have taken, and the bench stays short. Counting CPU rather than wall time
# keeps the limit fair when other jobs load the machine. A stopped run
# shows its time as a lower bound; its peak memory up to then is a lower
# bound of its real peak.
#
# A peer's output is checked against psdsplit's: it must hold a PNG of the
# size of each layer psdsplit wrote. A peer that fails or misses layers is
# marked and left out when picking the fastest peer for the ratio.
#
# ImageMagick runs with its resource limits raised (a policy file in the
# work folder, through MAGICK_CONFIGURE_PATH): Debian's default policy
# (256 MiB memory, 1 GiB disk cache, 16K pixels a side) makes it give up on
# every large document. Its pixel cache may take 4 GiB of memory and 8 GiB
# of mapped files before it goes to disk, so that the 20000x20000 document
# does not take the memory of a machine others share. It uses its default
# two threads; psdsplit one.
#
# Prints the results table (Markdown) and leaves runs.tsv, splits.tsv,
# hashes.txt, reference.txt and results.md in the work folder it names.
set -euo pipefail
# The whole script is one block, read before it runs: editing the file
# during a long run does not change the run.
{
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
RUNS=${RUNS:-3}
PEER_RUNS=${PEER_RUNS:-1}
PEER_TIMEOUT=${PEER_TIMEOUT:-600}
PEER_CPU_MAX=${PEER_CPU_MAX:-150}
NPM_DIR=${NPM_DIR:-${TMPDIR:-/tmp}/psdsplit-bench-npm}
DOCS_DIR=""
ONLY="a b c d e f g i"
PARALLEL=""
EXTRA=()
EXPECT=""
COMMIT=""
REFERENCE=""
PEERS_FROM=""
PEERS=1
SPLIT=1
while [ $# -gt 0 ]; do
  case "$1" in
    --docs) DOCS_DIR=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --doc) EXTRA+=("$(realpath "$2")"); shift 2 ;;
    --commit) COMMIT=$2; shift 2 ;;
    --reference) REFERENCE=$2; shift 2 ;;
    --expect) EXPECT=$(realpath "$2"); shift 2 ;;
    --no-peers) PEERS=0; shift ;;
    --no-split) SPLIT=0; shift ;;
    --peers-from) PEERS_FROM=$(realpath "$2"); PEERS=0; shift 2 ;;
    --parallel) PARALLEL=$2; shift 2 ;;
    *) echo "usage: bash bench/run.sh [--docs DIR] [--only LIST] [--doc PATH]... [--commit REV]" \
            "[--reference REV|BINARY] [--expect HASHES] [--no-peers] [--no-split]" \
            "[--peers-from RUNS_TSV] [--parallel LIST]" >&2
       exit 2 ;;
  esac
done
case "$NPM_DIR" in
  "$ROOT"|"$ROOT"/*) echo "run.sh: NPM_DIR must be outside the repository" >&2; exit 2 ;;
esac

# --- tools -------------------------------------------------------------------
PY=/usr/bin/python3  # Debian's Python, where python3-psd-tools lives
# A real ImageMagick: something else called convert may come first on PATH.
MAGICK=/usr/bin/convert
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
[ -x /usr/bin/time ] || need+=(time)
command -v timeout >/dev/null || need+=(coreutils)
command -v bc >/dev/null || need+=(bc)
"$PY" -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
# The CMYK document's press profile (the one the colour tests use).
[ -f /usr/share/color/icc/ghostscript/default_cmyk.icc ] || need+=(libgs-common)
if [ "$PEERS" = 1 ]; then
  "$PY" -c 'import psd_tools, PIL' 2>/dev/null || need+=(python3-psd-tools python3-pil)
  [ -x "$MAGICK" ] || need+=(imagemagick)
  command -v node >/dev/null || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
NODE_PEERS=0
if [ "$PEERS" = 1 ]; then
  if [ ! -d "$NPM_DIR/node_modules/ag-psd" ] || [ ! -d "$NPM_DIR/node_modules/psd" ] ||
     [ ! -d "$NPM_DIR/node_modules/pngjs" ]; then
    mkdir -p "$NPM_DIR"
    [ -f "$NPM_DIR/package.json" ] || echo '{"private": true}' >"$NPM_DIR/package.json"
    (cd "$NPM_DIR" && npm install --no-audit --no-fund --loglevel=error ag-psd psd pngjs >&2) ||
      echo "run.sh: npm install failed; ag-psd and psd.js are left out" >&2
  fi
  [ -d "$NPM_DIR/node_modules/ag-psd" ] && [ -d "$NPM_DIR/node_modules/psd" ] && NODE_PEERS=1
fi

# build_tree SOURCE BUILD_DIR TARGETS...: a Release build (a build folder
# configured for another source is configured afresh).
build_tree() {
  local src=$1 dir=$2; shift 2
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(realpath "$src")" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j2 --target "$@" >/dev/null
}
# export_commit REV DIR: the commit's files, nothing of the work tree (kept
# when DIR already holds that commit, so that the build stays incremental).
export_commit() {
  local id
  id=$(git -C "$ROOT" rev-parse "$1^{commit}")
  [ "$(cat "$2/.commit" 2>/dev/null)" = "$id" ] && return 0
  rm -rf "$2"; mkdir -p "$2"
  # Files dated now (-m), not at the commit: older dates could leave stale
  # objects of another commit in the build folder.
  git -C "$ROOT" archive "$id" | tar -x -m -C "$2"
  echo "$id" >"$2/.commit"
}

SOURCE=$ROOT
if [ -n "$COMMIT" ]; then
  # Fixed now: the branch may move while the bench runs.
  COMMIT=$(git -C "$ROOT" rev-parse "$COMMIT^{commit}")
  SOURCE=$BUILD/src
  export_commit "$COMMIT" "$SOURCE"
  echo "timing commit $(git -C "$ROOT" rev-parse --short "$COMMIT")" >&2
fi
# The documents and the floor come from the work tree's tools, whatever the
# commit timed: older commits do not have them all.
if [ "$SOURCE" = "$ROOT" ]; then
  TOOLS=$BUILD
  build_tree "$SOURCE" "$BUILD" psdsplit make_bench_docs export_timing deflate_floor
else
  TOOLS=$BUILD-tools
  build_tree "$SOURCE" "$BUILD" psdsplit export_timing
  build_tree "$ROOT" "$TOOLS" deflate_floor make_bench_docs
fi
FLOOR_TOOL=$TOOLS/bench/deflate_floor
PSDSPLIT=$BUILD/psdsplit
REF_BIN=""
if [ -n "$REFERENCE" ]; then
  if [ -f "$REFERENCE" ] && [ -x "$REFERENCE" ]; then
    REF_BIN=$(realpath "$REFERENCE")
  else
    ref_id=$(git -C "$ROOT" rev-parse --short "$REFERENCE")
    ref_build=$BUILD-ref-$ref_id
    if [ ! -x "$ref_build/psdsplit" ]; then
      export_commit "$REFERENCE" "$ref_build/src"
      build_tree "$ref_build/src" "$ref_build" psdsplit
    fi
    REF_BIN=$ref_build/psdsplit
    echo "reference: commit $ref_id" >&2
  fi
fi

# --- documents -----------------------------------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/psdsplit-bench.XXXXXX")
if [ -z "$DOCS_DIR" ]; then
  DOCS_DIR=$WORK/docs
  trap 'rm -rf "$WORK/docs" "$WORK/out"' EXIT
else
  trap 'rm -rf "$WORK/out"' EXIT
fi
mkdir -p "$DOCS_DIR"
free_gb=$(df -Pk "$WORK" | awk 'NR==2 {print int($4 / 1048576)}')
if [ "$free_gb" -lt 12 ]; then
  echo "run.sh: only ${free_gb} GB free in $WORK; the documents and outputs need about 12 GB" >&2
  exit 1
fi

doc_file() { if [ "$1" = e ]; then echo "$DOCS_DIR/e.psb"; else echo "$DOCS_DIR/$1.psd"; fi; }
missing=""
for d in $ONLY $PARALLEL; do
  case " $missing " in *" $d "*) continue ;; esac
  [ -f "$(doc_file "$d")" ] || missing="$missing $d"
done
if [ -n "$missing" ]; then
  echo "generating$missing into $DOCS_DIR" >&2
  # Two generators side by side (about 6 GB of memory each at most): the
  # documents take minutes to paint and compress.
  first="" second=""
  for d in $missing; do
    case "$d" in a|c|f|i) first="$first $d" ;; *) second="$second $d" ;; esac
  done
  pids=()
  # shellcheck disable=SC2086
  [ -n "$first" ] && { "$TOOLS/bench/make_bench_docs" "$DOCS_DIR" $first >&2 & pids+=($!); }
  # shellcheck disable=SC2086
  [ -n "$second" ] && { "$TOOLS/bench/make_bench_docs" "$DOCS_DIR" $second >&2 & pids+=($!); }
  for p in "${pids[@]}"; do wait "$p"; done
fi
# name|path of every document to run.
LIST=()
for d in $ONLY; do LIST+=("$d|$(doc_file "$d")"); done
for path in "${EXTRA[@]}"; do
  name=$(basename "$path"); name=${name%.*}; name=${name//[^A-Za-z0-9_.-]/_}
  LIST+=("$name|$path")
done

# --- timing --------------------------------------------------------------------
OUT=$WORK/out
cat >"$WORK/policy.xml" <<'END'
<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="8GP"/>
  <policy domain="resource" name="disk" value="32GiB"/>
</policymap>
END
RUNS_TSV=$WORK/runs.tsv
SPLITS_TSV=$WORK/splits.tsv
HASHES=$WORK/hashes.txt
REF_HASHES=$WORK/reference.txt
FLOORS_TSV=$WORK/floors.tsv
PARALLEL_TSV=$WORK/parallel.tsv
: >"$RUNS_TSV"; : >"$SPLITS_TSV"; : >"$HASHES"; : >"$REF_HASHES"; : >"$FLOORS_TSV"; : >"$PARALLEL_TSV"
{
  echo "start: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ -n "$COMMIT" ]; then
    echo "psdsplit: commit $(git -C "$ROOT" rev-parse --short "$COMMIT")"
  else
    echo "psdsplit: work tree on $(git -C "$ROOT" rev-parse --short HEAD)"
  fi
  [ -n "$REFERENCE" ] && echo "reference: $REFERENCE"
  echo "cores: $(nproc), memory: $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
} >"$WORK/machine.txt"

# timed DOC TOOL WALL_LIMIT CPU_LIMIT COMMAND...: one run under
# /usr/bin/time -v, recorded (CPU_LIMIT "unlimited" or seconds). A peer's
# output is checked against psdsplit's sizes ($WORK/sizes.txt).
timed() {
  local doc=$1 tool=$2 limit=$3 cpu_limit=$4; shift 4
  rm -rf "$OUT"; mkdir -p "$OUT"
  local status=ok code=0 verdict=- load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$WORK/time.txt" timeout "$limit" \
    bash -c 'ulimit -t "$0" && exec "$@"' "$cpu_limit" "$@" \
    >"$WORK/stdout.txt" 2>"$WORK/stderr.txt" || code=$?
  if [ "$code" = 124 ]; then
    status="timeout-${limit}s"
  elif [ "$code" = 152 ] || [ "$code" = 137 ]; then
    # SIGXCPU at the soft limit, SIGKILL at the hard one.
    status="timeout-${cpu_limit}s-CPU"
  elif [ "$code" != 0 ]; then
    status="failed(exit-$code)"
  fi
  case "$tool" in
    psdsplit*) ;;
    *) [ "$status" = ok ] && verdict=$("$PY" "$ROOT/bench/bench_report.py" check "$WORK/sizes.txt" "$OUT") ;;
  esac
  read -r wall rss cpu < <("$PY" "$ROOT/bench/bench_report.py" time "$WORK/time.txt")
  # A kill well short of the CPU limit came from elsewhere (out of memory);
  # the kernel's CPU count runs a little ahead of the one reported here.
  if [ "$code" = 137 ] && [ "${cpu%.*}" -lt $((${cpu_limit/unlimited/0} * 4 / 5)) ]; then
    status="failed(killed)"
  fi
  echo "$doc $tool $wall $rss $status $cpu $verdict $load" >>"$RUNS_TSV"
  echo "  $tool: ${cpu}s CPU, ${wall}s wall, $((rss / 1024)) MB, $status, output $verdict, load $load" >&2
  if [ "$status" != ok ]; then head -c 300 "$WORK/stderr.txt" | sed 's/^/    /' >&2; fi
}

for entry in "${LIST[@]}"; do
  d=${entry%%|*}
  doc=${entry#*|}
  runs=$RUNS
  case "$d" in a|b|c|f|g|i) ;; *) runs=1 ;; esac
  echo "document $d: $(basename "$doc"), $(du -h "$doc" | cut -f1)" >&2
  for ((i = 0; i < runs; i++)); do
    timed "$d" psdsplit 3600 unlimited "$PSDSPLIT" "$doc" 1 "$OUT"
  done
  failed=$(grep -c '^-$' "$WORK/stdout.txt" || true)
  [ "$failed" = 0 ] || echo "  psdsplit reported $failed layers as not written" >&2
  psdsplit_hash=$("$PY" "$ROOT/bench/bench_report.py" hash "$OUT")
  floor=$("$FLOOR_TOOL" --level 2 --runs "$runs" "$OUT/result")
  echo "$d $floor" >>"$FLOORS_TSV"
  echo "  floor (ISA-L alone on psdsplit's filtered rows): ${floor%% *}s CPU" >&2
  "$PY" "$ROOT/bench/bench_report.py" sizes "$OUT/result" "$WORK/sizes.txt" >/dev/null
  # The time split: the same export with stopwatches, which must give the
  # same output.
  same=-
  if [ "$SPLIT" = 1 ]; then
    for ((i = 0; i < (runs > 1 ? 2 : 1); i++)); do
      rm -rf "$OUT"; mkdir -p "$OUT"
      line=$("$BUILD/bench/export_timing" "$doc" 1 "$OUT" | tail -n 1)
      echo "$d $(echo "$line" | awk '{print $2, $4, $6, $8, $10}')" >>"$SPLITS_TSV"
      echo "  split: $line" >&2
    done
    timing_hash=$("$PY" "$ROOT/bench/bench_report.py" hash "$OUT")
    # Pixels, layout and file count; PNG bytes may differ where the
    # program adds chunks export_timing does not.
    same=no
    [ "$(echo "$timing_hash" | cut -d' ' -f1,3,4)" = "$(echo "$psdsplit_hash" | cut -d' ' -f1,3,4)" ] &&
      same=yes
  fi
  echo "$d $psdsplit_hash $same" >>"$HASHES"
  if [ -n "$REF_BIN" ]; then
    timed "$d" psdsplit-ref 3600 unlimited "$REF_BIN" "$doc" 1 "$OUT"
    echo "$d $("$PY" "$ROOT/bench/bench_report.py" hash "$OUT")" >>"$REF_HASHES"
  fi
  if [ "$PEERS" = 1 ]; then
    limit="$PEER_TIMEOUT $("$PY" "$ROOT/bench/bench_report.py" limit "$RUNS_TSV" "$d" "$PEER_CPU_MAX")"
    # The quickest peers first, so that a run cut short still has them.
    if [ "$NODE_PEERS" = 1 ]; then
      for ((i = 0; i < PEER_RUNS; i++)); do
        timed "$d" ag-psd $limit env NODE_PATH="$NPM_DIR/node_modules" node "$ROOT/bench/peer_ag_psd.js" "$doc" "$OUT"
      done
      for ((i = 0; i < PEER_RUNS; i++)); do
        timed "$d" psd.js $limit env NODE_PATH="$NPM_DIR/node_modules" node "$ROOT/bench/peer_psd_js.js" "$doc" "$OUT"
      done
    fi
    for ((i = 0; i < PEER_RUNS; i++)); do
      timed "$d" psd-tools $limit "$PY" "$ROOT/bench/peer_psd_tools.py" "$doc" "$OUT"
    done
    for ((i = 0; i < PEER_RUNS; i++)); do
      # One process for the whole document; the first image is the merged
      # composite, which is read but not written.
      timed "$d" imagemagick $limit env MAGICK_CONFIGURE_PATH="$WORK" "$MAGICK" "$doc" -delete 0 "$OUT/%d.png"
    done
  fi
  rm -rf "$OUT"
done
if [ -n "$PEERS_FROM" ]; then
  awk '$2 != "psdsplit" && $2 != "psdsplit-ref"' "$PEERS_FROM" >>"$RUNS_TSV"
  echo "peers: from $PEERS_FROM" >>"$WORK/machine.txt"
fi
# --- many documents ---------------------------------------------------------------
# The same batch run one at a time and two at a time, as a user with a
# folder of documents would with xargs -P: one process and one save folder
# per document, each run's peak memory kept.
if [ -n "$PARALLEL" ]; then
  batch=()
  for rep in 1 2; do for d in $PARALLEL; do batch+=("$(doc_file "$d")"); done; done
  for jobs in 1 2; do
    rm -rf "$WORK/many"; mkdir -p "$WORK/many"
    start=$(date +%s.%N)
    # The loop runs in the pipeline's subshell: the count is taken here.
    n=${#batch[@]}
    k=0
    for doc in "${batch[@]}"; do k=$((k + 1)); printf '%s\0%s\0' "$doc" "$WORK/many/$k"; done |
      xargs -0 -n 2 -P "$jobs" sh -c \
        'mkdir -p "$2" && /usr/bin/time -f %M -o "$2.rss" "$0" "$1" 1 "$2" >"$2.out"; echo $? >"$2.status"' \
        "$PSDSPLIT"
    end=$(date +%s.%N)
    peak=$(cat "$WORK"/many/*.rss | sort -n | tail -n 1)
    failed=$(grep -LxF 0 "$WORK"/many/*.status | wc -l)
    echo "$jobs $n $(echo "$end - $start" | bc) $peak" >>"$PARALLEL_TSV"
    echo "  $jobs at once: $n documents in $(echo "$end - $start" | bc) s, $failed failed, load $(cut -d' ' -f1 /proc/loadavg)" >&2
  done
  rm -rf "$WORK/many"
fi
echo "end: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >>"$WORK/machine.txt"

cat "$WORK/machine.txt" >&2
"$PY" "$ROOT/bench/bench_report.py" table "$RUNS_TSV" "$SPLITS_TSV" "$HASHES" "${EXPECT:--}" \
  "$([ -n "$REF_BIN" ] && echo "$REF_HASHES")" | tee "$WORK/results.md"
{
  echo
  "$PY" "$ROOT/bench/bench_report.py" floor "$RUNS_TSV" "$FLOORS_TSV"
  if [ -s "$PARALLEL_TSV" ]; then
    echo
    "$PY" "$ROOT/bench/bench_report.py" parallel "$PARALLEL_TSV"
  fi
} | tee -a "$WORK/results.md"
echo "work folder: $WORK" >&2
exit
}
