"""Document encoding with the byte-level Tokenizer (encode_into and the cache
paths), through the test module (and the whole corpus files through
BPETokenizer too), against tiktoken on the same ranks with the r50k split
pattern.

For the real r50k, cl100k and o200k rank files, the merges derived from the
ranks give tiktoken's ids, so any difference points at the pretokenizer, the
caches or the encoder."""
import functools
import json
import random
import sys
import unicodedata

import numpy as np
import pytest

from quorvex_rs import BPETokenizer

RANK_FILES = ["r50k_base", "cl100k_base", "o200k_base"]
EOT = "<|endoftext|>"
PATHS = ["scalar", "avx2", "avx512"]
HASHES = ["crc", "mul"]


class Vocab:
    def __init__(self, hooks, data, name, reference):
        self.hooks = hooks
        self.path = str(data("tokenizers", f"{name}.tiktoken"))
        self.reference = reference
        self.n = reference.eot_token
        self.template = hooks.tok_from_rank_file(self.path)
        self.tokens = hooks.tok_vocab(self.template)

    def fresh(self):
        """A tokenizer whose caches hold only what loading put there."""
        return self.hooks.tok_fork(self.template, 0)

    @functools.cached_property
    def loaded(self):
        """The rank file loaded through the Python class: one object per rank file."""
        return BPETokenizer.from_tiktoken(self.path)

    def expected(self, text):
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        return self.reference.encode(text, allowed_special="all")

    def expected_bytes(self, data):
        """Any bytes: our r50k pretokens (scalar rules), each merged by tiktoken."""
        out = []
        for piece in self.hooks.r50k_pieces(data, "scalar", False):
            out.extend(self.reference._encode_single_piece(piece))
        return out

    def decode(self, ids):
        return b"".join(self.tokens[i] for i in ids)


@pytest.fixture(scope="module")
def vocabs(hooks, data, r50k_split_encoding):
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = Vocab(hooks, data, name, r50k_split_encoding(name))
        return cache[name]

    return get


@pytest.fixture(scope="module", params=RANK_FILES)
def vocab(request, vocabs):
    return vocabs(request.param)


def encode(hooks, tok, text):
    return hooks.tok_encode(tok, text).tolist()


def corpus_files(data):
    root = data("corpus", "en.txt").parent
    return sorted(p.name for p in root.glob("*.txt"))


# ---------------------------------------------------------------------------
# Agreement with tiktoken


CORPUS = ["ar.txt", "code.txt", "de.txt", "emoji.txt", "en.txt", "es.txt", "fr.txt", "hi.txt", "ja.txt", "ko.txt",
          "ru.txt", "zh.txt"]


def test_corpus_list_is_complete(data):
    assert corpus_files(data) == CORPUS


def class_entry(hooks, vocab):
    """BPETokenizer.encode on the rank file's one object, warm from the files before."""
    tok = vocab.loaded

    def run(text):
        ids = tok.encode(text)
        assert ids.dtype == np.uint32
        return ids.tolist()

    return run, lambda: None


def hooks_entry(hooks, vocab):
    """The core's encode on a fresh state, and the sizes of its caches."""
    tok = vocab.fresh()

    def cache_sizes():
        info = hooks.tok_info(tok)
        return info["cache_len"], info["spill_len"], info["long_pieces"]

    return (lambda text: encode(hooks, tok, text)), cache_sizes


@pytest.mark.parametrize("entry", [class_entry, hooks_entry], ids=["BPETokenizer", "hooks"])
@pytest.mark.parametrize("name", CORPUS)
def test_corpus_files(hooks, vocab, data, name, entry):
    text = data("corpus", name).read_text(encoding="utf-8")
    expected = vocab.expected(text)
    run, cache_sizes = entry(hooks, vocab)
    assert run(text) == expected
    # Again on the same state, from bytes: everything now comes from the
    # caches, and almost nothing new is merged or cached (a piece whose probe
    # had no room before the cache last grew is cached now).
    before = cache_sizes()
    assert run(text.encode()) == expected
    if before is not None:
        after = cache_sizes()
        assert before[0] <= after[0] <= before[0] + before[0] // 10_000 + 2
        # The same holds for the map of long pieces.
        assert before[2] <= after[2] <= before[2] + before[2] // 10_000 + 2
        assert after[1] - before[1] <= 15 * (after[0] - before[0]) + 1024 * (after[2] - before[2])


