"""Fixtures and helpers shared by the batch tests: the byte tokenizer, the awkward package, and the watcher
that checks a running call holds the object borrowed with the interpreter lock free."""
import base64
import threading
import time

import pytest

import quorvex_rs


@pytest.fixture(scope="module")
def byte_tokenizer(tmp_path_factory):
    """A rank file of the 256 single bytes: ids are the bytes."""
    path = tmp_path_factory.mktemp("bytes") / "bytes.tiktoken"
    path.write_bytes(b"".join(base64.b64encode(bytes([b])) + b" %d\n" % b for b in range(256)))
    return quorvex_rs.BPETokenizer.from_tiktoken(path)


@pytest.fixture(scope="module")
def awkward_package(request, oracle):
    """awkward, which a module reads results with (missing: skipped, a failure under CI); it is also set as the
    module's global `ak`. A module takes it with `pytestmark = pytest.mark.usefixtures("awkward_package")`."""
    ak = oracle("awkward")
    request.module.ak = ak
    return ak


class Ticker:
    """A thread that counts for as long as it runs: it can count only while the interpreter lock is free.
    `pause` seconds between counts keep it from competing for the lock."""

    def __init__(self, pause=0.0):
        self.count = 0
        self.pause = pause
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.count += 1
            if self.pause:
                time.sleep(self.pause)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class BorrowWatch:
    """Runs `work()` on a thread next to a Ticker, and from this thread calls `probe()` (a call that needs the
    object exclusively) until it is refused with "Already borrowed" or the work ends. Any other RuntimeError
    is a failure. `on_refusal()` runs after each refusal; returning True stops the polling."""

    def __init__(self, work, probe, on_refusal=None, poll_pause=0.0, tick_pause=0.0):
        self.work, self.probe, self.on_refusal = work, probe, on_refusal
        self.poll_pause = poll_pause
        self.ticker = Ticker(tick_pause)
        self.done = threading.Event()
        self.result = None
        self.refused = 0
        self.ticks_before = 0

    def _work(self):
        try:
            self.result = self.work()
        finally:
            self.done.set()

    def start(self):
        self.ticker.__enter__()
        self.thread = threading.Thread(target=self._work)
        self.thread.start()
        self.ticks_before = self.ticker.count
        return self

    def poll(self):
        """Probes until a refusal whose `on_refusal` says stop (or any refusal without one) or the work ends."""
        while not self.done.is_set():
            try:
                self.probe()
            except RuntimeError as error:
                assert str(error) == "Already borrowed"
                self.refused += 1
                if self.on_refusal is None or self.on_refusal():
                    return
            if self.poll_pause:
                time.sleep(self.poll_pause)

    def finish(self, timeout=None):
        """Waits for the work and stops the ticker; returns the work's result."""
        self.thread.join(timeout=timeout)
        self.done.set()
        self.ticker.__exit__()
        return self.result

    @property
    def ticked(self):
        """Whether the ticker counted after the work started."""
        return self.ticker.count > self.ticks_before


@pytest.fixture
def ticker():
    """ticker(pause=0.0): a Ticker context."""
    return Ticker


@pytest.fixture
def borrow_watch():
    """borrow_watch(work, probe, on_refusal=None, poll_pause=0.0, tick_pause=0.0): a started BorrowWatch."""
    watches = []

    def start(*args, **kwargs):
        watch = BorrowWatch(*args, **kwargs).start()
        watches.append(watch)
        return watch

    yield start
    for watch in watches:
        # A failed test still ends its threads.
        watch.thread.join(timeout=600)
        watch.done.set()
        if watch.ticker._thread.is_alive():
            watch.ticker.__exit__()
