#!/usr/bin/env bash
# The work directory's safety: the user's files (even under the run's scratch names) are
# left as they were; an interrupt in each phase leaves nothing but complete backups; after a
# kill the leftovers are named and removed by cleanup or the next run; a kill between the
# manifest's write and rename leaves the old one; the free-space check; ENOSPC in the build.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
nbd_before=$(nbd_dirs)

# User files under the names the run's scratch files have.
user_files() { # DIR
  mkdir -p "$1/tree1/sub" "$1/backups"
  echo "my disk" >"$1/disk.img"
  echo "my pristine" >"$1/part1.pristine"
  echo "my notes" >"$1/tree1/sub/notes"
  echo "{}" >"$1/state.json"
  echo "mine" >"$1/backups/sda1-full.qcow2"
}
W=$T/user
user_files "$W"
before=$(user_fingerprint "$W")
make_repo "$W"
[ "$(user_fingerprint "$W")" = "$before" ] || fail "the user's files changed"
[ "$(tree_of "$W" | tr ' ' '\n' | grep -c '^\./\.vsk-run')" = 0 ] || fail "scratch left: $(tree_of "$W")"

# Interrupts (SIGINT, SIGTERM) in each phase: status 130, the user's files as they were, no
# scratch directory, no socket directory, no pending image; the repository holds only
# complete backups (or is not there when none was made).
for case in INT@build TERM@build INT@backup INT@check TERM@check INT@baseline; do
  W=$T/int-${case/@/-}
  user_files "$W"
  before=$(user_fingerprint "$W")
  VSK_TEST_INJECT=signal=$case run_vsk "$T/i.out" "$T/i.err" --in-process --quick --progress 0 --workdir "$W"
  expect_status 130 "$case"
  expect_line "$T/i.err" "vsk: interrupted: sessions stopped, module unloaded, scratch files removed" "$case"
  [ "$(user_fingerprint "$W")" = "$before" ] || fail "$case: the user's files changed: $(tree_of "$W")"
  [ "$(nbd_dirs)" = "$nbd_before" ] || fail "$case: socket directories left: $(nbd_dirs)"
  case $case in
    *@build | *@backup) [ ! -e "$W/repo" ] || fail "$case: a repository without backups was left" ;;
    *)
      run_vsk "$T/l.json" "$T/l.err" list --repo "$W/repo" --json
      expect_status 0 "$case: list"
      [ "$("$JSON_GET" "$T/l.json" --length /backups)" -ge 1 ] || fail "$case: no backup kept"
      expect_no_line "$T/l.err" "interrupted command left" "$case"
      for f in "$W"/repo/*; do
        case $f in */lock | */manifest.json) ;; *.qcow2) qemu-img check -q -- "$f" || fail "$case: $f is damaged" ;; *) fail "$case: left $f" ;; esac
      done
      ;;
  esac
  [ "$case" != INT@check ] || [ "$("$JSON_GET" "$T/l.json" /backups/0/state)" = unverified ] || fail "INT@check: the unchecked backup is not unverified"
done

# SIGKILL in the build and in a backup: the next command names what was left, cleanup
# removes exactly that; after a kill the next run removes it itself.
for case in build backup; do
  W=$T/kill-$case
  user_files "$W"
  before=$(user_fingerprint "$W")
  VSK_TEST_INJECT=signal=KILL@$case run_vsk "$T/k.out" "$T/k.err" --in-process --quick --progress 0 --workdir "$W"
  expect_status 137 "KILL@$case"
  scratch=$(cd "$W" && ls -d .vsk-run.* 2>/dev/null || true)
  [ -n "$scratch" ] || fail "KILL@$case: no scratch directory to find"
  if [ $case = backup ]; then
    run_vsk "$T/l.out" "$T/l.err" list --repo "$W/repo"
    expect_status 0 "list after KILL@backup"
    expect_line "$T/l.err" "vsk: $W/repo holds what an interrupted command left: $W/repo/sda1-full.qcow2.partial; \`vsk cleanup --repo $W/repo\` removes it" "list after a kill"
    expect_line "$T/l.err" "vsk: $W/$scratch is the scratch directory of a run that was killed; \`vsk cleanup --workdir $W\` removes it" "list after a kill"
  fi
  run_vsk "$T/c.out" "$T/c.err" cleanup --workdir "$W"
  expect_status 0 "cleanup after KILL@$case"
  expect_line "$T/c.out" "removed $W/$scratch" "cleanup"
  [ $case = build ] || expect_line "$T/c.out" "removed $W/repo/sda1-full.qcow2.partial" "cleanup"
  [ "$(user_fingerprint "$W")" = "$before" ] || fail "KILL@$case: after cleanup: $(tree_of "$W")"
  [ "$(nbd_dirs)" = "$nbd_before" ] || fail "KILL@$case: socket directories left: $(nbd_dirs)"
  run_vsk "$T/c.out" "$T/c.err" cleanup --workdir "$W"
  expect_line "$T/c.out" "nothing to clean up" "a second cleanup"
