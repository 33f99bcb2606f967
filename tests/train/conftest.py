"""What the counting and training suites share: the 71-byte r50k split pattern
compiled with Python's `regex` (the reference of every pretoken), and a sample
of the corpus text files cut at character boundaries."""
import json

import pytest

CORPUS_FILES = ["ar", "code", "de", "emoji", "en", "es", "fr", "hi", "ja", "ko", "ru", "zh"]


@pytest.fixture(scope="session")
def r50k_regex(data, oracle):
    regex = oracle("regex")
    history = json.loads(data("tokenizers", "encodings.json").read_text())["encodings"]["r50k_base"]["pat_str_history"]
    pattern = next(h["pat_str"] for h in history if h["pat_str_utf8_bytes"] == 71)
    return regex.compile(pattern)


@pytest.fixture(scope="session")
def regex_pieces(r50k_regex):
    """regex_pieces(document bytes) -> its r50k pretokens as UTF-8 bytes."""
    def pieces(document):
        return [p.encode() for p in r50k_regex.findall(document.decode())]
    return pieces


@pytest.fixture(scope="session")
def corpus_docs(data):
    """corpus_docs(limit) -> the corpus text files, each cut to at most `limit`
    bytes at a character boundary (None: whole)."""
    cache = {}

    def docs(limit=None):
        if limit not in cache:
            out = []
            for name in CORPUS_FILES:
                raw = data("corpus", f"{name}.txt").read_bytes()
                if limit is not None and len(raw) > limit:
                    raw = raw[:limit].decode("utf-8", "ignore").encode()
                out.append(raw)
            cache[limit] = out
        return cache[limit]

    return docs
