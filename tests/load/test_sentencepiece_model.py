"""The SentencePiece model built from tokenizer.json: the real byte-fallback
files against Python's `json`, every loader choice and message, the normalizer
steps and Metaspace, and the precompiled charsmap against HuggingFace
`tokenizers`' Precompiled normalizer."""
import base64
import json
import pathlib
import random
import struct

import pytest

MS = "\u2581"
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"
SP_FILES = {"llama2": (32000, "SplitAtRuns", "AlwaysPrefix"), "yi": (64000, "SplitAtRuns", "NoPrefix"),
            "gemma3": (262145, "SplitAtRuns", "NoPrefix")}
BYTE_LEVEL_FILES = ["claude", "deepseek_v3", "gpt2", "gpt35turbo", "gpt4o", "llama3", "mistral_nemo", "qwen3"]
BYTE_TOKENS = {f"<0x{b:02X}>": b for b in range(256)}


# ---- building synthetic tokenizer.json texts ----------------------------------------------

def byte_vocab(start=0, skip=()):
    """The 256 byte tokens with ids from `start`, leaving out the bytes in `skip`."""
    vocab, i = {}, start
    for b in range(256):
        if b in skip:
            continue
        vocab[f"<0x{b:02X}>"] = i
        i += 1
    return vocab


def doc(vocab, merges=(), *, normalizer=None, pre_tokenizer=None, added=(), model_extra=None):
    model = {"type": "BPE", "byte_fallback": True, "vocab": vocab, "merges": [list(m) for m in merges]}
    model.update(model_extra or {})
    tokens = []
    for entry in added:
        content, id_ = entry[0], entry[1]
        flags = entry[2] if len(entry) > 2 else {}
        tokens.append({"id": id_, "content": content, "single_word": False, "lstrip": flags.get("lstrip", False),
                       "rstrip": flags.get("rstrip", False), "normalized": flags.get("normalized", False),
                       "special": True})
    return json.dumps({"version": "1.0", "added_tokens": tokens, "normalizer": normalizer,
                       "pre_tokenizer": pre_tokenizer, "model": model}).encode()


def simple_vocab(*tokens):
    vocab = byte_vocab()
    for t in tokens:
        vocab.setdefault(t, len(vocab))
    return vocab


def load_error(hooks, text):
    with pytest.raises(RuntimeError) as info:
        hooks.sp_load(text)
    return str(info.value)


def replace(pattern, content):
    return {"type": "Replace", "pattern": {"String": pattern}, "content": content}


PREPEND = {"type": "Prepend", "prepend": MS}
SPACE_TO_MS = replace(" ", MS)


def metaspace(**fields):
    return {"type": "Metaspace", **fields}


# ---- the real files -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def real(hooks, data):
    cache = {}

    def get(name):
        if name not in cache:
            text = data("hf", name, "tokenizer.json").read_bytes()
            cache[name] = (hooks.sp_load(text), json.loads(text))
        return cache[name]

    return get


@pytest.mark.parametrize("name", list(SP_FILES))
def test_real_file_choices(hooks, real, name):
    handle, _ = real(name)
    info = hooks.sp_info(handle)
    size, split, path = SP_FILES[name]
    assert (info["vocab_size"], info["word_split"], info["fast_path"], info["metaspace_split"]) == (size, split, path, 2)
    assert info["repr"] == f"SentencePieceBPE {{ vocab_size: {size}, merges_count: {info['merges_count']} }}"
    assert len(info["space_ids"]) == 1


@pytest.mark.parametrize("name", list(SP_FILES))
def test_real_file_vocab_and_merges(hooks, real, name):
    handle, parsed = real(name)
    expected = {}
    for token, id_ in parsed["model"]["vocab"].items():
        expected[id_] = bytes([BYTE_TOKENS[token]]) if token in BYTE_TOKENS else token.encode()
    for added in parsed["added_tokens"]:
        if not expected.get(added["id"]):
            expected[added["id"]] = added["content"].encode()
    expected = {k: v for k, v in sorted(expected.items()) if v}
    vocab = hooks.sp_vocab(handle)
    assert list(vocab) == sorted(vocab)
    assert vocab == expected

    def token_bytes(s):
        return bytes([BYTE_TOKENS[s]]) if s in BYTE_TOKENS else s.encode()

    by_bytes = {}
    for token, id_ in parsed["model"]["vocab"].items():
        by_bytes[token_bytes(token)] = id_
    want, seen = [], set()
    for m in parsed["model"]["merges"]:
        left, right = m if isinstance(m, list) else m.split(" ", 1)
        lb, rb = token_bytes(left), token_bytes(right)
        if lb in by_bytes and rb in by_bytes and token_bytes(left + right) in by_bytes:
            key = (by_bytes[lb], by_bytes[rb])
            if key not in seen:
                seen.add(key)
                want.append((lb, rb))
    assert hooks.sp_merges(handle) == want


@pytest.mark.parametrize("name", BYTE_LEVEL_FILES)
def test_byte_level_files_refused(hooks, data, name):
    text = data("hf", name, "tokenizer.json").read_bytes()
    assert load_error(hooks, text).startswith("Only byte_fallback tokenizers are supported\n\nLocation:\n")


