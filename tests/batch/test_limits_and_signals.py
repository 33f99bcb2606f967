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


# A batch or file call under Ctrl-C, as tests/frame/test_ctrl_c.py runs the
# calls that keep the lock (the `ctrl_c` fixture's watch precedes this): the
# work of a call on an input with an end is sized from the time of a tenth of
# it, so that the whole would last `target` seconds at least at the rate
# measured (and three times the usual size at most). Runs of one punctuation
# character, each of another character or length, are documents that no
# cache holds and that merge for a while: a second of their work makes few
# ids, where one of cached text would make millions.
BATCH_CHILD = """
import faulthandler, gzip, random, threading
import awkward  # imported, as a program reading awkward results would
import quorvex_rs
# A call that never stops would otherwise show nothing but the test's
# timeout: every thread's stack goes to stderr and the process ends first.
faulthandler.dump_traceback_later(100, exit=True)
case, rank, corpus, tmp, target = sys.argv[1:]
SAMPLE = 10
MOST = 3.0
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
tok.encode_batch(["the pool starts"])


def runs(count, seed):
    picks = random.Random(seed).sample(range(22 * 13000), count)
    return ["!#$%&*+,-./:;<=>?@^_|~"[i % 22] * (1000 + i // 22) for i in picks]


def write(name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def fifo(name):
    path = os.path.join(tmp, name)
    os.mkfifo(path)
    return path


def endless_gz():
    # Gzip members without end, written as the call reads them.
    path = fifo("endless.txt.gz")
    with open(corpus, "rb") as f:
        member = gzip.compress(f.read(300000), 1)

    def feed():
        try:
            with open(path, "wb") as f:
                while True:
                    f.write(member)
                    time.sleep(0.01)
        except OSError:
            pass

    threading.Thread(target=feed, daemon=True).start()
    return path


# The call of the case with its work scaled by `scale`.
def make(scale, seed):
    count = lambda usual: max(1, int(usual * scale))
    if case == "batch_list_parallel":
        docs = runs(count(8000), seed)
        return lambda: tok.encode_batch_list(docs)
    if case == "batch_list_serial":
        docs = runs(count(4000), seed)
        return lambda: tok.encode_batch_list(docs, parallel=False)
    if case == "batch":
        # A few large documents, each encoded by many pool jobs.
        docs = runs(count(8000), seed)
        large = [" ".join(docs[i::4]) for i in range(4)]
        return lambda: tok.encode_batch(large)
    if case == "batch_many":
        # A million short documents or more, read from the list with the
        # interpreter lock held before any is encoded, and long ones after
        # them that the encoding spends its time on.
        with open(corpus, encoding="utf-8") as f:
            lines = f.read().splitlines()
        docs = lines * count(10) + runs(count(5000), seed)
        return lambda: tok.encode_batch(docs)
    if case in ("files_parallel", "files_serial"):
        docs = runs(count(6000), seed)
        paths = [write(f"runs{seed}-{i}.txt", "\\n".join(docs[i::4])) for i in range(4)]
        return lambda: tok.encode_files(paths, parallel=case == "files_parallel")
    raise ValueError(case)


# A compressed file alone is encoded as it is inflated: interrupted while
# waiting for its bytes (no writer), and while its windows are encoded (a
# writer that sends gzip members without end).
endless = {
    # No writer: interrupted while waiting for the first bytes.
    "fifo": lambda path: lambda: tok.encode_files([path]),
    "fifo_serial": lambda path: lambda: tok.encode_files([path], parallel=False),
    "fifo_gz": lambda path: lambda: tok.encode_files([path]),
}
if case in endless:
    call = endless[case](fifo("fifo.txt.gz" if case == "fifo_gz" else "fifo.txt"))
    sample_seconds = scale = whole = None
elif case == "endless_gz":
    path = endless_gz()
    call = lambda: tok.encode_files([path])
    sample_seconds = scale = whole = None
elif case in ("device", "device_serial"):
    # A character device never ends: interrupted while it is read.
    call = lambda: tok.encode_files(["/dev/urandom"], parallel=case == "device")
    sample_seconds = scale = whole = None
else:
    sample = make(1 / SAMPLE, 1)
    start = time.monotonic()
    sample()
    sample_seconds = time.monotonic() - start
    del sample
    scale = min(MOST, max(1.0, float(target) / (sample_seconds * SAMPLE)))
    call = make(scale, 2)
    whole = sample_seconds * SAMPLE * scale
fresh = quorvex_rs.BPETokenizer.from_tiktoken(rank)
check = lambda t: (t.encode_batch_list(["hello world"]), t.encode("hello world").tolist())
expected = check(fresh)
result = watched(call)
result.update(usable=check(tok) == expected, sample=sample_seconds, scale=scale, whole=whole)
print("outcome", json.dumps(result), flush=True)
"""

BATCH_CASES = ["batch_list_parallel", "batch_list_serial", "batch", "batch_many", "files_parallel", "files_serial",
               "fifo", "fifo_serial", "fifo_gz", "endless_gz", "device", "device_serial"]


@pytest.mark.parametrize("case", BATCH_CASES)
def test_ctrl_c_stops_batch_and_file_calls_and_leaves_the_tokenizer_usable(data, oracle, tmp_path, ctrl_c, case):
    """A SIGINT sent once the call is seen at work inside the module ends it within a few polls with
    KeyboardInterrupt, long before its work (sized from a measured rate) would end or on an input without end
    (a FIFO without a writer, gzip members without end, a device), and the tokenizer stays usable."""
    oracle("awkward")  # the child imports it
    # Two pool threads on every machine, so that each call's length depends
    # little on the cores.
    env = dict(os.environ, QUORVEX_NUM_THREADS="2")
    with open(tmp_path / "stderr", "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", ctrl_c.WATCH + BATCH_CHILD, case,
                                  str(data("tokenizers", "r50k_base.tiktoken")), str(data("corpus", "en.txt")),
                                  str(tmp_path), str(ctrl_c.WHOLE)],
                                 stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        out, sent = ctrl_c.interrupt_when_polled(child)
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
    assert ctrl_c.check_stopped(out, sent)["usable"]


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
