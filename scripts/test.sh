#!/usr/bin/env bash
# Builds the project three times and runs every check:
#  1. plain g++: the whole suite, the layer check (no layer includes or calls
#     one above it), the constant-time check under Valgrind and the
#     installed-package test;
#  2. clang with every library, the tests and the fuzz targets instrumented
#     with AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite
#     again (on the portable kernels too for the suites of the kernels), each
#     fuzz target's seed corpus replayed, then every target fuzzed briefly;
#  3. ThreadSanitizer, the threaded suites only: the key databases, which the
#     housekeeping thread closes while callers use them, and the pipeline
#     modules that run work on threads of their own.
# Each stage prints its time. QEL_FUZZ_SECONDS sets the time of the short
# fuzz runs in all (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
stage_start=$start
stage() {
  local now
  now=$(date +%s)
  if [ -n "${stage_name:-}" ]; then
    printf '== %s: %dm%02ds\n' "$stage_name" $(((now - stage_start) / 60)) $(((now - stage_start) % 60))
  fi
  stage_name=$1
  stage_start=$now
  [ "$stage_name" = done ] || echo "== $stage_name"
}
# A run stopped by a signal says so (a build or test step it cut short may
# even have exited 0) and exits with 128 + the signal's number, as a shell
# killed by it would.
stopped_by=
finish() {
  local status=$?
  stage done
  local now outcome
  now=$(date +%s)
  if [ -n "$stopped_by" ]; then
    outcome="stopped by SIG$stopped_by"
  elif [ $status -eq 0 ]; then
    outcome=passed
  else
    outcome=FAILED
  fi
  printf '== total: %dm%02ds (%s)\n' $(((now - start) / 60)) $(((now - start) % 60)) "$outcome"
}
trap finish EXIT
for signal in HUP INT QUIT TERM; do
  # shellcheck disable=SC2064 # each trap keeps its own signal
  trap "stopped_by=$signal; exit $((128 + $(kill -l "$signal")))" "$signal"
done

stage setup
bash scripts/setup.sh
jobs=$(nproc)
generator=()
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# Line tables are all the sanitizers' and Valgrind's reports need; full
# debug information only makes every compile and link slower.
common=("${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_BENCH=OFF)
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# A build tree made by an earlier version of this script with another
# generator cannot be reused.
fresh() {
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "^CMAKE_GENERATOR:INTERNAL=${generator[1]:-Unix Makefiles}$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
}

stage "build: release (g++)"
fresh build/release
# The benchmarks are built (not run) here, so that an interface change that
# breaks one is seen at once.
cmake -S . -B build/release "${common[@]}" -DQEL_BUILD_BENCH=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/release -j "$jobs"

stage "layers: calls"
bash scripts/layercheck.sh build/release

stage "tests: release"
ctest --test-dir build/release --output-on-failure -j "$jobs"

stage "build: clang, AddressSanitizer + UBSan, fuzz targets"
fresh build/clang
CC=clang CXX=clang++ cmake -S . -B build/clang "${common[@]}" -DQEL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build build/clang -j "$jobs"

stage "tests: clang, AddressSanitizer + UBSan, fuzz seed replays"
# Every test once, and again on the portable kernels where the kernels are
# the code under test (the crypto and public-key suites); the plain build
# above ran every suite on both.
env "${sanitizer_env[@]}" ctest --test-dir build/clang --output-on-failure -j "$jobs" -LE '^portable$'

# Under ThreadSanitizer: the key-database suites, and the pipeline modules
# that hand work to threads of their own (parallel compression, read-ahead
# and write-behind, the signature hash beside the data path).
stage "build: tsan"
# (keyset_test: key lists, iterators and filtered sets of one shared set made
# and released on many threads, beside the release of their database;
# trustprop_test: readers and getters beside a propagation of stale trust,
# and a second open of rings in use beside readers)
tsan_tests="keydb_test;keydbsafety_test;keyset_test;keyring_test;trust_test;trustprop_test"
# readers beside a propagation from the keys a step named
tsan_tests+=";truststeps_test"
# CRL checks of several databases at once beside one shared database
tsan_tests+=";keycrlcheck_test"
# the key databases' locks taken in their rank order on every path (the
# SDK's locks are seen by the sanitizer, which reports an inversion)
tsan_tests+=";keylocks_test"
# imports without a target beside threads opening and releasing databases
tsan_tests+=";x509threads_test"
# one database on its rings read by many threads: verdicts, getters, filters,
# lists, second opens, key steps and CRL checks of others beside it
tsan_tests+=";keydbthreads_test"
tsan_tests+=";compression_test;generic_test;sigmodule_test"
# the handle registry's lock-free readers and the user-ID index read without a lock
tsan_tests+=";handleregistry_test;keyhandles_test;useridindex_test"
# the SDK's own locks (forks beside busy threads skip here), one private-key context shared by threads
tsan_tests+=";locks_test;fork_test;keyfork_test;unlockcache_test;randompool_test"
fresh build/tsan
cmake -S . -B build/tsan "${common[@]}" -DQEL_TSAN=ON -DQEL_TEST_ONLY="$tsan_tests" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/tsan -j "$jobs" --target foundation_tests keys_tests pipeline_tests crypto_tests

stage "tests: tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
  -R '^(KeyDB|KeySet|KeyRing|KeyCRLCheckThreads|KeyLocks|X509Threads|Trust|Compression|Generic|SignatureModule|HandleRegistry|KeyHandles|UserIDIndex|QELLock|Waits/RWLock|ForkBesideThreads|Beside/KeyFork|RSAAndDSA/UnlockCache|RandomPool)' -E 'portable'

stage "short fuzz runs"
targets=(fuzz/*_fuzz.cpp)
if [ -e "${targets[0]}" ]; then
  total=${QEL_FUZZ_SECONDS:-60}
  each=$(( total / ${#targets[@]} ))
  (( each >= 2 )) || each=2
  for src in "${targets[@]}"; do
    name=$(basename "$src" _fuzz.cpp)
    QEL_FUZZ_BUILD_DIR=build/clang bash scripts/fuzz.sh "$name" "$each" >"build/clang/fuzz-$name.log" 2>&1 \
      || { cat "build/clang/fuzz-$name.log"; echo "fuzz target $name failed"; exit 1; }
    echo "fuzz $name: $(grep -E '^stat::number_of_executed_units' "build/clang/fuzz-$name.log" | awk '{print $2}') runs in ${each}s"
  done
fi
