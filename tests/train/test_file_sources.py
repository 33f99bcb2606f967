"""Training from file sources: the counts of a TextFileSource or a
JsonlFileSource, plain, gzip- and zstd-compressed, at every thread count, equal
the Counter of the r50k pieces of the documents Python reads from the same
files; train_bpe on a source equals train_bpe on those documents as bytes; a
file that cannot be read, or a JSON Lines line without its string, fails the
call as encode_files fails on it; the console lines; which file is read how."""
import gzip
import json
import os
import re
import shutil
import subprocess
from collections import Counter

import pytest

import quorvex_rs

SEP = b"<|endoftext|>"
# A zstd skippable frame, which parallel zstd tools write before each frame.
SKIPPABLE = b"\x53\x2a\x4d\x18" + (6).to_bytes(4, "little") + b"index!"
THREADS = range(1, 9)


# ---- helpers -----------------------------------------------------------------------------

def no_zstd():
    message = "neither the zstandard package nor the zstd command is available"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def zstd_compress(data):
    try:
        import zstandard
        return zstandard.ZstdCompressor().compress(data)
    except ImportError:
        pass
    if shutil.which("zstd") is None:
        no_zstd()
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def zstd_decompress(data):
    try:
        import zstandard
        return zstandard.ZstdDecompressor().decompressobj().decompress(data)
    except ImportError:
        pass
    if shutil.which("zstd") is None:
        no_zstd()
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True, check=True).stdout


def write_forms(directory, name, content):
    """name, name.gz and name.zst holding `content`; their paths as str."""
    plain = directory / name
    plain.write_bytes(content)
    (directory / (name + ".gz")).write_bytes(gzip.compress(content))
    (directory / (name + ".zst")).write_bytes(zstd_compress(content))
    return [str(plain), str(plain) + ".gz", str(plain) + ".zst"]


def text_documents(content, separator):
    """The documents of a text file: the non-empty pieces between occurrences."""
    if not separator:
        return [content] if content else []
    return [d for d in content.split(separator) if d]


def jsonl_documents(content, field="text"):
    """One document a line that is not blank (spaces, tabs, CR)."""
    return [json.loads(line)[field].encode() for line in content.split(b"\n") if line.strip(b" \t\r")]


@pytest.fixture(scope="module")
def types(hooks):
    """The test module's own (FileSource, TextFileSource, JsonlFileSource): only
    these reach its count_source, in_arena and train_bpe."""
    return hooks.input_file_source_types()


@pytest.fixture(scope="module")
def counts_of(hooks):
    """counts_of(source, threads) -> Counter of the source's pretokens."""
    def counts(source, threads=None):
        listed = hooks.count_source(source, threads)
        assert len({k for k, _ in listed}) == len(listed)
        assert all(c > 0 for _, c in listed)
        return Counter(dict(listed))
    return counts


@pytest.fixture(scope="module")
def expected(regex_pieces):
    """expected(documents) -> Counter of the r50k pieces of the documents."""
    def counts(documents):
        return Counter(p for d in documents for p in regex_pieces(d))
    return counts


@pytest.fixture(scope="module")
def written(tmp_path_factory, corpus_docs):
    """A text file of every corpus language cut to 30 KB, its documents set
    apart by the default separator and by blank lines, in the three forms."""
    directory = tmp_path_factory.mktemp("sources")
    content = SEP.join(corpus_docs(30_000))
    assert content.count(SEP) == 11
    return content, write_forms(directory, "corpus.txt", content)


@pytest.fixture(scope="module")
def mixed(data):
    """The shared JSON Lines file in its three forms and its documents."""
    paths = [str(data("corpus", name)) for name in ("mixed.jsonl", "mixed.jsonl.gz", "mixed.jsonl.zst")]
    content = open(paths[0], "rb").read()
    assert gzip.decompress(open(paths[1], "rb").read()) == content
    assert zstd_decompress(open(paths[2], "rb").read()) == content
    return paths, jsonl_documents(content)


@pytest.fixture(scope="module")
def mixed_counts(mixed, expected):
    return expected(mixed[1])


