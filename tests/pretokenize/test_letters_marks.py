"""LettersMarks: the cl100k single-digit pattern with combining marks counted as letters.

Oracles: `regex` with the kind's own 122-byte pattern for the pieces of valid UTF-8, the scalar step for any bytes
(every driver path, the step in mask mode and the block kernels must give its cut), the Cl100kSingleDigits kind for
ASCII text (the two kinds write equal records there), and `tokenizers` for the ids of a letters-and-marks
tokenizer.json made here from gpt4o's vocabulary. Random text is drawn from the characters on which `regex` and
`unicodedata` agree, never from our own tables.
"""
import json
import random

import numpy as np
import pytest

# The oracle of the split patterns (skipped without it, a failure under CI).
regex = pytest.importorskip("regex")
ak = pytest.importorskip("awkward")

KIND = "LettersMarks"
PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*"
           r"|\s*[\r\n]+|\s+(?!\S)|\s+")
ORACLE = regex.compile(PATTERN)
CORPUS = ["en.txt", "de.txt", "es.txt", "fr.txt", "ru.txt", "zh.txt", "ja.txt", "ko.txt", "ar.txt", "hi.txt",
          "emoji.txt", "code.txt", "mixed.jsonl", "mixed.ascii.jsonl"]
MARK = "\u0301"


def test_the_pattern_is_the_loaders():
    assert len(PATTERN.encode()) == 122


def regex_pieces(text: bytes):
    return [m.encode() for m in ORACLE.findall(text.decode())]


@pytest.fixture(scope="module")
def marks(agreeing_chars):
    """Combining marks among the characters both Unicode references class alike."""
    mark = regex.compile(r"\p{M}")
    return [c for c in agreeing_chars[3] if mark.match(c)]


MARKED_PIECES = ["'s", "'T", "'re", "'LL", "'vE", "'d", "'x", "'", "\r\n", "\n\n ", " \t", "  ", "!!\n", "2024",
                 "\u017f", "\u00a0", "\u3000", "\u2003", "\u0085", "\u00b2", "\u0663", "\U0001F600", "\u2014",
                 "e\u0301"]


@pytest.fixture(scope="module")
def marked_text(mixed_text, agreeing_chars, marks):
    """marked_text(rng, length): random text rich in combining marks after letters, digits, spaces, punctuation and
    line breaks."""
    return lambda rng, length: mixed_text(rng, length, agreeing_chars, MARKED_PIECES, marks)


def ascii_text(rng, length):
    """Random ASCII rich in contractions in every case, apostrophes after spaces and punctuation, digits, tabs, CR/LF
    runs after punctuation, and all-space stretches."""
    pieces = ["'s", "'S", "'t", "'T", "'re", "'RE", "'rE", "'ve", "'VE", "'m", "'M", "'ll", "'LL", "'lL", "'d",
              "'D", " 's", "!'s", "('ll", " '", "''", "'x", "'lx", "'rx", "1", "2024", " 7", "\t", "\tx", "\t!",
              "!\r\n", "?\n\n", ".\r\n\r\n", "\r", "\n", " \n ", "  ", " " * 70, "x", "word", "Don", "we", "!!",
              "(", ")", "\x01", "\x7f", "-"]
    out = []
    while sum(map(len, out)) < length:
        out.append(rng.choice(pieces))
    return "".join(out)[:length]


# ---------------------------------------------------------------------------
# The rules, as a table: (text, pieces); every path gives them, and `regex` too where the text is UTF-8.

