#!/usr/bin/env bash
# The command line: each command's help with its examples and no test hooks, --version, bad
# values refused with status 64 before anything is made, the install rule (tool and man page).
VSK=$1 JSON_GET=$2 BUILD=$3
. "$(dirname "$0")/lib.sh"
for cmd in "" run list restore check cleanup; do
  # shellcheck disable=SC2086
  run_vsk "$T/h.out" "$T/h.err" $cmd --help
  expect_status 0 "vsk $cmd --help"
  expect_line "$T/h.out" "Examples:" "vsk $cmd --help"
  for hidden in sigint fail-backing VSK_TEST_INJECT inject; do
    expect_no_line "$T/h.out" "$hidden" "vsk $cmd --help"
  done
done
expect_no_line "$T/h.out" "qemu" "cleanup --help" # the last one: its own text only
run_vsk "$T/v.out" "$T/v.err" --version
expect_status 0 "--version"
grep -Eq '^vsk [0-9]+\.[0-9]+\.[0-9]+$' "$T/v.out" || fail "--version: $(cat "$T/v.out")"
grep -Eq '^driver [0-9]+\.[0-9]+\.[0-9]+ build [0-9]+' "$T/v.out" || fail "--version: $(cat "$T/v.out")"

cd "$T"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_vsk "$T/b.out" "$T/b.err" $args
  expect_status 64 "vsk $args"
  expect_line "$T/b.err" "$message" "vsk $args"
  [ "$(tree_of "$T" | tr ' ' '\n' | grep -vc '^\./\([bhv]\.\(out\|err\)\|tmp\)$')" = 0 ] || fail "vsk $args made $(tree_of "$T")"
done <<'CASES'
--workdir --quick|vsk: --workdir: "--quick" looks like an option (write ./--quick for a path that begins with -)
--progress 2|--progress: 2 not in {0,1}
--status-every -1|--status-every
--status-every x|--status-every
--cluster-size 3000|a qcow2 cluster size is a power of two from 512 to 2097152 bytes, not 3000
run --cluster-size 256|not 256
--no-such-option|--no-such-option
list|--repo is required
restore --repo r sda1-full|--to is required
restore --repo r --to x|backup is required
cleanup|--workdir or --repo
cleanup --workdir a --repo b|excludes
frobnicate --repo x|frobnicate
CASES

# The install rule puts the tool and its man page in place.
cmake --install "$BUILD" --prefix "$T/inst" --component Unspecified >/dev/null
[ -x "$T/inst/bin/vsk" ] || fail "no bin/vsk installed"
[ -f "$T/inst/share/man/man1/vsk.1" ] || fail "no man page installed"
grep -q '^\.TH VSK 1' "$T/inst/share/man/man1/vsk.1" || fail "the man page has no .TH"
if command -v man >/dev/null && man -l "$T/inst/share/man/man1/vsk.1" >"$T/man.txt" 2>"$T/man.err"; then
  expect_line "$T/man.txt" "vsk list --repo" "the man page"
  [ ! -s "$T/man.err" ] || fail "man: $(cat "$T/man.err")"
fi
echo "the command line is as documented"
