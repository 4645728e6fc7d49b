#!/usr/bin/env bash
# The fault sweep of the daemon's commands: vsk serve without its FUSE bridge (the test hook
# no-bridge: no root, no kernel), one scenario per daemon:
#   snapshot-start sda1, snapshot-stop, a backup of sda1 into a repository, then the health
#   checks: a second backup of sda1 (an incremental on the first where that one is
#   verified), a session on sda2 that the daemon's stop ends, the daemon's exit status (0: it
#   stopped everything, its stand-in leak check passed, and a sanitizer found nothing),
#   `vsk check` of the repository, the last backup restored equal to the device.
# The phases (the test hook fault=PHASE, tools/vsk/serve/faults.h): session-start,
# session-stop, backup (the connection's task for the whole backup), backup-start,
# backup-stop (the backup's session started and stopped on the session task) and shutdown
# (the session task stopping what is left at SIGTERM). For each, a first run counts the
# stand-in's fault points the phase's task passes; then one run per point fails that one.
# Each failure must show: the command fails with an error, or its session reports the error;
# a failed stop keeps the session (and a second stop ends it); a failed backup leaves no
# backup that looks complete (the repository lists only backups whose images are there,
# names every other file, and `vsk check` passes); silent success only with the right
# result. Then every health check must pass.
# The default form fails every point of the backup's own task (two of a kind with more than
# 8: the first and one chosen by the seed) and of the stops, and one point of each kind in
# the starts, chosen by the seed; with a third argument "long" (label long), or
# VSK_SWEEP_ALL=1, every point. The runs go VSK_SWEEP_JOBS (2) at a time. The table of
# points and outcomes is printed.
#   VSK_SWEEP_SEED     the seed of the sampled points (printed)
#   VSK_SWEEP_PHASES   the phases to sweep (default: all)
#   VSK_SWEEP_POINT    one run alone, PHASE/KIND/N
#   VSK_SWEEP_KEEP=1   keep each run's directory (its daemon's log)
VSK=$1 JSON_GET=$2 FORM=${3:-}
. "$(dirname "$0")/../tools/lib.sh"
. "$(dirname "$0")/serve_lib.sh"
need_tools sfdisk qemu-img qemu-nbd
ALL=${VSK_SWEEP_ALL:-0}
[ "$FORM" = long ] && ALL=1
SEED=${VSK_SWEEP_SEED:-$(($(date +%s%N) / 1000 % 1000000))}
RANDOM=$SEED
PHASES=${VSK_SWEEP_PHASES:-session-start session-stop backup backup-start backup-stop shutdown}
echo "seed $SEED (VSK_SWEEP_SEED=$SEED repeats the sampled points)"

IMG0=$T/disk0.img
make_image "$IMG0"
WHERE=""
on_exit() {
  local rc=$? l
  for l in "${LANES[@]+"${LANES[@]}"}"; do
    kill "${l%% *}" 2>/dev/null || true
    wait "${l%% *}" 2>/dev/null || true
  done
  kill_daemon
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || echo "serve sweep FAILED at $WHERE; seed $SEED" >&2
  cleanup_test
}
trap on_exit EXIT

RUNS=0
declare -A OUTCOMES=() POINTS=()

sessions_of() { # RUN-DIR: SESS="id:device:failed ..." of the daemon's sessions
  run_vsk "$T/st.json" "$T/st.err" status --json --run-dir "$1"
  expect_status 0 "$WHERE: vsk status"
  SESS=$("$JSON_GET" "$T/st.json" --rows /sessions id device failed | tr ' ' ':' | tr '\n' ' ') ||
    fail "$WHERE: status --json: $(cat "$T/st.json")"
}

