#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer
# (build-tsan/), each halting at its first report. Both embed the parameter
# set that scripts/test.sh generated in build/params when it is there.
#   sanitizers.sh [asan] [tsan]    (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh full
jobs=$(nproc 2>/dev/null || echo 2)

params=()
if [ -f build/params/cnn2_output.bin ]; then
  params=(-DORVANE2_PARAMETERS="$PWD/build/params")
fi

# suite NAME FLAGS [ctest arguments]
suite() {
  local name=$1 flags="$2 -fno-omit-frame-pointer -g1"
  shift 2
  echo "=== $name: $flags"
  cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=Release \
    -DORVANE2_BUILD_TESTS=ON -DORVANE2_BUILD_BENCH=OFF "${params[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "build-$name" -j"$jobs"
  ctest --test-dir "build-$name" --output-on-failure "$@"
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(asan tsan)
for target in "${targets[@]}"; do
  case "$target" in
    asan)
      # Left out: the whole networks under Eigen's own inner kernel, which
      # instrumented takes minutes (the runtime tests still run it), and the
      # install test, whose consumer is built without the sanitizer and so
      # cannot load an instrumented library.
      ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        suite asan "-fsanitize=address,undefined -fno-sanitize-recover=all" \
        -E '^(network|export)_tests_eigen_kernel$|^install_consumer$'
      ;;
    tsan)
      # GCC warns that ThreadSanitizer does not model the fences in Eigen's
      # pool headers (-Wtsan), once per file that includes them. The runs
      # with Eigen's own inner kernel are left out: they divide work on the
      # same threads the same way, only the single-threaded kernel inside a
      # tile differs (AddressSanitizer checks it), and under
      # ThreadSanitizer they would take some eight minutes.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt" \
        suite tsan "-fsanitize=thread -Wno-tsan" -E '_eigen_kernel$|^install_consumer$'
      ;;
    *)
      echo "usage: $0 [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
