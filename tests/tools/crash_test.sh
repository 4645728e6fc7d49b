#!/usr/bin/env bash
# Crash safety: the tool SIGKILLed at fixed points (the test hooks: the image build, the first
# backup's first chunk, the first check, the baseline, between a manifest's write and its
# rename) and after random delays, in the quick run and in the commands that change the
# repository (check, check --fs, cleanup). After each kill:
#   - no process the killed command started outlives it by more than 10 s;
#   - the work directory holds the repository and scratch directories only;
#   - `vsk list --json` lists only backups whose image is there, in chains of the run's own
#     names (fullS <- inc1S <- inc2S), each incremental's parent an earlier verified backup of
#     its device;
#   - every other file (a partial image, an image no backup names, manifest.json.tmp, a
#     scratch directory) is named by `vsk list`, and later removed by `vsk cleanup` or by the
#     next run, which names each one it removed;
#   - `vsk check` passes;
# and each round of kills ends with a run that succeeds, makes its own full backups and
# incrementals on them, and leaves nothing but the repository.
# With a third argument "long" (the ctest label long): 300 random kills and a kill at each of
# the first 24 manifest saves of a run as well.
#   VSK_CRASH_KILLS        random kills after the fixed ones (default 4, long 300)
#   VSK_CRASH_SEED         the seed of the kinds and delays (printed; a failure names it)
#   VSK_CRASH_ALL_SAVES=1  the kills at each save without "long"
VSK=$1 JSON_GET=$2 FORM=${3:-}
. "$(dirname "$0")/lib.sh"
if [ "$FORM" = long ]; then
  KILLS=${VSK_CRASH_KILLS:-300} VSK_CRASH_ALL_SAVES=1
else
  KILLS=${VSK_CRASH_KILLS:-4}
fi
SEED=${VSK_CRASH_SEED:-$(($(date +%s%N) / 1000 % 1000000))}
RANDOM=$SEED
echo "seed $SEED (VSK_CRASH_SEED=$SEED repeats the kinds and delays)"

PID=
ROUND=0 W=
KILLED=0 MISSED=0 ORPHANS=0 UNMADE=0 NAMED=0
declare -A POINTS=()
LAST=""
on_exit() {
  local rc=$?
  if [ -n "$PID" ]; then
    kill -9 "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
  fi
  reap_orphans 0 || true
  [ "$rc" -eq 0 ] || echo "crash test FAILED at round $ROUND after: $LAST; seed $SEED (VSK_CRASH_SEED=$SEED)" >&2
  cleanup_test
}
trap on_exit EXIT

# Processes the killed command started (qemu-img, qemu-nbd, mkfs.ext4, e2fsck) are given 10 s to
# end, then killed; with FAIL 1 that fails the test.
reap_orphans() { # FAIL
  local left i
  for i in $(seq 1 200); do
    left=$(pgrep -f -- "$T/" | tr '\n' ' ' || true)
    [ -z "$left" ] && return 0
    [ "$i" -eq 1 ] && ORPHANS=$((ORPHANS + 1))
    sleep 0.05
  done
  left=${left% }
  ps -o pid=,args= -p "${left// /,}" >&2 || true
  # shellcheck disable=SC2086
  kill -9 $left 2>/dev/null || true
  [ "$1" = 1 ] && fail "processes of the killed command outlived it by 10 s: $left"
  return 0
}

# Where a killed run was, by the last line it wrote.
point_of() { # ERR
  local last
  last=$(tail -1 "$1" 2>/dev/null || true)
  case "$last" in
    "") echo prepare ;;
    "vsk: default run in"*) echo build ;;
    "vsk: disk image"*) echo attach ;;
    "vsk: driver"* | "vsk: writers running"*) echo first-session ;;
    "vsk: removed"*) echo cleanup-of-leftovers ;;
    *" check: 100%"*) echo check-tools ;;
    *" check: "*) echo check-copy ;;
    *" read: "*) echo baseline ;;
    *": 100%"*) echo backup-commit ;;
    "  sda"*": "* | "vsk: writers stopped"*) echo backup ;;
    *) echo "end" ;;
  esac
}

