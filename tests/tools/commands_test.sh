#!/usr/bin/env bash
# The quick run into a work directory, then list, check --fs and restore on its repository;
# a second run adds its own chains; the incrementals hold little more than their changes.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work R=$T/work/repo
make_repo "$W"
expect_line "$T/made.out" "sda1 inc2" "the run's table"
expect_line "$T/made.err" "vsk: every check passed" "the run"
[ "$(tree_of "$W")" = "./repo ./repo/lock ./repo/manifest.json ./repo/sda1-full.qcow2 ./repo/sda1-inc1.qcow2 ./repo/sda1-inc2.qcow2 ./repo/sda2-full.qcow2 ./repo/sda2-inc1.qcow2 ./repo/sda2-inc2.qcow2 " ] ||
  fail "the work directory holds: $(tree_of "$W")"
grep -q "$W" "$R/manifest.json" && fail "an absolute path in the manifest"

# list --json: chain order, kinds, parents, states, sizes.
run_vsk "$T/list.json" "$T/list.err" list --repo "$R" --json
expect_status 0 "list --json"
[ "$("$JSON_GET" "$T/list.json" --length /backups)" = 6 ] || fail "list: not 6 backups"
want="sda1-full:full:null sda1-inc1:incremental:sda1-full sda1-inc2:incremental:sda1-inc1 sda2-full:full:null sda2-inc1:incremental:sda2-full sda2-inc2:incremental:sda2-inc1"
got=""
for i in 0 1 2 3 4 5; do
  got+="$("$JSON_GET" "$T/list.json" /backups/$i/name):$("$JSON_GET" "$T/list.json" /backups/$i/kind):$("$JSON_GET" "$T/list.json" /backups/$i/parent) "
  [ "$("$JSON_GET" "$T/list.json" /backups/$i/state)" = verified ] || fail "backup $i not verified"
  [ "$("$JSON_GET" "$T/list.json" /backups/$i/device)" = "$("$JSON_GET" "$T/list.json" /backups/$i/name | cut -d- -f1)" ] || fail "device of $i"
  "$JSON_GET" "$T/list.json" /backups/$i/changed_bytes >/dev/null && "$JSON_GET" "$T/list.json" /backups/$i/bytes_on_disk >/dev/null || fail "sizes of $i"
done
[ "$got" = "$want " ] || fail "list order: $got"

# Each incremental's data (its own clusters, qemu-img map) is at most 1.5 times the changed
# bytes it holds; the rest of the file is header and tables.
for i in 1 2 4 5; do
  name=$("$JSON_GET" "$T/list.json" /backups/$i/name)
  changed=$("$JSON_GET" "$T/list.json" /backups/$i/changed_bytes)
  qemu-img map --output=json -f qcow2 -- "$R/$name.qcow2" >"$T/map.json"
  data=$("$JSON_GET" "$T/map.json" --map-data)
  [ "$changed" -gt 0 ] || fail "$name holds no changes"
  [ $((data * 2)) -le $((changed * 3)) ] || fail "$name: $data bytes of data for $changed changed"
done

# The human list shows the same in chain order, with sizes in KiB where small.
run_vsk "$T/list.out" "$T/list.err" list --repo "$R"
expect_status 0 "list"
expect_line "$T/list.out" "repository $R: 6 backups in 2 chains" "list"
grep -Eq "^  sda1-inc1 +incremental +sda1-full .* KiB .*verified" "$T/list.out" || fail "list row of sda1-inc1: $(cat "$T/list.out")"

