# Sourced by the set-up, build and test scripts: a long step says what it
# does, keeps its whole output in a log it names, says every minute that it is
# still at work (with the last line of that log), and says how long it took. A
# step that fails shows the end of its log and fails the script.

# The folder of the logs: LUMORA_LOG_DIR, else the build folder's logs.
lumora_log_dir() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  echo "${LUMORA_LOG_DIR:-${LUMORA_BUILD_DIR:-$root/build}/logs}"
}

# lumora_step NAME LOG WHAT COMMAND [ARGUMENTS...]
lumora_step() {
  local name="$1" log="$2" what="$3"
  shift 3
  mkdir -p "$(dirname "$log")"
  echo "$name: $what (its output: $log)"
  local began=$SECONDS status=0 watcher
  : >"$log"
  # The watcher runs in the background; the step itself in the foreground, so
  # that Ctrl+C reaches it.
  (
    while sleep 60 && kill -0 "$$" 2>/dev/null; do
      local last
      last="$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c1-110)"
      echo "$name: still at it after $(( (SECONDS - began) / 60 )) min${last:+; last: $last}"
    done
  ) &
  watcher=$!
  # shellcheck disable=SC2064 # the watcher's id, now
  trap "kill $watcher 2>/dev/null || true" EXIT
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  trap - EXIT
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  local took=$(( SECONDS - began ))
  if [ "$status" -ne 0 ]; then
    echo "$name: failed with status $status after $took s; the last 40 lines of $log:" >&2
    tail -n 40 "$log" >&2
    return "$status"
  fi
  echo "$name: done in $took s"
}
