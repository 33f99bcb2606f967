"""Batch encoding beside tiktoken and HuggingFace `tokenizers`, at several core
counts, in one run.

For each core count (1, 2, 4 and all, through `taskset`) a fresh process
times `encode_batch` and `encode_batch_list` on three inputs (short documents,
long documents, one huge document), cold (a new tokenizer) and warm, beside
tiktoken's `encode_batch(allowed_special="all")` and `encode_ordinary_batch`
on the same ranks and split pattern (num_threads = the core count) and
`tokenizers`' `encode_batch` (gpt2, deepseek_v3, llama2), after checking that
the ids are equal. Run by hand:

    .venv/bin/python bench/bench_batch.py
"""
import json
import os
import subprocess
import sys

from common import DATA, REPO

LANGS = ["en", "de", "fr", "es", "ru", "zh", "ja", "ko", "ar", "hi", "emoji"]

WORKER = r'''
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from common import DATA
import quorvex_rs, tiktoken, tokenizers
from tiktoken.load import load_tiktoken_bpe

cores = len(os.sched_getaffinity(0))
langs = json.loads(sys.argv[2])
paragraphs = []
for lang in langs:
    paragraphs += [p for p in (DATA / "corpus" / f"{lang}.txt").read_text().split("\n\n") if p]
inputs = {
    "short docs": paragraphs,
    "long docs": ["\n\n".join(paragraphs[i:i + 400]) for i in range(0, len(paragraphs), 400)],
    "one huge doc": ["\n\n".join(paragraphs)],
}
pattern = next(h["pat_str"] for h in json.loads((DATA / "tokenizers" / "encodings.json").read_text())
               ["encodings"]["r50k_base"]["pat_str_history"] if h["pat_str_utf8_bytes"] == 71)

def best(fn, repeat=3):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result

def row(label, seconds, nbytes, ndocs, ntokens, baseline=None):
    ratio = f"{baseline / seconds:6.2f}x" if baseline else "       "
    print(f"    {label:40} {nbytes / seconds / 1e6:8.1f} MB/s {ndocs / seconds:10.0f} docs/s "
          f"{ntokens / seconds / 1e6:7.2f} Mtok/s {ratio}", flush=True)

print(f"== {cores} core(s)", flush=True)
for label, docs in inputs.items():
    nbytes = sum(len(d.encode()) for d in docs)
    print(f"  {label} ({len(docs)} documents, {nbytes / 1e6:.1f} MB)", flush=True)
    ranks = load_tiktoken_bpe(str(DATA / "tokenizers" / "cl100k_base.tiktoken"))
    ref = tiktoken.Encoding("cl100k_r50k", pat_str=pattern, mergeable_ranks=ranks,
                            special_tokens={"<|endoftext|>": len(ranks)})
    t_ref, want = best(lambda: ref.encode_batch(docs, allowed_special="all", num_threads=cores), 1)
    t_ord, _ = best(lambda: ref.encode_ordinary_batch(docs, num_threads=cores), 1)
    ntok = sum(map(len, want))
    start = time.perf_counter()
    cold = quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / "cl100k_base.tiktoken")
    got = cold.encode_batch_list(docs)
    t_cold = time.perf_counter() - start
    assert got == want, "ids differ from tiktoken"
    t_warm, _ = best(lambda: cold.encode_batch(docs))
    t_list, _ = best(lambda: cold.encode_batch_list(docs))
    print("   cl100k ranks, r50k pattern:")
    row("tiktoken encode_batch", t_ref, nbytes, len(docs), ntok)
    row("tiktoken encode_ordinary_batch", t_ord, nbytes, len(docs), ntok)
    row("quorvex encode_batch_list, cold", t_cold, nbytes, len(docs), ntok, t_ref)
    row("quorvex encode_batch, warm", t_warm, nbytes, len(docs), ntok, t_ref)
    row("quorvex encode_batch_list, warm", t_list, nbytes, len(docs), ntok, t_ref)
    for name in ("gpt2", "deepseek_v3", "llama2"):
        path = DATA / "hf" / name / "tokenizer.json"
        hf = tokenizers.Tokenizer.from_file(str(path))
        t_hf, enc = best(lambda: hf.encode_batch(docs, add_special_tokens=False), 1)
        want = [e.ids for e in enc]
        ntok = sum(map(len, want))
        start = time.perf_counter()
        ours = quorvex_rs.load_hf_json(path.read_bytes())
        got = ours.encode_batch_list(docs)
        t_cold = time.perf_counter() - start
        assert got == want, f"ids differ from tokenizers on {name}"
        t_warm, _ = best(lambda: ours.encode_batch(docs))
        print(f"   {name}:")
        row("tokenizers encode_batch", t_hf, nbytes, len(docs), ntok)
        row("quorvex encode_batch_list, cold", t_cold, nbytes, len(docs), ntok, t_hf)
        row("quorvex encode_batch, warm", t_warm, nbytes, len(docs), ntok, t_hf)
'''


def main():
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, len(cpus)) if n <= len(cpus)})
    env = dict(os.environ, QUORVEX_DATA=str(DATA), TOKENIZERS_PARALLELISM="true")
    for n in counts:
        env["RAYON_NUM_THREADS"] = str(n)
        command = ["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable, "-c", WORKER,
                   str(REPO / "bench"), json.dumps(LANGS)]
        result = subprocess.run(command, env=env)
        if result.returncode != 0:
            sys.exit(result.returncode)


if __name__ == "__main__":
    main()
