"""Fixtures shared by the BPE tokenizer tests."""
import pytest

from quorvex_rs import BPETokenizer


@pytest.fixture(scope="module")
def r50k_path(data):
    return data("tokenizers", "r50k_base.tiktoken")


@pytest.fixture(scope="module")
def r50k(r50k_path):
    return BPETokenizer.from_tiktoken(r50k_path)
