"""The oracles of the pretokenizer suites: the records a chunk driver must
write for given pretokens, by the record rule, with both hash formulas computed
here (CRC-32C from a table of the Castagnoli polynomial, and the multiplicative
hash); and the characters on which our class table and `regex` agree, from which
random texts for `regex` comparisons are drawn."""
import numpy as np
import pytest
import regex

WHITE_SPACE = {*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
               0x205F, 0x3000}


def _crc32c_table():
    table = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return np.array(table, dtype=np.uint32)


CRC_TABLE = _crc32c_table()


def crc32c_words(lo, hi):
    """crc(crc(0, lo), hi) over uint64 arrays: the CRC32 instruction's result, no inversion."""
    crc = np.zeros(lo.shape, dtype=np.uint32)
    for word in (lo, hi):
        for i in range(8):
            byte = ((word >> np.uint64(8 * i)) & np.uint64(0xFF)).astype(np.uint32)
            crc = CRC_TABLE[(crc ^ byte) & np.uint32(0xFF)] ^ (crc >> np.uint32(8))
    return crc.astype(np.uint64)


def mul_words(lo, hi):
    with np.errstate(over="ignore"):
        rot = (hi << np.uint64(39)) | (hi >> np.uint64(25))
        h = (lo ^ rot) * np.uint64(0x9E3779B97F4A7C15)
    return h ^ (h >> np.uint64(32))


def records_by_rule(pieces, start=0):
    """Records (n x 4 uint64, one array per hash variant) of consecutive pieces from offset `start`."""
    n = len(pieces)
    lengths = np.array([len(p) for p in pieces], dtype=np.uint64)
    starts = np.cumsum(np.concatenate([[start], lengths[:-1]])).astype(np.uint64) if n else np.zeros(0, np.uint64)
    keys = np.frombuffer(b"".join(p.ljust(16, b"\0") if len(p) < 16 else b"\0" * 16 for p in pieces),
                         dtype="<u8").reshape(n, 2)
    lo, hi = keys[:, 0].copy(), keys[:, 1].copy()
    short = lengths < 16
    hi[short] |= lengths[short] << np.uint64(56)
    hashes = {}
    for name, fn in (("crc", crc32c_words), ("mul", mul_words)):
        h = fn(lo, hi)
        h[~short] = lengths[~short]
        hashes[name] = np.stack([lo, hi, starts, h], axis=1) if n else np.zeros((0, 4), np.uint64)
    return hashes


@pytest.fixture(scope="session")
def reference_records():
    """reference_records(pieces, start=0) -> {"crc": records, "mul": records}, each an n x 4 uint64 array."""
    return records_by_rule


@pytest.fixture(scope="session")
def agreeing_chars(hooks):
    """{class: [characters]}: characters whose class (0 letter, 1 number, 2 white space, 3 other) is the same in
    our BASIC_CLASSES table and in `regex` (whose Unicode version may differ), over a sample of the code space."""
    raw = np.frombuffer(hooks.class_table("basic"), dtype=np.uint8)
    ours = ((raw[:, None] >> np.array([0, 2, 4, 6], dtype=np.uint8)) & 3).reshape(-1)
    by_class = {0: [], 1: [], 2: [], 3: []}
    letter, number, space = regex.compile(r"\p{L}"), regex.compile(r"\p{N}"), regex.compile(r"\s")
    candidates = list(range(0x20, 0x3000)) + list(range(0x3000, 0xA000, 7)) + list(range(0xAC00, 0xD7A4, 13)) + \
        list(range(0xF900, 0x10000)) + list(range(0x1F300, 0x1FA00, 3)) + list(range(0x20000, 0x2A6E0, 97))
    for cp in candidates + sorted(WHITE_SPACE):
        if 0xD800 <= cp < 0xE000:
            continue
        ch = chr(cp)
        theirs = 0 if letter.match(ch) else 1 if number.match(ch) else 2 if space.match(ch) else 3
        if theirs == ours[cp]:
            by_class[theirs].append(ch)
    return by_class
