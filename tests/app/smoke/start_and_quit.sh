#!/usr/bin/env bash
# Starts a program with a private home, waits for its start line, sends
# SIGTERM and expects a clean exit. The program runs in a network namespace
# of its own (nothing but a loopback that is down), so its discovery never
# reaches this machine's network; without namespaces the test is skipped.
set -u
prog="$1"; name="$2"
if unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
else
  echo "SKIPPED: no network namespace can be made here"; exit 77
fi
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
log="$home/out.log"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" \
  QT_QPA_PLATFORM=offscreen "${isolate[@]}" "$prog" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  grep -qi "started" "$log" && break
  sleep 0.1
done
if ! grep -qi "started" "$log"; then
  echo "$name did not report its start:"; cat "$log"; kill -9 $pid 2>/dev/null; exit 1
fi
kill -TERM $pid
for _ in $(seq 1 100); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then
  echo "$name did not quit on SIGTERM"; cat "$log"; kill -9 $pid; exit 1
fi
wait $pid; rc=$?
cat "$log"
[ $rc -eq 0 ] || { echo "$name exited with $rc"; exit 1; }
