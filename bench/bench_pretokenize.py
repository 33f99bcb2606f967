"""The pretokenizers' chunk drivers alone: scalar path beside this processor's vector path, in one run.

For each corpus language (and code) and each of the R50k, Cl100k and O200k kinds, MB/s of the chunk driver run
over the whole file on the scalar path and on the vector path (CRC-32C hash, no prefetch, records discarded),
best of `--repeats` runs, and the ratio vector / scalar (above 1: the vector path is faster) as the median over
the repeats of the ratio of a scalar run and the vector run right after it, which a loaded machine disturbs
less than the ratio of the best times. The prose row's ratio is that of the summed best times. Needs the test module:

    taskset -c 7 env PYTHONPATH=build/tests/module:build/tests/hooks .venv/bin/python bench/bench_pretokenize.py
"""
import argparse
import statistics

from common import DATA

import _quorvex_testhooks as hooks

LANGUAGES = ["en", "de", "es", "fr", "ru", "zh", "ja", "ko", "ar", "hi", "emoji", "code"]
KINDS = ["R50k", "Cl100k", "O200k"]


def vector_path():
    paths = hooks.driver_paths()
    return "avx512" if "avx512" in paths else "avx2" if "avx2" in paths else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--kinds", default=",".join(KINDS), type=lambda s: s.split(","))
    parser.add_argument("languages", nargs="*", default=LANGUAGES)
    args = parser.parse_args()
    vec = vector_path()
    if vec is None:
        print("(no vector path on this processor)")
        return
    print(f"chunk drivers, MB/s (best of {args.repeats}); vector path: {vec}")
    print(f"  {'':8}" + "".join(f"{kind:>30}" for kind in args.kinds))
    print(f"  {'lang':8}" + "".join(f"{'scalar':>10}{vec:>10}{'ratio':>10}" for _ in args.kinds))
    totals = {kind: [0.0, 0.0] for kind in args.kinds}
    nbytes_all = 0
    for lang in args.languages:
        text = (DATA / "corpus" / f"{lang}.txt").read_bytes()
        cells = []
        for kind in args.kinds:
            best = {"scalar": float("inf"), vec: float("inf")}
            counts = {}
            pair_ratios = []
            for _ in range(args.repeats):
                times = {}
                for path in best:
                    seconds, records = hooks.driver_seconds(text, kind, path, "crc", 1)
                    best[path] = min(best[path], seconds)
                    times[path] = seconds
                    counts[path] = records
                pair_ratios.append(times["scalar"] / times[vec])
            assert counts["scalar"] == counts[vec], (lang, kind, counts)
            if lang != "code":
                totals[kind][0] += best["scalar"]
                totals[kind][1] += best[vec]
            s, v = (len(text) / best[p] / 1e6 for p in ("scalar", vec))
            cells.append(f"{s:10.1f}{v:10.1f}{statistics.median(pair_ratios):9.2f}x")
        if lang != "code":
            nbytes_all += len(text)
        print(f"  {lang:8}" + "".join(cells), flush=True)
    cells = []
    for kind in args.kinds:
        s, v = (nbytes_all / t / 1e6 for t in totals[kind])
        cells.append(f"{s:10.1f}{v:10.1f}{v / s:9.2f}x")
    print(f"  {'prose':8}" + "".join(cells))


if __name__ == "__main__":
    main()
