"""BPETokenizer: loading rank files, the properties and the repr."""
import base64
import importlib
import inspect
import os
import pathlib
import pickle
import shutil
import signal
import sys
import tempfile

import pytest

import quorvex_rs
from quorvex_rs import BPETokenizer

EOT = b"<|endoftext|>"


def test_class_facts():
    assert BPETokenizer.__module__ == "builtins"
    assert BPETokenizer.__qualname__ == "BPETokenizer"
    assert BPETokenizer.__doc__.startswith("A byte-level BPE tokenizer.")
    assert BPETokenizer.__text_signature__ == "()"
    assert str(inspect.signature(BPETokenizer.from_tiktoken)) == "(path)"
    assert str(inspect.signature(BPETokenizer.encode)) == "(self, /, input)"
    assert BPETokenizer.vocab_size.__doc__.startswith("Size of the vocabulary")
    with pytest.raises(TypeError):
        type("Sub", (BPETokenizer,), {})
    names = quorvex_rs.__all__
    assert names.index("PretokenizerIter") < names.index("BPETokenizer") < names.index("pretokenizer")


def test_same_type_after_reimport():
    saved = sys.modules.pop("quorvex_rs")
    try:
        assert importlib.import_module("quorvex_rs").BPETokenizer is saved.BPETokenizer
    finally:
        sys.modules["quorvex_rs"] = saved


@pytest.mark.parametrize(
    "name, vocab_size, merges_count",
    [("r50k_base", 50257, 50000), ("cl100k_base", 100257, 100000), ("o200k_base", 199999, 199742)],
)
def test_real_rank_files(data, read_ranks, name, vocab_size, merges_count):
    path = data("tokenizers", f"{name}.tiktoken")
    tok = BPETokenizer.from_tiktoken(str(path))
    assert repr(tok) == (f"Tokenizer {{ vocab_size: {vocab_size}, merges_count: {merges_count}, "
                         "pair_ranks: true, byte_remapping: true }")
    tokens = read_ranks(path)
    vocab = tok.vocab
    assert tok.vocab_size == len(tokens) + 1
    assert list(vocab) == list(range(len(tokens) + 1))
    assert [vocab[i] for i in range(len(tokens))] == tokens
    assert vocab[len(tokens)] == EOT
    merges = tok.merges
    multi = [t for t in tokens if len(t) > 1]
    assert len(merges) == len(multi)
    assert [left + right for left, right in merges] == multi
    # Which two parts each merge joins: test_tokenizer.py, against tiktoken's merge loop.


def test_properties_are_fresh_objects(r50k):
    v = r50k.vocab
    v[0] = b"changed"
    assert r50k.vocab[0] == b"!"
    m = r50k.merges
    m.clear()
    assert len(r50k.merges) == 50000


def test_p50k_fails_as_internal_check(data, capfd, is_internal_panic):
    path = data("tokenizers", "p50k_base.tiktoken")
    with pytest.raises(BaseException) as info:
        try:
            BPETokenizer.from_tiktoken(path)
        except Exception:
            pytest.fail("a malformed rank file must not raise an ordinary exception")
    assert is_internal_panic(info.value)
    assert "50257" in info.value.args[0] and "50256" in info.value.args[0]
    assert "50257" in capfd.readouterr().err


def write(tmp_path, name, content: bytes):
    path = tmp_path / name
    path.write_bytes(content)
    return path


BYTES = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256))

# Blank lines are skipped, and the ranks number the other lines.
BLANK_LINE_VARIANTS = [
    BYTES + b"\n",
    BYTES.replace(b"AQ== 1\n", b"\nAQ== 1\n"),
    b"\n\n" + BYTES.replace(b"\n", b"\r\n").replace(b"QQ== 65\r\n", b"QQ== 65\r\n\r\n\r\n") + b"\r\n",
]