E, A = "\u00e9".encode(), MARK.encode()
RULE_ROWS = {
    "empty": (b"", []),
    "don't": (b"don't", [b"don", b"'t"]),
    "DON'T": (b"DON'T", [b"DON", b"'T"]),
    "they'LL": (b"they'LL", [b"they", b"'LL"]),
    "apostrophe, long s, t": ("'\u017ft".encode(), ["'\u017f".encode(), b"t"]),
    "apostrophe, l at the end": (b"'l", [b"'l"]),
    "apostrophe, l, x": (b"'lx", [b"'lx"]),
    "o'clock": (b"o'clock", [b"o", b"'clock"]),
    "space, apostrophe, s": (b" 's", [b" '", b"s"]),
    "exclamation, apostrophe, s": (b"!'s", [b"!'", b"s"]),
    "mark after a letter": (b"e" + A + b"x", [b"e" + A + b"x"]),
    "mark at the start": (A + b"abc", [A + b"abc"]),
    "mark after a space": (b"a " + A + b"b", [b"a", b" " + A + b"b"]),
    "mark after punctuation": (b"a!" + A, [b"a", b"!" + A]),
    "mark after a digit": (b"1" + A + b"x", [b"1", A + b"x"]),
    "mark between digits": (b"1" + A + b"2", [b"1", A, b"2"]),
    "digits, marks": (b"1" + A + b"2" + A + A + b"3", [b"1", A, b"2", A + A, b"3"]),
    "mark, space, mark, bang, mark, LF, mark": (A + b"abc " + A + b"!" + A + b"\n" + A,
                                                [A + b"abc", b" " + A, b"!" + A, b"\n", A]),
    "2024": (b"2024", [b"2", b"0", b"2", b"4"]),
    "space before a digit": (b"a 1", [b"a", b" ", b"1"]),
    "Arabic-Indic digits": ("\u0661\u0662".encode(), ["\u0661".encode(), "\u0662".encode()]),
    "two spaces before a word": (b"  word", [b" ", b" word"]),
    "space, LF, spaces, word": (b" \n  word", [b" \n", b" ", b" word"]),
    "LF, two spaces at the end": (b"\n  ", [b"\n", b"  "]),
    "trailing spaces": (b"a   ", [b"a", b"   "]),
    "tab before a word": (b"\tword", [b"\tword"]),
    "tab before punctuation": (b"\t!", [b"\t", b"!"]),
    "NBSP before a letter": ("\u00a0a".encode(), ["\u00a0a".encode()]),
    "NEL before a letter": ("\u0085a".encode(), ["\u0085a".encode()]),
    "U+2028 before a letter": ("\u2028a".encode(), ["\u2028a".encode()]),
    "CR LF before a letter": (b"\r\na", [b"\r\n", b"a"]),
    "bangs, CR LF CR LF, letter": (b"!!\r\n\r\na", [b"!!\r\n\r\n", b"a"]),
    "punctuation, space, letter": (b"!! a", [b"!!", b" a"]),
    "spaces, CR, LF, spaces": (b"   \r\n  ", [b"   \r\n", b"  "]),
    "zero-width space before a letter": ("\u200ba".encode(), ["\u200ba".encode()]),
    "two zero-width spaces": ("\u200b\u200b".encode(), ["\u200b\u200b".encode()]),
    "private use before a letter": ("\ue000x".encode(), ["\ue000x".encode()]),
    "e and a mark across a block edge": (b"a" * 62 + b"e" + A + b" b", [b"a" * 62 + b"e" + A, b" b"]),
    "marks after digits and spaces in a long text": ((b"ab 12" + A + b" " + A + b"x!" + A + b"\n" + A) * 20, None),
    # Not UTF-8: the decoding rule reads them.
    "0x80 a": (b"\x80a", [b"\x80a"]),
    "lone E3 at the end": (b"ab\xe3", [b"ab", b"\xe3"]),
    "FF and three ASCII bytes": (b"\xffabc", [b"\xffabc"]),
    "cut short after a space": (b"a \xe4\xb8", [b"a", b" \xe4\xb8"]),
}


@pytest.mark.parametrize("name", list(RULE_ROWS))
def test_rules_table(hooks, paths, hashes, driver_pieces, name):
    text, want = RULE_ROWS[name]
    pieces = hooks.step_pieces(text, KIND)
    if want is not None:
        assert pieces == want
    try:
        text.decode()
        assert pieces == regex_pieces(text)
    except UnicodeDecodeError:
        pass
    for path in paths:
        for hash in hashes:
            assert driver_pieces(text, KIND, path, hash) == pieces, (path, hash)
    assert hooks.paths_agree(text, KIND, fresh=True) is None


