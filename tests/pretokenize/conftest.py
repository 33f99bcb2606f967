"""The oracles the pretokenizer suites share: the records a chunk driver must
write for given pretokens, by the record rule, with both hash formulas computed
here (CRC-32C from a table of the Castagnoli polynomial, and the multiplicative
hash); the code points on which the two Unicode references agree, and random
characters drawn from them by class. And the pretokenizer kinds as the test
module gives them: the kinds of the table that this build has, the paths and
hash variants of this processor, and a kind's records and pieces through its
chunk driver."""
import unicodedata

import numpy as np
import pytest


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
def built_kinds(hooks):
    """The names of the kinds of the table that this build has, in FastKind order."""
    return [name for name, _value, built in hooks.fast_kinds() if built]


@pytest.fixture(scope="session")
def paths(hooks):
    """The driver paths of this processor: "scalar", then "avx2" and "avx512" where it has them."""
    return hooks.driver_paths()


@pytest.fixture(scope="session")
def hashes(hooks):
    """The hash variants of this processor: "crc" (with SSE4.2) and "mul"."""
    return hooks.driver_hashes()


@pytest.fixture(scope="session")
def vector_paths(hooks):
    """The vector driver paths of this processor; skips where it has none."""
    paths = [p for p in hooks.driver_paths() if p != "scalar"]
    if not paths:
        pytest.skip("this processor has no vector path")
    return paths


@pytest.fixture(params=["avx2", "avx512"])
def isa(request, hooks):
    """Each kernel instruction set, skipped visibly where this processor lacks it."""
    if request.param not in hooks.driver_paths():
        pytest.skip(f"this processor has no {request.param} path")
    return request.param


MIXED_PIECES = ["'s", "'T", "'re", "'LL", "'vE", "'d", "'x", "'", "\r\n", "\n\n ", " \t", "  ", "!!\n", "1234567",
                "\u017f", "\u00a0", "\u3000", "\u2028", "\u0085", "\u00b2", "\u0663", "\u0301", "\U0001F600", "\u20ac"]


def _mixed_text(rng, length, classes, pieces=MIXED_PIECES, marks=()):
    out = []
    while len(out) < length:
        r = rng.random()
        if r < 0.3:
            out.append(rng.choice(pieces))
        elif marks and r < 0.55:
            out.extend(rng.choice(marks) for _ in range(rng.randrange(1, 4)))
        else:
            cls = rng.choice([0, 0, 0, 1, 2, 3])
            pool = classes[cls] if rng.random() < 0.6 else ["abcdefgh", "0123456789", " \n\t\r", ".,;!?()"][cls]
            out.extend(rng.choice(pool) for _ in range(rng.randrange(1, 9)))
    return "".join(out)


@pytest.fixture(scope="session")
def mixed_text():
    """mixed_text(rng, length, classes, pieces=..., marks=()) -> random text over `classes` (agreeing_chars) with
    the split patterns' corner cases (`pieces`) among it and, with `marks`, runs of those characters between the
    others (after letters, digits, spaces, punctuation and line breaks alike)."""
    return _mixed_text


@pytest.fixture(scope="session")
def two_and_three_byte_sequences():
    """(two, three): every lead byte of 0xC0-0xDF with one continuation byte, and of 0xE0-0xEF with two, in order,
    well-formed or not (overlong forms and surrogates included)."""
    two = [bytes([a, b]) for a in range(0xC0, 0xE0) for b in range(0x80, 0xC0)]
    three = [bytes([a, b, c]) for a in range(0xE0, 0xF0) for b in range(0x80, 0xC0) for c in range(0x80, 0xC0)]
    return two, three


@pytest.fixture(scope="session")
def two_and_three_byte_characters(two_and_three_byte_sequences):
    """(well_formed, not_utf8): the sequences of two_and_three_byte_sequences that are UTF-8 characters, in order,
    and the rest (overlong forms and surrogates)."""
    two, three = two_and_three_byte_sequences
    well_formed = [c for c in two + three if c[0] >= 0xC2 and not (c[0] == 0xE0 and c[1] < 0xA0)
                   and not (c[0] == 0xED and c[1] >= 0xA0)]
    known = set(well_formed)
    return well_formed, [c for c in two + three if c not in known]


