"""The deflate decoder against zlib: the corpus at every level, strategy and
window size; stored, fixed and dynamic blocks written here bit by bit
(codes of every length, matches at every distance across block edges and
the decoder's window slides); where a stream ends and what follows it
(multi-member gzip files whose members end around the file buffer's edge);
and the bad streams, each of which zlib rejects too."""
import gzip
import heapq
import os
import random
import struct
import zlib

import pytest

CORRUPT = "corrupt deflate stream"
UNEXPECTED_EOF = "unexpected end of file"
BLOCKS = (1, 7, 4096, 1 << 20)


# ---- a deflate writer of our own, for streams zlib would not write ---------------------

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
               195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073,
             4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [k for k in range(1, 14) for _ in (0, 1)]
CODE_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def length_symbol(length):
    k = max(i for i in range(29) if LENGTH_BASE[i] <= length)
    if length == 258:
        k = 28
    return 257 + k, LENGTH_EXTRA[k], length - LENGTH_BASE[k]


def dist_symbol(dist):
    k = max(i for i in range(30) if DIST_BASE[i] <= dist)
    return k, DIST_EXTRA[k], dist - DIST_BASE[k]


def canonical_codes(lengths):
    """The code of each symbol as RFC 1951 assigns them (None when unused)."""
    counts = [0] * 16
    for n in lengths:
        counts[n] += 1
    counts[0] = 0
    code, next_code = 0, [0] * 16
    for n in range(1, 16):
        code = (code + counts[n - 1]) << 1
        next_code[n] = code
    codes = []
    for n in lengths:
        if n:
            codes.append(next_code[n])
            next_code[n] += 1
        else:
            codes.append(None)
    return codes


def huffman_lengths(freqs, limit=15):
    """Code lengths for the symbols with a nonzero count (a plain Huffman
    tree; the counts used here keep it within `limit`)."""
    heap = [(f, i, [i]) for i, f in enumerate(freqs) if f]
    lengths = [0] * len(freqs)
    if len(heap) == 1:
        lengths[heap[0][1]] = 1
        return lengths
    heapq.heapify(heap)
    tie = len(freqs)
    while len(heap) > 1:
        fa, _, a = heapq.heappop(heap)
        fb, _, b = heapq.heappop(heap)
        for s in a + b:
            lengths[s] += 1
        heapq.heappush(heap, (fa + fb, tie, a + b))
        tie += 1
    assert max(lengths) <= limit
    return lengths


class BitWriter:
    def __init__(self):
        self.acc = 0
        self.n = 0
        self.out = bytearray()

    def bits(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 255)
            self.acc >>= 8
            self.n -= 8

    def code(self, code, length):
        """A Huffman code, sent from its most significant bit."""
        self.bits(int(format(code, f"0{length}b")[::-1], 2), length)

    def align(self):
        if self.n:
            self.bits(0, 8 - self.n)

    def getvalue(self):
        self.align()
        return bytes(self.out)


FIXED_LIT = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8
FIXED_DIST = [5] * 32


def write_symbols(w, items, lit_lengths, dist_lengths):
    """Literals (ints), matches ((length, distance)) and raw symbols
    (("lit", symbol) / ("dist", symbol)), then the end-of-block code."""
    lit_codes, dist_codes = canonical_codes(lit_lengths), canonical_codes(dist_lengths)
    for item in items:
        if isinstance(item, int):
            w.code(lit_codes[item], lit_lengths[item])
        elif item[0] == "lit":
            w.code(lit_codes[item[1]], lit_lengths[item[1]])
        elif item[0] == "dist":
            w.code(dist_codes[item[1]], dist_lengths[item[1]])
        else:
            length, dist = item
            sym, extra, value = length_symbol(length)
            w.code(lit_codes[sym], lit_lengths[sym])
            w.bits(value, extra)
            sym, extra, value = dist_symbol(dist)
            w.code(dist_codes[sym], dist_lengths[sym])
            w.bits(value, extra)
    w.code(lit_codes[256], lit_lengths[256])


