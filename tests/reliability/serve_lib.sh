# Shared by the daemon's reliability scripts: sourced after tests/tools/lib.sh (VSK, JSON_GET,
# T, fail, run_vsk set). A daemon is started by start_daemon and stopped on every way out.
DPID=

# A raw disk image of 8 MiB with a GPT: sda1 (3 MiB at 1 MiB) and sda2 (the rest), both
# filled with random bytes (no file system: the daemon's commands need none).
make_image() { # FILE
  truncate -s 8M "$1"
  printf 'label: gpt\n,3M\n,\n' | sfdisk -q "$1" >/dev/null 2>&1 || fail "sfdisk on $1"
  head -c $((3 << 20)) /dev/urandom | dd of="$1" bs=1M seek=1 conv=notrunc status=none
  head -c $((3 << 20)) /dev/urandom | dd of="$1" bs=1M seek=4 conv=notrunc status=none
}

# Skips the test (status 77, ctest's SKIP_RETURN_CODE) without the tools a backup needs.
need_tools() { # TOOL...
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "SKIPPED: $t is not installed"; exit 77; }
  done
}

# start_daemon RUN-DIR IMAGE LOG INJECT [ARGS...]: vsk serve in the background (pid in DPID),
# waiting (at most 60 s) until it is ready; fails when it exits first.
start_daemon() {
  local run=$1 image=$2 log=$3 inject=$4 i before now
  shift 4
  # The log is appended to: this daemon's own line is the one after those there.
  before=$(grep -cF "ready: control socket" "$log" 2>/dev/null || true)
  VSK_TEST_INJECT=$inject TMPDIR=$T/tmp "$VSK" serve --run-dir "$run" --disk "$image" \
    --workers 2 --log-file "$log" "$@" >>"$log.out" 2>&1 &
  DPID=$!
  for i in $(seq 1 1200); do
    now=$(grep -cF "ready: control socket" "$log" 2>/dev/null || true)
    [ "${now:-0}" -gt "${before:-0}" ] && return 0
    if ! kill -0 "$DPID" 2>/dev/null; then
      wait "$DPID" 2>/dev/null || true
      DPID=
      cat "$log.out" >&2
      fail "vsk serve exited before it was ready"
    fi
    sleep 0.05
  done
  fail "vsk serve was not ready within 60 s"
}

# SIGTERM, then at most 60 s for the daemon to end (then SIGKILL and a failure); its status
# in $dstatus.
stop_daemon() {
  local i
  [ -n "$DPID" ] || return 0
  kill -TERM "$DPID" 2>/dev/null || true
  for i in $(seq 1 1200); do
    kill -0 "$DPID" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$DPID" 2>/dev/null; then
    kill -9 "$DPID" 2>/dev/null || true
    wait "$DPID" 2>/dev/null || true
    DPID=
    fail "vsk serve did not stop within 60 s of SIGTERM"
  fi
  dstatus=0
  wait "$DPID" 2>/dev/null || dstatus=$?
  DPID=
}

# Whether the daemon's process has ended: gone, or a zombie none of whose threads is left.
daemon_gone() {
  [ -r "/proc/$DPID/status" ] || return 0
  awk '/^State:/ { s = $2 } /^Threads:/ { t = $2 } END { exit !(s == "Z" && t <= 1) }' "/proc/$DPID/status"
}

# SIGKILL of the daemon, reaped, in bounded time. A thread of a killed daemon may wait in the
# kernel for I/O that only the daemon itself would have served (a freeze of the host's file
# system writing back through the bridge): the process then never ends, nor does its FUSE
# connection, until the connection is aborted. After 5 s the script's abort_fuse (when it
# has one) aborts it and says so (ABORTS counts them); without one that is a failure.
ABORTS=0
kill_daemon() {
  local i
  [ -n "$DPID" ] || return 0
  kill -9 "$DPID" 2>/dev/null || true
  for i in $(seq 1 100); do
    daemon_gone && break
    sleep 0.05
  done
  if ! daemon_gone; then
    if declare -F abort_fuse >/dev/null; then
      echo "vsk serve (pid $DPID) has not ended 5 s after SIGKILL: $(grep -h State: "/proc/$DPID/status"), threads waiting in the kernel; aborting its FUSE connection"
      ABORTS=$((ABORTS + 1))
      abort_fuse
    fi
    for i in $(seq 1 200); do
      daemon_gone && break
      sleep 0.05
    done
    daemon_gone || { DPID=; fail "vsk serve did not end after SIGKILL"; }
  fi
  wait "$DPID" 2>/dev/null || true
  DPID=
}

# The repository after any command: every listed backup has its image, every incremental's
# parent is listed before it and verified, every other file of the repository is named by
# `vsk list`, and `vsk check` passes. The listed rows are left in $T/rows (name device kind
# parent state).
check_repo() { # REPO WHAT
  local R=$1 what=$2 name dev kind parent state image present seen=" " images=" " f
  [ -e "$R/manifest.json" ] || return 0
  run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
  expect_status 0 "$what: vsk list"
  "$JSON_GET" "$T/l.json" --rows /backups name device kind parent state image image_present >"$T/rows.all" ||
    fail "$what: list --json: $(cat "$T/l.json")"
  : >"$T/rows"
  while read -r name dev kind parent state image present; do
    [ "$present" = true ] || fail "$what: $name is listed without its image"
    [ "$image" = "$name.qcow2" ] || fail "$what: $name's image is $image"
    if [ "$kind" = incremental ]; then
      case "$seen" in
        *" $parent:verified "*) ;;
        *) fail "$what: $name's parent $parent is not an earlier verified backup ($seen)" ;;
      esac
    fi
    seen+="$name:$state "
    images+="$image "
    echo "$name $dev $kind $parent $state" >>"$T/rows"
  done <"$T/rows.all"
  for f in $(ls -A "$R"); do
    case "$images" in *" $f "*) continue ;; esac
    [ "$f" = lock ] || [ "$f" = manifest.json ] && continue
    expect_line "$T/l.err" "$R/$f" "$what: vsk list names what is left in the repository"
  done
  run_vsk "$T/c.out" "$T/c.err" check --repo "$R"
  expect_status 0 "$what: vsk check"
}

# The chain of BACKUP restored equals bytes [OFFSET, OFFSET + SIZE) of IMAGE (MiB).
check_restore() { # REPO BACKUP IMAGE OFFSET-MIB SIZE-MIB WHAT
  rm -f "$T/restored"
  run_vsk "$T/r.out" "$T/r.err" restore --repo "$1" "$2" --to "$T/restored"
  expect_status 0 "$6: vsk restore $2"
  cmp -s "$T/restored" <(dd if="$3" bs=1M skip="$4" count="$5" status=none) ||
    fail "$6: $2 restored differs from the device"
  rm -f "$T/restored"
}
