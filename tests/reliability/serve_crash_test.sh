#!/usr/bin/env bash
# The daemon SIGKILLed with I/O in flight, through the host's kernel: vsk serve on a disk image,
# ext4 on a loop device (direct I/O) over the bridge's sda1 with a writer of fsynced files,
# and a writer of O_DIRECT, fsynced blocks straight to the bridge's sda2; each kill lands after
# a random delay, while only the writers run ("io") or while a backup of sda1 copies as well
# ("backup"), or the daemon kills itself at one of a backup's manifest saves (the test hook
# kill-at-save, "save"). After each kill:
#   - the writers end within 30 s (no hang: the FUSE connection went with the daemon; it is
#     aborted through /sys/fs/fuse/connections/N/abort only when it did not), their last
#     command failing with an I/O error, and so does the killed backup's client;
#   - everything is taken away (umount, losetup -d, the bridge unmounted) within bounds;
#   - the repository lists only complete backups, names what the kill left, `vsk check` passes;
#   - a restarted daemon serves the disk again: ext4 mounts (its journal replayed through the
#     bridge), every file of the round whose fsync returned is there with its contents (and
#     is then removed), `e2fsck -fn` passes
#     after the unmount, and every block of sda2 holds its last acknowledged version or a later
#     one;
#   - the next backup of sda1 is full, and says why (the daemon restarted, so the writes since
#     the last backup are not known), and is verified.
# Needs root, /dev/fuse, loop devices, mkfs.ext4, e2fsck, sfdisk, qemu-img and qemu-nbd; skips
# (status 77) with the reason where one is missing. Every path undoes what it made; only loop
# devices over this test's own files are detached.
# The default form: 3 kills (io, backup, save); with a third argument "long"
# (label long): VSK_CRASH_KILLS (default 40). VSK_CRASH_SEED repeats the kinds and delays.
VSK=$1 JSON_GET=$2 FORM=${3:-}
. "$(dirname "$0")/../tools/lib.sh"
. "$(dirname "$0")/serve_lib.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: the daemon's crash test needs root (FUSE mounts, loop devices)"; exit 77; }
[ -w /dev/fuse ] || { echo "SKIPPED: the daemon's crash test needs a usable /dev/fuse"; exit 77; }
[ -w /dev/loop-control ] || { echo "SKIPPED: the daemon's crash test needs loop devices"; exit 77; }
need_tools losetup mkfs.ext4 e2fsck sfdisk qemu-img qemu-nbd mountpoint fsfreeze
if [ "$FORM" = long ]; then KILLS=${VSK_CRASH_KILLS:-40}; else KILLS=${VSK_CRASH_KILLS:-3}; fi
SEED=${VSK_CRASH_SEED:-$(($(date +%s%N) / 1000 % 1000000))}
RANDOM=$SEED
echo "seed $SEED (VSK_CRASH_SEED=$SEED repeats the kinds and delays)"

IMG=$T/disk.img R=$T/run REPO=$T/repo LOG=$T/serve.log MNT=$T/mnt
LOOPS=() WPIDS=() CONN=0 ROUND=0 KIND=""
mkdir -p "$MNT"

# Whether DIR is a mount point, by the mount table (a dead FUSE mount cannot be stat'ed).
mounted() { awk -v p="$1" '$5 == p { f = 1 } END { exit !f }' /proc/self/mountinfo; }

