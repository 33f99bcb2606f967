"""Every corpus document through every shared tokenizer.json file that loads, against `tokenizers`.

The other suites compare pieces and ids on samples of the corpus with every path and state; here each shared file
that loads (byte-level ones of every pretokenizer family, and the SentencePiece ones) encodes every document of `corpus/` (all of mixed.jsonl and mixed.ascii.jsonl, and every
blank-line-separated document of every <lang>.txt) and must give exactly the ids of HuggingFace `tokenizers`
(add_special_tokens=False). Both sides encode the whole batch on all cores.
"""
import numpy as np
import pytest

from quorvex_rs import load_hf_json

FILES = ["gpt2", "deepseek_v3", "gpt35turbo", "llama3", "qwen3", "gpt4o", "mistral_nemo", "llama2", "yi", "gemma3"]
TXT_FILES = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]


PARTS = ["mixed.jsonl", "mixed.ascii.jsonl"] + [f"{lang}.txt" for lang in TXT_FILES]


@pytest.fixture(scope="module")
def every_document(corpus_documents):
    return [d for part in PARTS for d in corpus_documents(part)]


@pytest.mark.large
@pytest.mark.parametrize("name", FILES)
def test_every_corpus_document_matches_tokenizers(data, oracle, every_document, corpus_reference_ids, name):
    ak = oracle("awkward")
    path = data("hf", name, "tokenizer.json")
    # The reference ids part by part: the batch suites share those of mixed.jsonl.
    parts = [corpus_reference_ids(name, part) for part in PARTS]
    want = np.concatenate([flat for flat, _ in parts])
    want_lengths = np.concatenate([lengths for _, lengths in parts])
    got = load_hf_json(path.read_bytes()).encode_batch(every_document)
    lengths = np.asarray(ak.num(got))
    if not np.array_equal(lengths, want_lengths):
        first = int(np.flatnonzero(lengths != want_lengths)[0])
        pytest.fail(f"{name}: document {first} has {lengths[first]} ids, the reference {want_lengths[first]}")
    flat = np.asarray(ak.flatten(got))
    if not np.array_equal(flat, want):
        at = int(np.flatnonzero(flat != want)[0])
        document = int(np.searchsorted(np.cumsum(lengths), at, side="right"))
        pytest.fail(f"{name}: ids differ in document {document} ({every_document[document][:80]!r}...)")
