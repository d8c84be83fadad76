#!/bin/sh
# One step of the install tests, named by $1; tests/install/CMakeLists.txt
# passes the build's paths and tools in ZU_* variables.
#   prefix      install the build tree into $ZU_WORK/prefix
#   cmake_c     a C project with find_package(zu_malloc): its malloc is ours
#   cmake_cxx   the same from C++, where operator new must end in our malloc
#   pkg_config  the C program built by a plain compiler line from pkg-config
#   headers     every installed header compiles alone, as C and as C++
#   launcher    zu-run: help, exit status, real programs, missing library
# Exit 0 passes, 77 skips, anything else fails with the reason on stderr.
set -eu

step=$1
prefix=$ZU_WORK/prefix
library_name=libzu_malloc.so.${ZU_VERSION%%.*}

fail() {
	printf 'FAIL: %s\n' "$*" >&2
	exit 1
}

# Runs a command quietly; on failure shows what it printed and stops.
quiet() {
	log=$ZU_WORK/$step.log
	if ! "$@" >"$log" 2>&1; then
		cat "$log" >&2
		fail "command failed: $*"
	fi
}

# Checks a downstream program's output ($1) for its expected lines ($2...):
# the line "block: ADDRESS" names a 16-byte block filled with 0x5a, which
# the zone dump must list as one hex row at that address. The dump sees
# only the allocator's own blocks, so this proves the program's malloc (or
# operator new) is ours.
check_output() {
	output=$1
	shift
	for line in "$@" 'new tiny zone:' 'new allocated header:'; do
		grep -qxF -- "$line" "$output" || fail "no line '$line' in the output: $(cat "$output")"
	done
	address=$(sed -n 's/^block: //p' "$output")
	[ -n "$address" ] || fail "the program printed no block address"
	row="$address: 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a "
	grep -qxF -- "$row" "$output" ||
		fail "the zone dump does not hold the program's block at $address: its malloc is not ours"
}

# Checks that a program ($1) loads the installed allocator, not another copy.
check_loads_installed() {
	resolved=$(ldd "$1" | sed -n "s/^[[:space:]]*$library_name => \([^ ]*\) .*/\1/p")
	installed=$(readlink -f "$prefix/$ZU_LIBDIR/$library_name")
	[ "$(readlink -f "${resolved:-/nonexistent}")" = "$installed" ] ||
		fail "$1 loads '$resolved', not the installed $library_name"
}

# Runs a command, its standard error kept in $ZU_WORK/$step.stderr, and checks
# its exit status ($1).
expect_status() {
	expected=$1
	shift
	status=0
	"$@" 2>"$ZU_WORK/$step.stderr" || status=$?
	[ "$status" = "$expected" ] || fail "$* gave status $status, not $expected"
}

build_with_cmake() {  # language directory, compiler variable, compiler
	dir=$ZU_WORK/$1
	rm -rf "$dir"
	quiet "$ZU_CMAKE" -S "$ZU_DOWNSTREAM/$1" -B "$dir" -G "$ZU_GENERATOR" \
		${ZU_MAKE_PROGRAM:+"-DCMAKE_MAKE_PROGRAM=$ZU_MAKE_PROGRAM"} \
		"-D$2=$3" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$prefix"
	quiet "$ZU_CMAKE" --build "$dir"
}

