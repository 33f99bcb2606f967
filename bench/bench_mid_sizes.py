"""Parallel work of a few MiB: batches, single documents and files, on all cores.

Inputs of 256 KiB to 8 MiB are too small for the chunk plan to give every
thread a chunk of its own (its chunks hold 1 to 2 MiB), so they show how well
the workers share out the units of the chunks being encoded. Each input is
timed on all cores (parallel=True, the median of many calls after warm-ups)
and on the calling thread alone (parallel=False); batches also beside
tiktoken's encode_ordinary_batch with as many threads as cores. The text is
the paragraphs of the corpus languages in a fixed shuffled order, and, for
single documents, turns of 40,000 characters of each language. r50k. Run by
hand:

    .venv/bin/python bench/bench_mid_sizes.py [--rounds N]
"""
import argparse
import json
import os
import random
import statistics
import tempfile
import time

import tiktoken
from tiktoken.load import load_tiktoken_bpe

from common import DATA
from quorvex_rs import BPETokenizer, JsonlFileSource, TextFileSource

LANGS = ["ar", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]
KIB = 1024


def paragraphs():
    out = [p for lang in LANGS for p in (DATA / "corpus" / f"{lang}.txt").read_text().split("\n\n") if p]
    random.Random(36).shuffle(out)
    return out


def head(docs, nbytes):
    out, size = [], 0
    for d in docs:
        if size >= nbytes:
            break
        out.append(d)
        size += len(d.encode())
    return out


def median_time(fn, rounds):
    fn()
    fn()
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, nbytes, parallel, serial, peer=None):
    text = f"  {label:34} {nbytes / parallel / 1e6:8.1f} MB/s   {serial / parallel:5.2f}x one core"
    if peer is not None:
        text += f"   {peer / parallel:5.2f}x tiktoken"
    print(text, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    tok = BPETokenizer.from_tiktoken(DATA / "tokenizers" / "r50k_base.tiktoken")
    encodings = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]
    peer = tiktoken.Encoding("r50k_offline", pat_str=encodings["r50k_base"]["pat_str"],
                             mergeable_ranks=load_tiktoken_bpe(str(DATA / "tokenizers" / "r50k_base.tiktoken")),
                             special_tokens={})
    docs = paragraphs()
    texts = [(DATA / "corpus" / f"{lang}.txt").read_text() for lang in LANGS]
    joined = "".join(t[k:k + 40000] for k in range(0, 800000, 40000) for t in texts)
    print(f"r50k on {cores} core(s), median of {args.rounds} calls; one core = parallel=False")

    print("encode_batch of paragraphs:")
    for kib in (256, 512, 2048, 4096):
        batch = head(docs, kib * KIB)
        nbytes = sum(len(d.encode()) for d in batch)
        line(f"{kib} KiB ({len(batch)} documents)", nbytes, median_time(lambda: tok.encode_batch(batch), args.rounds),
             median_time(lambda: tok.encode_batch(batch, parallel=False), args.rounds),
             median_time(lambda: peer.encode_ordinary_batch(batch, num_threads=cores), args.rounds))

    print("encode_batch of one document:")
    for mib in (1, 2, 4, 8):
        doc = joined.encode()[: mib << 20].decode(errors="ignore")
        nbytes = len(doc.encode())
        line(f"{mib} MiB", nbytes, median_time(lambda: tok.encode_batch([doc]), args.rounds),
             median_time(lambda: tok.encode_batch([doc], parallel=False), args.rounds))

    print("encode_files of one file:")
    with tempfile.TemporaryDirectory() as tmp:
        for mib in (2, 4, 8):
            batch = head(docs, mib << 20)
            nbytes = sum(len(d.encode()) for d in batch)
            plain = os.path.join(tmp, f"{mib}.txt")
            with open(plain, "w") as f:
                f.write("\n\n".join(batch))
            jsonl = os.path.join(tmp, f"{mib}.jsonl")
            with open(jsonl, "w") as f:
                f.write("".join(json.dumps({"text": d}) + "\n" for d in batch))
            for label, source in ((f"{mib} MiB, one document", lambda: TextFileSource([plain])),
                                  (f"{mib} MiB, paragraphs", lambda: TextFileSource([plain], separator=b"\n\n")),
                                  (f"{mib} MiB, JSON Lines", lambda: JsonlFileSource([jsonl]))):
                line(label, nbytes, median_time(lambda: tok.encode_files(source()), args.rounds),
                     median_time(lambda: tok.encode_files(source(), parallel=False), args.rounds))


if __name__ == "__main__":
    main()
