# Shared pieces of the benchmark scripts: sourced, never run.

# bench_scratch <base folder>: a scratch folder $T below it and the list PIDS of servers
# started, all stopped and removed at exit.
bench_scratch() {
    T=$(mktemp -d -p "$1")
    PIDS=()
    trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
          for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
          rm -rf "$T"' EXIT
}

# secs <command>: the best of three wall-clock times of a shell command, in seconds; a
# command that fails ends the benchmark (no figure is printed for a run that did not work).
secs() {
    local best="" t0 t1 d
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        bash -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
        t1=$(date +%s.%N)
        d=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
    done
    echo "$best"
}
