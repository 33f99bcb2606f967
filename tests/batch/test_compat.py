"""_SubstringMatcher, the forbidden-pattern scan, _WrapTruncate and
_encode_batch_list_compat."""
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import quorvex_rs
from quorvex_rs import PadTruncate, SpecialTokenFound, _SubstringMatcher, _WrapTruncate


def test_matcher_examples():
    m = _SubstringMatcher(["ab", "b", "abc", "b"])
    assert m.present("xabcx") == [0, 1, 2, 3] and len(m) == 4
    assert _SubstringMatcher([""]).present("") == [0]
    assert _SubstringMatcher(["", "zz"]).present("abc") == [0]
    empty = _SubstringMatcher([])
    assert empty.present("abc") == [] and len(empty) == 0
    assert _SubstringMatcher(("é", "ü")).present("café") == [0]
    assert _SubstringMatcher.present.__text_signature__ == "($self, text)"
    assert _SubstringMatcher.present.__doc__ == ("Sorted indices of the patterns that occur in `text`. Runs with the\n"
                                                 "GIL released.")


def test_matcher_agrees_with_in_on_real_text(data):
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    rng = random.Random(7)
    for _ in range(40):
        texts = rng.sample(docs, 3)
        patterns = []
        for _ in range(rng.randint(1, 30)):
            source = rng.choice(docs)
            start = rng.randrange(max(1, len(source) - 8))
            patterns.append(source[start:start + rng.randint(1, 8)])
        patterns += ["\u2603absent\u2603", "zzqx"]
        m = _SubstringMatcher(patterns)
        for t in texts:
            assert m.present(t) == [i for i, p in enumerate(patterns) if p in t]


