#!/usr/bin/env bash
# Ctrl-C during the default run, in the middle of its second backup: it stops with status 130
# and leaves only the complete first backup (a valid qcow2 image) and the state file.
set -euo pipefail
vsk=$1
dir=$(mktemp -d /tmp/vsk-interrupt.XXXXXX)
trap 'rm -rf "$dir"' EXIT
status=0
"$vsk" --quick --progress 0 --workdir "$dir" --sigint-after 1 >"$dir.out" 2>&1 || status=$?
cat "$dir.out"
rm -f "$dir.out"
if [ "$status" -ne 130 ]; then
  echo "expected status 130, got $status"
  exit 1
fi
left=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
case "$left" in
  "./backups ./backups/sda1-"*".qcow2 ./state.json ") ;;
  *) echo "unexpected files left: $left"; exit 1 ;;
esac
for f in "$dir"/backups/*; do
  case "$f" in
    *.qcow2) qemu-img check -q "$f" || { echo "incomplete backup $f"; exit 1; } ;;
    *) echo "not a backup: $f"; exit 1 ;;
  esac
done
for f in $(cd "$dir" && find . -mindepth 1 -maxdepth 1); do
  case "$f" in ./backups|./state.json) ;; *) echo "left behind: $f"; exit 1 ;; esac
done
# The state names the complete backup and not the interrupted one.
grep -q 'backups/sda1-full.qcow2' "$dir/state.json" || { echo "state lacks the full backup"; exit 1; }
if grep -q 'sda2-' "$dir/state.json"; then echo "state names the interrupted backup"; exit 1; fi
echo "interrupted cleanly; left: $left"
