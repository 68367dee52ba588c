# Sourced by scripts/test and by the fuzz scripts of scripts/test.d, after `cd` to the
# repository root. Every libFuzzer target builds in one tree, build/fuzz (clang 16, ASan and
# UBSan), its binary in build/fuzz/bin/TARGET, each from the core sources its
# cmake/fuzz_*.cmake part lists. What a target's runs keep is in build/fuzz/TARGET: its corpus
# (corpus/, seeded by tests/fuzz/<name>_seeds.py where there is one), growing from run to run;
# the last run's whole output (run.log); and the input that made a run fail (crash-*, leak-*,
# timeout-*).
#
#   fuzz_seconds NAME DEFAULT   sets run_seconds to DVR_FUZZ_SECONDS, or to DEFAULT when that
#                               is unset or empty; refuses anything but a whole number of
#                               seconds (status 2): libFuzzer would take -max_total_time=0 as
#                               "no limit" and run until stopped, so 0 means no run at all.
#   fuzz_script TARGET DEFAULT LIBFUZZER_ARGS... -- SCRIPT_ARGS...
#                               the whole of a test.d script: runs TARGET for run_seconds
#                               (DEFAULT unless DVR_FUZZ_SECONDS says otherwise; 0 skips the
#                               run and its build), building it first unless SCRIPT_ARGS is
#                               --built (the caller built it).
#   fuzz_build TARGET...        builds the targets in build/fuzz in one build, side by side, with
#                               every core unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
#   fuzz_run TARGET ARGS...     runs TARGET for run_seconds on its corpus, with libFuzzer's
#                               ARGS; prints the run's figures, or the end of its output when it
#                               fails.
#   fuzz_runs                   (an array, filled when this file is sourced) the scripts of
#                               scripts/test.d; their names are the targets'.
#   fuzz_run_all                runs them side by side, their targets built already; see below.

fuzz_seconds() {
  local name=$1 default=$2
  run_seconds=${DVR_FUZZ_SECONDS:-$default}
  if [[ ! $run_seconds =~ ^[0-9]+$ ]]; then
    echo "$name: DVR_FUZZ_SECONDS must be a whole number of seconds, not '$run_seconds'" >&2
    return 2
  fi
  run_seconds=$((10#$run_seconds))
}

fuzz_script() {
  local target=$1 default=$2 args=()
  shift 2
  while (($#)) && [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  (($#)) && shift
  if (($#)) && [ "$*" != --built ]; then
    echo "$target: unknown arguments '$*' (--built alone says the target is built already)" >&2
    return 2
  fi
  fuzz_seconds "$target" "$default" || return
  if ((run_seconds == 0)); then
    echo "$target: skipped (DVR_FUZZ_SECONDS=0)"
    return 0
  fi
  (($#)) || fuzz_build "$target"
  fuzz_run "$target" "${args[@]}"
}

fuzz_build() {
  # clang 16 is the first clang that implements conditionally trivial special members, which
  # std::expected needs; libstdc++ only offers std::expected to compilers that announce C++20
  # concepts in full, and clang 16 still announces an older value. Asio looks for coroutines
  # under clang only in their experimental form; clang 16 has the standard ones.
  local flags="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
  flags+=" -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
  flags+=" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  # The project's CMake (the build wants 3.26 or newer) and Ninja are in .venv; the system may
  # have an older CMake and no Ninja.
  local cmake=cmake ninja=()
  [ -x .venv/bin/cmake ] && cmake=.venv/bin/cmake
  [ -x .venv/bin/ninja ] && ninja=(-DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja")
  echo "fuzz: building $* in build/fuzz ($CMAKE_BUILD_PARALLEL_LEVEL jobs)"
  "$cmake" -S . -B build/fuzz -G Ninja "${ninja[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-16}" -DPython_EXECUTABLE="${PYTHON_BIN:-$PWD/.venv/bin/python}" \
    -DDVR_BUILD_FUZZ=ON -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_EXTENSION=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  "$cmake" --build build/fuzz --target "$@"
}

fuzz_run() {
  local target=$1 kept=build/fuzz/$1
  shift
  local corpus=$kept/corpus log=$kept/run.log seeds=tests/fuzz/${target%_fuzz}_seeds.py
  mkdir -p "$corpus"
  [ -f "$seeds" ] && python3 "$seeds" "$corpus"
  local status=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "build/fuzz/bin/$target" -max_total_time="$run_seconds" -timeout=10 -artifact_prefix="$kept/" \
    -print_final_stats=1 "$@" "$corpus" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "$target: failed (exit status $status); the whole output is in $log" >&2
    return "$status"
  fi
  # The last status line (runs, coverage, features, corpus) and the run count.
  grep -aE '^#[0-9]+[[:space:]]+DONE' "$log" || true
  grep -aE '^Done [0-9]+ runs' "$log" || true
}

fuzz_runs=()
for _fuzz_script in scripts/test.d/*; do
  if [ -x "$_fuzz_script" ]; then fuzz_runs+=("$_fuzz_script"); fi
done

# Runs the scripts of fuzz_runs side by side (--built), at most one per processor that this
# process may use: each is one libFuzzer process that fuzzes for its own wall time, so more at
# once would share processors and fuzz less in that time. Each run's output is printed whole
# when it ends; the status is that of the first run that failed, once all have ended. An
# interrupt stops every run (each has a session of its own, so its fuzzer goes with it).
fuzz_run_all() {
  local out run status=0 slots
  local -A started=()  # pid -> script
  local -A since=()    # pid -> start, microseconds
  slots=$(nproc)
  out=$(mktemp -d)
  trap '_fuzz_stop_all; exit 130' INT TERM
  for run in "${fuzz_runs[@]}"; do
    while ((${#started[@]} >= slots)); do _fuzz_reap; done
    setsid "$run" --built >"$out/${run##*/}" 2>&1 &
    started[$!]=$run
    since[$!]=${EPOCHREALTIME/[.,]/}
  done
  while ((${#started[@]})); do _fuzz_reap; done
  trap - INT TERM
  rm -rf "$out"
  return "$status"
}

# Waits for one run of fuzz_run_all to end and prints its output.
_fuzz_reap() {
  local pid code=0 wall ended="" ran
  wait -n -p pid "${!started[@]}" || code=$?
  wall=$(((${EPOCHREALTIME/[.,]/} - since[$pid] + 50000) / 100000))  # tenths of a second
  ((code == 0)) || ended=", failed: exit status $code"
  ran=${started[$pid]}
  echo "test: $ran ($((wall / 10)).$((wall % 10)) s$ended)"
  cat "$out/${ran##*/}"
  ((code == 0 || status != 0)) || status=$code
  unset "started[$pid]" "since[$pid]"
}

_fuzz_stop_all() {
  local pid
  for pid in "${!started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait
  rm -rf "$out"
}