@pytest.mark.parametrize(
    "content",
    [
        BYTES,
        BYTES.replace(b"\n", b"\r\n"),
        BYTES.rstrip(b"\n"),
        BYTES.rstrip(b"\n") + b"\r",
        BYTES.replace(b"AA== 0\n", b"AA==   0\t\n"),
        BYTES.replace(b"AA== 0\n", b"AA== +0\n"),
        BYTES.replace(b"AA== 0\n", b"AA==  0\n"),
        *BLANK_LINE_VARIANTS,
    ],
)
def test_accepted_rank_file_variants(tmp_path, content):
    tok = BPETokenizer.from_tiktoken(write(tmp_path, "ok.tiktoken", content))
    assert tok.vocab_size == 257
    assert repr(tok) == "Tokenizer { vocab_size: 257, merges_count: 0, pair_ranks: true, byte_remapping: false }"
    assert tok.vocab[65] == b"A"


@pytest.mark.parametrize(
    "content",
    [
        BYTES.replace(b"AA== 0\n", b"AA== -0\n"),
        BYTES.replace(b"AA== 0\n", b"AA== 0x0\n"),
        BYTES.replace(b"AA== 0\n", b"AA== 1\n"),
        BYTES.replace(b"AA== 0\n", b"AA==\t0\n"),
        BYTES.replace(b"AQ== 1\n", b"\nAQ== 2\n"),
        BYTES.replace(b"QQ== 65\n", b"QQ 65\n"),
        BYTES.replace(b"QQ== 65\n", b"QQ= 65\n"),
        BYTES.replace(b"QQ== 65\n", b"QR== 65\n"),
    ],
)
def test_malformed_rank_lines_are_internal_failures(tmp_path, content, is_internal_panic):
    with pytest.raises(BaseException) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "bad.tiktoken", content))
    assert is_internal_panic(info.value)


@pytest.mark.parametrize("content, line", [(BYTES + b" 256\n", 256), (BYTES.replace(b"QQ== 65\n", b" 65\n"), 65)])
def test_an_empty_token_is_a_malformed_line(tmp_path, capfd, is_internal_panic, content, line):
    with pytest.raises(BaseException) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "empty.tiktoken", content))
    assert is_internal_panic(info.value)
    message = f'malformed rank file line {line} (0-based): empty token before the rank in " {line}"'
    assert message in info.value.args[0]
    assert message in capfd.readouterr().err


def with_line(content, index, token):
    """content with line `index` (0-based, no blank line before it) given `token`'s base64."""
    lines = content.split(b"\n")
    lines[index] = base64.b64encode(token) + b" %d" % index
    return b"\n".join(lines)


AB = b"YWI= 256\nYWJj 257\n"  # "ab", "abc"

# (rank file, the line that lists a token again, the blank lines before it,
# the line that lists it first, the token). The first line that repeats an
# earlier one is named, whichever comes first.
REPEATED_TOKENS = {
    "one-byte line": (with_line(BYTES, 0xC0, b"\xa6"), 0xC0, 0, 0xA6, b"\xa6"),
    "longer token": (BYTES + AB + b"YWJj 258\n", 258, 0, 257, b"abc"),
    "longer token at once": (BYTES + b"YWI= 256\nYWI= 257\n", 257, 0, 256, b"ab"),
    "longer token before a one-byte line": (BYTES + AB + b"YWI= 258\nwA== 259\n", 258, 0, 256, b"ab"),
    "one-byte line before a longer token": (with_line(BYTES + AB + b"YWI= 258\n", 0x41, b"\x40"), 0x41, 0, 0x40, b"@"),
    "after blank lines": (BYTES.replace(b"AQ== 1\n", b"\nAQ== 1\n") + AB + b"\nYWI= 258\n", 258, 2, 256, b"ab"),
}


@pytest.mark.parametrize("case", REPEATED_TOKENS)
def test_a_token_listed_twice_is_a_malformed_line(tmp_path, capfd, is_internal_panic, case):
    content, again, blank, first, token = REPEATED_TOKENS[case]
    with pytest.raises(BaseException) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "twice.tiktoken", content))
    assert is_internal_panic(info.value)
    counted = f", not counting {blank} blank lines" if blank else ""
    message = (f"malformed rank file line {again} (0-based{counted}): token "
               f'"{base64.b64encode(token).decode()}" repeats the token of line {first}')
    assert message in info.value.args[0]
    assert message in capfd.readouterr().err


