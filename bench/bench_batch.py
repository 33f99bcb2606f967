"""Batch encoding beside tiktoken and HuggingFace `tokenizers`, at several core
counts, in one run.

For each core count (1, 2, 4 and all, through `taskset`) a fresh process
times `encode_batch` and `encode_batch_list` on three inputs (short documents,
long documents, one huge document), cold (a new tokenizer) and warm, beside
tiktoken's `encode_batch(allowed_special="all")` and `encode_ordinary_batch`
on the same ranks and split pattern (num_threads = the core count) and
`tokenizers`' `encode_batch` (gpt2, deepseek_v3, llama2), after checking that
the ids are equal.

Then the file tables: `encode_files` over plain, .jsonl, .gz and .zst files
(a few large ones, many small ones), cold and warm, serially and on the pool;
the cost of decompression shown apart (the time of a compressed set less that
of the same bytes uncompressed); beside Python reading the same files (the
`gzip` module, the `zstd` command, `json.loads` per line), timed apart, and
encoding them with tiktoken's `encode_ordinary_batch` (r50k_base) and
`tokenizers`' `encode_batch` (gpt2, llama2), after checking the ids (a peer
encodes each set of documents once: a compressed set reuses the time of its
plain set). Each file set is also timed against the same documents encoded
from memory (`encode_batch` on them, warm): the ratio is what reading the
files costs, decompression included. Run by hand:

    .venv/bin/python bench/bench_batch.py [--files-only | --batch-only] [--sets NAME,...] [--cores N,...]
        [--tokenizers NAME,...] [--repeat N] [--no-peers]

--sets keeps the file sets named (e.g. "one large .gz,one large plain"),
--cores the core counts given (of 1, 2, 4 and all), --tokenizers the
tokenizers named (of r50k, gpt2, llama2); --repeat the warm runs of the
files and of memory, taken in turn (best of 2 by default); --no-peers times
quorvex alone.
"""
import gzip
import json
import os
import pathlib
import subprocess
import sys
import tempfile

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


