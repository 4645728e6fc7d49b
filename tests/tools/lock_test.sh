#!/usr/bin/env bash
# Two commands at once: a run stopped in the middle of its backups holds the repository; a
# second run, a check and a cleanup are refused at once naming its pid, and change nothing;
# a list reads the repository meanwhile. Resumed, the first run completes.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work R=$T/work/repo
VSK_TEST_INJECT=signal=STOP@backup TMPDIR=$T/tmp "$VSK" --in-process --quick --progress 0 --workdir "$W" >"$T/first.out" 2>"$T/first.err" &
first=$!
trap 'kill -CONT $first 2>/dev/null || true; kill $first 2>/dev/null || true; wait $first 2>/dev/null || true; cleanup_test' EXIT
for _ in $(seq 1 200); do
  [ "$(ps -o stat= -p $first | cut -c1)" = T ] && break
  sleep 0.05
done
[ "$(ps -o stat= -p $first | cut -c1)" = T ] || fail "the first run did not stop in its backup"
before=$(fingerprint "$W")
for cmd in "--in-process --quick --progress 0 --workdir $W" "check --repo $R" "cleanup --workdir $W"; do
  # shellcheck disable=SC2086
  run_vsk "$T/second.out" "$T/second.err" $cmd
  expect_status 2 "$cmd while a run holds the repository"
  expect_line "$T/second.err" "repository $R is in use by pid $first" "$cmd"
done
[ "$(fingerprint "$W")" = "$before" ] || fail "a refused command changed the work directory"
run_vsk "$T/list.out" "$T/list.err" list --repo "$R"
expect_status 0 "list while a run holds the repository"
expect_line "$T/list.out" "repository $R: 0 backups in 0 chains" "list meanwhile"
kill -CONT $first
# Bounded: a run that does not end within 200 s is killed and the test fails.
for _ in $(seq 1 4000); do
  kill -0 $first 2>/dev/null || break
  sleep 0.05
done
kill -0 $first 2>/dev/null && { kill -9 $first; fail "the resumed run did not end"; }
status=0
wait $first || status=$?
[ "$status" -eq 0 ] || { cat "$T/first.err" >&2; fail "the first run, resumed: status $status"; }
run_vsk "$T/list.out" "$T/list.err" list --repo "$R" --json
[ "$("$JSON_GET" "$T/list.out" --length /backups)" = 6 ] || fail "the first run's backups"
echo "the lock turned the others away"
