#!/usr/bin/env python3
"""The cost of the heap checks on the churn rows of the suite.

Runs bench_churn with the allocator preloaded, once with the checks on (the
default) and once with ZU_MALLOC_CHECK=0, and, given --baseline, with
another build of the library (for instance one without the checks at all),
the configurations interleaved run by run so that the machine's drift
falls on all of them alike. Prints the median ns per malloc+free pair of
each and the ratio of each to the first.

  bench/check_cost.py build/default [--runs 7] [--threads 1]
                      [--baseline path/to/libzu_malloc.so]
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite import CHURN_BUDGET_MS, CHURN_STEPS, LIVE_COUNTS, SIZE_RANGES  # noqa: E402


def run(driver, library, extra_env, live, sizes, threads):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ZU_MALLOC_CHECK")}
    env.update(extra_env)
    env["LD_PRELOAD"] = library
    argv = [driver, "--live", str(live), "--min", str(sizes[0]), "--max", str(sizes[1]),
            "--threads", str(threads), "--steps", str(CHURN_STEPS), "--budget-ms", str(CHURN_BUDGET_MS)]
    out = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
    fields = dict(item.split("=", 1) for item in out.split())
    return float(fields["ns_per_pair"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--baseline", help="another libzu_malloc.so to compare with")
    args = parser.parse_args()
    library = os.path.abspath(os.path.join(args.build_dir, "libzu_malloc.so"))
    driver = os.path.join(args.build_dir, "bench", "bench_churn")
    configs = [("checks on", library, {}), ("ZU_MALLOC_CHECK=0", library, {"ZU_MALLOC_CHECK": "0"})]
    if args.baseline:
        configs.append(("baseline", os.path.abspath(args.baseline), {}))
    print(f"{'row':<28}" + "".join(f"{name:>20}" for name, _, _ in configs) + "   ratios to the first")
    for sizes in SIZE_RANGES:
        for live in LIVE_COUNTS:
            samples = {name: [] for name, _, _ in configs}
            for _ in range(args.runs):
                for name, lib, env in configs:
                    samples[name].append(run(driver, lib, env, live, sizes, args.threads))
            medians = [statistics.median(samples[name]) for name, _, _ in configs]
            ratios = " ".join(f"{medians[0] / m:.3f}" for m in medians[1:])
            row = f"N={live} sizes {sizes[0]}-{sizes[1]}"
            print(f"{row:<28}" + "".join(f"{m:>17.1f} ns" for m in medians) + f"   {ratios}", flush=True)


if __name__ == "__main__":
    main()
