#!/usr/bin/env bash
# Real programs under the allocator: each case runs once on the C library's
# allocator and once with libzu_malloc.so preloaded, and must exit 0 both
# times with the same standard output, standard error and files left in
# its working directory. interpose_check.so is preloaded behind the
# allocator and logs, for every program image started (children too), that
# malloc and friends resolve to libzu_malloc.so and hand out blocks with its
# header; a FAIL line, or no line at all from the program a case is about,
# fails the case. A program the machine lacks is skipped with a message.
#
# Usage: real_programs.sh LIBZU_MALLOC INTERPOSE_CHECK
#
# The case snippets are single-quoted on purpose: they expand in the bash
# that runs them, under the allocator.
# shellcheck disable=SC2016
set -u

if [[ $# -ne 2 || ! -f $1 || ! -f $2 ]]; then
	echo "usage: $0 LIBZU_MALLOC INTERPOSE_CHECK" >&2
	exit 2
fi
allocator=$(realpath "$1")
checker=$(realpath "$2")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zu-real-programs.XXXXXX") || exit 2
trap 'rm -rf "$WORK"' EXIT
export WORK

# Everything that could differ between two runs of the same program.
export LC_ALL=C TZ=UTC HOME=$WORK/home
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.invalid
export GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=tester@example.invalid
export GIT_AUTHOR_DATE='2021-02-03T04:05:06+0000' GIT_COMMITTER_DATE='2021-02-03T04:05:06+0000'
export PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1 PERL_HASH_SEED=0 PERL_PERTURB_KEYS=0
# Every Python object through malloc, not only the large ones.
export PYTHONMALLOC=malloc
unset LD_PRELOAD ZU_INTERPOSE_LOG MALLOC_CHECK_ MALLOC_PERTURB_
mkdir -p "$HOME"

passed=0 failed=0 skipped=0
limit=120

# Runs the snippet with bash in a fresh directory under WORK/NAME/MODE.
# MODE "ours" preloads the allocator and the checker.
run_snippet() {
	local name=$1 mode=$2 snippet=$3 dir=$WORK/$1/$2
	mkdir -p "$dir/cwd"
	local -a preload=()
	if [[ $mode == ours ]]; then
		preload=(LD_PRELOAD="$allocator:$checker" ZU_INTERPOSE_LOG="$dir/interpose.log")
	fi
	(cd "$dir/cwd" && exec timeout -k 5 "$limit" env "${preload[@]}" \
		bash --noprofile --norc -e -o pipefail -c "$snippet") >"$dir/stdout" 2>"$dir/stderr"
	echo $? >"$dir/status"
}

# Prints why the two runs of a case differ or failed; nothing when they agree.
compare_runs() {
	local name=$1 plain=$WORK/$1/plain ours=$WORK/$1/ours
	local status
	status=$(<"$plain/status")
	[[ $status == 0 ]] || { echo "exit status $status without the allocator"; head -c 2000 "$plain/stderr"; return; }
	status=$(<"$ours/status")
	[[ $status == 0 ]] || { echo "exit status $status under the allocator"; head -c 2000 "$ours/stderr"; return; }
	local stream
	for stream in stdout stderr; do
		cmp -s "$plain/$stream" "$ours/$stream" ||
			{ echo "$stream differs:"; diff "$plain/$stream" "$ours/$stream" | head -n 20; }
	done
	diff -r --exclude=.git "$plain/cwd" "$ours/cwd" >"$WORK/$name/files.diff" ||
		{ echo "files left behind differ:"; head -n 20 "$WORK/$name/files.diff"; }
}

# Prints what the checker's log says against the case; nothing when every
# process passed and each expected command name reported at least once.
check_interposition() {
	local log=$WORK/$1/ours/interpose.log
	shift
	[[ -s $log ]] || { echo "no process reported from the interposition checker"; return; }
	grep -m 5 -v '^ok ' "$log"
	local command
	for command in "$@"; do
		awk -v want="$command" '$1 == "ok" && index($3, want) == 1 { found = 1 } END { exit !found }' "$log" ||
			echo "no ok line from $command"
	done
}

# run_case NAME "PROGRAMS" "EXPECTED COMMS" SNIPPET
# PROGRAMS must all be on PATH, or the case is skipped. EXPECTED COMMS are
# command-name prefixes that must each log an ok line.
run_case() {
	local name=$1 programs=$2 comms=$3 snippet=$4 program
	for program in $programs; do
		if ! command -v "$program" >/dev/null; then
			echo "SKIP $name: $program not found"
			skipped=$((skipped + 1))
			return
		fi
	done
	local start=$SECONDS
	run_snippet "$name" plain "$snippet"
	run_snippet "$name" ours "$snippet"
	local problems
	# shellcheck disable=SC2086 # comms is a word list
	problems=$(compare_runs "$name"; check_interposition "$name" $comms)
	if [[ -n $problems ]]; then
		echo "FAIL $name"
		echo "    ${problems//$'\n'/$'\n'    }"
		failed=$((failed + 1))
	else
		local processes
		processes=$(grep -c '^ok ' "$WORK/$name/ours/interpose.log")
		echo "PASS $name ($((SECONDS - start)) s, $processes processes checked)"
		passed=$((passed + 1))
	fi
}

# ---------------------------------------------------------------- inputs

# About 4 MB of lines from a fixed seed: a number, a word and a tail.
awk 'BEGIN {
	srand(20240601)
	for (i = 0; i < 100000; i++) {
		word = ""
		for (j = int(rand() * 12) + 1; j > 0; j--)
			word = word sprintf("%c", 97 + int(rand() * 26))
		printf "%d %s %08x%08x\n", int(rand() * 1000000), word, int(rand() * 2^31), i
	}
}' >"$WORK/lines.txt"

# A C file with enough in it to keep cc1 allocating: structs, loops,
# switches, floating point and inlining candidates.
awk 'BEGIN {
	print "#include <stddef.h>"
	print "struct point { double x, y; int tag; };"
	for (i = 0; i < 100; i++) {
		printf "static int helper_%d(int v) { return (v * %d) ^ (v >> %d); }\n", i, i * 7 + 3, i % 13 + 1
		printf "double function_%d(struct point *p, size_t n, int k) {\n", i
		print  "\tdouble sum = 0;"
		print  "\tfor (size_t j = 0; j < n; ++j) {"
		printf "\t\tswitch ((k + (int)j) %% %d) {\n", i % 5 + 3
		for (c = 0; c < i % 5 + 3; c++)
			printf "\t\tcase %d: sum += p[j].x * %d.5 - p[j].y / %d.0; p[j].tag = helper_%d(p[j].tag); break;\n", c, c + i, c + 1, (i + c) % (i + 1)
		print  "\t\tdefault: sum -= 1; }"
		print  "\t}"
		print  "\treturn sum;"
		print  "}"
	}
}' >"$WORK/generated.c"

