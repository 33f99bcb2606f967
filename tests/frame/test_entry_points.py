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


# A daemon thread inside Python code that an entry point runs, which holds
# references meanwhile (the items it read, their iterator, the modules it
# looked up), when the interpreter exits: the interpreter ends the thread where
# it asks for the lock back, and the unwind runs the entry point's cleanups
# without the lock. Each call's Python code lets the lock go and asks for it
# back until the thread is ended; what the call holds is made for it alone,
# with a finaliser, so that a reference dropped there runs Python code.
ENDED_IN_PYTHON_CODE = """
import sys, threading, time, types
case, rank, missing = sys.argv[1:4]
THREADS = 4
inside = threading.Semaphore(0)


def pause():
    if threading.current_thread() is threading.main_thread():
        return
    inside.release()
    while True:
        time.sleep(0.005)


class Held:
    def __del__(self):
        pass


class Index(Held):
    def __index__(self):
        pause()


class Dying:
    # Read, then dropped by the call: its finaliser runs inside the call.
    def __index__(self):
        return 5

    def __del__(self):
        pause()


class Text(str, Held):
    pass


class Path(Held):
    def __fspath__(self):
        pause()


class Items:
    # A sequence that is not a list, of a new item at each read.
    def __init__(self, make, slow=False):
        self.make, self.slow = make, slow

    def __len__(self):
        return 100

    def __getitem__(self, i):
        if i >= 100:
            raise IndexError(i)
        if self.slow:
            pause()
        return self.make()


class NumpyFinder:
    # The first use of NumPy imports it inside the call.
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            pause()
        return None


class Linger:
    # Dropped with the modules, once the interpreter has begun to end: lets
    # the lock go for a while, and the daemon threads, which ask for it, are
    # ended meanwhile, before the process is. Kept by a module of its own:
    # this one lives on in the frames of the daemon threads.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)


sys.modules["_linger"] = types.ModuleType("_linger")
sys.modules["_linger"].linger = Linger()
import quorvex_rs
if case == "first_numpy_use":
    sys.meta_path.insert(0, NumpyFinder())
    call = lambda: quorvex_rs.BPETokenizer.from_tiktoken(rank)
else:
    tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
    if case == "encode_batch_awkward":
        import awkward
        array = awkward.Array(["a few", "words"])
        layout = awkward.Array.layout
        awkward.Array.layout = property(lambda self: (pause(), layout.__get__(self))[1])
    call = {
        "decode": lambda: tok.decode(Items(Index)),
        "decode_finaliser": lambda: tok.decode(Items(Dying)),
        "encode_batch": lambda: tok.encode_batch(Items(lambda: Text("a few words"), slow=True)),
        "encode_batch_path_like": lambda: tok.encode_batch(Items(Path)),
        "encode_batch_awkward": lambda: tok.encode_batch(array),
        "encode_files": lambda: tok.encode_files(Items(Path)),
        "text_file_source": lambda: quorvex_rs.TextFileSource(Items(Path)),
        "pad_truncate": lambda: quorvex_rs.PadTruncate(0, prefix=Items(Index)),
        "wrap_truncate": lambda: quorvex_rs._WrapTruncate(suffix=Items(Index)),
        "train_bpe_special_tokens": lambda: quorvex_rs.train_bpe(b"ab ab", 300, Items(lambda: Text("<s>"), slow=True)),
    }[case]
# The first use of NumPy lets one thread in; the others wait for it outside.
inside_at_once = 1 if case == "first_numpy_use" else THREADS
for _ in range(THREADS):
    threading.Thread(target=call, daemon=True).start()
for n in range(inside_at_once):
    if not inside.acquire(timeout=60):
        print(f"{n} of {THREADS} calls ran their Python code", flush=True)
        sys.exit(3)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("case", ["decode", "decode_finaliser", "encode_batch", "encode_batch_path_like",
                                  "encode_batch_awkward", "encode_files", "text_file_source", "pad_truncate",
                                  "wrap_truncate", "train_bpe_special_tokens", "first_numpy_use"])
def test_a_daemon_thread_ended_in_python_code_of_an_entry_point_lets_the_process_end(data, oracle, case):
    """The cleanups of a call on a thread that the interpreter's exit ended leave the interpreter alone: they
    dropped the call's references (a finaliser ran, on a thread without the lock, while the interpreter was
    being torn down: the process died of SIGSEGV), gave the lock of a first use of NumPy back without holding
    it (a fatal error), and let a finaliser that the call ran end the thread from a destructor
    (std::terminate). Two runs each."""
    if case == "encode_batch_awkward":
        oracle("awkward")
    rank = str(data("tokenizers", "r50k_base.tiktoken"))
    for run in range(2):
        result = subprocess.run([sys.executable, "-c", ENDED_IN_PYTHON_CODE, case, rank, "/nonexistent/path"],
                                capture_output=True, text=True, timeout=120)
        assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", ""), (run, result.returncode,
                                                                                          result.stderr[-3000:])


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
