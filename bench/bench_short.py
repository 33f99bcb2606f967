"""Many short documents: what a Python loop over them costs, and what holding
their results costs, beside tiktoken in one run.

The documents are the lines of 20 to 300 bytes of every corpus/<lang>.txt
file. Speed: each line encoded by its own `encode` call in a Python loop,
against the same lines joined by newlines into one text and encoded in one call (the
ratio is the loop's share of the joined speed: 1.0 means no cost per call),
beside tiktoken's `encode_ordinary` on the same ranks and split pattern
looped the same way. Memory: 77,500 of the lines (every k-th) encoded and
kept in a list, the bytes the results hold by tracemalloc and by the growth
of the resident size, against tiktoken's lists of ints for the same lines.
Each tokenizer is measured in a fresh process; times are the calling
thread's CPU time (both encoders run on it), which a machine shared with
other work disturbs less than wall time. Run by hand (one core):

    taskset -c 2 .venv/bin/python bench/bench_short.py [rank file name, default cl100k_base]
"""
import gc
import json
import subprocess
import sys
import time

from common import CORPUS_FILES, DATA

HELD = 77_500


def short_lines():
    lines = []
    for name in CORPUS_FILES:
        for line in (DATA / "corpus" / name).read_text(encoding="utf-8").splitlines():
            if 20 <= len(line.encode()) <= 300:
                lines.append(line)
    return lines


def make(which, rank_file):
    if which == "quorvex":
        import quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / f"{rank_file}.tiktoken")
        return tok.encode, lambda ids: ids.tolist()
    import tiktoken
    from tiktoken.load import load_tiktoken_bpe
    ranks = load_tiktoken_bpe(str(DATA / "tokenizers" / f"{rank_file}.tiktoken"))
    pattern = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]["r50k_base"]["pat_str"]
    enc = tiktoken.Encoding(rank_file, pat_str=pattern, mergeable_ranks=ranks,
                            special_tokens={"<|endoftext|>": len(ranks)})
    return enc.encode_ordinary, lambda ids: ids


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def speed(which, rank_file):
    encode, to_list = make(which, rank_file)
    lines = short_lines()
    joined = "\n".join(lines)
    nbytes = len(joined.encode())

    def loop():
        return [encode(line) for line in lines]

    results = loop()  # warm-up, and the ids to check
    encode(joined)
    ids = [i for r in results for i in to_list(r)]
    best_joined = best_loop = float("inf")
    for _ in range(5):
        start = time.thread_time()
        encode(joined)
        best_joined = min(best_joined, time.thread_time() - start)
        start = time.thread_time()
        loop()
        best_loop = min(best_loop, time.thread_time() - start)
    print(json.dumps({"lines": len(lines), "bytes": nbytes, "joined": best_joined, "loop": best_loop,
                      "checksum": hash(tuple(ids))}))


def memory(which, rank_file):
    import tracemalloc
    encode, to_list = make(which, rank_file)
    lines = short_lines()
    lines = lines[::max(1, len(lines) // HELD)][:HELD]
    for line in lines[:2000]:
        encode(line)  # warm caches and allocator pools outside the count
    gc.collect()
    tracemalloc.start()
    rss0 = rss_bytes()
    base, _ = tracemalloc.get_traced_memory()
    held = [encode(line) for line in lines]
    traced = tracemalloc.get_traced_memory()[0] - base
    rss = rss_bytes() - rss0
    tracemalloc.stop()
    ntok = sum(len(to_list(r)) for r in held)
    print(json.dumps({"results": len(held), "tokens": ntok, "traced": traced, "rss": rss}))


def run(mode, which, rank_file):
    out = subprocess.run([sys.executable, __file__, "--worker", mode, which, rank_file], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        (speed if sys.argv[2] == "speed" else memory)(sys.argv[3], sys.argv[4])
        return
    rank_file = sys.argv[1] if len(sys.argv) > 1 else "cl100k_base"
    print(f"{rank_file} ranks, r50k split pattern, lines of 20-300 bytes of corpus/<lang>.txt")
    got = {which: run("speed", which, rank_file) for which in ("tiktoken", "quorvex")}
    assert got["quorvex"]["checksum"] == got["tiktoken"]["checksum"], "ids differ from tiktoken"
    r = got["quorvex"]
    print(f"  {r['lines']} lines, {r['bytes'] / 1e6:.1f} MB, {r['bytes'] / r['lines']:.0f} bytes a line")
    for which, r in got.items():
        per_call = (r["loop"] - r["joined"]) / r["lines"] * 1e9
        print(f"  {which:9} joined {r['bytes'] / r['joined'] / 1e6:7.1f} MB/s   one call a line "
              f"{r['bytes'] / r['loop'] / 1e6:7.1f} MB/s   = {r['joined'] / r['loop']:5.3f} of joined   "
              f"{per_call:6.0f} ns more a line")
    print(f"  quorvex one call a line: {got['tiktoken']['loop'] / got['quorvex']['loop']:5.2f}x tiktoken's loop")
    mem = {which: run("memory", which, rank_file) for which in ("tiktoken", "quorvex")}
    print(f"  holding {HELD} results ({mem['quorvex']['tokens']} tokens):")
    for which, m in mem.items():
        print(f"  {which:9} tracemalloc {m['traced'] / 1e6:7.2f} MB ({m['traced'] / m['results']:6.1f} B a result)"
              f"   resident +{m['rss'] / 1e6:7.2f} MB ({m['rss'] / m['results']:6.1f} B a result)")
    print(f"  quorvex / tiktoken: tracemalloc {mem['quorvex']['traced'] / mem['tiktoken']['traced']:5.2f}, "
          f"resident {mem['quorvex']['rss'] / mem['tiktoken']['rss']:5.2f}")


if __name__ == "__main__":
    main()
