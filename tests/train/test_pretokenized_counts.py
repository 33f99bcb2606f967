"""pretokenized_counts: the r50k pretokens of the documents of a bytes object,
checked against Python's `regex` on the corpus and against the module's own
pretokenizer on arbitrary bytes; the same counts on every thread count, for
separators that can overlap themselves too; its console lines and argument
errors."""
import os
import random
import re
import subprocess
import sys
import textwrap
from collections import Counter

import pytest

import quorvex_rs

SEP = b"<|endoftext|>"
DURATION = r"\d+(\.\d+)?(s|ms|\u00b5s|ns)"


def counts(text, sep=None, fn=quorvex_rs.pretokenized_counts):
    result = fn(text) if sep is None else fn(text, sep)
    keys = [k for k, _ in result]
    assert len(keys) == len(set(keys)), "a pretoken listed twice"
    assert all(type(k) is bytes and type(c) is int and c > 0 for k, c in result)
    return dict(result)


def documents(text, sep):
    return [d for d in (text.split(sep) if sep else [text]) if d]


def expected_by_pretokenizer(text, sep):
    return Counter(p for d in documents(text, sep) for p in quorvex_rs.pretokenizer(d))


@pytest.mark.parametrize("sep", [SEP, b"\n\n", b""], ids=["endoftext", "blank-line", "one-document"])
def test_corpus_agrees_with_regex(corpus_docs, regex_pieces, sep):
    docs = corpus_docs(400_000)
    text = (sep or b"").join(docs)
    expected = Counter(p for d in documents(text, sep) for p in regex_pieces(d))
    assert sorted(quorvex_rs.pretokenized_counts(text, sep)) == sorted(expected.items())


def random_bytes(rng, n):
    # Mostly text-like bytes with stray high bytes, separators and overlapping runs.
    alphabet = [b"a", b"b", b" ", b"\n", b"'s", b"1", b"\xc3\xa9", b"\xe4\xb8\xad", b"\x80", b"\xff", b"\xf0\x9f",
                b"<|endoftext|>", b"\t", b"!"]
    return b"".join(rng.choice(alphabet) if rng.random() < 0.8 else bytes([rng.randrange(256)]) for _ in range(n))


@pytest.mark.parametrize("seed", range(6))
def test_random_bytes_agree_with_the_pretokenizer(seed):
    rng = random.Random(seed)
    text = random_bytes(rng, rng.randrange(0, 3000))
    for sep in (None, b"\n", b"", b"ab"):
        assert counts(text, sep) == expected_by_pretokenizer(text, sep if sep is not None else SEP)


def overlapping_runs(rng, n):
    pieces = [b"\n", b"\n\n", b"\n\n\n", b"a", b"aa", b"aaa", b"ab", b"abab", b"ababab", b" b", b"x",
              b"<|endoftext|>", b"<|endof"]
    return b"".join(rng.choice(pieces) for _ in range(n))


@pytest.mark.parametrize("sep", [SEP, b"\n\n", b"aa", b"abab"])
def test_every_thread_count_gives_the_same_counts(hooks, sep):
    rng = random.Random(sep)
    texts = [overlapping_runs(rng, n) for n in (5, 40, 400, 5000)]
    for text in texts:
        expected = expected_by_pretokenizer(text, sep)
        for threads in range(1, 9):
            got = hooks.in_arena(threads, lambda: counts(text, sep, hooks.pretokenized_counts))
            assert got == expected, (threads, text[:80])


def test_the_self_overlapping_example_on_three_threads(hooks, capfd):
    got = hooks.in_arena(3, lambda: counts(b"a\n\n\n\nb", b"\n\n", hooks.pretokenized_counts))
    assert got == {b"a": 1, b"b": 1}
    assert capfd.readouterr().err.startswith("Using 3 threads for pretokenization\n")


def console_lines(err, threads):
    lines = err.split("\n")
    assert lines[0] == f"Using {threads} threads for pretokenization"
    assert re.fullmatch("Pretokenization took " + DURATION, lines[1]), lines[1]
    assert lines[2:] == [""]


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_console_lines(hooks, capfd, threads):
    capfd.readouterr()
    hooks.in_arena(threads, lambda: hooks.pretokenized_counts(b"some text<|endoftext|>more"))
    out, err = capfd.readouterr()
    assert out == ""
    console_lines(err, threads)


def test_console_lines_of_the_module_function(hooks, capfd):
    capfd.readouterr()
    assert quorvex_rs.pretokenized_counts(b"") == []
    out, err = capfd.readouterr()
    assert out == ""
    # The module sizes its work by the pool it runs on: the process-wide one,
    # configured as the hooks' own copy is.
    console_lines(err, hooks.pool_thread_count())


