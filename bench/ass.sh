#!/usr/bin/env bash
# Converts a document of 1,000,000 comments to ASS subtitles a few times: prints each round, the
# median against its goal (1 s per 100,000 comments) and the peak RSS against its goal (64 MB).
# Not a CTest test.
#
#   bench/ass.sh                     # uses ./build; BUILD_DIR=build-x bench/ass.sh
#   COMMENTS=100000 RUNS=9 bench/ass.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/bin/ass-bench"
[ -x "$exe" ] || { echo "build ass-bench first: $exe" >&2; exit 1; }
"$exe" "${COMMENTS:-1000000}" "${RUNS:-3}"