def fixed_block(w, items, last):
    w.bits(last, 1)
    w.bits(1, 2)
    write_symbols(w, items, FIXED_LIT, FIXED_DIST)


def stored_block(w, data, last, nlen=None):
    w.bits(last, 1)
    w.bits(0, 2)
    w.align()
    w.bits(len(data), 16)
    w.bits((~len(data) & 0xFFFF) if nlen is None else nlen, 16)
    for b in data:
        w.bits(b, 8)


def dynamic_header(w, last, lit_lengths, dist_lengths, *, code_symbols=None, code_lengths=None, hlit=None,
                   hdist=None):
    """A dynamic block's header. The lengths are sent one code-length
    symbol each unless `code_symbols` ((symbol, extra bits, count) list)
    is given; `code_lengths` overrides the code-length code."""
    w.bits(last, 1)
    w.bits(2, 2)
    if code_symbols is None:
        code_symbols = [(n, 0, 0) for n in lit_lengths + dist_lengths]
    if code_lengths is None:
        freqs = [0] * 19
        for sym, _, _ in code_symbols:
            freqs[sym] += 1
        code_lengths = huffman_lengths(freqs, 7)
    ncode = 19
    while ncode > 4 and code_lengths[CODE_ORDER[ncode - 1]] == 0:
        ncode -= 1
    w.bits(len(lit_lengths) - 257 if hlit is None else hlit, 5)
    w.bits(len(dist_lengths) - 1 if hdist is None else hdist, 5)
    w.bits(ncode - 4, 4)
    for i in range(ncode):
        w.bits(code_lengths[CODE_ORDER[i]], 3)
    codes = canonical_codes(code_lengths)
    for sym, extra, value in code_symbols:
        w.code(codes[sym], code_lengths[sym])
        w.bits(value, extra)


def dynamic_block(w, items, last, lit_lengths=None, dist_lengths=None):
    """A dynamic block with a code fitted to its items (every literal/length
    and distance symbol given a little weight, so all of them have codes)."""
    if lit_lengths is None or dist_lengths is None:
        lit_freq, dist_freq = [1] * 286, [1] * 30
        for item in items:
            if isinstance(item, int):
                lit_freq[item] += 20
            else:
                lit_freq[length_symbol(item[0])[0]] += 20
                dist_freq[dist_symbol(item[1])[0]] += 20
        lit_lengths = lit_lengths or huffman_lengths(lit_freq)
        dist_lengths = dist_lengths or huffman_lengths(dist_freq)
    dynamic_header(w, last, lit_lengths, dist_lengths)
    write_symbols(w, items, lit_lengths, dist_lengths)


def expand(items, history=b""):
    """What a decoder must give for the items, after `history`."""
    out = bytearray(history)
    for item in items:
        if isinstance(item, int):
            out.append(item)
        else:
            length, dist = item
            for _ in range(length):
                out.append(out[-dist])
    return bytes(out[len(history):])


def chain_lengths(symbols, size):
    """Lengths 1, 2, ..., 14, 15, 15 for the given 16 symbols: a complete
    code that has a code of every length."""
    lengths = [0] * size
    for i, s in enumerate(symbols):
        lengths[s] = min(i + 1, 15)
    return lengths


# ---- helpers ------------------------------------------------------------------------------


def zlib_raw(stream):
    """zlib's reading of a raw deflate stream: (bytes, bytes used) or None."""
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(stream) + d.flush()
    except zlib.error:
        return None
    if not d.eof:
        return None
    return out, len(stream) - len(d.unused_data)


def check_agrees(hooks, stream, blocks=BLOCKS, tail=b"\x5a\xa5trailer"):
    """The inflater decodes `stream` (with bytes after it) as zlib does,
    ends where zlib ends, at every read size. Returns the bytes."""
    want = zlib_raw(stream + tail)
    assert want is not None, "zlib rejects a stream meant to be valid"
    for block in blocks:
        # The fast loop's baseline build too, where the processor has a better one.
        for baseline in (False, True):
            got, error, used = hooks.input_inflate(stream + tail, block, baseline)
            assert error is None, (block, baseline, error)
            assert got == want[0], (block, baseline)
            assert used == want[1] == len(stream), (block, baseline)
    return want[0]