@pytest.mark.parametrize("again, first", [(124, 99), (5000, 3000)])
def test_a_real_rank_file_with_a_token_listed_twice(data, read_ranks, tmp_path, is_internal_panic, again, first):
    """r50k with the line of byte 0xC0 given byte 0xA6's token (which loaded, and
    encoded 0xC0 as 0xA6), or a longer token given an earlier one's."""
    tokens = read_ranks(data("tokenizers", "r50k_base.tiktoken"))
    assert (tokens[124], tokens[99]) == (b"\xc0", b"\xa6")
    content = with_line(data("tokenizers", "r50k_base.tiktoken").read_bytes(), again, tokens[first])
    with pytest.raises(BaseException) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "twice.tiktoken", content))
    assert is_internal_panic(info.value)
    assert (f'malformed rank file line {again} (0-based): token "{base64.b64encode(tokens[first]).decode()}" '
            f"repeats the token of line {first}") in info.value.args[0]


def test_blank_and_empty_token_lines_as_tiktoken_reads_them(tmp_path, oracle):
    load_tiktoken_bpe = oracle("tiktoken.load").load_tiktoken_bpe
    for i, content in enumerate(BLANK_LINE_VARIANTS):
        path = write(tmp_path, f"blank{i}.tiktoken", content)
        ranks = load_tiktoken_bpe(str(path))
        assert BPETokenizer.from_tiktoken(path).vocab == {rank: token for token, rank in ranks.items()} | {256: EOT}
    with pytest.raises(ValueError):
        load_tiktoken_bpe(str(write(tmp_path, "empty.tiktoken", BYTES + b" 256\n")))


def test_unreadable_rank_files(tmp_path, location_ok):
    missing = tmp_path / "missing.tiktoken"
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_tiktoken(missing)
    assert location_ok(info.value.args[0]) == (
        f"Failed to read {missing}\n\nCaused by:\n    No such file or directory (os error 2)")
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_tiktoken(tmp_path)
    assert location_ok(info.value.args[0]).startswith(f"Failed to read {tmp_path}\n\nCaused by:\n    ")
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "latin1.tiktoken", b"\xff\xfe 0\n"))
    assert location_ok(info.value.args[0]) == "stream did not contain valid UTF-8"


# Root reads any file: where a test needs file permissions to count, a process
# run as root first drops to this user and group, nobody's (no entry in the
# password file is needed).
UNPRIVILEGED_ID = 65534


def run_unprivileged(work, *args):
    """What work(*args) returns, run in a forked child that has dropped to an
    unprivileged user first when this process is root (the result comes back
    pickled through a pipe). Skips (fails under CI) when the process is root but
    may not change its user."""
    readable, writable = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(readable)
            signal.alarm(120)  # a hung child ends instead of hanging the run
            try:
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(UNPRIVILEGED_ID)
                    os.setuid(UNPRIVILEGED_ID)
            except OSError as exc:
                result = ("cannot drop privileges", str(exc))
            else:
                result = ("done", work(*args))
            with os.fdopen(writable, "wb") as out:
                pickle.dump(result, out)
            status = 0
        finally:
            os._exit(status)
    os.close(writable)
    with os.fdopen(readable, "rb") as got:
        raw = got.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0 and raw, f"the unprivileged child failed (wait status {status})"
    kind, value = pickle.loads(raw)
    if kind == "cannot drop privileges":
        message = f"this process runs as root and cannot drop to user {UNPRIVILEGED_ID}: {value}"
        if os.environ.get("CI") == "true":
            pytest.fail(message)  # under CI a skip would let the run pass without the check
        pytest.skip(message)
    return value


