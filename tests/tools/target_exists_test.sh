#!/usr/bin/env bash
# A repository directory that holds a file under a backup's name that its manifest does not
# know: the run refuses (status 2, the reason on stderr) before anything is made and leaves
# that file and every other file of the user's as they were. A directory at DIR/repo that is
# not a repository is not written into at all.
VSK=$1 JSON_GET=$2
. "$(dirname "$0")/lib.sh"
W=$T/work
make_repo "$W"
echo "not a backup" >"$W/repo/sda1-full-r2.qcow2"
echo "mine" >"$W/notes.txt"
before=$(fingerprint "$W")
run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 2 "a name taken"
expect_line "$T/o.err" "vsk: backup target $W/repo/sda1-full-r2.qcow2 exists; not overwriting it" "a name taken"
[ "$(fingerprint "$W")" = "$before" ] || fail "something changed: $(tree_of "$W")"

W=$T/other
mkdir -p "$W/repo"
echo "mine" >"$W/repo/sda1-full.qcow2"
before=$(fingerprint "$W")
run_vsk "$T/o.out" "$T/o.err" --in-process --quick --progress 0 --workdir "$W"
expect_status 2 "DIR/repo not a repository"
expect_line "$T/o.err" "vsk: $W/repo exists, is not empty and is not a vsk repository; not touching it" "DIR/repo"
[ "$(fingerprint "$W")" = "$before" ] || fail "something changed: $(tree_of "$W")"
echo "refused; nothing touched"