FILE_WORKER = r'''
import gzip, json, os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from common import DATA
import numpy as np, awkward as ak, quorvex_rs, tiktoken, tokenizers
from tiktoken.load import load_tiktoken_bpe

cores = len(os.sched_getaffinity(0))
sets = json.loads(sys.argv[2])
options = json.loads(sys.argv[3])
with_peers = options["peers"]

def read_docs(spec):
    """What Python reads from the files: their documents as str."""
    docs = []
    for path in spec["paths"]:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                data = f.read()
        elif path.endswith(".zst"):
            data = subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
        else:
            with open(path, "rb") as f:
                data = f.read()
        if spec["jsonl"]:
            docs += [json.loads(line)["text"] for line in data.splitlines() if line.strip()]
        elif spec.get("separator"):
            docs += [piece for piece in data.decode().split(spec["separator"]) if piece]
        else:
            docs.append(data.decode())
    return docs

def source(spec):
    if spec["jsonl"]:
        return quorvex_rs.JsonlFileSource(spec["paths"])
    separator = spec.get("separator")
    return quorvex_rs.TextFileSource(spec["paths"], separator=separator.encode() if separator else None)

def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result

def row(label, seconds, nbytes, ntokens, baseline=None):
    ratio = f"{baseline / seconds:6.2f}x" if baseline else "       "
    print(f"      {label:44} {seconds:8.3f} s {nbytes / seconds / 1e6:8.1f} MB/s "
          f"{ntokens / seconds / 1e6:7.2f} Mtok/s {ratio}", flush=True)

ranks = load_tiktoken_bpe(str(DATA / "tokenizers" / "r50k_base.tiktoken"))
r50k = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]["r50k_base"]
pattern = next(h["pat_str"] for h in r50k["pat_str_history"] if h["pat_str_utf8_bytes"] == 71)
peers = {
    "r50k": lambda: tiktoken.Encoding("r50k", pat_str=pattern, mergeable_ranks=ranks,
                                      special_tokens={"<|endoftext|>": len(ranks)}),
    "gpt2": lambda: tokenizers.Tokenizer.from_file(str(DATA / "hf" / "gpt2" / "tokenizer.json")),
    "llama2": lambda: tokenizers.Tokenizer.from_file(str(DATA / "hf" / "llama2" / "tokenizer.json")),
}
ours = {
    "r50k": lambda: quorvex_rs.BPETokenizer.from_tiktoken(DATA / "tokenizers" / "r50k_base.tiktoken"),
    "gpt2": lambda: quorvex_rs.load_hf_json((DATA / "hf" / "gpt2" / "tokenizer.json").read_bytes()),
    "llama2": lambda: quorvex_rs.load_hf_json((DATA / "hf" / "llama2" / "tokenizer.json").read_bytes()),
}

print(f"== files, {cores} core(s)", flush=True)
warm_times = {}
peer_results = {}
for name, spec in sets.items():
    t_read, docs = timed(lambda: read_docs(spec))
    nbytes = sum(len(d.encode()) for d in docs)
    print(f"  {name} ({len(spec['paths'])} files, {len(docs)} documents, {nbytes / 1e6:.1f} MB of text)", flush=True)
    for tok_name in options["tokenizers"]:
        print(f"    {tok_name}:", flush=True)
        # A compressed set holds the documents of its plain set: the peer
        # encodes them once, and only the reading is timed again.
        key = (spec.get("plain_of") or name, tok_name)
        t_peer = None
        if not with_peers:
            pass
        elif key in peer_results:
            t_peer, want = peer_results[key]
        elif tok_name == "r50k":
            peer = peers[tok_name]()
            t_peer, want = timed(lambda: peer.encode_ordinary_batch(docs, num_threads=cores))
        elif not spec["whole_files"] or tok_name == "gpt2":
            peer = peers[tok_name]()
            t_peer, enc = timed(lambda: peer.encode_batch(docs, add_special_tokens=False))
            want = [e.ids for e in enc]
        if t_peer is not None:
            peer_results[key] = (t_peer, want)
        tok = ours[tok_name]()
        t_cold, got = timed(lambda: tok.encode_files(source(spec)))
        # The files and the same documents from memory in turn, so that a
        # busy machine weighs on both alike.
        t_warm, t_memory = float("inf"), float("inf")
        for _ in range(options["repeat"]):
            t_warm = min(t_warm, timed(lambda: tok.encode_files(source(spec)))[0])
            t_memory = min(t_memory, timed(lambda: tok.encode_batch(docs))[0])
        t_serial = min(timed(lambda: tok.encode_files(source(spec), parallel=False))[0] for _ in range(2))
        ntok = len(ak.flatten(got))
        if t_peer is not None:
            assert np.array_equal(np.asarray(ak.num(got)), [len(w) for w in want]), f"{name}, {tok_name}: lengths differ"
            assert np.array_equal(np.asarray(ak.flatten(got)), np.fromiter((i for w in want for i in w), np.uint32)), \
                f"{name}, {tok_name}: ids differ"
            label = "tiktoken encode_ordinary_batch" if tok_name == "r50k" else "tokenizers encode_batch"
            row("python reading the files", t_read, nbytes, ntok)
            row(label, t_peer, nbytes, ntok)
            row("  reading + encoding", t_read + t_peer, nbytes, ntok)
            baseline = t_read + t_peer
        else:
            if with_peers:
                print("      (tokenizers skipped: a whole file is one SentencePiece word)", flush=True)
            baseline = None
        row("quorvex encode_files, cold", t_cold, nbytes, ntok, baseline)
        row("quorvex encode_files, warm", t_warm, nbytes, ntok, baseline)
        row("quorvex encode_files, parallel=False", t_serial, nbytes, ntok, baseline)
        row("quorvex encode_batch from memory, warm", t_memory, nbytes, ntok, baseline)
        print(f"      files / memory: {t_memory / t_warm:.2f}x the speed of the same documents from memory", flush=True)
        warm_times[(name, tok_name)] = t_warm
        plain = spec.get("plain_of")
        if plain and (plain, tok_name) in warm_times:
            extra = t_warm - warm_times[(plain, tok_name)]
            print(f"      decompression: {extra:+.3f} s over the same bytes uncompressed ({plain})", flush=True)
'''


