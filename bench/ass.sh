#!/usr/bin/env bash
# Converts a document of 100,000 comments to ASS subtitles a few times: prints each round, the
# median (goal < 1 s) and the peak memory (goal < 100 MB). Not a CTest test.
#
#   bench/ass.sh                     # uses ./build; BUILD_DIR=build-x bench/ass.sh
#   COMMENTS=200000 RUNS=9 bench/ass.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/bin/ass-bench"
[ -x "$exe" ] || { echo "build ass-bench first: $exe" >&2; exit 1; }
"$exe" "${COMMENTS:-100000}" "${RUNS:-5}"
