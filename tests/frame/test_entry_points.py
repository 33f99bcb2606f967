"""The entry-point frame, through the probe class and function of the test hooks."""
import inspect
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def probe(hooks):
    return hooks.make_probe()


def test_probe_class_refuses_instantiation_and_subclassing(hooks):
    with pytest.raises(TypeError):
        hooks._Probe()
    with pytest.raises(TypeError):
        type("Sub", (hooks._Probe,), {})
    assert hooks._Probe.__module__ == "builtins"
    assert hooks._Probe.__qualname__ == "_Probe"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h, p: h.probe(), "probe() missing 1 required positional argument: 'a'"),
        (lambda h, p: h.probe(1, 2, 3), "probe() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda h, p: h.probe(1, d=2), "probe() got an unexpected keyword argument 'd'"),
        (lambda h, p: h.probe(1, a=2), "probe() got multiple values for argument 'a'"),
        (lambda h, p: h.probe(1, 2, b=2), "probe() got multiple values for argument 'b'"),
        (lambda h, p: h.need_bytes(), "need_bytes() missing 1 required positional argument: 'data'"),
        (lambda h, p: h.need_bytes(b"", b""), "need_bytes() takes 1 positional arguments but 2 were given"),
        (lambda h, p: h.render_report(), "render_report() missing 2 required positional arguments: 'message' and 'causes'"),
        (lambda h, p: h.make_probe(1), "make_probe() takes 0 positional arguments but 1 was given"),
        (lambda h, p: p.call(), "_Probe.call() missing 1 required positional argument: 'x'"),
        (lambda h, p: p.call(1, 2, 3), "_Probe.call() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda h, p: p.call(1, w=0), "_Probe.call() got an unexpected keyword argument 'w'"),
        (lambda h, p: p.call(1, x=0), "_Probe.call() got multiple values for argument 'x'"),
    ],
)
def test_argument_errors(hooks, probe, call, message):
    with pytest.raises(TypeError) as info:
        call(hooks, probe)
    assert str(info.value) == message


def test_arguments_by_position_and_keyword(hooks, probe):
    assert hooks.probe(1) == {"a": 1}
    assert hooks.probe(b=2, a=1, c=3) == {"a": 1, "b": 2, "c": 3}
    assert hooks.probe(1, None) == {"a": 1, "b": None}
    assert probe.call(y=2, x=1) == {"x": 1, "y": 2}
    # A keyword-only parameter is never filled by position.
    assert probe.call(1, 2, z=3) == {"x": 1, "y": 2, "z": 3}


def test_text_signatures(hooks, probe):
    assert str(inspect.signature(hooks.probe)) == "(a, b=None, *, c=None)"
    assert str(inspect.signature(probe.call)) == "(x, y=None, *, z=None)"


@pytest.mark.parametrize("value, message", [(5, "'int' object is not an instance of 'bytes'"),
                                            (None, "'None' is not an instance of 'bytes'"),
                                            ("s", "'str' object is not an instance of 'bytes'")])
def test_conversion_error_carries_note(hooks, value, message):
    with pytest.raises(TypeError) as info:
        hooks.need_bytes(value)
    assert str(info.value) == message
    if sys.version_info >= (3, 11):
        assert info.value.__notes__ == ["while processing 'data'"]


def test_borrow_transitions(probe):
    assert probe.borrow_state == 0
    with pytest.raises(RuntimeError) as info:
        probe.exclusive(lambda: probe.shared(None))
    assert info.value.args == ("Already mutably borrowed",)
    with pytest.raises(RuntimeError) as info:
        probe.shared(lambda: probe.exclusive(None))
    assert info.value.args == ("Already borrowed",)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.exclusive(lambda: probe.exclusive(None))
    # Shared holds nest, and count.
    assert probe.shared(lambda: probe.shared(lambda: probe.borrow_state)) == 2
    assert probe.exclusive(lambda: probe.borrow_state) == -1
    # Every hold is given back, on success and on failure alike.
    assert probe.borrow_state == 0