def check_rejected(hooks, stream, error=CORRUPT):
    assert zlib_raw(stream) is None, "zlib accepts a stream meant to be bad"
    for block, baseline in ((1, False), (1 << 20, False), (1 << 20, True)):
        got, got_error, used = hooks.input_inflate(stream, block, baseline)
        assert got_error == error and used is None, (block, baseline)


def gzip_wrap(stream, data, extra=None):
    flags = 0x04 if extra is not None else 0
    header = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\x00\x03"
    if extra is not None:
        header += struct.pack("<H", len(extra)) + extra
    return header + stream + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def raw_deflate(data, level=6, wbits=-15, mem_level=8, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem_level, strategy)
    return c.compress(data) + c.flush()


@pytest.fixture(scope="module")
def texts(data):
    """Slices of the corpus: several scripts, JSON Lines and code."""
    out = {}
    for name, size in (("mixed.jsonl", 400_000), ("code.txt", 200_000), ("zh.txt", 200_000), ("ru.txt", 150_000),
                       ("emoji.txt", 100_000)):
        out[name] = data("corpus", name).read_bytes()[:size]
    return out


# ---- agreement on what zlib writes -------------------------------------------------------


@pytest.mark.parametrize("level", range(0, 10))
def test_corpus_at_every_level(hooks, texts, level):
    for name, text in texts.items():
        got = check_agrees(hooks, raw_deflate(text, level), blocks=(7, 4096, 1 << 20))
        assert got == text, name


@pytest.mark.parametrize(
    "strategy, wbits, mem_level",
    [(zlib.Z_FILTERED, -15, 8), (zlib.Z_HUFFMAN_ONLY, -15, 8), (zlib.Z_RLE, -15, 9), (zlib.Z_FIXED, -15, 8),
     (zlib.Z_DEFAULT_STRATEGY, -9, 1), (zlib.Z_DEFAULT_STRATEGY, -12, 4), (zlib.Z_FIXED, -10, 2)],
)
def test_strategies_and_windows(hooks, texts, strategy, wbits, mem_level):
    text = texts["mixed.jsonl"][:200_000] + texts["zh.txt"][:100_000]
    assert check_agrees(hooks, raw_deflate(text, 9, wbits, mem_level, strategy), blocks=(1, 5000, 1 << 20)) == text


def test_flushes_mix_block_kinds(hooks, texts):
    """Sync and full flushes between pieces leave empty stored blocks at odd
    bit positions between fixed, dynamic and stored blocks."""
    rng = random.Random(5)
    text = texts["code.txt"]
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    stream, pos = b"", 0
    while pos < len(text):
        n = rng.choice([0, 1, 3, 40, 700, 20_000])
        piece = text[pos:pos + n] if rng.random() < 0.8 else os.urandom(n)  # random bytes: stored blocks
        stream += c.compress(piece) + c.flush(rng.choice([zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_NO_FLUSH]))
        pos += n
    stream += c.flush()
    check_agrees(hooks, stream)


def test_tiny_and_huge_outputs(hooks):
    for data in (b"", b"a", b"ab", bytes(range(256)), b"\0" * 259):
        for level in (0, 1, 9):
            assert check_agrees(hooks, raw_deflate(data, level)) == data
    # Far more than the window: long runs (distance 1) and a repeated block
    # whose matches reach across every slide of the window.
    rng = random.Random(7)
    unit = bytes(rng.randrange(256) for _ in range(30_000))
    for data in (b"\0" * 9_000_000, unit * 150):
        assert check_agrees(hooks, raw_deflate(data, 9), blocks=(4096, 1 << 20)) == data


# ---- streams written here --------------------------------------------------------------


