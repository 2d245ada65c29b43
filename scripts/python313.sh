# Shared by the scripts: finding CPython 3.13. Source it, then call find_python.

# Whether the interpreter $1 is CPython 3.13.
is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

# Prints the path of a CPython 3.13: python3.13 on PATH, else a pyenv-installed
# 3.13. Fails (status 1, prints nothing) when there is none.
find_python() {
    if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
        command -v python3.13
        return
    fi
    local roots=()
    command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)")
    roots+=("${PYENV_ROOT:-$HOME/.pyenv}")
    for root in "${roots[@]}"; do
        for candidate in "$root"/versions/3.13*/bin/python3.13; do
            if [ -x "$candidate" ] && is_313 "$candidate"; then
                echo "$candidate"
                return
            fi
        done
    done
    return 1
}

# Makes the virtual environment $1 with CPython 3.13 unless it already holds one.
ensure_venv() {
    local venv=$1 py
    if [ -x "$venv/bin/python" ] && is_313 "$venv/bin/python"; then
        return
    fi
    if ! py=$(find_python); then
        echo "error: CPython 3.13 not found: put python3.13 on PATH or install it with pyenv (pyenv install 3.13)" >&2
        return 1
    fi
    rm -rf "$venv"
    "$py" -m venv "$venv"
}
