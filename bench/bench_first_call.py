"""The first batch call of a process: what it costs beyond the same call repeated.

Each case runs in fresh processes (best of several, alternating): import the
module, load r50k_base, then time the first and the second call of
`encode_batch` (an awkward result) and of `encode_batch_list` (lists), serial
and parallel, on 1,000 short documents; `encode_batch` also in processes that
imported awkward before the call. Run by hand:

    .venv/bin/python bench/bench_first_call.py [runs]
"""
import subprocess
import sys

from common import DATA

CHILD = r"""
import sys, time
import quorvex_rs
if len(sys.argv) > 4:
    import awkward
tok = quorvex_rs.BPETokenizer.from_tiktoken(sys.argv[1])
docs = ["hello world, this is short document number %d" % i for i in range(1000)]
call = getattr(tok, sys.argv[2])
parallel = sys.argv[3] == "parallel"
times = []
for _ in range(2):
    start = time.perf_counter()
    call(docs, parallel=parallel)
    times.append(time.perf_counter() - start)
print(times[0], times[1])
"""

CASES = [("encode_batch", "serial"), ("encode_batch", "parallel"),
         ("encode_batch", "serial", "awkward imported before"), ("encode_batch", "parallel", "awkward imported before"),
         ("encode_batch_list", "serial"), ("encode_batch_list", "parallel")]


def main(argv):
    runs = int(argv[0]) if argv else 3
    ranks = str(DATA / "tokenizers" / "r50k_base.tiktoken")
    best = {case: [float("inf"), float("inf")] for case in CASES}
    for _ in range(runs):
        for case in CASES:
            out = subprocess.run([sys.executable, "-c", CHILD, ranks, *case], check=True, capture_output=True,
                                 text=True).stdout.split()
            best[case] = [min(b, float(t)) for b, t in zip(best[case], out)]
    for (method, mode, *before), (first, second) in best.items():
        print(f"  {method:18} {mode:8} {' '.join(before):24} first call {first * 1e3:8.1f} ms  second {second * 1e3:7.1f} ms"
              f"  first-call cost {(first - second) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main(sys.argv[1:])
