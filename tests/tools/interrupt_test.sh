#!/usr/bin/env bash
# Ctrl-C during the quick run, in the middle of its second backup: status 130; the repository
# keeps the complete first backup (a sound qcow2 image, verified) and names nothing else;
# no scratch file is left.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work
VSK_TEST_INJECT=sigint-after=1 run_vsk "$T/i.out" "$T/i.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 130 "interrupted run"
left=$(tree_of "$W")
[ "$left" = "./repo ./repo/lock ./repo/manifest.json ./repo/sda1-full.qcow2 " ] || fail "left: $left"
qemu-img check -q -- "$W/repo/sda1-full.qcow2" || fail "the complete backup is damaged"
run_vsk "$T/l.json" "$T/l.err" list --repo "$W/repo" --json
[ "$("$JSON_GET" "$T/l.json" --length /backups)" = 1 ] || fail "the manifest names more than the complete backup"
[ "$("$JSON_GET" "$T/l.json" /backups/0/name)" = sda1-full ] || fail "not the complete backup"
[ "$("$JSON_GET" "$T/l.json" /backups/0/state)" = verified ] || fail "the complete backup is not verified"
grep -q '"pending": \[\]' "$W/repo/manifest.json" || fail "a pending image is still recorded"
echo "interrupted cleanly; left: $left"
