"""The o200k family: quorvex beside tiktoken and HuggingFace `tokenizers`, in one run.

Tokenizers: from_hf(gpt4o) (O200k) beside tiktoken's o200k_base, built offline from the shared rank file, and
`tokenizers` on the same file; from_hf(mistral_nemo) (O200kNoContractions) beside `tokenizers`. Per corpus
language and in total: MB/s, tokens/s and the ratio to the first reference (above 1: we are faster), cold (the
first call on a fresh tokenizer) and warm (best of three once the caches are filled). Every quorvex row is checked
against the references' ids first.

With the test module on the import path (build/tests/hooks, as scripts/test.sh builds it), two more rows per
input run the same tokenizer.json with the chunk driver forced to the scalar path and to this processor's vector
path, and the share of the bytes of each corpus language that the vector block loop hands to the pretoken rules
(slow stretches, the last bytes of the text) is printed last. Run by hand:

    .venv/bin/python bench/bench_o200k.py
    PYTHONPATH=build/tests/module:build/tests/hooks .venv/bin/python bench/bench_o200k.py
"""
import json
import sys

import tiktoken
from tiktoken.load import load_tiktoken_bpe
from tokenizers import Tokenizer

from common import CORPUS_FILES, DATA, compare, corpus_text
from quorvex_rs import BPETokenizer

try:
    import _quorvex_testhooks as hooks
except ImportError:
    hooks = None


def tiktoken_o200k():
    encodings = json.loads((DATA / "tokenizers" / "encodings.json").read_text())["encodings"]
    ranks = load_tiktoken_bpe(str(DATA / "tokenizers" / "o200k_base.tiktoken"))
    return tiktoken.Encoding("o200k_base_offline", pat_str=encodings["o200k_base"]["pat_str"], mergeable_ranks=ranks,
                             special_tokens=encodings["o200k_base"]["special_tokens"])


class ForcedPath:
    """A tokenizer of the test module with its chunk driver forced to one path."""

    def __init__(self, file, path):
        self.tok = hooks.tok_from_hf(str(file), path, "crc")

    def encode(self, text):
        return hooks.tok_encode(self.tok, text)


def vector_path():
    paths = hooks.driver_paths() if hooks else ["scalar"]
    return "avx512" if "avx512" in paths else "avx2" if "avx2" in paths else None


def main():
    languages = sys.argv[1:] or CORPUS_FILES
    o200k = tiktoken_o200k()
    for name, refs in (("gpt4o", ["tiktoken o200k_base", "tokenizers"]), ("mistral_nemo", ["tokenizers"])):
        file = DATA / "hf" / name / "tokenizer.json"
        hf = Tokenizer.from_file(str(file))
        references = {"tiktoken o200k_base": lambda text: o200k.encode_ordinary(text),
                      "tokenizers": lambda text, hf=hf: hf.encode(text, add_special_tokens=False).ids}
        tokenizers = [(f"from_hf({name})", lambda file=file: BPETokenizer.from_hf(file))]
        if hooks is not None and vector_path() is not None:
            tokenizers += [(f"{name}, scalar path", lambda file=file: ForcedPath(file, "scalar")),
                           (f"{name}, {vector_path()} path", lambda file=file: ForcedPath(file, vector_path()))]
        inputs = [(lang, (DATA / "corpus" / lang).read_text(encoding="utf-8")) for lang in languages]
        inputs.append(("total (11 languages)", corpus_text()))
        for label, text in inputs:
            print(f"{name}: {label} ({len(text.encode()) / 1e6:.2f} MB):")
            compare(text, tokenizers, [(ref, references[ref]) for ref in refs])
    scalar_share()


def scalar_share():
    if hooks is None:
        print("(the share of bytes cut by the rules needs the test module: put build/tests/hooks on PYTHONPATH)")
        return
    if vector_path() is None:
        print("(no vector path on this processor: every byte is cut by the rules)")
        return
    print("share of the bytes the vector block loop hands to the pretoken rules (this processor's kernels):")
    total = {"O200k": [0, 0], "O200kNoContractions": [0, 0]}
    for name in CORPUS_FILES + ["code.txt"]:
        text = (DATA / "corpus" / name).read_bytes()
        shares = []
        for kind in total:
            ruled, size = hooks.o200k_rules_share(text, kind)
            if name != "code.txt":
                total[kind][0] += ruled
                total[kind][1] += size
            shares.append(f"{kind} {100 * ruled / size:6.2f} %")
        print(f"  {name:12} {len(text) / 1e6:6.2f} MB   " + "   ".join(shares))
    print(f"  {'corpus':12} {'':9}   " + "   ".join(f"{k} {100 * r / s:6.2f} %" for k, (r, s) in total.items()))


if __name__ == "__main__":
    main()
