# Sourced by the fuzz scripts of scripts/test.d, after `cd` to the repository root:
#   fuzz_seconds NAME DEFAULT
# sets run_seconds to DVR_FUZZ_SECONDS, or to DEFAULT when that is unset or empty. A value
# of 0 skips the run and ends the calling script (libFuzzer would take -max_total_time=0 as
# "no limit" and run until stopped). Anything but a whole number of seconds is refused,
# for the same reason.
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
