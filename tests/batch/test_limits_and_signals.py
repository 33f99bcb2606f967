"""Batch and file calls under a fork while another thread encodes, under
Ctrl-C, and under an address-space limit that leaves no room for the pool:
each in a child process, under a time limit, since what they guard against
is a hang or the end of the interpreter."""
import os
import shutil
import subprocess
import sys

import pytest

FORK_WHILE_ENCODING = """
import os, sys, threading, time, quorvex_rs
kind, path, corpus = sys.argv[1], sys.argv[2], sys.argv[3]
tok = (quorvex_rs.BPETokenizer.from_tiktoken(path) if kind == "bpe"
       else quorvex_rs.SentencePieceTokenizer.from_hf(path))
expected_one = tok.encode("hello").tolist()
expected = tok.encode_batch_list(["hello"], parallel=False)
text = open(corpus, encoding="utf-8").read()
# Long enough that the other thread spends nearly all its time inside the
# serial call, with the interpreter lock released, its state locked and the
# tokenizer borrowed.
big = [text] * 10
inside = threading.Event()
stop = False
def work():
    while not stop:
        inside.set()
        tok.encode_batch(big, parallel=False)
results = []
for first in ("batch", "encode"):
    stop = False
    inside.clear()
    t = threading.Thread(target=work)
    t.start()
    inside.wait()
    time.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            if first == "encode" and tok.encode("hello").tolist() != expected_one: code = 4
            if tok.encode_batch_list(["hello"], parallel=False) != expected: code = 3
            if tok.encode("hello").tolist() != expected_one: code = 4
            if tok.encode_batch_list(["hello"], parallel=False) != expected: code = 5
        except BaseException as e:
            print(first, repr(e), file=sys.stderr)
            code = 6
        os._exit(code)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done: break
        if time.monotonic() > deadline:
            os.kill(pid, 9); os.waitpid(pid, 0); status = None; break
        time.sleep(0.02)
    stop = True
    t.join()
    results.append("hang" if status is None else str(os.waitstatus_to_exitcode(status)))
    if tok.encode("hello").tolist() != expected_one: results.append("parent")
print(" ".join(results))
"""


@pytest.mark.parametrize("kind, parts", [("bpe", ("tokenizers", "r50k_base.tiktoken")),
                                         ("sp", ("hf", "llama2", "tokenizer.json"))])
