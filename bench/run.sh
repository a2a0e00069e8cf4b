#!/usr/bin/env bash
# Times psdsplit against the tools people use for the same job (every layer
# of a document to a PNG file): Debian's python3-psd-tools (topil() saved by
# Pillow) and ImageMagick (one process writing one PNG per layer).
#
#   bash bench/run.sh [--docs DIR] [--only "a b c d e"] [--expect HASHES] [--no-peers]
#
#   --docs DIR      keep the generated documents in DIR and reuse them on the
#                   next run (default: a temporary folder, removed afterwards)
#   --only LIST     documents to run (default: a b c d e)
#   --expect FILE   hashes of an earlier run (its hashes.txt) to compare with
#   --no-peers      time psdsplit only (for checking an optimisation)
#
# Environment: RUNS (psdsplit runs for a, b and c, default 3; d and e get
# one), PEER_RUNS (default 1), PEER_TIMEOUT (the most seconds a peer run may
# take, default 300), BUILD (build folder, default build-bench).
#
# A peer run is stopped after 12 times psdsplit's median wall time (at least
# 60 s, at most PEER_TIMEOUT): a peer that slow is more than ten times slower
# whatever it would have taken, and the bench stays short. A stopped run
# shows its time as a lower bound; its peak memory up to then is a lower
# bound of its real peak.
#
# ImageMagick runs with its resource limits raised (a policy file in the
# work folder, through MAGICK_CONFIGURE_PATH): Debian's default policy
# (256 MiB memory, 1 GiB disk cache, 16K pixels a side) makes it give up on
# every large document. It uses its default two threads; psdsplit one.
#
# Prints the results table (Markdown) and leaves runs.tsv, splits.tsv,
# hashes.txt and results.md in the work folder it names.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
RUNS=${RUNS:-3}
PEER_RUNS=${PEER_RUNS:-1}
PEER_TIMEOUT=${PEER_TIMEOUT:-300}
DOCS_DIR=""
ONLY="a b c d e"
EXPECT=""
PEERS=1
while [ $# -gt 0 ]; do
  case "$1" in
    --docs) DOCS_DIR=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --expect) EXPECT=$(realpath "$2"); shift 2 ;;
    --no-peers) PEERS=0; shift ;;
    *) echo "usage: bash bench/run.sh [--docs DIR] [--only LIST] [--expect HASHES] [--no-peers]" >&2
       exit 2 ;;
  esac
done

# --- tools -------------------------------------------------------------------
PY=/usr/bin/python3  # Debian's Python, where python3-psd-tools lives
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
[ -x /usr/bin/time ] || need+=(time)
command -v timeout >/dev/null || need+=(coreutils)
if [ "$PEERS" = 1 ]; then
  "$PY" -c 'import psd_tools, PIL, numpy' 2>/dev/null || need+=(python3-psd-tools python3-pil python3-numpy)
  command -v convert >/dev/null || need+=(imagemagick)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target psdsplit make_bench_docs export_timing >/dev/null
PSDSPLIT=$BUILD/psdsplit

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
for d in $ONLY; do [ -f "$(doc_file "$d")" ] || missing="$missing $d"; done
if [ -n "$missing" ]; then
  echo "generating$missing into $DOCS_DIR" >&2
  # Two generators side by side (about 6 GB of memory each at most): the
  # documents take minutes to paint and compress.
  first="" second=""
  for d in $missing; do
    case "$d" in a|c) first="$first $d" ;; *) second="$second $d" ;; esac
  done
  pids=()
  # shellcheck disable=SC2086
  [ -n "$first" ] && { "$BUILD/bench/make_bench_docs" "$DOCS_DIR" $first >&2 & pids+=($!); }
  # shellcheck disable=SC2086
  [ -n "$second" ] && { "$BUILD/bench/make_bench_docs" "$DOCS_DIR" $second >&2 & pids+=($!); }
  for p in "${pids[@]}"; do wait "$p"; done
fi