# ---- loader messages ---------------------------------------------------------------------------

BAD_MODELS = [
    ("model type", doc(simple_vocab(), model_extra={"type": "Unigram"}), "Unsupported model type: Unigram (expected BPE)"),
    ("no byte fallback", doc(simple_vocab(), model_extra={"byte_fallback": False}),
     "Only byte_fallback tokenizers are supported"),
    # Words are always merged: the reference looks a whole word up first when this is set.
    ("ignore_merges", doc(simple_vocab(), model_extra={"ignore_merges": True}),
     "Unsupported model ignore_merges: true (expected false)"),
    # Only bytes with a letter digit: "<0x10>" reads the same in either case.
    ("lower-case byte tokens", doc({f"<0x{b:02x}>": b for b in range(256) if set(f"{b:02x}") & set("abcdef")}),
     "byte_fallback is set but the vocab has no <0xHH> byte tokens"),
    ("reserved vocab id", doc({**simple_vocab(), "x": 4294967295}),
     "Unsupported token id: 4294967295 (ids must be below 4294967295)"),
    ("NFC", doc(simple_vocab(), normalizer={"type": "NFC"}),
     "Unsupported normalizer type for SentencePiece tokenizers: NFC"),
    ("Lowercase in a Sequence", doc(simple_vocab(), normalizer={"type": "Sequence", "normalizers": [
        PREPEND, {"type": "Lowercase"}]}), "Unsupported normalizer type for SentencePiece tokenizers: Lowercase"),
    ("Prepend", doc(simple_vocab(), normalizer={"type": "Prepend"}), "Prepend normalizer without a `prepend` string"),
    ("Replace content", doc(simple_vocab(), normalizer={"type": "Replace", "pattern": {"String": " "}}),
     "Replace normalizer without a `content` string"),
    ("Replace pattern", doc(simple_vocab(), normalizer={"type": "Replace", "content": "x"}),
     "Replace normalizer without a pattern"),
    ("Replace empty pattern record", doc(simple_vocab(), normalizer={"type": "Replace", "pattern": {}, "content": "x"}),
     "Replace normalizer without a pattern"),
    ("Replace regex", doc(simple_vocab(), normalizer={"type": "Replace", "pattern": {"Regex": " {3,}"}, "content": " "}),
     'Unsupported Replace normalizer regex: " {3,}" (only " {2,}" is supported)'),
    ("Replace regex escaped", doc(simple_vocab(), normalizer={"type": "Replace", "pattern": {"Regex": "\\s\t\""},
                                                              "content": " "}),
     'Unsupported Replace normalizer regex: "\\\\s\\t\\"" (only " {2,}" is supported)'),
    ("Precompiled missing", doc(simple_vocab(), normalizer={"type": "Precompiled"}),
     "Precompiled normalizer without a `precompiled_charsmap`"),
    ("Precompiled three bytes", doc(simple_vocab(), normalizer={"type": "Precompiled", "precompiled_charsmap": "AAAA"}),
     "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"),
    ("pre-tokenizer", doc(simple_vocab(), pre_tokenizer={"type": "ByteLevel"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: ByteLevel"),
    ("Sequence of two", doc(simple_vocab(), pre_tokenizer={"type": "Sequence", "pretokenizers": [
        metaspace(), metaspace()]}), "Unsupported pre_tokenizer type for SentencePiece tokenizers: Sequence"),
    ("Split without Replace", doc(simple_vocab(), pre_tokenizer={
        "type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split"),
    ("Split other behavior", doc(simple_vocab(), normalizer=SPACE_TO_MS, pre_tokenizer={
        "type": "Split", "pattern": {"String": " "}, "behavior": "Isolated"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split"),
    ("Split Replace to a space", doc(simple_vocab(), normalizer=replace(" ", "a b"), pre_tokenizer={
        "type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"}),
     "Unsupported pre_tokenizer type for SentencePiece tokenizers: Split"),
    ("Metaspace replacement", doc(simple_vocab(), pre_tokenizer=metaspace(replacement="_")),
     'Unsupported Metaspace replacement: Some("_") (expected "\u2581")'),
    ("Metaspace scheme", doc(simple_vocab(), pre_tokenizer=metaspace(prepend_scheme="Always")),
     "Unsupported Metaspace prepend_scheme: Always"),
]


@pytest.mark.parametrize("case,text,message", BAD_MODELS, ids=[c[0] for c in BAD_MODELS])
def test_loader_messages(hooks, case, text, message):
    rendered = load_error(hooks, text)
    assert rendered.startswith(message + "\n\nLocation:\n"), rendered


def test_base64_failure_has_one_cause(hooks):
    rendered = load_error(hooks, doc(simple_vocab(), normalizer={"type": "Precompiled", "precompiled_charsmap": "A-=="}))
    head, cause_and_location = rendered.split("\n\nCaused by:\n", 1)
    assert head == "Failed to base64-decode precompiled_charsmap"
    cause, _ = cause_and_location.split("\n\nLocation:\n", 1)
    assert cause.startswith("    ") and "\n" not in cause.strip()


def test_unparsable_json_report(hooks):
    assert load_error(hooks, b"{").startswith("Failed to parse tokenizer JSON: ")


def test_huge_id_is_refused_before_its_table(hooks):
    # A decoder of an entry per id up to 4294967294 would take 128 GB.
    rendered = load_error(hooks, doc({**simple_vocab(), "<big>": 4294967294}))
    assert rendered.startswith('Unsupported token id: "<big>" has id 4294967294, which leaves 4294967038 ids below '
                               "it without a token in a vocabulary of 257 entries (expected no more ids without a "
                               "token than entries)\n\nLocation:\n"), rendered


# ---- loader choices -----------------------------------------------------------------------------

def info_of(hooks, text):
    return hooks.sp_info(hooks.sp_load(text))


def test_ordinary_token_beats_byte_token(hooks):
    vocab = byte_vocab()
    vocab["a"] = 256
    handle = hooks.sp_load(doc(vocab))
    info = hooks.sp_info(handle)
    assert hooks.sp_vocab(handle)[0x61] == b"a" and hooks.sp_vocab(handle)[256] == b"a"
    assert info["ascii_ids"][0x61] == 256 and info["byte_fallback_ids"][0x61] == 0x61
    assert hooks.sp_chars(handle, "a") == [256]


def test_later_vocab_entry_wins(hooks):
    # "<0x6F>" and "<0x6f>" are both the byte 0x6F; only the upper-case form
    # is a fallback id, and the encoder keeps the one stored later (file order).
    vocab = byte_vocab(skip={0x6F})
    vocab["<0x6f>"] = 300
    vocab["<0x6F>"] = 301
    info = info_of(hooks, doc(vocab))
    assert info["byte_fallback_ids"][0x6F] == 301 and info["ascii_ids"][0x6F] == 301
    vocab = byte_vocab(skip={0x6F})
    vocab["<0x6F>"] = 301
    vocab["<0x6f>"] = 300
    info = info_of(hooks, doc(vocab))
    assert info["byte_fallback_ids"][0x6F] == 301 and info["ascii_ids"][0x6F] == 300


@pytest.mark.parametrize("token,byte", [("<0x0A>", 0x0A), ("<0xff>", 0xFF), ("<0xFf>", 0xFF), ("<0x+F>", 0x0F),
                                        ("<0x-1>", None), ("<0x 1>", None), ("<0x1>", None), ("<0x001>", None),
                                        ("<0X0A>", None), ("<0x0G>", None), ("<0x++>", None), ("<0x+ >", None)])
def test_parse_byte_token(hooks, token, byte):
    vocab = byte_vocab(start=1)
    vocab[token] = 0
    handle = hooks.sp_load(doc(vocab))
    assert hooks.sp_vocab(handle)[0] == (bytes([byte]) if byte is not None else token.encode())


def test_merge_ranks_and_drops(hooks):
    # A merge the vocabulary lacks is refused: test_vocabulary_consistency.py.
    vocab = simple_vocab("a", "c", "ac", "cc")
    merges = [("a", "c"), ("a", "c"), ("c", "c")]
    handle = hooks.sp_load(doc(vocab, merges))
    assert hooks.sp_merges(handle) == [(b"a", b"c"), (b"c", b"c")]
    info = hooks.sp_info(handle)
    assert info["merges_count"] == 2
    # "acc": (a,c) rank 0 beats (c,c) rank 2, which counts the dropped repetition.
    assert hooks.sp_encode(handle, "acc", normalize=False) == [vocab["ac"], vocab["c"]]
    assert hooks.sp_encode(handle, "cca", normalize=False) == [vocab["cc"], vocab["a"]]


def test_byte_token_merge_needs_joined_text(hooks):
    vocab = byte_vocab()
    vocab["\u00e9"] = 256                       # C3 A9
    merges = [("<0xC3>", "<0xA9>")]             # the joined text "<0xC3><0xA9>" is no token
    assert load_error(hooks, doc(vocab, merges)).startswith(
        'Merge token out of vocabulary: "<0xC3><0xA9>", made by merges[0] ("<0xC3>", "<0xA9>")\n\nLocation:\n')


CHOICES = [
    ("no pre-tokenizer, no normalizer", None, None, (), (2, None, "SplitAtRuns", "General")),
    ("bare Metaspace", None, metaspace(), (), (1, "Always", "Split", "PrefixUnlessSpace")),
    ("Metaspace first split false", None, metaspace(prepend_scheme="first", split=False), (),
     (0, "First", "SplitAtRuns", "PrefixFirstUnlessSpace")),
    ("Metaspace never", None, metaspace(prepend_scheme="never"), (), (1, "Never", "Split", "NoPrefix")),
    ("add_prefix_space false", None, metaspace(add_prefix_space=False, split=False), (),
     (0, "Never", "SplitAtRuns", "NoPrefix")),
    ("prepend_scheme beats add_prefix_space", None, metaspace(add_prefix_space=False, prepend_scheme="always"), (),
     (1, "Always", "Split", "PrefixUnlessSpace")),
    ("Sequence of one Metaspace", None, {"type": "Sequence", "pretokenizers": [metaspace(split=False)]}, (),
     (0, "Always", "SplitAtRuns", "PrefixUnlessSpace")),
    ("Prepend and Replace", {"type": "Sequence", "normalizers": [PREPEND, SPACE_TO_MS]}, None, (),
     (2, None, "SplitAtRuns", "AlwaysPrefix")),
    ("Replace only", SPACE_TO_MS, None, (), (2, None, "SplitAtRuns", "NoPrefix")),
    ("nested Sequences", {"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": [PREPEND]},
                                                              {"type": "Sequence", "normalizers": [SPACE_TO_MS]}]},
     None, (), (2, None, "SplitAtRuns", "AlwaysPrefix")),
    ("Prepend and Replace with split Metaspace", {"type": "Sequence", "normalizers": [PREPEND, SPACE_TO_MS]},
     metaspace(), (), (1, "Always", "Split", "General")),
    ("Prepend and Replace with unsplit Metaspace", {"type": "Sequence", "normalizers": [PREPEND, SPACE_TO_MS]},
     metaspace(split=False), (), (0, "Always", "SplitAtRuns", "AlwaysPrefix")),
    ("Replace with Metaspace first", SPACE_TO_MS, metaspace(prepend_scheme="first"), (),
     (1, "First", "Split", "PrefixFirstUnlessSpace")),
    ("Prepend other text", {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "x"}, SPACE_TO_MS]},
     None, (), (2, None, "SplitAtRuns", "General")),
    ("Replace to another text", replace(" ", "_"), metaspace(), (), (1, "Always", "Split", "General")),
    ("Strip", {"type": "Strip"}, metaspace(), (), (1, "Always", "Split", "General")),
    ("Split on space after Replace", SPACE_TO_MS,
     {"type": "Split", "pattern": {"String": " ", "Regex": "x"}, "behavior": "MergedWithPrevious"}, (),
     (2, None, "SplitAtRuns", "NoPrefix")),
    ("inner U+2581 token", None, metaspace(split=False), ("a" + MS + "b",),
     (0, "Always", "SplitAtRuns", "PrefixUnlessSpace")),
    ("inner U+2581 token, split", None, metaspace(), ("a" + MS + "b",), (1, "Always", "Split", "PrefixUnlessSpace")),
    ("leading U+2581 run", None, metaspace(split=False), (MS + MS + "a", MS + "b"),
     (0, "Always", "SplitAtRuns", "PrefixUnlessSpace")),
    ("normalized added token", SPACE_TO_MS, None, ("<n>",), (2, None, "SplitAtRuns", "General")),
]


@pytest.mark.parametrize("case,normalizer,pre,extra,want", CHOICES, ids=[c[0] for c in CHOICES])
def test_loader_choices(hooks, case, normalizer, pre, extra, want):
    vocab = simple_vocab(MS, "a", "b")
    added = []
    for t in extra:
        if t.startswith("<"):
            added.append((t, len(vocab) + 10, {"normalized": True}))
        else:
            vocab[t] = len(vocab)
    info = info_of(hooks, doc(vocab, normalizer=normalizer, pre_tokenizer=pre, added=added))
    assert (info["metaspace_split"], info["prepend_scheme"], info["word_split"], info["fast_path"]) == want


def test_added_token_contents_count_as_entries(hooks):
    # An added token's content is an entry like any other: "x▁y" keeps a word going across a U+2581
    # after an x, and without a "▁" token (whose absence the entries cannot show) the model is whole.
    text = doc(simple_vocab(MS, "a"), normalizer=SPACE_TO_MS, added=[("x" + MS + "y", 400)])
    handle = hooks.sp_load(text)
    assert (hooks.sp_info(handle)["word_split"], hooks.sp_info(handle)["fast_path"]) == ("SplitAtRuns", "NoPrefix")
    assert hooks.sp_words(handle, "x a", True) == [b"x a"]
    assert hooks.sp_words(handle, "a a", True) == [b"a", b" a"]
    info = info_of(hooks, doc(simple_vocab("a"), normalizer=SPACE_TO_MS, added=[("x" + MS + "y", 400)]))
    assert (info["word_split"], info["fast_path"]) == ("Whole", "General")
    assert info["break_bytes"] == bytes(8)


def test_space_ids(hooks):
    assert info_of(hooks, doc(simple_vocab(MS)))["space_ids"] == [256]
    assert info_of(hooks, doc(byte_vocab()))["space_ids"] == [0xE2, 0x96, 0x81]
    info = info_of(hooks, doc(byte_vocab(skip={0x96})))
    assert info["space_ids"] == [0xE1, 0x81]          # ids above 0x96 move down by one
    assert info_of(hooks, doc(byte_vocab(skip={0xE2, 0x96, 0x81})))["space_ids"] == []


def test_ascii_ids_missing(hooks):
    info = info_of(hooks, doc(byte_vocab(skip={0x41})))
    assert info["ascii_ids"][0x41] is None and info["ascii_ids"][0x42] == 0x41


def test_break_table(hooks):
    vocab = simple_vocab("x", "x.", "y", ".", "a")
    info = info_of(hooks, doc(vocab))
    rows = info["break_rows"]
    assert info["break_bytes"] == b'.,");:!?'
    assert b"x"[0] not in rows[0x2E] and b"y"[0] in rows[0x2E]
    # Tokens put every ASCII and continuation byte before ','; lead bytes
    # (0xC0-0xFF) can never stand before an ASCII byte in UTF-8 text, so the
    # row keeps exactly those.
    vocab = simple_vocab(*[chr(p) + "," for p in range(128)], *[chr(p) + "," for p in range(0x80, 0xC0)])
    info = info_of(hooks, doc(vocab))
    assert info["break_rows"][0x2C] == bytes(range(0xC0, 0x100))
    handle = hooks.sp_load(doc(vocab))
    assert hooks.sp_words(handle, "x,y \u00e9,", True) == [b"x,y", " \u00e9,".encode()]


def test_normalized_added_tokens_stored_normalized(hooks):
    normalizer = {"type": "Sequence", "normalizers": [PREPEND, SPACE_TO_MS]}
    info = info_of(hooks, doc(simple_vocab(MS), normalizer=normalizer,
                              added=[("a b", 257, {"normalized": True}), ("c d", 258)]))
    assert info["normalized_added_tokens"] == [((MS + "a" + MS + "b").encode(), 257, False, False)]
    assert info["raw_added_tokens"] == [(b"c d", 258, False, False)]


def test_empty_added_tokens_dropped(hooks):
    normalizer = {"type": "Strip"}
    text = doc(simple_vocab(), normalizer=normalizer,
               added=[("", 300), (" ", 256, {"normalized": True}), ("<x>", 257, {"lstrip": True})])
    handle = hooks.sp_load(text)
    info = hooks.sp_info(handle)
    # The empty content takes no id; the one that normalizes to nothing keeps its id.
    assert info["raw_added_tokens"] == [(b"<x>", 257, True, False)]
    assert info["normalized_added_tokens"] == []
    assert info["vocab_size"] == 258
    assert hooks.sp_vocab(handle)[256] == b" "
    assert hooks.sp_encode(handle, "ab") == [0x61, 0x62]


def test_display_form(hooks):
    vocab = byte_vocab()
    for i in range(44):
        vocab[f"t{i}"] = 256 + i
    assert info_of(hooks, doc(vocab))["repr"] == "SentencePieceBPE { vocab_size: 300, merges_count: 0 }"
    vocab = simple_vocab("a", "b", "ab")
    assert info_of(hooks, doc(vocab, [("a", "b")]))["repr"] == "SentencePieceBPE { vocab_size: 259, merges_count: 1 }"


def test_vocab_holes_and_added_ids(hooks):
    vocab = byte_vocab()
    vocab["z"] = 270
    # New contents take the ids after the vocabulary's 257 entries, in the hole.
    handle = hooks.sp_load(doc(vocab, added=[("<a>", 265), ("<b>", 280), ("<c>", 270)]))
    got = hooks.sp_vocab(handle)
    assert hooks.sp_info(handle)["vocab_size"] == 271
    assert got[257] == b"<a>" and got[258] == b"<b>" and got[259] == b"<c>" and got[270] == b"z"
    assert all(i not in got for i in [256, *range(260, 270)])


# ---- normalizer steps and Metaspace -------------------------------------------------------------------

def norm(hooks, normalizer, text):
    return hooks.sp_normalize(hooks.sp_load(doc(simple_vocab(), normalizer=normalizer)), text).decode()


NORMALIZE_CASES = [
    ("Prepend empty", PREPEND, "", ""),
    ("Prepend", PREPEND, "a", MS + "a"),
    ("Replace spaces", SPACE_TO_MS, "a  b", "a" + MS + MS + "b"),
    ("Replace ab", replace("ab", "x"), "aaab", "aax"),
    ("Replace aa", replace("aa", "b"), "aaa", "ba"),
    ("Replace one byte", replace("a", "z"), "banana" * 11, "bznznz" * 11),
    ("Replace missing", replace("q", "z"), "abc", "abc"),
    ("Replace empty pattern", replace("", "-"), "a\u00e9b", "-a-\u00e9-b-"),
    ("Replace empty pattern, empty text", replace("", "-"), "", "-"),
    ("ReplaceSpaceRuns", {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
     "a  b c   d", "a b c d"),
    ("ReplaceSpaceRuns tabs", {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "_"}, "a\t\tb", "a\t\tb"),
    ("ReplaceSpaceRuns at the ends", {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "_"},
     "  a \u00a0  ", "_a \u00a0_"),
    ("Strip both", {"type": "Strip"}, " \u3000a b\u00a0", "a b"),
    ("Strip right", {"type": "Strip", "strip_left": False}, "  a  ", "  a"),
    ("Strip left", {"type": "Strip", "strip_right": False}, "\u2028\x85a\u200b ", "a\u200b "),
    ("Strip neither", {"type": "Strip", "strip_left": False, "strip_right": False}, " a ", " a "),
    ("Strip all", {"type": "Strip"}, " \t\n\u205f", ""),
    ("Sequence in order", {"type": "Sequence", "normalizers": [replace("a", "bb"), replace("bb", "c"), PREPEND]},
     "aba", MS + "ccb"),
]


@pytest.mark.parametrize("case,normalizer,text,want", NORMALIZE_CASES, ids=[c[0] for c in NORMALIZE_CASES])
def test_normalizer_steps(hooks, case, normalizer, text, want):
    assert norm(hooks, normalizer, text) == want


METASPACE_CASES = [
    (metaspace(split=False), "hello world", True, MS + "hello" + MS + "world"),
    (metaspace(split=False), " hello", True, MS + "hello"),
    (metaspace(split=False), "", True, ""),
    (metaspace(split=False), MS + "a", True, MS + "a"),
    (metaspace(prepend_scheme="first"), "a b", True, MS + "a" + MS + "b"),
    (metaspace(prepend_scheme="first"), "a b", False, "a" + MS + "b"),
    (metaspace(prepend_scheme="never"), "a b", True, "a" + MS + "b"),
    (metaspace(prepend_scheme="never"), "a\tb\u3000c", True, "a\tb\u3000c"),
    (metaspace(), "\u2581\u2581", True, MS + MS),
    (None, "a b", True, "a b"),
]


@pytest.mark.parametrize("pre,text,first,want", METASPACE_CASES)
def test_metaspace(hooks, pre, text, first, want):
    handle = hooks.sp_load(doc(simple_vocab(), pre_tokenizer=pre))
    assert hooks.sp_metaspace(handle, text, first).decode() == want


# ---- the precompiled charsmap ---------------------------------------------------------------------

@pytest.fixture(scope="module", params=["charsmap.bin", "charsmap_no_ascii.bin"])
def charsmap(request):
    return (FIXTURES / request.param).read_bytes()


PIECES = (list("abcdeAE ~xyz.,!") + ["\r", "\n", "\t", "\x00", "\x01", "\x7f", "\r\n", "  "] +
          ["\u0301", "\u0308", "\u0300", "\u200b", "\uff01", "\u3000", "\ufb01", "\u200d", "\ufe0f", "\U0001F468",
           "\U0001F469", "\U0001F3FD", "\U0001F1FA", "\U0001F1F8", "\u1100", "\u1161", "\u11a8", "\uac00", "\u0915",
           "\u094d", "\u0937", "\u0e01", "\u0e33", "\u0600", "\u4e2d", "\u00e9", "\u0085", "\u00a0", "\u0903",
           "\U0001F44D", MS, "\u00e4", "\u00c0"])


def random_texts(seed, count, max_len=30):
    rng = random.Random(seed)
    for _ in range(count):
        yield "".join(rng.choice(PIECES) for _ in range(rng.randint(0, max_len)))


def test_charsmap_fixture_is_what_the_script_describes(hooks):
    full = (FIXTURES / "charsmap.bin").read_bytes()
    assert hooks.charsmap_parse_error(full) is None
    cases = {b"\r": b"\n", b"\r\n": b"\n", b"\n": b" ", b"~": b"-", b"e\xcc\x81": "\u00e9".encode(),
             "\u200b".encode(): b"", "\ufb01x".encode(): b"fi", b"e": None, b"": None, b"\x00\r": None}
    for key, want in cases.items():
        assert hooks.charsmap_transform(full, key) == want, key
    no_ascii = (FIXTURES / "charsmap_no_ascii.bin").read_bytes()
    assert hooks.charsmap_transform(no_ascii, b"~") is None


def test_charsmap_matches_tokenizers(hooks, charsmap, oracle):
    normalizers = oracle("tokenizers.normalizers")
    reference = normalizers.Precompiled(charsmap)
    for text in random_texts(11, 4000):
        want = reference.normalize_str(text).encode()
        assert hooks.charsmap_normalize(charsmap, text) == want, repr(text)
        assert hooks.charsmap_step(charsmap, text) == want, repr(text)


def test_charsmap_cluster_rule(hooks):
    full = (FIXTURES / "charsmap.bin").read_bytes()
    # e + two accents is one 5-byte cluster: the shortest key ("e" + accent)
    # replaces all of it; with a third accent the cluster is 7 bytes and each
    # character is looked up alone.
    assert hooks.charsmap_normalize(full, "e\u0301\u0301") == "\u00e9".encode()
    assert hooks.charsmap_normalize(full, "e\u0301\u0301\u0301") == "e\u0301\u0301\u0301".encode()
    assert hooks.charsmap_normalize(full, "x\r\ny") == b"x\ny"


@pytest.mark.parametrize("blob", [b"", b"\x00\x00\x00", b"\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                  b"\x00\x00\x00\x00\xff", b"\x05\x00\x00\x00\x00\x00\x00\x00"])
def test_charsmap_parse_errors(hooks, blob):
    assert hooks.charsmap_parse_error(blob) == "Cannot parse precompiled_charsmap"


def test_charsmap_empty_trie(hooks):
    blob = b"\x00\x00\x00\x00abc"
    assert hooks.charsmap_parse_error(blob) is None
    assert hooks.charsmap_normalize(blob, "e\u0301x") == "e\u0301x".encode()


# ---- malformed charsmaps: refused at load, never a failed check at encode ---------------------

def charsmap_parts(blob):
    size = int.from_bytes(blob[:4], "little")
    return list(struct.unpack_from(f"<{size // 4}I", blob, 4)), blob[4 + size:]


def charsmap_blob(units, replacements):
    return struct.pack(f"<I{len(units)}I", 4 * len(units), *units) + replacements


def charsmap_leaves(units):
    """{key: index of its value unit} for every key a lookup can reach (darts-clone units: label in bits
    0-7 and 31, leaf flag bit 8, offset in bits 10-31 scaled by 2^8 when bit 9 is set)."""
    def offset(u):
        return (u >> 10) << ((u & (1 << 9)) >> 6)

    leaves, seen, stack = {}, set(), [(offset(units[0]), b"")]
    while stack:
        pos, key = stack.pop()
        if pos in seen:
            continue
        seen.add(pos)
        for c in range(1, 256):
            child = pos ^ c
            if child >= len(units) or units[child] & ((1 << 31) | 0xFF) != c:
                continue
            nxt = child ^ offset(units[child])
            if units[child] >> 8 & 1:
                if nxt < len(units):
                    leaves[key + bytes([c])] = nxt
            else:
                stack.append((nxt, key + bytes([c])))
    return leaves


def with_leaf_value(key, value):
    """A mutation: the replacement offset of `key` set to value(replacements)."""
    def mutate(units, replacements):
        units = list(units)
        at = charsmap_leaves(units)[key]
        units[at] = (1 << 31) | value(replacements)
        return units, replacements
    return mutate


def cycle_to_root(units, replacements):
    # The node after "e" gets the root as its children, so that "ee...e" walks in a circle.
    units = list(units)
    root = units[0] >> 10
    e_node = root ^ ord("e")
    units[e_node] = (units[e_node] & 0x3FF & ~(1 << 9)) | ((e_node ^ root) << 10)
    return units, replacements


def garbage_off_the_walk(units, replacements):
    # Units no lookup reaches may hold anything: a leaf flag and a huge offset, label 0.
    units = list(units)
    reached = set(charsmap_leaves(units).values())
    for i in range(len(units)):
        if units[i] == 0 and i not in reached:
            units[i] = (0x3FFFFF << 10) | (1 << 8)
    return units, replacements


# (mutation of the charsmap.bin fixture, refused at load?)
CHARSMAP_MUTATIONS = [
    ("offset just past the strings", with_leaf_value("\u3000".encode(), lambda r: len(r) + 1), True),
    ("offset far past the strings", with_leaf_value(b"~", lambda r: (1 << 31) - 1), True),
    ("offset inside a UTF-8 sequence", with_leaf_value(b"e\xcc\x81", lambda r: r.index(b"\xa9")), True),
    ("strings cut short", lambda u, r: (u, r[:5]), True),
    ("offset at the end of the strings", with_leaf_value(b"~", len), False),
    ("a cycle in the trie", cycle_to_root, False),
    ("garbage off the walk", garbage_off_the_walk, False),
]


@pytest.mark.parametrize("name, mutate, refused", CHARSMAP_MUTATIONS, ids=[m[0] for m in CHARSMAP_MUTATIONS])
def test_crafted_charsmaps(hooks, is_internal_panic, name, mutate, refused):
    blob = charsmap_blob(*mutate(*charsmap_parts((FIXTURES / "charsmap.bin").read_bytes())))
    if refused:
        assert hooks.charsmap_parse_error(blob) == "Cannot parse precompiled_charsmap"
        return
    assert hooks.charsmap_parse_error(blob) is None
    for text in random_texts(21, 300):
        try:
            hooks.charsmap_normalize(blob, text)
            hooks.charsmap_step(blob, text)
        except BaseException as exc:  # noqa: B036 - InternalPanic is no Exception
            assert not is_internal_panic(exc), (name, repr(text))
            raise


def random_mutant(rng, blob):
    units, replacements = charsmap_parts(blob)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(6)
        if kind == 0:
            i = rng.randrange(len(units))
            units[i] ^= 1 << rng.randrange(32)
        elif kind == 1:
            units[rng.randrange(len(units))] = rng.getrandbits(32)
        elif kind == 2:
            leaves = list(charsmap_leaves(units).values())
            if leaves:
                units[rng.choice(leaves)] = (1 << 31) | rng.randrange(len(replacements) + 8)
        elif kind == 3:
            replacements = replacements[:rng.randrange(len(replacements) + 1)]
        elif kind == 4:
            units = units[:rng.randrange(1, len(units) + 1)]
        else:
            i = rng.randrange(len(units))
            units[i] = (units[i] & 0x3FF) | (rng.randrange(len(units) + 300) << 10)
    return charsmap_blob(units, replacements)


def test_random_charsmap_mutants_never_fail_a_check(hooks, is_internal_panic):
    rng = random.Random(31)
    texts = list(random_texts(22, 40)) + ["\u4e2d", "~~", "e\u0301", "\ufb01\ufb01"]
    outcomes = {"refused": 0, "loaded": 0}
    for source in ("charsmap.bin", "charsmap_no_ascii.bin"):
        blob = (FIXTURES / source).read_bytes()
        for _ in range(250):
            mutant = random_mutant(rng, blob)
            error = hooks.charsmap_parse_error(mutant)
            if error is not None:
                assert error == "Cannot parse precompiled_charsmap"
                outcomes["refused"] += 1
                continue
            outcomes["loaded"] += 1
            for text in texts:
                try:
                    hooks.charsmap_normalize(mutant, text)
                    hooks.charsmap_step(mutant, text)
                except BaseException as exc:  # noqa: B036
                    assert not is_internal_panic(exc), (mutant.hex(), repr(text))
                    raise
    # Both outcomes are exercised.
    assert outcomes["refused"] > 50 and outcomes["loaded"] > 50, outcomes


def test_malformed_charsmap_in_a_real_file_is_refused_at_load(data, location_ok, oracle):
    from quorvex_rs import SentencePieceTokenizer, load_hf_json

    text = data("hf", "llama2", "tokenizer.json").read_text(encoding="utf-8")
    good = (FIXTURES / "charsmap.bin").read_bytes()
    past = charsmap_blob(*with_leaf_value("\u3000".encode(), lambda r: len(r) + 4)(*charsmap_parts(good)))

    def with_charsmap(blob):
        doc_ = json.loads(text)
        doc_["normalizer"] = {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(blob).decode()},
            *doc_["normalizer"]["normalizers"]]}
        return json.dumps(doc_)

    with pytest.raises(RuntimeError) as info:
        load_hf_json(with_charsmap(past))
    assert location_ok(info.value.args[0]) == "Failed to parse precompiled_charsmap: Cannot parse precompiled_charsmap"
    # The fixture itself loads, and the model agrees with the reference library.
    Tokenizer = oracle("tokenizers").Tokenizer

    ours = load_hf_json(with_charsmap(good))
    assert isinstance(ours, SentencePieceTokenizer)
    reference = Tokenizer.from_str(with_charsmap(good))
    for doc_text in ["\u4e2d", "\u3000a\u3000", "e\u0301 \ufb01x"] + list(random_texts(23, 60)):
        assert ours.encode(doc_text).tolist() == reference.encode(doc_text, add_special_tokens=False).ids, repr(doc_text)


def test_precompiled_step_in_a_model(hooks, charsmap, oracle):
    encoded = base64.b64encode(charsmap).decode()
    handle = hooks.sp_load(doc(simple_vocab(), normalizer={"type": "Precompiled", "precompiled_charsmap": encoded}))
    [step] = hooks.sp_info(handle)["normalizer_steps"]
    name, table, crlf, printable_unchanged = step
    assert name == "Precompiled" and crlf == b"\n"
    assert table[0x0A] == b" " and table[0x0D] == b"\n"
    assert printable_unchanged == (0x7E not in table)
    normalizers = oracle("tokenizers.normalizers")
    reference = normalizers.Precompiled(charsmap)
    for text in random_texts(12, 500):
        assert hooks.sp_normalize(handle, text) == reference.normalize_str(text).encode()


def test_precompiled_shortcut_edges(hooks):
    # LF has a replacement; CR LF is replaced as a pair through its own entry.
    no_ascii = (FIXTURES / "charsmap_no_ascii.bin").read_bytes()
    assert hooks.charsmap_step(no_ascii, "a\nb") == b"a b"
    assert hooks.charsmap_step(no_ascii, "a\r\nb") == b"a\nb"
    assert hooks.charsmap_step(no_ascii, "ae\u0301 A\u0300\u0301") == "a\u00e9 \u00c0".encode()


def without_cr_key(blob):
    """The charsmap with its CR key taken out: the trie unit that the CR edge
    from the root leads to gets a label no lookup reaches it by."""
    trie_size = int.from_bytes(blob[:4], "little")
    units = list(struct.unpack(f"<{trie_size // 4}I", blob[4:4 + trie_size]))
    offset = lambda unit: (unit >> 10) << ((unit & (1 << 9)) >> 6)
    at = offset(units[0]) ^ 0x0D
    assert units[at] & 0xFF == 0x0D
    units[at] = (units[at] & ~0xFF) | 0xFF
    return blob[:4] + struct.pack(f"<{len(units)}I", *units) + blob[4 + trie_size:]


def test_precompiled_crlf_without_a_cr_key(hooks, oracle):
    # An LF key and no CR key: CR LF, one cluster without a key of its own, is
    # looked up a character at a time (CR kept, LF replaced), on the ASCII
    # shortcut as on the whole text and in an encoded document.
    tokenizers = oracle("tokenizers")
    import quorvex_rs
    blob = without_cr_key((FIXTURES / "charsmap_no_ascii.bin").read_bytes())
    assert hooks.charsmap_transform(blob, b"\r") is None and hooks.charsmap_transform(blob, b"\n") == b" "
    reference = tokenizers.normalizers.Precompiled(blob)
    assert reference.normalize_str("a\r\nb") == "a\r b"
    texts = ["a\r\nb", "\r\n", "x\r\r\n\ny", "e\u0301\r\n", "\r\n~"]
    for text in texts:
        want = reference.normalize_str(text).encode()
        assert hooks.charsmap_step(blob, text) == want, repr(text)
        assert hooks.charsmap_step(blob, text, True) == want, repr(text)
    text = doc(simple_vocab("a", "b", " "), normalizer={
        "type": "Precompiled", "precompiled_charsmap": base64.b64encode(blob).decode()})
    ours, theirs = quorvex_rs.load_hf_json(text), tokenizers.Tokenizer.from_str(text.decode())
    for document in texts:
        assert ours.encode(document).tolist() == theirs.encode(document, add_special_tokens=False).ids, repr(document)
