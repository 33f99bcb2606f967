"""train_bpe: merge for merge the same as HuggingFace's BpeTrainer on the
corpus, and as a brute-force trainer written here on small and random
corpora under every tie-break rule; special tokens that repeat a byte, each
other or a merge's token, one id per byte string; where the rules part; the
same on every thread count and in a forked child; its argument and input
errors in their order; its console output."""
import os
import pathlib
import random
import re
import subprocess
import sys
import textwrap
from collections import Counter

import pytest

import quorvex_rs

SEP = b"<|endoftext|>"
RULES = ["huggingface", "raw_token_ids", "assembled_bytes"]


# ---- the brute-force trainer ------------------------------------------------------

def hf_byte_order():
    printable = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    codes, n = {}, 0
    for b in range(256):
        if b in printable:
            codes[b] = b
        else:
            codes[b] = 256 + n
            n += 1
    ranked = sorted(range(256), key=codes.__getitem__)
    return {b: i for i, b in enumerate(ranked)}


HF_ORDER = hf_byte_order()


def initial_tokens(specials):
    """The bytes, then each special token once unless it is one byte; and
    the huggingface key of each of these ids: the id BpeTrainer gives the
    token (the special tokens first, each once, then the other bytes by
    rank)."""
    vocab = [bytes([b]) for b in range(256)]
    ids = {t: i for i, t in enumerate(vocab)}
    for s in specials:
        if s.encode() not in ids:
            ids[s.encode()] = len(vocab)
            vocab.append(s.encode())
    first = list(dict.fromkeys(ids[s.encode()] for s in specials))
    rest = sorted((b for b in range(256) if b not in first), key=HF_ORDER.__getitem__)
    return vocab, {i: k for k, i in enumerate(first + rest)}


def rule_key(rule, vocab, hf_keys, pair):
    left, right = pair
    if rule == "huggingface":
        return (hf_keys.get(left, left), hf_keys.get(right, right))
    if rule == "raw_token_ids":
        return pair
    return (vocab[left], vocab[right])


def merge_word(ids, left, right, new):
    out, i = [], 0
    while i < len(ids):
        if i + 1 < len(ids) and ids[i] == left and ids[i + 1] == right:
            out.append(new)
            i += 2
        else:
            out.append(ids[i])
            i += 1
    return out


def brute_force(text, vocab_size, specials, rule="huggingface", sep=SEP):
    """Recount every pair each round, take the highest count above 0, break
    ties by the rule's key then by (left, right), merge left to right into
    the id of the merged bytes, a new one when they are new."""
    docs = [d for d in (text.split(sep) if sep else [text]) if d]
    counts = Counter(p for d in docs for p in quorvex_rs.pretokenizer(d))
    words = [(list(w), c) for w, c in counts.items()]
    vocab, hf_keys = initial_tokens(specials)
    ids = {t: i for i, t in enumerate(vocab)}
    merges = []
    while len(vocab) < vocab_size:
        pairs = Counter()
        for w, c in words:
            for pair in zip(w, w[1:]):
                pairs[pair] += c
        if not pairs:
            break
        best = max(pairs.values())
        winner = min((p for p, c in pairs.items() if c == best),
                     key=lambda p: (rule_key(rule, vocab, hf_keys, p), p))
        left, right = winner
        merges.append((vocab[left], vocab[right]))
        token = vocab[left] + vocab[right]
        if token not in ids:
            ids[token] = len(vocab)
            vocab.append(token)
        words = [(merge_word(w, left, right, ids[token]), c) for w, c in words]
    return {i: t for i, t in enumerate(vocab)}, merges


def check_result(result, specials):
    """Ids 0 up, each byte string once: the bytes, the special tokens as
    initial_tokens gives them, then the merged bytes each time a merge makes
    new ones."""
    vocab, merges = result
    assert type(vocab) is dict and type(merges) is list
    assert list(vocab) == list(range(len(vocab)))
    assert all(type(a) is bytes and type(b) is bytes for a, b in merges)
    assert len(set(vocab.values())) == len(vocab)
    initial, _ = initial_tokens(specials)
    made = list(dict.fromkeys(a + b for a, b in merges if a + b not in initial))
    assert list(vocab.values()) == initial + made
    # A merge never spells what an earlier one spelled: the bytes of a pair
    # side by side in a word become, alone, that pair after as many merges.
    assert len({a + b for a, b in merges}) == len(merges)