def load_each(paths):
    """(exception type name or "loaded", message or vocab_size) of from_tiktoken on each path."""
    out = []
    for path in paths:
        try:
            out.append(("loaded", BPETokenizer.from_tiktoken(path).vocab_size))
        except BaseException as exc:
            out.append((type(exc).__name__, exc.args[0] if exc.args else None))
    return out


def test_permission_denied(location_ok):
    # A folder everyone may enter (a pytest tmp_path lies under a folder only
    # its owner may), holding the same rank file readable and unreadable: only
    # the file's own permission keeps the second one closed.
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        readable = write(pathlib.Path(folder), "open.tiktoken", BYTES)
        readable.chmod(0o644)
        secret = write(pathlib.Path(folder), "secret.tiktoken", BYTES)
        secret.chmod(0)
        opened, refused = run_unprivileged(load_each, [str(readable), str(secret)])
    assert opened == ("loaded", 257)
    assert refused[0] == "RuntimeError"
    assert location_ok(refused[1]) == f"Failed to read {secret}\n\nCaused by:\n    Permission denied (os error 13)"


def test_vocabulary_without_a_byte(tmp_path, location_ok):
    content = b"".join(base64.b64encode(bytes([b])) + b" %d\n" % i
                       for i, b in enumerate(b for b in range(256) if b not in (0x0A, 0x80)))
    with pytest.raises(RuntimeError) as info:
        BPETokenizer.from_tiktoken(write(tmp_path, "gap.tiktoken", content))
    assert location_ok(info.value.args[0]) == "Byte remapping failed: no single-byte vocab entry for byte 0x0a"
    with pytest.raises(RuntimeError, match="byte 0x00"):
        BPETokenizer.from_tiktoken(write(tmp_path, "empty.tiktoken", b""))


def test_path_arguments(r50k_path):
    assert repr(BPETokenizer.from_tiktoken(str(r50k_path))) == repr(BPETokenizer.from_tiktoken(pathlib.Path(r50k_path)))
    assert repr(BPETokenizer.from_tiktoken(path=str(r50k_path))).startswith("Tokenizer { vocab_size: 50257")
    with pytest.raises(TypeError) as info:
        BPETokenizer.from_tiktoken(os.fsencode(r50k_path))
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(TypeError) as info:
        BPETokenizer.from_tiktoken(5)
    with pytest.raises(TypeError) as info:
        BPETokenizer.from_tiktoken()
    assert str(info.value) == "BPETokenizer.from_tiktoken() missing 1 required positional argument: 'path'"


def test_undecodable_path_round_trips(tmp_path, r50k_path):
    odd = os.fsdecode(b"\xffrank.tiktoken")
    target = tmp_path / odd
    shutil.copy(r50k_path, target)
    assert BPETokenizer.from_tiktoken(str(target)).vocab_size == 50257


@pytest.fixture
def fake_home(tmp_path, r50k_path, monkeypatch):
    home = tmp_path / "home"
    (home / "data" / "tokenizers").mkdir(parents=True)
    shutil.copy(r50k_path, home / "data" / "tokenizers" / "r50k_base.tiktoken")
    return home


def test_default_tokenizer_honours_userprofile(fake_home, monkeypatch, tmp_path):
    monkeypatch.setenv("USERPROFILE", str(fake_home))
    monkeypatch.setenv("HOME", str(tmp_path / "nowhere"))
    assert BPETokenizer().vocab_size == 50257
    # An empty USERPROFILE falls back to HOME.
    monkeypatch.setenv("USERPROFILE", "")
    monkeypatch.setenv("HOME", str(fake_home))
    assert BPETokenizer().vocab_size == 50257
    monkeypatch.setenv("HOME", str(tmp_path / "nowhere"))
    with pytest.raises(RuntimeError, match="^Failed to read .*nowhere/data/tokenizers/r50k_base.tiktoken"):
        BPETokenizer()
    with pytest.raises(TypeError) as info:
        BPETokenizer(1)
    assert str(info.value) == "BPETokenizer.__new__() takes 0 positional arguments but 1 was given"
