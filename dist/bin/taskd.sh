#!/bin/bash
# Starts, stops and reports the job queue daemon of this installation.
# The installation's share/, found by builtins alone (a status runs few
# programs).
[[ "$0" == */* ]] && bin=${0%/*} || bin=.
. "$(cd "$bin/.." && pwd)/share/daemon_control.sh" || exit 1
unset bin
DAEMON_PROGRAM=taskd
DAEMON_PIDNAME=taskd
DAEMON_ARGS=(-e -f "$KOVO_INSTALL_DIR/etc/taskd.ini")
daemon_control "$@"
