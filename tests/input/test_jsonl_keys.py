"""The value a JSON Lines line gives for its field is the one json.loads
gives: the last top-level member with the key, keys compared with their
escapes resolved, keys of nested objects not counted; a line whose last
value of the field is no string is a bad line. Checked on every road that
reads JSON Lines files (serial, parallel, a compressed file streamed) and in
training on a JsonlFileSource."""
import base64
import gzip
import json
import subprocess

import pytest

import quorvex_rs

# Lines that give a document, each written so that taking another member
# with the key than the last would give another one.
GOOD_LINES = [
    b'{"text": "first", "text": "second"}',
    b'{"text": "one", "text": "two", "text": "three"}',
    b'{"text": 5, "text": "after a number"}',
    b'{"text": null, "text": ["a"], "text": {"text": "inner"}, "text": "after null, a list and an object"}',
    b'{"text": "plain key", "te\\u0078t": "escaped key"}',
    b'{"t\\u0065xt": "escaped key", "text": "plain key"}',
    b'{"\\u0074\\u0065\\u0078\\u0074": "all escaped", "te\\u0078t": "some escaped"}',
    b'{"text": "outer", "meta": {"text": "inner"}}',
    b'{"meta": {"text": "inner", "text": "inner again"}, "text": "outer", "list": [{"text": "x"}]}',
    b'{"text": "yes", "text\\u0000": "no", "tex": "no", "texts": "no", "Text": "no"}',
    b'{"text": "\\ud800", "text": "after a lone surrogate"}',
    b'{ "id": 1 , "text" : "a" , "meta" : { } , "text" : "b" , "end" : true }',
    b'{"text": "not empty", "other": "x", "text": ""}',
]

# Lines whose last value of the field is not a string (or not one UTF-8 can
# hold), whatever the values before it: refused with the reason.
BAD_LINES = [
    (b'{"text": "a string first", "text": 5}', 'field "text" is not a string'),
    (b'{"text": "a", "text": "b", "text": null}', 'field "text" is not a string'),
    (b'{"text": "a", "te\\u0078t": {"text": "inner"}}', 'field "text" is not a string'),
    (b'{"text": "a lone surrogate last", "text": "\\ud800"}', "invalid UTF-8"),
]

REPEAT = 200  # copies of the lines: windows of the parallel road and blocks of a stream fall among them


def reference_documents(content):
    return [json.loads(line)["text"].encode() for line in content.split(b"\n") if line.strip()]


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True, timeout=60).stdout


def write_forms(directory, stem, content):
    """The content as `stem`.jsonl, .jsonl.gz and .jsonl.zst; their paths."""
    plain = directory / f"{stem}.jsonl"
    plain.write_bytes(content)
    packed = directory / f"{stem}.jsonl.gz"
    packed.write_bytes(gzip.compress(content))
    framed = directory / f"{stem}.jsonl.zst"
    framed.write_bytes(zstd_compress(content))
    return plain, packed, framed


def roads(tok, plain, packed, framed):
    """(name, call) for every road of encode_files over JSON Lines files."""
    source = quorvex_rs.JsonlFileSource
    return [
        ("serial", lambda: tok.encode_files(source([plain]), parallel=False)),
        ("parallel", lambda: tok.encode_files(str(plain))),
        ("serial .gz", lambda: tok.encode_files(source([packed]), parallel=False)),
        # One compressed file alone on the parallel road is read as a stream.
        ("streamed .gz", lambda: tok.encode_files(source([packed]))),
        ("streamed .zst", lambda: tok.encode_files(source([framed]))),
    ]


@pytest.fixture(scope="module")
def byte_tokenizer(tmp_path_factory, oracle):
    """A rank file of the 256 single bytes: a document's ids are its bytes."""
    oracle("awkward")  # what encode_files returns
    path = tmp_path_factory.mktemp("bytes") / "bytes.tiktoken"
    path.write_bytes(b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256)))
    return quorvex_rs.BPETokenizer.from_tiktoken(path)


def test_the_reference_gives_the_last_value():
    # What the cases stand on: json.loads takes the last member with a key.
    assert json.loads(b'{"text": "first", "text": "second"}')["text"] == "second"
    assert json.loads(b'{"text": "a", "te\\u0078t": 5}')["text"] == 5
    for line, _ in BAD_LINES:
        value = json.loads(line)["text"]
        assert not isinstance(value, str) or value == "\ud800"


@pytest.mark.parametrize("line", GOOD_LINES)
def test_a_line_gives_the_document_json_loads_gives(hooks, line):
    assert hooks.input_jsonl(line, "text") == (reference_documents(line), None)


@pytest.mark.parametrize("line, reason", BAD_LINES)
def test_a_line_whose_last_value_is_no_string_is_bad(hooks, line, reason):
    assert hooks.input_jsonl(b'{"text": "x"}\n' + line, "text") == ([b"x"], (14, 2, reason))


def test_every_road_gives_the_documents_json_loads_gives(tmp_path, byte_tokenizer):
    content = b"\n".join(GOOD_LINES * REPEAT) + b"\n"
    want = [list(d) for d in reference_documents(content)]
    assert len(want) == len(GOOD_LINES) * REPEAT
    for road, call in roads(byte_tokenizer, *write_forms(tmp_path, "keys", content)):
        assert call().to_list() == want, road


@pytest.mark.parametrize("line, reason", BAD_LINES)
def test_every_road_refuses_the_line_naming_file_and_line(tmp_path, byte_tokenizer, line, reason):
    lines = GOOD_LINES * 20
    number = len(lines) // 2 + 1
    content = b"\n".join(lines[:number - 1] + [line] + lines[number - 1:]) + b"\n"
    plain, packed, framed = write_forms(tmp_path, "bad", content)
    for road, call in roads(byte_tokenizer, plain, packed, framed):
        with pytest.raises(ValueError) as info:
            call()
        path = framed if road.endswith(".zst") else packed if ".gz" in road else plain
        assert info.value.args == (f"{path}: line {number}: {reason}",), road


def test_training_on_a_source_equals_training_on_the_documents_json_loads_gives(tmp_path):
    content = b"\n".join(GOOD_LINES * REPEAT) + b"\n"
    documents = reference_documents(content)
    assert not any(b"\x00" in d for d in documents)
    want = quorvex_rs.train_bpe(b"\x00".join(documents), 300, [], "raw_token_ids", separator=b"\x00")
    for path in write_forms(tmp_path, "keys", content):
        got = quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([str(path)]), 300, [], "raw_token_ids")
        assert got == want, path.name
    # A bad line fails training as it fails encode_files.
    plain, _, framed = write_forms(tmp_path, "bad", content + BAD_LINES[0][0] + b"\n")
    for path in (plain, framed):
        with pytest.raises(ValueError) as info:
            quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([str(path)]), 300, [], "raw_token_ids")
        assert info.value.args == (f"{path}: line {len(GOOD_LINES) * REPEAT + 1}: {BAD_LINES[0][1]}",)
