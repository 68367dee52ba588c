# Sourced by the fuzz scripts of scripts/test.d, after `cd` to the repository root:
#
#   fuzz_seconds NAME DEFAULT   sets run_seconds to DVR_FUZZ_SECONDS, or to DEFAULT when that
#                               is unset or empty. A value of 0 skips the run and ends the
#                               calling script (libFuzzer would take -max_total_time=0 as "no
#                               limit" and run until stopped). Anything but a whole number of
#                               seconds is refused, for the same reason.
#   fuzz_build TARGET           builds the libFuzzer target TARGET (tests/fuzz/TARGET.cpp) in
#                               build/TARGET, with clang 16, ASan and UBSan, from the core
#                               sources its cmake/fuzz_*.cmake part lists; with every core
#                               unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
#   fuzz_run TARGET ARGS...     runs it for run_seconds on its corpus, build/TARGET/corpus
#                               (seeded by tests/fuzz/<name>_seeds.py where there is one), with
#                               libFuzzer's ARGS; prints the run's figures, or the end of its
#                               output when it fails (a crash input lands in build/TARGET).

fuzz_seconds() {
  local name=$1 default=$2
  run_seconds=${DVR_FUZZ_SECONDS:-$default}
  if [[ ! $run_seconds =~ ^[0-9]+$ ]]; then
    echo "$name: DVR_FUZZ_SECONDS must be a whole number of seconds, not '$run_seconds'" >&2
    exit 2
  fi
  run_seconds=$((10#$run_seconds))
  if ((run_seconds == 0)); then
    echo "$name: skipped (DVR_FUZZ_SECONDS=0)"
    exit 0
  fi
}

fuzz_build() {
  local target=$1 build=build/$1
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
  "$cmake" -S . -B "$build" -G Ninja "${ninja[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-16}" -DPython_EXECUTABLE="${PYTHON_BIN:-$PWD/.venv/bin/python}" \
    -DDVR_BUILD_FUZZ=ON -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_EXTENSION=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  "$cmake" --build "$build" --target "$target"
}

fuzz_run() {
  local target=$1 build=build/$1
  shift
  local corpus=$build/corpus log=$build/run.log seeds=tests/fuzz/${target%_fuzz}_seeds.py
  mkdir -p "$corpus"
  [ -f "$seeds" ] && python3 "$seeds" "$corpus"
  local status=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/$target" -max_total_time="$run_seconds" -timeout=10 -artifact_prefix="$build/" \
    -print_final_stats=1 "$@" "$corpus" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "$target: failed (exit status $status); the whole output is in $log" >&2
    return "$status"
  fi
  # The last status line (runs, coverage, features, corpus) and the run count.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
  grep -E '^Done [0-9]+ runs' "$log" || true
}