# One daemon's life with the fault hook INJECT ("" for none); the outcome in $WHAT, the
# window's log line in $WINDOW.
scenario() { # PHASE KIND N
  local phase=$1 kind=$2 nth=$3 W R REPO LOG IMG id bname bkind bstate b1="" b1kind="" want last inject
  RUNS=$((RUNS + 1))
  W=$T/w$RUNS
  mkdir -p "$W"
  R=$W/run REPO=$W/repo LOG=$W/serve.log IMG=$W/disk.img
  cp "$IMG0" "$IMG"
  inject="no-bridge,fault=$phase"
  [ -n "$kind" ] && inject+="/$kind/$nth"
  WHAT=""
  start_daemon "$R" "$IMG" "$LOG" "$inject"

  # The session commands.
  run_vsk "$W/s.out" "$W/s.err" snapshot-start --run-dir "$R" sda1
  if [ "$status" -eq 0 ]; then
    id=$(sed -n 's/^session \([0-9]*\) on sda1: .*/\1/p' "$W/s.out")
    [ -n "$id" ] || fail "$WHERE: snapshot-start said $(cat "$W/s.out")"
    sessions_of "$R"
    case "$SESS" in
      "$id:sda1:false ") ;;
      "$id:sda1:true ") WHAT="session error" ;;
      *) fail "$WHERE: after snapshot-start the sessions are \"$SESS\"" ;;
    esac
    run_vsk "$W/p.out" "$W/p.err" snapshot-stop --run-dir "$R" "$id"
    if [ "$status" -eq 0 ]; then
      sessions_of "$R"
      [ -z "$SESS" ] || fail "$WHERE: a stopped session is listed: $SESS"
    else
      expect_status 1 "$WHERE: snapshot-stop"
      grep -q "^vsk: session $id was not stopped: ." "$W/p.err" ||
        fail "$WHERE: snapshot-stop failed without saying why: $(cat "$W/p.err")"
      sessions_of "$R"
      case "$SESS" in
        "$id:sda1:"*) ;;
        *) fail "$WHERE: a failed stop did not keep the session: $SESS" ;;
      esac
      WHAT=${WHAT:+$WHAT; }"snapshot-stop fails, the session is kept"
      run_vsk "$W/p.out" "$W/p.err" stop-session --run-dir "$R" "$id"
      expect_status 0 "$WHERE: the second stop"
      sessions_of "$R"
      [ -z "$SESS" ] || fail "$WHERE: sessions after the second stop: $SESS"
    fi
  else
    expect_status 1 "$WHERE: snapshot-start"
    grep -q "^vsk: ." "$W/s.err" || fail "$WHERE: snapshot-start failed without an error: $(cat "$W/s.err")"
    sessions_of "$R"
    [ -z "$SESS" ] || fail "$WHERE: a failed start left a session: $SESS"
    WHAT="snapshot-start fails"
  fi

  # The backup.
  run_vsk "$W/b.out" "$W/b.err" backup --run-dir "$R" sda1 --repo "$REPO" --json
  if [ "$status" -eq 0 ]; then
    b1=$("$JSON_GET" "$W/b.out" /name)
    [ "$("$JSON_GET" "$W/b.out" /state)" = verified ] || fail "$WHERE: backup status 0 but $(cat "$W/b.out")"
  else
    expect_status 1 "$WHERE: backup"
    grep -q "^vsk: ." "$W/b.err" || fail "$WHERE: the backup failed without an error: $(cat "$W/b.err")"
    WHAT=${WHAT:+$WHAT; }"backup fails"
  fi
  check_repo "$REPO" "$WHERE: after the first backup"
  if [ -e "$REPO/manifest.json" ]; then
    while read -r bname _ bkind _ bstate; do
      [ "$bname" = "$b1" ] && b1kind=$bkind && continue
      [ "$bstate" != verified ] || fail "$WHERE: the failed backup left $bname listed as verified"
    done <"$T/rows"
    [ -z "$b1" ] || [ -n "$b1kind" ] || fail "$WHERE: backup $b1 is not listed"
  fi
  sessions_of "$R"
  if [ -n "$SESS" ]; then
    # Only a backup that says so may leave its session behind; a stop then ends it.
    grep -q "was not stopped (.*): stop it with vsk stop-session ${SESS%%:*}\$" "$W/b.err" ||
      fail "$WHERE: the backup left a session ($SESS) and said: $(cat "$W/b.err")"
    run_vsk "$W/p.out" "$W/p.err" stop-session --run-dir "$R" "${SESS%%:*}"
    expect_status 0 "$WHERE: the stop of the backup's session"
    WHAT=${WHAT:+$WHAT; }"the backup's session is kept, and the backup says so"
  fi

  # The daemon still works: the next backup (an incremental on a verified first one), a
  # session on the other device.
  run_vsk "$W/b2.out" "$W/b2.err" backup --run-dir "$R" sda1 --repo "$REPO" --json
  expect_status 0 "$WHERE: the next backup"
  last=$("$JSON_GET" "$W/b2.out" /name)
  if [ -n "$b1" ]; then
    want=incremental
  else
    want=full
  fi
  [ "$("$JSON_GET" "$W/b2.out" /kind)" = $want ] ||
    fail "$WHERE: the next backup is $("$JSON_GET" "$W/b2.out" /kind) ($("$JSON_GET" "$W/b2.out" /reason)), not $want"
  run_vsk "$W/s2.out" "$W/s2.err" snapshot-start --run-dir "$R" sda2
  expect_status 0 "$WHERE: a session on sda2"
  sessions_of "$R"
  [[ "$SESS" == [0-9]*:sda2:false\  ]] || fail "$WHERE: sessions with one on sda2: \"$SESS\""

  # Its stop ends the session on sda2, drains and saves, and finds no leak.
  stop_daemon
  if [ "$dstatus" -ne 0 ]; then
    if [ "$phase" = shutdown ] && [ -n "$kind" ] && grep -q "was not stopped: ." "$LOG"; then
      WHAT=${WHAT:+$WHAT; }"the daemon's stop fails, says which session it kept"
    else
      tail -30 "$LOG" >&2
      fail "$WHERE: vsk serve exited with status $dstatus"
    fi
  fi
  grep -q "ERROR: \(Address\|Leak\)Sanitizer\|WARNING: ThreadSanitizer\|runtime error:" "$LOG.out" &&
    fail "$WHERE: a sanitizer report: $(grep -m3 "Sanitizer\|runtime error" "$LOG.out")"
  check_repo "$REPO" "$WHERE: at the end"
  check_restore "$REPO" "$last" "$IMG" 1 3 "$WHERE"
  cmp -s "$IMG" "$IMG0" || fail "$WHERE: the disk image changed (nothing wrote to it)"

  if grep -q "(trying again)" "$LOG"; then WHAT=${WHAT:+$WHAT; }"a stop fails and is tried again"; fi
  WINDOW=$(grep -o "test hook: fault window $phase: .*" "$LOG" || true)
  [ -n "$WINDOW" ] || fail "$WHERE: the fault window $phase was never entered"
  if [ -n "$kind" ]; then
    case "$WINDOW" in
      *"injected none") WHAT="not reached" ;;
      *) [ -n "$WHAT" ] || WHAT="absorbed (correct result)" ;;
    esac
  fi
  [ -n "${VSK_SWEEP_KEEP:-}" ] || rm -rf "$W"
}

