"""What the Ctrl-C tests share (the `ctrl_c` fixture serves it): the watch
that a child puts its call under, the signal sent once the call is seen at
work inside the module, and the check of how soon the call stopped."""
import json
import signal
import time

# Runs a call as the children of these tests do: `watched(call)` calls
# call(), a function whose body makes one call into the module, under a
# profiler that sees that call enter the module, and an interval timer whose
# handler, once the module's poll runs it inside the call (the innermost
# Python frame is then call's, entered and not left), prints "polled": the
# test sends SIGINT only then, when the call is surely running inside the
# module. No Python code of the child runs after that line but the SIGINT
# handler, which notes the frame it ran in: call's (or the timer handler's,
# which only the poll runs) when the module's poll ran it. watched returns
# where SIGINT was handled, whether KeyboardInterrupt came out of the call,
# and the times of the entry, of the poll seen, of the handling and of the
# call's end, on the clock the test reads too (time.monotonic reads the
# system's monotonic clock, one for every process).
WATCH = """
import json, os, signal, sys, time


def watched(call):
    code = call.__code__
    times = {}

    def profile(frame, event, arg):
        if frame.f_code is code and event in ("c_call", "c_return", "c_exception"):
            times[event] = time.monotonic()

    def on_alarm(signum, frame):
        if frame is None or frame.f_code is not code or "c_call" not in times or "c_return" in times \\
                or "c_exception" in times or "polled" in times:
            return
        times["polled"] = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.setprofile(None)
        os.write(1, b"polled\\n")

    def on_interrupt(signum, frame):
        times["handled"] = time.monotonic()
        inside = frame is not None and frame.f_code in (code, on_alarm.__code__)
        times["handled in"] = "the call" if inside else frame.f_code.co_name if frame is not None else None
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_interrupt)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    sys.setprofile(profile)
    interrupted = False
    try:
        call()
    except KeyboardInterrupt:
        interrupted = True
    times["ended"] = time.monotonic()
    sys.setprofile(None)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return {"interrupted": interrupted, "entered": times.get("c_call"), "polled": times.get("polled"),
            "handled": times.get("handled"), "handled in": times.get("handled in"), "ended": times["ended"]}
"""

# How long the call may take to run the signal handlers, from its start and
# from the signal: a few polls, with room for a loaded machine, or a tenth
# of the time the whole work would take at the rate the child measured
# (under the load it ran in) where that is longer. The whole work is sized to
# last WHOLE seconds or more at that rate, so that a call that ran to its
# end would miss the bound.
STOP_WITHIN = 2.5
WHOLE = 6.0


def interrupt_when_polled(child):
    """Sends SIGINT once the child printed "polled" (its call is running
    inside the module) and waits for its end: (its standard output after
    that line, when the signal was sent, or None when the child printed no
    such line)."""
    sent = None
    try:
        # Training writes its own lines to standard output.
        for line in child.stdout:
            if line == "polled\n":
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                break
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return out, sent


def check_stopped(out, sent):
    """The child's outcome: its call ran the signal handlers within the bound
    of its start, and left the module with KeyboardInterrupt from a SIGINT
    handled inside it, within the bound of the signal and with more than the
    bound still to go by the rate the child measured; a miss is reported
    with the times measured. A call on an input without end (its outcome's
    "whole" is None) has the bound STOP_WITHIN and never runs out of work."""
    line = next((line for line in out.splitlines() if line.startswith("outcome ")), None)
    assert line is not None, out[-3000:]
    outcome = json.loads(line.split(" ", 1)[1])
    assert sent is not None, f"the call ended before its poll ran a handler: {outcome}"
    after = outcome["ended"] - sent
    spent = sent - outcome["entered"]
    first_poll = outcome["polled"] - outcome["entered"]
    whole = outcome["whole"]
    bound = STOP_WITHIN if whole is None else max(STOP_WITHIN, whole / 10)
    work = "its input has no end" if whole is None else f"the whole work would last {whole:.1f} s"
    report = (f"the call ended {after:.2f} s after the signal ({'with' if outcome['interrupted'] else 'without'} "
              f"KeyboardInterrupt, the signal handled in {outcome['handled in']}), sent {spent:.2f} s into the "
              f"call, its first poll seen after {first_poll:.2f} s; the bound is {bound:.2f} s, {work}: {outcome}")
    assert outcome["interrupted"] and outcome["handled in"] == "the call", report
    assert after < bound and first_poll < bound and (whole is None or whole - spent > bound), report
    return outcome