# kill_vsk DELAY-MS INJECT ARGS...: the tool with VSK_TEST_INJECT=INJECT, SIGKILLed after DELAY
# ms (0: only a hook kills it); at most 60 s. Its status in $status, its output in $T/k.*.
kill_vsk() {
  local delay=$1 inject=$2 i hung
  shift 2
  VSK_TEST_INJECT=$inject TMPDIR=$T/tmp "$VSK" "$@" >"$T/k.out" 2>"$T/k.err" &
  PID=$!
  # (The shell's notices of the killed job go nowhere.)
  {
    if [ "$delay" -gt 0 ]; then
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      kill -9 "$PID" 2>/dev/null || true
    fi
    for i in $(seq 1 1200); do
      kill -0 "$PID" 2>/dev/null || break
      sleep 0.05
    done
    hung=0
    if kill -0 "$PID" 2>/dev/null; then
      kill -9 "$PID"
      hung=1
    fi
    status=0
    wait "$PID" || status=$?
  } 2>/dev/null
  PID=
  [ "$hung" -eq 0 ] || fail "vsk $* did not end within 60 s"
  if [ "$status" -eq 137 ]; then
    KILLED=$((KILLED + 1))
  else
    MISSED=$((MISSED + 1))
    [ "$status" -eq 0 ] || { cat "$T/k.err" >&2; fail "vsk $* (not killed): status $status"; }
  fi
}

# What the tool left in its temporary directory; a thread sanitizer's own file of a process
# killed as it started (tsan.rodata.PID) is not the tool's.
tool_temps() { find "$T/tmp" -mindepth 1 ! -name 'tsan.*' 2>/dev/null | sort | tr '\n' ' '; }

# What a command that ended (or got past its preparation) removed must have been named.
LEFT=""
# (A run says "vsk: removed X" on stderr, cleanup "removed X" on stdout.)
check_removed() { # FILE PREFIX
  local x
  for x in $LEFT; do
    [ -e "$x" ] && continue
    grep -qF -- "$2$x" "$1" || fail "$x was removed without being named"
    NAMED=$((NAMED + 1))
  done
}

# The state after a kill (see the top).
verify() {
  local R=$W/repo f name dev kind parent state image present seen=" " images=" " want sfx
  reap_orphans 1
  [ -d "$W" ] || return 0
  for f in $(ls -A "$W"); do
    case $f in repo | .vsk-run.??????) ;; *) fail "the work directory holds $f" ;; esac
  done
  if [ ! -e "$R/manifest.json" ]; then
    # Killed while the repository was being made: nothing of value in it; the next run must
    # take it up (the round's last run shows it does).
    UNMADE=$((UNMADE + 1))
    return 0
  fi
  run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
  expect_status 0 "list after a kill"
  "$JSON_GET" "$T/l.json" --rows /backups name device kind parent state image image_present >"$T/rows" ||
    fail "list --json: $(cat "$T/l.json")"
  while read -r name dev kind parent state image present; do
    [ "$present" = true ] || fail "$name is listed without its image"
    [ "$image" = "$name.qcow2" ] || fail "$name's image is $image"
    sfx=${name#"$dev"-}
    sfx=${sfx#full} sfx=${sfx#inc[12]}
    case "$kind" in
      full)
        [ "$parent" = - ] && [ "$name" = "$dev-full$sfx" ] || fail "full backup $name, parent $parent"
        ;;
      incremental)
        case "$name" in
          "$dev-inc1$sfx") want=$dev-full$sfx ;;
          "$dev-inc2$sfx") want=$dev-inc1$sfx ;;
          *) fail "incremental $name" ;;
        esac
        [ "$parent" = "$want" ] || fail "$name's parent is $parent, not $want"
        case "$seen" in
          *" $parent:verified "*) ;;
          *) fail "$name's parent $parent is not an earlier verified backup (${seen})" ;;
        esac
        ;;
      *) fail "$name of kind $kind" ;;
    esac
    seen+="$name:$state "
    images+="$image "
  done <"$T/rows"
  # Everything else in the repository and the work directory is a leftover, named by list.
  LEFT=""
  for f in $(ls -A "$R"); do
    case "$images" in *" $f "*) continue ;; esac
    [ "$f" = lock ] || [ "$f" = manifest.json ] && continue
    LEFT+="$R/$f "
  done
  for f in "$W"/.vsk-run.??????; do
    [ -e "$f" ] && LEFT+="$f "
  done
  for f in $LEFT; do
    expect_line "$T/l.err" "$f" "list after a kill names what the kill left"
  done
  run_vsk "$T/c.out" "$T/c.err" check --repo "$R"
  expect_status 0 "check after a kill"
  [ -z "$(tool_temps)" ] || fail "left in the temporary directory: $(tool_temps)"
  # The check names them too; its own manifest saves replace a manifest.json.tmp.
  local still=""
  for f in $LEFT; do
    expect_line "$T/c.err" "$f" "check after a kill names what the kill left"
    [ -e "$f" ] && still+="$f "
  done
  LEFT=$still
  # Half the time cleanup removes what is left; else the next run must.
  if [ $((RANDOM % 2)) -eq 0 ]; then
    run_vsk "$T/cl.out" "$T/cl.err" cleanup --workdir "$W"
    expect_status 0 "cleanup after a kill"
    for f in $LEFT; do
      expect_line "$T/cl.out" "removed $f" "cleanup names what it removed"
    done
    clean
  fi
}