# ---- counts equal Python's, at every thread count ------------------------------------------

@pytest.mark.parametrize("separator", [SEP, b"\n\n", None, b""], ids=["eot", "blank-line", "none", "empty"])
def test_text_sources_count_the_documents_python_reads(types, counts_of, expected, written, separator):
    content, paths = written
    want = expected(text_documents(content, separator) * 3)
    source = types[1](paths, separator=separator)
    for threads in THREADS:
        assert counts_of(source, threads) == want, threads


def test_shared_text_files(types, counts_of, expected, data):
    # Mapped files of the shared corpus, counted in parallel parts inside each
    # file while the files run in parallel too.
    paths = [str(data("corpus", name)) for name in ("code.txt", "ko.txt")]
    contents = [open(p, "rb").read() for p in paths]
    for separator in (b"\n\n", None):
        want = expected([d for c in contents for d in text_documents(c, separator)])
        source = types[1](paths, separator=separator)
        for threads in (1, 2, 5, 8):
            assert counts_of(source, threads) == want, (separator, threads)


def test_shared_jsonl_file_in_three_forms(types, counts_of, mixed, mixed_counts):
    paths, _ = mixed
    want = Counter({k: 3 * c for k, c in mixed_counts.items()})
    source = types[2](paths)
    for threads in THREADS:
        assert counts_of(source, threads) == want, threads
    for path in paths:
        assert counts_of(types[2]([path]), 3) == mixed_counts, path


# CRLF line ends with blank lines of CR LF, of LF alone and of blanks and tabs;
# escapes, other keys, an empty string, a last line without a line feed.
ODD_LINES = [
    b'{"text": "first line"}\r\n', b"\r\n", b"\n", b" \t \r\n", b"\t\n", b'{"id": 7, "text": "after the blanks"}\r\n',
    b'{"text": "a\\nb", "x": [1, {"text": 2}]}\n', b'{"text": ""}\n', b'{"text": "caf\\u00e9 \\"quoted\\""}\r\n',
    b'  {"text": "leading blanks"}\n', b'{"text": "tail"}',
]


def test_odd_lines_give_the_same_documents_in_every_form(tmp_path, types, counts_of, expected):
    # Enough lines that the windows of a mapped file start and end among the
    # blank ones at every thread count.
    lines = (ODD_LINES[:-1] * 40) + ODD_LINES[-1:]
    content = b"".join(lines)
    documents = jsonl_documents(content)
    assert len(documents) == 40 * 6 + 1
    want = expected(documents)
    paths = write_forms(tmp_path, "odd.jsonl", content)
    for path in paths:
        for threads in THREADS:
            assert counts_of(types[2]([path]), threads) == want, (path, threads)
    # A field of another name.
    renamed = content.replace(b'"text"', b'"body"')
    paths = write_forms(tmp_path, "renamed.jsonl", renamed)
    assert counts_of(types[2](paths, field="body"), 4) == Counter({k: 3 * c for k, c in want.items()})


def test_two_member_gzip_and_two_frame_zstd_count_every_member(tmp_path, types, counts_of, expected):
    first, second = b"one two<|endoftext|>three", b"<|endoftext|>four five six"
    (tmp_path / "two.txt.gz").write_bytes(gzip.compress(first) + gzip.compress(second))
    (tmp_path / "two.txt.zst").write_bytes(zstd_compress(first) + zstd_compress(second))
    want = expected(text_documents(first + second, SEP))
    for name in ("two.txt.gz", "two.txt.zst"):
        assert counts_of(types[1]([str(tmp_path / name)], separator=SEP), 2) == want
    lines = [b'{"text": "alpha beta"}\n', b'{"text": "gamma"}\n']
    (tmp_path / "two.jsonl.gz").write_bytes(gzip.compress(lines[0]) + gzip.compress(lines[1]))
    assert counts_of(types[2]([str(tmp_path / "two.jsonl.gz")]), 1) == expected(jsonl_documents(b"".join(lines)))


# ---- train_bpe on a source equals train_bpe on its documents -----------------------------

