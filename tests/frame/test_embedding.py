"""A program that embeds Python may end its interpreter (Py_FinalizeEx) and
begin another (Py_Initialize) in the same process. The module's statics
outlive the first interpreter: the marks of its exit, which make every later
batch or file call wait for the end of the process, and the process-wide
types. An interpreter begun after one that imported the module ended is
refused the import, as a subinterpreter is; one begun after an interpreter
that never imported it imports it as the first does."""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import quorvex_rs

SOURCE = Path(__file__).with_name("embedding.c")
REFUSAL = ("ImportError: quorvex_rs does not support a second interpreter in one process: it can be imported "
           "only until the interpreter that first imported it exits")
# A batch call that did not return within this bound waits for ever.
RUN_TIMEOUT = 60


@pytest.fixture(scope="module")
def embedding(tmp_path_factory):
    """The program of embedding.c, built against this interpreter's shared
    libpython; skipped (failed under CI) where there is no compiler or no
    shared libpython."""
    compiler = next((path for path in map(shutil.which, ("cc", "gcc", "clang")) if path is not None), None)
    if compiler is None:
        pytest.skip("no C compiler to build a program that embeds Python")
    libdir = sysconfig.get_config_var("LIBDIR")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") or not (Path(libdir) / sysconfig.get_config_var(
            "LDLIBRARY")).exists():
        pytest.skip("this Python has no shared libpython to embed")
    program = tmp_path_factory.mktemp("embedding") / "embedding"
    # The flags of `python3-config --embed --cflags --ldflags`.
    command = [compiler, str(SOURCE), "-o", str(program), "-I" + sysconfig.get_config_var("INCLUDEPY"),
               "-L" + libdir, "-Wl,-rpath," + libdir, "-lpython" + sysconfig.get_config_var("LDVERSION"),
               *shlex.split(sysconfig.get_config_var("LIBS") or ""),
               *shlex.split(sysconfig.get_config_var("SYSLIBS") or "")]
    built = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    return program


# Each interpreter's code: imports the module and runs a batch call and a file
# call, or reports the ImportError.
USE = """
try:
    import quorvex_rs
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    print("imported", flush=True)
    tok = quorvex_rs.BPETokenizer.from_tiktoken({rank_file!r})
    print("batch", tok.encode_batch_list(["hello world", "a b"]), flush=True)
    print("file", [[int(i) for i in row] for row in tok.encode_files({text_file!r})], flush=True)
"""


@pytest.mark.parametrize("interpreters, imports", [
    (["use"], [True]),
    # The second and third are refused; each finalizes cleanly.
    (["use", "use", "use"], [True, False, False]),
    # Nothing was left behind by the first: the second imports.
    (["pass", "use"], [None, True]),
], ids=["one interpreter", "after one that imported", "after one that did not"])
def test_an_interpreter_after_one_that_imported_the_module_is_refused_the_import(
        embedding, data, tmp_path, interpreters, imports):
    rank_file = data("tokenizers", "r50k_base.tiktoken")
    text_file = tmp_path / "book.txt"
    text_file.write_text("hello world\nsecond line")
    tok = quorvex_rs.BPETokenizer.from_tiktoken(rank_file)
    use = USE.format(rank_file=str(rank_file), text_file=str(text_file))
    # The stdlib of the interpreter the venv was made from; the module just
    # built and the venv's packages (NumPy, awkward) as this process finds them.
    env = dict(os.environ,
               PYTHONHOME=os.pathsep.join([sys.base_prefix, sys.base_exec_prefix]),
               PYTHONPATH=os.pathsep.join([str(Path(quorvex_rs.__file__).parent), sysconfig.get_path("purelib"),
                                           sysconfig.get_path("platlib")]))
    try:
        run = subprocess.run([str(embedding), *(use if code == "use" else code for code in interpreters)],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env)
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout.decode() if isinstance(expired.stdout, bytes) else expired.stdout or ""
        pytest.fail(f"the program did not end within {RUN_TIMEOUT} s; it printed:\n{out}")
    assert run.returncode == 0, run.stdout + run.stderr
    expected = []
    for number, imported in enumerate(imports, 1):
        if imported:
            expected += ["imported", f"batch {tok.encode_batch_list(['hello world', 'a b'])}",
                         f"file {[tok.encode(text_file.read_bytes()).tolist()]}"]
        elif imported is False:
            expected.append(REFUSAL)
        expected.append(f"interpreter {number} finalized")
    assert run.stdout.splitlines() == expected, run.stderr
