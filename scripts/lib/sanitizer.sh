# Sourced by scripts/tsan and scripts/asan, after `cd` to the repository root: the build, the
# test runs, the process scenarios and the verdict that both sanitizer runs share.
#
#   sanitizer_build NAME FLAGS      configures build/NAME (RelWithDebInfo, the C++ tests on) with
#                                   FLAGS for compiling and linking, builds the module and the C++
#                                   tests there, and empties build/NAME/reports
#   sanitizer_cpp_tests WHICH CTEST_ARGS...
#                                   runs the C++ tests that CTEST_ARGS select (all without them;
#                                   `-E REGEX` leaves out those whose names match), each in its
#                                   own process as CI runs them; WHICH says which in the output.
#                                   Called once or more: each run's log in build/NAME/ctest.N.log
#   sanitizer_python_tests PRELOAD ARGS...
#                                   runs pytest with ARGS in an interpreter that has the shared
#                                   libraries PRELOAD from its start and finds the module of
#                                   build/NAME first; the log in build/NAME/pytest.log
#   sanitizer_scenarios PRELOAD SCALE
#                                   runs generated process scenarios for DVR_SCENARIO_SECONDS
#                                   (120 s) with PRELOAD, every bound SCALE times longer; their
#                                   failures are printed, not counted; the log in
#                                   build/NAME/scenarios.log, reports in build/NAME/reports/scenarios
#   sanitizer_verdict NAME          counts the reports in build/NAME/reports and in the logs,
#                                   prints them and the figures of the test runs, and ends the
#                                   script: status 0 when no report involves src/, none of the
#                                   tests' was cut short and every test passed
#
# The caller sets the sanitizer's options in the environment (log_path into the reports
# directory: one file per process, the interpreter's children included).

root=$PWD
python=${PYTHON:-$root/.venv/bin/python}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
cpp_runs=()  # log:status of each ctest run
python_status=0

# -Wno-maybe-uninitialized: with a sanitizer's checks inlined, GCC 12 loses track of values
# set on a call's success path and read only after it (a varint read, then used), and of the
# members of a std::optional, variant or expected that a move reads while they hold no value;
# the release build, which keeps the warning, gets none of these.
sanitizer_build() {
  build=build/$1
  reports=$build/reports
  "$root/.venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" -DPython_EXECUTABLE="$python" -DDVR_BUILD_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer -Wno-maybe-uninitialized" -DCMAKE_EXE_LINKER_FLAGS="$2" \
    -DCMAKE_SHARED_LINKER_FLAGS="$2" -DCMAKE_MODULE_LINKER_FLAGS="$2" >/dev/null
  "$root/.venv/bin/cmake" --build "$build" --target dvr_core_tests do_vereva_riv
  rm -rf "$reports" "$build"/ctest.*.log "$build/pytest.log" "$build/scenarios.log"
  mkdir -p "$reports"
}

sanitizer_cpp_tests() {
  local which=$1 status=0
  shift
  local log=$build/ctest.$((${#cpp_runs[@]} + 1)).log
  echo "== C++ tests: $which"
  "$root/.venv/bin/ctest" --test-dir "$build" --output-on-failure -j "$CMAKE_BUILD_PARALLEL_LEVEL" "$@" \
    >"$log" 2>&1 || status=$?
  cpp_runs+=("$log:$status")
  # The summary and the failed tests' names; their output is in the log.
  sed -n '/^[0-9]*% tests passed/,$p' "$log"
  [ "$status" -eq 0 ] || echo "(the failed tests' output: $log)"
}

# The module comes by dlopen, after the interpreter started: a sanitizer's runtime must be in
# the process from the start, hence PRELOAD. PYTHONMALLOC=malloc lets the sanitizer see the
# interpreter's allocations, which pymalloc would otherwise recycle behind its back.
sanitizer_python_tests() {
  local preload=$1
  shift
  echo "== Python tests"
  LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$root/$build" \
    "$python" -m pytest -q -p no:cacheprovider --timeout=600 "$@" 2>&1 | tee "$build/pytest.log" || python_status=$?
}

sanitizer_scenarios() {
  echo "== Process scenarios"
  mkdir -p "$reports/scenarios"
  LD_PRELOAD="$1" PYTHONMALLOC=malloc PYTHONPATH="$root/$build" \
    "$python" tests/python/process_scenarios.py --seconds "${DVR_SCENARIO_SECONDS:-120}" --jobs 4 \
    --time-scale "$2" --full 3 2>&1 | tee "$build/scenarios.log" || echo "(process scenarios failed, above)"
}

sanitizer_verdict() {
  local run status=0 ctest_args=()
  for run in "${cpp_runs[@]}"; do ctest_args+=(--ctest "$run" --reports "${run%:*}"); done
  echo "== Reports"
  "$python" "$root/scripts/lib/sanitizer_reports.py" --name "$1" --root "$root" \
    --reports "$reports" --reports "$build/pytest.log" --side "$reports/scenarios" \
    --side "$build/scenarios.log" "${ctest_args[@]}" --pytest "$build/pytest.log:$python_status" || status=$?
  exit "$status"
}