def test_training_on_sources_equals_training_on_bytes(hooks, types, written, mixed):
    content, paths = written
    vocab_size = 700
    for separator in (SEP, b"\n\n"):
        # The documents joined by a separator that none of them holds.
        docs = text_documents(content, separator) * 3
        assert not any(b"\x00" in d for d in docs)
        want = quorvex_rs.train_bpe(b"\x00".join(docs), vocab_size, [], "raw_token_ids", separator=b"\x00")
        assert quorvex_rs.train_bpe(quorvex_rs.TextFileSource(paths, separator=separator), vocab_size, [],
                                    "raw_token_ids") == want
        for threads in (1, 8):
            got = hooks.in_arena(threads, lambda: hooks.train_bpe(types[1](paths, separator=separator), vocab_size,
                                                                  [], "raw_token_ids"))
            assert got == want, (separator, threads)
    # Each file whole.
    whole = quorvex_rs.TextFileSource(paths)
    assert quorvex_rs.train_bpe(whole, vocab_size, [], "raw_token_ids") == quorvex_rs.train_bpe(
        b"\x00".join([content] * 3), vocab_size, [], "raw_token_ids", separator=b"\x00")
    # The shared JSON Lines file, gzip- and zstd-compressed (the separator
    # argument plays no part for a source).
    jsonl_paths, docs = mixed
    assert not any(SEP in d for d in docs)
    want = quorvex_rs.train_bpe(SEP.join(docs * 2), 1500, ["<s>"], "raw_token_ids")
    got = quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource(jsonl_paths[1:]), 1500, ["<s>"], "raw_token_ids",
                               separator=b"ignored")
    assert got == want


# ---- failures ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tokenizer(data):
    return quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))


def encode_files_error(tokenizer, source):
    with pytest.raises((OSError, ValueError)) as info:
        tokenizer.encode_files(source)
    return info.value


