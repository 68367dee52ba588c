"""The verdict of a sanitizer run (scripts/tsan, scripts/asan): reads the reports that the
sanitizers' runtimes wrote (the files of log_path, one per process, and the test logs, which
hold what a runtime printed on standard error), the ctest and pytest logs' figures and their
exit statuses, and prints

- every report that involves code under src/, in full (a report involves src/ when one of
  its frames or locations is there), and every report cut short that names no frame there;
- the known reports of code that the sanitizer cannot see whole (KNOWN), counted by kind:
  each is recognised by its whole shape, both accesses and the memory, where a suppression
  of the runtime's own names a single frame of any of a report's stacks;
- the reports outside src/ that no suppression took, counted by their summary line;
- what each suppression took;
- the runtimes' notes that are no report (a CHECK that failed inside a sanitizer, TSan's
  "dup thread" after a fork), counted, with a file that holds each;
- the figures of the test runs and the verdict.

Exit status 0 when no report involves src/, none of the tests' was cut short and every test
run passed and printed its summary; 1 otherwise (a run that ended without its summary, even
with status 0, did not run all its tests: something ended its process early, as a sanitizer's
failed CHECK does with the status its exitcode option names). Reports of a side run (`--side`:
the process scenarios, whose processes may die inside the sanitizer) count alike, but one cut
short there fails nothing.
"""

import argparse
import collections
import glob
import os
import re
import sys

# A report opens with the sanitizer's WARNING or ERROR line (UBSan's with "runtime error:")
# and closes with its SUMMARY line. One that reaches no SUMMARY line was cut short: the
# sanitizer failed while it reported (a crash inside its own runtime, say), and the report
# may lack the frames that would place it.
START = re.compile(r"^[^\n]*?(?:(?:WARNING|ERROR): \w+Sanitizer:|runtime error:)", re.M)
SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer: ([^\n]*)", re.M)
# What the suppressions took: TSan prints "<count> race:<pattern>", LSan
# "<count> <bytes> leak:<pattern>" under "Suppressions used:".
SUPPRESSED = re.compile(
    r"^\s*(\d+)\s+(?:\d+\s+)?((?:race|race_top|mutex|thread|signal|deadlock|called_from_lib|leak):\S+)\s*$", re.M
)
NOTE = re.compile(r"^.*Sanitizer\b.*$", re.M)
# Lines that only frame what is counted elsewhere.
FRAMING = re.compile(r"Matched \d+ suppressions|Suppressions used|reported \d+ warnings")


def split_reports(text):
    """The reports in a file's text as (report, summary line or None), and the text outside."""
    starts = [m.start() for m in START.finditer(text)]
    reports, outside, last = [], [], 0
    for begin, next_begin in zip(starts, starts[1:] + [len(text)]):
        summary = SUMMARY.search(text, begin, next_begin)
        end = summary.end() if summary else next_begin
        outside.append(text[last:begin])
        reports.append((text[begin:end], summary.group(1) if summary else None))
        last = end
    outside.append(text[last:])
    return reports, "".join(outside)


# A frame line of a report: "    #3 function file:line (module+0x...)". The function names that
# the known reports are recognised by have no spaces.
FRAME = re.compile(r"^\s+#\d+ (\S+)", re.M)
# A TSan data race's sections: an access ("Write of size 8 at 0x... by thread T5:", the
# previous one "Previous read of size 8 ..."), where the memory is ("Location is ..."), and
# the threads ("Thread T9 (tid=17191, finished) created by ...").
ACCESS = re.compile(r"^  (Previous )?(?:atomic )?(?:write|read) of size \d+ at \S+ by (main thread|thread T\d+)", re.M | re.I)
SECTION = re.compile(r"^  \S", re.M)


def sections(report):
    """A report's sections as (first line, function names of its frames, top first)."""
    starts = [m.start() for m in SECTION.finditer(report)] + [len(report)]
    found = []
    for begin, end in zip(starts, starts[1:]):
        text = report[begin:end]
        found.append((text.splitlines()[0], FRAME.findall(text)))
    return found


