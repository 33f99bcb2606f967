"""BPE training beside HuggingFace tokenizers' BpeTrainer.

Both learn a byte-level vocabulary from the same documents, the paragraphs of
every corpus/<lang>.txt file: `train_bpe` on them joined with <|endoftext|>,
`BpeTrainer` (no normalizer, the ByteLevel pre-tokenizer with the r50k split,
min_frequency 0, the 256 byte characters as initial alphabet) through
`train_from_iterator`. Each run is a process of its own, on all cores and
pinned to one core (taskset; RAYON_NUM_THREADS and QUORVEX_NUM_THREADS say 1
as well); the whole call is timed, counting included. The merge lists are
compared first: equal up to the first merge whose bytes spell an earlier
token, where HuggingFace reuses that token's id and the lists part (the table
says where).

Then training from files: the documents of corpus/mixed.jsonl (one a line),
given to `train_bpe` as a `JsonlFileSource` of the plain, the gzip and the
zstd file (decompression and the reading of lines included in the time),
beside `train_bpe` on the same documents joined as bytes and `BpeTrainer` on
them; every file source must give the merges of the bytes. Run by hand:

    .venv/bin/python bench/bench_train.py [vocab sizes, default 2000 50000]
"""
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

from common import DATA

LANGS = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]
SEP = "<|endoftext|>"


def documents():
    docs = [p for lang in LANGS for p in (DATA / "corpus" / f"{lang}.txt").read_text().split("\n\n") if p]
    assert not any(SEP in d for d in docs)
    return docs


def byte_of_char():
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    codes = {b: b for b in printable}
    n = 0
    for b in range(256):
        if b not in codes:
            codes[b] = 256 + n
            n += 1
    return {chr(c): b for b, c in codes.items()}


def train_hf(docs, vocab_size):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, special_tokens=[],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    start = time.perf_counter()
    tok.train_from_iterator(docs, trainer)
    seconds = time.perf_counter() - start
    to_byte = byte_of_char()
    merges = json.loads(tok.to_str())["model"]["merges"]
    merges = [m.split(" ") if isinstance(m, str) else m for m in merges]
    return seconds, [tuple(bytes(to_byte[c] for c in part) for part in m) for m in merges]


def train_ours(docs, vocab_size):
    import quorvex_rs
    text = SEP.join(docs).encode()
    start = time.perf_counter()
    _, merges = quorvex_rs.train_bpe(text, vocab_size, [])
    return time.perf_counter() - start, merges


JSONL_FORMS = {"source-plain": "mixed.jsonl", "source-gzip": "mixed.jsonl.gz", "source-zstd": "mixed.jsonl.zst"}


def jsonl_documents():
    with open(DATA / "corpus" / "mixed.jsonl", "rb") as f:
        docs = [json.loads(line)["text"] for line in f if line.strip(b" \t\r\n")]
    assert not any(SEP in d for d in docs)
    return docs


def train_source(name, vocab_size):
    import quorvex_rs
    source = quorvex_rs.JsonlFileSource([str(DATA / "corpus" / name)])
    start = time.perf_counter()
    _, merges = quorvex_rs.train_bpe(source, vocab_size, [])
    return time.perf_counter() - start, merges


def worker(kind, vocab_size, out):
    if kind in JSONL_FORMS:
        seconds, merges = train_source(JSONL_FORMS[kind], vocab_size)
    elif kind.endswith("-jsonl"):
        seconds, merges = (train_hf if kind == "hf-jsonl" else train_ours)(jsonl_documents(), vocab_size)
    else:
        seconds, merges = (train_hf if kind == "hf" else train_ours)(documents(), vocab_size)
    with open(out, "wb") as f:
        pickle.dump((seconds, merges), f)


def run(kind, vocab_size, one_core, scratch):
    out = os.path.join(scratch, f"{kind}-{vocab_size}-{one_core}.pickle")
    env = dict(os.environ)
    command = [sys.executable, __file__, "--worker", kind, str(vocab_size), out]
    if one_core:
        env.update(RAYON_NUM_THREADS="1", QUORVEX_NUM_THREADS="1")
        if shutil.which("taskset"):
            command = ["taskset", "-c", "0"] + command
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return pickle.load(f)


def agreement(hf, ours):
    """'equal', or where the lists part."""
    for i, (a, b) in enumerate(zip(hf, ours)):
        if a != b:
            return f"equal up to merge {i}: HF {a!r}, ours {b!r}"
    return "equal" if len(hf) == len(ours) else f"equal up to merge {min(len(hf), len(ours))} (lengths differ)"


def main(sizes):
    docs = documents()
    nbytes = sum(len(d.encode()) for d in docs)
    print(f"corpus: {len(docs)} documents, {nbytes / 1e6:.1f} MB, {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as scratch:
        for vocab_size in sizes:
            print(f"\nvocab_size {vocab_size}")
            for one_core in (False, True):
                hf_seconds, hf_merges = run("hf", vocab_size, one_core, scratch)
                our_seconds, our_merges = run("ours", vocab_size, one_core, scratch)
                cores = "1 core" if one_core else "all cores"
                print(f"  {cores:9}  BpeTrainer {hf_seconds:8.2f} s {nbytes / hf_seconds / 1e6:7.2f} MB/s"
                      f"   train_bpe {our_seconds:7.2f} s {nbytes / our_seconds / 1e6:7.2f} MB/s"
                      f"   {hf_seconds / our_seconds:6.2f}x   merges: {agreement(hf_merges, our_merges)}")

        docs = jsonl_documents()
        nbytes = sum(len(d.encode()) for d in docs)
        sizes_text = ", ".join(f"{name} {(DATA / 'corpus' / name).stat().st_size / 1e6:.1f} MB"
                               for name in JSONL_FORMS.values())
        print(f"\nFileSource: {len(docs)} documents, {nbytes / 1e6:.1f} MB of text ({sizes_text})")
        for vocab_size in sizes:
            print(f"\nvocab_size {vocab_size}")
            for one_core in (False, True):
                cores = "1 core" if one_core else "all cores"
                hf_seconds, hf_merges = run("hf-jsonl", vocab_size, one_core, scratch)
                bytes_seconds, bytes_merges = run("ours-jsonl", vocab_size, one_core, scratch)
                print(f"  {cores:9}  {'BpeTrainer':27} {hf_seconds:8.2f} s {nbytes / hf_seconds / 1e6:7.2f} MB/s")
                print(f"  {'':9}  {'train_bpe bytes':27} {bytes_seconds:8.2f} s"
                      f" {nbytes / bytes_seconds / 1e6:7.2f} MB/s"
                      f"   {hf_seconds / bytes_seconds:6.2f}x   merges: {agreement(hf_merges, bytes_merges)}")
                for kind in JSONL_FORMS:
                    seconds, merges = run(kind, vocab_size, one_core, scratch)
                    same = "equal to bytes" if merges == bytes_merges else "DIFFER from bytes"
                    label = "train_bpe " + kind.replace("source-", "FileSource ")
                    print(f"  {'':9}  {label:27} {seconds:8.2f} s {nbytes / seconds / 1e6:7.2f} MB/s"
                          f"   {hf_seconds / seconds:6.2f}x   merges: {same}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        main([int(v) for v in sys.argv[1:]] or [2000, 50000])