def unreadable_files(directory):
    """name -> bytes of files that no reader takes whole."""
    text = b"some text<|endoftext|>" * 2000
    packed = gzip.compress(text)
    frame = zstd_compress(text)
    return {
        "truncated.txt.gz": packed[: len(packed) // 2],
        "plain.gz": b"plain text in a file named like gzip",
        "empty.gz": b"",
        "bad_checksum.txt.gz": packed[:-8] + bytes(4) + packed[-4:],
        "corrupt.txt.zst": frame[:20] + bytes(len(frame) - 20),
        "truncated.txt.zst": frame[: len(frame) // 2],
        "plain.zst": b"plain text in a file named like zstd",
    }


def test_unreadable_compressed_files_raise(tmp_path, hooks, types, tokenizer):
    for name, content in unreadable_files(tmp_path).items():
        path = tmp_path / name
        path.write_bytes(content)
        # encode_files raises "{path}: {text}"; training the same text after its own words.
        reference = encode_files_error(tokenizer, quorvex_rs.TextFileSource([str(path)]))
        assert isinstance(reference, OSError), name
        text = str(reference)[len(str(path)) + 2:]
        assert str(reference) == f"{path}: {text}"
        for source in (quorvex_rs.TextFileSource([str(path)], separator=SEP), quorvex_rs.JsonlFileSource([str(path)])):
            with pytest.raises(OSError) as info:
                quorvex_rs.train_bpe(source, 300, [])
            assert info.value.args == (f"FileSource processing failed: {path}: {text}",), name
        with pytest.raises(OSError, match=f"^FileSource processing failed: {re.escape(str(path))}: {re.escape(text)}$"):
            hooks.count_source(types[1]([str(path)]), 4)


BAD_LINES = [
    # (the lines, the bad line's number, its reason)
    ([b'{"text": "a"}\n', b"\r\n", b'{"text": 5}\n', b'{"text": "c"}\n'], 3, 'field "text" is not a string'),
    ([b'{"text": "a"}\n', b'{"other": "b"}\n'], 2, 'missing field "text"'),
    ([b'{"text": "a"}\r\n', b"[1, 2]\r\n"], 2, "not a JSON object"),
    ([b"\xef\xbb\xbf" + b'{"text": "a"}\n'], 1, None),
    ([b'{"text": "a"}\n', b'{"text": "unterminated\n', b'{"text": "b"}'], 2, "invalid JSON"),
    ([b'{"text": "a"}\n', b'{"text": "\\ud800"}\n'], 2, None),
]


@pytest.mark.parametrize("lines, number, reason", BAD_LINES, ids=range(len(BAD_LINES)))
def test_bad_lines_raise_in_every_form(tmp_path, hooks, types, tokenizer, lines, number, reason):
    # Many good lines before and after, so that the bad one falls inside some
    # window at every thread count.
    good = b'{"text": "filler words here"}\n' * 300
    content = (good + b"".join(lines) + b"\n" + good) if number > 1 else (b"".join(lines) + good)
    number += 300 if number > 1 else 0
    for path in write_forms(tmp_path, "bad.jsonl", content):
        reference = str(encode_files_error(tokenizer, quorvex_rs.JsonlFileSource([path])))
        assert reference.startswith(f"{path}: line {number}: "), reference
        if reason is not None:
            assert reference == f"{path}: line {number}: {reason}"
        for threads in (1, 2, 3, 8):
            with pytest.raises(ValueError) as info:
                hooks.count_source(types[2]([path]), threads)
            assert info.value.args == (reference,), (path, threads)
        with pytest.raises(ValueError) as info:
            quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([path]), 300, [])
        assert type(info.value) is ValueError and info.value.args == (reference,)


def test_the_first_failure_in_path_and_line_order_is_reported(tmp_path, hooks, types):
    good = b'{"text": "word"}\n' * 500
    bad_early = good + b'{"text": 1}\n' + good + b'{"text": 2}\n' + good
    paths = write_forms(tmp_path, "early.jsonl", bad_early)
    (tmp_path / "ok.jsonl").write_bytes(good)
    missing_path = str(tmp_path / "missing.jsonl")
    for threads in THREADS:
        # Two bad lines in one file: the first, whatever the windows.
        for path in paths:
            with pytest.raises(ValueError, match=": line 501: "):
                hooks.count_source(types[2]([path]), threads)
        # A bad file before a missing one, and after.
        with pytest.raises(ValueError, match=f"^{re.escape(paths[1])}: line 501: "):
            hooks.count_source(types[2]([str(tmp_path / "ok.jsonl"), paths[1], missing_path, paths[2]]), threads)
        with pytest.raises(FileNotFoundError,
                           match=f"^FileSource processing failed: {re.escape(missing_path)}: No such file or directory"):
            hooks.count_source(types[2]([str(tmp_path / "ok.jsonl")] * 3 + [missing_path, paths[0]]), threads)


# ---- a file that shrinks while it is read -----------------------------------------------

@pytest.fixture
def shrink_after_mapping(hooks):
    """shrink_after_mapping(path, keep): the next time the test module maps
    `path`, it truncates the file to `keep` bytes before anything reads the
    mapping, so that the reads past its new end fault at a known point."""
    yield lambda path, keep: hooks.input_shrink_after_mapping(str(path), keep)
    hooks.input_shrink_after_mapping(None)


def shrinking_file(path, form):
    """A file of about 1.9 MB (mapped, not read into memory) for a source of
    `form`; the source of the test module's own classes over it."""
    line = b'{"text": "some words of a line"}\n'
    if form == "gzip bytes":
        # Stored blocks, so that the compressed file is as long as its text.
        path.write_bytes(gzip.compress(line * 60_000, 0))
    else:
        path.write_bytes(line * 60_000)
    return form


SHRINK_FORMS = {
    "text": lambda types, p: types[1]([p]),
    "separated": lambda types, p: types[1]([p], separator=b"\n"),
    "empty separator": lambda types, p: types[1]([p], separator=b""),
    "jsonl": lambda types, p: types[2]([p]),
    "gzip bytes": lambda types, p: types[2]([p]),
}


@pytest.mark.parametrize("keep", [0, 5000, 1 << 19])
@pytest.mark.parametrize("form", SHRINK_FORMS)
def test_a_file_that_shrinks_while_counted_raises_oserror(tmp_path, hooks, types, tokenizer, shrink_after_mapping,
                                                          form, keep):
    # Its lost end reads as zeros: nothing counted from them is kept, nor is
    # a bad line read in them (or a decoding failure, for compressed bytes
    # under a plain name) reported instead. The message is that of the path
    # given to train_bpe and of encode_files.
    path = tmp_path / "rotated.txt"
    message = f"{path}: the file shrank while it was read"
    make = SHRINK_FORMS[form]
    runs = [
        ("count", lambda: hooks.count_source(make(types, str(path)), 1)),
        ("count on 4 threads", lambda: hooks.count_source(make(types, str(path)), 4)),
        ("train", lambda: hooks.train_bpe(make(types, str(path)), 300, [])),
        ("train a path", lambda: hooks.train_bpe(str(path), 300, [])),
        ("encode_files", lambda: hooks.files_with_test_model(tokenizer, make(types, str(path)), False)),
    ]
    for name, run in runs:
        shrinking_file(path, form)
        shrink_after_mapping(path, keep)
        if name == "encode_files":
            _, error, _, _ = run()
            assert type(error) is OSError and error.args == (message,), name
        else:
            with pytest.raises(OSError) as info:
                run()
            assert type(info.value) is OSError and info.value.args == (message,), name
        assert not hooks.input_shrink_pending(), name


def test_a_shrinking_file_among_others_fails_the_whole_count(tmp_path, hooks, types, shrink_after_mapping):
    good = tmp_path / "good.txt"
    good.write_bytes(b"alpha beta\n" * 1000)
    path = tmp_path / "rotated.txt"
    for threads in (1, 3):
        shrinking_file(path, "text")
        shrink_after_mapping(path, 4096)
        with pytest.raises(OSError, match=f"^{re.escape(str(path))}: the file shrank while it was read$"):
            hooks.count_source(types[1]([str(good), str(path), str(good)]), threads)


# ---- console -------------------------------------------------------------------------------

def test_console_lines(tmp_path, capfd, hooks, types):
    content = b"alpha beta<|endoftext|>gamma delta"
    gz, zst = tmp_path / "a.txt.gz", tmp_path / "b.jsonl.zst"
    gz.write_bytes(gzip.compress(content))
    zst.write_bytes(zstd_compress(b'{"text": "alpha"}\n'))
    plain = tmp_path / "c.txt"
    plain.write_bytes(content)
    eot = "Text { separator: Some([60, 124, 101, 110, 100, 111, 102, 116, 101, 120, 116, 124, 62]) }"
    for threads in (1, 3):
        capfd.readouterr()
        source = types[1]([str(gz), str(gz), str(plain)], separator=SEP)
        hooks.in_arena(threads, lambda: hooks.train_bpe(source, 300, []))
        out, err = capfd.readouterr()
        lines = err.splitlines(keepends=True)
        assert lines[0] == f"FileSource: processing 3 files across {threads} threads\n"
        assert sorted(lines[1:]) == sorted(
            [f'Processing "{gz}" ({eot}, Gzip)\n'] * 2 + [f'Processing "{plain}" ({eot}, None)\n',
                                                        f"Using {threads} threads for pretokenization\n"]
            + [line for line in lines if line.startswith("Pretokenization took ")])
        assert len(lines) == 6
        assert out.startswith(f"{len(quorvex_rs.pretokenized_counts(content))} unique words\nStarting merges\n")
    # A file after its "Processing" line, then its two counting lines.
    for separator, described in ((None, "Text { separator: None }"), (b"", "Text { separator: Some([]) }")):
        capfd.readouterr()
        quorvex_rs.train_bpe(quorvex_rs.TextFileSource([str(plain)], separator=separator), 300, [])
        lines = capfd.readouterr().err.splitlines()
        assert lines[1] == f'Processing "{plain}" ({described}, None)'
        assert lines[2].startswith("Using ") and lines[2].endswith(" threads for pretokenization")
        assert lines[3].startswith("Pretokenization took ") and len(lines) == 4
    capfd.readouterr()
    quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([str(zst)]), 300, [])
    assert capfd.readouterr().err.splitlines()[1:] == [f'Processing "{zst}" (Jsonl {{ field: "text" }}, Zstd)']
    # A field name shown escaped; the line comes before the file fails.
    capfd.readouterr()
    with pytest.raises(ValueError, match='line 1: missing field "q\\\\"\\\\t"$'):
        quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([str(zst)], field='q"\t'), 300, [])
    assert capfd.readouterr().err.splitlines()[1] == f'Processing "{zst}" (Jsonl {{ field: "q\\"\\t" }}, Zstd)'


