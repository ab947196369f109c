#!/bin/bash
# Starts, stops and reports the job queue daemon of this installation.
. "$(cd "$(dirname "$0")/.." && pwd)/share/daemon_control.sh" || exit 1
DAEMON_PROGRAM=taskd
DAEMON_PIDNAME=taskd
DAEMON_ARGS=(-e -f "$KOVO_INSTALL_DIR/etc/taskd.ini")
daemon_control "$@"
