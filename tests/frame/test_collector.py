"""The results of many Python containers (the lists of a batch, the rows of the
compat entry point, the merges, the pretoken counts, a training's merges) are
built with the interpreter's cyclic collector paused: no collection runs while
they grow, whose walks over the containers built so far made the time of a
call grow faster than its result. The collector gets back the state it had
on every way out: a result, an error, a signal's exception."""
import gc
import json
import os
import subprocess
import sys

import pytest

import quorvex_rs


@pytest.fixture(scope="module")
def tokenizers(data):
    return {"bpe": quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken")),
            "sp": quorvex_rs.SentencePieceTokenizer.from_hf(data("hf", "llama2", "tokenizer.json"))}


# Each builds tens of thousands of containers or more: far past the
# collector's first threshold (700 new containers), so that collections
# would run while the result grows.
DOCUMENTS = [f"document {i}: a few words" for i in range(60_000)]
RANDOM_BYTES = os.urandom(1_000_000)
WORDS = b" ".join(b"%x" % (i * 2654435761 % 1_000_003) for i in range(200_000))

CALLS = {
    "encode_batch_list": lambda t: t["bpe"].encode_batch_list(DOCUMENTS),
    "encode_batch_list serial": lambda t: t["sp"].encode_batch_list(DOCUMENTS, parallel=False),
    "_encode_batch_list_compat": lambda t: t["bpe"]._encode_batch_list_compat(
        DOCUMENTS, quorvex_rs._WrapTruncate(prefix=[1], suffix=[2], max_tokens=4)),
    "_encode_batch_list_compat sp": lambda t: t["sp"]._encode_batch_list_compat(DOCUMENTS, quorvex_rs._WrapTruncate()),
    "merges": lambda t: t["bpe"].merges,
    "merges sp": lambda t: t["sp"].merges,
    "pretokenized_counts": lambda t: quorvex_rs.pretokenized_counts(RANDOM_BYTES),
    "train_bpe": lambda t: quorvex_rs.train_bpe(WORDS, 3_000, []),
}


def size_of(result):
    return sum(len(part) for part in result) if isinstance(result, tuple) else len(result)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("call", list(CALLS))
def test_no_collection_runs_while_a_result_is_built(tokenizers, call, enabled):
    collections = []

    def watch(phase, info):
        if phase == "start":
            collections.append(info["generation"])

    threshold = gc.get_threshold()
    gc.set_threshold(700, 10, 10)
    gc.enable() if enabled else gc.disable()
    gc.callbacks.append(watch)
    try:
        result = CALLS[call](tokenizers)
        # Read before any new container: the first one made now, with the
        # collector enabled again, sets off the collection held off.
        after = gc.isenabled()
        gc.disable()
    finally:
        gc.callbacks.remove(watch)
        gc.enable()
        gc.set_threshold(*threshold)
    assert collections == []
    assert after == enabled
    assert size_of(result) >= 2_000


def test_the_collector_is_enabled_again_after_a_failure(tokenizers):
    for fail in (lambda: tokenizers["bpe"].encode_batch_list(DOCUMENTS[:10] + [5]),
                 lambda: tokenizers["sp"].encode_batch_list([b"ok", b"\xff"]),
                 lambda: tokenizers["bpe"]._encode_batch_list_compat(DOCUMENTS, None),
                 lambda: quorvex_rs.train_bpe(WORDS, 300, [], tie_breaking="none")):
        assert gc.isenabled()
        with pytest.raises((TypeError, ValueError)):
            fail()
        assert gc.isenabled()


INTERRUPTED = """
import gc, json, random, signal, sys, time
import quorvex_rs
rank, llama, case = sys.argv[1:4]
bpe = quorvex_rs.BPETokenizer.from_tiktoken(rank)
sp = quorvex_rs.SentencePieceTokenizer.from_hf(llama)
documents = ["a b c %d" % i for i in range(400_000)]
data = random.Random(5).randbytes(3_000_000)
call = {
    "encode_batch_list": lambda: bpe.encode_batch_list(documents),
    "_encode_batch_list_compat": lambda: sp._encode_batch_list_compat(documents, quorvex_rs._WrapTruncate(prefix=[7])),
    "pretokenized_counts": lambda: quorvex_rs.pretokenized_counts(data),
}[case]
armed = False
seen = []

def handler(signum, frame):
    # Runs inside the call when the call looks for signals, with the
    # collector as the call holds it then.
    global armed
    seen.append(gc.isenabled())
    if armed:
        armed = False
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, handler)
start = time.perf_counter()
call()
length = time.perf_counter() - start
rng = random.Random(1)
report = {}
for enabled in (True, False):
    gc.enable() if enabled else gc.disable()
    paused_inside, interrupted, restored, calls = 0, 0, True, 0
    deadline = time.monotonic() + 25
    # With the collector disabled by the caller, where a signal came cannot
    # be seen: as many interruptions as the enabled round needed calls.
    while (paused_inside < 4 if enabled else interrupted < report["True"]["interrupted"]) and \
            time.monotonic() < deadline:
        calls += 1
        del seen[:]
        try:
            armed = True
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0, length))
            try:
                call()
            except KeyboardInterrupt:
                interrupted += 1
                paused_inside += seen == [False]
            signal.setitimer(signal.ITIMER_REAL, 0)
            armed = False
        except KeyboardInterrupt:
            pass  # the signal came after the call
        restored = restored and gc.isenabled() == enabled
    report[str(enabled)] = {"paused_inside": paused_inside, "interrupted": interrupted, "restored": restored,
                            "calls": calls}
gc.enable()
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("case", ["encode_batch_list", "_encode_batch_list_compat", "pretokenized_counts"])
def test_the_collector_is_given_back_when_a_signal_stops_the_building(data, case):
    # Signals at random moments of the call: those that come while the result
    # is built find the collector paused, and their KeyboardInterrupt leaves
    # it as the call found it.
    result = subprocess.run([sys.executable, "-c", INTERRUPTED, str(data("tokenizers", "r50k_base.tiktoken")),
                             str(data("hf", "llama2", "tokenizer.json")), case],
                            capture_output=True, text=True, timeout=150,
                            env=dict(os.environ, QUORVEX_NUM_THREADS="2"))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    enabled, disabled = report["True"], report["False"]
    assert enabled["restored"] and disabled["restored"], report
    assert enabled["paused_inside"] >= 4, report
    assert disabled["interrupted"] >= 4, report