# Nothing but the repository: its lock, manifest and the images it lists; nothing pending.
clean() {
  local R=$W/repo
  run_vsk "$T/l.json" "$T/l.err" list --repo "$R" --json
  expect_status 0 "list"
  local want
  want=$(printf '%s\n' ./repo ./repo/lock ./repo/manifest.json $("$JSON_GET" "$T/l.json" --rows /backups image | sed 's|^|./repo/|') | sort | tr '\n' ' ')
  [ "$(tree_of "$W")" = "$want" ] || fail "the work directory holds $(tree_of "$W"), not $want"
  grep -q '"pending": \[\]' "$R/manifest.json" || fail "pending images are still recorded"
  [ -z "$(tool_temps)" ] || fail "left in the temporary directory: $(tool_temps)"
  LEFT=""
}

run_args() { echo --in-process --quick --progress 0 --workdir "$W"; }

# One kill of KIND: run (random delay), run-hook=INJECT, check-save (kill-at-save in check),
# check-fs (random delay), cleanup (random delay).
one_kill() { # KIND [INJECT]
  local kind=$1 inject=${2:-} have=0 delay
  [ -e "$W/repo/manifest.json" ] && have=$(grep -c '"name"' "$W/repo/manifest.json" || true)
  case "$kind" in check-* | cleanup) [ "$have" -gt 0 ] || kind=run ;; esac
  case "$kind" in
    run)
      delay=$((1 + RANDOM % RUN_MS))
      LAST="run killed after $delay ms"
      # shellcheck disable=SC2046
      kill_vsk "$delay" "" $(run_args)
      POINTS[$(point_of "$T/k.err")]=$((${POINTS[$(point_of "$T/k.err")]:-0} + 1))
      ;;
    run-hook)
      LAST="run with $inject"
      # shellcheck disable=SC2046
      kill_vsk 0 "$inject" $(run_args)
      POINTS["hook $inject"]=$((${POINTS["hook $inject"]:-0} + 1))
      ;;
    check-save)
      inject=kill-at-save=$((1 + RANDOM % have))
      LAST="check with $inject"
      kill_vsk 0 "$inject" check --repo "$W/repo"
      POINTS["check $inject"]=$((${POINTS["check $inject"]:-0} + 1))
      ;;
    check-fs)
      delay=$((1 + RANDOM % (have * 200)))
      LAST="check --fs killed after $delay ms"
      kill_vsk "$delay" "" check --repo "$W/repo" --fs
      POINTS["check --fs"]=$((${POINTS["check --fs"]:-0} + 1))
      ;;
    cleanup)
      delay=$((1 + RANDOM % 20))
      LAST="cleanup killed after $delay ms"
      kill_vsk "$delay" "" cleanup --workdir "$W"
      POINTS[cleanup]=$((${POINTS[cleanup]:-0} + 1))
      ;;
  esac
  # A run past its preparation, or any command that ended, names what it removed.
  if [ "$kind" = cleanup ]; then
    [ "$status" -eq 137 ] || check_removed "$T/k.out" "removed "
  elif [ "$status" -ne 137 ] || grep -q "^vsk: default run in" "$T/k.err"; then
    check_removed "$T/k.err" "vsk: removed "
  fi
  verify
}

new_round() {
  [ -z "$W" ] || rm -rf "$W"
  ROUND=$((ROUND + 1))
  W=$T/work$ROUND
  LEFT=""
}

