#!/usr/bin/env bash
# The full-size in-process run (what scripts/main runs without root, FUSE or loop), then check --fs of its repository; its
# incrementals hold at most 1.5 times their changed bytes of data.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work R=$T/work/repo
run_vsk "$T/o.out" "$T/o.err" --in-process --progress 0 --workdir "$W"
expect_status 0 "the full run"
cat "$T/o.out"
run_vsk "$T/c.out" "$T/c.err" check --repo "$R" --fs
expect_status 0 "check --fs"
run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
for i in 1 2 4 5; do
  name=$("$JSON_GET" "$T/l.json" /backups/$i/name)
  changed=$("$JSON_GET" "$T/l.json" /backups/$i/changed_bytes)
  qemu-img map --output=json -f qcow2 -- "$R/$name.qcow2" >"$T/map.json"
  data=$("$JSON_GET" "$T/map.json" --map-data)
  echo "$name: $changed changed, $data of data, $("$JSON_GET" "$T/l.json" /backups/$i/bytes_on_disk) on disk"
  [ $((data * 2)) -le $((changed * 3)) ] || fail "$name: $data bytes of data for $changed changed"
done
echo "the full run passed"
