import gc

import numpy as np


def test_ids_to_array_is_zero_copy_and_owns_the_buffer(hooks):
    gc.collect()
    alive = hooks.owned_buffers_alive()
    array, address = hooks.ids_array(1000)
    assert array.dtype == np.uint32
    assert array.ndim == 1 and array.shape == (1000,)
    assert array.flags.writeable and array.flags.c_contiguous and array.flags.aligned
    assert array.ctypes.data == address
    assert array.base is not None
    np.testing.assert_array_equal(array, np.arange(1000, dtype=np.uint32))
    array[0] = 7  # writeable memory of our own
    view = array[10:20]
    assert hooks.owned_buffers_alive() == alive + 1
    del array
    assert hooks.owned_buffers_alive() == alive + 1  # the view keeps the buffer
    assert view[0] == 10
    del view
    assert hooks.owned_buffers_alive() == alive


def test_empty_ids(hooks):
    array, _ = hooks.ids_array(0)
    assert array.dtype == np.uint32 and array.shape == (0,)


def test_lengths_to_array(hooks):
    alive = hooks.owned_buffers_alive()
    array, address = hooks.lengths_array(5)
    assert array.dtype == np.int64
    assert array.ctypes.data == address
    assert array.tolist() == [0, 3, 6, 9, 12]
    del array
    assert hooks.owned_buffers_alive() == alive


def test_every_result_gives_its_slack_back(data):
    """A result holds at most a quarter more than its ids plus 64 bytes (and
    the allocator's own rounding): short results included, which the encoders'
    headroom would otherwise leave at several KiB each."""
    import ctypes

    import quorvex_rs

    usable = ctypes.CDLL(None).malloc_usable_size
    usable.argtypes, usable.restype = [ctypes.c_void_p], ctypes.c_size_t
    tokenizers = [quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken")),
                  quorvex_rs.SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json"))]
    # One id per pretoken of one letter: from a handful of ids to past the
    # sizes where growth doubles the buffer.
    for tok in tokenizers:
        for n in (1, 3, 40, 300, 2_000, 20_000, 300_000, 1_000_000):
            ids = tok.encode(" a" * n)
            assert len(ids) in (n, n + 1)  # SentencePiece: a prefix of its own
            assert ids.base is not None
            assert usable(ids.ctypes.data) <= ids.nbytes * 1.25 + 64 + 32, (type(tok).__name__, n)
    # Large documents in turn whose ids per byte rise and fall (the output room
    # of one is sized from the one before): each result still fits.
    tok = tokenizers[0]
    for text in (" a" * 300_000, " internationalization" * 20_000, "\U0001F642" * 50_000, " a" * 40_000,
                 " internationalization" * 20_000):
        ids = tok.encode(text)
        assert ids.tolist() == tok.encode_batch_list([text], parallel=False)[0]
        assert usable(ids.ctypes.data) <= ids.nbytes * 1.25 + 64 + 32, text[:22]


def test_encode_results_stay_apart_across_calls(data):
    """`encode` writes into a buffer the object keeps across calls and copies
    short results out of it: every result keeps its own ids after the calls
    that follow it, whatever the order of short, long and empty documents."""
    import quorvex_rs

    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    texts = [" a" * n for n in (3, 300, 40_000, 5, 1_000_000, 2, 0, 20_000, 1, 300_000, 7)]
    texts += ["h\u00e9llo w\u00f6rld", b"bytes \xff of no text", "x" * 70, "<|endoftext|> after"]
    results = [tok.encode(text) for text in texts]
    for text, ids in zip(texts, results):
        assert ids.tolist() == tok.encode_batch_list([text], parallel=False)[0], text[:20]
    for a, b in zip(results, results[1:]):
        assert not np.shares_memory(a, b)


def test_a_dropped_large_result_lends_its_block_only_once_it_is_gone(data):
    """The block of a large result, once the result is dropped, may take the next large output of either class
    or of a batch: results still held keep their ids through every later call, each call's ids are its own
    whatever block they land in, and a document far smaller or larger than the dropped result still gets the
    right ids. Documents of 1.5 to 6 MB of the corpus, some held and some dropped, in turn."""
    import quorvex_rs

    bpe = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    sp = quorvex_rs.SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json"))
    ru = data("corpus", "ru.txt").read_text(encoding="utf-8")
    en = data("corpus", "en.txt").read_text(encoding="utf-8")
    texts = [ru, en, ru[: len(ru) // 2], en + ru, ru[len(ru) // 2:] + " tail", "short", en[: len(en) // 3]]
    expected = {(name, i): tok.encode_batch_list([text], parallel=False)[0]
                for name, tok in (("bpe", bpe), ("sp", sp)) for i, text in enumerate(texts)}
    held = []
    for round_ in range(2):
        for i, text in enumerate(texts):
            for name, tok in (("bpe", bpe), ("sp", sp)):
                ids = tok.encode(text)
                assert ids.tolist() == expected[name, i], (round_, name, i)
                if (i + round_) % 2 == 0:
                    held.append(((name, i), ids))
                del ids
            batch = bpe.encode_batch([text, text[:1000]])
            assert np.asarray(batch[0]).tolist() == expected["bpe", i]
            if (i + round_) % 3 == 0:
                held.append((("bpe", i), batch[0]))
            del batch
        for key, ids in held:
            assert np.asarray(ids).tolist() == expected[key], key
