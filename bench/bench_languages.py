"""Whole-document encoding per corpus language, cold and warm, beside tiktoken in one run.

Vocabularies: r50k (from_tiktoken on the r50k rank file) beside tiktoken's r50k_base; gpt35turbo (from_hf)
beside tiktoken's cl100k_base; gpt4o (from_hf) beside tiktoken's o200k_base; tiktoken's encodings are built
offline from the shared rank files. Inputs: each corpus language alone, then the joined corpus. "cold" is the
first call on a new tokenizer (best of COLD_RUNS new ones), "warm" the best of WARM_RUNS calls on one whose
caches hold the input. The ratio is tiktoken's time (best of PEER_RUNS) divided by ours (above 1: we are
faster); every result is checked against tiktoken's ids first. The last row of each vocabulary gives the
lowest cold and warm ratios among the non-Latin languages. One core; run by hand:

    taskset -c 3 .venv/bin/python bench/bench_languages.py [r50k|gpt35turbo|gpt4o ...] [--lang ru.txt,hi.txt]
    taskset -c 3 .venv/bin/python bench/bench_languages.py --no-peer     # our rows only (A/B of two builds)
    taskset -c 3 .venv/bin/python bench/bench_languages.py --cpu-time    # thread CPU time: on a loaded machine
"""
import argparse
import json
import time

import tiktoken
from tiktoken.load import load_tiktoken_bpe

import common
from common import CORPUS_FILES, DATA, best_time, corpus_text
from quorvex_rs import BPETokenizer

COLD_RUNS = 2
WARM_RUNS = 3
PEER_RUNS = 2
NON_LATIN = ["ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt"]


def tiktoken_encoding(name):
    encodings = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]
    ranks = load_tiktoken_bpe(str(DATA / "tokenizers" / f"{name}.tiktoken"))
    return tiktoken.Encoding(f"{name}_offline", pat_str=encodings[name]["pat_str"], mergeable_ranks=ranks,
                             special_tokens=encodings[name]["special_tokens"])


VOCABULARIES = {
    "r50k": (lambda: BPETokenizer.from_tiktoken(DATA / "tokenizers" / "r50k_base.tiktoken"), "r50k_base"),
    "gpt35turbo": (lambda: BPETokenizer.from_hf(DATA / "hf" / "gpt35turbo" / "tokenizer.json"), "cl100k_base"),
    "gpt4o": (lambda: BPETokenizer.from_hf(DATA / "hf" / "gpt4o" / "tokenizer.json"), "o200k_base"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vocabularies", nargs="*", default=list(VOCABULARIES))
    parser.add_argument("--lang", default=",".join(CORPUS_FILES), help="comma-separated corpus files")
    parser.add_argument("--no-peer", action="store_true", help="time quorvex only (ids still checked once)")
    parser.add_argument("--cpu-time", action="store_true", help="time by the thread's CPU time, not wall time")
    args = parser.parse_args()
    if args.cpu_time:
        common.CLOCK = time.thread_time
    languages = args.lang.split(",")
    inputs = [(lang, (DATA / "corpus" / lang).read_text(encoding="utf-8")) for lang in languages]
    if languages == CORPUS_FILES:
        inputs.append(("corpus", corpus_text()))
    print(f"{'':12} {'MB':>6} {'tiktoken':>9} {'cold':>9} {'ratio':>7} {'warm':>9} {'ratio':>7}   (MB/s)")
    for vocab in args.vocabularies:
        make, peer_name = VOCABULARIES[vocab]
        peer = tiktoken_encoding(peer_name)
        print(f"{vocab} beside tiktoken {peer_name}:")
        lowest = [float("inf"), float("inf")]
        for label, text in inputs:
            nbytes = len(text.encode())
            t_cold = float("inf")
            for _ in range(COLD_RUNS):
                cold = make()
                t, ids = best_time(lambda: cold.encode(text), repeat=1)
                t_cold = min(t_cold, t)
            t_warm, _ = best_time(lambda: cold.encode(text), repeat=WARM_RUNS)
            t_peer, want = best_time(lambda: peer.encode_ordinary(text), repeat=1 if args.no_peer else PEER_RUNS)
            assert ids.tolist() == want, f"{vocab} and tiktoken {peer_name} differ on {label}"
            mbs = lambda t: nbytes / t / 1e6
            if args.no_peer:
                print(f"  {label:10} {nbytes / 1e6:6.2f} {'':9} {mbs(t_cold):9.1f} {'':7} {mbs(t_warm):9.1f}")
                continue
            print(f"  {label:10} {nbytes / 1e6:6.2f} {mbs(t_peer):9.1f} {mbs(t_cold):9.1f} {t_peer / t_cold:6.2f}x"
                  f" {mbs(t_warm):9.1f} {t_peer / t_warm:6.2f}x")
            if label in NON_LATIN:
                lowest = [min(lowest[0], t_peer / t_cold), min(lowest[1], t_peer / t_warm)]
        if not args.no_peer and lowest[0] != float("inf"):
            print(f"  {'non-Latin, lowest':27} {'':9} {lowest[0]:6.2f}x {'':9} {lowest[1]:6.2f}x")


if __name__ == "__main__":
    main()
