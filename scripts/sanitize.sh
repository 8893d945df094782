#!/usr/bin/env bash
# The whole test suite once more against a build of the extension with
# AddressSanitizer, LeakSanitizer and UBSan.
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into it, and PYTHONMALLOC=malloc sends every Python object through ASan's
# allocator: overflows of object memory are caught, and LSan can follow every
# pointer (pymalloc's arenas are mmap'd and invisible to it). Leaks are checked
# once pytest has finished, while the interpreter is still alive and
# everything it uses is reachable; the check at exit is off, because
# interpreter finalisation leaves much of the heap unfreed on purpose. Any
# unreachable block that scripts/lsan.supp does not name fails the run.
#
#   VIZ_ASAN_PYTHON   interpreter to build and test with (default: python3)
#   VIZ_ASAN_VENV     virtual environment to (re)create (default: .venvs/asan)
#   VIZ_ASAN_BUILD_DIR  build directory of the instrumented extension (default: build/asan)
#   VIZ_ASAN_REUSE=1  test what that environment already has installed
#   arguments         passed on to pytest instead of the whole suite
set -euo pipefail
cd "$(dirname "$0")/.."

py=${VIZ_ASAN_PYTHON:-python3}
venv=${VIZ_ASAN_VENV:-.venvs/asan}
build_dir=${VIZ_ASAN_BUILD_DIR:-build/asan}

asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
for rt in "$asan_rt" "$ubsan_rt"; do
    # -print-file-name echoes the bare name when it finds nothing.
    [ -f "$rt" ] || { echo "sanitizer runtime $rt not found (install the compiler's libasan/libubsan)"; exit 1; }
done

echo "=== sanitizers: $("$py" --version) ($py) ==="
if [ "${VIZ_ASAN_REUSE:-}" != 1 ] || [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    # Unstripped, so that reports name the extension's functions.
    VIZ_SANITIZE=ON "$venv/bin/python" -m pip install -q --config-settings=build-dir="$build_dir" \
        --config-settings=install.strip=false ".[test]"
fi

if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
# ASan's reports go to files, UBSan's (which ignores log_path when ASan is
# loaded) to the terminal, pytest capturing only Python's sys.stderr: a
# process that halts on an error would otherwise take a report captured from
# its file descriptor with it. Test subprocesses (the command line) write
# their ASan reports to the same place.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# allocator_may_return_null: a refused huge allocation becomes numpy's or
# Pillow's MemoryError, as without ASan, instead of an abort.
export ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0:report_objects=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
# Tests that measure the process itself (resident memory) skip under ASan.
export VIZ_UNDER_ASAN=1

runner=$(cat <<'PY'
import ctypes, sys
import pytest

# This frame lives on CPython's mmap'd frame stack; once a test has asked for
# its frame object (hypothesis walks f_back), only that stack refers to the
# object. A reference from here keeps it visible to LSan.
outermost = sys._getframe()

status = int(pytest.main(["-q", "-p", "no:cacheprovider", "--capture=sys", *sys.argv[1:]]))
# Only now: while a test runs, CPython 3.11+ keeps frame objects referenced
# from its mmap'd frame stack, which LSan cannot see into.
if ctypes.CDLL(None).__lsan_do_recoverable_leak_check():
    print("LeakSanitizer: the test run leaked memory", file=sys.stderr)
    status = status or 1
sys.exit(status)
PY
)
status=0
LD_PRELOAD="$asan_rt $ubsan_rt" "$venv/bin/python" -c "$runner" "$@" || status=$?
for report in "$logs"/*; do
    [ -f "$report" ] || continue
    echo "--- $(basename "$report")"
    cat "$report"
    [ "$status" -ne 0 ] || status=1
done
exit "$status"
