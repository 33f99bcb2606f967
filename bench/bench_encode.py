"""Single-document encoding: quorvex beside tiktoken, in one run.

For each rank file (r50k, cl100k, o200k) both tokenizers use the same ranks and
the r50k split pattern, so they must give the same ids; tiktoken's own
encodings (with their own patterns) are timed as well. The ratio column is
tiktoken's time divided by ours (above 1: we are faster). Run by hand:

    .venv/bin/python bench/bench_encode.py
"""
import json

import tiktoken
from tiktoken.load import load_tiktoken_bpe

from common import DATA, best_time, row, standard_inputs
from quorvex_rs import BPETokenizer


def main():
    encodings = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]
    r50k_pattern = encodings["r50k_base"]["pat_str"]
    texts = standard_inputs()
    for name in ("r50k_base", "cl100k_base", "o200k_base"):
        path = DATA / "tokenizers" / f"{name}.tiktoken"
        ranks = load_tiktoken_bpe(str(path))
        same = tiktoken.Encoding(f"{name}_r50k_pattern", pat_str=r50k_pattern, mergeable_ranks=ranks,
                                 special_tokens={"<|endoftext|>": len(ranks)})
        own = tiktoken.Encoding(name, pat_str=encodings[name]["pat_str"], mergeable_ranks=ranks,
                                special_tokens=encodings[name]["special_tokens"])
        print(f"{name}:")
        for label, text in texts.items():
            nbytes = len(text) if isinstance(text, bytes) else len(text.encode())
            cold = BPETokenizer.from_tiktoken(path)
            t_cold, _ = best_time(lambda: cold.encode(text), repeat=1)
            ours = BPETokenizer.from_tiktoken(path)
            t_ours, ids = best_time(lambda: ours.encode(text))
            if isinstance(text, bytes):
                print(f" {label} ({nbytes / 1e6:.1f} MB, {len(ids)} tokens):")
                row("quorvex, first call", t_cold, nbytes, len(ids))
                row("quorvex, warm cache", t_ours, nbytes, len(ids))
                continue
            t_same, ref = best_time(lambda: same.encode_ordinary(text))
            t_own, ref_own = best_time(lambda: own.encode_ordinary(text))
            assert ids.tolist() == ref, f"ids differ from tiktoken on {label}"
            print(f" {label} ({nbytes / 1e6:.1f} MB, {len(ids)} tokens):")
            row("tiktoken, r50k pattern", t_same, nbytes, len(ref))
            row("quorvex, first call", t_cold, nbytes, len(ids), t_same)
            row("quorvex, warm cache", t_ours, nbytes, len(ids), t_same)
            row(f"tiktoken {name} (own pattern)", t_own, nbytes, len(ref_own))


if __name__ == "__main__":
    main()
