"""Parallel batches: the chunk plan and the SentencePiece groups, equality of
parallel, serial and per-document encoding under several CPU counts, failures
on pool threads, many threads on one tokenizer, huge results, forked children."""
import gzip
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quorvex_rs

MIB = 1 << 20


# ---- the plan, a pure function ----------------------------------------------------------------------------------


def test_plan_sizing_of_the_worked_example(hooks):
    lpt = hooks.batch_plan_sizing(256 * MIB, 8, False)
    assert lpt == {"total": 256 * MIB, "chunk_target": 2097152, "big_doc_bytes": 4194304, "head_bytes": 214748365,
                   "head_target": 4194304, "tail_target": 1048576}
    uniform = hooks.batch_plan_sizing(256 * MIB, 8, True)
    assert uniform["head_bytes"] == 0 and uniform["head_target"] == uniform["tail_target"] == 2097152
    assert hooks.batch_plan_sizing(0, 8, False)["chunk_target"] == MIB


def words(n_bytes, seed=0):
    """Text of about n_bytes: lower-case words separated by spaces (cut points everywhere)."""
    unit = b"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
    text = (unit * (n_bytes // len(unit) + 1))[:n_bytes]
    return text


def test_one_big_document_on_four_threads(hooks):
    doc = words(10 * MIB)
    plan = hooks.batch_plan([doc], 4, False)
    assert all(kind == "fragment" for kind, *_ in plan)
    assert [first for _, first, *_ in plan] == [True] + [False] * (len(plan) - 1)
    starts = [start for *_, start, _ in plan]
    ends = [end for *_, end in plan]
    assert starts[0] == 0 and ends[-1] == len(doc) and starts[1:] == ends[:-1]
    head = 8388608
    for _, _, _, start, end in plan:
        if start >= head:
            assert end - start <= MIB + 200  # cut again at about 1 MiB
        elif end < head:
            assert 2 * MIB <= end - start <= 2 * MIB + 200  # cut at about 2 MiB
    assert any(start >= head for *_, start, _ in plan)
    uniform = hooks.batch_plan([doc], 4, True)
    assert all(MIB <= end - start <= MIB + 200 for *_, start, end in uniform[:-1])


def test_the_big_document_threshold_and_group_closing(hooks):
    big = 2 * MIB  # big_doc_bytes of any batch below 32 MiB x threads
    at = words(big)
    over = words(big + 1)
    assert hooks.batch_plan([at], 1, True) == [("docs", [0])]
    assert [kind for kind, *_ in hooks.batch_plan([over], 1, True)] == ["fragment", "fragment"]
    # A group closes when it reaches its threshold exactly (uniform: 1 MiB).
    half = words(MIB // 2)
    assert hooks.batch_plan([half, half, half], 1, True) == [("docs", [0, 1]), ("docs", [2])]
    # A big document closes the short group before it; the next group is new.
    small = words(1000)
    plan = hooks.batch_plan([small, small, over, small], 1, True)
    assert plan[0] == ("docs", [0, 1]) and plan[-1] == ("docs", [3])
    assert [p[0] for p in plan[1:-1]] == ["fragment", "fragment"] and plan[1][2] == 2
    # Empty documents join the open group; all small: one chunk.
    assert hooks.batch_plan([b"", small, b""], 8, False) == [("docs", [0, 1, 2])]
    assert hooks.batch_plan([], 8, False) == []


def test_no_cut_splits_an_added_token(hooks):
    token = b"<|end of text|>"
    doc = (words(3000) + token) * 2000
    plan = hooks.batch_plan([doc], 1, True, [token])
    assert len(plan) > 1
    for _, _, _, start, _ in plan[1:]:
        # The cut is never inside an occurrence of the token.
        for k in range(1, len(token)):
            assert doc[start - k:start - k + len(token)] != token


def test_sentencepiece_groups(hooks):
    starts = hooks.sp_group_starts([102400] * 1000, 8)
    assert len(starts) == 91 and starts[:3] == [0, 11, 22] and 1000 - starts[-1] == 10
    assert hooks.sp_group_starts([10] * 5, 8) == [0]
    assert hooks.sp_group_starts([0, 0], 8) == [0]
    assert hooks.sp_group_starts([], 8) == []
    assert hooks.sp_group_starts([MIB, 5, MIB - 5, 1], 8) == [0, 1, 3]


# ---- parallel equals serial equals encode -------------------------------------------------------------------------

AGREE = textwrap.dedent("""
    import json, sys
    import numpy as np
    import quorvex_rs
    path, kind = sys.argv[1], sys.argv[2]
    docs = json.loads(sys.stdin.read())
    tok = quorvex_rs.BPETokenizer.from_tiktoken(path) if kind == "rank" else quorvex_rs.load_hf_json(open(path, "rb").read())
    parallel = tok.encode_batch_list(docs)
    serial = tok.encode_batch_list(docs, parallel=False)
    assert parallel == serial
    again = tok.encode_batch_list(docs)
    assert again == serial
    for i in range(0, len(docs), max(1, len(docs) // 40)):
        assert tok.encode(docs[i]).tolist() == serial[i], i
    print(sum(map(len, serial)))
""")


def cpu_sets():
    cpus = sorted(os.sched_getaffinity(0))
    sets = [cpus[:1], cpus[:2], cpus[:3], cpus]
    return [s for i, s in enumerate(sets) if s and s not in sets[:i]]


@pytest.fixture(scope="module")
def corpus_docs(data):
    mixed = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    joined = "".join(data("corpus", f"{lang}.txt").read_text()
                     for lang in ("en", "de", "fr", "ru", "zh", "ja", "ko", "ar", "hi", "es", "emoji", "code"))
    six = "".join(mixed)[:6 * MIB]
    short = [d[:200] for d in mixed] * 3
    return {
        # Every CPU set: a few MB of real documents, short ones around a big one.
        "some": mixed[:500] + short[:1000] + [six[:3 * MIB]] + short[1000:2000],
        # All CPUs only: every document of mixed.jsonl; thousands of short ones
        # around two of 6 MiB; all corpus files as one document (fragments and
        # tail re-cuts).
        "mixed": mixed,
        "around": short[:2000] + [six] + short[2000:4000] + [six[::-1]] + short[4000:],
        "joined": [joined],
    }


TOKENIZERS = [("rank", ("tokenizers", f"{name}.tiktoken")) for name in ("r50k_base", "cl100k_base", "o200k_base")] + [
    ("hf", ("hf", name, "tokenizer.json")) for name in ("gpt2", "deepseek_v3", "llama2", "yi", "gemma3")]
SENTENCEPIECE = ("llama2", "yi", "gemma3")


# The SentencePiece paths do not read QUORVEX_NO_LPT: they run with big chunks first only.
SIZINGS = [(kind, path, lpt) for kind, path in TOKENIZERS for lpt in ("lpt", "uniform")
           if not (lpt == "uniform" and kind == "hf" and path[1] in SENTENCEPIECE)]


@pytest.mark.large
@pytest.mark.parametrize("kind, path, lpt", SIZINGS,
                         ids=[f"{p[-2] if k == 'hf' else p[-1]}-{lpt}" for k, p, lpt in SIZINGS])
def test_parallel_equals_serial_under_cpu_counts(data, corpus_docs, kind, path, lpt):
    env = dict(os.environ)
    env.pop("QUORVEX_NO_LPT", None)
    if lpt == "uniform":
        env["QUORVEX_NO_LPT"] = ""
    sets = cpu_sets()
    heavy = path[1] in ("r50k_base.tiktoken", "deepseek_v3", "llama2")  # the big inputs on a few tokenizers
    for cpus in sets:
        for name, docs in corpus_docs.items():
            if name != "some" and (cpus != sets[-1] or not heavy):
                continue
            command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", AGREE, str(data(*path)), kind]
            result = subprocess.run(command, input=json.dumps(docs), capture_output=True, text=True, env=env,
                                    timeout=600)
            assert result.returncode == 0, (cpus, name, result.stderr[-2000:])


def test_an_added_token_is_never_cut(data):
    text = json.loads(data("hf", "gpt2", "tokenizer.json").read_text())
    text["added_tokens"].append({"id": 50257, "content": "<|end of text|>", "single_word": False, "lstrip": False,
                                 "rstrip": False, "normalized": False, "special": True})
    tok = quorvex_rs.load_hf_json(json.dumps(text))
    body = data("corpus", "en.txt").read_text()
    doc = "".join(body[i:i + 300] + "<|end of text|>" for i in range(0, len(body), 300))
    ids = tok.encode_batch_list([doc])[0]
    assert ids == tok.encode_batch_list([doc], parallel=False)[0] == tok.encode(doc).tolist()
    assert ids.count(50257) == doc.count("<|end of text|>")


def test_a_normalizing_vocabulary_cuts_no_document_with_invalid_utf8(data, tmp_path):
    """qwen3 normalizes to NFC, and `encode` leaves a stretch of text that
    holds invalid UTF-8 as it is: a big document with a bad byte is encoded
    whole on every parallel road (a piece cut from it was normalized on its
    own), in a batch, from a file and from a .gz that is one document, while
    one of valid UTF-8 is still cut and normalized as before."""
    tok = quorvex_rs.BPETokenizer.from_hf(data("hf", "qwen3", "tokenizer.json"))
    body = "Hello world, cafe\u0301 au lait, o\u0308 and a\u030a again. ".encode() * 30000
    docs = {
        "bad byte first": b"\xff" + body,
        "bad byte last": body + b"\xff",
        "lone lead byte in the middle": body[:900000] + b"\xc3" + body[900000:],
        # Big enough for the plan itself to cut it into fragments.
        "bad byte in a big document": body * 3 + b"\xe2\x82" + body,
        "valid": body,
    }
    for name, doc in docs.items():
        want = tok.encode(doc).tolist()
        assert (tok.decode(want) == doc) == (name != "valid"), name
        got = tok.encode_batch_list([b"caf\xc3\xa9 x", doc, b"\xff", doc[:300000]])
        assert got[1] == want and got[3] == tok.encode(doc[:300000]).tolist(), name
        assert tok.encode_batch_list([doc], parallel=False)[0] == want, name
        plain = tmp_path / "doc.txt"
        plain.write_bytes(doc)
        packed = tmp_path / "doc.txt.gz"
        packed.write_bytes(gzip.compress(doc, 1))
        for path in (plain, packed):
            assert [int(i) for i in tok.encode_files(quorvex_rs.TextFileSource([str(path)]))[0]] == want, (name, path)


@pytest.mark.parametrize("vocabulary", ["r50k", "gpt4o"])
def test_invalid_utf8_that_claims_a_space_is_not_cut_there(data, tmp_path, vocabulary):
    """A lead byte of invalid UTF-8 claims the next bytes as its character, a space among them, and the whole
    document has no pretoken start at that space: big documents of such text get the ids of `encode` on every
    parallel road (the cut there gave " cd" where `encode` gives " " and "cd", 32 ids fewer in 1.5 million)."""
    if vocabulary == "r50k":
        tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    else:
        tok = quorvex_rs.BPETokenizer.from_hf(data("hf", vocabulary, "tokenizer.json"))
    docs = [b"\xfbab cd " * 300_000, b"\xe2a bc de " * 250_000 + b"\xf0xy zw " * 250_000]
    for doc in docs:
        want = tok.encode(doc).tolist()
        assert tok.encode_batch_list([doc, b"ab cd"])[0] == want
        assert [int(i) for i in tok.encode_batch([doc])[0]] == want
        plain = tmp_path / "doc.txt"
        plain.write_bytes(doc)
        packed = tmp_path / "doc.txt.gz"
        packed.write_bytes(gzip.compress(doc, 1))
        for path in (plain, packed):
            assert [int(i) for i in tok.encode_files(quorvex_rs.TextFileSource([str(path)]))[0]] == want, path


@pytest.mark.parametrize("token, context", [("x \u00e9", "x e\u0301 "), ("\u00e9x", "e\u0301x y")],
                         ids=["space inside", "rstrip"])
def test_normalized_added_tokens_are_never_cut(oracle, data, token, context):
    """A normalized added token is matched in the NFC text: where the text is
    not in NFC, the cuts (which see it as it is) could split the token's
    decomposed form, so such a document is encoded whole, and its ids are
    `encode`'s and the reference's."""
    tokenizers = oracle("tokenizers")
    spec = json.loads(data("hf", "qwen3", "tokenizer.json").read_text())
    new_id = 1 + max([*spec["model"]["vocab"].values(), *(t["id"] for t in spec["added_tokens"])])
    spec["added_tokens"].append({"id": new_id, "content": token, "single_word": False, "lstrip": False,
                                 "rstrip": token.endswith("x"), "normalized": True, "special": False})
    text = json.dumps(spec)
    tok = quorvex_rs.load_hf_json(text)
    doc = ("hello, world. " * 4000 + context) * 40
    want = tok.encode(doc).tolist()
    assert want.count(new_id) == 40
    assert want == tokenizers.Tokenizer.from_str(text).encode(doc, add_special_tokens=False).ids
    assert tok.encode_batch_list([doc, doc[:5000]])[0] == want
    assert tok.encode_batch_list([doc])[0] == want


def shared_batches(data):
    """Batches of a few chunks of many documents each: on eight threads most
    workers find no chunk left at once and share out the documents of the
    chunks being encoded, halving what is left again and again."""
    mixed = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    words = [w for d in mixed for w in d.split(" ")]
    long_docs = [d for d in mixed if len(d.encode()) > 4000]
    # Every language in turns of about 40,000 characters, so that the cuts
    # fall in every script.
    texts = [data("corpus", f"{lang}.txt").read_text() for lang in ("en", "ru", "zh", "hi", "code", "emoji", "ar")]
    joined = "".join(t[k:k + 40000] for k in range(0, 400000, 40000) for t in texts)
    return {
        # Big documents, cut into parts that are shared out: one alone (one
        # chunk), one big enough for the plan to cut it into fragments, and
        # one among small ones, with documents after it in its chunk.
        "one big": [joined[:300000]],
        "fragments": [joined],
        "big among small": mixed[:60] + [joined[:350000]] + mixed[60:400],
        # Tiny documents and empty ones (whose counts of 0 must stay in place).
        "tiny": [words[i % len(words)] if i % 7 else "" for i in range(150000)],
        # Real documents, about 2.5 MiB.
        "mixed": (mixed * 3)[:2500],
        # Few long documents: ranges of two or three documents are split.
        "long": (long_docs * 40)[:300],
    }


@pytest.mark.parametrize("name", ["tiny", "mixed", "long", "one big", "fragments", "big among small"])
def test_shared_chunks_give_the_ids_in_order(hooks, data, name):
    docs = shared_batches(data)[name]
    for path in (("tokenizers", "r50k_base.tiktoken"), ("hf", "llama3", "tokenizer.json"),
                 ("hf", "llama2", "tokenizer.json")):
        tok = (quorvex_rs.BPETokenizer.from_tiktoken(data(*path)) if path[0] == "tokenizers"
               else quorvex_rs.load_hf_json(data(*path).read_text()))
        expected = tok.encode_batch_list(docs, parallel=False)
        for _ in range(3):
            got = hooks.in_arena(8, lambda: tok.encode_batch_list(docs))
            assert got == expected


# (documents per chunk, threads): chunks of one document are never shared.
SHARED_PLANS = [
    ([40] * 32, 4),              # more chunks than workers: the appender copies, halves at the end
    ([3000, 2, 2, 5000], 8),     # fewer chunks than workers: halves from the start, again and again
    ([2] * 64, 8),               # the smallest ranges that can be halved
    ([1, 500, 1, 1, 700, 1], 3),  # shared and whole chunks mixed
    ([100000], 8),               # one chunk over every worker
]


@pytest.mark.parametrize("counts, threads", SHARED_PLANS)
def test_shared_ranges_keep_every_document_once_and_in_order(hooks, counts, threads):
    documents = sum(counts)
    ids = [d for d in range(documents) for _ in range(d % 4)]
    lengths = [d % 4 for d in range(documents)]
    for seed in range(12):
        # Room for every id, and too little, so that the appender gives up.
        for room in (len(ids) + 1, len(ids) // 2):
            assert hooks.shared_chunks(counts, threads, seed, room) == (ids, lengths), (seed, room)


def test_a_small_output_buffer_still_gives_complete_ordered_ids(hooks, data):
    tok = quorvex_rs.BPETokenizer.from_tiktoken(data("tokenizers", "r50k_base.tiktoken"))
    docs = [json.loads(line)["text"].encode() for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    expected = tok.encode_batch_list(docs, parallel=False)
    flat = [i for e in expected for i in e]
    for total in (1, len(flat) // 3, len(flat) - 1):
        ids, lengths = hooks.batch_with_small_buffer(tok, docs, total)
        assert ids == flat and lengths == [len(e) for e in expected]


def test_many_threads_on_one_tokenizer(data):
    docs = [json.loads(line)["text"] for line in data("corpus", "mixed.jsonl").read_text().splitlines()]
    script = textwrap.dedent("""
        import json, sys, threading
        import quorvex_rs
        docs = json.load(sys.stdin)
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        expected = [tok.encode(d).tolist() for d in docs]
        failures = []
        def run(i):
            part = docs[i * 37 % len(docs):] + docs[:i * 37 % len(docs)]
            want = expected[i * 37 % len(docs):] + expected[:i * 37 % len(docs)]
            for _ in range(2):
                got = tok.encode_batch_list(part, parallel=(i % 2 == 0))
                if got != want:
                    failures.append(i)
        threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
        for t in threads: t.start()
        for t in threads: t.join(timeout=300)
        assert not any(t.is_alive() for t in threads), "a thread did not finish"
        assert not failures, failures
        print("ok")
    """)
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))
    result = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", script,
                             str(data("tokenizers", "cl100k_base.tiktoken"))],
                            input=json.dumps(docs[:600]), capture_output=True, text=True, timeout=600)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]


def test_a_huge_result_and_an_immediate_exit(data, oracle):
    oracle("awkward")  # the child reads the awkward result too
    script = textwrap.dedent("""
        import sys, awkward as ak, quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        docs = [" a" * 200000] * 50  # ten million ids, released in the background
        rows = tok.encode_batch_list(docs)
        row = [257] * 200000  # " a"
        assert len(rows) == 50 and all(r == row for r in rows)
        flat = tok.encode_batch(docs)
        assert ak.num(flat, axis=1).tolist() == [200000] * 50 and ak.all(flat == 257)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_a_forked_child_encodes_serially_and_is_refused_the_pool(data):
    script = textwrap.dedent("""
        import os, sys, numpy, quorvex_rs
        tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
        docs = ["some text to encode"] * 100
        expected = tok.encode_batch_list(docs)  # the parent makes the pool
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                if tok.encode_batch_list(docs, parallel=False) != expected:
                    code = 3
                # A NumPy bool is read as the bool it holds: False stays off the pool.
                if tok.encode_batch_list(docs, parallel=numpy.bool_(False)) != expected:
                    code = 6
                try:
                    tok.encode_batch_list(docs)
                    code = 4
                except RuntimeError as error:
                    if str(error) != "the thread pool cannot be used in a forked child process; pass parallel=False":
                        code = 5
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    result = subprocess.run([sys.executable, "-c", script, str(data("tokenizers", "r50k_base.tiktoken"))],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "0", (result.stdout, result.stderr)


@pytest.mark.parametrize("value, expected", [("3", 3), ("", None), ("0", None), ("x", None), ("-2", None), ("4097", None)])
def test_the_thread_count_variable(value, expected):
    script = "import _quorvex_testhooks as h, os; print(h.pool_threads(), len(os.sched_getaffinity(0)))"
    env = dict(os.environ, QUORVEX_NUM_THREADS=value)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    threads, cpus = map(int, result.stdout.split())
    assert threads == (expected if expected is not None else cpus)
