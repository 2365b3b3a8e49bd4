# Shared pieces of the benchmark scripts: sourced, never run.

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