def file_sets(tmp):
    """The file sets of the file tables, made in `tmp`: a few large corpus
    files (plain, .gz, .zst), many small plain files, and mixed.jsonl (plain,
    .gz, .zst)."""
    corpus = DATA / "corpus"
    large = [corpus / f"{lang}.txt" for lang in LANGS + ["code"]]
    large_gz, large_zst = [], []
    # Single files, plain and compressed: the Latin-script texts and code as
    # one document (a document can be cut for the threads only at ASCII
    # spaces), and every corpus text as paragraphs (separator "\n\n").
    singles = {}
    for stem, paths in (("one_large", [corpus / f"{lang}.txt" for lang in ("en", "de", "fr", "es", "code")]),
                        ("paragraphs", large)):
        plain = tmp / f"{stem}.txt"
        plain.write_bytes(b"\n\n".join(path.read_bytes() for path in paths))
        gz = tmp / f"{stem}.txt.gz"
        gz.write_bytes(gzip.compress(plain.read_bytes(), 6))
        zst = tmp / f"{stem}.txt.zst"
        subprocess.run(["zstd", "-q", "-f", str(plain), "-o", str(zst)], check=True)
        singles[stem] = (plain, gz, zst)
    for path in large:
        gz = tmp / (path.name + ".gz")
        gz.write_bytes(gzip.compress(path.read_bytes(), 6))
        large_gz.append(gz)
        zst = tmp / (path.name + ".zst")
        subprocess.run(["zstd", "-q", "-f", str(path), "-o", str(zst)], check=True)
        large_zst.append(zst)
    small_dir = tmp / "small"
    small_dir.mkdir()
    small = []
    for i, line in enumerate((corpus / "mixed.jsonl").read_text().splitlines()):
        path = small_dir / f"{i:05}.txt"
        path.write_text(json.loads(line)["text"])
        small.append(path)

    def spec(paths, jsonl=False, whole_files=False, plain_of=None, separator=None):
        return {"paths": [str(p) for p in paths], "jsonl": jsonl, "whole_files": whole_files, "plain_of": plain_of,
                "separator": separator}

    return {
        "few large plain": spec(large, whole_files=True),
        "few large .gz": spec(large_gz, whole_files=True, plain_of="few large plain"),
        "few large .zst": spec(large_zst, whole_files=True, plain_of="few large plain"),
        "one large plain": spec([singles["one_large"][0]], whole_files=True),
        "one large .gz": spec([singles["one_large"][1]], whole_files=True, plain_of="one large plain"),
        "one large .zst": spec([singles["one_large"][2]], whole_files=True, plain_of="one large plain"),
        "paragraphs plain": spec([singles["paragraphs"][0]], separator="\n\n"),
        "paragraphs .gz": spec([singles["paragraphs"][1]], separator="\n\n", plain_of="paragraphs plain"),
        "paragraphs .zst": spec([singles["paragraphs"][2]], separator="\n\n", plain_of="paragraphs plain"),
        "many small plain": spec(small, whole_files=True),
        "mixed.jsonl": spec([corpus / "mixed.jsonl"], jsonl=True),
        "mixed.jsonl.gz": spec([corpus / "mixed.jsonl.gz"], jsonl=True, plain_of="mixed.jsonl"),
        "mixed.jsonl.zst": spec([corpus / "mixed.jsonl.zst"], jsonl=True, plain_of="mixed.jsonl"),
    }


def main():
    args = sys.argv[1:]

    def option(name):
        if name not in args:
            return None
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value.split(",")

    keep_sets = option("--sets")
    keep_cores = option("--cores")
    keep_tokenizers = option("--tokenizers")
    repeat = option("--repeat")
    options = {"peers": "--no-peers" not in args, "tokenizers": keep_tokenizers or ["r50k", "gpt2", "llama2"],
               "repeat": int(repeat[0]) if repeat else 2}
    args = [a for a in args if a != "--no-peers"]
    which = args[0] if args else ""
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, len(cpus)) if n <= len(cpus)})
    if keep_cores:
        counts = [n for n in counts if str(n) in keep_cores]
    env = dict(os.environ, QUORVEX_DATA=str(DATA), TOKENIZERS_PARALLELISM="true", OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        if which != "--files-only":
            jobs.append([WORKER, str(REPO / "bench"), json.dumps(LANGS)])
        if which != "--batch-only":
            sets = file_sets(pathlib.Path(tmp))
            if keep_sets:
                sets = {name: spec for name, spec in sets.items() if name in keep_sets}
            jobs.append([FILE_WORKER, str(REPO / "bench"), json.dumps(sets), json.dumps(options)])
        for job in jobs:
            for n in counts:
                env["RAYON_NUM_THREADS"] = str(n)
                command = ["taskset", "-c", ",".join(map(str, cpus[:n])), sys.executable, "-c"] + job
                result = subprocess.run(command, env=env)
                if result.returncode != 0:
                    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
