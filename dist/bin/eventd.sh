#!/bin/bash
# Starts, stops and reports the event daemon of this installation.
. "$(cd "$(dirname "$0")/.." && pwd)/share/daemon_control.sh" || exit 1
DAEMON_PROGRAM=eventd
DAEMON_PIDNAME=Eventd
DAEMON_ARGS=(-e "$KOVO_INSTALL_DIR/etc/eventd.ini")
daemon_control "$@"
