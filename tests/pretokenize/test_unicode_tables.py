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
