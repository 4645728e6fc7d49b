#!/usr/bin/env bash
# A backup whose check fails is recorded failed and is never a parent: the partition's next
# incremental builds on its last verified backup, with the failed one's changes in it, and
# restores to what its own session saw (the run's checks pass for it; check --fs too).
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work R=$T/work/repo
VSK_TEST_INJECT=fail-check=sda2-inc1 run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 1 "a run with a failed check"
expect_line "$T/o.err" "  sda2 inc1: the check failed as injected" "the failed check"
expect_line "$T/o.err" "vsk: some checks FAILED" "the run's end"
grep -Eq "^sda2 inc2 +incremental .* ok, e2fsck clean" "$T/o.out" || fail "the next incremental: $(cat "$T/o.out")"
run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/l.json" /backups/4/name)" = sda2-inc1 ] || fail "order"
[ "$("$JSON_GET" "$T/l.json" /backups/4/state)" = failed ] || fail "sda2-inc1 is not failed"
[ "$("$JSON_GET" "$T/l.json" /backups/4/state_detail)" = "the check failed as injected" ] || fail "the failure's reason"
[ "$("$JSON_GET" "$T/l.json" /backups/5/name)" = sda2-inc2 ] || fail "order"
[ "$("$JSON_GET" "$T/l.json" /backups/5/parent)" = sda2-full ] || fail "sda2-inc2 builds on the failed backup"
[ "$("$JSON_GET" "$T/l.json" /backups/5/state)" = verified ] || fail "sda2-inc2 not verified"
backing=$(qemu-img info --output=json -f qcow2 -- "$R/sda2-inc2.qcow2" | "$JSON_GET" - /backing-filename)
[ "$backing" = sda2-full.qcow2 ] || fail "backing: $backing"
run_vsk "$T/c.out" "$T/c.err" check --repo "$R" sda2-inc2 --fs
expect_status 0 "check --fs of the chain past the failed backup"
# A later check of the whole repository finds the failed backup's image sound, but what it
# holds was found wrong: it stays failed (exit 1) and is still no parent.
run_vsk "$T/c.out" "$T/c.err" check --repo "$R" --fs
expect_status 1 "check of the repository with the failed backup"
expect_line "$T/c.out" "sda2-inc1              DAMAGED: its data failed the check when it was made: the check failed as injected" "check"
run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/l.json" /backups/4/state)" = failed ] || fail "check made the failed backup verified"
[ "$("$JSON_GET" "$T/l.json" /backups/4/state_detail)" = "the check failed as injected" ] || fail "the failure's reason after check"
echo "the failed backup was never built on"