python_program=
if command -v python3 >/dev/null; then
	# The interpreter itself, not a launcher script in front of it.
	python_program=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
fi
export PYTHON=${python_program:-python3}

cat >"$WORK/alloc_heavy.py" <<'EOF'
# Churns the heap through dicts, lists, strings, bytes and a few threads,
# then prints a digest of what it built.
import collections, hashlib, json, random, re, threading

rng = random.Random(1234)
table = {}
for i in range(60000):
    key = "k%d-%s" % (i, "x" * (i % 40))
    table[key] = [i, str(i) * (i % 7), {"n": i}]
for key in list(table)[::3]:
    del table[key]
words = ["".join(rng.choice("abcdefghij") for _ in range(rng.randint(1, 30))) for _ in range(40000)]
counts = collections.Counter(words)
blob = bytearray()
for i in range(10000):
    blob += bytes([i % 251]) * (i % 97)
big = [bytes(rng.randint(4000, 300000)) for _ in range(50)]
document = json.dumps({"table": list(table.items())[:3000], "top": counts.most_common(50)})
parsed = json.loads(document)
matches = re.findall(r"k(\d+)-x{5,}", document)

def worker(seed, out):
    local = random.Random(seed)
    items = [("w" * local.randint(1, 500), list(range(local.randint(0, 200)))) for _ in range(1500)]
    items.sort()
    out[seed] = sum(len(a) + len(b) for a, b in items)

