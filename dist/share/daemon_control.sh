# Control of one daemon of this installation, sourced by bin/<daemon>.sh:
# the dispatcher of its commands (daemon_control, below) and who the daemon
# runs as. The sourcing script sets:
#   DAEMON_PROGRAM  the program's file name under bin/ (also the process name)
#   DAEMON_PIDNAME  the name the daemon runs under; its pid file is tmp/<name>.pid
#   DAEMON_ARGS     an array: the program's arguments (foreground mode)
# and calls daemon_control "$@".
#
# Commands and exit codes, as the node agent expects them:
#   start    0 running (started now or already), 1 not started
#   stop     0 not running any more (or never was), 1 still running
#   restart  stop then start: the start's code
#   status   0 running (running as a user it no longer runs as, also the
#            start's line for that on standard error), 3 not running, 4
#            cannot tell (a pid file or start record this user cannot read,
#            and none it can read names the daemon: the reason on standard
#            error)
#   other    2, with the usage on standard error
# An invalid etc/kovo_daemon_users.conf: every command but the usage says
# the file's one-line reason and ends with 1. Where status cannot tell,
# start, stop and restart say so in one line and end with 1 (never as root,
# who reads every file).
#
# A daemon runs as its user: the one etc/kovo_daemon_users.conf declares for
# it, or the installation's owner. Root's start runs it as that user; anyone
# else may start or stop it only as that user. A start that finds it running
# as a user it no longer runs as starts nothing; a restart ends it and starts
# it as the user it runs as now.
#
# The files sourced here, one for each job (share/README.md gives the order
# of a start and of a stop, function by function):
#   daemon_users.sh       the declaration: the user each daemon runs as, and
#                         its set (read once a command, by daemon_user)
#   daemon_process.sh     which process is the daemon: the pid file, the
#                         start records, the declaration's time
#   daemon_start_stop.sh  start, stop and restart under the locks, the
#                         control folders, the start's output
#   daemon_files.sh       what a start asks of bin/daemonfiles: as root, the
#                         daemon's own names handed to its user and its
#                         store given; the log and sockets checked after

KOVO_INSTALL_DIR=${BASH_SOURCE[0]%/*}
[[ "${BASH_SOURCE[0]}" == */* ]] || KOVO_INSTALL_DIR=.
KOVO_INSTALL_DIR="$(cd "$KOVO_INSTALL_DIR/.." && pwd)"
export KOVO_TMPDIR="$KOVO_INSTALL_DIR/tmp"
DAEMON_START_WAIT=${DAEMON_START_WAIT:-30}
DAEMON_STOP_WAIT=${DAEMON_STOP_WAIT:-30}
# How long root waits for the lock of the user a daemon runs as.
DAEMON_USER_LOCK_WAIT=${DAEMON_USER_LOCK_WAIT:-5}
DAEMON_USERS_FILE="$KOVO_INSTALL_DIR/etc/kovo_daemon_users.conf"
# The control scripts' own folder: the installation owner's, with a folder of
# each user that runs them, where nobody but root and that user may create
# or remove anything (unlike the shared tmp/).
DAEMON_CONTROL_ROOT="$KOVO_INSTALL_DIR/var/control"
. "$KOVO_INSTALL_DIR/share/daemon_users.sh" || return 1
. "$KOVO_INSTALL_DIR/share/daemon_process.sh" || return 1
. "$KOVO_INSTALL_DIR/share/daemon_start_stop.sh" || return 1
. "$KOVO_INSTALL_DIR/share/daemon_files.sh" || return 1

daemon_control() {
    local DAEMON_COMMAND=$1 DAEMON_SET DAEMON_UID DAEMON_GID DAEMON_NAME DAEMON_OWNER DAEMON_DECLARED
    local DAEMON_STOPPED_UID= DAEMON_FOUND_PID DAEMON_FOUND_UID DAEMON_ENDED=() DAEMON_UNTOLD=
    case "$1" in
    start | stop | restart | status) ;;
    *)
        echo "usage: $(basename "$0") start|stop|restart|status" >&2
        return 2
        ;;
    esac
    daemon_user || return 1
    if [ "$1" = status ]; then
        daemon_status
        return
    fi
    daemon_user_named
    if [ "$EUID" -ne 0 ] && [ "$EUID" != "$DAEMON_UID" ]; then
        daemon_refuse "$1"
        return 1
    fi
    case "$1" in
    start) daemon_locked daemon_start ;;
    stop) daemon_locked daemon_stop ;;
    restart) daemon_locked daemon_restart ;;
    esac
}

daemon_status() {
    if daemon_running; then
        echo "$DAEMON_PROGRAM is running (pid $DAEMON_FOUND_PID)"
        # Started as a user it no longer runs as: what the start says then,
        # so that status too tells that a restart is due.
        if [ "$DAEMON_FOUND_UID" != "$DAEMON_UID" ]; then
            daemon_user_named
            daemon_say_restart_due "$DAEMON_FOUND_PID" "$DAEMON_FOUND_UID"
        fi
        return 0
    fi
    if [ -n "$DAEMON_UNTOLD" ]; then
        daemon_say_untold status
        return 4
    fi
    echo "$DAEMON_PROGRAM is not running"
    return 3
}

# Who the daemon runs as, from one reading of the declaration: DAEMON_UID,
# and DAEMON_GID with DAEMON_NAME for a declared user (daemon_user_named
# finds the owner's); DAEMON_SET, DAEMON_OWNER and DAEMON_DECLARED (1 when a
# user is declared for it). An invalid declaration refuses every command
# with its one line: it tells no user's daemon from another's (a daemon
# that still runs is never "not running").
daemon_user() {
    daemon_users_read "$KOVO_INSTALL_DIR" || return 1
    daemon_users_of "$DAEMON_PROGRAM"
    DAEMON_SET=$DAEMON_USERS_SET DAEMON_OWNER=$DAEMON_USERS_OWNER DAEMON_DECLARED= DAEMON_GID= DAEMON_NAME=
    DAEMON_UID=$DAEMON_OWNER
    if [ -n "$DAEMON_USERS_DECLARED" ]; then
        DAEMON_DECLARED=1
        read -r DAEMON_UID DAEMON_GID DAEMON_NAME <<< "$DAEMON_USERS_DECLARED"
    fi
}

# The owner's group and name, for a daemon no user is declared for: only the
# commands that start it or say whom it runs as need them.
daemon_user_named() {
    [ -n "$DAEMON_NAME" ] || read -r DAEMON_UID DAEMON_GID DAEMON_NAME <<< "$(daemon_users_owner_user)"
}

# The one line that refuses command $1 to a user the daemon does not run as.
daemon_refuse() {
    local who="root or $DAEMON_NAME"
    [ "$DAEMON_UID" = 0 ] && who=root
    if [ -n "$DAEMON_DECLARED" ]; then
        echo "$DAEMON_PROGRAM runs as $DAEMON_NAME, as $DAEMON_USERS_FILE declares: only $who may $1 it" >&2
    else
        echo "$DAEMON_PROGRAM runs as $DAEMON_NAME, the installation's owner (no user is declared for it" \
            "in $DAEMON_USERS_FILE): only $who may $1 it" >&2
    fi
}