# --- timing --------------------------------------------------------------------
OUT=$WORK/out
cat >"$WORK/policy.xml" <<'END'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="8GP"/>
  <policy domain="resource" name="disk" value="32GiB"/>
</policymap>
END
RUNS_TSV=$WORK/runs.tsv
SPLITS_TSV=$WORK/splits.tsv
HASHES=$WORK/hashes.txt
: >"$RUNS_TSV"; : >"$SPLITS_TSV"; : >"$HASHES"

# timed DOC TOOL LIMIT COMMAND...: one run under /usr/bin/time -v, recorded.
timed() {
  local doc=$1 tool=$2 limit=$3; shift 3
  rm -rf "$OUT"; mkdir -p "$OUT"
  local status=ok code=0
  /usr/bin/time -v -o "$WORK/time.txt" timeout "$limit" "$@" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt" || code=$?
  if [ "$code" = 124 ]; then
    status="timeout-${limit}s"
  elif [ "$code" != 0 ]; then
    status="failed(exit-$code)"
  fi
  read -r wall rss cpu < <("$PY" "$ROOT/bench/bench_report.py" time "$WORK/time.txt")
  echo "$doc $tool $wall $rss $status $cpu" >>"$RUNS_TSV"
  echo "  $tool: ${wall}s wall, ${cpu}s CPU, $((rss / 1024)) MB, $status" >&2
  if [ "$status" != ok ]; then head -c 300 "$WORK/stderr.txt" | sed 's/^/    /' >&2; fi
}

for d in $ONLY; do
  doc=$(doc_file "$d")
  runs=$RUNS
  case "$d" in d|e) runs=1 ;; esac
  echo "document $d: $(basename "$doc"), $(du -h "$doc" | cut -f1)" >&2
  for ((i = 0; i < runs; i++)); do
    timed "$d" psdsplit 600 "$PSDSPLIT" "$doc" 1 "$OUT"
  done
  failed=$(grep -c '^-$' "$WORK/stdout.txt" || true)
  [ "$failed" = 0 ] || echo "  psdsplit reported $failed layers as not written" >&2
  if [ "$d" != e ]; then
    psdsplit_hash=$("$PY" "$ROOT/bench/bench_report.py" hash "$OUT")
  fi
  # The time split: the same export with stopwatches, which must give the
  # same output.
  for ((i = 0; i < (runs > 1 ? 2 : 1); i++)); do
    rm -rf "$OUT"; mkdir -p "$OUT"
    line=$("$BUILD/bench/export_timing" "$doc" 1 "$OUT" | tail -n 1)
    echo "$d $(echo "$line" | awk '{print $2, $4, $6, $8, $10}')" >>"$SPLITS_TSV"
    echo "  split: $line" >&2
  done
  if [ "$d" != e ]; then
    timing_hash=$("$PY" "$ROOT/bench/bench_report.py" hash "$OUT")
    same=no
    [ "$timing_hash" = "$psdsplit_hash" ] && same=yes
    echo "$d $psdsplit_hash $same" >>"$HASHES"
  fi
  if [ "$PEERS" = 1 ]; then
    limit=$("$PY" "$ROOT/bench/bench_report.py" limit "$RUNS_TSV" "$d" "$PEER_TIMEOUT")
    for ((i = 0; i < PEER_RUNS; i++)); do
      timed "$d" psd-tools "$limit" "$PY" "$ROOT/bench/peer_psd_tools.py" "$doc" "$OUT"
    done
    for ((i = 0; i < PEER_RUNS; i++)); do
      # One process for the whole document; the first image is the merged
      # composite, which is read but not written.
      timed "$d" imagemagick "$limit" env MAGICK_CONFIGURE_PATH="$WORK" convert "$doc" -delete 0 "$OUT/%d.png"
    done
  fi
  rm -rf "$OUT"
done

"$PY" "$ROOT/bench/bench_report.py" table "$RUNS_TSV" "$SPLITS_TSV" "$HASHES" $EXPECT | tee "$WORK/results.md"
echo "work folder: $WORK" >&2