def train(*args, **kwargs):
    result = quorvex_rs.train_bpe(*args, **kwargs)
    specials = kwargs.get("special_tokens", args[2] if len(args) > 2 else [])
    check_result(result, specials)
    return result


# ---- agreement with HuggingFace ---------------------------------------------------

def byte_chars():
    """HuggingFace's byte-level alphabet: the character of each byte."""
    printable = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    chars, n = {}, 0
    for b in range(256):
        if b in printable:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return chars


def hf_train(docs, vocab_size, specials):
    """BpeTrainer's (merges as byte pairs, vocab: token text -> id)."""
    import json
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True)
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, special_tokens=specials,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(docs, trainer)
    model = json.loads(tok.to_str())["model"]
    to_byte = {c: b for b, c in byte_chars().items()}
    merges = [tuple(bytes(to_byte[ch] for ch in part) for part in (m.split(" ") if isinstance(m, str) else m))
              for m in model["merges"]]
    return merges, model["vocab"]


def check_equals_huggingface(ours, theirs, specials):
    """Merge for merge, and every token at the id BpeTrainer gives it (its
    huggingface key)."""
    (vocab, merges), (hf_merges, hf_vocab) = ours, theirs
    assert merges == hf_merges
    _, hf_keys = initial_tokens(specials)
    chars = byte_chars()
    # A special token made of the characters ! to ~ is its own byte-level text.
    assert all(0x21 <= ord(ch) <= 0x7E for s in specials for ch in s)
    assert hf_vocab == {"".join(chars[b] for b in t): hf_keys.get(i, i) for i, t in vocab.items()}


@pytest.mark.parametrize("vocab_size, specials", [
    (2000, ["<s>", "the", "e", "<s>", "ing", ""]),  # a byte, a repeat, merges' tokens, the empty one
    (20000, ["<s>", "</s>", "<pad>"]),
])
def test_merges_equal_huggingface(oracle, corpus_docs, vocab_size, specials):
    oracle("tokenizers")
    docs = [p.decode() for d in corpus_docs(400_000) for p in d.split(b"\n\n") if p.strip()]
    ours = train(SEP.join(d.encode() for d in docs), vocab_size, specials)
    check_equals_huggingface(ours, hf_train(docs, vocab_size, specials), specials)


# Special tokens that repeat a byte, each other or what a merge spells; each
# case with ties that the special tokens' places decide.
SPECIAL_CASES = [
    (b"a a a ab ab", ["a"]),
    (b"zq zq ab ab", ["z"]),  # z keys first: (z, q) before (a, b)
    (b"ab ab xy xy", ["<s>", "<s>", "x"]),
    (b"hello he hello hello he<|endoftext|>help", ["he", "hello"]),
    (b"hello he hello hello he<|endoftext|>help", ["hello", "he", "he", "<s>", "h"]),
    (b"abab abab cd cd", ["abab", "ab", "", "ab", ""]),
    (b"aaa aaa aa", ["aaa", "aa"]),
]


SPECIAL_VOCAB_SIZES = (0, 257, 258, 259, 260, 262, 300)


@pytest.mark.parametrize("text, specials", SPECIAL_CASES, ids=range(len(SPECIAL_CASES)))
def test_special_tokens_agree_with_huggingface(oracle, text, specials):
    oracle("tokenizers")
    docs = [d.decode() for d in text.split(SEP)]
    for vocab_size in SPECIAL_VOCAB_SIZES:
        check_equals_huggingface(train(text, vocab_size, specials), hf_train(docs, vocab_size, specials), specials)


@pytest.mark.parametrize("text, specials", SPECIAL_CASES, ids=range(len(SPECIAL_CASES)))
def test_special_tokens_agree_with_brute_force(text, specials):
    for vocab_size in SPECIAL_VOCAB_SIZES:
        assert train(text, vocab_size, specials) == brute_force(text, vocab_size, specials), vocab_size