@pytest.mark.parametrize("make, exc, text, note", [
    (lambda: _SubstringMatcher("abc"), TypeError, "Can't extract `str` to `Vec`", "patterns"),
    (lambda: _SubstringMatcher(["a", 5]), TypeError, "'int' object is not an instance of 'str'", "patterns"),
    (lambda: _SubstringMatcher(["a"]).present(b"x"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
    (lambda: _WrapTruncate(forbid="x"), TypeError, "'str' object is not an instance of '_SubstringMatcher'", "forbid"),
    (lambda: _WrapTruncate(prefix="ab"), TypeError, "Can't extract `str` to `Vec`", "prefix"),
    (lambda: _WrapTruncate(max_tokens=-1), OverflowError, None, "max_tokens"),
    (lambda: _WrapTruncate(truncate_left=1), TypeError, "'int' object is not an instance of 'bool'", "truncate_left"),
])
def test_argument_errors(make, exc, text, note):
    with pytest.raises(exc) as info:
        make()
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError):
        _WrapTruncate([1])  # keyword-only


def test_rows(byte_tokenizer):
    doc, one = bytes([5, 6, 7]), bytes([5])
    for parallel in (False, True):
        rows = lambda docs, **o: byte_tokenizer._encode_batch_list_compat(docs, _WrapTruncate(**o), parallel=parallel)
        assert rows([doc, one], max_tokens=2, prefix=[1], suffix=[9]) == [[1, 5, 6, 9], [1, 5, 9]]
        assert rows([doc], max_tokens=2, prefix=[1], suffix=[9], truncate_left=True) == [[1, 6, 7, 9]]
        assert rows([doc], max_tokens=0, prefix=[1], suffix=[9]) == [[1, 9]]
        assert rows([doc], max_tokens=0) == [[]]
        assert rows([doc, b""], truncate_left=True) == [[5, 6, 7], []]
        assert rows([doc, one]) == byte_tokenizer.encode_batch_list([doc, one])
        assert rows([], forbid=_SubstringMatcher([""])) == []
        assert rows([doc], forbid=_SubstringMatcher([])) == [[5, 6, 7]]


@pytest.mark.parametrize("name", ["gpt2", "llama2"])
def test_found_patterns_raise_with_every_index(data, oracle, name):
    tok = quorvex_rs.load_hf_json(data("hf", name, "tokenizer.json").read_bytes())
    matcher = _SubstringMatcher(["zero", "one", "two"])
    assert issubclass(SpecialTokenFound, Exception) and SpecialTokenFound.__module__ == "quorvex_rs"
    assert SpecialTokenFound is quorvex_rs.SpecialTokenFound
    docs = ["plain text"] * 50 + ["it holds two"] + ["more"] * 50 + ["and zero here"]
    for order in (docs, docs[::-1]):
        for parallel in (False, True):
            with pytest.raises(SpecialTokenFound) as info:
                tok._encode_batch_list_compat(order, _WrapTruncate(forbid=matcher), parallel=parallel)
            assert info.value.args[0] == [0, 2]
    # The scan comes first: also before the SentencePiece UTF-8 check, and on awkward input.
    ak = oracle("awkward")
    for inputs in ([b"bad \xff", b"has one"], ak.Array(["has one", "x"])):
        with pytest.raises(SpecialTokenFound) as info:
            tok._encode_batch_list_compat(inputs, _WrapTruncate(forbid=matcher))
        assert info.value.args[0] == [1]
    assert tok.encode("still usable").tolist() == tok.encode_batch_list(["still usable"], parallel=False)[0] != []


SCAN_UNDER_TASKSET = textwrap.dedent("""
    import sys, quorvex_rs
    tok = quorvex_rs.BPETokenizer()
    m = quorvex_rs._SubstringMatcher(["zero", "one", "two"])
    docs = ["word " * 5000] * 400
    docs[17] += "two"
    docs[390] += "zero"
    for parallel in (False, True):
        try:
            tok._encode_batch_list_compat(docs, quorvex_rs._WrapTruncate(forbid=m), parallel=parallel)
            print("no error")
        except quorvex_rs.SpecialTokenFound as e:
            print(e.args[0])
""")


@pytest.mark.parametrize("cpus", ["first", "all"])
def test_scan_under_taskset(cpus):
    cores = sorted(os.sched_getaffinity(0))
    chosen = cores[:1] if cpus == "first" else cores
    result = subprocess.run(["taskset", "-c", ",".join(map(str, chosen)), sys.executable, "-c", SCAN_UNDER_TASKSET],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.split("\n")[:2] == ["[0, 2]", "[0, 2]"], result.stderr


def test_agrees_with_tiktoken(data, r50k_split_encoding):
    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    reference = r50k_split_encoding("r50k_base")
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()[:300]]
    options = _WrapTruncate(prefix=[50256], suffix=[198], max_tokens=100, forbid=_SubstringMatcher(["<|endoftext|>"]))
    rng = random.Random(3)
    for trial in range(4):
        batch = list(docs)
        if trial % 2:
            i = rng.randrange(len(batch))
            cut = rng.randrange(len(batch[i]) + 1)
            batch[i] = batch[i][:cut] + "<|endoftext|>" + batch[i][cut:]
        try:
            expected = reference.encode_batch(batch)  # its default disallowed_special is "all"
        except ValueError:
            expected = None
        for parallel in (False, True):
            if expected is None:
                with pytest.raises(SpecialTokenFound):
                    tok._encode_batch_list_compat(batch, options, parallel=parallel)
            else:
                rows = tok._encode_batch_list_compat(batch, options, parallel=parallel)
                assert rows == [[50256] + ids[:100] + [198] for ids in expected]


def test_options_type_errors(byte_tokenizer):
    for options, text in ((PadTruncate(0), "'PadTruncate' object is not an instance of '_WrapTruncate'"),
                          (None, "'None' is not an instance of '_WrapTruncate'")):
        with pytest.raises(TypeError) as info:
            byte_tokenizer._encode_batch_list_compat(["a"], options)
        assert str(info.value) == text and info.value.__notes__ == ["while processing 'options'"]
    with pytest.raises(TypeError) as info:
        byte_tokenizer.encode_batch_padded(["a"], _WrapTruncate())
    assert str(info.value) == "'_WrapTruncate' object is not an instance of 'PadTruncate'"
    assert info.value.__notes__ == ["while processing 'options'"]
    names = quorvex_rs.__all__
    assert names.index("PretokenizerIter") < names.index("_SubstringMatcher") < names.index(
        "_WrapTruncate") < names.index("PadTruncate")
    methods = [n for n in vars(quorvex_rs.BPETokenizer) if not n.startswith("__")]
    assert methods.index("encode_batch_list") + 1 == methods.index("_encode_batch_list_compat")
    assert methods.index("_encode_batch_list_compat") + 1 == methods.index("encode_batch_padded")


def test_present_releases_the_lock_and_options_keep_their_matcher(ticker):
    text = "abc " * 25_000_000  # 100 MB
    m = _SubstringMatcher(["never here", "zzz"])
    # With a switch interval far beyond the test, this thread never hands the lock over on a timer, and the
    # ticker, which sleeps between counts, takes it only when the scan lets go of it. A loaded machine may not
    # run the ticker within one scan, so the scan is repeated until a count shows; a scan that holds the lock
    # never lets one show (str.find in its place fails every round).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        with ticker(0.001) as counter:
            for _ in range(50):
                before = counter.count
                assert m.present(text) == []
                if counter.count > before:
                    break
            else:
                pytest.fail("the ticker never counted while the matcher scanned")
    finally:
        sys.setswitchinterval(interval)
    options = _WrapTruncate(forbid=_SubstringMatcher(["x"]))
    import gc
    gc.collect()
    tok = quorvex_rs.BPETokenizer()
    with pytest.raises(SpecialTokenFound):
        tok._encode_batch_list_compat(["a x b"], options)