# ---------------------------------------------------------------------------
# The drivers' edges


def test_driver_calls_and_states(hooks, paths, hashes, driver_records, reference_records):
    n = 22_000  # 3n above 0xFFFF
    rows = [
        (b"a" + b" a" * 255, [256, 0]),
        (b"a" + b" a" * 256, [256, 1]),
        ((b"e" + A) * n + b" z", [2]),
    ]
    for text, counts in rows:
        pieces = hooks.step_pieces(text, KIND)
        expected = reference_records(pieces)
        for path in paths:
            for hash in hashes:
                got, got_counts, states = driver_records(text, KIND, path, hash)
                assert np.array_equal(got, expected[hash]), (path, hash, text[:20])
                assert got_counts == counts, (path, hash, got_counts)
                assert states[-1][0] == len(text)
    # The long run of letters and marks is one record keyed by its length.
    recs, _, _ = driver_records(rows[2][0], KIND, "auto", "auto")
    assert recs[0].tolist()[:2] == [0, 0] and recs[0].tolist()[3] == 3 * n


def test_ascii_text_gives_the_single_digit_records(hooks, data, paths, hashes, driver_records):
    rng = random.Random(7102)
    texts = [data("corpus", "code.txt").read_bytes()[:40_000], data("corpus", "mixed.ascii.jsonl").read_bytes()[:40_000]]
    texts += [ascii_text(rng, 3000).encode() for _ in range(6)]
    for text in texts:
        for path in paths:
            for hash in hashes:
                ours, counts, states = driver_records(text, KIND, path, hash)
                theirs, their_counts, their_states = driver_records(text, "Cl100kSingleDigits", path, hash)
                assert np.array_equal(ours, theirs) and counts == their_counts and states == their_states, (path, hash)


# ---------------------------------------------------------------------------
# The kernels


def test_kernels_on_ascii_blocks_are_the_single_digit_kernels(hooks, data, isa):
    rng = random.Random(7103)
    texts = [ascii_text(rng, 4000).encode() for _ in range(4)] + [data("corpus", "code.txt").read_bytes()[:20_000]]
    for text in texts:
        for _ in range(400):
            n = rng.randrange(4, len(text) - 70)
            assert hooks.cl100k_block_masks(text, n, KIND, isa) == hooks.cl100k_block_masks(
                text, n, "Cl100kSingleDigits", isa), n
    # Fewer than six bytes after the block: nothing decided.
    assert hooks.cl100k_block_masks(b"q" * 69, 0, KIND, isa) == (0, (1 << 64) - 1)


def test_kernel_promise(hooks, data, marked_text, isa):
    # Every block of every grid: boundaries only at the rules' starts, and what is not slow is decided.
    rng = random.Random(7104)
    texts = [ascii_text(rng, 3000).encode() for _ in range(8)]
    texts += [marked_text(rng, 1500).encode() for _ in range(8)]
    texts += [data("corpus", name).read_bytes()[50_000:50_000 + 16_384] for name in CORPUS]
    texts += [bytes(rng.getrandbits(8) for _ in range(3000)) for _ in range(4)]
    for text in texts:
        assert hooks.cl100k_reader_property(text, KIND, isa) is None, text[:80]


def test_avx512_kernel_equals_avx2(hooks, data):
    if "avx512" not in hooks.driver_paths():
        pytest.skip("this processor has no avx512 path")
    rng = random.Random(512)
    text = bytes(rng.getrandbits(8) for _ in range(50_000)) + data("corpus", "hi.txt").read_bytes()[:50_000]
    for _ in range(5000):
        n = rng.randrange(len(text) - 70)
        assert hooks.cl100k_block_masks(text, n, KIND, "avx2") == hooks.cl100k_block_masks(text, n, KIND, "avx512")


# ---------------------------------------------------------------------------
# Every path against `regex` and the scalar cut


