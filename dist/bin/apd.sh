#!/bin/bash
# Starts, stops and reports the deployment daemon of this installation.
# The installation's share/, found by builtins alone (a status runs few
# programs).
[[ "$0" == */* ]] && bin=${0%/*} || bin=.
. "$(cd "$bin/.." && pwd)/share/daemon_control.sh" || exit 1
unset bin
DAEMON_PROGRAM=apd
DAEMON_PIDNAME=apd
DAEMON_ARGS=(-e "$KOVO_INSTALL_DIR/etc/apd.ini")
daemon_control "$@"
