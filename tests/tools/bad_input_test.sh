#!/usr/bin/env bash
# Bad input, each on a fresh copy of a quick run's repository: a clear message, the right
# status, and nothing lost or changed.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
make_repo "$T/work"
ORIG=$T/work/repo
fresh() { rm -rf "$T/r"; cp -a "$ORIG" "$T/r"; R=$T/r; }

# A manifest of another format version, and one edited by hand into invalid JSON: every
# command refuses with the reason; the manifest stays as it was.
for edit in version json; do
  fresh
  if [ $edit = version ]; then sed -i 's/"version": 1/"version": 2/' "$R/manifest.json"; want="$R/manifest.json is of format version 2; this vsk reads version 1 only; the repository was left as it is"
  else printf '{"format": "vsk-repository", "version": 1, "backups": [' >"$R/manifest.json"; want="$R/manifest.json is not valid JSON ("; fi
  before=$(fingerprint "$R")
  for cmd in "list --repo $R" "check --repo $R" "restore --repo $R sda1-full --to $T/out.raw" "cleanup --repo $R"; do
    # shellcheck disable=SC2086
    run_vsk "$T/o.out" "$T/o.err" $cmd
    expect_status 2 "$edit: $cmd"
    expect_line "$T/o.err" "vsk: $want" "$edit: $cmd"
  done
  [ ! -e "$T/out.raw" ] || fail "$edit: restore wrote its target"
  # A run into a work directory with that repository refuses as well.
  mkdir -p "$T/w2"; rm -rf "$T/w2/repo"; cp -a "$R" "$T/w2/repo"
  run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$T/w2"
  expect_status 2 "$edit: a run"
  [ "$(fingerprint "$R")" = "$before" ] || fail "$edit: the repository changed"
done

# An image missing from the repository: check says which and what follows from it (exit 1),
# restore of a chain through it refuses, list marks it.
fresh
rm "$R/sda1-inc1.qcow2"
run_vsk "$T/c.out" "$T/c.err" check --repo "$R"
expect_status 1 "check with an image missing"
expect_line "$T/c.out" "sda1-inc1              DAMAGED: image sda1-inc1.qcow2 is missing from the repository" "check"
expect_line "$T/c.out" "sda1-inc2              DAMAGED: its parent sda1-inc1 is damaged" "check"
expect_line "$T/c.out" "sda2-inc2              ok" "check of the sound chain"
run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/l.json" /backups/1/state)" = failed ] || fail "the missing image's state"
[ "$("$JSON_GET" "$T/l.json" /backups/1/image_present)" = false ] || fail "image_present"
[ "$("$JSON_GET" "$T/l.json" /backups/0/state)" = verified ] || fail "the sound parent's state"
run_vsk "$T/l.out" "$T/l.err" list --repo "$R"
expect_line "$T/l.out" "(image missing)" "list"
run_vsk "$T/o.out" "$T/o.err" restore --repo "$R" sda1-inc2 --to "$T/out.raw"
expect_status 2 "restore through a missing image"
expect_line "$T/o.err" "the chain of sda1-inc2 is damaged at sda1-inc1: image sda1-inc1.qcow2 is missing from the repository" "restore"
[ ! -e "$T/out.raw" ] || fail "restore wrote its target"

# A chain whose backing link was changed (sda1-inc2 pointed past its parent).
fresh
qemu-img rebase -u -f qcow2 -b sda1-full.qcow2 -F qcow2 -- "$R/sda1-inc2.qcow2"
run_vsk "$T/c.out" "$T/c.err" check --repo "$R" sda1-inc2 --json
expect_status 1 "check of a changed backing link"
[ "$("$JSON_GET" "$T/c.out" /backups/2/problems/0)" = 'its backing file is "sda1-full.qcow2", the manifest says "sda1-inc1.qcow2" (backup sda1-inc1)' ] ||
  fail "changed link: $(cat "$T/c.out")"
