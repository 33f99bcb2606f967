"""How the time of the calls that return many Python containers grows with
their size: encode_batch_list and _encode_batch_list_compat of 100k to 1M
short documents, pretokenized_counts of texts with 100k to 1M distinct
pretokens, and the merges of the rank files.

Each size is timed three ways, the best of --repeat runs each: the call
alone; the call and the collection of the youngest generation that it leaves
to the interpreter (the first container made after the call sets it off, and
it walks every container the call made once: what building with the
collector paused defers, counted in); and the call with the collector
disabled by the caller, the floor. The exponent beside each size is
log(t / t_prev) / log(n / n_prev) against the size before it: 1.0 is linear.
The documents are the lines of 20 to 120 bytes of every corpus/<lang>.txt
file, taken in turn. Run by hand:

    .venv/bin/python bench/bench_many_objects.py [--sizes 100000,200000,...] [--repeat 3] [--serial] [--cpu-time]

--serial passes parallel=False, so that all the work is on the calling
thread; --cpu-time then times the calling thread's CPU time, which a machine
shared with other work disturbs less than wall time.
"""
import argparse
import contextlib
import gc
import math
import os
import random
import time

from common import CORPUS_FILES, DATA

import quorvex_rs


CLOCK = time.perf_counter


def short_lines():
    lines = []
    for name in CORPUS_FILES:
        for line in (DATA / "corpus" / name).read_text(encoding="utf-8").splitlines():
            if 20 <= len(line.encode()) <= 120:
                lines.append(line)
    return lines


@contextlib.contextmanager
def quiet():
    """Descriptors 1 and 2 on /dev/null: pretokenized_counts writes its lines there directly."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved + [null]:
            os.close(fd)


def timed(fn, repeat, mode):
    """Best wall time of `repeat` runs of fn in `mode` ("call", "call+young", "gc off"), and the last result's
    size. Each run starts from a full collection, the last run's result freed."""
    best, size = float("inf"), 0
    was_enabled = gc.isenabled()
    with quiet():
        for _ in range(repeat):
            result = None
            gc.collect()
            if mode == "gc off":
                gc.disable()
            start = CLOCK()
            result = fn()
            if mode == "call+young":
                gc.collect(0)
            best = min(best, CLOCK() - start)
            if was_enabled:
                gc.enable()
            size = len(result)
    return best, size


def table(title, sizes, make_call, nbytes_of, repeat):
    print(f"== {title}")
    print(f"  {'size':>9} " + "".join(f"{mode:>24}" for mode in ("call", "call+young", "gc off")))
    previous = {}
    for n in sizes:
        fn = make_call(n)
        cells = []
        for mode in ("call", "call+young", "gc off"):
            seconds, _ = timed(fn, repeat, mode)
            exponent = ""
            if mode in previous:
                prev_n, prev_t = previous[mode]
                exponent = f"^{math.log(seconds / prev_t) / math.log(n / prev_n):.2f}"
            previous[mode] = (n, seconds)
            mbs = nbytes_of(n) / seconds / 1e6
            cells.append(f"{seconds:7.3f}s {mbs:6.1f}MB/s {exponent:>6}")
        print(f"  {n:>9} " + "".join(f"{cell:>24}" for cell in cells), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100000,200000,400000,640000,1000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--serial", action="store_true")
    parser.add_argument("--cpu-time", action="store_true")
    args = parser.parse_args()
    if args.cpu_time:
        global CLOCK
        CLOCK = time.thread_time
    sizes = [int(s) for s in args.sizes.split(",")]
    parallel = not args.serial

    lines = short_lines()
    documents = [lines[i % len(lines)] for i in range(max(sizes))]
    prefix_bytes = [0]
    for doc in documents:
        prefix_bytes.append(prefix_bytes[-1] + len(doc.encode()))
    docs_bytes = lambda n: prefix_bytes[n]

    tok = quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / "cl100k_base.tiktoken")
    sp = quorvex_rs.SentencePieceTokenizer.from_hf(DATA / "hf" / "llama2" / "tokenizer.json")
    wrap = quorvex_rs._WrapTruncate(prefix=[1], max_tokens=64)
    tok.encode_batch_list(documents[:1000])
    sp.encode_batch_list(documents[:1000])

    table("BPETokenizer.encode_batch_list (cl100k)", sizes,
          lambda n: (lambda docs=documents[:n]: tok.encode_batch_list(docs, parallel=parallel)), docs_bytes,
          args.repeat)
    table("SentencePieceTokenizer.encode_batch_list (llama2)", sizes,
          lambda n: (lambda docs=documents[:n]: sp.encode_batch_list(docs, parallel=parallel)), docs_bytes,
          args.repeat)
    table("BPETokenizer._encode_batch_list_compat (cl100k, prefix and max_tokens)", sizes,
          lambda n: (lambda docs=documents[:n]: tok._encode_batch_list_compat(docs, wrap, parallel=parallel)),
          docs_bytes, args.repeat)

    # Words of random letters, nearly all distinct: a text of n words gives
    # about n pretokens to count and as many (bytes, count) tuples.
    rng = random.Random(7)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = [" " + "".join(rng.choice(letters) for _ in range(8)) for _ in range(max(sizes))]
    texts = {n: "".join(words[:n]).encode() for n in sizes}
    table("pretokenized_counts (distinct words)", sizes,
          lambda n: (lambda text=texts[n]: quorvex_rs.pretokenized_counts(text)), lambda n: len(texts[n]),
          args.repeat)

    print("== merges (one size each)")
    for name in ("r50k_base", "cl100k_base", "o200k_base"):
        ranked = quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / f"{name}.tiktoken")
        cells = []
        for mode in ("call", "call+young", "gc off"):
            seconds, count = timed(lambda: ranked.merges, args.repeat, mode)
            cells.append(f"{mode} {seconds * 1e3:7.1f} ms")
        print(f"  {name:12} {count:>7} pairs  " + "   ".join(cells), flush=True)


if __name__ == "__main__":
    main()