def test_special_tokens_are_their_bytes():
    # Special tokens of other characters than ! to ~ too: one id per byte
    # string, wherever it comes from (a byte, a special token, a merge).
    specials = [" ", "\x00", "<s>", "é", "Ġ", "<s>", "", "ÿ", " "]
    vocab, merges = train("é é é".encode(), 300, specials)
    assert vocab == {**{b: bytes([b]) for b in range(256)},
                     256: b"<s>", 257: "é".encode(), 258: "Ġ".encode(), 259: b"", 260: "ÿ".encode(),
                     261: " é".encode()}
    assert merges == [(b"\xc3", b"\xa9"), (b" ", "é".encode())]


# ---- the brute-force trainer on small corpora ----------------------------------------

SMALL = [
    (b"ab a", []),
    (b"abc<|endoftext|>xy<|endoftext|>ab", []),
    (b"aaa", []),
    (b"aaaa aaaa aaa aa a", []),
    (b"ab ab ba ba ab ba", ["<s>"]),
    (b" a a ab ab xy xy abc xyz", ["a", "a", ""]),
    (b"\x00\x01\x00\x01 \xff\xfe\xff\xfe", []),
    (b"the then there theory thermal<|endoftext|>the them", ["<|endoftext|>"]),
    (b"abababab bababa abab", []),
    (b"", ["x"]),
    (b"x" * 300, []),
]


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("text, specials", SMALL, ids=range(len(SMALL)))
def test_small_corpora_agree_with_brute_force(rule, text, specials):
    for vocab_size in (0, 256, 258, 260, 270, 300, 400):
        assert train(text, vocab_size, specials, rule) == brute_force(text, vocab_size, specials, rule)


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("seed", range(5))
def test_random_corpora_agree_with_brute_force(rule, seed):
    rng = random.Random(seed)
    alphabet = [b"a", b"b", b"c", b" ", b"ab", b"\n", b"\xc3\xa9", b"\xe4\xb8\xad", b"\x80", b"1", b"'s", SEP]
    text = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(50, 400)))
    specials = ["<s>"] if seed % 2 else []
    vocab_size = rng.randrange(256, 330)
    assert train(text, vocab_size, specials, rule) == brute_force(text, vocab_size, specials, rule)


# ---- the tie-break rules ----------------------------------------------------------------

@pytest.mark.parametrize("rule", RULES)
def test_rules_break_ties_on_a_space_and_on_a_merged_token(rule):
    # (space, a) and (a, b) once each: the space ranks after every letter for
    # huggingface, before them by id and by bytes.
    first = (b"a", b"b") if rule == "huggingface" else (b" ", b"a")
    assert train(b"ab a", 257, [], rule)[1] == [first]
    vocab, merges = train(b"abc<|endoftext|>xy<|endoftext|>ab", 258, [], rule)
    # ab occurs twice; then bc and xy once each: the rules differ on them.
    assert merges[0] == (b"a", b"b")
    second = {"huggingface": (b"x", b"y"), "raw_token_ids": (b"x", b"y"), "assembled_bytes": (b"ab", b"c")}[rule]
    assert merges[1] == second
    assert vocab[257] == b"".join(second)


def test_pairs_merged_away_are_not_merged_again():
    # (a, a) loses its overlapping occurrence; it is never merged again, so
    # no token is added that no word holds.
    vocab, merges = train(b"aaa", 259, [])
    assert merges == [(b"a", b"a"), (b"aa", b"a")]
    assert len(vocab) == 258


def test_the_same_on_every_thread_count(hooks, corpus_docs):
    text = SEP.join(corpus_docs(60_000))
    for rule in RULES:
        results = [hooks.in_arena(threads, lambda: hooks.train_bpe(text, 1500, ["<s>"], rule))
                   for threads in (1, 8)]
        assert results[0] == results[1]
        assert results[0] == quorvex_rs.train_bpe(text, 1500, ["<s>"], rule)


# ---- inputs and results ----------------------------------------------------------------

def test_empty_inputs_train_nothing(tmp_path):
    for specials in ([], ["<s>", "<s>", "a"]):
        vocab, merges = train(b"", 1000, specials)
        assert merges == [] and list(vocab.values()) == initial_tokens(specials)[0]
        empty = tmp_path / "empty.txt"
        empty.write_bytes(b"")
        assert quorvex_rs.train_bpe(str(empty), 1000, specials) == (vocab, merges)


