"""A document built so that all its pieces share one home slot pair of the
pretoken cache encodes about as fast as random words of the same shape, on
both hash variants, and its pieces do not pile up in the cache.

The cache hash has no secret, so such documents can be made: the CRC-32C
variant is linear over GF(2) (with zero start and no final inversion), and the
multiplicative variant only sees key_lo XOR (key_hi rotated left by 39), which
many pairs of keys share."""
import random
import string
import time

import pytest

WORDS = 80_000
# Bits of the hash that choose the home pair in every table up to 2^21 slots.
HOME_BITS = range(1, 21)
LETTER_FLIPS = (1, 2, 3)  # bits of a letter byte 0x61 that keep it a letter


def crc32c_u64(crc, word):
    for byte in word.to_bytes(8, "little"):
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def key_words(piece):
    """key_lo and key_hi of a piece of 1 to 15 bytes, as the chunk drivers write them."""
    padded = piece.ljust(16, b"\0")
    lo = int.from_bytes(padded[:8], "little")
    hi = int.from_bytes(padded[8:16], "little") | (len(piece) << 56)
    return lo, hi


def crc_hash(piece):
    lo, hi = key_words(piece)
    return crc32c_u64(crc32c_u64(0, lo), hi)


def mul_hash(piece):
    lo, hi = key_words(piece)
    h = (lo ^ (((hi << 39) | (hi >> 25)) & (2**64 - 1))) * 0x9E3779B97F4A7C15 & (2**64 - 1)
    return h ^ (h >> 32)


def crc_flood_words(count):
    """Pieces " " + 14 letters whose CRC-32C hashes agree on HOME_BITS: every
    letter starts as "a" and may flip bits 1-3, and the flips that leave those
    hash bits unchanged form a subspace, found by elimination."""
    base = b" " + b"a" * 14
    flips = [(position, bit) for position in range(1, 15) for bit in LETTER_FLIPS]

    def delta(position, bit):  # what one flip changes in the hash (the length cancels)
        word = 1 << (8 * position + bit)
        return crc32c_u64(crc32c_u64(0, word & (2**64 - 1)), word >> 64)

    # Each flip as (hash bits it changes, the flip itself as a bit set).
    rows = []
    for i, (position, bit) in enumerate(flips):
        h = delta(position, bit)
        rows.append([sum(((h >> b) & 1) << k for k, b in enumerate(HOME_BITS)), 1 << i])
    # Gaussian elimination: rows whose hash part becomes 0 span the subspace.
    pivots = []
    for k in range(len(HOME_BITS)):
        pivot = next((r for r in rows if r not in pivots and (r[0] >> k) & 1), None)
        if pivot is None:
            continue
        pivots.append(pivot)
        for r in rows:
            if r is not pivot and (r[0] >> k) & 1:
                r[0] ^= pivot[0]
                r[1] ^= pivot[1]
    basis = [r[1] for r in rows if r[0] == 0 and r not in pivots]
    assert 2 ** len(basis) >= count
    words, current = [], 0
    for n in range(count):  # a Gray code: one basis vector more or less each step
        if n:
            current ^= basis[(n & -n).bit_length() - 1]
        piece = bytearray(base)
        for i, (position, bit) in enumerate(flips):
            if (current >> i) & 1:
                piece[position] ^= 1 << bit
        words.append(bytes(piece))
    return words


def mul_flood_words(count):
    """Pieces " " + 14 letters with one key_lo XOR rotl(key_hi, 39), hence one
    hash: bits 0-2 of key byte 1, 2, 3, 5, 6, 7 land on bits 1-3 of key byte
    12, 13, 14, 8, 9, 10, so flipping both by the same value keeps the XOR."""
    pairs = [(1, 12), (2, 13), (3, 14), (5, 8), (6, 9), (7, 10)]
    base = bytearray(b" " + b"h" * 7 + b"a" * 7)
    words = []
    for n in range(count):
        piece = bytearray(base)
        for k, (low, high) in enumerate(pairs):
            v = (n >> (3 * k)) & 7
            piece[low] ^= v
            piece[high] ^= v << 1
        words.append(bytes(piece))
    return words


FLOODS = {"crc": (crc_flood_words, crc_hash), "mul": (mul_flood_words, mul_hash)}


def random_words(count):
    rng = random.Random(5)
    return [(" " + "".join(rng.choice(string.ascii_lowercase) for _ in range(14))).encode() for _ in range(count)]


@pytest.mark.parametrize("hash_name", sorted(FLOODS))
def test_a_document_of_colliding_pieces_encodes_like_random_words(hooks, data, hash_name):
    rank_file = str(data("tokenizers", "r50k_base.tiktoken"))
    if hooks.tok_from_rank_file(rank_file, hash=hash_name) is None:
        pytest.skip(f"this processor has no {hash_name} hash")
    make_words, hash_of = FLOODS[hash_name]
    flood_words = make_words(WORDS)
    assert len(set(flood_words)) == WORDS and all(len(w) == 15 for w in flood_words)
    home = {hash_of(w) & 0x1FFFFE for w in flood_words}
    assert len(home) == 1
    flood, plain = b"".join(flood_words), b"".join(random_words(WORDS))
    # The hash here is the one the chunk drivers write (first records).
    records, _, _ = hooks.kind_records(flood[:150], "R50k", "scalar", hash_name)
    assert [int.from_bytes(records[32 * i + 24:32 * i + 32], "little") for i in range(10)] == \
        [hash_of(w) for w in flood_words[:10]]

    def encode_fresh(document):
        tok = hooks.tok_from_rank_file(rank_file, hash=hash_name)
        before = hooks.tok_info(tok)["cache_len"]
        start = time.perf_counter()
        ids = hooks.tok_encode(tok, document)
        return time.perf_counter() - start, ids, hooks.tok_info(tok)["cache_len"] - before

    seconds, ids, added = encode_fresh(flood)
    # Only the pieces that found room near their shared home stay cached.
    assert added <= 64
    reference = hooks.tok_from_rank_file(rank_file)
    assert ids.tolist() == hooks.tok_encode(reference, flood).tolist()
    flood_seconds = min([seconds] + [encode_fresh(flood)[0] for _ in range(2)])
    plain_seconds = min(encode_fresh(plain)[0] for _ in range(3))
    # Unbounded probing made this about a hundred times slower.
    assert flood_seconds < 5 * plain_seconds, (flood_seconds, plain_seconds)
