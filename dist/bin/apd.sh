#!/bin/bash
# Starts, stops and reports the deployment daemon of this installation.
. "$(cd "$(dirname "$0")/.." && pwd)/share/daemon_control.sh" || exit 1
DAEMON_PROGRAM=apd
DAEMON_PIDNAME=apd
DAEMON_ARGS=(-e "$KOVO_INSTALL_DIR/etc/apd.ini")
daemon_control "$@"