def test_vocab_size_below_the_base():
    vocab, merges = train(b"abab abab", 10, ["<s>"])
    assert len(vocab) == 257 and merges == []


def test_dict_is_in_id_order():
    vocab, _ = train(b"hello hello world", 270, [])
    assert list(vocab.keys()) == list(range(len(vocab)))
    assert all(type(k) is int and type(v) is bytes for k, v in vocab.items())


def test_bytes_spelling_a_path_are_text(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_bytes(b"zz zz zz")
    assert train(str(path).encode(), 257, [])[1] != train(str(path), 257, [])[1]
    assert train(str(path), 257, [])[1] == [(b"z", b"z")]


def test_paths(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_bytes(b"one two<|endoftext|>two three")
    expected = quorvex_rs.train_bpe(path.read_bytes(), 270, [], separator=b"\n")
    assert quorvex_rs.train_bpe(path, 270, [], separator=b"\n") == expected
    assert quorvex_rs.train_bpe(str(path), 270, [], separator=b"\n") == expected

    class PathLike:
        def __fspath__(self):
            return str(path)
    assert quorvex_rs.train_bpe(PathLike(), 270, [], separator=b"\n") == expected

    class BytesPath:
        def __fspath__(self):
            return os.fsencode(path)
    with pytest.raises(TypeError, match="^in_data must be bytes, a path, or a FileSource$"):
        quorvex_rs.train_bpe(BytesPath(), 270, [])
    # A name that is not valid UTF-8 is reached as os.fsencode reaches it.
    odd = tmp_path / os.fsdecode(b"odd\xff.txt")
    odd.write_bytes(path.read_bytes())
    assert quorvex_rs.train_bpe(str(odd), 270, [], separator=b"\n") == expected


def test_a_pipe_is_read_to_its_end(tmp_path):
    script = textwrap.dedent("""
        import sys, quorvex_rs
        print(quorvex_rs.train_bpe("/dev/stdin", 258, [])[1])
    """)
    result = subprocess.run([sys.executable, "-c", script], input=b"qq qq qq rr", capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[-1] == repr(brute_force(b"qq qq qq rr", 258, [])[1])


# A pipe that a thread of the same process writes: the writer needs the
# interpreter lock to go on once the pipe is full (64 KiB), so the read
# must let the lock go. Each form trains on the same 240 KB as from a file.
PIPE_FROM_A_THREAD = """
import json, os, sys, threading, quorvex_rs
form, tmp = sys.argv[1:]
words = [b"low", b"lower", b"lowest", b"newer", b"newest", b"wider", b"<|endoftext|>"]
text = b" ".join(words[(i * 7919) % 13 % len(words)] for i in range(40_000))[:240_000]
if form == "jsonl":
    text = b"".join(json.dumps({"text": text[i:i + 200].decode()}).encode() + b"\\n" for i in range(0, len(text), 200))
assert len(text) >= 240_000
regular = os.path.join(tmp, "regular")
with open(regular, "wb") as f:
    f.write(text)
read_end, write_end = os.pipe()
def write():
    with os.fdopen(write_end, "wb") as f:
        for i in range(0, len(text), 4096):
            f.write(text[i:i + 4096])
            f.flush()
writer = threading.Thread(target=write)
writer.start()
sources = {"path": lambda p: p, "text": lambda p: quorvex_rs.TextFileSource([p]),
           "jsonl": lambda p: quorvex_rs.JsonlFileSource([p])}
got = quorvex_rs.train_bpe(sources[form](f"/dev/fd/{read_end}"), 300, [])
writer.join()
print("same", got == quorvex_rs.train_bpe(sources[form](regular), 300, []), len(got[1]), flush=True)
"""


@pytest.mark.parametrize("form", ["path", "text", "jsonl"])
def test_a_pipe_written_by_a_thread_of_the_same_process(tmp_path, form):
    result = subprocess.run([sys.executable, "-c", PIPE_FROM_A_THREAD, form, str(tmp_path)], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stderr[-3000:]
    same, merges = result.stdout.splitlines()[-1].split()[1:]
    assert same == "True" and int(merges) >= 10


@pytest.mark.parametrize("name, refused", [
    ("x.parquet", True), ("dir/a.b.parquet", True), ("x.parquet/", True), ("..parquet", True),
    (".parquet", False), ("x.PARQUET", False), ("x.parquet.txt", False), ("parquet", False),
])
def test_parquet_paths(tmp_path, name, refused):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if refused:
        with pytest.raises(RuntimeError) as info:
            quorvex_rs.train_bpe(str(tmp_path / name), 300, [])
        assert str(info.value) == "The 'parquet' feature is not enabled in this build, cannot read parquet files"
        assert info.value.args == ("The 'parquet' feature is not enabled in this build, cannot read parquet files",)
    else:
        path.write_bytes(b"pp pp")
        assert train(str(path), 257, [])[1] == [(b"p", b"p")]


def test_file_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        quorvex_rs.train_bpe("hello", 300, [])
    assert type(info.value) is FileNotFoundError or type(info.value) is OSError
    assert info.value.args == ("Failed to open file hello: No such file or directory (os error 2)",)
    with pytest.raises(OSError) as info:
        quorvex_rs.train_bpe(str(tmp_path), 300, [])
    assert str(info.value) == f"Failed to open file {tmp_path}: Is a directory (os error 21)"
    with pytest.raises(OSError) as info:
        quorvex_rs.train_bpe(os.fsdecode(b"missing\xff"), 300, [])
    assert str(info.value) == "Failed to open file missing\ufffd: No such file or directory (os error 2)"


BIG = 2 ** 40


@pytest.mark.parametrize("args, kwargs, kind, message, note", [
    ((b"",), {}, TypeError, "train_bpe() missing 2 required positional arguments: 'vocab_size' and 'special_tokens'",
     None),
    ((b"", 1, [], "huggingface", None, 5), {}, TypeError,
     "train_bpe() takes from 3 to 5 positional arguments but 6 were given", None),
    ((b"", 1, []), {"tie": "x"}, TypeError, "train_bpe() got an unexpected keyword argument 'tie'", None),
    ((b"", -1, []), {}, OverflowError, None, "vocab_size"),
    ((b"", 2 ** 64, []), {}, OverflowError, None, "vocab_size"),
    ((b"", "5", []), {}, TypeError, None, "vocab_size"),
    ((b"", 5, "abc"), {}, TypeError, "Can't extract `str` to `Vec`", "special_tokens"),
    ((b"", 5, 7), {}, TypeError, "'int' object is not an instance of 'Sequence'", "special_tokens"),
    ((b"", 5, None), {}, TypeError, "'None' is not an instance of 'Sequence'", "special_tokens"),
    ((b"", 5, ["a", 3]), {}, TypeError, "'int' object is not an instance of 'str'", "special_tokens"),
    ((b"", 5, ["\ud800"]), {}, UnicodeEncodeError, None, "special_tokens"),
    ((b"", 5, [], None), {}, TypeError, "'None' is not an instance of 'str'", "tie_breaking"),
    ((b"", 5, [], b"huggingface"), {}, TypeError, "'bytes' object is not an instance of 'str'", "tie_breaking"),
    ((b"", 5, [], "\udc80"), {}, UnicodeEncodeError, None, "tie_breaking"),
    ((b"", 5, [], "huggingface", "x"), {}, TypeError, "'str' object is not an instance of 'bytes'", "separator"),
    ((b"", 5, [], "huggingface", bytearray(b"x")), {}, TypeError,
     "'bytearray' object is not an instance of 'bytes'", "separator"),
    ((b"", 2 ** 32, [], "bad"), {}, OverflowError, "out of range integral type conversion attempted", "vocab_size"),
    ((b"", BIG, ["a", 3]), {}, OverflowError, "out of range integral type conversion attempted", "vocab_size"),
    # The checks after the conversions, in their order.
    ((bytearray(b""), 5, [], "bad"), {}, ValueError,
     "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"bad\"", None),
    ((b"", 5, [], "Huggingface"), {}, ValueError,
     "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"Huggingface\"", None),
    ((b"", 5, [], "huggingface "), {}, ValueError,
     "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"huggingface \"", None),
    ((b"", 5, [], 'a"b\\\n'), {}, ValueError,
     "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got \"a\\\"b\\\\\\n\"", None),
    ((bytearray(b""), 5, []), {}, TypeError, "in_data must be bytes, a path, or a FileSource", None),
    ((memoryview(b""), 5, []), {}, TypeError, "in_data must be bytes, a path, or a FileSource", None),
    ((None, 5, []), {}, TypeError, "in_data must be bytes, a path, or a FileSource", None),
    ((pathlib.PurePath("x").as_posix().encode(), 2 ** 64 - 1, []), {}, OverflowError,
     "out of range integral type conversion attempted", "vocab_size"),
])
def test_argument_errors_in_order(capfd, args, kwargs, kind, message, note):
    capfd.readouterr()
    with pytest.raises(kind) as info:
        quorvex_rs.train_bpe(*args, **kwargs)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert capfd.readouterr() == ("", "")


def test_the_largest_vocab_size_is_accepted():
    vocab, merges = train(b"ab ab", 2 ** 32 - 1, [])
    assert merges == [(b"a", b"b"), (b" ", b"ab")]


def test_keywords_signature_and_place():
    assert quorvex_rs.train_bpe(in_data=b"ab", vocab_size=257, special_tokens=(), tie_breaking="raw_token_ids",
                                separator=None)[1] == [(b"a", b"b")]
    assert quorvex_rs.train_bpe.__text_signature__ == (
        '(in_data, vocab_size, special_tokens, tie_breaking="huggingface", separator=None)')
    assert quorvex_rs.train_bpe.__doc__ is None
    assert quorvex_rs.__all__[:2] == ["SpecialTokenFound", "train_bpe"]


# ---- console ---------------------------------------------------------------------------

def test_console_lines(capfd):
    capfd.readouterr()
    text = b"lorem ipsum dolor<|endoftext|>ipsum lorem sit"
    train(text, 300, [])
    out, err = capfd.readouterr()
    assert out == f"{len(quorvex_rs.pretokenized_counts(text))} unique words\nStarting merges\n"
    lines = err.split("\n")
    assert lines[0].startswith("Using ") and lines[1].startswith("Pretokenization took ")
    assert lines[2:] == [""], "no progress bar where standard error is not a terminal"
    capfd.readouterr()
    train(b"", 300, [])
    assert capfd.readouterr().out == "0 unique words\nStarting merges\n"


def test_progress_bar_on_a_terminal():
    pty = pytest.importorskip("pty")
    script = textwrap.dedent("""
        import os, sys, quorvex_rs
        # Standard error is the terminal; standard output a pipe.
        quorvex_rs.train_bpe(b"a b c d e f g ab ab ab cd cd ef" * 50, 300, [])
    """)
    main, child = pty.openpty()
    process = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=child)
    os.close(child)
    received = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    process.wait(timeout=60)
    os.close(main)
    assert process.returncode == 0
    text = received.decode()
    assert re.search(r"\[\d\d:\d\d:\d\d\] \[[=> ]*\] 300/300 \(0s\)", text), text
    last = text.replace("\r\n", "\n").rstrip("\n").split("\r")[-1]
    assert "300/300" in last


def test_a_forked_child_trains_on_its_own_thread():
    script = textwrap.dedent("""
        import os, quorvex_rs
        text = b"alpha beta gamma<|endoftext|>beta gamma delta " * 300
        expected = quorvex_rs.train_bpe(text, 400, ["<s>"])  # the parent makes the pool
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(w, 2)
            code = 0 if quorvex_rs.train_bpe(text, 400, ["<s>"]) == expected else 3
            os._exit(code)
        os.close(w)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), repr(os.read(r, 1000).decode()))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    code, err = result.stdout.strip().split("\n")[-1].split(" ", 1)
    assert code == "0"
    assert eval(err).startswith("Using 1 threads for pretokenization\n")


FORKED_TRAINING = """
import gzip, json, multiprocessing, os, random, sys, time, quorvex_rs
tmp = sys.argv[1]
rng = random.Random(7)
# Tens of thousands of distinct words: the parent builds the words and their
# pair table in slices on the pool, and its merges rewrite word sets large
# enough for the merge team; the files are mapped, or read as streams.
words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randrange(2, 9))) for _ in range(200_000)]
docs = [" ".join(words[i:i + 50]) for i in range(0, len(words), 50)]
text = "<|endoftext|>".join(docs).encode()

def write(name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path

jsonl = "".join(json.dumps({"text": d}) + "\\n" for d in docs).encode()
plain, packed = write("c.txt", text), write("c.txt.gz", gzip.compress(text))
lines, packed_lines = write("c.jsonl", jsonl), write("c.jsonl.gz", gzip.compress(jsonl))
halves = [write("a.txt", text[:len(text) // 2]), write("b.txt", text[len(text) // 2:])]
INPUTS = {
    "bytes": lambda: text,
    "path": lambda: plain,
    "gzip path": lambda: packed,
    "text source": lambda: quorvex_rs.TextFileSource([plain, packed] + halves, separator=b"<|endoftext|>"),
    "jsonl source": lambda: quorvex_rs.JsonlFileSource([lines, packed_lines], "text"),
    "counts": lambda: None,
}

def outcome(name):
    try:
        if name == "counts":
            return sorted(quorvex_rs.pretokenized_counts(text))
        return quorvex_rs.train_bpe(INPUTS[name](), 600, ["<s>"])
    except Exception as error:
        return repr(error)

expected = {name: outcome(name) for name in INPUTS}  # the parent starts the pool
assert all(not isinstance(e, str) for e in expected.values()), expected

def verdicts(results):
    return {name: True if got == expected[name] else got for name, got in zip(INPUTS, results)}

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, repr(verdicts([outcome(name) for name in INPUTS])).encode())
    os._exit(0)
os.close(w)
deadline = time.monotonic() + 100
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        break
    time.sleep(0.05)
print("fork", os.read(r, 1 << 20).decode() or "hang")
with multiprocessing.get_context("fork").Pool(2) as pool:
    print("pool", repr(verdicts(pool.map_async(outcome, list(INPUTS)).get(timeout=100))))
"""


def test_a_forked_child_trains_every_input_on_its_own_thread(tmp_path):
    # After the parent's calls have started the pool, a forked child, and the
    # workers of a fork multiprocessing pool, train and count on the calling
    # thread, on every kind of input, with the parent's results.
    result = subprocess.run([sys.executable, "-c", FORKED_TRAINING, str(tmp_path)], capture_output=True, text=True,
                            timeout=240)
    assert result.returncode == 0, result.stderr[-3000:]
    reports = dict(line.split(" ", 1) for line in result.stdout.splitlines() if line.startswith(("fork ", "pool ")))
    everything = {name: True for name in ["bytes", "path", "gzip path", "text source", "jsonl source", "counts"]}
    assert reports["fork"] == repr(everything)
    assert reports["pool"] == repr(everything)


REFUSED_POOL = """
import os, resource, sys, quorvex_rs
tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
text = b"alpha beta gamma<|endoftext|>beta gamma delta " * 30
calls = {
    "train_bpe": lambda: quorvex_rs.train_bpe(text, 300, []),
    "pretokenized_counts": lambda: quorvex_rs.pretokenized_counts(text),
    "encode_batch_list": lambda: tok.encode_batch_list(["alpha beta"] * 10),
}
# Each of the pool's 64 threads wants 68 MiB of address space that a margin of
# 100 MiB does not hold: the pool cannot start, and every call says so.
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 100 * 2**20, resource.RLIM_INFINITY))
for name, call in calls.items():
    try:
        call()
        print(name, "ok")
    except RuntimeError as error:
        print(name, str(error))
"""


def test_a_pool_that_cannot_start_names_no_argument_the_call_lacks(data):
    # train_bpe and pretokenized_counts have no `parallel` argument: their
    # message names none; the batch methods' message names theirs.
    env = dict(os.environ, QUORVEX_NUM_THREADS="64")
    result = subprocess.run([sys.executable, "-c", REFUSED_POOL, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    refusal = "the thread pool could not start its 64 threads (Cannot allocate memory)"
    assert result.stdout.splitlines() == [f"train_bpe {refusal}", f"pretokenized_counts {refusal}",
                                          f"encode_batch_list {refusal}; pass parallel=False"]
