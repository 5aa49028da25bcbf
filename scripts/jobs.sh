# Sourced by the build and test scripts: how many compilers and tests run at once.
#
# LUMORA_JOBS, when set, is the count. Otherwise half of the cores, at least
# one: on a machine shared with other work, a job per core would take the
# cores the others are using and leave each of ours waiting for a turn.
# The cores are read before OMP_THREAD_LIMIT is set, since nproc obeys it too.
lumora_jobs() {
  local jobs="${LUMORA_JOBS:-}"
  if [ -z "$jobs" ]; then
    jobs=$(( $(nproc) / 2 ))
    [ "$jobs" -ge 1 ] || jobs=1
  fi
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "LUMORA_JOBS must be a whole number of at least 1, not '$jobs'" >&2
    return 2
  fi
  echo "$jobs"
}

# How many times longer than on an idle machine the tests may take, for their
# time limits: LUMORA_TEST_TIME_SCALE when set, else one more than the work
# that waits for each core (the load average of the last minute over the
# cores) once `jobs` of our own processes join it. A limit catches a test
# that hangs; on a busy machine a test that is only slow must not hit it.
lumora_test_time_scale() { # jobs
  local scale="${LUMORA_TEST_TIME_SCALE:-}"
  if [ -z "$scale" ]; then
    local load
    load="$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo 0)"
    scale="$(awk -v load="$load" -v jobs="$1" -v cores="$(nproc)" \
      'BEGIN { s = 1 + int((load + jobs) / cores); print (s < 1 ? 1 : s) }')"
  fi
  if ! [[ "$scale" =~ ^[1-9][0-9]*$ ]]; then
    echo "LUMORA_TEST_TIME_SCALE must be a whole number of at least 1, not '$scale'" >&2
    return 2
  fi
  echo "$scale"
}
