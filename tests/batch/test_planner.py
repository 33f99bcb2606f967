"""The chunk plan over random document lengths and thread counts: every
document in order exactly once, whole or as contiguous fragments that cover
it; only big documents cut; runs that close when they reach their target."""
import random

import pytest

MIB = 1 << 20
UNIT = b"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
TEXT = (UNIT * (6 * MIB // len(UNIT) + 1))[:6 * MIB]
# A cut falls at the first pretoken boundary at or after its target: within a word.
CUT_SLACK = 16


def random_lengths(rng):
    shapes = [lambda: 0, lambda: rng.randrange(1, 3000), lambda: rng.randrange(3000, MIB),
              lambda: rng.randrange(MIB, len(TEXT))]
    weights = [1, 6, 3, 2]
    return [rng.choices(shapes, weights)[0]() for _ in range(rng.randrange(0, 60))]


def check_plan(plan, lengths, sizing, cut):
    """The invariants of a plan of documents of `lengths`; `cut`: whether big documents may be cut."""
    big, head_bytes = sizing["big_doc_bytes"], sizing["head_bytes"]
    seen = []  # document indices in plan order, fragments once
    emitted = 0  # bytes of the chunks before this one
    for k, chunk in enumerate(plan):
        if chunk[0] == "docs":
            members = chunk[1]
            assert members and members == list(range(members[0], members[0] + len(members))), (k, chunk)
            assert all(lengths[i] <= big for i in members) or not cut, (k, chunk)
            size = sum(lengths[i] for i in members)
            # Big chunks first: a run that opens within the first head_bytes
            # closes at the head target, a later one at the tail target, as
            # soon as it reaches it (unless a big document or the end closes it).
            target = sizing["head_target"] if emitted < head_bytes else sizing["tail_target"]
            assert size - lengths[members[-1]] < target, (k, chunk, target)
            if k + 1 < len(plan) and plan[k + 1][0] == "docs":
                assert size >= target, (k, chunk, target)
            seen.extend(members)
            emitted += size
            continue
        _, first, item, start, end = chunk
        assert cut and lengths[item] > big, (k, chunk)
        assert start < end <= lengths[item], (k, chunk)
        if first:
            assert start == 0, (k, chunk)
            seen.append(item)
            doc_start = emitted  # the bytes before this document
        else:
            previous = plan[k - 1]
            assert previous[0] == "fragment" and previous[2] == item and previous[4] == start, (k, chunk)
        # A document's pieces from the tail's start on are cut at the tail
        # target, those before at the head target.
        in_tail = start >= max(head_bytes - doc_start, 0)
        target = sizing["tail_target"] if in_tail else sizing["head_target"]
        assert end - start <= target + CUT_SLACK, (k, chunk, target)
        emitted += end - start
    assert seen == list(range(len(lengths)))
    # Every fragmented document is covered to its end.
    ends = {c[2]: c[4] for c in plan if c[0] == "fragment"}
    assert all(lengths[i] == e for i, e in ends.items())
    assert set(ends) == {i for i, n in enumerate(lengths) if cut and n > big}


@pytest.mark.parametrize("seed", range(40))
def test_random_plans_keep_every_document_once_in_order(hooks, seed):
    rng = random.Random(seed)
    lengths = random_lengths(rng)
    threads = rng.choice([1, 2, 3, 4, 7, 8, 16, 64])
    uniform = rng.random() < 0.3
    docs = [TEXT[:n] for n in lengths]
    sizing = hooks.batch_plan_sizing(sum(lengths), threads, uniform)
    plan = hooks.batch_plan(docs, threads, uniform)
    check_plan(plan, lengths, sizing, cut=True)


@pytest.mark.parametrize("seed", range(40))
def test_random_plans_that_may_not_cut(hooks, seed):
    rng = random.Random(1000 + seed)
    lengths = [rng.choice([0, rng.randrange(1, 1000), rng.randrange(1000, 3 * MIB), rng.randrange(4 * MIB, 64 * MIB)])
               for _ in range(rng.randrange(0, 300))]
    threads = rng.choice([1, 2, 3, 5, 8, 16])
    starts = hooks.sp_group_starts(lengths, threads)
    target = hooks.batch_plan_sizing(sum(lengths), threads, True)["chunk_target"]
    # Groups of whole documents, in order, each closed where it first reaches the target.
    expected, size = [], target
    for i, n in enumerate(lengths):
        if size >= target:
            expected.append(i)
            size = 0
        size += n
    assert starts == expected