# check --fs: every backup verified, e2fsck among the checks.
run_vsk "$T/check.json" "$T/check.err" check --repo "$R" --fs --json
expect_status 0 "check --fs"
[ "$("$JSON_GET" "$T/check.json" /damaged)" = 0 ] || fail "check found damage"
[ "$("$JSON_GET" "$T/check.json" /backups/5/checks/3)" = "e2fsck -fn" ] || fail "no e2fsck in check --fs"
[ -z "$(nbd_dirs)" ] || fail "check --fs left $(nbd_dirs)"
run_vsk "$T/check1.out" "$T/check1.err" check --repo "$R" sda2-inc1
expect_status 0 "check of one chain"
[ "$(cut -d' ' -f1 "$T/check1.out" | tr '\n' ' ')" = "sda2-full sda2-inc1 2 " ] || fail "check of one chain: $(cat "$T/check1.out")"

# restore: a raw image e2fsck finds clean; an existing file refused, replaced with --force.
run_vsk "$T/restore.out" "$T/restore.err" restore --repo "$R" sda1-inc2 --to "$T/sda1.raw"
expect_status 0 "restore"
e2fsck -fn "$T/sda1.raw" >/dev/null 2>&1 || fail "the restored image is not clean"
[ "$(stat -c %s "$T/sda1.raw")" = "$("$JSON_GET" "$T/list.json" /backups/2/virtual_size)" ] || fail "restored size"
echo "mine" >"$T/mine.raw"
run_vsk "$T/r2.out" "$T/r2.err" restore --repo "$R" sda1-inc2 --to "$T/mine.raw"
expect_status 2 "restore onto an existing file"
expect_line "$T/r2.err" "vsk: $T/mine.raw exists; not overwriting it (--force replaces it)" "restore refusal"
[ "$(cat "$T/mine.raw")" = mine ] || fail "the existing file was changed"
run_vsk "$T/r3.out" "$T/r3.err" restore --repo "$R" sda2-inc1 --to "$T/mine.raw" --force --json
expect_status 0 "restore --force"
[ "$("$JSON_GET" "$T/r3.out" /chain/1)" = sda2-inc1 ] || fail "restore --json chain"
qemu-img compare -q -f raw -F qcow2 -- "$T/mine.raw" "$R/sda2-inc1.qcow2" || fail "restore --force wrote something else"
[ "$(ls "$T" | grep -c vsk-partial)" = 0 ] || fail "a partial restore file is left"

# A second run into the same work directory adds chains of its own and touches none of the first.
before=$(md5sum "$R"/sda1-*.qcow2 "$R"/sda2-*.qcow2)
# This one with --json: stdout is one JSON document (the session reports are on stderr).
run_vsk "$T/run.json" "$T/run.err" --in-process --quick --progress 0 --workdir "$W" --json --status-every 0.001
expect_status 0 "the second run, --json"
[ "$("$JSON_GET" "$T/run.json" /result)" = passed ] || fail "run --json: result"
[ "$("$JSON_GET" "$T/run.json" /repository)" = "$R" ] || fail "run --json: repository"
[ "$("$JSON_GET" "$T/run.json" /backups/0/name)" = sda1-full-r2 ] || fail "run --json: the first backup"
[ "$("$JSON_GET" "$T/run.json" /backups/0/state)" = verified ] || fail "run --json: state"
[ "$("$JSON_GET" "$T/run.json" --length /backups)" = 6 ] || fail "run --json: backups"
expect_line "$T/run.err" '{"sessions":[{' "run --json: session reports on stderr"
[ "$(md5sum "$R"/sda1-full.qcow2 "$R"/sda1-inc1.qcow2 "$R"/sda1-inc2.qcow2 "$R"/sda2-full.qcow2 "$R"/sda2-inc1.qcow2 "$R"/sda2-inc2.qcow2)" = "$before" ] || fail "the second run changed the first's images"
run_vsk "$T/list2.json" "$T/list2.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/list2.json" --length /backups)" = 12 ] || fail "after two runs: not 12 backups"
[ "$("$JSON_GET" "$T/list2.json" /backups/8/name)" = sda1-inc2-r2 ] || fail "the second run's names"
[ "$("$JSON_GET" "$T/list2.json" /backups/8/parent)" = sda1-inc1-r2 ] || fail "the second run's chain"
echo "list, check --fs, restore and a second run all work"
