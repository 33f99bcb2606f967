"""Fixtures shared by the loader tests."""
import json

import pytest

# The byte-level alphabet: the character that stands for each byte in the
# vocabulary of a byte-level tokenizer.json.
BYTE_LEVEL_ALPHABET = {}
_next = 0x100
for _b in range(256):
    if 0x21 <= _b <= 0x7E or 0xA1 <= _b <= 0xAC or _b >= 0xAE:
        BYTE_LEVEL_ALPHABET[_b] = chr(_b)
    else:
        BYTE_LEVEL_ALPHABET[_b] = chr(_next)
        _next += 1

BYTE_LEVEL_SETTINGS = {"add_prefix_space": False, "use_regex": True, "trim_offsets": False}


def make_byte_level_file(added_tokens, extra_vocab=None, merges=()):
    vocab = {BYTE_LEVEL_ALPHABET[b]: b for b in range(256)}
    vocab.update(extra_vocab or {})
    return json.dumps({"model": {"type": "BPE", "vocab": vocab, "merges": list(merges)},
                       "added_tokens": list(added_tokens),
                       "pre_tokenizer": {"type": "ByteLevel", **BYTE_LEVEL_SETTINGS},
                       "decoder": {"type": "ByteLevel", **BYTE_LEVEL_SETTINGS}})


@pytest.fixture(scope="session")
def byte_level_file():
    """byte_level_file(added_tokens, extra_vocab=None, merges=()) -> the text of
    a small byte-level tokenizer.json that both this module and the reference
    library load: the 256 byte tokens at ids 0-255, the extra vocabulary
    strings (as written), the merges, a lone ByteLevel pre-tokenizer (the
    r50k split) and decoder, and the added tokens as given."""
    return make_byte_level_file