def test_matches_at_every_distance_across_blocks(hooks):
    """Matches of distance 1..32768 (every one up to 600, then a spread and
    the edges of each distance code), lengths 3..258, in fixed and dynamic
    blocks that each reach back into earlier blocks; stored blocks between."""
    rng = random.Random(11)
    history = bytes(rng.randrange(256) for _ in range(32768))
    distances = list(range(1, 601)) + [b - 1 for b in DIST_BASE[10:]] + DIST_BASE[10:] + [32768]
    distances += [rng.randrange(600, 32769) for _ in range(400)]
    rng.shuffle(distances)
    w = BitWriter()
    stored_blocks = [history[i:i + 65535] for i in range(0, len(history), 65535)]
    for piece in stored_blocks:
        stored_block(w, piece, 0)
    expected = bytearray(history)
    for start in range(0, len(distances), 150):
        items = []
        for dist in distances[start:start + 150]:
            items.append((rng.choice([3, 4, 10, 11, 130, 257, 258, rng.randrange(3, 259)]), dist))
            items.extend(rng.randrange(256) for _ in range(rng.randrange(3)))
        if start // 150 % 2:
            fixed_block(w, items, 0)
        else:
            dynamic_block(w, items, 0)
        expected += expand(items, bytes(expected[-32768:]))
        if start // 150 % 3 == 0:
            stored_block(w, b"stored", 0)
            expected += b"stored"
    fixed_block(w, [], 1)
    assert check_agrees(hooks, w.getvalue()) == expected


def careful_agrees(hooks, stream, tmp_path):
    """The inflater decodes `stream` as zlib does when read through a file
    buffer smaller than the fast loop needs: by the careful path alone."""
    path = tmp_path / "careful.deflate"
    path.write_bytes(stream)
    want = zlib_raw(stream)
    got, error, used, rest = hooks.input_inflate_file(str(path), 4096, 16)
    assert error is None and (got, used) == want and rest == b""


def test_short_distances_fast_and_careful(hooks, tmp_path):
    """Matches of every distance 1..40, at lengths around a word and around
    the repeats of a short distance within one (3..34, 63..65, 130, 258),
    between literals, in fixed and dynamic blocks; zlib's streams of short
    repeating patterns at every level and strategy. Decoded by the fast
    loop (both builds) and by the careful path alone."""
    rng = random.Random(23)
    history = bytes(rng.randrange(256) for _ in range(64))
    w = BitWriter()
    stored_block(w, history, 0)
    expected = bytearray(history)
    matches = [(length, dist) for dist in range(1, 41) for length in [*range(3, 35), 63, 64, 65, 130, 258]]
    rng.shuffle(matches)
    for start in range(0, len(matches), 150):
        items = []
        for match in matches[start:start + 150]:
            items.append(match)
            items.extend(rng.choice(b"etaoin") for _ in range(rng.randrange(3)))
        if start // 150 % 2:
            fixed_block(w, items, 0)
        else:
            dynamic_block(w, items, 0)
        expected += expand(items, bytes(expected[-32768:]))
    fixed_block(w, [], 1)
    stream = w.getvalue()
    assert check_agrees(hooks, stream) == expected
    careful_agrees(hooks, stream, tmp_path)

    data = b"".join(bytes(rng.randrange(256) for _ in range(period)) * rng.randrange(2, 300 // period + 3) +
                    bytes(rng.randrange(256) for _ in range(rng.randrange(20))) for period in range(1, 41))
    for level in range(1, 10):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_RLE, zlib.Z_FIXED):
            stream = raw_deflate(data, level, strategy=strategy)
            assert check_agrees(hooks, stream) == data, (level, strategy)
            careful_agrees(hooks, stream, tmp_path)

