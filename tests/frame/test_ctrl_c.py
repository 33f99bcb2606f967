"""Ctrl-C during the long calls that keep the interpreter lock: `encode` of a
large document, `train_bpe` on every kind of input, `pretokenized_counts`;
and during the read of an input without end (a device, a pipe), by
`encode_files` and `train_bpe`. Each runs in a child process under a time
limit. For the calls that keep the lock, the child sizes the call's work
from the time of a tenth of it, so that the whole would run for many seconds
on any machine, loaded or not; the test sends SIGINT once the call is seen
running inside the module (its poll ran a signal handler of the child), and
the call must leave the module with KeyboardInterrupt within a few polls,
long before its work could end; what was interrupted stays usable. The
watch, the signal and the check are tests/ctrl_c_watch.py's (the `ctrl_c`
fixture)."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

CHILD = """
import random
import quorvex_rs
case, rank, llama, tmp, target = sys.argv[1:]

# The work is sized from the time of a tenth of it, so that the whole would
# last `target` seconds at least at the rate measured, and three times the
# usual size at most.
SAMPLE = 10
MOST = 3.0


def random_text(size, alphabet, space_every=0):
    table = bytes(alphabet[i % len(alphabet)] for i in range(256))
    text = os.urandom(size).translate(table)
    if not space_every:
        return text
    return b" ".join(text[i:i + space_every] for i in range(0, size, space_every))


