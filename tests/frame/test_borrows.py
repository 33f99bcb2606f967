"""Borrows of the tokenizer classes, met from one thread by re-entering from
the conversion of decode's argument: decode shares the object, encode takes it
alone."""
import pytest

from quorvex_rs import BPETokenizer, SentencePieceTokenizer


@pytest.fixture(scope="module", params=["BPETokenizer", "SentencePieceTokenizer"])
def tokenizer_and_id(request, data):
    """A tokenizer of each class and an id it decodes."""
    if request.param == "BPETokenizer":
        return BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken")), 0
    return SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json")), 1


class Ids:
    """A one-id sequence that runs `inside` while decode converts it."""

    def __init__(self, token_id, inside):
        self.token_id = token_id
        self.inside = inside

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError
        self.inside()
        return self.token_id


def test_decode_shares_and_encode_is_refused(tokenizer_and_id):
    tokenizer, token_id = tokenizer_and_id
    expected = tokenizer.decode([token_id])
    ids = tokenizer.encode("x").tolist()

    def decode_again():
        assert tokenizer.decode([token_id]) == expected

    def encode():
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            tokenizer.encode("x")

    assert tokenizer.decode(Ids(token_id, decode_again)) == expected
    assert tokenizer.decode(Ids(token_id, encode)) == expected
    assert ids and tokenizer.encode("x").tolist() == ids  # every hold was given back
