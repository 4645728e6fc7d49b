#!/usr/bin/env bash
# fio through vsk serve's bridge against loop straight on the same image file, in one run:
# 4 KiB random writes and reads at depth 16, 1 MiB sequential writes, each on a loop device
# with direct I/O (libaio, O_DIRECT). Prints a table with each figure and bridge / straight.
#
#   bench/serve/serve_fio.sh build/release/tools/vsk/vsk [MiB] [seconds] [serve options]
#
# With --o-direct the daemon reads and writes the image with O_DIRECT, as loop with direct I/O
# does on the straight side; without it the image disk goes through the host's page cache.
#
# Needs root, /dev/fuse, loop devices and fio. Everything lives in a new directory under /tmp
# (never on the bridge) and is undone on every exit path.
set -euo pipefail
vsk=$(realpath "$1")
mib=${2:-512}
secs=${3:-10}
shift $(($# < 3 ? $# : 3))
dir=$(mktemp -d /tmp/vsk-serve-bench.XXXXXX)
pid=""
loops=()
cleanup() {
  set +e
  for l in "${loops[@]}"; do losetup -d "$l"; done
  if [ -n "$pid" ]; then
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  if mountpoint -q "$dir/run/dev"; then
    c=$(stat -c %d "$dir/run/dev")
    echo 1 >"/sys/fs/fuse/connections/$c/abort" 2>/dev/null
    umount -l "$dir/run/dev"
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
truncate -s "${mib}M" "$dir/disk.img"
dd if=/dev/urandom of="$dir/disk.img" bs=1M count="$mib" conv=notrunc status=none

"$vsk" serve --run-dir "$dir/run" --disk "$dir/disk.img" --log-level warn "$@" 2>"$dir/serve.log" &
pid=$!
for _ in $(seq 200); do [ -S "$dir/run/control.sock" ] && break; sleep 0.05; done
[ -S "$dir/run/control.sock" ] || { cat "$dir/serve.log"; exit 1; }

run() { # device name job-args...
  local dev=$1 name=$2; shift 2
  fio --name="$name" --filename="$dev" --direct=1 --ioengine=libaio --runtime="$secs" \
    --time_based --output-format=json "$@" 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; r=j["read"]; w=j["write"]
io = r if r["io_bytes"] else w
print("%.0f %.1f" % (io["iops"], io["bw"] / 1024.0))'
}

bridge=$(losetup --direct-io=on -f --show "$dir/run/dev/sda"); loops+=("$bridge")
straight=$(losetup --direct-io=on -f --show "$dir/disk.img"); loops+=("$straight")
printf '%-28s %12s %12s %12s %12s %8s\n' test "bridge IOPS" "bridge MiB/s" "loop IOPS" "loop MiB/s" ratio
for t in "randwrite-4k-qd16:--rw=randwrite --bs=4k --iodepth=16" \
         "randread-4k-qd16:--rw=randread --bs=4k --iodepth=16" \
         "seqwrite-1m-qd4:--rw=write --bs=1M --iodepth=4"; do
  name=${t%%:*}; args=${t#*:}
  # shellcheck disable=SC2086
  read -r bi bb < <(run "$bridge" "$name" $args)
  # shellcheck disable=SC2086
  read -r si sb < <(run "$straight" "$name" $args)
  ratio=$(python3 -c "print('%.2f' % ($bb / $sb if $sb else 0))")
  printf '%-28s %12s %12s %12s %12s %8s\n' "$name" "$bi" "$bb" "$si" "$sb" "$ratio"
done
