"""How encode_batch scales with cores.

The documents are the paragraphs of every corpus/<lang>.txt file, repeated until
they hold 16 MiB per core of the machine (or each size per core that
--per-core lists, in MiB: at 2 MiB per core the serial ends of a call, reading
the inputs and building the result, weigh more); every core count encodes the
same documents, passed as an awkward Array (or a list of str without awkward).
Each count runs in its own process under `taskset`, so the pool has exactly
that many threads; a warm-up call fills the caches, then five calls are
timed and their best and median kept. The last columns compare with the
one-core figure (the median with the one-core median); a last row runs one
single-threaded process per core side by side, the ceiling the machine gives
work that shares nothing. Run by hand:

    .venv/bin/python bench/bench_scaling.py [rank file name, default cl100k_base] [--per-core 2,16]

With --cold, the first calls of a new tokenizer instead: for each tokenizer
named (a rank file such as r50k_base, or a directory of hf/ such as llama3)
and each core count (1, 2, 4 and all, or those given with --cores), a process
pinned to that many cores makes a tokenizer, starts the pool and imports
awkward with a throw-away tokenizer of the same file, then times the first
CALLS calls of encode_batch on a new one (the first is the cold figure, the
later ones show how fast the workers' caches warm). The documents are the
paragraphs of the eleven language files in a fixed shuffled order, cut to
--mib MiB, so that every chunk mixes languages. The core counts alternate
over --rounds rounds (the machine may be shared) and the best of each is
kept; the ratio is against the one-core cold figure of the same run. The CPU
time of the cold call (every thread of the process, spinning pool threads
included) shows the work added by spreading it, whatever else the machine runs:

    .venv/bin/python bench/bench_scaling.py --cold [--mib 16] [--rounds 3] [--cores 1,2,4,6] \
        [r50k_base llama3 gpt4o]
"""
import os
import resource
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


# Timed calls of each process: the best and the median are shown (a call
# whose threads the scheduler packed onto fewer cores is slow, not the best).
TIMED_CALLS = 5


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
    times = []
    for _ in range(TIMED_CALLS):
        start = time.perf_counter()
        tok.encode_batch(docs, parallel=parallel)
        times.append(time.perf_counter() - start)
    print(nbytes, tokens, min(times), sorted(times)[len(times) // 2])


COLD_LANGS = ["ar", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]
COLD_CALLS = 5


def cold_documents(mib):
    import random
    paragraphs = [p for lang in COLD_LANGS for p in (DATA / "corpus" / f"{lang}.txt").read_text().split("\n\n") if p]
    random.Random(36).shuffle(paragraphs)
    docs, size = [], 0
    for p in paragraphs:
        if size >= mib * MIB:
            break
        docs.append(p)
        size += len(p.encode())
    return docs, size


def load_tokenizer(name):
    import quorvex_rs
    rank_file = DATA / "tokenizers" / f"{name}.tiktoken"
    if rank_file.exists():
        return quorvex_rs.BPETokenizer.from_tiktoken(rank_file)
    return quorvex_rs.BPETokenizer.from_hf(DATA / "hf" / name / "tokenizer.json")


def cold_worker(name, mib):
    import awkward as ak
    docs, nbytes = cold_documents(mib)
    docs = ak.Array(docs)
    load_tokenizer(name).encode_batch(docs[:64])  # the pool started, awkward imported
    tok = load_tokenizer(name)
    times, cpu = [], []
    for _ in range(COLD_CALLS):
        start, start_cpu = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
        rows = tok.encode_batch(docs)
        end_cpu = resource.getrusage(resource.RUSAGE_SELF)
        times.append(time.perf_counter() - start)
        cpu.append(end_cpu.ru_utime + end_cpu.ru_stime - start_cpu.ru_utime - start_cpu.ru_stime)
    print(nbytes, int(ak.sum(ak.num(rows))), *times, *cpu)


def cold_main(args):
    mib, rounds, names, counts = 16, 3, [], None
    cpus = sorted(os.sched_getaffinity(0))
    while args:
        a = args.pop(0)
        if a == "--mib":
            mib = int(args.pop(0))
        elif a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--cores":
            counts = [int(c) for c in args.pop(0).split(",")]
        else:
            names.append(a)
    names = names or ["r50k_base", "llama3", "gpt4o"]
    counts = counts or sorted({n for n in (1, 2, 4, len(cpus)) if n <= len(cpus)})
    env = dict(os.environ, QUORVEX_DATA=str(DATA))
    env.pop("QUORVEX_NUM_THREADS", None)
    print(f"cold encode_batch: {mib} MiB of shuffled paragraphs, {COLD_CALLS} calls on a new tokenizer, "
          f"best of {rounds} alternating rounds, cores {cpus}", flush=True)
    for name in names:
        best = {}
        for r in range(rounds):
            for n in (counts if r % 2 == 0 else counts[::-1]):
                out = subprocess.run(["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable, __file__,
                                      "--cold-worker", name, str(mib)], env=env, capture_output=True, text=True,
                                     check=True).stdout.split()
                nbytes, times = int(out[0]), [float(t) for t in out[2:]]
                old = best.get(n)
                best[n] = (nbytes, times if old is None else [min(a, b) for a, b in zip(old[1], times)])
        one = best[counts[0]][0] / best[counts[0]][1][0] / 1e6 if counts[0] == 1 else None
        print(f"{name}:", flush=True)
        for n in counts:
            nbytes, times = best[n]
            rates = [nbytes / t / 1e6 for t in times]
            ratio = f"cold {rates[0] / one:5.2f}x one cold thread = {rates[0] / one / n:4.2f} x cores" if one else ""
            print(f"  {n} core(s): " + " ".join(f"{x:7.1f}" for x in rates[:COLD_CALLS]) + f" MB/s   {ratio}   "
                  f"cold call {times[COLD_CALLS]:.2f} s of CPU", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cold":
        cold_main(sys.argv[2:])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--cold-worker":
        cold_worker(sys.argv[2], int(sys.argv[3]))
        return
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
          f"{total / MIB:.0f} MiB ({per_core} MiB per core of {len(cpus)}), best and median of {TIMED_CALLS}",
          flush=True)
    one = one_median = None
    for n in counts:
        result = subprocess.run(["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable, __file__,
                                 "--worker", rank_file, str(total)], env=env, capture_output=True, text=True,
                                check=True)
        nbytes, tokens, seconds, median = result.stdout.split()
        rate = int(nbytes) / float(seconds) / 1e6
        median_rate = int(nbytes) / float(median) / 1e6
        one = one or rate
        one_median = one_median or median_rate
        print(f"  {n:3} core(s): {float(seconds):7.3f} s {rate:8.1f} MB/s {int(tokens) / float(seconds) / 1e6:7.2f} "
              f"Mtok/s   {rate / one:5.2f}x one core = {rate / one / n:4.2f} x cores   "
              f"median {median_rate:8.1f} MB/s = {median_rate / one_median / n:4.2f} x cores", flush=True)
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
    rate = sum(int(b) / float(t) for b, _, t, _ in outputs) / 1e6
    print(f"  {n} single-threaded processes side by side, parallel=False on 1/{n} each: {rate:8.1f} MB/s in all   "
          f"{rate / one:5.2f}x one core = {rate / one / n:4.2f} x cores", flush=True)


if __name__ == "__main__":
    main()
