"""Where the default rank file lives: setup.sh's rule against the module's."""
import itertools
import os
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "rank_file_path.sh"
UNSET = object()


def script_path():
    result = subprocess.run(["bash", str(SCRIPT)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("\n") and result.stdout.count("\n") == 1
    return result.stdout[:-1]


def set_env(monkeypatch, name, value):
    if value is UNSET:
        monkeypatch.delenv(name, raising=False)
    else:
        monkeypatch.setenv(name, value)


@pytest.mark.parametrize(
    "userprofile, home",
    list(itertools.product(["/tmp/profile", "", UNSET], ["/tmp/home", "", UNSET]))
    + [("/tmp/profile/", UNSET), (UNSET, "/tmp/home/"), ("/", "/tmp/home"), (UNSET, "/"), ("C:\\Users\\x", "/h"),
       (UNSET, "/tmp/with space/ünï")],
)
def test_script_follows_the_module(hooks, monkeypatch, userprofile, home):
    # The hook reads the process environment as BPETokenizer() does; the
    # script runs in a child that inherits the same environment.
    set_env(monkeypatch, "USERPROFILE", userprofile)
    set_env(monkeypatch, "HOME", home)
    expected = hooks.default_rank_file_path()
    assert expected is not None
    assert script_path() == expected
    if userprofile is UNSET and home is UNSET:
        # Nothing set: the password database's home of this user.
        import pwd

        assert expected == os.path.join(pwd.getpwuid(os.getuid()).pw_dir, "data/tokenizers/r50k_base.tiktoken")


def test_rank_file_found_where_the_script_says(monkeypatch, tmp_path, data):
    # End to end: a copy at the script's path is what BPETokenizer() loads.
    import shutil

    from quorvex_rs import BPETokenizer

    monkeypatch.setenv("USERPROFILE", str(tmp_path))
    target = pathlib.Path(script_path())
    assert target.is_relative_to(tmp_path)
    target.parent.mkdir(parents=True)
    shutil.copy(data("tokenizers", "r50k_base.tiktoken"), target)
    assert BPETokenizer().encode("hello world").tolist() == [31373, 995]


def test_missing_default_rank_file_says_where_and_what_to_do(monkeypatch, tmp_path):
    from quorvex_rs import BPETokenizer

    monkeypatch.setenv("USERPROFILE", str(tmp_path))
    expected = os.path.join(tmp_path, "data", "tokenizers", "r50k_base.tiktoken")
    with pytest.raises(RuntimeError, match="^Failed to read ") as caught:
        BPETokenizer()
    (note,) = caught.value.__notes__
    assert expected in note and "scripts/setup.sh" in note and "from_tiktoken" in note

    # A file that is there but broken is not a set-up step left out: no note.
    target = pathlib.Path(expected)
    target.parent.mkdir(parents=True)
    target.write_bytes(b"\xff\n")
    with pytest.raises(RuntimeError) as caught:
        BPETokenizer()
    assert not getattr(caught.value, "__notes__", [])