def test_jsonl_documents(hooks, vocab, data):
    docs = [json.loads(line)["text"].encode() for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    tok = vocab.fresh()
    got = hooks.tok_encode_many(tok, docs)
    for doc, ids in zip(docs, got):
        assert ids.tolist() == vocab.expected(doc)


def test_documents_with_end_of_text(hooks, vocab, data):
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()[:300]]
    rng = random.Random(7)
    tok = vocab.fresh()
    for _ in range(40):
        parts = rng.sample(docs, rng.randrange(1, 6))
        text = EOT.join(parts)
        if rng.random() < 0.3:
            text = EOT + text + EOT + EOT
        assert encode(hooks, tok, text) == vocab.expected(text)


def assigned_code_points():
    return [cp for cp in range(sys.maxunicode + 1)
            if unicodedata.category(chr(cp)) not in ("Cn", "Cs")]


@pytest.fixture(scope="module")
def code_points():
    return assigned_code_points()


def test_random_text(hooks, vocab, code_points):
    rng = random.Random(31)
    common = list(" \t\n\r'aAsdtmlvre019.,!?-_") + ["'s", "'ll", "  ", "\n\n", " '", "<|endoftext|>", "<|endof"]
    tok = vocab.fresh()
    for _ in range(300):
        n = rng.randrange(0, 120)
        text = "".join(rng.choice(common) if rng.random() < 0.5 else chr(rng.choice(code_points))
                       for _ in range(n))
        assert encode(hooks, tok, text) == vocab.expected(text), ascii(text)


SCRIPT_RANGES = [(0xC0, 0x17F), (0x391, 0x3C9), (0x401, 0x451), (0x5D0, 0x5EA), (0x621, 0x64A), (0x905, 0x94D),
                 (0xE01, 0xE3A), (0x2010, 0x2027), (0x3000, 0x3011), (0x3041, 0x30FA), (0x4E00, 0x9FFF),
                 (0xAC00, 0xD7A3), (0xFF01, 0xFF5E)]


def test_runs_of_two_and_three_byte_characters(hooks, vocab):
    """Words of letters from one or two scripts at a time (two- and three-byte UTF-8), beside spaces, ASCII and
    punctuation: new pieces on a fresh state, merged from whole characters where the vocabulary allows it."""
    rng = random.Random(5)
    for round_ in range(60):
        if round_ % 20 == 0:
            tok = vocab.fresh()
        ranges = rng.sample(SCRIPT_RANGES, rng.choice([1, 2]))
        letters = [chr(rng.randrange(lo, hi + 1)) for lo, hi in ranges for _ in range(rng.randrange(3, 25))]
        others = list(" \n.,1a") + ["  ", " '"]
        for _ in range(10):
            text = "".join(rng.choice(others) if rng.random() < 0.15 else rng.choice(letters)
                           for _ in range(rng.randrange(0, 200)))
            assert encode(hooks, tok, text) == vocab.expected(text), ascii(text)


def test_random_bytes(hooks, vocab):
    rng = random.Random(17)
    tok = vocab.fresh()
    alphabet = [b" ", b"a", b"\xff", b"\xe4\xb8", b"\xad", b"'", b"s", b"\n", b"1", b"\xc3", b"\x80"]
    for i in range(300):
        if i % 2:
            data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 300)))
        else:
            data = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 200)))
        ids = encode(hooks, tok, data)
        assert vocab.decode(ids) == data
        assert ids == vocab.expected_bytes(data)


# ---------------------------------------------------------------------------
# Every chunk-driver path and hash variant


@pytest.fixture(scope="module")
def mixed_sample(data):
    parts = [data("corpus", name).read_bytes()[:40000] for name in ("en.txt", "zh.txt", "code.txt", "emoji.txt")]
    rng = random.Random(2)
    noise = bytes(rng.getrandbits(8) for _ in range(20000))
    return b"".join(parts) + noise + b"<|endoftext|>" + parts[0][:5000]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("hash_variant", HASHES)