def test_failed_check_raises_internal_panic_and_releases_borrow(hooks, probe, capfd):
    with pytest.raises(BaseException) as info:
        try:
            probe.fail_check("index out of range")
        except Exception:  # must not catch it
            pytest.fail("InternalPanic was caught as an Exception")
    panic = info.value
    assert type(panic) is hooks.InternalPanic
    assert not isinstance(panic, Exception)
    assert type(panic).__bases__ == (BaseException,)
    assert panic.args == ("index out of range",)
    err = capfd.readouterr().err
    assert "panicked at tests/testhooks/testhooks.cpp:" in err
    assert "index out of range" in err
    assert "thread 'main'" in err
    assert probe.borrow_state == 0
    assert probe.exclusive(lambda: 7) == 7


def test_failed_check_without_gil(hooks, capfd):
    with pytest.raises(hooks.InternalPanic) as info:
        hooks.fail_without_gil("broken invariant")
    assert info.value.args == ("broken invariant",)
    assert "broken invariant" in capfd.readouterr().err


def test_allocation_failures(hooks):
    # An allocation the system refuses is MemoryError; a size beyond any
    # possible allocation is the failed check "capacity overflow".
    with pytest.raises(MemoryError):
        hooks.allocate_ids(1 << 50)
    with pytest.raises(hooks.InternalPanic) as info:
        hooks.allocate_ids(1 << 62)
    assert info.value.args == ("capacity overflow",)
    assert hooks.allocate_ids(10) >= 10


def test_internal_panic_from_a_thread(hooks):
    # A failed check on another Python thread is raised on that thread.
    code = textwrap.dedent(
        """
        import threading, _quorvex_testhooks as h
        out = []
        def run():
            try:
                h.fail_without_gil("on a thread")
            except BaseException as e:
                out.append(type(e).__name__)
        t = threading.Thread(target=run); t.start(); t.join()
        assert out == ["InternalPanic"], out
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_a_daemon_thread_ended_inside_an_entry_point_lets_the_process_end():
    # At exit the interpreter ends a daemon thread that asks for the lock back
    # (pthread_exit): inside a Python callback of an entry point, that unwind
    # passes through the entry point's handler, which must let it go on, as
    # through the interpreter's own frames, and not take it for a failure.
    code = textwrap.dedent(
        """
        import threading, time, _quorvex_testhooks as h
        probe = h.make_probe()
        def loop():
            while True:
                probe.shared(lambda: time.sleep(0.001))
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
        print("exiting", flush=True)
        """
    )
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and result.stdout == "exiting\n", result.stderr[-3000:]
        assert result.stderr == ""


def integer_calls():
    """(name, call(value)) for every integer argument of the module, the items
    of id and byte lists included; the tokenizer comes in as `tok`."""
    import quorvex_rs
    return [
        ("train_bpe vocab_size", lambda tok, v: quorvex_rs.train_bpe(b"ab ab", v, [])),
        ("PadTruncate pad_id", lambda tok, v: quorvex_rs.PadTruncate(v)),
        ("PadTruncate max_length", lambda tok, v: quorvex_rs.PadTruncate(0, max_length=v)),
        ("PadTruncate prefix", lambda tok, v: quorvex_rs.PadTruncate(0, prefix=[1, v])),
        ("_WrapTruncate suffix", lambda tok, v: quorvex_rs._WrapTruncate(suffix=[v])),
        ("_WrapTruncate max_tokens", lambda tok, v: quorvex_rs._WrapTruncate(max_tokens=v)),
        ("TextFileSource separator", lambda tok, v: quorvex_rs.TextFileSource([], separator=[10, v])),
        ("decode", lambda tok, v: tok.decode([0, v])),
    ]


# The largest value each argument takes: the values past it, and below 0.
INTEGER_LIMITS = {"PadTruncate max_length": 2 ** 64 - 1, "_WrapTruncate max_tokens": 2 ** 64 - 1,
                  "TextFileSource separator": 255}


@pytest.mark.parametrize("name, call", integer_calls(), ids=[name for name, _ in integer_calls()])
def test_integers_out_of_range_raise_overflow_error_and_print_nothing(data, capfd, name, call):
    import quorvex_rs
    tok = quorvex_rs.BPETokenizer.from_tiktoken(str(data("tokenizers", "r50k_base.tiktoken")))
    largest = INTEGER_LIMITS.get(name, 2 ** 32 - 1)
    capfd.readouterr()
    for value in [-1, -2 ** 64] + [v for v in (largest + 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64, 2 ** 100) if v > largest]:
        with pytest.raises(OverflowError):
            call(tok, value)
    assert capfd.readouterr() == ("", "")