def test_a_child_forked_while_another_thread_encodes_can_encode(data, kind, parts):
    # The parent's other thread holds the serial state's lock and the
    # tokenizer's borrow at the fork; in the child nobody will release them.
    result = subprocess.run([sys.executable, "-c", FORK_WHILE_ENCODING, kind, str(data(*parts)),
                             str(data("corpus", "en.txt"))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.split() == ["0", "0"], (result.stdout, result.stderr[-2000:])


INTERRUPTED = """
import awkward
import faulthandler, gzip, os, signal, subprocess, sys, tempfile, threading, time, quorvex_rs
# Ctrl-C raises KeyboardInterrupt here whatever this process inherited: a
# shell that starts a command in the background without job control starts it
# with SIGINT ignored, and Python then leaves it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
# A call that never stops would otherwise show nothing but the test's timeout:
# every thread's stack goes to stderr and the process ends well before it.
faulthandler.dump_traceback_later(180, exit=True)
rank, corpus = sys.argv[1], sys.argv[2]
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
lines = open(corpus, encoding="utf-8").read().splitlines()
docs = lines * 12
whole = "\\n".join(lines)
tmp = tempfile.mkdtemp()
fifo = os.path.join(tmp, "fifo")
os.mkfifo(fifo)
# One compressed file alone is encoded as it is inflated: interrupted while
# waiting for its bytes (no writer), and while its windows are encoded (a
# writer that sends gzip members without end).
fifo_gz = os.path.join(tmp, "fifo.txt.gz")
os.mkfifo(fifo_gz)
endless_gz = os.path.join(tmp, "endless.txt.gz")
os.mkfifo(endless_gz)
member = gzip.compress(open(corpus, "rb").read()[:300000], 1)

def feed():
    try:
        with open(endless_gz, "wb") as f:
            while True:
                f.write(member)
                time.sleep(0.01)
    except OSError:
        pass

threading.Thread(target=feed, daemon=True).start()
calls = {
    "batch_list_parallel": lambda: tok.encode_batch_list(docs),
    "batch_list_serial": lambda: tok.encode_batch_list(docs, parallel=False),
    # Warm and on many cores, quick: stopped while its documents are encoded.
    "batch": lambda: tok.encode_batch([whole] * 60),
    # Millions of short documents: stopped while they are still being read
    # from the list, with the interpreter lock held.
    "batch_many": lambda: tok.encode_batch(docs * 5),
    "files_parallel": lambda: tok.encode_files([corpus] * 150),
    "files_serial": lambda: tok.encode_files([corpus] * 150, parallel=False),
    "fifo": lambda: tok.encode_files([fifo]),
    "fifo_serial": lambda: tok.encode_files([fifo], parallel=False),
    "fifo_gz": lambda: tok.encode_files([fifo_gz]),
    "endless_gz": lambda: tok.encode_files([endless_gz]),
    # A character device never ends: stopped while it is read.
    "device": lambda: tok.encode_files(["/dev/urandom"]),
    "device_serial": lambda: tok.encode_files(["/dev/urandom"], parallel=False),
}
# Ctrl-C comes from outside the process: a thread of this interpreter could
# not send it while the call holds the interpreter lock.
sender_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
out = []
for name, call in calls.items():
    print("calling", name, file=sys.stderr, flush=True)
    start = time.monotonic()
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.1; kill -INT {os.getpid()}"], env=sender_env)
    try:
        call()
        out.append(f"{name}:returned")
    except KeyboardInterrupt:
        took = time.monotonic() - start
        out.append(f"{name}:{'ok' if took < 2.5 else f'late-{took:.1f}s'}")
    print("  ", out[-1], file=sys.stderr, flush=True)
    sender.wait()
    if tok.encode_batch_list(["hello world"]) != [tok.encode("hello world").tolist()]:
        out.append("unusable")
print(" ".join(out))
"""


def test_ctrl_c_stops_batch_and_file_calls_and_leaves_the_tokenizer_usable(data, oracle):
    oracle("awkward")  # the child imports it, as a program reading awkward results would
    # Each call would run for seconds (a FIFO without a writer: forever); a
    # SIGINT sent from another process after 0.1 s must end it within a few
    # polls with KeyboardInterrupt, not with a result.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(data("tokenizers", "r50k_base.tiktoken")),
                              str(data("corpus", "en.txt"))], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    native_stacks = ""
    try:
        stdout, stderr = child.communicate(timeout=170)
    except subprocess.TimeoutExpired:
        # A call that did not stop: every thread's native stack where gdb is
        # at hand, then the Python stacks the child dumps itself at 180 s.
        if shutil.which("gdb"):
            native_stacks = subprocess.run(["gdb", "-batch", "-p", str(child.pid), "-ex", "thread apply all bt 25"],
                                           capture_output=True, text=True, timeout=60).stdout
        try:
            stdout, stderr = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            stdout, stderr = child.communicate()
    result = subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)
    assert result.returncode == 0, result.stderr[-6000:] + native_stacks[-12000:]
    outcomes = dict(item.split(":", 1) for item in result.stdout.split())
    assert outcomes == dict.fromkeys(outcomes, "ok") and len(outcomes) == 12, result.stdout


POOL_UNDER_LIMIT = """
import resource, sys, quorvex_rs
rank, margin = sys.argv[1], int(sys.argv[2])
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
docs = ["a short document %d" % i for i in range(200000)]
expected = tok.encode_batch_list(docs[:100], parallel=False)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + margin * 2**20, resource.RLIM_INFINITY))
outcome = "ok"
try:
    tok.encode_batch_list(docs)
except (RuntimeError, MemoryError) as error:
    outcome = type(error).__name__
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert tok.encode_batch_list(docs[:100], parallel=False) == expected
assert tok.encode_batch_list(docs[:100]) == expected
print(outcome)
"""


