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


HINT = "load_hf_json takes the file's contents; use from_hf(path)"


def test_load_hf_json_given_a_path_says_what_it_takes(data):
    path = data("hf", "gpt2", "tokenizer.json")
    for given in [str(path), str(path).encode()]:
        with pytest.raises(RuntimeError) as info:
            load_hf_json(given)
        assert info.value.__notes__ == [HINT]


@pytest.mark.parametrize("given, hinted", [
    # Text in the form of a path, whether or not the file exists.
    ("{tmp}/missing.json", True),
    ("tokenizer.json", True),
    (b"models/gpt2/tokenizer.json", True),
    ("hf/gpt2", True),
    ("C:\\models\\tokenizer.json", True),
    ("  ~/tokenizers/llama2.json\n", True),
    ("{tmp}", True),  # an existing directory
    # Text that is no path, or JSON that is broken, gets no such note.
    ("not a file", False),
    ("", False),
    (json.dumps({"model": 1}), False),
    ("{", False),
    ("[1, 2", False),
    (" {\"path\": \"a/b.json\"", False),
    ("two lines/\nof text.json", False),
    ("x/" * 2100 + ".json", False),
    ("a/b.json\0", False),
])
def test_load_hf_json_hints_at_from_hf_for_text_that_reads_like_a_path(tmp_path, given, hinted):
    if isinstance(given, str):
        given = given.replace("{tmp}", str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        load_hf_json(given)
    assert getattr(info.value, "__notes__", []) == ([HINT] if hinted else []), given