def test_paths_and_hash_variants(hooks, vocabs, mixed_sample, path, hash_variant):
    v = vocabs("cl100k_base")
    tok = hooks.tok_from_rank_file(v.path, path, hash_variant)
    if tok is None:
        pytest.skip(f"this processor cannot run {path} with {hash_variant}")
    expected = encode(hooks, v.template, mixed_sample)
    assert encode(hooks, tok, mixed_sample) == expected
    assert encode(hooks, tok, mixed_sample) == expected
    rng = random.Random(hash(path + hash_variant) & 0xFFFF)
    for _ in range(50):
        data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 500)))
        assert encode(hooks, tok, data) == encode(hooks, v.template, data)
    # A fork keeps the variant.
    fork = hooks.tok_fork(tok, len(mixed_sample))
    assert encode(hooks, fork, mixed_sample) == expected


# ---------------------------------------------------------------------------
# Cache behaviour


def test_cache_grows_in_mid_document(hooks, vocab):
    tok = hooks.tok_from_rank_file(vocab.path)
    info = hooks.tok_info(tok)
    capacity = info["cache_capacity"]
    needed = capacity * 3 // 4 - info["cache_len"] + 1
    count = max(120000, needed + 5000)
    rng = random.Random(99)
    letters = "bcdfghjklmnpqrstvwxz"
    words = set()
    while len(words) < count:
        words.add(" " + "".join(rng.choice(letters) for _ in range(rng.randrange(7, 15))))
    text = "".join(sorted(words, key=lambda w: rng.random()))
    expected = vocab.expected(text)
    assert encode(hooks, tok, text) == expected
    after = hooks.tok_info(tok)
    assert after["cache_capacity"] == 2 * capacity
    assert after["cache_alignment_ok"]
    assert encode(hooks, tok, text) == expected


