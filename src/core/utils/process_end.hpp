// The end of a process whose program threads have all ended while the library's threads run:
// the process watcher, whether the process's end can be read at all, and the end of a child
// forked inside a foreign call.
//
// One path ends the library's own threads (`end_runtimes`, in runtime.hpp: it joins the
// workers of every runtime and the timer's thread, leaving those still inside Python after a
// bounded wait): taken by the interpreter's exit hook, and by the process watcher once the
// process's first thread has ended and no thread but ours is left. Such a process (a child
// forked from a thread other than its parent's main thread, once that thread has returned)
// would end with its last thread; our threads must not keep it alive. So the library then ends
// its runtimes and its last thread ends normally: the process exits as by exit(0), C `atexit`
// handlers included, as it would without us, whatever it imported when. Where the process's
// end cannot be read from the kernel, no thread of ours starts at all (process_end_readable).
#pragma once

namespace dvr {

// Starts this process's watcher unless it runs already: called by every OwnThread as it starts
// (also in a process that loaded the library after it was forked).
void start_process_watcher();

// Whether the library may start threads in this process: only where the process watcher can
// read the process's end from the kernel (/proc/self/status). Where it cannot (no /proc, or
// reading it is refused), no thread of ours would ever know that the program's threads have
// ended, and could keep the process for ever: so none is started. The runtimes are then
// closed at their first use (every asynchronous call fails at once, as after the exit hook)
// and an error record says why. Asked when a runtime is first built; a passing failure (the
// process out of descriptors for a moment) does not count.
bool process_end_readable();

// On a thread of ours that a foreign call forked (os.fork in a Python callback), in the child,
// once that call has returned: the thread has no work here (its runtime is the parent's). The
// child ends as the child of a forking Python thread does once that thread returns: when every
// thread left in it is ours, the runtimes it built end (the bounded wait of end_runtimes) and
// it exits as by exit(0). Never returns.
[[noreturn]] void end_child_forked_in_call();

}  // namespace dvr
