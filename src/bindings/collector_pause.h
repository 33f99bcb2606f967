// The interpreter's cyclic collector held off while a result of many
// containers is built (a list of lists of ids, a list of pairs).
//
// Each new container is tracked as it is made and counts towards the next
// collection, and each collection walks the containers of the generations it
// collects: while a result of a million lists grows, the collections it sets
// off walk the part already built over and over (the older generations grow
// with it), and the time of the call grows faster than its size. Paused, the
// collector runs no collection in between; the containers stay tracked, and
// the first collection after the pause walks them once. Nothing built here
// can form a cycle. The builders keep the interpreter lock throughout: the
// only Python code that may run meanwhile is a signal's handler, on the main
// thread, and from Python 3.12 on a collection scheduled before the pause, at
// a check for signals on any thread. Should that code let the lock go on a
// daemon thread, the interpreter's exit may end the thread there, and the
// unwind run the pause's end without the lock: past the exit's start the
// collector is then left as it is (cleanup_may_use_interpreter).
#pragma once

#include "bindings/frame.h"
#include "bindings/python.h"

namespace quorvex {

// Pauses the collector for its lifetime (with the interpreter lock held) and
// gives it back the state it had, on every way out of the scope: it is
// enabled again only when it was enabled before.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_ && cleanup_may_use_interpreter()) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace quorvex