def test_codes_of_every_length(hooks):
    """Literal/length and distance codes of every length 1..15 (the long
    ones past the first lookup), in several blocks."""
    lit_symbols = [ord("e"), 256, ord("t"), 257, ord("a"), 258, 285, ord("o"), 0, 255, 270, 280, 284, ord("\n"), 1, 2]
    dist_symbols = [0, 1, 3, 29, 5, 10, 15, 20, 25, 28, 2, 4, 7, 12, 19, 27]
    lit_lengths = chain_lengths(lit_symbols, 286)
    dist_lengths = chain_lengths(dist_symbols, 30)
    rng = random.Random(3)
    literals = [s for s in lit_symbols if s < 256]
    lengths = [3, 4, 25, 120, 227, 230, 258]
    dists = [1, 2, 3, 4, 5, 7, 8, 13, 40, 70, 200, 800, 1100, 7000, 13000, 24577, 32768]
    w = BitWriter()
    expected = bytearray()
    stored_block(w, bytes(rng.randrange(256) for _ in range(33_000)), 0)
    expected += w.out[5:]
    for last in (0, 0, 1):
        items = []
        for _ in range(3000):
            if rng.random() < 0.6:
                items.append(rng.choice(literals))
            else:
                items.append((rng.choice(lengths), rng.choice(dists)))
        dynamic_header(w, last, lit_lengths, dist_lengths)
        write_symbols(w, items, lit_lengths, dist_lengths)
        expected += expand(items, bytes(expected[-32768:]))
    assert check_agrees(hooks, w.getvalue()) == expected


def run_length_symbols(lengths):
    """Code lengths as code-length symbols: 16 repeats the previous length,
    17 and 18 give runs of zeros."""
    out, i = [], 0
    while i < len(lengths):
        v, run = lengths[i], 1
        while i + run < len(lengths) and lengths[i + run] == v:
            run += 1
        if v == 0 and run >= 3:
            n = min(run, 138)
            out.append((18, 7, n - 11) if n >= 11 else (17, 3, n - 3))
            i += n
            continue
        out.append((v, 0, 0))
        i += 1
        run -= 1
        while run >= 3:
            n = min(run, 6)
            out.append((16, 2, n - 3))
            i += n
            run -= n
    return out


def test_repeat_codes_and_sparse_codes(hooks):
    """Code lengths sent with the repeat codes 16, 17, 18 (a run of 16s
    crossing from the literal/length lengths into the distance lengths); a
    single distance code of one bit; no distance code at all."""
    lit_lengths = [9] * 256 + [5, 5] + [6] * 28
    dist_lengths = [6] * 4 + [5] * 22 + [4] * 4
    symbols = run_length_symbols(lit_lengths + dist_lengths)
    assert (16, 2, 3) in symbols
    items = [ord(c) for c in "abcabc"] + [(20, 3), (258, 1), (4, 9)]
    w = BitWriter()
    dynamic_header(w, 1, lit_lengths, dist_lengths, code_symbols=symbols)
    write_symbols(w, items, lit_lengths, dist_lengths)
    assert check_agrees(hooks, w.getvalue()) == expand(items)
    # Literals a, b, c and the end of block; a length code for 7 only.
    lit = [0] * 262
    lit[ord("a")] = lit[ord("b")] = lit[ord("c")] = 2
    lit[256] = lit[261] = 3
    symbols = run_length_symbols(lit)
    assert {s for s, _, _ in symbols} >= {17, 18}
    for dist_lengths, dist_items in (([1], [(7, 1)]), ([0], [])):
        w = BitWriter()
        dynamic_header(w, 1, lit, dist_lengths, code_symbols=symbols + [(n, 0, 0) for n in dist_lengths])
        items = [ord("a"), ord("b"), ord("c")] + dist_items
        write_symbols(w, items, lit, dist_lengths)
        assert check_agrees(hooks, w.getvalue()) == expand(items)


def test_stream_ends_at_every_bit_position(hooks):
    """Streams ending at each bit position of their last byte, and stored
    blocks of length 0 and 65535, with whatever follows left unread."""
    for pad in range(8):
        w = BitWriter()
        fixed_block(w, [ord("x")] * pad, 0)
        stored_block(w, b"", 0)
        stored_block(w, bytes(65535), 0)
        fixed_block(w, [ord("y")] * pad, 1)
        assert check_agrees(hooks, w.getvalue()) == b"x" * pad + bytes(65535) + b"y" * pad


# ---- bad streams ---------------------------------------------------------------------------