def test_paths_at_every_grid_offset(hooks, data, marked_text, vector_paths):
    rng = random.Random(7101)
    bodies = [ascii_text(rng, rng.randrange(100, 500)).encode() for _ in range(4)]
    bodies += [marked_text(rng, rng.randrange(100, 400)).encode() for _ in range(4)]
    bodies += [b"x" * 60 + b" \n  \t " + b"y" * 10 + b"'re" * 40, b" " * 200 + b"x", b"'" * 130 + b"s",
               (b"e" + A) * 60 + b" 1" + A + b"2", b"a" * 62 + b"e" + A + b" b" * 30,
               # Marks after every class, non-ASCII digits and whitespace, prefixes, the long s after an apostrophe.
               ("x" + MARK + "1" + MARK + " " + MARK + "!" + MARK + "\n" + MARK + MARK + "\u0663" + MARK).encode() * 9,
               ("a\u00a0b\u0085c\u2003d\u3000e \u2003 f\u0967\u0968g").encode() * 8,
               ("x\u2014abc \u2014d \U0001F600ef!\U0001F600g").encode() * 8,
               ("it'\u017f don'\u017ft X'\u017f").encode() * 10]
    for body in bodies:
        for prefix in range(64):
            if prefix % 2:
                head = ascii_text(rng, prefix).encode()
            else:
                head = marked_text(rng, prefix).encode()[:prefix].decode(errors="ignore").encode()
                head += b"x" * (prefix - len(head))
            text = head + body
            want = regex_pieces(text)
            assert hooks.step_pieces(text, KIND) == want, (prefix, body[:40])
            assert hooks.step_pieces(text, KIND, vector_state=True, fresh=prefix % 4 == 0) == want
            assert hooks.paths_agree(text, KIND, fresh=True) is None, (prefix, body[:40])


def test_corpus(hooks, data, vector_paths):
    # The first 400 KB at offset 0 with a carried state; a fresh state per pretoken on a 40 KB slice.
    for name in CORPUS:
        whole = data("corpus", name).read_bytes()
        text = whole[:400_000]
        text = text.decode(errors="ignore").encode()
        assert hooks.step_pieces(text, KIND, vector_state=True) == regex_pieces(text), name
        assert hooks.paths_agree(text, KIND) is None, name
        assert hooks.paths_agree(whole[200_000:240_000], KIND, fresh=True) is None, name
        for path in vector_paths:
            assert hooks.cl100k_step_pieces_on_path(text[:40_000], KIND, path, fresh=True) == \
                hooks.step_pieces(text[:40_000], KIND), (name, path)


def test_random_marked_text_against_regex(hooks, marked_text, vector_paths):
    rng = random.Random(7105)
    for _ in range(40):
        text = marked_text(rng, 3000).encode()
        want = regex_pieces(text)
        assert hooks.step_pieces(text, KIND) == want
        assert hooks.step_pieces(text, KIND, vector_state=True) == want
        assert hooks.paths_agree(text, KIND, fresh=True) is None


# ---------------------------------------------------------------------------
# Bytes that are not UTF-8


def test_invalid_utf8_examples(hooks, paths, hashes, driver_pieces):
    words = b" ab cd ef" * 20
    examples = []
    for pad in (0, 1, 10, 58, 62, 63, 64, 65):
        # E2 takes "1" and the space into its character, a letter: one pretoken of all six bytes.
        examples.append((words[:pad] + b" \xe21 kl" + words, b" \xe21 kl"))
        # E2 takes the space and "1" (a symbol, U+2831): x, then one pretoken from E2 to the end of the letters.
        examples.append((words[:pad] + b" x\xe2 1abc" + words, b"\xe2 1abc"))
    for lead in (59, 60, 61, 62):
        # F0 50 40 21 is U+10021, a letter; "!a..." follows.
        examples.append((b"q" * lead + b" \xf0\x50\x40\x21!abc" + words, b"!abc"))
    for text, piece in examples:
        pieces = hooks.step_pieces(text, KIND)
        assert piece in pieces, text[:80]
        for path in paths:
            for hash in hashes:
                assert driver_pieces(text, KIND, path, hash) == pieces, (path, hash, text[:80])
        assert hooks.paths_agree(text, KIND, fresh=True) is None