def test_console_path_escapes_and_empty_source(tmp_path, capfd, hooks, types):
    odd = tmp_path / 'tab\there "quote" back\\slash.txt'
    odd.write_bytes(b"x y")
    undecodable = os.fsencode(tmp_path) + b"/name\xff.txt"
    with open(undecodable, "wb") as f:
        f.write(b"x y")
    capfd.readouterr()
    quorvex_rs.train_bpe(quorvex_rs.TextFileSource([str(odd), os.fsdecode(undecodable)]), 260, [])
    err = capfd.readouterr().err
    shown = str(odd).replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t")
    assert f'Processing "{shown}" (Text {{ separator: None }}, None)\n' in err
    assert f'Processing "{tmp_path}/name\ufffd.txt" (Text {{ separator: None }}, None)\n' in err
    # No path: no "Processing" line and nothing counted.
    for threads in (1, 2):
        hooks.in_arena(threads, lambda: hooks.train_bpe(types[2]([]), 300, ["<s>"]))
        out, err = capfd.readouterr()
        assert err == f"FileSource: processing 0 files across {threads} threads\n"
        assert out == "0 unique words\nStarting merges\n"
    assert quorvex_rs.train_bpe(quorvex_rs.TextFileSource([]), 300, ["<s>"]) == (
        quorvex_rs.train_bpe(b"", 300, ["<s>"]))


