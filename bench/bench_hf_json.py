"""Reading a tokenizer.json into its records, beside Python's json.loads of the same bytes.

Times the largest file under ../shared/data/hf (or the files given) through the
test-only module, which builds and frees the records without making Python
objects, so both columns measure parsing into memory. Run by hand:

    PYTHONPATH=<build>/hooks .venv/bin/python bench/bench_hf_json.py [path ...]
"""
import json
import pathlib
import sys
import time

import _quorvex_testhooks as hooks

DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "hf"
REPEATS = 7


def best_of(fn, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench(path):
    text = path.read_bytes()
    ours = min(hooks.hf_json_parse_seconds(text, REPEATS))
    python = best_of(lambda: json.loads(text))
    mb = len(text) / 1e6
    print(f"{path.parent.name + '/' + path.name:40} {mb:8.1f} MB"
          f"  quorvex {ours * 1e3:8.1f} ms ({mb / ours:7.0f} MB/s)"
          f"  json.loads {python * 1e3:8.1f} ms ({mb / python:6.0f} MB/s)"
          f"  ratio {python / ours:5.1f}x")


def main(argv):
    if argv:
        paths = [pathlib.Path(a) for a in argv]
    else:
        files = sorted(DATA.glob("*/tokenizer.json"), key=lambda p: p.stat().st_size)
        if not files:
            sys.exit(f"no tokenizer.json files under {DATA}")
        paths = [files[-1]]
    for path in paths:
        bench(path)


if __name__ == "__main__":
    main(sys.argv[1:])
