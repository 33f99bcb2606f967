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


# What best_time reads: wall time, or (set by a benchmark's --cpu-time) the calling thread's CPU time, which
# a loaded machine disturbs less; only for calls that do all their work on the calling thread.
CLOCK = time.perf_counter


def best_time(fn, repeat=3, clock=None):
    """Best time of `repeat` runs by `clock` (CLOCK when not given), and the last result."""
    clock = clock or CLOCK
    best, result = float("inf"), None
    for _ in range(repeat):
        # The last run's result is freed before the clock starts, not inside
        # the next run's time.
        result = None
        start = clock()
        result = fn()
        best = min(best, clock() - start)
    return best, result


def row(label, seconds, nbytes, ntokens, baseline=None):
    mbs = nbytes / seconds / 1e6
    tps = ntokens / seconds / 1e6
    ratio = f"{baseline / seconds:6.2f}x" if baseline else "       "
    print(f"  {label:44} {mbs:9.1f} MB/s {tps:8.2f} Mtok/s {ratio}")


def compare(text, tokenizers, references):
    """One input: each reference's time (one call), then each quorvex tokenizer cold (the first call on a fresh
    one) and warm (best of three on one whose caches are filled), with the ratio to the first reference's time
    (above 1: we are faster). `tokenizers`: (label, make a fresh tokenizer with .encode(text) -> ids array);
    `references`: (label, encode(text) -> ids list); every result is checked against the first reference's ids."""
    nbytes = len(text.encode())
    base, want = None, None
    for ref_name, ref_encode in references:
        t_ref, ids = best_time(lambda: ref_encode(text), repeat=1)
        assert want is None or ids == want, f"{ref_name} and {references[0][0]} differ"
        want = want or ids
        row(ref_name, t_ref, nbytes, len(ids), base)
        base = base or t_ref
    for name, make in tokenizers:
        cold = make()
        t_cold, ids = best_time(lambda: cold.encode(text), repeat=1)
        assert ids.tolist() == want, f"{name} and {references[0][0]} differ"
        warm = make()
        warm.encode(text)
        t_warm, _ = best_time(lambda: warm.encode(text))
        row(f"{name}, cold", t_cold, nbytes, len(ids), base)
        row(f"{name}, warm", t_warm, nbytes, len(ids), base)


def standard_inputs():
    """The texts the encode benchmarks share: the joined corpus, code, and
    4 MB of random bytes (fixed seed)."""
    import random
    rng = random.Random(0)
    return {
        "corpus (11 languages)": corpus_text(),
        "code": (DATA / "corpus" / "code.txt").read_text(encoding="utf-8"),
        "random bytes": bytes(rng.getrandbits(8) for _ in range(4_000_000)),
    }