# Loop devices over this test's files only.
attach_loop() { # FILE -> $LOOPDEV
  LOOPDEV=$(timeout 20 losetup --direct-io=on -f --show "$1") || fail "losetup over $1"
  LOOPS+=("$LOOPDEV")
}
detach_loops() {
  local l b i
  for l in "${LOOPS[@]+"${LOOPS[@]}"}"; do
    b=$(cat "/sys/block/${l#/dev/}/loop/backing_file" 2>/dev/null || true)
    case "$b" in "$T"/*) timeout 20 losetup -d "$l" 2>/dev/null || true ;; esac
    for i in $(seq 1 250); do
      [ -e "/sys/block/${l#/dev/}/loop/backing_file" ] || break
      sleep 0.02
    done
  done
  LOOPS=()
}
abort_fuse() {
  [ "$CONN" -gt 0 ] || return 0
  mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl /sys/fs/fuse/connections 2>/dev/null || true
  [ -e "/sys/fs/fuse/connections/$CONN/abort" ] && echo 1 >"/sys/fs/fuse/connections/$CONN/abort" 2>/dev/null
  return 0
}
stop_writers() {
  local p
  for p in "${WPIDS[@]+"${WPIDS[@]}"}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${WPIDS[@]+"${WPIDS[@]}"}"; do wait "$p" 2>/dev/null || true; done
  WPIDS=()
}
# Everything taken away, in the order docs/serve.md gives; bounded at each step.
undo_all() {
  stop_writers
  # (A daemon killed while it froze the file system above it never thawed it.)
  if mounted "$MNT"; then timeout 10 fsfreeze -u "$MNT" 2>/dev/null || true; fi
  if mounted "$MNT"; then timeout 20 umount "$MNT" 2>/dev/null || timeout 20 umount -l "$MNT" 2>/dev/null || true; fi
  detach_loops
  if mounted "$R/dev"; then
    abort_fuse
    timeout 20 fusermount3 -u "$R/dev" 2>/dev/null || timeout 20 umount -l "$R/dev" 2>/dev/null || true
  fi
}
on_exit() {
  local rc=$?
  stop_writers
  if [ -n "$DPID" ] && mounted "$R/dev"; then abort_fuse; fi
  kill_daemon
  undo_all
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || { echo "crash test FAILED in round $ROUND ($KIND); seed $SEED" >&2; tail -15 "$LOG" >&2 2>/dev/null; }
  cleanup_test
}
trap on_exit EXIT

# The daemon (with INJECT), sda1's ext4 mounted at MNT over a loop device.
serve_and_mount() { # INJECT
  start_daemon "$R" "$IMG" "$LOG" "$1"
  CONN=$(grep -o 'FUSE connection [0-9]*' "$LOG" | tail -1 | awk '{print $3}')
  attach_loop "$R/dev/sda1"
  LOOP1=$LOOPDEV
  timeout 60 mount "$LOOP1" "$MNT" || fail "mount of sda1's ext4 after a restart"
}

# Stamped blocks of sda2: "b=B v=V " repeated over 4096 bytes.
block_of() { # B V
  local s="b=$1 v=$2 "
  while [ "${#s}" -lt 4096 ]; do s+=$s; done
  printf '%s' "${s:0:4096}"
}

writer_files() { # DIR ACKS
  local i=0 f
  mkdir -p "$1" || { echo "mkdir: $?" >"$2.end"; return 0; }
  while [ "$i" -lt 2000 ]; do
    i=$((i + 1))
    head -c 8192 /dev/urandom >"$2.tmp"
    if ! dd if="$2.tmp" of="$1/f$i" bs=8192 conv=fsync status=none 2>"$2.end"; then return 0; fi
    echo "$1/f$i $(md5sum <"$2.tmp" | cut -c1-32)" >>"$2"
  done
  echo "wrote 2000 files" >"$2.end"
}

writer_blocks() { # ACKS ROUND
  local v=$(($2 * 100000)) b
  while :; do
    v=$((v + 1)) b=$((RANDOM % 512))
    block_of "$b" "$v" >"$1.tmp"
    if ! dd if="$1.tmp" of="$R/dev/sda2" bs=4096 seek="$b" oflag=direct conv=notrunc,fsync status=none 2>"$1.end"; then return 0; fi
    echo "$b $v" >>"$1"
  done
}

# Each acknowledged file and block is there (the daemon running, MNT mounted).
check_acks() {
  local f sum b v got
  for a in "$T"/acks.files.*; do
    case $a in *.end | *.tmp) continue ;; esac
    [ -e "$a" ] || continue
    while read -r f sum; do
      [ -e "$f" ] || fail "$f was fsynced before the kill and is gone"
      [ "$(md5sum <"$f" | cut -c1-32)" = "$sum" ] || fail "$f was fsynced before the kill and differs"
      FILES=$((FILES + 1))
    done <"$a"
  done
  declare -A last=()
  for a in "$T"/acks.blocks.*; do
    case $a in *.end | *.tmp) continue ;; esac
    [ -e "$a" ] || continue
    while read -r b v; do last[$b]=$v; done <"$a"
  done
  for b in "${!last[@]}"; do
    got=$(dd if="$R/dev/sda2" bs=4096 skip="$b" count=1 iflag=direct status=none | head -c 40)
    [[ "$got" =~ ^b=$b\ v=([0-9]+)\  ]] || fail "block $b of sda2 holds \"$got\", not a version of it"
    [ "${BASH_REMATCH[1]}" -ge "${last[$b]}" ] ||
      fail "block $b of sda2 holds version ${BASH_REMATCH[1]}, older than the acknowledged ${last[$b]}"
    BLOCKS=$((BLOCKS + 1))
  done
}

# Set-up: the image, ext4 on sda1, a first full backup.
truncate -s 64M "$IMG"
printf 'label: gpt\n,32M\n,\n' | sfdisk -q "$IMG" >/dev/null 2>&1 || fail "sfdisk"
start_daemon "$R" "$IMG" "$LOG" "backup-chunk-ms=60"
attach_loop "$R/dev/sda1"
LOOP1=$LOOPDEV
mkfs.ext4 -q -F -b 4096 "$LOOP1" || fail "mkfs.ext4"
timeout 60 mount "$LOOP1" "$MNT" || fail "mount"
CONN=$(grep -o 'FUSE connection [0-9]*' "$LOG" | tail -1 | awk '{print $3}')
run_vsk "$T/b.out" "$T/b.err" backup --run-dir "$R" sda1 --repo "$REPO" --json
expect_status 0 "the first backup"

FILES=0 BLOCKS=0 KILLED_BACKUPS=0 KILLED_IO=0 ERRORS=""
START=$(date +%s)
for ROUND in $(seq 1 "$KILLS"); do
  case $ROUND in
    1) KIND=io ;;
    2) KIND=backup ;;
    3) KIND=save ;;
    *) KIND=$(printf '%s\n' io backup save | sed -n "$((1 + RANDOM % 3))p") ;;
  esac
  SAVE=0
  if [ "$KIND" = save ]; then
    # The daemon kills itself at the SAVE-th manifest save of its life: the backup's
    # record of its image to come (1), of the image made (2), of its check (3).
    SAVE=$((1 + RANDOM % 3))
    timeout 60 umount "$MNT" || fail "round $ROUND: umount before the restart"
    detach_loops
    stop_daemon
    [ "$dstatus" -eq 0 ] || fail "round $ROUND: vsk serve's stop: status $dstatus"
    serve_and_mount "backup-chunk-ms=60,kill-at-save=$SAVE"
  fi
  rm -f "$T"/acks.*.tmp
  writer_files "$MNT/r$ROUND" "$T/acks.files.$ROUND" &
  WPIDS+=($!)
  writer_blocks "$T/acks.blocks.$ROUND" "$ROUND" &
  WPIDS+=($!)
  BPID=
  if [ "$KIND" != io ]; then
    # 32 MiB at 60 ms a chunk.
    # Half of them full (about 2 s of copying), the others incremental (short: the kill
    # mostly lands in the session's start, the check or the repository's updates).
    full=""
    [ $((RANDOM % 2)) -eq 0 ] && full=--full
    TMPDIR=$T/tmp "$VSK" backup --run-dir "$R" sda1 --repo "$REPO" $full >"$T/kb.out" 2>"$T/kb.err" &
    BPID=$!
    delay=$((300 + RANDOM % 1600))
  else
    delay=$((200 + RANDOM % 1500))
  fi
  if [ "$KIND" = save ]; then
    for i in $(seq 1 600); do
      kill -0 "$DPID" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$DPID" 2>/dev/null && fail "round $ROUND: the daemon did not kill itself at save $SAVE within 30 s"
    delay="save $SAVE"
  else
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  fi
  kill_daemon
  # The writers end by themselves: their in-flight I/O fails.
  for i in $(seq 1 600); do
    alive=0
    for p in "${WPIDS[@]}" $BPID; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    [ "$i" -eq 200 ] && { echo "round $ROUND: the writers still run 10 s after the kill: aborting FUSE connection $CONN"; abort_fuse; }
    sleep 0.05
  done
  [ "$alive" -eq 0 ] || fail "round $ROUND: writers or the backup's client still running 30 s after the kill"
  for p in "${WPIDS[@]}"; do wait "$p" || true; done
  WPIDS=()
  for e in "$T/acks.files.$ROUND.end" "$T/acks.blocks.$ROUND.end"; do
    grep -q "Input/output error\|Transport endpoint is not connected\|Software caused connection abort\|Read-only file system\|No such device\|No space left on device" "$e" ||
      fail "round $ROUND: a writer ended without an I/O error: $(cat "$e")"
    ERRORS+="$(sed 's/.*: //' "$e" | sort -u | head -1)|"
  done
  if [ -n "$BPID" ]; then
    st=0
    wait "$BPID" || st=$?
    [ "$st" -ne 0 ] || { [ -s "$T/kb.out" ] || fail "round $ROUND: the killed backup's client said nothing"; }
    if [ "$st" -ne 0 ]; then
      KILLED_BACKUPS=$((KILLED_BACKUPS + 1))
      grep -q "^vsk: ." "$T/kb.err" || fail "round $ROUND: the killed backup's client failed without a message"
    fi
  else
    KILLED_IO=$((KILLED_IO + 1))
  fi
  undo_all
  mounted "$R/dev" && fail "round $ROUND: the bridge is still mounted after the clean-up"
  check_repo "$REPO" "round $ROUND, after the kill"

  # The restart: the disks are served again, the journal replays, nothing acknowledged is lost.
  serve_and_mount "backup-chunk-ms=60"
  check_acks
  timeout 60 umount "$MNT" || fail "round $ROUND: umount"
  timeout 120 e2fsck -fn "$LOOP1" >"$T/fsck.out" 2>&1 || { cat "$T/fsck.out" >&2; fail "round $ROUND: e2fsck -fn after the replay"; }
  timeout 60 mount "$LOOP1" "$MNT" || fail "round $ROUND: mount again"
  # The round's files are checked: they go, so that the file system does not fill up.
  rm -rf "$MNT/r$ROUND"
  mv "$T/acks.files.$ROUND" "$T/files.$ROUND.checked"
  # Tracking did not survive the kill: the next backup is full and says why.
  run_vsk "$T/b.out" "$T/b.err" backup --run-dir "$R" sda1 --repo "$REPO" --json
  expect_status 0 "round $ROUND: the backup after the restart"
  kind=$("$JSON_GET" "$T/b.out" /kind) reason=$("$JSON_GET" "$T/b.out" /reason)
  [ "$kind" = full ] || fail "round $ROUND: the backup after the restart is $kind ($reason)"
  case "$reason" in
    # (After two restarts with no full backup between them, the state file already says
    # the tracking was lost; a kill between a backup's check and the daemon's record of it
    # leaves the repository's newest verified backup one the tracking does not start at.)
    "the daemon restarted since sda1-"*": the writes in between are not known") ;;
    "change tracking of sda1 was lost since sda1-"*) ;;
    "the daemon's change tracking of sda1 does not start at sda1-"*) ;;
    *) fail "round $ROUND: the full backup after the restart says \"$reason\"" ;;
  esac
  check_repo "$REPO" "round $ROUND, after the next backup"
  said=""
  [ -z "$BPID" ] || said="; the backup's client: $(tail -1 "$T/kb.err")"
  when="after $delay ms"
  [ "$KIND" != save ] || when="at manifest save $SAVE"
  echo "round $ROUND: killed during $KIND $when; $(wc -l <"$T/files.$ROUND.checked") files and $(wc -l <"$T/acks.blocks.$ROUND") blocks acknowledged$said; next backup full: $reason"
done
# A clean stop at the end: unmount, detach, SIGTERM.
timeout 60 umount "$MNT" || fail "the last umount"
detach_loops
stop_daemon
[ "$dstatus" -eq 0 ] || { tail -20 "$LOG" >&2; fail "vsk serve's last stop: status $dstatus"; }
# Every daemon of the test, the killed ones too, wrote its stderr there.
if grep -q "ERROR: \(Address\|Leak\)Sanitizer\|WARNING: ThreadSanitizer\|runtime error:" "$LOG.out"; then
  grep -m5 -A20 "Sanitizer\|runtime error" "$LOG.out" >&2
  fail "a sanitizer report of vsk serve"
fi
echo "$ABORTS FUSE connections aborted by the test (a killed daemon that could not end)"
echo "$KILLS kills ($KILLED_IO during I/O, $((KILLS - KILLED_IO)) during a backup or at a manifest save, $KILLED_BACKUPS backups failed by them) in $(($(date +%s) - START)) s; $FILES acknowledged files and $BLOCKS acknowledged blocks checked; the writers' errors: $(printf '%s' "$ERRORS" | tr '|' '\n' | sort | uniq -c | awk '{c=$1; $1=""; printf "%s%s x%d", s, $0, c; s=";"}')"
