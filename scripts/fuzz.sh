#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan + UBSan) in build/fuzz
# and runs them.
#
#   scripts/fuzz.sh [--smoke] [HARNESS...]
#       every saved input of fuzz/corpus/HARNESS once, then SMOKE_SECONDS
#       (default 3) of fuzzing each; the saved corpus is left untouched.
#   scripts/fuzz.sh --long [--runs N] [--parallel P] [--hours H] [HARNESS...]
#       N executions of each harness (default 10000000), P harnesses at once
#       (default 2, at most 4: one core each), each bounded to H hours
#       (default 2).  Logs, findings and the grown corpus go to build/fuzz/runs/.
#
# Exit status: 0 no finding, 1 a harness crashed, leaked, hung or failed a
# check (its input is saved beside its log), 2 usage or build error.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build/fuzz
mode=smoke
runs=10000000
parallel=2
hours=2
names=()
while (($#)); do
    case $1 in
        --smoke) mode=smoke ;;
        --long) mode=long ;;
        --runs) runs=$2; shift ;;
        --parallel) parallel=$2; shift ;;
        --hours) hours=$2; shift ;;
        -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
        -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
        *) names+=("$1") ;;
    esac
    shift
done
if ((parallel < 1 || parallel > 4)); then
    echo "fuzz: --parallel takes 1 to 4" >&2
    exit 2
fi
if ((${#names[@]} == 0)); then
    for dir in "$here"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELA_FUZZ=ON >/dev/null || exit 2
cmake --build "$build" --target fuzzers -j "${VELA_JOBS:-6}" >/dev/null || {
    cmake --build "$build" --target fuzzers -j 1 2>&1 | tail -30
    exit 2
}

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

dict_of() {
    local dict=$here/fuzz/${1#fuzz_}.dict
    [[ -f $dict ]] && echo "-dict=$dict"
}

# The executions a finished run reports.
executed() {
    grep -o 'stat::number_of_executed_units: [0-9]*' "$1" | tail -1 | awk '{print $2}'
}

status=0
if [[ $mode == smoke ]]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    for name in "${names[@]}"; do
        mkdir -p "$scratch/$name"
        log=$scratch/$name.log
        # shellcheck disable=SC2046
        if "$build/fuzz/$name" "${common[@]}" $(dict_of "$name") \
            -max_total_time="${SMOKE_SECONDS:-3}" -artifact_prefix="$scratch/$name-" \
            "$scratch/$name" "$here/fuzz/corpus/$name" >"$log" 2>&1; then
            echo "fuzz: $name: $(executed "$log") executions, no finding"
        else
            echo "fuzz: $name: FAILED"
            tail -40 "$log"
            status=1
        fi
    done
    exit $status
fi

out=$build/runs
mkdir -p "$out/bin"
# The runs use a copy of the programs, so that a rebuild meanwhile cannot
# change them under a running harness.
for name in "${names[@]}"; do cp "$build/fuzz/$name" "$out/bin/$name" || exit 2; done
run_one() {
    local name=$1 log=$out/$1.log
    mkdir -p "$out/$name.corpus"
    rm -f "$out/$name.failed"
    # shellcheck disable=SC2046
    "$out/bin/$name" "${common[@]}" $(dict_of "$name") -runs="$runs" \
        -max_total_time=$((hours * 3600)) -artifact_prefix="$out/$name-" \
        "$out/$name.corpus" "$here/fuzz/corpus/$name" >"$log" 2>&1
    local rc=$?
    ((rc == 0)) || touch "$out/$name.failed"
    echo "fuzz: $name: exit $rc, $(executed "$log") executions (log $log)"
}
for name in "${names[@]}"; do
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n; done
    run_one "$name" &
done
wait
for name in "${names[@]}"; do [[ -e $out/$name.failed ]] && status=1; done
exit $status