@pytest.fixture(scope="session")
def driver_records(hooks):
    """driver_records(text, kind, path, hash, start=0, prefetch=False) -> (records as an n x 4 uint64 array,
    [count of each call], [the state's ten words after each call]) of repeated driver calls; path and hash
    both "auto" run the entry the encoder calls."""

    def run(text, kind, path, hash, start=0, prefetch=False):
        packed, counts, states = hooks.kind_records(text, kind, path, hash, start, prefetch=prefetch)
        return np.frombuffer(packed, dtype="<u8").reshape(-1, 4), counts, states

    return run


@pytest.fixture(scope="session")
def driver_pieces(driver_records):
    """driver_pieces(text, kind, path="auto", hash="auto", start=0) -> the pieces of the driver's records."""

    def pieces(text, kind, path="auto", hash="auto", start=0):
        recs, _, _ = driver_records(text, kind, path, hash, start)
        lengths = np.where(recs[:, 1] != 0, recs[:, 1] >> np.uint64(56), recs[:, 3])
        return [text[s:s + n] for s, n in zip(recs[:, 2].tolist(), lengths.tolist())]

    return pieces


@pytest.fixture(scope="session")
def reference_records():
    """reference_records(pieces, start=0) -> {"crc": records, "mul": records}, each an n x 4 uint64 array."""
    return records_by_rule


# White_Space of the Unicode Character Database, which `unicodedata` does not
# expose; unchanged since Unicode 6.3 took U+180E out.
WHITE_SPACE = frozenset({*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                         0x202F, 0x205F, 0x3000})


@pytest.fixture(scope="session")
def unicode_versions_agree(oracle):
    """unicode_versions_agree(code_points) -> those (surrogates left out) whose
    major general category (L, M, N, P, S, Z, C) and White_Space are the same in
    `unicodedata` and in `regex`. The two carry different Unicode versions, so a
    random text drawn from other code points has no single reference; our own
    tables take no part in the choice, so a wrong entry in them keeps every
    witness that shows it."""
    regex = oracle("regex")
    majors = [(major, regex.compile(rf"\p{{{major}}}")) for major in "LMNPSZC"]
    space = regex.compile(r"\s")

    def agree(cp):
        ch = chr(cp)
        theirs = next((major for major, pattern in majors if pattern.match(ch)), None)
        return theirs == unicodedata.category(ch)[0] and bool(space.match(ch)) == (cp in WHITE_SPACE)

    return lambda code_points: [cp for cp in code_points if not 0xD800 <= cp <= 0xDFFF and agree(cp)]


@pytest.fixture
def time_alarm():
    """time_alarm(seconds): a context in which a call that never returns ends the
    run with every thread's traceback instead of hanging it (a watchdog thread,
    so it fires inside native code too)."""
    import contextlib
    import faulthandler
    import sys

    @contextlib.contextmanager
    def alarm(seconds):
        # The process's own standard error: pytest may have replaced sys.stderr
        # by an object without a file descriptor.
        faulthandler.dump_traceback_later(seconds, exit=True, file=sys.__stderr__)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()

    return alarm


@pytest.fixture(autouse=True)
def whole_test_alarm(request, time_alarm):
    """A module that sets WHOLE_TEST_ALARM = seconds runs each of its tests inside time_alarm(seconds)."""
    seconds = getattr(request.module, "WHOLE_TEST_ALARM", None)
    if seconds is None:
        yield
        return
    with time_alarm(seconds):
        yield


@pytest.fixture(scope="session")
def agreeing_chars(oracle, unicode_versions_agree):
    """{class: [characters]}: characters by their class in `regex` (0 letter, 1
    number, 2 white space, 3 other), over a sample of the code space, of the
    code points where `regex` and `unicodedata` agree (our own tables take no
    part in the choice)."""
    regex = oracle("regex")
    by_class = {0: [], 1: [], 2: [], 3: []}
    letter, number, space = regex.compile(r"\p{L}"), regex.compile(r"\p{N}"), regex.compile(r"\s")
    candidates = list(range(0x20, 0x3000)) + list(range(0x3000, 0xA000, 7)) + list(range(0xAC00, 0xD7A4, 13)) + \
        list(range(0xF900, 0x10000)) + list(range(0x1F300, 0x1FA00, 3)) + list(range(0x20000, 0x2A6E0, 97))
    for cp in unicode_versions_agree(candidates + sorted(WHITE_SPACE)):
        ch = chr(cp)
        by_class[0 if letter.match(ch) else 1 if number.match(ch) else 2 if space.match(ch) else 3].append(ch)
    return by_class