done
W=$T/kill-next
VSK_TEST_INJECT=signal=KILL@backup run_vsk "$T/k.out" "$T/k.err" --in-process --quick --progress 0 --workdir "$W"
scratch=$(cd "$W" && ls -d .vsk-run.*)
make_repo "$W"
expect_line "$T/made.err" "vsk: removed $W/repo/sda1-full.qcow2.partial, left by an interrupted command" "the next run"
expect_line "$T/made.err" "vsk: removed $W/$scratch, the scratch directory of a run that was killed" "the next run"
[ "$(tree_of "$W" | tr ' ' '\n' | grep -c '^\./\.vsk-run')" = 0 ] || fail "scratch left after the next run"

# A kill between the manifest's write and its rename (the save that adds the first
# backup): the old manifest stands, the new one's file is named and removed.
W=$T/kill-save
VSK_TEST_INJECT=kill-at-save=3 run_vsk "$T/k.out" "$T/k.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 137 "kill-at-save"
[ -e "$W/repo/manifest.json.tmp" ] || fail "kill-at-save: no new manifest written"
run_vsk "$T/l.json" "$T/l.err" list --repo "$W/repo" --json
expect_status 0 "list after kill-at-save"
[ "$("$JSON_GET" "$T/l.json" --length /backups)" = 0 ] || fail "kill-at-save: the new manifest was taken"
expect_line "$T/l.err" "left: $W/repo/sda1-full.qcow2, $W/repo/manifest.json.tmp;" "list after kill-at-save"
run_vsk "$T/c.out" "$T/c.err" cleanup --repo "$W/repo"
expect_line "$T/c.out" "removed $W/repo/manifest.json.tmp" "cleanup after kill-at-save"
expect_line "$T/c.out" "removed $W/repo/sda1-full.qcow2" "cleanup after kill-at-save"
[ "$(tree_of "$W/repo")" = "./lock ./manifest.json " ] || fail "kill-at-save: after cleanup: $(tree_of "$W/repo")"

# --keep keeps the scratch directory: the next run leaves it, cleanup removes it.
W=$T/keep
run_vsk "$T/k.out" "$T/k.err" --in-process --quick --progress 0 --workdir "$W" --keep
expect_status 0 "--keep"
kept=$(cd "$W" && ls -d .vsk-run.*)
[ -f "$W/$kept/disk.img" ] || fail "--keep: no disk image kept in $kept"
expect_line "$T/k.err" "vsk: scratch files kept in $W/$kept" "--keep"
make_repo "$W"
[ -d "$W/$kept" ] || fail "the next run removed a kept scratch directory"
run_vsk "$T/c.out" "$T/c.err" cleanup --workdir "$W"
expect_line "$T/c.out" "removed $W/$kept" "cleanup of a kept scratch directory"
[ "$(tree_of "$W" | tr ' ' '\n' | grep -c '^\./\.vsk-run')" = 0 ] || fail "cleanup left $(tree_of "$W")"

# Not enough room: refused before anything is made.
W=$T/room
user_files "$W"
before=$(user_fingerprint "$W")
VSK_TEST_INJECT=free-bytes=1000 run_vsk "$T/f.out" "$T/f.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 2 "too little room"
expect_line "$T/f.err" "vsk: not enough free space in $W: the run needs" "too little room"
expect_line "$T/f.err" ", 1000 B are free" "too little room"
[ "$(user_fingerprint "$W")" = "$before" ] && [ ! -e "$W/repo" ] || fail "too little room: something was made: $(tree_of "$W")"

# ENOSPC during the image build (the check told there was room): the system's reason, and
# nothing left behind.
if small_fs "$T/tiny" 6m "ENOSPC in the image build"; then
  VSK_TEST_INJECT=free-bytes=100000000000 run_vsk "$T/e.out" "$T/e.err" --in-process --quick --progress 0 --workdir "$T/tiny/w"
  expect_status 2 "ENOSPC in the build"
  expect_line "$T/e.err" "No space left on device" "ENOSPC in the build"
  [ "$(tree_of "$T/tiny")" = "" ] || fail "ENOSPC: left $(tree_of "$T/tiny")"
fi
[ "$(nbd_dirs)" = "$nbd_before" ] || fail "socket directories left: $(nbd_dirs)"
echo "the work directory stayed safe"
