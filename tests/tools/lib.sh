# Shared by the tool's script tests: sourced with VSK (the tool) and JSON_GET (the helper) set.
# Every test makes its scratch under one temporary directory, removed on every exit, and
# fails with a message naming what was wrong.
set -euo pipefail
T=$(mktemp -d "${TMPDIR:-/tmp}/vsk-tooltest.XXXXXX")
# The tool's own temporary files (a socket directory it could not make in its scratch
# directory, check --fs's restored copies for a repository outside a work directory) go
# here, so a test sees exactly what it left.
mkdir "$T/tmp"
MOUNTS=()
cleanup_test() {
  local m
  for m in "${MOUNTS[@]+"${MOUNTS[@]}"}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup_test EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# run_vsk OUT ERR ARGS...: runs the tool, its status in $status (never aborts the test).
run_vsk() {
  local out=$1 err=$2
  LAST_ERR=$err
  shift 2
  status=0
  TMPDIR=$T/tmp timeout 200 "$VSK" "$@" >"$out" 2>"$err" || status=$?
}

expect_status() { # WANT WHAT
  [ "$status" -eq "$1" ] || { tail -20 "$LAST_ERR" >&2; fail "$2: status $status, expected $1"; }
}

expect_line() { # FILE FIXED-TEXT WHAT
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "$3: no \"$2\""; }
}

expect_no_line() { # FILE FIXED-TEXT WHAT
  if grep -qF -- "$2" "$1"; then echo "--- $1:" >&2; cat "$1" >&2; fail "$3: \"$2\" is there"; fi
}

# The files below DIR, relative, sorted, one line.
tree_of() { (cd "$1" && find . -mindepth 1 | sort | tr '\n' ' '); }

# Contents and metadata fingerprint of a tree (to show it was left as it was); the
# repository's lock file, which a command takes and releases, is left out.
fingerprint() { (cd "$1" && find . -mindepth 1 ! -path ./repo/lock -printf '%p %y %s %m %T@\n' | sort; find . -type f ! -path ./repo/lock -exec md5sum {} + | sort); }
# The same without the repository (the user's files beside it).
user_fingerprint() { (cd "$1" && find . -mindepth 1 -path ./repo -prune -o -printf '%p %y %s %m %T@\n' | sort; find . -path ./repo -prune -o -type f -exec md5sum {} + | sort); }

# What the tool left in its temporary directory, to show nothing is left behind.
nbd_dirs() { find "$T/tmp" -mindepth 1 2>/dev/null | sort | tr '\n' ' '; }

# A tmpfs of SIZE at DIR; false (the caller skips that part and says so) where mounting is
# not allowed.
small_fs() { # DIR SIZE
  mkdir -p "$1"
  if ! mount -t tmpfs -o "size=$2" vsk-test "$1" 2>/dev/null; then
    echo "SKIPPED: cannot mount a tmpfs here: $3"
    return 1
  fi
  MOUNTS+=("$1")
}

# A quick run into WORKDIR that must pass; its output in $T/made.out and .err.
make_repo() { # WORKDIR
  run_vsk "$T/made.out" "$T/made.err" --in-process --quick --progress 0 --workdir "$1"
  [ "$status" -eq 0 ] || { cat "$T/made.err" >&2; fail "the quick run into $1: status $status"; }
}