# A run that must succeed: its own chains, verified; nothing else left.
end_round() {
  LAST="the round's last run"
  run_vsk "$T/e.json" "$T/e.err" $(run_args) --json
  expect_status 0 "the run after the kills"
  check_removed "$T/e.err" "vsk: removed "
  local rows sfx
  rows=$("$JSON_GET" "$T/e.json" --rows /backups name kind parent state | tr '\n' ' ')
  sfx=$("$JSON_GET" "$T/e.json" /backups/0/name)
  sfx=${sfx#sda1-full}
  [ "$rows" = "sda1-full$sfx full - verified sda2-full$sfx full - verified sda1-inc1$sfx incremental sda1-full$sfx verified sda2-inc1$sfx incremental sda2-full$sfx verified sda1-inc2$sfx incremental sda1-inc1$sfx verified sda2-inc2$sfx incremental sda2-inc1$sfx verified " ] ||
    fail "the run after the kills made: $rows"
  clean
  run_vsk "$T/c.out" "$T/c.err" check --repo "$W/repo"
  expect_status 0 "check at the round's end"
}

# How long a whole quick run takes here: the random delays fall within it.
new_round
t0=$(date +%s%N)
end_round
RUN_MS=$((($(date +%s%N) - t0) / 1000000 * 11 / 10 + 1))
echo "a quick run takes $((RUN_MS * 10 / 11)) ms; random kills within $RUN_MS ms"

# The fixed points. A kill at the first save of a fresh work directory is in the making of
# the repository.
new_round
one_kill run-hook kill-at-save=1
one_kill run-hook signal=KILL@build
one_kill run-hook signal=KILL@backup
one_kill run
end_round
new_round
one_kill run-hook signal=KILL@check
one_kill run-hook kill-at-save=$((2 + RANDOM % 18))
one_kill check-save
one_kill check-fs
one_kill run-hook signal=KILL@baseline
one_kill cleanup
end_round
# Killed between starting qemu-nbd and connecting to it (a qemu-nbd in PATH that only says it
# started): what the run started must die with it, not wait for its client forever.
new_round
LAST="run killed while its qemu-nbd starts"
mkdir -p "$T/bin"
printf '#!/bin/sh\necho $$ >"%s"\nexec sleep 60\n' "$T/nbd.pid" >"$T/bin/qemu-nbd"
chmod +x "$T/bin/qemu-nbd"
PATH=$T/bin:$PATH TMPDIR=$T/tmp "$VSK" $(run_args) >"$T/k.out" 2>"$T/k.err" &
PID=$!
for _ in $(seq 1 600); do
  [ -s "$T/nbd.pid" ] && break
  sleep 0.05
done
[ -s "$T/nbd.pid" ] || fail "the run did not start qemu-nbd within 30 s"
{
  kill -9 "$PID"
  wait "$PID" || true
} 2>/dev/null
PID=
nbd=$(cat "$T/nbd.pid")
for _ in $(seq 1 40); do
  kill -0 "$nbd" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$nbd" 2>/dev/null; then
  kill -9 "$nbd"
  fail "the qemu-nbd of a killed run lives on"
fi
POINTS["qemu-nbd starting"]=1
KILLED=$((KILLED + 1))
verify
end_round
if [ "${VSK_CRASH_ALL_SAVES:-0}" = 1 ]; then
  for n in $(seq 1 24); do
    [ $((n % 6)) -eq 1 ] && { [ "$n" -gt 1 ] && end_round; new_round; }
    one_kill run-hook kill-at-save=$n
  done
  end_round
fi
# The random ones, five a round: mostly runs, some checks and cleanups.
done_kills=0
while [ "$done_kills" -lt "$KILLS" ]; do
  new_round
  for _ in 1 2 3 4 5; do
    [ "$done_kills" -lt "$KILLS" ] || break
    r=$((RANDOM % 20))
    if [ "$r" -lt 14 ]; then
      one_kill run
    elif [ "$r" -lt 15 ]; then
      one_kill run-hook kill-at-save=$((1 + RANDOM % 22))
    elif [ "$r" -lt 17 ]; then
      one_kill check-fs
    elif [ "$r" -lt 19 ]; then
      one_kill check-save
    else
      one_kill cleanup
    fi
    done_kills=$((done_kills + 1))
  done
  end_round
done
points=""
for p in "${!POINTS[@]}"; do points+="$p=${POINTS[$p]}, "; done
echo "kills: $KILLED ($MISSED commands ended before their kill), rounds: $ROUND, repositories left unmade: $UNMADE, leftovers named and removed by a run: $NAMED, kills with processes still ending: $ORPHANS"
echo "points: ${points%, }"
