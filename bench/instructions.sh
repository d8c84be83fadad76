#!/usr/bin/env bash
# Instructions per malloc+free pair of the churn driver, counted by
# callgrind, under the C library's allocator and libzu_malloc.so (and the
# other allocators the suite knows, when installed), and under
# libzu_malloc.so with its heap checks off (ZU_MALLOC_CHECK=0).
#
#   bench/instructions.sh [BUILD_DIR] [LIVE MIN MAX]...
#
# Each LIVE MIN MAX triple is one row (default: 1000 16 64 and 1000 65 4096).
# The count is what malloc and free cost inclusively, callees and system
# call wrappers included, the kernel not. The driver runs twice, with
# STEPS and 3 * STEPS steps, and the figure is the difference divided by
# the 2 * STEPS pairs between them: the filling of the heap before the
# churn and its release after cancel out. Not part of the timed suite:
# callgrind runs the program some fifty times slower.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$here/../build/default
if (($# > 0)) && (($# % 3 == 1)); then
	build_dir=$1
	shift
fi
rows=("$@")
((${#rows[@]} % 3 == 0)) || { echo "usage: bench/instructions.sh [BUILD_DIR] [LIVE MIN MAX]..." >&2; exit 2; }
((${#rows[@]} > 0)) || rows=(1000 16 64 1000 65 4096)
churn=$build_dir/bench/bench_churn
steps=${ZU_INSTRUCTIONS_STEPS:-20000}
for tool in valgrind callgrind_annotate; do
	command -v $tool >/dev/null || { echo "instructions.sh: $tool is needed (Debian package valgrind)" >&2; exit 1; }
done
[[ -x $churn && -e $build_dir/libzu_malloc.so ]] || {
	echo "instructions.sh: build $build_dir first (cmake --build --preset default --target bench)" >&2
	exit 1
}

# name, library (glibc's by preloading nothing) and one variable of the
# environment (or none).
allocators=("glibc" "" "")
for pair in jemalloc:libjemalloc.so.2 tcmalloc:libtcmalloc_minimal.so.4 mimalloc:libmimalloc.so.2; do
	path=/usr/lib/x86_64-linux-gnu/${pair#*:}
	[[ -e $path ]] && allocators+=("${pair%%:*}" "$path" "")
done
ours="$(cd "$build_dir" && pwd)/libzu_malloc.so"
allocators+=("zu_malloc" "$ours" "" "no-checks" "$ours" "ZU_MALLOC_CHECK=0")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Inclusive instructions of the functions named malloc and free: the lines
# of callgrind_annotate that are a function's own total, not a call arc.
# callgrind_annotate names the object only when it changes from the line
# before, and code inlined from another file makes a function show up once
# per file (its entry part including the rest): so for each name the
# largest line counts, whatever follows it.
allocator_instructions() {
	local preload=$1 variable=$2 live=$3 min=$4 max=$5 count=$6
	env ${variable:+"$variable"} LD_PRELOAD="$preload" valgrind --tool=callgrind --callgrind-out-file="$scratch/out" \
		"$churn" --live "$live" --min "$min" --max "$max" --steps "$count" --budget-ms 100000000 \
		>/dev/null 2>"$scratch/log" || { cat "$scratch/log" >&2; return 1; }
	callgrind_annotate --inclusive=yes "$scratch/out" | awk '
		$0 !~ /=>/ && match($0, /:(malloc|free)( \[|$)/) {
			name = substr($0, RSTART + 1, RLENGTH - 1); sub(/ \[$/, "", name)
			gsub(",", "", $1); if ($1 + 0 > most[name]) most[name] = $1 + 0 }
		END { print most["malloc"] + most["free"] }'
}

printf '%-8s %-10s' live sizes
for ((a = 0; a < ${#allocators[@]}; a += 3)); do printf ' %10s' "${allocators[a]}"; done
printf '\n'
for ((r = 0; r < ${#rows[@]}; r += 3)); do
	live=${rows[r]} min=${rows[r + 1]} max=${rows[r + 2]}
	printf '%-8s %-10s' "$live" "$min-$max"
	for ((a = 0; a < ${#allocators[@]}; a += 3)); do
		short=$(allocator_instructions "${allocators[a + 1]}" "${allocators[a + 2]}" "$live" "$min" "$max" "$steps")
		long=$(allocator_instructions "${allocators[a + 1]}" "${allocators[a + 2]}" "$live" "$min" "$max" $((3 * steps)))
		printf ' %10s' "$(((long - short) / (2 * steps)))"
	done
	printf '\n'
done
echo "(instructions per malloc+free pair, callgrind, inclusive of callees; no-checks: zu_malloc with ZU_MALLOC_CHECK=0)"
