"""The packed class tables against the interpreter's own Unicode database."""
import sys
import unicodedata

import numpy as np
import pytest

WHITE_SPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
               0x205F, 0x3000}
CODE_POINTS = 0x110000


def unpack(table, bits):
    raw = np.frombuffer(table, dtype=np.uint8)
    if bits == 2:
        shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
        return ((raw[:, None] >> shifts) & 3).reshape(-1)[:CODE_POINTS]
    shifts = np.array([0, 4], dtype=np.uint8)
    return ((raw[:, None] >> shifts) & 15).reshape(-1)[:CODE_POINTS]


def basic(cp, cat):
    if cp in WHITE_SPACE:
        return 2
    if cat[0] == "L":
        return 0
    if cat[0] == "N":
        return 1
    return 3


def mark(cp, cat):
    if cp in WHITE_SPACE:
        return 2
    return {"L": 0, "N": 1, "M": 3, "P": 4, "S": 4}.get(cat[0], 5)


def case(cp, cat):
    if cp in WHITE_SPACE:
        return 5
    if cat in ("Lu", "Lt"):
        return 0
    if cat == "Ll":
        return 1
    if cat in ("Lm", "Lo"):
        return 2
    return {"M": 3, "N": 4}.get(cat[0], 6)


@pytest.mark.parametrize("name, bits, rule", [("basic", 2, basic), ("mark", 4, mark), ("case", 4, case)])
def test_tables_match_unicodedata(hooks, name, bits, rule):
    classes = unpack(hooks.class_table(name), bits)
    assert len(classes) == CODE_POINTS
    mismatches = []
    for cp in range(CODE_POINTS):
        cat = unicodedata.category(chr(cp))
        if cat == "Cn" and cp not in WHITE_SPACE:
            continue  # unassigned in this interpreter's Unicode version
        if classes[cp] != rule(cp, cat):
            mismatches.append((hex(cp), cat, int(classes[cp])))
    assert mismatches == []


def test_table_edge_cases(hooks):
    b = unpack(hooks.class_table("basic"), 2)
    m = unpack(hooks.class_table("mark"), 4)
    c = unpack(hooks.class_table("case"), 4)
    # Exactly the listed white space, nothing else (not U+200B, not U+180E, not U+001C).
    assert set(np.flatnonzero(b == 2).tolist()) == WHITE_SPACE
    assert set(np.flatnonzero(m == 2).tolist()) == WHITE_SPACE
    assert set(np.flatnonzero(c == 5).tolist()) == WHITE_SPACE
    for cp in (0x200B, 0x180E, 0x1C, 0xFEFF):
        assert b[cp] == 3
    # Surrogates, private use and U+10FFFF are "other" everywhere.
    for cp in (0xD800, 0xDFFF, 0xE000, 0x10FFFF):
        assert (b[cp], m[cp], c[cp]) == (3, 5, 6)
    assert (b[ord("a")], m[ord("a")], c[ord("a")]) == (0, 0, 1)
    assert (b[ord("A")], c[ord("A")]) == (0, 0)
    assert c[0x01C5] == 0  # Lt counts with Lu
    assert (m[0x0301], c[0x0301]) == (3, 3)
    assert (b[ord("5")], m[0x00BD], c[0x2160]) == (1, 1, 4)
    assert (m[ord("!")], m[ord("+")]) == (4, 4)


# ---- characters assigned after the interpreter's Unicode -------------------------------------------------------

def later_characters(regex):
    """Every code point the interpreter's unicodedata has unassigned and the
    `regex` module assigns (Unicode 15.0 and later): ICU may know fewer of
    them, the references more."""
    assigned = regex.compile(r"[\p{L}\p{M}\p{N}\p{P}\p{S}\p{Zs}]")
    return [chr(cp) for cp in range(0x80, CODE_POINTS)
            if not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) == "Cn" and assigned.match(chr(cp))]


def contexts(chars):
    """Each character after and before a letter, a digit, a space, a mark and
    punctuation, before a contraction (which a letter or digit ends, and
    punctuation takes the quote of), and in a run of its own kind, so that
    every class decides a cut."""
    return ["".join(f"a{c}1{c} {c}\u0301{c}!{c}{c}A{c}'s {c}x\n" for c in chars[i:i + 500])
            for i in range(0, len(chars), 500)]


@pytest.mark.parametrize("name", ["r50k_base", "cl100k_base", "o200k_base"])
def test_characters_past_unicodedata_split_as_tiktoken_splits_them(oracle, data, name):
    """Letters, digits and marks added in Unicode 15.1 and 16.0 (CJK Extension
    I, Garay, Kirat Rai, U+A7CD, U+1E5F1, ...) are classed as tiktoken's split
    patterns class them, whatever Unicode the ICU underneath knows, and so are
    those of later versions that the references do not know yet."""
    import json

    import quorvex_rs

    tiktoken = oracle("tiktoken")
    load_tiktoken_bpe = oracle("tiktoken.load").load_tiktoken_bpe
    regex = oracle("regex")
    encodings = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]
    ranks = load_tiktoken_bpe(str(data("tokenizers", f"{name}.tiktoken")))
    hf = {"cl100k_base": "gpt35turbo", "o200k_base": "gpt4o"}
    if name == "r50k_base":
        history = encodings["r50k_base"]["pat_str_history"]
        pattern = next(h["pat_str"] for h in history if h["pat_str_utf8_bytes"] == 71)
        ours = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", f"{name}.tiktoken"))
    else:
        pattern = encodings[name]["pat_str"]
        ours = quorvex_rs.BPETokenizer.from_hf(data("hf", hf[name], "tokenizer.json"))
    reference = tiktoken.Encoding(name, pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    for text in contexts(later_characters(regex)):
        assert ours.encode(text).tolist() == reference.encode_ordinary(text)


def test_characters_past_unicodedata_split_as_tokenizers_splits_them(oracle, data):
    """The same through a tokenizer.json whose pattern counts digits one by one (llama3)."""
    import quorvex_rs

    tokenizers = oracle("tokenizers")
    regex = oracle("regex")
    path = data("hf", "llama3", "tokenizer.json")
    ours = quorvex_rs.BPETokenizer.from_hf(path)
    reference = tokenizers.Tokenizer.from_file(str(path))
    for text in contexts(later_characters(regex)):
        assert ours.encode(text).tolist() == reference.encode(text, add_special_tokens=False).ids