@pytest.mark.parametrize("margin_mib", [36, 50, 120])
def test_a_pool_that_cannot_start_raises_and_the_tokenizer_stays_usable(data, margin_mib):
    # With the address space a few tens of MiB above what the process holds,
    # the pool's threads cannot all have their stacks: the call raises (or
    # succeeds, with room enough) and later calls, serial and parallel, work.
    result = subprocess.run([sys.executable, "-c", POOL_UNDER_LIMIT, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(margin_mib)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip() in ("ok", "RuntimeError", "MemoryError"), \
        (result.returncode, result.stdout, result.stderr[-2000:])


@pytest.mark.parametrize("threads, margin_mib", [(16, 200), (16, 320), (32, 320), (32, 640)])
def test_a_pool_of_many_threads_under_a_limit_raises_and_the_tokenizer_stays_usable(data, threads, margin_mib):
    """Each thread's first allocation makes a malloc arena, which keeps 64 MiB of address space: the arenas of
    the pool's first threads took the room that the probe had found for the stacks of the later ones, and
    oneTBB ended the process when it could not start them ("pthread_create has failed")."""
    env = dict(os.environ, QUORVEX_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-c", POOL_UNDER_LIMIT, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(margin_mib)], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0 and result.stdout.strip() in ("ok", "RuntimeError", "MemoryError"), \
        (result.returncode, result.stdout, result.stderr[-2000:])


MANY_FILES = """
import os, sys, tempfile, quorvex_rs
tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
path = os.path.join(tempfile.mkdtemp(), "hi.txt")
with open(path, "w") as f:
    f.write("hi there")
expected = tok.encode("hi there").tolist()
for parallel in (True, False):
    rows = tok.encode_files([path] * 100_000, parallel=parallel)
    assert len(rows) == 100_000 and rows[0].tolist() == expected and rows[-1].tolist() == expected
print("ok")
"""


def test_more_files_than_the_process_may_map(data):
    # Past the system's limit of mappings (about 65,530): small files are
    # read, not kept mapped until the call ends.
    result = subprocess.run([sys.executable, "-c", MANY_FILES, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-2000:])


HELD_BY_A_CALL = """
import sys, threading, time, quorvex_rs
rank, llama2, path = sys.argv[1:4]
makers = {"bpe": lambda: quorvex_rs.BPETokenizer.from_tiktoken(rank),
          "sentencepiece": lambda: quorvex_rs.SentencePieceTokenizer.from_hf(llama2)}
FIELDS = ("RssAnon:", "RssFile:")

def held():
    with open("/proc/self/maps") as f:
        maps = sum(1 for _ in f)
    with open("/proc/self/status") as f:
        kib = {line.split()[0]: int(line.split()[1]) for line in f if line.startswith(FIELDS)}
    return [maps] + [kib[k] for k in FIELDS]

def growth(count, tok, parallel):
    # The most maps, anonymous and file KiB the call added, sampled while it
    # runs and once after it (the encoder states it made stay).
    base = held()
    peak = list(base)
    done = threading.Event()
    def watch():
        while not done.is_set():
            peak[:] = map(max, peak, held())
            time.sleep(0.001)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        rows = tok.encode_files([path] * count, parallel=parallel)
    finally:
        done.set()
        watcher.join()
    assert len(rows) == 0
    peak[:] = map(max, peak, held())
    return [p - b for p, b in zip(peak, base)]

makers["bpe"]().encode_files([path] * 2)  # the pool started
for name, make in makers.items():
    for parallel in (True, False):
        # A new tokenizer each: its states are made in the call, for its bytes.
        print(name, parallel, *growth(40, make(), parallel), *growth(300, make(), parallel))
"""


def test_what_a_call_holds_does_not_grow_with_its_files(data, tmp_path):
    # Files just over the size from which files are mapped, of blank lines: a
    # call held every file's map (and the file's pages) to its end, past the
    # system's limit of maps with tens of thousands of them, and made its
    # encoder states for all their bytes. The growth that the extra 260 files
    # may add is a quarter of a map and of a MiB each, whatever was sampled of
    # the smaller call, and 16 MiB of anonymous memory.
    path = tmp_path / "blank.jsonl"
    path.write_bytes((b" " * 65535 + b"\n") * 16 + b"\n")
    env = dict(os.environ, QUORVEX_NUM_THREADS="2")
    if "ASAN_OPTIONS" in env:
        # Freed memory that AddressSanitizer holds back from reuse grows with
        # the length of the call.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    result = subprocess.run([sys.executable, "-c", HELD_BY_A_CALL, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(data("hf", "llama2", "tokenizer.json")), str(path)],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert len(lines) == 4, lines
    for line in lines:
        name, parallel, *numbers = line.split()
        small_maps, small_anon, small_file, large_maps, large_anon, large_file = map(int, numbers)
        assert large_maps <= small_maps + 65, line
        assert large_file <= small_file + 65 * 1024, line
        assert large_anon <= small_anon + 16 * 1024, line


# The part of a child that exits while a daemon thread is inside a call: it
# exits only once it has seen the call at work, not after a guess of a sleep.
# The thread runs inside a call's native part when it uses processor time while
# this thread holds the interpreter lock; the pool works for it when the
# process's other threads do. Early in a call, so that the process ends well
# before the call would: the calls grow until each takes LONG_CALL (warm
# caches make a repeated call fast).
SEEN_AT_WORK = """
import sys, threading, time

WINDOW = 0.02     # seconds this thread holds the interpreter lock while it measures
CPU_SEEN = 0.005  # seconds of processor time in a window that show the work
LONG_CALL = 0.3   # seconds a call should last at least

class DaemonCalls:
    # call(n) over and over on a daemon thread, n doubled (up to `most`) while
    # a call takes less than LONG_CALL; notes when each call began, and how
    # long each one of the current n that ended took. The first call, which
    # starts the pool and fills the caches, counts for nothing.
    def __init__(self, call, most):
        self.n, self.began, self.begun, self.ended, self.lengths = 1, None, 0, 0, []
        def loop():
            while True:
                self.begun += 1
                self.began = time.monotonic()
                call(self.n)
                length = time.monotonic() - self.began
                self.ended += 1
                if self.ended == 1:
                    continue
                if length < LONG_CALL and self.n < most:
                    self.n, self.lengths = 2 * self.n, []
                else:
                    self.lengths.append(length)
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

def wait_until_at_work(calls, on_pool, bound=150.0):
    # Returns once, in a window that ends inside a call within a third of the
    # shortest call's length from its start, the pool's threads (on_pool) or
    # else the daemon thread used CPU_SEEN of processor time; otherwise ends
    # the process with code 3 and the times it measured.
    clock = time.pthread_getcpuclockid(calls.thread.ident)
    sys.setswitchinterval(1.0)  # the lock stays with this thread for a window
    start = time.monotonic()
    windows, most = 0, 0.0
    while True:
        waited = time.monotonic() - start
        if waited > bound or not calls.thread.is_alive():
            print(f"no call seen at work in {waited:.1f} s: calls of size {calls.n} took "
                  f"{[round(t, 3) for t in calls.lengths]} s, {windows} windows measured, at most "
                  f"{most * 1000:.1f} ms of processor time in one", flush=True)
            sys.exit(3)
        lengths, began, begun = calls.lengths, calls.began, calls.begun
        if not lengths or calls.ended != begun - 1 or time.monotonic() + WINDOW - began > min(lengths) / 3:
            time.sleep(0.002)
            continue
        windows += 1
        daemon0, process0, own0 = time.clock_gettime(clock), time.process_time(), time.thread_time()
        until = time.perf_counter() + WINDOW
        while time.perf_counter() < until:
            pass
        daemon = time.clock_gettime(clock) - daemon0
        pool = time.process_time() - process0 - (time.thread_time() - own0) - daemon
        seen = pool if on_pool else daemon
        most = max(most, seen)
        if seen >= CPU_SEEN and calls.begun == begun and calls.ended == begun - 1:
            return
"""

DAEMON_AT_EXIT = SEEN_AT_WORK + """
import quorvex_rs
rank, corpus, llama2, call = sys.argv[1:5]
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
sp = quorvex_rs.SentencePieceTokenizer.from_hf(llama2)
doc = open(corpus, encoding="utf-8").read()
lines = doc.splitlines()
# Each call of size n, and the largest n it may grow to.
calls = {
    "batch": (lambda n: tok.encode_batch([doc] * 4 * n), 8),
    "batch_serial": (lambda n: tok.encode_batch([doc] * n, parallel=False), 16),
    "batch_list": (lambda n: tok.encode_batch_list(lines * n), 4),
    "files": (lambda n: tok.encode_files([corpus] * 4 * n), 8),
    "sentencepiece": (lambda n: sp.encode_batch([doc] * 8 * n), 4),
}
wait_until_at_work(DaemonCalls(*calls[call]), on_pool=call != "batch_serial")
print("exiting", flush=True)
"""


@pytest.mark.parametrize("call", ["batch", "batch_serial", "batch_list", "files", "sentencepiece"])
def test_the_process_exits_while_a_daemon_thread_is_in_a_call(data, call):
    """At exit the interpreter ends a daemon thread that asks for the interpreter lock back by unwinding its
    stack (pthread_exit): a thread inside a batch or file call then let the process end cleanly, where the
    catch-all of the call's entry took the unwind for a failure and aborted the process. The child exits once
    it has seen the call at work."""
    result = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(data("corpus", "en.txt")), str(data("hf", "llama2", "tokenizer.json")), call],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout == "exiting\n", (result.returncode, result.stdout,
                                                                     result.stderr[-3000:])
    assert "panic" not in result.stderr


EXIT_PROBE = """
import sys, threading, time
import _quorvex_testhooks as hooks
form, jobs, expected = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
thread = threading.Thread(target=hooks.exit_probe, args=(form, jobs), daemon=True)
thread.start()
start = time.monotonic()
while hooks.exit_probe_running() < expected:
    waited = time.monotonic() - start
    if not thread.is_alive() or waited > 60:
        print(f"{hooks.exit_probe_running()} of {expected} probe jobs running after {waited:.2f} s", flush=True)
        sys.exit(3)
    time.sleep(0.001)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("form, jobs, on_pool", [("scope", 4, 3), ("for_each", 4, 4), ("team", 4, 4)])
def test_the_exit_stops_pool_jobs_before_it_destroys_statics(hooks, form, jobs, on_pool):
    """A daemon thread's call runs pool jobs that read an object made after the import, with a destructor, until
    their call is stopped; the process exits once they all run. The exit stops them and waits for them before
    the process destroys that object, where they ran on into it (the object's destructor found them running
    and ended the process with code 70)."""
    env = dict(os.environ, QUORVEX_NUM_THREADS=str(jobs))
    result = subprocess.run([sys.executable, "-c", EXIT_PROBE, form, str(jobs), str(on_pool)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout == "exiting\n", (result.returncode, result.stdout,
                                                                     result.stderr[-3000:])


FORK_DURING_PROBE = """
import os, sys, threading, time
import _quorvex_testhooks as hooks
thread = threading.Thread(target=hooks.exit_probe, args=("scope", 4), daemon=True)
thread.start()
start = time.monotonic()
while hooks.exit_probe_running() < 3:
    if not thread.is_alive() or time.monotonic() - start > 60:
        print("the probe's jobs did not start", flush=True)
        sys.exit(3)
    time.sleep(0.001)
parent = hooks.work_in_progress()
pid = os.fork()
if pid == 0:
    print("child", hooks.work_in_progress(), flush=True)
    sys.exit(0)
os.waitpid(pid, 0)
print("parent", parent, flush=True)
"""


def test_a_forked_child_counts_none_of_its_parents_work(hooks):
    """The threads at work in the parent do not exist in a child made by fork(): the child counts none of them,
    where it kept the parent's counts, and its exit waited its whole bound for work that would never end."""
    env = dict(os.environ, QUORVEX_NUM_THREADS="4")
    result = subprocess.run([sys.executable, "-c", FORK_DURING_PROBE], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, (result.stdout, result.stderr[-3000:])
    child, parent = (line.split() for line in result.stdout.splitlines())
    assert child[0] == "child" and parent[0] == "parent", result.stdout
    assert int(parent[1]) >= 3 and int(child[1]) == 0, result.stdout


DAEMON_IN_FILES_AT_EXIT = SEEN_AT_WORK + """
import quorvex_rs
kind, vocabulary, path = sys.argv[1:4]
tok = (quorvex_rs.BPETokenizer.from_tiktoken(vocabulary) if kind == "rank"
       else quorvex_rs.SentencePieceTokenizer.from_hf(vocabulary))
# Early in a call: its pool threads go on with the file for a good while
# after the interpreter has begun to end.
wait_until_at_work(DaemonCalls(lambda n: tok.encode_files([path] * n), 4), on_pool=True)
print("exiting", flush=True)
"""


@pytest.fixture(scope="module")
def long_json_lines(data, tmp_path_factory):
    """suffix -> a JSON Lines file of mixed.jsonl over again: gzip members and zstd frames of it three times
    over (read as a stream), the plain file twice (mapped)."""
    directory = tmp_path_factory.mktemp("long_json_lines")
    files = {}
    for suffix, copies in ((".jsonl.gz", 3), (".jsonl.zst", 3), (".jsonl", 2)):
        files[suffix] = directory / ("mixed" + suffix)
        files[suffix].write_bytes(data("corpus", "mixed" + suffix).read_bytes() * copies)
    return files


@pytest.mark.parametrize("kind, suffix", [("rank", ".jsonl.gz"), ("rank", ".jsonl.zst"), ("rank", ".jsonl"),
                                          ("sentencepiece", ".jsonl.gz")])
def test_the_process_exits_while_a_daemon_thread_encodes_json_lines(data, long_json_lines, kind, suffix):
    """The pool threads of a daemon thread's encode_files go on checking the UTF-8 of JSON strings and
    documents while the process ends and destroys the statics of its libraries: simdjson's validators were
    among them, and a check with a destroyed one aborted the process ("pure virtual method called") in most
    runs. Three runs each, each exiting once it has seen the pool at work."""
    vocabulary = (data("tokenizers", "r50k_base.tiktoken") if kind == "rank"
                  else data("hf", "llama2", "tokenizer.json"))
    for run in range(3):
        result = subprocess.run([sys.executable, "-c", DAEMON_IN_FILES_AT_EXIT, kind, str(vocabulary),
                                 str(long_json_lines[suffix])], capture_output=True, text=True, timeout=300)
        assert result.returncode == 0 and result.stdout == "exiting\n", (run, result.returncode, result.stdout,
                                                                         result.stderr[-3000:])