results = {}
threads = [threading.Thread(target=worker, args=(s, results)) for s in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()

digest = hashlib.sha256(blob)
for part in (sorted(table), sorted(counts.items()), document, sorted(results.items()), matches):
    digest.update(repr(part).encode())
print(len(table), len(counts), len(blob), sum(map(len, big)), len(parsed["table"]), len(matches))
print(sorted(results.items()))
print(digest.hexdigest())
EOF

listing_dir=/usr/include
[[ -d $listing_dir ]] || listing_dir=/usr/share
export LISTING_DIR=$listing_dir

# ----------------------------------------------------------------- cases

run_case ls-lR "ls" "ls" 'ls -lR "$LISTING_DIR"'

run_case sort "sort" "sort" '
sort "$WORK/lines.txt"
sort -u -t" " -k2,2 -k1,1n "$WORK/lines.txt"
# A small buffer forces temporary files and a threaded merge.
sort -S 1M --parallel=4 -T . -n -r "$WORK/lines.txt"'

run_case python3 "$PYTHON" "python3" '"$PYTHON" -B "$WORK/alloc_heavy.py"'

# A slice of the interpreter's own test suite, where it ships one: the
# modules that build, copy, pickle and collect the most objects, run by
# two worker processes, without the one case that times itself (a loaded
# machine would fail it). Only the verdict is compared, since the log
# holds timings.
if [[ -n $python_program ]] && "$PYTHON" -c 'import test.libregrtest' 2>/dev/null; then
	run_case python3-tests "$PYTHON" "python3" '
"$PYTHON" -m test -j2 --tempdir "$PWD/tmp" -i test_search_anchor_at_beginning \
	test_dict test_set test_list test_deque test_collections \
	test_unicode test_bytes test_re test_json test_pickle test_struct test_array test_memoryview \
	test_itertools test_functools test_sort test_heapq test_gc test_weakref test_ordered_dict test_copy \
	>regrtest.log 2>&1 ||
	{ tail -n 40 regrtest.log >&2; exit 1; }
grep -m 1 -o "Tests result: SUCCESS" regrtest.log
rm -rf tmp regrtest.log'
else
	echo "SKIP python3-tests: $PYTHON has no test package"
	skipped=$((skipped + 1))
fi

run_case bash "bash sort tr" "bash sort tr" '
declare -A seen
total=0
for i in $(seq 1 150); do
	square=$(echo "$i" | (read -r x; echo $((x * x))))
	word=$(printf "%s" "item-$i" | tr "a-z" "A-Z")
	seen[$word]=$square
	total=$((total + $(echo "$square" | (read -r s; ( echo $((s % 97)) )))))
done
echo "total $total"
for key in "${!seen[@]}"; do echo "$key ${seen[$key]}"; done | sort
joined=""
for i in {1..3000}; do joined+="${i}:"; done
echo "${#joined} ${joined:100:40}"
while read -r line; do echo "${line//o/0}"; done < <(printf "%s\n" one two three four | sort -r)
mapfile -t lines < <(seq 1 2000)
echo "${#lines[@]} ${lines[1999]}"'

run_case perl "perl" "perl" 'perl -e '\''
my %h;
for my $i (1 .. 100000) { $h{"key$i"} = [$i, "v" x ($i % 50), { n => $i }]; }
delete $h{"key$_"} for grep { $_ % 3 == 0 } 1 .. 100000;
my @words = map { join "", map { chr(97 + ($_ * 7 + $_ ** 2) % 26) } 1 .. ($_ % 30 + 1) } 1 .. 50000;
my %count; $count{$_}++ for @words;
my @top = (sort { $count{$b} <=> $count{$a} || $a cmp $b } keys %count)[0 .. 9];
my $text = join ",", map { sprintf "%05d:%s", $_, $words[$_] } 0 .. $#words;
my @parts = ($text =~ /(\d{5}):(\w{20,})/g);
my $packed = pack "N*", 1 .. 50000; my @back = unpack "N*", $packed;
my $big = "x" x 5_000_000; $big =~ s/x{1000}/y/g;
printf "%d %d %d %d %d %d\n", scalar(keys %h), scalar(keys %count), length($text), scalar(@parts), scalar(@back), length($big);
print join(" ", @top), "\n";
print unpack("%32C*", $text), "\n";
'\'''

# GNU tools grow buffers from nothing with realloc(NULL, 0) and its kin,
# and take a null answer for exhausted memory.
run_case sed "sed" "sed" '
seq 1 20000 | sed -n "s/^\([0-9]*\)7\([0-9]*\)$/\2-\1/p" | sed -e "1~7d" -e "y/0123/abcd/"
seq 1 300 | sed "s/1/one/g"
printf "alpha beta\ngamma delta\n" >edit.txt
sed -i -E "s/(\w+) (\w+)/\2 \1/" edit.txt'

run_case git "git" "git" '
git init -q -b main repo
cd repo
for i in $(seq 1 200); do printf "line %d\n%s\n" "$i" "$(seq -s, 1 "$i")" >"file$i.txt"; done
seq 1 50000 >big.txt
git add .
git commit -q -m "first commit"
for f in file1*.txt; do content=$(<"$f"); printf "%s\n" "${content/line/LINE}" >"$f"; done
echo extra >>big.txt
git rm -q file200.txt
git add -A
git commit -q -m "second commit" -m "with a body"
git log --stat --format=fuller
git show --format=raw HEAD -- file1.txt
git -c pack.threads=1 gc -q
git log --oneline
git fsck --no-progress
git diff --stat HEAD~1 HEAD | tail -n 1'

# Four threads compress blocks of 256 KiB at once, each with buffers of its
# own: large blocks made and freed by several threads together.
run_case xz "xz cmp" "xz" '
xz -T4 -3 --block-size=256KiB -c "$WORK/lines.txt" >lines.xz
xz -T4 -d -c lines.xz | cmp - "$WORK/lines.txt"
xz -T4 -9e --block-size=1MiB -c "$WORK/generated.c" "$WORK/lines.txt" | xz -d | cksum'

# Runtimes with threads of their own: V8's workers and helper threads, the
# Java virtual machine's compiler and collector threads (and its compiler
# of the source file, in the same process), an SQL engine's caches.
run_case node "node" "node" 'node -e '\''
const { Worker } = require("worker_threads");
const table = new Map();
for (let i = 0; i < 200000; i++) table.set("k" + i, Buffer.alloc(i % 3000, i % 251));
let sum = 0;
for (const [, b] of table) sum = (sum + b.length + (b.length ? b[b.length - 1] : 0)) % 1000000007;
const work = "const { parentPort } = require(\"worker_threads\"); let a = [];" +
	" for (let i = 0; i < 300000; i++) a.push(Buffer.from(String(i)));" +
	" parentPort.postMessage(a.reduce((s, b) => s + b.length, 0));";
const workers = [1, 2, 3, 4].map(() => new Worker(work, { eval: true }));
Promise.all(workers.map((w) => new Promise((done) => w.on("message", done))))
	.then((counts) => console.log(table.size, sum, counts.join(" ")));
'\'''

run_case java "java" "java" '
cat >Heap.java <<JAVA
import java.util.*;
public class Heap {
	public static void main(String[] args) throws Exception {
		Map<String, List<Integer>> table = new HashMap<>();
		for (int i = 0; i < 300000; i++) table.computeIfAbsent("k" + (i % 5000), k -> new ArrayList<>()).add(i);
		long[] lengths = new long[8];
		Thread[] threads = new Thread[8];
		for (int t = 0; t < 8; t++) {
			final int n = t;
			threads[t] = new Thread(() -> { StringBuilder b = new StringBuilder(); for (int i = 0; i < 200000; i++) b.append(i); lengths[n] = b.length(); });
			threads[t].start();
		}
		for (Thread t : threads) t.join();
		System.out.println(table.size() + " " + Arrays.toString(lengths));
	}
}
JAVA
java -Xshare:off Heap.java
rm Heap.java'

run_case sqlite3 "sqlite3" "sqlite3" 'sqlite3 :memory: "
create table t(a integer primary key, b blob, c text);
with recursive n(x) as (select 1 union all select x + 1 from n where x < 200000)
insert into t select x, zeroblob(x % 700), printf(\"row %d %s\", x, hex(x * 7919)) from n;
create index tb on t(length(b), c);
delete from t where a % 3 = 0;
update t set c = c || c where a % 5 = 0;
select count(*), sum(length(b)), sum(length(c)) from t;
select c from t order by length(b) desc, c limit 3;"'

run_case gcc "gcc" "gcc cc1 as" 'gcc -O2 -c "$WORK/generated.c" -o generated.o'
if [[ -f $WORK/gcc/files.diff && -s $WORK/gcc/files.diff ]] && command -v objdump >/dev/null; then
	echo "    disassembly differences:"
	diff <(objdump -d "$WORK/gcc/plain/cwd/generated.o") <(objdump -d "$WORK/gcc/ours/cwd/generated.o") | head -n 20
fi

echo "real programs: passed $passed, failed $failed, skipped $skipped"
[[ $failed == 0 ]]
