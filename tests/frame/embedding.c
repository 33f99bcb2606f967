/* A program that embeds Python, as an application does: each argument is
 * Python code run in an interpreter of its own, one after the other in this
 * one process (Py_Initialize, the code, Py_FinalizeEx). The code reports what
 * it saw on standard output; the program exits 0 when every interpreter ran
 * its code without an uncaught exception and finalized cleanly. Built and run
 * by test_embedding.py, which passes the import path in PYTHONPATH. */
#include <Python.h>
#include <stdio.h>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[i]) != 0) status = 1;
        fflush(stdout);
        if (Py_FinalizeEx() < 0) status = 1;
        printf("interpreter %d finalized\n", i);
        fflush(stdout);
    }
    return status;
}