def test_a_missing_path_fails_after_its_line(tmp_path, capfd):
    first, third = tmp_path / "first.txt", tmp_path / "third.txt"
    first.write_bytes(b"one")
    third.write_bytes(b"three")
    missing_path = tmp_path / "second.txt"
    capfd.readouterr()
    with pytest.raises(FileNotFoundError) as info:
        quorvex_rs.train_bpe(quorvex_rs.TextFileSource([str(first), str(missing_path), str(third)]), 300, [])
    assert info.value.args == (f"FileSource processing failed: {missing_path}: No such file or directory (os error 2)",)
    assert info.value.errno == 2
    out, err = capfd.readouterr()
    assert f'Processing "{missing_path}" (Text {{ separator: None }}, None)\n' in err
    assert out == "", "no training after a failed count"


# ---- which file is read how ----------------------------------------------------------------

def test_name_rules(tmp_path, types, counts_of, expected):
    jsonl = b'{"text": "json lines read as such"}\n{"text": "second"}\n'
    (tmp_path / "a.txt").write_bytes(jsonl)
    (tmp_path / "a.jsonl").write_bytes(jsonl)
    # The format is the source's, whatever the name says.
    assert counts_of(types[2]([str(tmp_path / "a.txt")]), 2) == expected(jsonl_documents(jsonl))
    assert counts_of(types[1]([str(tmp_path / "a.jsonl")]), 2) == expected([jsonl])
    # Compression by name, case-sensitive: a.GZ and a.Zst holding plain
    # bytes are read as they are.
    for name in ("a.GZ", "a.Zst", "a.gzip", "a.zst.txt"):
        (tmp_path / name).write_bytes(b"plain words, read as they are")
        assert counts_of(types[1]([str(tmp_path / name)]), 3) == expected([b"plain words, read as they are"])
    # A path listed twice is counted twice.
    twice = counts_of(types[2]([str(tmp_path / "a.txt")] * 2), 2)
    assert twice == Counter({k: 2 * c for k, c in expected(jsonl_documents(jsonl)).items()})


