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
# Environment: RUNS (psdsplit runs per document, default 3; 1 for e),
# PEER_RUNS (default 1), PEER_TIMEOUT (seconds per peer run, default 300),
# BUILD (build folder, default build-bench).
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
  # shellcheck disable=SC2086
  "$BUILD/bench/make_bench_docs" "$DOCS_DIR" $missing >&2
fi

# --- timing --------------------------------------------------------------------
OUT=$WORK/out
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
  read -r wall rss < <("$PY" "$ROOT/bench/bench_report.py" time "$WORK/time.txt")
  echo "$doc $tool $wall $rss $status" >>"$RUNS_TSV"
  echo "  $tool: ${wall}s, $((rss / 1024)) MB, $status" >&2
  if [ "$status" != ok ]; then head -c 300 "$WORK/stderr.txt" | sed 's/^/    /' >&2; fi
}

for d in $ONLY; do
  doc=$(doc_file "$d")
  runs=$RUNS
  [ "$d" = e ] && runs=1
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
  for ((i = 0; i < runs; i++)); do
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
    for ((i = 0; i < PEER_RUNS; i++)); do
      timed "$d" psd-tools "$PEER_TIMEOUT" "$PY" "$ROOT/bench/peer_psd_tools.py" "$doc" "$OUT"
    done
    for ((i = 0; i < PEER_RUNS; i++)); do
      # One process for the whole document; the first image is the merged
      # composite, which is read but not written.
      timed "$d" imagemagick "$PEER_TIMEOUT" convert "$doc" -delete 0 "$OUT/%d.png"
    done
  fi
  rm -rf "$OUT"
done

"$PY" "$ROOT/bench/bench_report.py" table "$RUNS_TSV" "$SPLITS_TSV" "$HASHES" $EXPECT | tee "$WORK/results.md"
echo "work folder: $WORK" >&2
