#!/usr/bin/env bash
# vsk serve's goals in one run: a real ext4 on a loop device over the bridge's file against the
# same ext4 on a loop device straight on the image file (both `--direct-io=on`), fio with
# libaio and O_DIRECT on one file in it, and the snapshot figures through the daemon. Each
# repetition measures every pair once (the two sides' order alternates); the table shows the
# medians of the repetitions' ratios and every repetition's ratio.
#
#   bench/serve/serve_goals.sh build/release/tools/vsk/vsk [options] [-- serve options]
#     --mib N      the image's size (1024); fio's file is half of it
#     --secs N     seconds per fio run (8)
#     --reps N     repetitions (3)
#     --json FILE  also write every repetition's figures there
#     --dir DIR    where the run's directory (image, run dir, backing files) is made (/tmp);
#                  /dev/shm puts them on tmpfs, whose flushes cost nothing, so that the
#                  figures show the daemon without the host disk's flush latency
#     --buffered   the daemon's image disk goes through the host's page cache (by default it
#                  is opened with O_DIRECT, `vsk serve --o-direct`, as the straight loop device
#                  reads and writes the image with direct I/O: both sides then see the disk)
#
# Needs root, /dev/fuse, a free loop device, fio and mkfs.ext4; without one it says which and
# exits 0 without measuring. Everything lives in a new directory under --dir (never on the
# bridge) and is undone on every exit path. Run it pinned (taskset -c 0-7) on a quiet machine.
set -euo pipefail
usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage
vsk=$(realpath "$1"); shift
mib=1024 secs=8 reps=3 json_out="" direct=(--o-direct) base=/tmp
while [ $# -gt 0 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --secs) secs=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --json) json_out=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    --buffered) direct=(); shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
serve_opts=("${direct[@]}" "$@")

skip() { echo "serve_goals: not measured: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root (FUSE mounts, loop devices, ext4 mounts)"
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
command -v fio >/dev/null || skip "fio is not installed"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
losetup -f >/dev/null 2>&1 || skip "no free loop device (losetup -f failed)"

dir=$(mktemp -d "$base/vsk-serve-goals.XXXXXX")
run=$dir/run mnt=$dir/mnt
pid="" loops=() mounted=() frozen=""
cleanup() {
  set +e
  [ -n "$frozen" ] && fsfreeze -u "$frozen"
  for m in "${mounted[@]}"; do umount "$m"; done
  for l in "${loops[@]}"; do losetup -d "$l"; done
  if [ -n "$pid" ]; then
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "serve_goals: the daemon did not stop; its log: $dir/serve.log kept" >&2
      kill -KILL "$pid"
    fi
    wait "$pid" 2>/dev/null
  fi
  if mountpoint -q "$run/dev"; then
    echo 1 >"/sys/fs/fuse/connections/$(stat -c %d "$run/dev")/abort" 2>/dev/null
    umount -l "$run/dev"
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

truncate -s "${mib}M" "$dir/disk.img"
# Initialised in full now, so nothing runs in the background of the measured mounts. Made on a
# loop device: mkfs on a file asks every loop device whether it is over that file, and one
# over a hung FUSE file (anyone's) would never answer.
l=$(losetup -f --show "$dir/disk.img"); loops+=("$l")
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$l"
losetup -d "$l"; loops=()
mkdir -p "$mnt"
file_mib=$((mib / 2))

# At debug level the daemon logs each session start's phases (the host freeze among them).
"$vsk" serve --run-dir "$run" --disk "$dir/disk.img" --log-level debug "${serve_opts[@]}" \
  2>"$dir/serve.log" &
pid=$!
for _ in $(seq 200); do [ -S "$run/control.sock" ] && break; sleep 0.05; done
[ -S "$run/control.sock" ] || { cat "$dir/serve.log" >&2; echo "serve_goals: the daemon did not start" >&2; exit 1; }

attach() { # file -> mounts it at $mnt
  local l; l=$(losetup --direct-io=on -f --show "$1"); loops+=("$l")
  mount -t ext4 "$l" "$mnt"; mounted+=("$mnt")
}
detach() {
  umount "$mnt"; mounted=()
  for l in "${loops[@]}"; do losetup -d "$l"; done; loops=()
}
# fio NAME ARGS... -> "IOPS MiB/s" of the job's one direction.
fio_run() {
  local name=$1; shift
  fio --name="$name" --direct=1 --ioengine=libaio --output-format=json "$@" 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; r=j["read"]; w=j["write"]
io = r if r["io_bytes"] else w
print("%.0f %.1f" % (io["iops"], io["bw"] / 1024.0))'
}
on_file() { fio_run "$@" --filename="$mnt/fio.dat" --size="${file_mib}M"; }
timed() { on_file "$@" --runtime="$secs" --time_based --ramp_time=1; }
# The control socket's "session start" / "stop-session": prints the id and the milliseconds
# from the request to the reply.
ctl() {
  python3 - "$run/control.sock" "$@" <<'EOF'
import json, socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f = s.makefile("rw")
req = {"version": 1, "op": sys.argv[2]}
if sys.argv[2] == "session start": req["device"] = sys.argv[3]
else: req["id"] = int(sys.argv[3])
t = time.monotonic(); f.write(json.dumps(req) + "\n"); f.flush()
r = json.loads(f.readline()); ms = (time.monotonic() - t) * 1000
if not r.get("ok"): sys.exit("serve_goals: %s failed: %s" % (sys.argv[2], r.get("error")))
print(r.get("session", {}).get("id", 0), "%.1f" % ms)
EOF
}
results=$dir/results
: >"$results"
put() { echo "$*" >>"$results"; } # figure rep subject baseline

side() { # bridge|straight rep
  local fig
  if [ "$1" = bridge ]; then attach "$run/dev/sda"; else attach "$dir/disk.img"; fi
  for fig in randwrite:"--rw=randwrite --bs=4k --iodepth=16" \
             seqwrite:"--rw=write --bs=1M --iodepth=4" \
             randread:"--rw=randread --bs=4k --iodepth=16"; do
    # shellcheck disable=SC2086
    read -r iops mibs < <(timed "${fig%%:*}" ${fig#*:})
    echo "$1 $2 ${fig%%:*} $iops $mibs" >>"$dir/sides"
  done
  if [ "$1" = bridge ]; then
    # An idle file system: nothing left to write back at the freeze (its own syncfs: a global
    # sync would wait for every file system of the machine).
    sync -f "$mnt"; sleep 1
    read -r id ms < <(ctl "session start" sda)
    put start "$2" "$ms" 50
    # The daemon's own share: its start less the host's freeze inside it, from its log line
    # "session start on sda took T ms: ..., host freeze F, ...".
    local own
    own=$(sed -n 's/.*session start on sda took \([0-9.]*\) ms: .*host freeze \([0-9.]*\),.*/\1 \2/p' \
      "$dir/serve.log" | tail -n 1 | awk '{ printf "%.1f", $1 - $2 }')
    [ -n "$own" ] && put own "$2" "$own" 0
    local a b
    read -r _ a < <(fio_run fullread --filename="$run/dev/vsk$id" --rw=read --bs=1M --iodepth=4)
    read -r _ b < <(fio_run fullread --filename="$run/dev/sda" --rw=read --bs=1M --iodepth=4)
    put fullread "$2" "$a" "$b"
    # Every block of the file written once: each first write waits for its copy, so after
    # this pass all of them are saved.
    on_file presave --rw=write --bs=1M --iodepth=4 >/dev/null
    read -r iops mibs < <(timed randwrite-session --rw=randwrite --bs=4k --iodepth=16)
    echo "bridge $2 randwrite-session $iops $mibs" >>"$dir/sides"
    ctl stop-session "$id" >/dev/null
  else
    # The host kernel's own freeze of the same idle ext4 on a plain loop device: what a session
    # start cannot go below.
    sync -f "$mnt"; sleep 1
    local t0 t1
    frozen=$mnt; t0=$(date +%s%N); fsfreeze -f "$mnt"; t1=$(date +%s%N)
    fsfreeze -u "$mnt"; frozen=""
    put freeze "$2" "$(( (t1 - t0) / 1000 ))" 0
  fi
  detach
}

attach "$run/dev/sda"
on_file layout --rw=write --bs=1M --iodepth=4 >/dev/null
detach
: >"$dir/sides"
for rep in $(seq "$reps"); do
  if [ $((rep % 2)) = 1 ]; then side bridge "$rep"; side straight "$rep"
  else side straight "$rep"; side bridge "$rep"; fi
  echo "serve_goals: repetition $rep of $reps done" >&2
done

python3 - "$dir/sides" "$results" "$json_out" "$mib" "$secs" "${serve_opts[*]:-}" "$base" <<'EOF'
import json, statistics, sys
sides, results, json_out, mib, secs, opts, where = sys.argv[1:8]
by = {}
for line in open(sides):
    side, rep, fig, iops, mibs = line.split()
    by.setdefault((fig, int(rep)), {})[side] = (float(iops), float(mibs))
rows = []  # name, unit, [(subject, baseline, ratio)], goal, higher-is-better
def pair(fig, subject_fig, name, unit, goal, index):
    reps = []
    for (f, rep), s in sorted(by.items()):
        if f != fig or "straight" not in s: continue
        subj = by.get((subject_fig, rep), {}).get("bridge")
        if subj is None: continue
        a, b = subj[index], s["straight"][index]
        reps.append((a, b, a / b if b else 0.0))
    rows.append((name, unit, reps, goal, True))
pair("randwrite", "randwrite", "4 KiB random writes, depth 16, no session", "IOPS", 0.85, 0)
pair("randwrite", "randwrite-session", "the same, session with all blocks saved", "IOPS", 0.8, 0)
pair("seqwrite", "seqwrite", "1 MiB sequential writes, depth 4", "MiB/s", 0.85, 1)
pair("randread", "randread", "4 KiB random reads, depth 16", "IOPS", 0.7, 0)
full, start, freeze, own = [], [], {}, []
for line in open(results):
    fig, rep, a, b = line.split()
    a, b = float(a), float(b)
    if fig == "fullread": full.append((a, b, a / b if b else 0.0))
    if fig == "freeze": freeze[rep] = a / 1000.0
    if fig == "own": own.append((a, 0.0, a))
for line in open(results):
    fig, rep, a, b = line.split()
    if fig == "start": start.append((float(a), freeze.get(rep, 0.0), float(a)))
rows.append(("full read of vsk1 / of sda (1 MiB, depth 4)", "MiB/s", full, 0.8, True))
rows.append(("session start on the idle mounted ext4, with the freeze", "ms", start, 50, False))
rows.append(("  of it the daemon's own (less the host freeze in it)", "ms", own, None, False))
print("%-56s %10s %10s %7s %-20s %5s %s" % ("figure", "bridge", "straight", "ratio", "repetitions", "goal", "met"))
out = []
for name, unit, reps, goal, higher in rows:
    if not reps:
        print("%-56s not measured" % name); continue
    med = statistics.median(r[2] for r in reps)
    subj = statistics.median(r[0] for r in reps)
    base = statistics.median(r[1] for r in reps)
    met = None if goal is None else med >= goal if higher else med <= goal
    each = "/".join(("%.2f" if higher else "%.0f") % r[2] for r in reps)
    if higher:
        print("%-56s %10.0f %10.0f %7.2f %-20s %5s %s" % (name, subj, base, med, each, ">=%g" % goal, "yes" if met else "NO"))
    elif goal is None:
        print("%-56s %10.1f %10s %7s %-20s %5s %s" % (name + " (ms)", subj, "-", "-", each, "-", "-"))
    else:
        print("%-56s %10.1f %10.1f %7s %-20s %5s %s" % (name + " (ms)", subj, base, "-", each, "<=%g" % goal, "yes" if met else "NO"))
    out.append({"figure": name, "unit": unit, "median": med, "goal": goal, "met": met,
                "repetitions": [{"subject": a, "baseline": b, "ratio": r} for a, b, r in reps]})
print("(bridge and straight: the medians of their own figures; the session start's straight "
      "figure is fsfreeze -f of the same idle ext4 on the straight loop device; medians of %d "
      "repetitions; image %s MiB, fio file half of it, %s s per fio run%s; in %s)" % (
      max(len(r[2]) for r in rows), mib, secs, "; serve " + opts if opts else "", where))
if json_out:
    json.dump({"mib": int(mib), "secs": int(secs), "serve_options": opts, "rows": out}, open(json_out, "w"), indent=1)
EOF
