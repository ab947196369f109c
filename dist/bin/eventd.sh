#!/bin/bash
# Starts, stops and reports the event daemon of this installation.
# The installation's share/, found by builtins alone (a status runs few
# programs).
[[ "$0" == */* ]] && bin=${0%/*} || bin=.
. "$(cd "$bin/.." && pwd)/share/daemon_control.sh" || exit 1
unset bin
DAEMON_PROGRAM=eventd
DAEMON_PIDNAME=Eventd
DAEMON_ARGS=(-e "$KOVO_INSTALL_DIR/etc/eventd.ini")
daemon_control "$@"