case $step in
prefix)
	rm -rf "$ZU_WORK"
	mkdir -p "$ZU_WORK"
	quiet "$ZU_CMAKE" --install "$ZU_BUILD" --prefix "$prefix"
	for file in "$ZU_LIBDIR/$library_name" "$ZU_LIBDIR/libzu.a" "$ZU_BINDIR/alloc_demo" \
		"$ZU_BINDIR/zu-run" "$ZU_INCLUDEDIR/zu_malloc.h" "$ZU_INCLUDEDIR/libzu.h" \
		"$ZU_LIBDIR/cmake/zu_malloc/zu_mallocConfig.cmake" \
		"$ZU_LIBDIR/pkgconfig/zu_malloc.pc" "$ZU_LIBDIR/pkgconfig/libzu.pc"; do
		[ -e "$prefix/$file" ] || fail "not installed: $file"
	done
	soname=$(readelf -d "$prefix/$ZU_LIBDIR/$library_name" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
	[ "$soname" = "$library_name" ] || fail "SONAME is '$soname', not $library_name"
	for private in zu_malloc_internal.h zu_printf_private.h zu_digits.h; do
		[ ! -e "$prefix/$ZU_INCLUDEDIR/$private" ] || fail "private header installed: $private"
	done
	# The installed demo finds the installed library relative to itself,
	# without LD_LIBRARY_PATH, and the heap-map tool, where the tree has it,
	# draws its output.
	check_loads_installed "$prefix/$ZU_BINDIR/alloc_demo"
	env -u LD_LIBRARY_PATH "$prefix/$ZU_BINDIR/alloc_demo" >"$ZU_WORK/demo.out" ||
		fail "the installed alloc_demo exited with $?"
	grep -qxF 'new tiny zone:' "$ZU_WORK/demo.out" || fail "the installed alloc_demo printed no dump"
	if [ -e "$ZU_SOURCE/tools/heapmap" ]; then
		quiet "$prefix/$ZU_BINDIR/heapmap" --demo -o "$ZU_WORK/demo.html" "$ZU_WORK/demo.out"
		grep -q 'id="heapmap-data"' "$ZU_WORK/demo.html" || fail "the installed heapmap wrote no page"
	fi
	;;
cmake_c)
	build_with_cmake c CMAKE_C_COMPILER "$ZU_CC"
	check_loads_installed "$ZU_WORK/c/downstream_c"
	"$ZU_WORK/c/downstream_c" >"$ZU_WORK/c.out" || fail "downstream_c exited with $?"
	check_output "$ZU_WORK/c.out" 'itoa: -4096'
	;;
cmake_cxx)
	build_with_cmake cxx CMAKE_CXX_COMPILER "$ZU_CXX"
	check_loads_installed "$ZU_WORK/cxx/downstream_cxx"
	"$ZU_WORK/cxx/downstream_cxx" >"$ZU_WORK/cxx.out" || fail "downstream_cxx exited with $?"
	check_output "$ZU_WORK/cxx.out" 'strdup: downstream' 'sorted: yes'
	;;
pkg_config)
	if ! command -v pkg-config >/dev/null 2>&1; then
		echo "SKIP: pkg-config is not installed (apt-get install pkg-config)"
		exit 77
	fi
	PKG_CONFIG_PATH=$prefix/$ZU_LIBDIR/pkgconfig
	export PKG_CONFIG_PATH
	version=$(pkg-config --modversion zu_malloc)
	[ "$version" = "$ZU_VERSION" ] || fail "pkg-config says version '$version'"
	program=$ZU_WORK/downstream_pkg_config
	# Word splitting of the flags is wanted: that is how a build uses them.
	# shellcheck disable=SC2046
	quiet "$ZU_CC" -Wall -Wextra -Werror -o "$program" "$ZU_DOWNSTREAM/c/main.c" \
		$(pkg-config --cflags --libs zu_malloc libzu)
	LD_LIBRARY_PATH=$(pkg-config --variable=libdir zu_malloc)
	export LD_LIBRARY_PATH
	check_loads_installed "$program"
	"$program" >"$program.out" || fail "the pkg-config build exited with $?"
	check_output "$program.out" 'itoa: -4096'
	;;