START=$(date +%s)
if [ -n "${VSK_SWEEP_POINT:-}" ]; then
  # One point alone: PHASE/KIND/N.
  IFS=/ read -r phase kind i <<<"$VSK_SWEEP_POINT"
  WHERE="$phase $kind #$i"
  scenario "$phase" "$kind" "$i"
  echo "$WHERE: $WHAT (${WINDOW#test hook: })"
  exit 0
fi
# A point in a lane of its own (a subshell with its own scratch directory and daemon); its
# outcome in $T/w<run>.what.
lane() { # RUN PHASE KIND N
  (
    trap kill_daemon EXIT
    RUNS=$(($1 - 1)) WHERE="$2 $3 #$4"
    T=$T/lane$1
    mkdir -p "$T/tmp"
    scenario "$2" "$3" "$4"
    echo "$WHAT" >"$T.what"
  ) &
  LANES+=("$! $1 $2 $3 $4")
}

# Waits for every lane; a failed one fails the sweep.
wait_lanes() {
  local l pid run phase kind i
  for l in "${LANES[@]+"${LANES[@]}"}"; do
    read -r pid run phase kind i <<<"$l"
    wait "$pid" || fail "$phase $kind #$i (above)"
    WHAT=$(cat "$T/lane$run.what")
    rm -rf "$T/lane$run" "$T/lane$run.what"
    echo "  $phase $kind #$i: $WHAT"
    OUTCOMES[$phase $kind]+="$WHAT|"
  done
  LANES=()
}

LANES=()
JOBS=${VSK_SWEEP_JOBS:-2}
for phase in $PHASES; do
  WHERE="$phase (counting)"
  scenario "$phase" "" 0
  points=${WINDOW#*points }
  points=${points%%;*}
  echo "$phase: $points"
  for kp in $points; do
    [ "$kp" = none ] && continue
    kind=${kp%=*} n=${kp##*=}
    POINTS[$phase $kind]=$n
    list=$(seq 1 "$n")
    if [ "$ALL" != 1 ]; then
      case $phase in
        backup)
          # Every point of the backup's own task, two of each large kind.
          [ "$n" -le 8 ] || list=$(printf '%s\n' 1 $((1 + RANDOM % n)) | sort -nu)
          ;;
        *-stop | shutdown) ;; # a stop passes few points: all of them
        *) list=$((1 + RANDOM % n)) ;;
      esac
    fi
    for i in $list; do
      RUNS=$((RUNS + 1))
      lane "$RUNS" "$phase" "$kind" "$i"
      [ "${#LANES[@]}" -lt "$JOBS" ] || wait_lanes
    done
  done
  wait_lanes
done

echo
echo "| phase | kind | points | failed | outcomes |"
echo "|---|---|---|---|---|"
for key in $(printf '%s\n' "${!POINTS[@]}" | tr ' ' '~' | sort); do
  key=${key//\~/ }
  swept=$(printf '%s' "${OUTCOMES[$key]}" | tr '|' '\n' | grep -c . || true)
  summary=$(printf '%s' "${OUTCOMES[$key]}" | tr '|' '\n' | { grep . || true; } | sort | uniq -c |
    awk '{n=$1; $1=""; sub(/^ /, ""); printf "%s%s %d", sep, $0, n; sep="; "}')
  echo "| ${key% *} | ${key#* } | ${POINTS[$key]} | $swept | $summary |"
done
echo
echo "$RUNS daemon runs in $(($(date +%s) - START)) s"
