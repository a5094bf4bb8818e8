# Shared by the project's scripts: finds CPython 3.12, keeps the virtual environment in .venv
# up to date and builds the module into it. Source it; do not run it.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"

is_python312() {
  "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

# A python3.12 on PATH that runs; else the newest 3.12 that pyenv has installed.
find_python312() {
  if command -v python3.12 >/dev/null 2>&1 && is_python312 python3.12; then
    command -v python3.12
    return 0
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local version candidate
    for version in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.12(\.[0-9]+)?$' | sort -t. -k3,3nr); do
      candidate="$(pyenv root)/versions/$version/bin/python3.12"
      if is_python312 "$candidate"; then
        echo "$candidate"
        return 0
      fi
    done
  fi
  echo "error: no CPython 3.12 interpreter found." >&2
  echo "Put a python3.12 on PATH, or install one with pyenv (pyenv install 3.12)." >&2
  return 1
}

# Creates .venv with pinned build and test tools and the package's extras on first use (or when the pins change).
ensure_venv() {
  if [ ! -x "$VENV/bin/python" ] || ! is_python312 "$VENV/bin/python"; then
    local python
    python=$(find_python312) || exit 1
    echo "Creating $VENV with $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
  fi
  local stamp="$VENV/.requirements" want
  want=$(cat "$ROOT"/requirements/*.txt)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    "$VENV/bin/python" -m pip install --quiet -r "$ROOT/requirements/build.txt" \
      -r "$ROOT/requirements/test.txt" -r "$ROOT/requirements/extras.txt"
    echo "$want" >"$stamp"
  fi
}

# Builds the module (incrementally, in build/) and installs it into .venv.
build_module() {
  "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps "$ROOT" "$@"
}
