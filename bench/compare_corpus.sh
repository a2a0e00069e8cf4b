#!/usr/bin/env bash
# Runs two psdsplit programs on every document of the corpus and compares
# what a caller sees: exit status, standard output (the "-" lines of layers
# not written), decoded PNG pixels, file count and the layout file (with the
# save folder replaced). PNG bytes may differ; nothing else may.
#
#   bash bench/compare_corpus.sh NEW_PSDSPLIT REFERENCE_PSDSPLIT [CORPUS]
#
# CORPUS defaults to ../shared/corpus beside the repository. Prints one line
# per document that differs and a count at the end; exits 1 when any differs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NEW=$(realpath "$1")
REF=$(realpath "$2")
CORPUS=${3:-$ROOT/../shared/corpus}
PY=/usr/bin/python3
[ -f "$CORPUS/MANIFEST.tsv" ] || { echo "compare_corpus.sh: no corpus at $CORPUS" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/psdsplit-compare.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# run PROGRAM DOC FOLDER: status, standard output and the output's hashes.
run() {
  local code=0
  rm -rf "$3"; mkdir -p "$3"
  "$1" "$2" 1 "$3" >"$3.out" 2>/dev/null || code=$?
  local hash="-"
  [ -f "$3/result.txt" ] && hash=$("$PY" "$ROOT/bench/bench_report.py" hash "$3" | cut -d' ' -f1,3,4)
  echo "$code $(sha256sum <"$3.out" | cut -c1-16) $hash"
}

same=0
differ=0
while IFS=$'\t' read -r path _; do
  [ "$path" = path ] && continue
  doc=$CORPUS/$path
  [ -f "$doc" ] || continue
  a=$(run "$NEW" "$doc" "$WORK/new")
  b=$(run "$REF" "$doc" "$WORK/ref")
  if [ "$a" = "$b" ]; then
    same=$((same + 1))
  else
    differ=$((differ + 1))
    echo "DIFFERS $path: new [$a] reference [$b]"
  fi
done <"$CORPUS/MANIFEST.tsv"
echo "corpus: $same documents the same, $differ different"
[ "$differ" = 0 ]