def write(name, data):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def runs(count, seed):
    # Runs of one punctuation character, each of another character or
    # length: each a piece that no cache holds and that merges for a while.
    picks = random.Random(seed).sample(range(22 * 13000), count)
    return " ".join("!#$%&*+,-./:;<=>?@^_|~"[i % 22] * (1000 + i // 22) for i in picks)


def tokenizer():
    return (quorvex_rs.BPETokenizer.from_tiktoken(rank) if case.startswith("bpe_encode")
            else quorvex_rs.SentencePieceTokenizer.from_hf(llama))


def make(scale, seed):
    \"\"\"(the call of the case with its work scaled by `scale`, the tokenizer it encodes with or None).\"\"\"
    if case in ("train_bpe_bytes", "train_bpe_path"):
        # Eight words of random letters: every merge rewrites all of them.
        words = random_text(int(2_000_000 * scale), b"abcdefghijklmnopqrstuvwxyz", int(250_000 * scale))
        data = words if case == "train_bpe_bytes" else write(f"words{seed}.txt", words)
        return (lambda: quorvex_rs.train_bpe(data, 10_000, [])), None
    if case in ("train_bpe_text_source", "train_bpe_jsonl_source"):
        # 256 words over and over: counting each copy of the file is quick,
        # all of them are not.
        vocab = [os.urandom(3).hex().encode() for _ in range(256)]
        listed = b" ".join(vocab[b] for b in os.urandom(600_000))
        copies = max(1, int(500 * scale))
        if case == "train_bpe_text_source":
            source = quorvex_rs.TextFileSource([write(f"listed{seed}.txt", listed)] * copies)
        else:
            lines = b"".join(json.dumps({"text": listed[i:i + 3000].decode()}).encode() + b"\\n"
                             for i in range(0, len(listed), 3000))
            source = quorvex_rs.JsonlFileSource([write(f"listed{seed}.jsonl", lines)] * copies)
        return (lambda: quorvex_rs.train_bpe(source, 300, [])), None
    if case == "pretokenized_counts":
        text = os.urandom(int(48_000_000 * scale))
        return (lambda: quorvex_rs.pretokenized_counts(text)), None
    tok = tokenizer()
    # Many pieces, or one piece (one word) that merges for seconds on its own:
    # a run of one punctuation character, or for a byte-level vocabulary a run
    # of zeros, which it cuts into parts of a few bytes and merges part by part.
    text = ("\\0" * int(150_000_000 * scale) if case.endswith("one_cut_piece")
            else "!" * int(20_000_000 * scale) if case.endswith("one_piece") else runs(int(13000 * scale), seed))
    return (lambda: tok.encode(text)), tok


sample, _ = make(1 / SAMPLE, 1)
start = time.monotonic()
sample()
sample_seconds = time.monotonic() - start
del sample
scale = min(MOST, max(1.0, float(target) / (sample_seconds * SAMPLE)))
call, tok = make(scale, 2)
small = b"low lower lowest<|endoftext|>newer newest wider" * 20
if case.startswith("train_bpe"):
    check = lambda: quorvex_rs.train_bpe(small, 300, ["<|endoftext|>"])
elif case == "pretokenized_counts":
    check = lambda: quorvex_rs.pretokenized_counts(small)
else:
    later = runs(100, 3)  # long enough to be watched for signals as well
    check = lambda: (tok.encode("hello world").tolist(), tok.encode(later).tolist())
    fresh = tokenizer()
if tok is None:
    expected = check()
else:
    expected = (fresh.encode("hello world").tolist(), fresh.encode(later).tolist())
result = watched(call)
os.write(2, b"after\\n")  # the first line written after the call
result.update(usable=check() == expected, sample=sample_seconds, scale=scale,
              whole=sample_seconds * SAMPLE * scale)
print("outcome", json.dumps(result), flush=True)
"""

CASES = ["train_bpe_bytes", "train_bpe_path", "train_bpe_text_source", "train_bpe_jsonl_source",
         "pretokenized_counts", "bpe_encode", "sentencepiece_encode", "bpe_encode_one_piece",
         "bpe_encode_one_cut_piece", "sentencepiece_encode_one_piece"]


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_stops_a_call_that_keeps_the_lock(data, tmp_path, ctrl_c, case):
    # Two pool threads on every machine, so that each call's length depends
    # little on the cores.
    env = dict(os.environ, QUORVEX_NUM_THREADS="2")
    rank = str(data("tokenizers", "r50k_base.tiktoken")) if case.startswith("bpe_encode") else ""
    llama = str(data("hf", "llama2", "tokenizer.json")) if case.startswith("sentencepiece_encode") else ""
    with open(tmp_path / "stderr", "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", ctrl_c.WATCH + CHILD, case, rank, llama, str(tmp_path),
                                  str(ctrl_c.WHOLE)], stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        out, sent = ctrl_c.interrupt_when_polled(child)
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
    assert ctrl_c.check_stopped(out, sent)["usable"]


def test_ctrl_c_during_training_ends_the_line_of_its_progress_bar(tmp_path, ctrl_c):
    # Standard error is a terminal, where the bar redraws its line in place:
    # what is written after the interruption ("after") starts a line of its
    # own.
    pty = pytest.importorskip("pty")
    main, terminal = pty.openpty()
    received = []

    def drain():
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                return
            if not chunk:
                return
            received.append(chunk)

    child = subprocess.Popen([sys.executable, "-c", ctrl_c.WATCH + CHILD, "train_bpe_bytes", "", "", str(tmp_path),
                              str(ctrl_c.WHOLE)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal,
                             text=True, env=dict(os.environ, QUORVEX_NUM_THREADS="2"))
    os.close(terminal)
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    out, sent = ctrl_c.interrupt_when_polled(child)
    reader.join(timeout=10)
    os.close(main)
    text = b"".join(received).decode()
    assert child.returncode == 0, text[-3000:]
    ctrl_c.check_stopped(out, sent)
    drawn, _, after = text.rpartition("after")
    assert re.search(r"\] \d+/10000 \(\d+[smh]\)\x1b\[K\r?\n$", drawn), repr(drawn[-200:])


STOP_THEN_FAIL = """
import signal, sys
import _quorvex_testhooks as hooks
signal.signal(signal.SIGINT, signal.default_int_handler)
for guard in ("without_gil", "with_signal_checks"):
    for ending in ("interrupted", "check", "memory", "refusal", "report"):
        try:
            hooks.fail_after_stop(guard, ending)
            outcome = "returned"
        except BaseException as error:
            outcome = type(error).__name__
        print(guard, ending, outcome, flush=True)
"""


def test_the_ctrl_c_that_stopped_the_work_is_raised_whatever_the_work_did_next():
    # Work told to stop may still fail as it stops: under either guard the
    # caller gets the KeyboardInterrupt that stopped it, and nothing is
    # written about the failure it replaced.
    result = subprocess.run([sys.executable, "-c", STOP_THEN_FAIL], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == [f"{guard} {ending} KeyboardInterrupt"
                                          for guard in ("without_gil", "with_signal_checks")
                                          for ending in ("interrupted", "check", "memory", "refusal", "report")]
    assert result.stderr == ""


ENDLESS = """
import os, signal, subprocess, sys, time
import quorvex_rs
signal.signal(signal.SIGINT, signal.default_int_handler)
source, call, rank = sys.argv[1:]
writer = None
if source == "device":
    path = "/dev/zero"
else:
    # A pipe whose writer never stops.
    read_end, write_end = os.pipe()
    writer = subprocess.Popen(["cat", "/dev/zero"], stdin=subprocess.DEVNULL, stdout=write_end)
    os.close(write_end)
    path = f"/dev/fd/{read_end}"
tok = quorvex_rs.BPETokenizer.from_tiktoken(rank)
calls = {
    "encode_files": lambda: tok.encode_files([path]),
    "encode_files_serial": lambda: tok.encode_files([path], parallel=False),
    "train_bpe": lambda: quorvex_rs.train_bpe(path, 300, []),
    "train_bpe_source": lambda: quorvex_rs.train_bpe(quorvex_rs.TextFileSource([path]), 300, []),
}
print("calling", flush=True)
try:
    calls[call]()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
ended = time.monotonic()
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
if writer is not None:
    writer.kill()
    writer.wait()
print("outcome", outcome, ended, peak, flush=True)
"""

# How far the child's memory has grown when the signal is sent: just past
# 1 GiB, where a buffer that doubles in one step (zero-filled, copied) would
# be growing to 2 GiB, and would finish that before it stopped. What it may
# grow by after the signal: the reads of a poll interval or two, at a few GB/s.
READ_BEFORE_SIGNAL = 1100 << 20
GROWTH_AFTER_SIGNAL = 768 << 20


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("source, call", [("device", "encode_files"), ("device", "encode_files_serial"),
                                          ("device", "train_bpe"), ("device", "train_bpe_source"),
                                          ("pipe", "encode_files"), ("pipe", "train_bpe")])
def test_ctrl_c_stops_the_read_of_an_input_without_end(data, tmp_path, ctrl_c, source, call):
    # /dev/zero, or a pipe that is always written to, is read until memory
    # runs out: the signal, sent once the read has filled some memory, must
    # stop it within a few polls, however large its buffer has grown.
    env = dict(os.environ, QUORVEX_NUM_THREADS="2")
    rank = str(data("tokenizers", "r50k_base.tiktoken"))
    with open(tmp_path / "stderr", "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", ENDLESS, source, call, rank], stdout=subprocess.PIPE,
                                 stderr=err, text=True, env=env)
        try:
            assert child.stdout.readline() == "calling\n"
            before = resident_bytes(child.pid)
            give_up = time.monotonic() + 60
            while resident_bytes(child.pid) < before + READ_BEFORE_SIGNAL:
                assert child.poll() is None and time.monotonic() < give_up, "the read did not grow"
                time.sleep(0.002)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            at_signal = resident_bytes(child.pid)
            out, _ = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
    outcome, ended, peak = next(line for line in out.splitlines() if line.startswith("outcome ")).split()[1:]
    late, grown = float(ended) - sent, int(peak) - at_signal
    assert outcome == "interrupted" and late < ctrl_c.STOP_WITHIN and grown < GROWTH_AFTER_SIGNAL, (
        f"{outcome} {late:.2f} s after the signal, having grown by {grown >> 20} MiB more")


LOADER = """
import faulthandler, resource
import quorvex_rs
loader, source, rank, tmp = sys.argv[1:]
# A loader that does not look for signals would wait on the FIFO for ever,
# or read the device until memory runs out: the child ends itself (its
# traceback written) after a minute, and its memory is bounded.
faulthandler.dump_traceback_later(60, exit=True)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (5 << 30), resource.RLIM_INFINITY))
path = os.path.join(tmp, "home", "data", "tokenizers", "r50k_base.tiktoken")
calls = {
    # The profile of the watch sees a built-in function called, not a class.
    "BPETokenizer()": lambda: quorvex_rs.BPETokenizer.__new__(quorvex_rs.BPETokenizer),
    "from_tiktoken": lambda: quorvex_rs.BPETokenizer.from_tiktoken(path),
    "BPETokenizer.from_hf": lambda: quorvex_rs.BPETokenizer.from_hf(path),
    "SentencePieceTokenizer.from_hf": lambda: quorvex_rs.SentencePieceTokenizer.from_hf(path),
}
result = watched(calls[loader])
result.update(whole=None, usable=quorvex_rs.BPETokenizer.from_tiktoken(rank).encode("hello world").tolist())
print("outcome", json.dumps(result), flush=True)
"""


@pytest.mark.parametrize("source", ["fifo", "device"])
@pytest.mark.parametrize("loader", ["BPETokenizer()", "from_tiktoken", "BPETokenizer.from_hf",
                                    "SentencePieceTokenizer.from_hf"])
def test_ctrl_c_stops_a_loader_reading_an_input_without_end(data, tmp_path, ctrl_c, loader, source):
    # A FIFO that no writer opens, or /dev/zero, as the loader's file (the
    # default rank file under the home directory for BPETokenizer()).
    path = tmp_path / "home" / "data" / "tokenizers" / "r50k_base.tiktoken"
    path.parent.mkdir(parents=True)
    if source == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    env = {name: value for name, value in os.environ.items() if name != "USERPROFILE"}
    env["HOME"] = str(tmp_path / "home")
    rank = str(data("tokenizers", "r50k_base.tiktoken"))
    with open(tmp_path / "stderr", "w+") as err:
        child = subprocess.Popen([sys.executable, "-c", ctrl_c.WATCH + LOADER, loader, source, rank, str(tmp_path)],
                                 stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        out, sent = ctrl_c.interrupt_when_polled(child)
        err.seek(0)
        assert child.returncode == 0, err.read()[-3000:]
    assert ctrl_c.check_stopped(out, sent)["usable"] == [31373, 995]
