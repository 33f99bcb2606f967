"""How encode_batch scales with cores.

The documents are the paragraphs of every corpus/<lang>.txt file, repeated until
they hold 16 MiB per core of the machine (or each size per core that
--per-core lists, in MiB: at 2 MiB per core the serial ends of a call, reading
the inputs and building the result, weigh more); every core count encodes the
same documents, passed as an awkward Array (or a list of str without awkward).
Each count runs in its own process under `taskset`, so the pool has exactly
that many threads; a warm-up call fills the caches, then the best of three is
kept. The last columns compare with the one-core figure; a last row runs one
single-threaded process per core side by side, the ceiling the machine gives
work that shares nothing. Run by hand:

    .venv/bin/python bench/bench_scaling.py [rank file name, default cl100k_base] [--per-core 2,16]
"""
import os
import subprocess
import sys
import time

from common import DATA

MIB = 1 << 20
LANGS = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]


def documents(total_bytes):
    """The paragraphs, in order and again from the first, until they hold
    `total_bytes`; and their size."""
    paragraphs = [p for lang in LANGS for p in (DATA / "corpus" / f"{lang}.txt").read_text().split("\n\n") if p]
    docs, size = [], 0
    while size < total_bytes:
        for p in paragraphs:
            docs.append(p)
            size += len(p.encode())
            if size >= total_bytes:
                break
    return docs, size


def worker(rank_file, total_bytes, part=None):
    import quorvex_rs
    docs, nbytes = documents(total_bytes)
    parallel = part is None
    if not parallel:
        # One share of the documents, encoded on the calling thread: several
        # such processes side by side show what the machine gives independent
        # single-threaded work.
        k, n = part
        docs = docs[k::n]
        nbytes = sum(len(d.encode()) for d in docs)
    try:
        import awkward as ak
    except ImportError:
        ak = None
    if ak is not None:
        docs = ak.Array(docs)
    tok = quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / f"{rank_file}.tiktoken")
    rows = tok.encode_batch(docs, parallel=parallel)  # warm-up
    tokens = int(ak.sum(ak.num(rows))) if ak is not None else sum(map(len, rows))
    if len(sys.argv) > 6:
        time.sleep(max(0.0, float(sys.argv[6]) - time.time()))  # side by side: all start timing at once
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        tok.encode_batch(docs, parallel=parallel)
        best = min(best, time.perf_counter() - start)
    print(nbytes, tokens, best)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        part = tuple(map(int, sys.argv[4:6])) if len(sys.argv) > 5 else None
        worker(sys.argv[2], int(sys.argv[3]), part)
        return
    args = sys.argv[1:]
    sizes = [16]
    if "--per-core" in args:
        at = args.index("--per-core")
        sizes = [int(x) for x in args[at + 1].split(",")]
        del args[at:at + 2]
    rank_file = args[0] if args else "cl100k_base"
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, len(cpus)) if n <= len(cpus)})
    env = dict(os.environ, QUORVEX_DATA=str(DATA))
    env.pop("QUORVEX_NUM_THREADS", None)
    for per_core in sizes:
        total = per_core * MIB * len(cpus)
        one = scale(rank_file, total, per_core, cpus, counts, env)
    ceiling(rank_file, total, cpus, one, env)


def scale(rank_file, total, per_core, cpus, counts, env):
    """One row per core count, each in its own process; the one-core rate."""
    print(f"encode_batch, {rank_file} ranks, paragraphs of corpus/<lang>.txt repeated to "
          f"{total / MIB:.0f} MiB ({per_core} MiB per core of {len(cpus)}), best of 3", flush=True)
    one = None
    for n in counts:
        result = subprocess.run(["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable, __file__,
                                 "--worker", rank_file, str(total)], env=env, capture_output=True, text=True,
                                check=True)
        nbytes, tokens, seconds = result.stdout.split()
        rate = int(nbytes) / float(seconds) / 1e6
        one = one or rate
        print(f"  {n:3} core(s): {float(seconds):7.3f} s {rate:8.1f} MB/s {int(tokens) / float(seconds) / 1e6:7.2f} "
              f"Mtok/s   {rate / one:5.2f}x one core = {rate / one / n:4.2f} x cores", flush=True)
    return one


def ceiling(rank_file, total, cpus, one, env):
    # The machine's own ceiling: one single-threaded process per core, each
    # on its share of the documents, all at once.
    n = len(cpus)
    start = time.time() + 20  # after every process has read and warmed up
    workers = [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, __file__, "--worker", rank_file,
                                 str(total), str(k), str(n), str(start)], env=env, stdout=subprocess.PIPE, text=True)
               for k, cpu in enumerate(cpus)]
    outputs = [w.communicate()[0].split() for w in workers]
    rate = sum(int(b) / float(t) for b, _, t in outputs) / 1e6
    print(f"  {n} single-threaded processes side by side, parallel=False on 1/{n} each: {rate:8.1f} MB/s in all   "
          f"{rate / one:5.2f}x one core = {rate / one / n:4.2f} x cores", flush=True)


if __name__ == "__main__":
    main()