def test_random_bytes_and_spliced_text(hooks, marked_text, vector_paths):
    rng = random.Random(7106)
    bad = [b"\x80", b"\xbf", b"\xc3", b"\xe2", b"\xe4\xb8", b"\xf0", b"\xf0\x50\x40", b"\xff", b"\xcc", b"\xed\xa0\x80"]
    for round in range(12):
        if round % 2:
            text = bytes(rng.getrandbits(8) for _ in range(rng.randrange(100, 700)))
        else:
            parts = [marked_text(rng, 40).encode() for _ in range(12)]
            text = b"".join(p + rng.choice(bad) for p in parts)
        for prefix in range(64):
            assert hooks.paths_agree(b"w" * prefix + text, KIND, fresh=True) is None, (prefix, text[:60])


@pytest.mark.parametrize("unit", [b"\x80", b"\xcc\x81\x81"])
def test_megabytes_of_continuation_bytes(hooks, time_alarm, driver_records, unit):
    text = unit * (4 * 1024 * 1024 // len(unit))
    with time_alarm(60):
        assert hooks.paths_agree(text, KIND) is None
    with time_alarm(60):
        recs, _, _ = driver_records(text, KIND, "auto", "auto")
    assert len(recs) >= 1


# ---------------------------------------------------------------------------
# A letters-and-marks tokenizer.json: gpt4o's vocabulary with the kind's pattern as its split regex

DRIVER_VARIANTS = [(path, hash) for path in ("scalar", "avx2", "avx512") for hash in ("crc", "mul")]


@pytest.fixture(scope="module")
def letters_marks_json(data, tmp_path_factory):
    doc = json.loads(data("hf", "gpt4o", "tokenizer.json").read_text(encoding="utf-8"))
    split = doc["pre_tokenizer"]["pretokenizers"][0]
    assert split["type"] == "Split"
    split["pattern"] = {"Regex": PATTERN}
    path = tmp_path_factory.mktemp("letters_marks") / "tokenizer.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def documents(data):
    """Every mixed.jsonl document, the first 40 paragraphs of each corpus file, and a few with marks in odd places."""
    lines = data("corpus", "mixed.jsonl").read_text(encoding="utf-8").splitlines()
    docs = [json.loads(line)["text"] for line in lines]
    for name in CORPUS[:12]:
        docs += [p for p in data("corpus", name).read_text(encoding="utf-8").split("\n\n") if p][:40]
    docs += ["Cafe\u0301 na\u0308ive 2024 don't \u0301x!\u0301\n\n  y", "\u0915\u093f\u0924\u093e\u092c 12\u0301"]
    return docs


def test_synthetic_file_loads_and_matches_tokenizers(hooks, oracle, letters_marks_json, documents):
    # Every document through both loaders' tokenizers; on the forced paths the documents in turn, so that each
    # document meets one forced path and each path a sixth of them.
    import quorvex_rs

    text = letters_marks_json.read_text(encoding="utf-8")
    assert hooks.hf_split_choice(text.encode())[1] == KIND
    reference = oracle("tokenizers").Tokenizer.from_file(str(letters_marks_json))
    expected = [e.ids for e in reference.encode_batch(documents, add_special_tokens=False)]
    from_hf = quorvex_rs.BPETokenizer.from_hf(str(letters_marks_json))
    assert ak.to_list(from_hf.encode_batch(documents)) == expected
    from_json = quorvex_rs.load_hf_json(text)
    for doc, want in zip(documents[::7], expected[::7]):
        assert from_json.encode(doc).tolist() == want, doc[:80]
    forced = [hooks.tok_from_hf(str(letters_marks_json), chunk_path, hash) for chunk_path, hash in DRIVER_VARIANTS]
    forced = [(variant, tok) for variant, tok in zip(DRIVER_VARIANTS, forced) if tok is not None]
    assert len(forced) >= 2
    for i, (doc, want) in enumerate(zip(documents, expected)):
        variant, tok = forced[i % len(forced)]
        assert hooks.tok_encode(tok, doc).tolist() == want, (variant, doc[:80])
