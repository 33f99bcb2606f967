"""SentencePiece encoding: quorvex beside HuggingFace `tokenizers`, in one run.

For llama2, yi and gemma3, each corpus file is encoded document by document
(paragraphs) and as one document, single-threaded on both sides. Document by
document, both sides start from a new tokenizer in each of --rounds rounds
(fresh caches; `tokenizers` keeps a word cache too) and then go through the
documents again (warm caches); the rounds alternate the sides and the best CPU
time of each is kept. Then the
same documents as one parallel batch on both sides (`encode_batch`, once on a
fresh tokenizer and again on its warm caches). The ids must agree. The ratio
column is tokenizers' time divided by ours (above 1: we are faster). Run by
hand, on one core for the single-threaded figures and on a fixed set of cores
for the batches, with tokenizers given as many threads, e.g.:

    taskset -c 3 .venv/bin/python bench/bench_sentencepiece.py --single
    RAYON_NUM_THREADS=6 taskset -c 2-7 .venv/bin/python bench/bench_sentencepiece.py --batch
"""
import argparse
import time

from tokenizers import Tokenizer

from common import DATA, best_time, row
from quorvex_rs import SentencePieceTokenizer

MODELS = ["llama2", "yi", "gemma3"]
FILES = ["en.txt", "zh.txt", "ru.txt", "code.txt"]


# Per document, CPU time, as the machine may be shared; the batches run on
# several threads and keep wall time.
def cpu_timed(fn):
    return best_time(fn, repeat=1, clock=time.process_time)


def timed(fn):
    return best_time(fn, repeat=1, clock=time.perf_counter)


def single(path, text, docs, nbytes, name, rounds):
    # Both sides start fresh in every round: `tokenizers` keeps a word cache
    # too, and one reference carried over from the files before would meet
    # these words with its cache full of others'. The rounds alternate the
    # two sides, and the best CPU time of each is kept (the machine may be
    # shared).
    t_ref = t_ours = t_warm_ref = t_warm = float("inf")
    for _ in range(rounds):
        reference = Tokenizer.from_file(str(path))
        t, ref = cpu_timed(lambda: [reference.encode(d, add_special_tokens=False).ids for d in docs])
        t_ref = min(t_ref, t)
        t_warm_ref = min(t_warm_ref, cpu_timed(lambda: [reference.encode(d, add_special_tokens=False) for d in docs])[0])
        ours = SentencePieceTokenizer.from_hf(path)
        t, got = cpu_timed(lambda: [ours.encode(d) for d in docs])
        t_ours = min(t_ours, t)
        assert [g.tolist() for g in got] == ref, f"ids differ on {name}"
        t_warm = min(t_warm, cpu_timed(lambda: [ours.encode(d) for d in docs])[0])
    ntokens = sum(len(r) for r in ref)
    print(f" {name} ({nbytes / 1e6:.1f} MB, {len(docs)} documents, {ntokens} tokens, best of {rounds}, CPU time):")
    row("tokenizers, per document (fresh)", t_ref, nbytes, ntokens)
    row("quorvex, per document (fresh caches)", t_ours, nbytes, ntokens, t_ref)
    row("tokenizers, per document (warm)", t_warm_ref, nbytes, ntokens)
    row("quorvex, per document (warm caches)", t_warm, nbytes, ntokens, t_warm_ref)
    reference = Tokenizer.from_file(str(path))
    fresh = SentencePieceTokenizer.from_hf(path)
    t_whole_ref, whole_ref = timed(lambda: reference.encode(text, add_special_tokens=False).ids)
    t_whole, whole = timed(lambda: fresh.encode(text))
    assert whole.tolist() == whole_ref, f"whole-file ids differ on {name}"
    row("tokenizers, whole file", t_whole_ref, nbytes, len(whole_ref))
    row("quorvex, whole file", t_whole, nbytes, len(whole), t_whole_ref)


def batch(path, reference, docs, nbytes, name):
    # tokenizers: the better of two calls (its first call starts its thread pool).
    t_ref = float("inf")
    for _ in range(2):
        t, encodings = timed(lambda: reference.encode_batch(docs, add_special_tokens=False))
        t_ref = min(t_ref, t)
    ref = [e.ids for e in encodings]
    ours = SentencePieceTokenizer.from_hf(path)
    t_fresh, got = timed(lambda: ours.encode_batch(docs))
    assert got.to_list() == ref, f"batch ids differ on {name}"
    t_warm = min(timed(lambda: ours.encode_batch(docs))[0] for _ in range(3))
    ntokens = sum(len(r) for r in ref)
    print(f" {name} ({nbytes / 1e6:.1f} MB, {len(docs)} documents, {ntokens} tokens):")
    row("tokenizers, encode_batch", t_ref, nbytes, ntokens)
    row("quorvex, encode_batch (fresh caches)", t_fresh, nbytes, ntokens, t_ref)
    row("quorvex, encode_batch (warm caches)", t_warm, nbytes, ntokens, t_ref)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--single", action="store_true", help="only the single-threaded figures")
    parser.add_argument("--batch", action="store_true", help="only the parallel batches")
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--files", default=",".join(FILES))
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds of the single-threaded figures")
    args = parser.parse_args()
    run_single = args.single or not args.batch
    run_batch = args.batch or not args.single
    if run_batch:
        # The first batch call of a process imports awkward and starts the
        # pool; that is paid here, not by the first model measured.
        SentencePieceTokenizer.from_hf(DATA / "hf" / "llama2" / "tokenizer.json").encode_batch(["warm up"] * 64)
    for model in args.models.split(","):
        path = DATA / "hf" / model / "tokenizer.json"
        for name in args.files.split(","):
            text = (DATA / "corpus" / name).read_text(encoding="utf-8")
            nbytes = len(text.encode())
            docs = [d for d in text.split("\n\n") if d]
            if run_single:
                print(f"{model}, one thread:")
                single(path, text, docs, nbytes, name, args.rounds)
            if run_batch:
                print(f"{model}, parallel batch:")
                batch(path, Tokenizer.from_file(str(path)), docs, nbytes, name)


if __name__ == "__main__":
    main()
