"""The two file readers of the loaders (rank files; tokenizer.json files) on
a file without end, /dev/zero: each refuses it once it has read its byte
bound, with the RuntimeError its loaders raise for a file they cannot read,
naming the file, and holds no more memory than that bound meanwhile.
(Ctrl-C during such a read, by every loader: tests/frame/test_ctrl_c.py;
the bound on small files: tests/cpp/test_file.cpp.)"""
import json
import subprocess
import sys

import pytest

ENDLESS = """
import json, resource
import quorvex_rs
calls = {
    "from_tiktoken": lambda: quorvex_rs.BPETokenizer.from_tiktoken("/dev/zero"),
    "from_hf": lambda: quorvex_rs.BPETokenizer.from_hf("/dev/zero"),
}


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


# A reader without a bound would read until memory runs out: the address
# space ends a little past the bound.
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (4 << 30) + (512 << 20), resource.RLIM_INFINITY))
for name, call in calls.items():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what the process holds now
    before = status("VmRSS")
    try:
        call()
        outcome = ("returned", None)
    except BaseException as error:
        outcome = (type(error).__name__, str(error))
    print("outcome", json.dumps([name, *outcome, status("VmHWM") - before]), flush=True)
"""

LIMIT = 1 << 32


@pytest.mark.large
def test_a_loader_refuses_a_file_without_end_at_its_bound(location_ok):
    result = subprocess.run([sys.executable, "-c", ENDLESS], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = [json.loads(line.split(" ", 1)[1]) for line in result.stdout.splitlines()
                if line.startswith("outcome ")]
    expected = {
        "from_tiktoken": f"Failed to read /dev/zero\n\nCaused by:\n    the file holds {LIMIT} bytes or more: a rank "
                         "file is smaller",
        "from_hf": "Failed to parse /dev/zero\n\nCaused by:\n    Failed to parse tokenizer JSON: Only support JSON less "
                   f"than 4 GB, the input JSON is too large here, len is {LIMIT}",
    }
    assert [name for name, *_ in outcomes] == list(expected)
    for name, kind, text, grown in outcomes:
        assert kind == "RuntimeError" and location_ok(text) == expected[name], (name, kind, text)
        # The bytes read before the bound, and little besides.
        assert LIMIT - (64 << 20) < grown < LIMIT + (64 << 20), (name, grown >> 20)