def tsan_race(report):
    """The accesses of a TSan data race, each as (thread, function names), and its location's
    section, or None for any other report."""
    if not re.search(r"WARNING: ThreadSanitizer: data race\b", report):
        return None
    accesses, location = [], None
    for head, frames in sections(report):
        access = ACCESS.match(head)
        if access:
            accesses.append((access.group(2), frames))
        elif head.startswith("  Location is "):
            location = (head, frames)
    return (accesses, location) if len(accesses) == 2 else None


def starts_with(frames, *names):
    """Whether the stack's top frames are those named (regular expressions), in that order."""
    return len(frames) >= len(names) and all(re.fullmatch(n, f) for n, f in zip(names, frames))


def finished(report, thread):
    return thread.startswith("thread ") and re.search(
        rf"^  Thread {thread.split()[1]} \(tid=\d+, finished\)", report, re.M) is not None


def loader_frees_a_finished_threads_tls(report, race):
    """The dynamic loader frees a finished thread's TLS blocks (those of a library loaded by
    dlopen, as the module is: asio's thread_local call stack, for one) from another thread,
    when the thread's stack leaves glibc's stack cache. That thread's end is ordered before the
    free by glibc's own means, which TSan does not see: the kernel clears the thread's id at its
    end and glibc frees only stacks whose id is cleared, under its internal stack-cache lock.
    So TSan pairs the free with the thread's last accesses to its TLS as a race. Recognised:
    the later access is the loader's free of a TLS block, the earlier one a finished thread's,
    another than the freeing one."""
    (freer, frees), (owner, _) = race[0]
    # Above the loader's own frame: TSan's interceptor of free, and the loader's call of it.
    return (frees[:1] == ["free"] and starts_with([f for f in frees if f != "free"], r"\S*_dl_deallocate_tls")
            and owner != freer and finished(report, owner))


def self_pipe_closed_while_woken(report, race):
    """asyncio's self-pipe (Python's socket module): call_soon_threadsafe from another thread
    sends a wake-up byte to the loop's socket pair while the loop's own thread closes the pair
    at loop close. Both calls leave the interpreter lock around the system call, and asyncio
    takes a failed wake-up write for granted; the race is the interpreter's own. Recognised: a
    socket's close and another thread's send on the same descriptor, one made by socketpair."""
    (one, one_frames), (other, other_frames) = race[0]
    close, send = ("close", "sock_close"), ("send", "sock_send_impl")
    location = race[1]
    return (one != other and location is not None and location[0].startswith("  Location is file descriptor ")
            and starts_with(location[1], "socketpair", "socket_socketpair")
            and {tuple(one_frames[:2]), tuple(other_frames[:2])} == {close, send})


# Reports of code outside src/ that is not built with the sanitizer, so that it cannot see all
# of that code's own synchronisation: each a test of a report's whole shape, named by what it
# is. A report that differs in any part counts as it would without them.
KNOWN = {
    "the loader's free of a finished thread's TLS": loader_frees_a_finished_threads_tls,
    "asyncio's self-pipe closed while another thread wakes it": self_pipe_closed_while_woken,
}


def known(report):
    """The name of the known report this is, or None."""
    race = tsan_race(report)
    if race is None:
        return None
    return next((name for name, test in KNOWN.items() if test(report, race)), None)


def involves_src(report, root):
    return os.path.join(root, "src") + os.sep in report or re.search(r"(^|[\s(])src/", report, re.M) is not None


def ctest_figures(log, status):
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    found = re.findall(r"^\d+% tests passed(?:, \d+ tests? failed)? out of \d+", text, re.M)
    return (found[-1], True) if found else (f"no summary (ctest exited with status {status})", False)


def pytest_figures(log, status):
    lines = open(log, errors="replace").read().splitlines() if os.path.exists(log) else []
    # Its last line: "= 3 failed, 600 passed, 2 deselected in 76.74s =", "= no tests ran in 0.01s =".
    summary = r"(\d+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?)\b|no tests ran).* in [\d.]+s\b"
    found = [line.strip("= ") for line in lines if re.search(summary, line)]
    return (found[-1], True) if found else (f"no summary (pytest exited with status {status})", False)


def files_of(path):
    """A directory's files (not those of its subdirectories), or the file itself."""
    if os.path.isdir(path):
        return sorted(p for p in glob.glob(os.path.join(path, "*")) if os.path.isfile(p))
    return [path] if os.path.isfile(path) else []