def bad_streams():
    """Streams zlib rejects as bad data, each with the fault it shows."""
    out = {}
    w = BitWriter()
    w.bits(1, 1)
    w.bits(3, 2)
    out["block type 3"] = w.getvalue() + bytes(8)
    w = BitWriter()
    stored_block(w, b"abc", 1, nlen=0x1234)
    out["stored length check"] = w.getvalue()
    for sym in (286, 287):
        w = BitWriter()
        fixed_block(w, [ord("a"), ("lit", sym)], 1)
        out[f"literal/length symbol {sym}"] = w.getvalue()
    for sym in (30, 31):
        w = BitWriter()
        fixed_block(w, [ord("a"), ("lit", 257), ("dist", sym)], 1)
        out[f"distance symbol {sym}"] = w.getvalue()
    for prefix, dist in ((0, 1), (1, 2), (100, 101), (30_000, 30_001)):
        w = BitWriter()
        fixed_block(w, [ord("a")] * prefix + [(3, dist)], 1)
        out[f"distance {dist} after {prefix} bytes"] = w.getvalue()
    lit = huffman_lengths([1] * 286)
    dist = huffman_lengths([1] * 30)
    for name, lit_lengths, dist_lengths, kw in (
        ("too many literal/length codes", lit + [8], dist, {"hlit": 30}),
        ("too many distance codes", lit, dist + [5], {"hdist": 30}),
        ("no end-of-block code", lit[:256] + [0] + lit[257:], dist, {}),
        ("literal/length code over-subscribed", [1] + lit[1:], dist, {}),
        ("literal/length code incomplete", lit[:-1] + [lit[-1] + 1], dist, {}),
        ("distance code over-subscribed", lit, [1, 1, 1] + [0] * 27, {}),
        ("distance code incomplete", lit, [1, 2] + [0] * 28, {}),
    ):
        w = BitWriter()
        dynamic_header(w, 1, lit_lengths, dist_lengths, **kw)
        out[name] = w.getvalue() + bytes(300)
    for name, code_lengths, symbols in (
        ("code-length code over-subscribed", [3] * 19, None),
        ("code-length code incomplete", [4] * 15 + [0] * 4, None),
        ("repeat with nothing before", [4] * 15 + [0, 4, 0, 0], [(16, 2, 0)]),
        ("repeat past the end", [4] * 13 + [0, 0, 0, 4, 4, 4], [(17, 3, 0)] * 100 + [(18, 7, 127)] * 2),
    ):
        w = BitWriter()
        if symbols is None:
            symbols = [(n % 15, 0, 0) for n in lit + dist]
        dynamic_header(w, 1, lit, dist, code_symbols=symbols, code_lengths=code_lengths)
        out[name] = w.getvalue() + bytes(300)
    # A code the incomplete one-bit distance code leaves unused.
    w = BitWriter()
    lit2 = [0] * 258
    lit2[ord("a")], lit2[256], lit2[257] = 1, 2, 2
    dynamic_header(w, 1, lit2, [1])
    lit_codes = canonical_codes(lit2)
    w.code(lit_codes[ord("a")], 1)
    w.code(lit_codes[257], 2)
    w.bits(1, 1)  # distance code '1': not in the code
    out["unused distance code"] = w.getvalue() + bytes(8)
    return out


@pytest.mark.parametrize("name", sorted(bad_streams()))
def test_bad_streams(hooks, name):
    check_rejected(hooks, bad_streams()[name])


def test_every_cut_is_an_unexpected_end(hooks, texts):
    text = texts["mixed.jsonl"][:3000]
    for level in (0, 1, 9):
        stream = raw_deflate(text, level)
        for cut in range(len(stream)):
            got, error, used = hooks.input_inflate(stream[:cut], 1 << 20)
            assert error == UNEXPECTED_EOF and text.startswith(got), (level, cut)


