#!/usr/bin/env bash
# Runs the whole benchmark suite: the allocator workloads under the C
# library's malloc, jemalloc, tcmalloc, mimalloc and libzu_malloc.so, each
# loaded with LD_PRELOAD, and the libzu micro-benchmarks. Installs nothing;
# an allocator that is not installed is skipped with a message.
#
#   bench/run.sh [BUILD_DIR] [--publish] [suite options]
#
# BUILD_DIR defaults to build/default; build it first (the target `bench`
# builds and runs in one go: cmake --build --preset default --target bench).
# Results go to BUILD_DIR/bench-results/ (results.md, results.json,
# churn.svg); --publish also puts them into docs/benchmarks.md and the
# README's headline rows. See
# `bench/suite.py --help` for the rest (--only GROUP, --runs N, ...).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$here/../build/default
if (($# > 0)) && [[ $1 != -* ]]; then
	build_dir=$1
	shift
fi
if [[ ! -e $build_dir/libzu_malloc.so || ! -e $build_dir/bench/bench_churn ]]; then
	echo "run.sh: $build_dir has no built allocator and drivers;" \
		"build them first: cmake --build --preset default --target bench" >&2
	exit 1
fi
if ! command -v python3 >/dev/null; then
	echo "run.sh: python3 is needed to run the suite" >&2
	exit 1
fi
exec python3 "$here/suite.py" --build-dir "$build_dir" "$@"