@pytest.mark.parametrize("name", ["m.jsonl.GZ", "m"])
def test_compressed_bytes_are_decompressed_whatever_the_name(tmp_path, capfd, types, counts_of, expected, written,
                                                             name):
    # The documents encode_files reads: gzip and zstd bytes under a name that
    # does not say so are decompressed by their magic number, in training as
    # in loading, and the "Processing" line tells the compression read.
    content, text_paths = written
    documents = text_documents(content, SEP)
    lines = b"".join(json.dumps({"text": d.decode()}).encode() + b"\n" for d in documents)
    path = tmp_path / name
    for kind, compress in (("Gzip", gzip.compress), ("Zstd", zstd_compress),
                           ("Zstd", lambda b: SKIPPABLE + zstd_compress(b))):
        path.write_bytes(compress(lines))
        assert counts_of(types[2]([str(path)]), 3) == expected(documents), kind
        capfd.readouterr()
        quorvex_rs.train_bpe(quorvex_rs.JsonlFileSource([str(path)]), 257, [])
        assert f'Processing "{path}" (Jsonl {{ field: "text" }}, {kind})\n' in capfd.readouterr().err
        path.write_bytes(compress(content))
        assert counts_of(types[1]([str(path)], separator=SEP), 2) == expected(documents), kind
        assert quorvex_rs.train_bpe(quorvex_rs.TextFileSource([str(path)]), 300, []) == quorvex_rs.train_bpe(
            quorvex_rs.TextFileSource([text_paths[0]]), 300, []), kind


def test_a_compressed_path_trains_on_its_text(tmp_path, written):
    # A path given to train_bpe is read as encode_files reads it: decompressed
    # by its name or its magic number.
    content, paths = written
    want = quorvex_rs.train_bpe(content, 300, ["<s>"])
    for path in paths[1:]:
        for name in (os.path.basename(path), "plain_name.txt"):
            copy = tmp_path / name
            shutil.copyfile(path, copy)
            assert quorvex_rs.train_bpe(str(copy), 300, ["<s>"]) == want, name
    # zstd led by a skippable frame, as parallel zstd tools write it.
    for name in ("indexed.zst", "indexed.txt"):
        (tmp_path / name).write_bytes(SKIPPABLE + open(paths[2], "rb").read())
        assert quorvex_rs.train_bpe(str(tmp_path / name), 300, ["<s>"]) == want, name


@pytest.mark.parametrize("content, reason", [(b"\x1f\x8b", "unexpected end of file"),
                                             (b"\x1f\x8bnot gzip", "invalid gzip header"),
                                             (b"\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", "invalid gzip header")])
def test_bytes_that_start_like_gzip_fail_as_a_gz_file_does(tmp_path, types, tokenizer, content, reason):
    # The failure of the same bytes under a .gz name, on every road.
    reference = tmp_path / "reference.gz"
    reference.write_bytes(content)
    assert str(encode_files_error(tokenizer, [str(reference)])) == f"{reference}: {reason}"
    for name in ("a.txt", "a", "a.txt.GZ", "a.jsonl"):
        path = tmp_path / name
        path.write_bytes(content)
        for parallel in (False, True):
            with pytest.raises(OSError) as info:
                tokenizer.encode_files([str(path)], parallel=parallel)
            assert info.value.args == (f"{path}: {reason}",), (name, parallel)
        for source in (quorvex_rs.TextFileSource([str(path)]), quorvex_rs.JsonlFileSource([str(path)])):
            with pytest.raises(OSError) as info:
                quorvex_rs.train_bpe(source, 300, [])
            assert info.value.args == (f"FileSource processing failed: {path}: {reason}",), name
        with pytest.raises(OSError) as info:
            quorvex_rs.train_bpe(str(path), 300, [])
        assert info.value.args == (f"Failed to open file {path}: {reason}",), name


def test_separator_argument_is_ignored_for_a_source(tmp_path):
    path = tmp_path / "s.txt"
    path.write_bytes(b"aa bb<|endoftext|>aa cc\n\naa")
    source = quorvex_rs.TextFileSource([str(path)], separator=b"\n\n")
    want = quorvex_rs.train_bpe(path.read_bytes(), 300, [], separator=b"\n\n")
    for separator in (None, b"", b"x", SEP):
        assert quorvex_rs.train_bpe(source, 300, [], separator=separator) == want
