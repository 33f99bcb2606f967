"""Every public name says what it takes, returns and raises, and no docstring
names what this module does not have."""
import json

import pytest

import quorvex_rs
from quorvex_rs import BPETokenizer, SentencePieceTokenizer, load_hf_json

CLASS_MEMBERS = ["from_hf", "encode", "encode_batch", "encode_batch_list", "encode_batch_padded", "encode_files",
                 "decode", "vocab_size", "vocab", "merges"]


def documented():
    yield "quorvex_rs", quorvex_rs
    for name in ["pretokenizer", "load_hf_json"]:
        yield name, getattr(quorvex_rs, name)
    for cls in (BPETokenizer, SentencePieceTokenizer):
        yield cls.__name__, cls
        for member in CLASS_MEMBERS + (["from_tiktoken"] if cls is BPETokenizer else ["encode_no_normalize"]):
            yield f"{cls.__name__}.{member}", getattr(cls, member)


@pytest.mark.parametrize("name, obj", list(documented()), ids=[name for name, _ in documented()])
def test_public_names_have_docstrings(name, obj):
    doc = obj.__doc__
    assert doc and len(doc.strip()) > 40, name
    # A wrapper class of another package, or a source path, means nothing to
    # a user of this module.
    assert "quorvex.Tokenizer" not in doc and "src/" not in doc, name


def test_raising_names_say_what_they_raise():
    for obj in [BPETokenizer, BPETokenizer.from_tiktoken, BPETokenizer.from_hf, BPETokenizer.decode,
                BPETokenizer.encode_files, SentencePieceTokenizer.from_hf, SentencePieceTokenizer.decode,
                quorvex_rs.pretokenizer]:
        assert "Raises" in obj.__doc__, obj


def test_load_hf_json_given_a_path_says_what_it_takes(data, tmp_path):
    path = data("hf", "gpt2", "tokenizer.json")
    for given in [str(path), str(path).encode()]:
        with pytest.raises(RuntimeError) as info:
            load_hf_json(given)
        assert info.value.__notes__ == ["load_hf_json takes the file's contents; use from_hf(path)"]
    # Text that is no path, or JSON that is broken, gets no such note.
    (tmp_path / "x").write_text("{")
    for given in ["not a file", json.dumps({"model": 1}), "{", str(tmp_path / "missing.json")]:
        with pytest.raises(RuntimeError) as info:
            load_hf_json(given)
        assert not getattr(info.value, "__notes__", None), given
