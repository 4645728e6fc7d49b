#!/usr/bin/env bash
# A session that goes invalid during the quick run (its backing file full): that backup
# fails with the driver's error text and leaves no image and no manifest entry, and the next
# incremental of the partition, made against the last verified backup, passes every check.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work R=$T/work/repo
VSK_TEST_INJECT=fail-backing=sda1-inc1 run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 0 "the run with a failed session"
grep -Eq "sda1 inc1: session vsk[0-9]* failed: FILE IO ERROR; the next backup builds on the last complete one" "$T/o.err" ||
  { cat "$T/o.err"; fail "the failure was not reported"; }
expect_line "$T/o.out" "failed as injected: FILE IO ERROR" "the table"
grep -Eq "^sda1 inc2 +incremental .* ok, e2fsck clean" "$T/o.out" || fail "the next incremental"
[ ! -e "$R/sda1-inc1.qcow2" ] && [ ! -e "$R/sda1-inc1.qcow2.partial" ] || fail "the failed backup left an image"
backing=$(qemu-img info --output=json -f qcow2 -- "$R/sda1-inc2.qcow2" | "$JSON_GET" - /backing-filename)
[ "$backing" = sda1-full.qcow2 ] || fail "backing: $backing"
run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/l.json" /backups/1/name)" = sda1-inc2 ] || fail "the manifest names the failed backup"
[ "$("$JSON_GET" "$T/l.json" /backups/1/parent)" = sda1-full ] || fail "the parent of sda1-inc2"
run_vsk "$T/c.out" "$T/c.err" check --repo "$R" sda1-inc2 --fs
expect_status 0 "check of the chain that skips the failed backup"
echo "the failed backup was reported and skipped"
