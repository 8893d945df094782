#!/usr/bin/env bash
# The project's whole test run, from a fresh machine: one virtual environment
# per interpreter under .venvs/, the package built and installed from this
# checkout, pytest over tests/, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {  # $1: version such as 3.9; prints an interpreter that really runs
    local v=$1 c
    for c in "$(pyenv root 2>/dev/null)/versions/$v"*/bin/"python$v" \
             "$HOME/.pyenv/versions/$v"*/bin/"python$v" "$(command -v "python$v" 2>/dev/null)"; do
        # pyenv shims exist for every version but fail for inactive ones.
        if [ -n "$c" ] && [ -x "$c" ] && "$c" -c "import sys" >/dev/null 2>&1; then
            echo "$c"
            return 0
        fi
    done
    return 1
}

run_suite() {  # $1: interpreter, $2: venv dir
    local py=$1 venv=$2
    echo "=== $("$py" --version) ($py) ==="
    "$py" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q ".[test,cluster,typing,browser]"
    # The sources live under python/ and src/, so the installed package is
    # what the tests import.
    # Four processes, each taking whole files: tests in one file share its
    # module-scoped inputs and run in their order.
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -n 4 --dist loadfile
}

# What the tests look with, from Debian's packages where they are missing:
# a wide-coverage font for labels (accents, Greek, Cyrillic), FFmpeg's own
# tools to decode outputs with their colour tags honoured, and Chromium to
# play them as a browser does. A test whose tool is missing skips and says so.
missing=()
if ! fc-list 2>/dev/null | grep -q "DejaVu Sans" \
        && [ ! -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ]; then
    missing+=(fonts-dejavu-core)
fi
command -v ffprobe >/dev/null || missing+=(ffmpeg)
command -v chromium >/dev/null || missing+=(chromium)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "note: ${missing[*]} not installed; the tests that need them are skipped"
    fi
fi

# The oldest CPython the package supports, one between, and the newest.
for version in 3.9 3.11 3.13; do
    py=$(find_python "$version") || { echo "CPython $version not found (pyenv install $version)"; exit 1; }
    run_suite "$py" ".venvs/py${version/./}"
done

if [ -f scripts/sanitize.sh ]; then
    bash scripts/sanitize.sh
fi