def test_damaged_streams_fail_as_zlib_does(hooks, texts):
    """Flipped bits in real streams: either both decode the same bytes, or
    both fail; the inflater never reads past the input (sanitized runs)."""
    rng = random.Random(13)
    text = texts["mixed.jsonl"][:20_000]
    for level in (1, 6, 9):
        stream = raw_deflate(text, level)
        for i in range(150):
            damaged = bytearray(stream)
            for _ in range(rng.choice([1, 1, 2, 5])):
                damaged[rng.randrange(len(damaged))] ^= 1 << rng.randrange(8)
            damaged = bytes(damaged)
            want = zlib_raw(damaged)
            # Every other one through the fast loop's baseline build.
            got, error, used = hooks.input_inflate(damaged, 4096, i % 2 == 1)
            if want is None:
                assert error is not None
            else:
                assert error is None and (got, used) == want


# ---- gzip members around the input buffer's edge ------------------------------------------


def test_members_end_around_the_file_buffer_edge(hooks, texts, tmp_path):
    """The decoder reads ahead of a member's end; what it read is given back
    for the trailer and the next member, also when it crossed a refill of
    the reader's 32 KiB file buffer."""
    a = texts["mixed.jsonl"][:80_000]
    b = texts["zh.txt"][:5000]
    stream_a = raw_deflate(a, 6)
    assert len(stream_a) < 32_700
    member_b = gzip.compress(b)
    for delta in range(-14, 15):
        extra = b"x" * (32768 + delta - 12 - len(stream_a))  # stream a ends 32768 + delta bytes in
        contents = gzip_wrap(stream_a, a, extra) + member_b + gzip_wrap(stream_a, a) + b"\0" * 3
        path = tmp_path / f"edge{delta}.gz"
        path.write_bytes(contents)
        assert gzip.decompress(contents) == a + b + a
        for block in (7, 1 << 20):
            got, error = hooks.input_read_stream(str(path), block)
            assert error is None and got == a + b + a, (delta, block)
        loaded = hooks.input_load([str(path)], False)
        assert loaded[0][0] == a + b + a


def test_bytes_read_past_the_end_come_back_across_buffer_fills(hooks, texts, tmp_path):
    """Read through a tiny file buffer, the bytes the decoder took past the
    stream's end come from several fills; all of them are read again."""
    rng = random.Random(17)
    streams = [raw_deflate(texts["mixed.jsonl"][:3000], level) for level in (1, 9)]
    for pad in range(8):  # endings at every bit position, after a short end-of-block code
        w = BitWriter()
        fixed_block(w, [ord("y")] + [ord("x")] * pad + [(5, 1)], 0)
        lit = [0] * 257
        lit[ord("x")], lit[256] = 1, 1
        dynamic_header(w, 1, lit, [0])
        write_symbols(w, [ord("x")] * pad, lit, [0])
        streams.append(w.getvalue())
    for k, stream in enumerate(streams):
        tail = bytes(rng.randrange(256) for _ in range(20))
        want = zlib_raw(stream + tail)
        path = tmp_path / f"s{k}.deflate"
        path.write_bytes(stream + tail)
        for buffer in (1, 2, 3, 5, 8, 13, 16, 17, 64, 4096):
            got, error, used, rest = hooks.input_inflate_file(str(path), 7, buffer)
            assert error is None and (got, used) == want, (k, buffer)
            assert rest == (stream + tail)[used:], (k, buffer)


# ---- the CRC-32 the gzip reader checks ---------------------------------------------------


@pytest.mark.parametrize("table", [False, True], ids=["best", "table"])
def test_crc32_agrees_with_zlib(hooks, texts, table):
    rng = random.Random(5)
    data = rng.randbytes(1 << 16)
    lengths = list(range(0, 300)) + [rng.randrange(300, 1 << 15) for _ in range(200)]
    for length in lengths:
        at = rng.randrange(64)
        start = rng.choice([0, 0xFFFFFFFF, rng.getrandbits(32)])
        piece = data[at:at + length]
        assert hooks.input_crc32(piece, start, table) == zlib.crc32(piece, start), (length, at, start)
    # Real text, whole and chained over uneven pieces.
    text = b"".join(texts.values())
    whole = zlib.crc32(text)
    assert hooks.input_crc32(text, 0, table) == whole
    crc, at = 0, 0
    while at < len(text):
        n = rng.randrange(1 << 18)
        crc = hooks.input_crc32(text[at:at + n], crc, table)
        at += n
    assert crc == whole
