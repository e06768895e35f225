#!/bin/sh
# Runs the session example against kestrel-sim and checks its output and the
# frames that reached the reader.
# usage: run_session.sh KESTREL-SIM SESSION
# $KESTREL_EMULATOR, when set, is the command that runs a cross build's programs.
set -eu
emu=${KESTREL_EMULATOR:-}
sim=$1
session=$2
dir=$(mktemp -d)
$emu "$sim" --log "$dir/log" >"$dir/path" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

tries=0
while [ ! -s "$dir/path" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || { echo "kestrel-sim did not start"; exit 1; }
    sleep 0.1
done

out=$(KESTREL_COM1=$(head -n 1 "$dir/path") $emu "$session")
want="word 5: 05 FA 45 C5"
[ "$out" = "$want" ] || { echo "output '$out', expected '$want'"; exit 1; }

frames=$(grep '^>>' "$dir/log")
# The first is the library's own: the probe that gets a fresh handle in step.
want_frames=$(printf '%s\n' '>> ~00310600000751<0D>' '>> ~00250027<0D>' '>> ~002202058B<0D>')
[ "$frames" = "$want_frames" ] || { echo "frames received:"; echo "$frames"; exit 1; }
echo "session example: output and frames as expected"
