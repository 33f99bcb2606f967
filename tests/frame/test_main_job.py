"""The main job (bench/main.py) without its default rank file says what to
run, in one line, instead of a traceback."""
import os
import pathlib
import subprocess
import sys

MAIN = pathlib.Path(__file__).resolve().parents[2] / "bench" / "main.py"


def test_main_job_without_its_rank_file_says_what_to_run(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), USERPROFILE="")
    result = subprocess.run([sys.executable, str(MAIN)], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in result.stderr, result.stderr
    assert lines[0].startswith("bench/main.py: no default rank file") and "bash scripts/setup.sh" in lines[0]