headers)
	headers=$(cd "$prefix/$ZU_INCLUDEDIR" && ls ./*.h)
	for header in $headers; do
		header=${header#./}
		printf '#include <%s>\n' "$header" >"$ZU_WORK/headers.c"
		quiet "$ZU_CC" -std=c11 -Wall -Wextra -Werror -fsyntax-only \
			"-I$prefix/$ZU_INCLUDEDIR" "$ZU_WORK/headers.c"
		quiet "$ZU_CXX" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ \
			"-I$prefix/$ZU_INCLUDEDIR" "$ZU_WORK/headers.c"
	done
	;;
launcher)
	run=$prefix/$ZU_BINDIR/zu-run
	library=$(readlink -f "$prefix/$ZU_LIBDIR/$library_name")
	dir=$ZU_WORK/launcher
	rm -rf "$dir"
	mkdir -p "$dir"

	"$run" --help >"$dir/help" || fail "zu-run --help exited with $?"
	for line in 'Usage: zu-run [OPTION...] [--] PROGRAM [ARGUMENT...]' 'Exit status:' \
		"  $(readlink -f "$prefix/$ZU_LIBDIR")/$library_name"; do
		grep -qxF -- "$line" "$dir/help" || fail "zu-run --help lacks '$line': $(cat "$dir/help")"
	done

	# The program's status, and the shell's for a program that is missing or
	# cannot be run.
	expect_status 3 "$run" sh -c 'exit 3'
	expect_status 127 "$run" "$dir/missing-program"
	expect_status 126 "$run" "$dir"

	# A real program: the same output with the allocator as without it.
	ls -lR "$prefix" >"$dir/ls.plain"
	"$run" ls -lR "$prefix" >"$dir/ls.preloaded" || fail "zu-run ls exited with $?"
	cmp -s "$dir/ls.plain" "$dir/ls.preloaded" || fail "zu-run ls -lR prints other output than ls -lR"
	"$run" cat /proc/self/maps | grep -qF -- "$library" ||
		fail "the program run by zu-run has not loaded $library"

	# The library goes after what LD_PRELOAD already names; ld.so's
	# complaint about the missing name is expected.
	# shellcheck disable=SC2016
	preload=$(LD_PRELOAD=first.so "$run" sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
	case $preload in
	first.so:*/"$library_name") ;;
	*) fail "zu-run set LD_PRELOAD to '$preload'" ;;
	esac

	"$run" --version >"$dir/version" || fail "zu-run --version exited with $?"
	grep -qxF "zu-run (zu_malloc) $ZU_VERSION" "$dir/version" || fail "zu-run --version says $(cat "$dir/version")"
	grep -qF 'ZU_MALLOC_DUMP=exit,signal:NAME,every:N' "$dir/help" || fail "zu-run --help lists no ZU_MALLOC_DUMP"

	# --dump-at-exit and --stats on a real program: the program's output
	# and status are its own, the dump goes to its file.
	expect_status 0 "$run" --dump-at-exit="$dir/ls.%p.txt" --stats ls -lR "$prefix" >"$dir/ls.watched"
	cmp -s "$dir/ls.plain" "$dir/ls.watched" || fail "zu-run --dump-at-exit changes the output of ls -lR"
	set -- "$dir"/ls.*.txt
	[ $# = 1 ] && [ -f "$1" ] || fail "zu-run --dump-at-exit=FILE wrote no single dump: $*"
	head -n 1 "$1" | grep -q '^=== zu_malloc dump seq=1 calls=[0-9]* time=[0-9.]* pid=[0-9]* ===$' ||
		fail "the dump of ls does not start with its stamp line: $(head -n 1 "$1")"
	grep -q '^zu_malloc: live blocks at exit: ' "$ZU_WORK/$step.stderr" ||
		fail "zu-run --stats printed no statistics: $(cat "$ZU_WORK/$step.stderr")"
	rm -f "$dir"/ls.*.txt

	# --map on a real program: the map is heapmap's drawing of its dump.
	if [ -e "$ZU_SOURCE/tools/heapmap" ] && command -v python3 >/dev/null 2>&1; then
		# The interpreter itself: a python3 on PATH may be a wrapper script.
		python=$(python3 -c 'import sys; print(sys.executable)')
		expect_status 0 "$run" --map "$dir/map.html" "$python" -c 'x = [str(i) * 50 for i in range(3000)]'
		grep -qxF "zu-run: heap map of 1 process(es) written to $dir/map.html" "$ZU_WORK/$step.stderr" ||
			fail "zu-run --map said: $(cat "$ZU_WORK/$step.stderr")"
		grep -q 'id="heapmap-data"' "$dir/map.html" || fail "zu-run --map wrote no map"
		grep -q '<title>heap map' "$dir/map.html" || fail "the map of zu-run --map is not heapmap's page"
		# With --sites the dump is the JSON one, which carries them to the page.
		expect_status 0 "$run" --sites --map "$dir/sites.html" "$python" -c 'x = [str(i) * 50 for i in range(3000)]'
		grep -q '"sites":\[\["0x[0-9a-f]*"\]' "$dir/sites.html" || fail "zu-run --sites --map drew no sites"
		expect_status 2 "$run" --map "$dir/map.svg" ls "$dir/missing-file"
		grep -q '<svg' "$dir/map.svg" || fail "zu-run --map FILE.svg wrote no map for a failing program"
		# A program that is not there keeps the shell's status, map or not.
		expect_status 127 "$run" --map "$dir/none.svg" "$dir/no-such-program"
		grep -qxF "zu-run: the program was not found" "$ZU_WORK/$step.stderr" ||
			fail "zu-run --map of a missing program said: $(cat "$ZU_WORK/$step.stderr")"
		# A program that writes no dump (sh ends by _exit) keeps its status.
		expect_status 42 "$run" --map "$dir/none42.svg" sh -c 'exit 42'
		grep -qF "zu-run: the program wrote no heap dump" "$ZU_WORK/$step.stderr" ||
			fail "zu-run --map of a program without a dump said: $(cat "$ZU_WORK/$step.stderr")"
		# The statistics are the program's alone, not those of zu-run's helpers.
		expect_status 0 "$run" --stats --map "$dir/stats.html" "$python" -c 'x = 1'
		[ "$(grep -c 'statistics at exit' "$ZU_WORK/$step.stderr")" = 1 ] ||
			fail "zu-run --stats --map reported other processes: $(cat "$ZU_WORK/$step.stderr")"
		# A relative TMPDIR, and a child that starts in another directory.
		mkdir -p "$dir/tmp"
		(cd "$dir" && TMPDIR=tmp "$run" --map "$dir/two.html" "$python" -c \
			'import os, subprocess, sys; os.chdir("/"); subprocess.run([sys.executable, "-c", "x = 1"])') \
			2>"$ZU_WORK/$step.stderr" || fail "zu-run --map under a relative TMPDIR exited with $?"
		grep -qxF "zu-run: heap map of 2 process(es) written to $dir/two.html" "$ZU_WORK/$step.stderr" ||
			fail "zu-run --map under a relative TMPDIR said: $(cat "$ZU_WORK/$step.stderr")"
		# Ctrl-C reaches the whole process group: the program ends as it
		# decides, and its map is drawn. zu-run starts in a group of its
		# own with SIGINT at its default (a background job of this shell
		# would have it ignored); the program gives up (status 3) after 10 s.
		"$python" -c '
import os, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
job = subprocess.Popen(sys.argv[1:], start_new_session=True)
time.sleep(2)
os.killpg(job.pid, signal.SIGINT)
sys.exit(job.wait())' "$run" --map "$dir/interrupted.html" "$python" -c '
import signal, sys, time
try:
    for _ in range(500): time.sleep(0.02)
    sys.exit(3)
except KeyboardInterrupt:
    pass' 2>"$ZU_WORK/$step.stderr" ||
			fail "zu-run --map of an interrupted program exited with $?: $(cat "$ZU_WORK/$step.stderr")"
		grep -q 'id="heapmap-data"' "$dir/interrupted.html" || fail "zu-run --map drew no map after Ctrl-C"
	fi

	# Found through a symlink, and in a copy of the tree moved elsewhere.
	ln -s "$run" "$dir/zu-run-link"
	"$dir/zu-run-link" true || fail "zu-run through a symlink exited with $?"
	cp -R "$prefix" "$dir/moved"
	"$dir/moved/$ZU_BINDIR/zu-run" true || fail "zu-run in a moved tree exited with $?"

	# No library beside it, no program, an unknown option: status 125.
	rm "$dir/moved/$ZU_LIBDIR/$library_name"
	moved=$(readlink -f "$dir/moved")
	expect_status 125 "$moved/$ZU_BINDIR/zu-run"
	grep -qxF "zu-run: no program given (try 'zu-run --help')" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for no program: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" --bogus true
	grep -qxF "zu-run: unknown option '--bogus' (try 'zu-run --help')" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for an unknown option: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" true
	grep -qxF "zu-run: cannot find the allocator library $moved/$ZU_LIBDIR/$library_name (zu-run looks for it relative to its own location, $moved/$ZU_BINDIR)" \
		"$ZU_WORK/$step.stderr" || fail "unexpected message for a missing library: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" --sites=17 true
	grep -qxF "zu-run: --sites=N needs a number of frames from 1 to 16, not '17'" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for --sites=17: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" --map= true
	grep -qxF "zu-run: --map= needs a file name ending in .html or .svg" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for an empty map name: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" --dump-at-exit --map heap.svg true
	grep -qF "not both" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for --dump-at-exit with --map: $(cat "$ZU_WORK/$step.stderr")"
	expect_status 125 "$moved/$ZU_BINDIR/zu-run" --map heap.png true
	grep -qxF "zu-run: --map needs a file name ending in .html or .svg, not 'heap.png'" "$ZU_WORK/$step.stderr" ||
		fail "unexpected message for a bad map name: $(cat "$ZU_WORK/$step.stderr")"
	;;
*)
	fail "unknown step '$step'"
	;;
esac
