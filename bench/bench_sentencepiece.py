"""SentencePiece encoding: quorvex beside HuggingFace `tokenizers`, in one run.

For llama2, yi and gemma3 (whose whole-segment path is the slow case), each
corpus file is encoded document by document (paragraphs) and as one document,
single-threaded on both sides; the ids must agree. The ratio column is
tokenizers' time divided by ours (above 1: we are faster). Run by hand:

    .venv/bin/python bench/bench_sentencepiece.py
"""
import time

from tokenizers import Tokenizer

from common import DATA, row
from quorvex_rs import SentencePieceTokenizer

MODELS = ["llama2", "yi", "gemma3"]
FILES = ["en.txt", "zh.txt", "ru.txt", "code.txt"]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    for model in MODELS:
        path = DATA / "hf" / model / "tokenizer.json"
        reference = Tokenizer.from_file(str(path))
        print(f"{model}:")
        for name in FILES:
            text = (DATA / "corpus" / name).read_text(encoding="utf-8")
            nbytes = len(text.encode())
            docs = [d for d in text.split("\n\n") if d]
            ours = SentencePieceTokenizer.from_hf(path)
            t_ref, ref = timed(lambda: [reference.encode(d, add_special_tokens=False).ids for d in docs])
            t_ours, got = timed(lambda: [ours.encode(d) for d in docs])
            assert [g.tolist() for g in got] == ref, f"ids differ on {name}"
            ntokens = sum(len(r) for r in ref)
            print(f" {name} ({nbytes / 1e6:.1f} MB, {len(docs)} documents, {ntokens} tokens):")
            row("tokenizers, per document", t_ref, nbytes, ntokens)
            row("quorvex, per document (fresh caches)", t_ours, nbytes, ntokens, t_ref)
            t_warm, _ = timed(lambda: [ours.encode(d) for d in docs])
            row("quorvex, per document (warm caches)", t_warm, nbytes, ntokens, t_ref)
            fresh = SentencePieceTokenizer.from_hf(path)
            t_whole_ref, whole_ref = timed(lambda: reference.encode(text, add_special_tokens=False).ids)
            t_whole, whole = timed(lambda: fresh.encode(text))
            assert whole.tolist() == whole_ref, f"whole-file ids differ on {name}"
            row("tokenizers, whole file", t_whole_ref, nbytes, len(whole_ref))
            row("quorvex, whole file", t_whole, nbytes, len(whole), t_whole_ref)


if __name__ == "__main__":
    main()
