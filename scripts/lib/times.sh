# Sourced by scripts/setup and scripts/test, after `cd` to the repository root, to time the
# steps of a run and print them at its end:
#
#   times_begin LABEL          starts the clock of the whole run (LABEL prefixes the table).
#   timed NAME COMMAND...      runs COMMAND as one step and keeps its figures under NAME.
#   times_report               prints the machine's processor (model, clock, count, from
#                              /proc/cpuinfo), then a row per step and one for the whole run:
#                              wall time, CPU time (user + sys of the step's commands, with
#                              everything they started and waited for) and the CPU time that
#                              the rest of the machine used meanwhile, which tells whether the
#                              figures come from a quiet machine. The steps' rows add up to the
#                              whole.
#   times_forget               a run that stops before its work (a refused argument): no table.
#
# A run that ends early (a step failed under `set -e`, an interrupt) prints the table all the
# same, from the EXIT trap that times_begin sets: the step it ended in has its row up to then,
# marked "failed", and the script keeps its exit status.
#
# CPU time comes from the kernel's accounting of this shell and its finished children
# (/proc/<pid>/stat), the machine's from /proc/stat; both count in clock ticks.

_times_tick=$(getconf CLK_TCK)
_times_rows=()

# Sets _times_wall (microseconds), _times_cpu (this shell's ticks and those of its waited-for
# children) and _times_busy (the machine's busy ticks, all processors).
_times_sample() {
  _times_wall=${EPOCHREALTIME/[.,]/}
  local stat fields cpu
  read -r stat </proc/$$/stat
  # Past the command name, which is in parentheses: fields[k] is the stat field k + 3.
  read -r -a fields <<<"${stat##*)}"
  _times_cpu=$((fields[11] + fields[12] + fields[13] + fields[14]))  # utime stime cutime cstime
  read -r -a cpu </proc/stat  # cpu user nice system idle iowait irq softirq steal ...
  _times_busy=$((cpu[1] + cpu[2] + cpu[3] + cpu[6] + cpu[7]))
}

times_begin() {
  _times_label=$1
  _times_sample
  _times_start=("$_times_wall" "$_times_cpu" "$_times_busy")
  _times_step=()
  _times_reported=0
  trap '_times_on_exit $?' EXIT
}

# One row: NAME, then wall, own CPU and other CPU since the sample given (wall cpu busy), and
# what to say after the figures (empty, or how the step failed).
_times_row_since() {
  local name=$1 wall0=$2 cpu0=$3 busy0=$4 note=${5-}
  _times_sample
  local cpu=$((_times_cpu - cpu0)) other=$((_times_busy - busy0 - (_times_cpu - cpu0)))
  ((other >= 0)) || other=0
  _times_rows+=("$name|$((_times_wall - wall0))|$cpu|$other|$note")
}

timed() {
  _times_sample
  _times_step=("$1" "$_times_wall" "$_times_cpu" "$_times_busy")
  shift
  "$@"
  _times_row_since "${_times_step[@]}"
  _times_step=()
}

# The machine's processors as /proc/cpuinfo names them: "MODEL at MHZ MHz, N processors", and
# whether a hypervisor runs it (figures of a virtual machine also depend on its other guests).
_times_machine() {
  local model mhz count virtual=""
  model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null) || true
  mhz=$(awk -F': *' '/^cpu MHz/ { printf "%.0f", $2; exit }' /proc/cpuinfo 2>/dev/null) || true
  count=$(grep -c '^processor' /proc/cpuinfo 2>/dev/null) || true
  grep -qw hypervisor /proc/cpuinfo 2>/dev/null && virtual=", under a hypervisor"
  echo "${model:-processor model unknown}${mhz:+ at $mhz MHz}, ${count:-?} processors$virtual"
}

times_report() {
  _times_reported=1
  _times_row_since whole "${_times_start[@]}"
  echo "$_times_label: the machine: $(_times_machine)"
  echo "$_times_label: times on $(nproc) cores (${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} build jobs), in seconds"
  local format='  %-16s %8s %16s %29s%s\n' row name wall cpu other note
  printf "$format" step wall "CPU (user+sys)" "CPU of other work meanwhile" ""
  for row in "${_times_rows[@]}"; do
    IFS='|' read -r name wall cpu other note <<<"$row"
    # Tenths of a second, rounded.
    wall=$(((wall + 50000) / 100000))
    cpu=$(((cpu * 10 + _times_tick / 2) / _times_tick))
    other=$(((other * 10 + _times_tick / 2) / _times_tick))
    printf "$format" "$name" "$((wall / 10)).$((wall % 10))" "$((cpu / 10)).$((cpu % 10))" \
      "$((other / 10)).$((other % 10))" "${note:+   $note}"
  done
}

times_forget() {
  _times_reported=1
}

# The EXIT trap: the table of a run that ended before its own report, and the step it ended in.
# Returning (not exiting) keeps the script's exit status.
_times_on_exit() {
  local status=$1 step=${_times_step[0]-}
  ((!_times_reported && status != 0)) || return 0
  [ -z "$step" ] || _times_row_since "${_times_step[@]}" "failed (exit status $status)"
  times_report
  echo "$_times_label: ${step:+step '$step' }failed (exit status $status)" >&2
}