def log_and_status(value):
    log, _, status = value.rpartition(":")
    return log, int(status)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--reports", action="append", default=[], metavar="PATH",
                        help="a directory of report files, or a log: where the tests' reports are")
    parser.add_argument("--side", action="append", default=[], metavar="PATH",
                        help="the same for a side run, where a report cut short fails nothing")
    parser.add_argument("--ctest", type=log_and_status, action="append", default=[], metavar="LOG:STATUS",
                        help="a ctest run's log and exit status (once per run)")
    parser.add_argument("--pytest", type=log_and_status, required=True, metavar="LOG:STATUS")
    args = parser.parse_args()

    ours, cut_short, side_cut_short, theirs = [], [], [], collections.Counter()
    known_kinds, known_files = collections.Counter(), {}
    suppressed, notes, note_files = collections.Counter(), collections.Counter(), {}
    sources = [(path, False) for source in args.reports for path in files_of(source)]
    sources += [(path, True) for source in args.side for path in files_of(source)]
    report_files = {path for source in args.reports + args.side if os.path.isdir(source) for path in files_of(source)}
    for path, side in sources:
        text = open(path, errors="replace").read()
        reports, rest = split_reports(text)
        for report, summary in reports:
            kind = known(report) if summary is not None else None
            if kind is not None:
                known_kinds[kind] += 1
                known_files.setdefault(kind, path)
            elif involves_src(report, args.root):
                ours.append((path, report))
            elif summary is None:
                (side_cut_short if side else cut_short).append((path, report))
            else:
                theirs[summary] += 1
        for count, pattern in SUPPRESSED.findall(text):
            suppressed[pattern] += int(count)
        # Notes come from the runtimes' own files: a log's lines that name a sanitizer are
        # the tests' words about it.
        for line in NOTE.findall(rest) if path in report_files else []:
            if FRAMING.search(line):
                continue
            # One count for the same note from different processes and addresses.
            key = re.sub(r"0x[0-9a-f]+", "0x...", re.sub(r"^==\d+==", "", line)).strip()
            notes[key] += 1
            note_files.setdefault(key, path)

    print(f"reports involving src/: {len(ours)}")
    for path, report in ours:
        print(f"--- {path}\n{report}\n")
    print(f"reports cut short, that name no frame in src/: {len(cut_short)}")
    for path, report in cut_short:
        print(f"--- {path}\n{report.rstrip()}\n")
    if side_cut_short:
        print(f"reports of the side run cut short, that name no frame in src/ (no failure): {len(side_cut_short)}")
        for path, report in side_cut_short[:3]:
            print(f"--- {path}\n{report.rstrip()}\n")
    print(f"reports outside src/ (not suppressed): {sum(theirs.values())}")
    for summary, n in theirs.most_common():
        print(f"  {n:4d}  {summary}")
    print(f"known reports of code outside src/ (no failure): {sum(known_kinds.values())}")
    for kind, n in known_kinds.most_common():
        print(f"  {n:4d}  {kind}  (as in {known_files[kind]})")
    for pattern, n in suppressed.most_common():
        print(f"suppressed by {pattern}: {n}")
    if notes:
        print(f"notes of the sanitizer's runtime (no report): {sum(notes.values())}")
        for note, n in notes.most_common():
            print(f"  {n:4d}  {note}  (as in {note_files[note]})")

    summed = True
    for log, status in args.ctest:
        figures, found = ctest_figures(log, status)
        summed &= found
        print(f"C++ tests ({os.path.basename(log)}): {figures}")
    figures, found = pytest_figures(*args.pytest)
    summed &= found
    print(f"Python tests: {figures}")
    failures = []
    if ours:
        failures.append(f"{len(ours)} report(s) involve src/")
    if cut_short:
        failures.append(f"{len(cut_short)} report(s) cut short")
    if any(status for _, status in args.ctest):
        failures.append("C++ tests failed")
    if args.pytest[1]:
        failures.append("Python tests failed")
    if not summed:
        failures.append("a test run ended without its summary")
    if failures:
        print(f"{args.name}: FAILED: {'; '.join(failures)}")
        return 1
    print(f"{args.name}: clean: no report involves src/, and every test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