@pytest.mark.parametrize("count", [255, 256, 257, 512, 513])
def test_chunk_boundaries(hooks, vocab, count):
    tok = vocab.fresh()
    text = " a" * count
    assert len(hooks.r50k_pieces(text.encode(), "scalar", False)) == count
    assert encode(hooks, tok, text) == vocab.expected(text)
    text = "".join(f" w{i}" for i in range(count // 2)) + "!" * (count % 2)
    assert encode(hooks, tok, text) == vocab.expected(text)


def test_long_and_spilled_pieces(hooks, vocab):
    rng = random.Random(4)
    tok = vocab.fresh()
    pieces = []
    for length in (15, 16, 17, 33, 40, 100, 300):
        pieces.append("".join(rng.choice("qxzjkvw") for _ in range(length)))  # few merges: many ids
        pieces.append("".join(rng.choice("etaoinsh") for _ in range(length)))
    pieces += ["x" * 15, "x" * 16, "1" * 40, " " * 40, "\u4e2d\u6587\u5b57" * 8, "\U0001F600" * 9]
    text = " ".join(pieces)
    for t in (text, text + " " + text, text):
        assert encode(hooks, tok, t) == vocab.expected(t)
    # Each piece alone, as the whole document, twice.
    for p in pieces:
        assert encode(hooks, tok, p) == vocab.expected(p)
        assert encode(hooks, tok, p) == vocab.expected(p)


def test_piece_length_decides_the_cache(hooks, vocab):
    tok = vocab.fresh()
    p15 = b"qzxjqzxjqzxjqzx"
    p16 = p15 + b"j"
    encode(hooks, tok, p15 + b" " + p16)
    entry = hooks.tok_cache_entry(tok, p15)
    assert entry is not None and entry[0] == vocab.expected(p15)
    assert hooks.tok_long_piece_entry(tok, p15) is None
    assert hooks.tok_long_piece_entry(tok, b" " + p16) == vocab.expected(b" " + p16)
    # A short piece of five ids or more spills.
    if len(entry[0]) >= 5:
        assert entry[1] is True


def test_five_ids_spill_and_resolve_on_the_slow_path(hooks, vocab):
    tok = vocab.fresh()
    piece = next(p for p in (b"qzxjqzxjq", b"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", b"zqxjkvzqxjk")
                 if len(vocab.expected_bytes(p)) >= 5)
    text = b" ".join([piece] * 20)
    assert encode(hooks, tok, text) == vocab.expected(text)
    entry = hooks.tok_cache_entry(tok, piece)
    assert entry == (vocab.expected(piece), True)
    assert encode(hooks, tok, text) == vocab.expected(text)


def test_output_headroom_after_the_slow_path(hooks, vocab):
    tok = vocab.fresh()
    assert hooks.tok_free_after_encode(tok, b"qzxjqzxjq zzqqxxjj" + b"k" * 30) >= 1024


def test_appends_to_existing_ids(hooks, vocab):
    tok = vocab.fresh()
    text = b"Hello world, appended after the ids already there."
    ids, free = hooks.tok_encode_after_prefix(tok, text, 1000)
    assert ids.tolist() == [7] * 1000 + vocab.expected(text)


def test_spill_limit_stops_caching(hooks, vocab):
    tok = vocab.fresh()
    spilled = hooks.tok_info(tok)["spill_len"]
    hooks.tok_set(tok, spill_limit=spilled)
    text = "".join(" " + "qzxjk" * 4 for _ in range(3)) + " qzxjqzxj" + " " * 30 + "end"
    expected = vocab.expected(text)
    for _ in range(3):
        assert encode(hooks, tok, text) == expected
    info = hooks.tok_info(tok)
    assert info["spill_len"] == spilled and info["long_pieces"] == 0


# ---------------------------------------------------------------------------
# Documents and added tokens


def test_documents_edge_cases(hooks, vocab):
    tok = vocab.fresh()
    n = vocab.n
    assert encode(hooks, tok, b"") == []
    assert encode(hooks, tok, EOT) == [n]
    assert encode(hooks, tok, "a" + EOT + "b") == vocab.expected("a") + [n] + vocab.expected("b")
    assert encode(hooks, tok, EOT + EOT) == [n, n]
    assert encode(hooks, tok, "<|endoftext|") == vocab.expected("<|endoftext|")


def test_every_kind_encodes_and_round_trips(hooks, vocab, data):
    # Every pretokenizer kind is built: each cuts text into pieces whose ids
    # decode back to the text, whatever the vocabulary's own split.
    tok = vocab.fresh()
    text = data("corpus", "mixed.jsonl").read_bytes()[:20_000]
    for kind in range(8):
        hooks.tok_set(tok, fast_kind=kind)
        assert vocab.decode(encode(hooks, tok, text)) == text, kind
        assert encode(hooks, tok, b"") == []
    hooks.tok_set(tok, fast_kind=0)
    assert encode(hooks, tok, b"some text") == vocab.expected("some text")


def test_long_pieces_beside_their_parts(hooks, vocab, data):
    """Long Chinese and Japanese pieces are cut where no merge can join and
    their short parts cached: the short pieces that share those bytes, met
    before and after in the same state, keep their own ids, and so do the
    long ones."""
    text = data("corpus", "zh.txt").read_bytes()[:20000] + data("corpus", "ja.txt").read_bytes()[:20000]
    longs = [p for p in hooks.r50k_pieces(text, "scalar", False) if len(p) >= 16][:300]
    shorts = []
    for p in longs:
        chars = p.decode("utf-8", errors="ignore")
        shorts += [chars[i:i + k].encode() for i in range(0, len(chars), 3) for k in (1, 2, 4)]
    short_doc = b"\n".join(shorts)
    long_doc = b"\n".join(longs)
    tok = vocab.fresh()
    for doc in (short_doc, long_doc, short_doc, long_doc + short_doc):
        assert encode(hooks, tok, doc) == vocab.expected_bytes(doc)


CAMEL_WORDS = ["Thread", "Pool", "Executor", "Module", "Found", "Error", "Response", "Ready", "Keyboard", "Interrupt",
               "Connect", "Name", "Pipe", "Debugging", "Server", "Handler", "Entity", "External", "Matcher", "Group"]


def test_cut_search_stops_where_pieces_are_not_cut_and_starts_again(hooks, vocabs, data):
    """A state stops looking for cuts in the long pieces of a width it almost
    never cuts (o200k and German words, one byte wide) and looks again once
    that width is cut (identifiers in CamelCase, cut where a lower-case
    letter meets an upper-case one): the ids are the reference's on either
    road."""
    v = vocabs("o200k_base")
    tok = v.fresh()
    german = data("corpus", "de.txt").read_bytes()[:1_000_000]
    assert encode(hooks, tok, german) == v.expected(german)
    searched, found = hooks.tok_info(tok)["cut_odds"][0]
    assert searched >= 256 and found * 8 < searched
    rng = random.Random(5)
    names = {"".join(rng.sample(CAMEL_WORDS, 4)) for _ in range(3000)}
    code = "\n".join(f"x = {name}()" for name in sorted(names)).encode()
    assert encode(hooks, tok, code) == v.expected(code)
    searched, found = hooks.tok_info(tok)["cut_odds"][0]
    assert found * 8 >= searched
    assert encode(hooks, tok, german + code) == v.expected(german + code)


def test_cjk_split_kind(hooks, vocabs, data):
    v = vocabs("o200k_base")
    tok = v.fresh()
    hooks.tok_set(tok, fast_kind=5)
    text = data("corpus", "zh.txt").read_bytes()[:60000] + data("corpus", "en.txt").read_bytes()[:20000]
    expected = []
    for piece in hooks.step_pieces(text, "CjkSplit"):
        expected.extend(v.reference._encode_single_piece(piece))
    assert encode(hooks, tok, text) == expected
    assert encode(hooks, tok, text) == expected
    with_eot = text[:3000] + b"<|endoftext|>" + text[3000:6000]
    assert encode(hooks, tok, with_eot) == encode(hooks, tok, text[:3000]) + [v.n] + encode(hooks, tok, text[3000:6000])


# ---------------------------------------------------------------------------
# NFC


@pytest.fixture
def nfc_pair(hooks, vocabs):
    v = vocabs("r50k_base")
    on = v.fresh()
    hooks.tok_set(on, normalize_nfc=True)
    return v, on, v.fresh()


def test_nfc_composes(hooks, nfc_pair):
    v, on, off = nfc_pair
    decomposed = "Cafe\u0301 de\u0301ja\u0300 vu"
    composed = unicodedata.normalize("NFC", decomposed)
    assert composed != decomposed
    assert encode(hooks, on, b"e\xcc\x81") == encode(hooks, off, b"\xc3\xa9") == v.expected("\u00e9")
    assert encode(hooks, on, decomposed) == v.expected(composed)
    assert encode(hooks, off, decomposed) == v.expected(decomposed)
    # Already NFC, or pure ASCII: unchanged.
    assert encode(hooks, on, composed) == v.expected(composed)
    assert encode(hooks, on, "plain ascii text") == v.expected("plain ascii text")


def test_nfc_skips_invalid_utf8_segments(hooks, nfc_pair):
    v, on, off = nfc_pair
    raw = b"e\xcc\x81 \xff e\xcc\x81"
    assert encode(hooks, on, raw) == encode(hooks, off, raw) == v.expected_bytes(raw)
    # Only the segment holding the bad byte is left alone.
    doc = b"e\xcc\x81<|endoftext|>\xffe\xcc\x81"
    assert encode(hooks, on, doc) == v.expected("\u00e9") + [v.n] + v.expected_bytes(b"\xffe\xcc\x81")


def test_nfc_added_tokens_found_before_normalising(hooks, vocabs):
    v = vocabs("r50k_base")
    on = v.fresh()
    hooks.tok_set(on, normalize_nfc=True)
    hooks.tok_build_added_matcher(on, [(b"e\xcc\x81", 70000), (EOT.encode(), v.n)])
    assert encode(hooks, on, b"xe\xcc\x81y") == v.expected("x") + [70000] + v.expected("y")
    assert encode(hooks, on, b"x\xc3\xa9y") == v.expected("x\u00e9y")
    # The segment after the token is normalised on its own.
    assert encode(hooks, on, b"e\xcc\x81a\xcc\x8a") == [70000] + v.expected("\u00e5")


@pytest.mark.parametrize("text", ["\u1e9b\u0323", "\ufb01 \u0041\u030a\u0301", "\uac00\u11a8", "\u0958x",
                                  "\u2126 \u212b", "a\u0328\u0301\u0323b"])
def test_nfc_against_unicodedata(hooks, nfc_pair, text):
    v, on, _ = nfc_pair
    assert encode(hooks, on, text) == v.expected(unicodedata.normalize("NFC", text))


# ---------------------------------------------------------------------------
# Worker copies


def test_fork_matches_its_template(hooks, vocab, data):
    text = data("corpus", "ru.txt").read_bytes()[:300000] + data("corpus", "code.txt").read_bytes()[:100000]
    template = vocab.fresh()
    fork = hooks.tok_fork(template, len(text))
    expected = encode(hooks, fork, text)
    assert expected == encode(hooks, template, text)
    # After the template has encoded, a new fork starts without its pieces.
    late = hooks.tok_fork(template, 10**7)
    assert hooks.tok_info(late)["long_pieces"] == 0
    assert encode(hooks, late, text) == expected
    del fork, late
    assert encode(hooks, template, text) == expected
