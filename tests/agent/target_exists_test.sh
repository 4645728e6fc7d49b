#!/usr/bin/env bash
# The default run into a work directory whose backups folder holds an unrelated file under a
# backup's name: the run refuses (status 2, the reason on stderr) and leaves the file, and
# every other file of the user's, as they were.
set -euo pipefail
vsk=$1
dir=$(mktemp -d /tmp/vsk-target.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/backups"
echo "not a backup" >"$dir/backups/sda1-full.qcow2"
echo "mine" >"$dir/notes.txt"
status=0
"$vsk" --quick --progress 0 --workdir "$dir" >"$dir.out" 2>&1 || status=$?
cat "$dir.out"
msg=$(grep -c "backup target $dir/backups/sda1-full.qcow2 exists; not overwriting it" "$dir.out" || true)
rm -f "$dir.out"
[ "$status" -eq 2 ] || { echo "expected status 2, got $status"; exit 1; }
[ "$msg" -eq 1 ] || { echo "the refusal was not reported"; exit 1; }
[ "$(cat "$dir/backups/sda1-full.qcow2")" = "not a backup" ] || { echo "file changed"; exit 1; }
[ "$(cat "$dir/notes.txt")" = "mine" ] || { echo "user file changed"; exit 1; }
left=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./backups ./backups/sda1-full.qcow2 ./notes.txt " ] || { echo "left: $left"; exit 1; }
echo "refused; left: $left"