@pytest.mark.parametrize("text, sep, expected", [
    (b"", None, {}),
    (b"", b"", {}),
    (SEP, None, {}),
    (b"\n\n", b"\n\n", {}),
    (SEP * 3, None, {}),
    (b"ab", None, {b"ab": 1}),                       # shorter than the separator
    (b"hi there" + SEP, None, {b"hi": 1, b" there": 1}),  # ends with the separator
    (SEP + b"x" + SEP + SEP + b"x", None, {b"x": 2}),
    (b"a<|endoftext|>b", b"", {b"a": 1, b"<|": 1, b"endoftext": 1, b"|>": 1, b"b": 1}),
    (b"a b a", b"zz", {b"a": 1, b" b": 1, b" a": 1}),
])
def test_edge_cases(text, sep, expected):
    assert counts(text, sep) == expected


def test_none_and_omitted_separator_agree():
    text = b"one two<|endoftext|>two three\n\nthree"
    assert quorvex_rs.pretokenized_counts(text) == quorvex_rs.pretokenized_counts(text, None)
    assert quorvex_rs.pretokenized_counts(text, separator=None) == quorvex_rs.pretokenized_counts(text, SEP)


@pytest.mark.parametrize("threads", [1, 8])
def test_more_threads_than_bytes(hooks, threads):
    for text in (b"x", b"a\n\nb", b"\n\nab"):
        assert hooks.in_arena(threads, lambda: counts(text, b"\n\n", hooks.pretokenized_counts)) == \
            expected_by_pretokenizer(text, b"\n\n")


@pytest.mark.parametrize("sep", [SEP, b"\n\n", b"a"])
def test_bytes_are_conserved(corpus_docs, sep):
    text = sep.join(corpus_docs(50_000)) + sep
    total = sum(len(k) * c for k, c in quorvex_rs.pretokenized_counts(text, sep))
    assert total == len(text) - len(sep) * text.count(sep)


def test_a_bytes_subclass_is_read():
    class Sub(bytes):
        pass
    assert counts(Sub(b"x y"), Sub(b"")) == {b"x": 1, b" y": 1}


@pytest.mark.parametrize("value, name", [
    (bytearray(b"x"), "'bytearray' object is not an instance of 'bytes'"),
    (memoryview(b"x"), "'memoryview' object is not an instance of 'bytes'"),
    ("x", "'str' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
])
def test_argument_types(value, name):
    with pytest.raises(TypeError) as info:
        quorvex_rs.pretokenized_counts(value)
    assert str(info.value) == name
    assert info.value.__notes__ == ["while processing 'text'"]
    if value is not None:
        with pytest.raises(TypeError) as info:
            quorvex_rs.pretokenized_counts(b"x", value)
        assert str(info.value) == name
        assert info.value.__notes__ == ["while processing 'separator'"]
    # Both wrong: the text is named.
    with pytest.raises(TypeError) as info:
        quorvex_rs.pretokenized_counts(value, 5)
    assert info.value.__notes__ == ["while processing 'text'"]


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), "pretokenized_counts() missing 1 required positional argument: 'text'"),
    (lambda f: f(b"", b"", b""), "pretokenized_counts() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f(b"", sep=b""), "pretokenized_counts() got an unexpected keyword argument 'sep'"),
    (lambda f: f(b"", b"", separator=b""), "pretokenized_counts() got multiple values for argument 'separator'"),
])
def test_call_errors(call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call(quorvex_rs.pretokenized_counts)


def test_keywords_and_signature():
    assert dict(quorvex_rs.pretokenized_counts(separator=b"", text=b"ab")) == {b"ab": 1}
    assert quorvex_rs.pretokenized_counts.__text_signature__ == "(text, separator=None)"
    assert quorvex_rs.pretokenized_counts.__doc__ is None
    names = quorvex_rs.__all__
    assert names.index("pretokenizer") + 1 == names.index("pretokenized_counts") == names.index("load_hf_json") - 1


def test_order_is_the_same_in_every_process():
    script = "import quorvex_rs; print(quorvex_rs.pretokenized_counts(open(0, 'rb').read())[:50])"
    text = b" ".join(b"w%d" % (i * 7919 % 1000) for i in range(5000))
    runs = {subprocess.run([sys.executable, "-c", script], input=text, capture_output=True, check=True,
                           timeout=60).stdout for _ in range(3)}
    assert len(runs) == 1


def test_a_forked_child_counts_on_its_own_thread():
    script = textwrap.dedent("""
        import os, quorvex_rs
        text = b"alpha beta<|endoftext|>beta gamma" * 100
        expected = sorted(quorvex_rs.pretokenized_counts(text))  # the parent makes the pool
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(w, 2)
            code = 0 if sorted(quorvex_rs.pretokenized_counts(text)) == expected else 3
            os._exit(code)
        os.close(w)
        _, status = os.waitpid(pid, 0)
        child_err = os.read(r, 1000).decode()
        print(os.waitstatus_to_exitcode(status), repr(child_err))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    code, err = result.stdout.split(" ", 1)
    assert code == "0"
    assert eval(err).startswith("Using 1 threads for pretokenization\nPretokenization took ")
