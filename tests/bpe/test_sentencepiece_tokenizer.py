"""The Python surface of SentencePieceTokenizer, against HuggingFace `tokenizers`."""
import inspect
import json
import sys

import numpy as np
import pytest

import quorvex_rs
from quorvex_rs import SentencePieceTokenizer, load_hf_json

SP_FILES = {"llama2": 32000, "yi": 64000, "gemma3": 262145}
CORPUS = ["en.txt", "zh.txt", "ja.txt", "ru.txt", "code.txt", "emoji.txt"]


@pytest.fixture(scope="module", params=list(SP_FILES))
def loaded(request, data):
    """(name, path, our tokenizer) of each file."""
    path = data("hf", request.param, "tokenizer.json")
    return request.param, path, SentencePieceTokenizer.from_hf(path)


@pytest.fixture(scope="module")
def reference(loaded, oracle):
    """The reference library's tokenizer of the same file."""
    return oracle("tokenizers").Tokenizer.from_file(str(loaded[1]))


def test_class_facts():
    assert SentencePieceTokenizer.__module__ == "builtins"
    assert SentencePieceTokenizer.__doc__.startswith("A SentencePiece-style BPE tokenizer")
    with pytest.raises(TypeError):
        SentencePieceTokenizer()
    with pytest.raises(TypeError):
        type("Sub", (SentencePieceTokenizer,), {})
    assert str(inspect.signature(SentencePieceTokenizer.from_hf)) == "(path)"
    assert str(inspect.signature(SentencePieceTokenizer.encode)) == "(self, /, input)"
    assert str(inspect.signature(SentencePieceTokenizer.decode)) == "(self, /, tokens)"
    assert SentencePieceTokenizer.encode_no_normalize.__doc__.startswith("Encode a text as it is")
    names = quorvex_rs.__all__
    assert names.index("BPETokenizer") + 1 == names.index("SentencePieceTokenizer")


def test_loading_and_properties(loaded):
    name, path, ours = loaded
    assert ours.vocab_size == SP_FILES[name]
    assert repr(ours).startswith(f"SentencePieceBPE {{ vocab_size: {SP_FILES[name]}, merges_count: ")
    via_json = load_hf_json(path.read_bytes())
    assert isinstance(via_json, SentencePieceTokenizer)
    assert repr(via_json) == repr(ours)
    doc = json.loads(path.read_text(encoding="utf-8"))

    def token_bytes(token):
        if len(token) == 6 and token.startswith("<0x") and token.endswith(">"):
            return bytes([int(token[3:5], 16)])
        return token.encode()

    expected = {}
    for token, i in doc["model"]["vocab"].items():
        expected[i] = token_bytes(token)
    for added in doc["added_tokens"]:
        expected.setdefault(added["id"], added["content"].encode())
    vocab = ours.vocab
    assert vocab == {i: b for i, b in sorted(expected.items()) if b}
    assert list(vocab) == sorted(vocab)
    merges = ours.merges
    raw = [tuple(m.split(" ", 1)) if isinstance(m, str) else tuple(m) for m in doc["model"]["merges"]]
    assert merges[:200] == [(token_bytes(a), token_bytes(b)) for a, b in raw[:200]]


@pytest.mark.parametrize("corpus", CORPUS)
def test_encode_matches_tokenizers(loaded, reference, data, corpus):
    _, _, ours = loaded
    text = data("corpus", corpus).read_text(encoding="utf-8")
    for doc in [d for d in text.split("\n\n") if d][:200]:
        ids = ours.encode(doc)
        assert ids.dtype == np.uint32
        assert ids.tolist() == reference.encode(doc, add_special_tokens=False).ids
        assert ours.encode(doc.encode()).tolist() == ids.tolist()
        assert ours.decode(ids) == doc.encode()


def test_encode_arguments_and_errors(loaded):
    _, _, ours = loaded
    assert ours.encode("").tolist() == []
    assert ours.encode(input="hi").tolist() == ours.encode("hi").tolist()
    assert ours.encode(bytearray(b"hi")).tolist() == ours.encode("hi").tolist()
    with pytest.raises(ValueError) as info:
        ours.encode(b"a\xffb")
    assert str(info.value) == "invalid UTF-8 in document: invalid utf-8 sequence of 1 bytes from index 1"
    with pytest.raises(TypeError) as info:
        ours.encode(5)
    assert str(info.value) == "expected str or bytes, got <class 'int'>"
    with pytest.raises(TypeError) as info:
        ours.encode()
    assert str(info.value) == "SentencePieceTokenizer.encode() missing 1 required positional argument: 'input'"
    with pytest.raises(TypeError) as info:
        ours.encode_no_normalize(b"hi")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert "bytes" not in type(ours).encode_no_normalize.__doc__  # its docstring once offered them
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == ["while processing 'input'"]


def test_decode_skips_ids_past_the_vocabulary(loaded):
    _, _, ours = loaded
    ids = ours.encode("Hello world").tolist()
    assert ours.decode(ids + [ours.vocab_size, 2**32 - 1]) == ours.decode(ids)
    with pytest.raises(OverflowError) as info:
        ours.decode(np.array([-1], dtype=np.int64))
    assert str(info.value) == "token id -1 does not fit in uint32"
    with pytest.raises(TypeError) as info:
        ours.decode("abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"


def test_from_hf_refuses_byte_level_files(data):
    with pytest.raises(RuntimeError) as info:
        SentencePieceTokenizer.from_hf(data("hf", "gpt2", "tokenizer.json"))
    assert info.value.args[0].startswith("Only byte_fallback tokenizers are supported\n\nLocation:\n    src/")
