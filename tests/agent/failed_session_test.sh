#!/usr/bin/env bash
# A session that goes invalid during the default run (its backing file full): that backup
# fails with the driver's error text and leaves no image, and the next incremental of the
# partition, made against the last complete backup, passes every check.
set -euo pipefail
vsk=$1
dir=$(mktemp -d /tmp/vsk-failed.XXXXXX)
trap 'rm -rf "$dir"' EXIT
"$vsk" --quick --progress 0 --workdir "$dir" --fail-backing sda1-inc1 >"$dir.out" 2>&1 || {
  cat "$dir.out"; rm -f "$dir.out"; echo "the run failed"; exit 1; }
cat "$dir.out"
out=$(cat "$dir.out")
rm -f "$dir.out"
grep -q "sda1 inc1: session vsk[0-9]* failed: FILE IO ERROR; the state stays at the last complete backup" <<<"$out"
grep -q "failed as injected: FILE IO ERROR" <<<"$out"
grep -Eq "^sda1 inc2 +incremental .* ok, e2fsck clean" <<<"$out"
[ ! -e "$dir/backups/sda1-inc1.qcow2" ] && [ ! -e "$dir/backups/sda1-inc1.qcow2.partial" ]
# The chain of the last backup skips the failed one.
backing=$(qemu-img info --output=json "$dir/backups/sda1-inc2.qcow2" | grep -o '"backing-filename": "[^"]*"')
[ "$backing" = '"backing-filename": "sda1-full.qcow2"' ] || { echo "backing: $backing"; exit 1; }
echo "the failed backup was reported and skipped"
