"""The verdict of a sanitizer run (scripts/tsan, scripts/asan): reads the reports that the
sanitizers' runtimes wrote (the files of log_path, one per process, and the test logs, which
hold what a runtime printed on standard error), the ctest and pytest logs' figures and their
exit statuses, and prints

- every report that involves code under src/, in full (a report involves src/ when one of
  its frames or locations is there), and every report cut short that names no frame there;
- the reports outside src/ that no suppression took, counted by their summary line;
- what each suppression took;
- the runtimes' notes that are no report (a CHECK that failed inside a sanitizer, TSan's
  "dup thread" after a fork), counted, with a file that holds each;
- the figures of the test runs and the verdict.

Exit status 0 when no report involves src/, none of the tests' was cut short and every test
run passed; 1 otherwise. Reports of a side run (`--side`: the process scenarios, whose
processes may die inside the sanitizer) count alike, but one cut short there fails nothing.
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


def involves_src(report, root):
    return os.path.join(root, "src") + os.sep in report or re.search(r"(^|[\s(])src/", report, re.M) is not None


def ctest_figures(log, status):
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    found = re.findall(r"^\d+% tests passed(?:, \d+ tests? failed)? out of \d+", text, re.M)
    return found[-1] if found else f"no summary (ctest exited with status {status})"


def pytest_figures(log, status):
    lines = open(log, errors="replace").read().splitlines() if os.path.exists(log) else []
    found = [line.strip("= ") for line in lines if re.search(r"\d+ (passed|failed|errors?|skipped)\b", line)]
    return found[-1] if found else f"no summary (pytest exited with status {status})"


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
    suppressed, notes, note_files = collections.Counter(), collections.Counter(), {}
    sources = [(path, False) for source in args.reports for path in files_of(source)]
    sources += [(path, True) for source in args.side for path in files_of(source)]
    report_files = {path for source in args.reports + args.side if os.path.isdir(source) for path in files_of(source)}
    for path, side in sources:
        text = open(path, errors="replace").read()
        reports, rest = split_reports(text)
        for report, summary in reports:
            if involves_src(report, args.root):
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
    for pattern, n in suppressed.most_common():
        print(f"suppressed by {pattern}: {n}")
    if notes:
        print(f"notes of the sanitizer's runtime (no report): {sum(notes.values())}")
        for note, n in notes.most_common():
            print(f"  {n:4d}  {note}  (as in {note_files[note]})")

    for log, status in args.ctest:
        print(f"C++ tests ({os.path.basename(log)}): {ctest_figures(log, status)}")
    print(f"Python tests: {pytest_figures(*args.pytest)}")
    failures = []
    if ours:
        failures.append(f"{len(ours)} report(s) involve src/")
    if cut_short:
        failures.append(f"{len(cut_short)} report(s) cut short")
    if any(status for _, status in args.ctest):
        failures.append("C++ tests failed")
    if args.pytest[1]:
        failures.append("Python tests failed")
    if failures:
        print(f"{args.name}: FAILED: {'; '.join(failures)}")
        return 1
    print(f"{args.name}: clean: no report involves src/, and every test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
