"""Shared pieces of the benchmarks: data location, timing, table printing."""
import os
import pathlib
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path(os.environ.get("QUORVEX_DATA", REPO.parent / "shared" / "data"))
CORPUS_FILES = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt",
                "hi.txt", "emoji.txt"]


def corpus_text():
    return "".join((DATA / "corpus" / name).read_text(encoding="utf-8") for name in CORPUS_FILES)


def best_time(fn, repeat=3):
    """Best wall time of `repeat` runs, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def row(label, seconds, nbytes, ntokens, baseline=None):
    mbs = nbytes / seconds / 1e6
    tps = ntokens / seconds / 1e6
    ratio = f"{baseline / seconds:6.2f}x" if baseline else "       "
    print(f"  {label:44} {mbs:9.1f} MB/s {tps:8.2f} Mtok/s {ratio}")