[ "$("$JSON_GET" "$T/c.out" /backups/1/state)" = verified ] || fail "the parent stays verified"
run_vsk "$T/o.out" "$T/o.err" restore --repo "$R" sda1-inc2 --to "$T/out.raw"
expect_status 2 "restore of a changed chain"
expect_line "$T/o.err" "the chain of sda1-inc2 is damaged at sda1-inc2: its backing file is" "restore"

# A restore into the repository itself, even with --force, is refused.
fresh
before=$(fingerprint "$R")
run_vsk "$T/o.out" "$T/o.err" restore --repo "$R" sda1-inc2 --to "$R/sda1-full.qcow2" --force
expect_status 2 "restore into the repository"
expect_line "$T/o.err" "vsk: $R/sda1-full.qcow2 is inside the repository $R; not writing there" "restore into the repository"
[ "$(fingerprint "$R")" = "$before" ] || fail "restore into the repository changed it"

# A backup name that does not exist.
fresh
for cmd in "restore --repo $R sda9-full --to $T/out.raw" "check --repo $R sda9-full"; do
  # shellcheck disable=SC2086
  run_vsk "$T/o.out" "$T/o.err" $cmd
  expect_status 2 "$cmd"
  expect_line "$T/o.err" "vsk: no backup sda9-full in $R (it holds sda1-full, sda2-full, sda1-inc1, sda2-inc1, sda1-inc2, sda2-inc2)" "$cmd"
done
# Not a repository at all.
run_vsk "$T/o.out" "$T/o.err" list --repo "$T"
expect_status 2 "list of a directory that is no repository"
expect_line "$T/o.err" "vsk: $T is not a vsk repository (it has no manifest.json)" "list"
run_vsk "$T/o.out" "$T/o.err" list --repo "$T/work"
expect_status 2 "list of a work directory"
expect_line "$T/o.err" "vsk: $T/work is not a vsk repository; $T/work/repo is (a run's repository is DIR/repo)" "list of a work directory"

# --to on a full file system: the reason, nothing left there, an existing file kept.
full_fs_restore() {
  head -c 100000 /dev/urandom >"$T/full/keep.raw"
  cp "$T/full/keep.raw" "$T/keep.copy"
  fresh
  for force in "" --force; do
    # shellcheck disable=SC2086
    run_vsk "$T/o.out" "$T/o.err" restore --repo "$R" sda1-inc2 --to "$T/full/keep.raw" $force
    expect_status 2 "restore onto a full file system $force"
    [ -z "$force" ] || expect_line "$T/o.err" "No space left on device" "restore onto a full file system"
    cmp -s "$T/full/keep.raw" "$T/keep.copy" || fail "the existing file changed"
    [ "$(tree_of "$T/full")" = "./keep.raw " ] || fail "left on the full file system: $(tree_of "$T/full")"
  done
}
if small_fs "$T/full" 512k "restore onto a full file system"; then full_fs_restore; fi

# A read-only repository: list and check work (check says it records nothing), a run refuses.
# Read-only as a mount (root), or by its permissions (anyone else).
read_only_repo() { # WHY (the system's words for the refusal)
  R=$T/ro/w/repo
  run_vsk "$T/o.out" "$T/o.err" list --repo "$R"
  expect_status 0 "list of a read-only repository"
  run_vsk "$T/o.out" "$T/o.err" check --repo "$R" --fs
  expect_status 0 "check of a read-only repository"
  expect_line "$T/o.out" "6 checked, 0 damaged (read-only repository: states not recorded)" "check read-only"
  run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$T/ro/w"
  expect_status 2 "a run into a read-only repository"
  expect_line "$T/o.err" "vsk: repository $R is read-only: cannot open $R/lock: $1; vsk run adds backups to it and needs to write it" "run read-only"
}
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$T/ro/w"; cp -a "$ORIG" "$T/ro/w/repo"
  chmod -R a-w "$T/ro/w/repo"
  read_only_repo "Permission denied"
  chmod -R u+w "$T/ro/w/repo"
elif small_fs "$T/ro" 64m "a read-only repository"; then
  mkdir "$T/ro/w"; cp -a "$ORIG" "$T/ro/w/repo"
  mount -o remount,ro "$T/ro"
  read_only_repo "Read-only file system"
fi
echo "every bad input was refused with its reason"
