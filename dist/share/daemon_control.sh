# Control of one daemon of this installation, sourced by bin/<daemon>.sh.
#
# The sourcing script sets:
#   DAEMON_PROGRAM  the program's file name under bin/ (also the process name)
#   DAEMON_PIDNAME  the name the daemon runs under; its pid file is tmp/<name>.pid
#   DAEMON_ARGS     an array: the program's arguments (foreground mode)
# and calls daemon_control "$@".
#
# Commands and exit codes, as the node agent expects them:
#   start    0 running (started now or already), 1 not started
#   stop     0 not running any more (or never was), 1 still running
#   restart  stop then start: the start's code
#   status   0 running, 3 not running
#   other    2, with the usage on standard error

KOVO_INSTALL_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KOVO_TMPDIR="$KOVO_INSTALL_DIR/tmp"
DAEMON_START_WAIT=${DAEMON_START_WAIT:-30}
DAEMON_STOP_WAIT=${DAEMON_STOP_WAIT:-30}

daemon_pidfile() {
    echo "$KOVO_TMPDIR/$DAEMON_PIDNAME.pid"
}

# Whether a process runs: a zombie has ended and only waits for its parent
# (an orphan's reaper can be slow on a loaded machine), though signals still
# reach its pid. Builtins only: the stop loop asks ten times a second.
daemon_alive() {
    local key state rest
    while read -r key state rest; do
        if [ "$key" = "State:" ]; then
            [ "$state" != Z ] && [ "$state" != X ]
            return
        fi
    done 2>/dev/null < "/proc/$1/status"
    return 1
}

# tmp/ is shared with the web server's group: whatever is at a name there may
# be somebody else's. Only a plain file of this user is read (never through a
# link, never a FIFO, which would hold the reader for good); nobody else can
# replace such a file in the sticky directory between the look and the read.
daemon_own_file() {
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]
}

# The pid the pid file holds, when it is the daemon's own file.
daemon_pid_in_file() {
    local file pid=
    file=$(daemon_pidfile)
    daemon_own_file "$file" || return 1
    read -r pid < "$file" 2>/dev/null
    pid=${pid//[$' \t\r']/}
    [ -n "$pid" ] && echo "$pid"
}

# The pid of the running daemon, only when the pid file names a live process
# of this program: a stale pid must never get another process signalled.
daemon_pid() {
    local pid comm
    pid=$(daemon_pid_in_file) || return 1
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
    [ "$comm" = "${DAEMON_PROGRAM:0:15}" ] || return 1
    daemon_alive "$pid" || return 1
    echo "$pid"
}

daemon_start() {
    local pid program="$KOVO_INSTALL_DIR/bin/$DAEMON_PROGRAM"
    if pid=$(daemon_pid); then
        echo "$DAEMON_PROGRAM is already running (pid $pid)"
        return 0
    fi
    if [ ! -x "$program" ]; then
        echo "$program is not installed" >&2
        return 1
    fi
    # The daemon gets its own name as argv[0], which names its pid file; its
    # output goes nowhere so that it holds none of the caller's pipes.
    # It must not inherit the control lock either, or it would hold it for
    # its whole life.
    ( exec -a "$DAEMON_PIDNAME" "$program" "${DAEMON_ARGS[@]}" ) </dev/null >/dev/null 2>&1 9>&- &
    local child=$! waited=0
    while [ "$waited" -lt $((DAEMON_START_WAIT * 10)) ]; do
        if ! kill -0 "$child" 2>/dev/null; then
            wait "$child"
            echo "$DAEMON_PROGRAM exited during start-up with code $?" >&2
            return 1
        fi
        if [ "$(daemon_pid)" = "$child" ]; then
            echo "$DAEMON_PROGRAM started (pid $child)"
            return 0
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    echo "$DAEMON_PROGRAM did not write its pid file in $DAEMON_START_WAIT seconds" >&2
    kill -TERM "$child" 2>/dev/null
    return 1
}

daemon_stop() {
    local pid waited=0
    if ! pid=$(daemon_pid); then
        echo "$DAEMON_PROGRAM is not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    while daemon_alive "$pid" && [ "$waited" -lt $((DAEMON_STOP_WAIT * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if daemon_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null
        sleep 0.5
    fi
    if daemon_alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${DAEMON_PROGRAM:0:15}" ]; then
        echo "$DAEMON_PROGRAM (pid $pid) did not stop" >&2
        return 1
    fi
    # A daemon ended by a signal leaves its pid file behind.
    [ "$(daemon_pid_in_file)" = "$pid" ] && rm -f "$(daemon_pidfile)"
    echo "$DAEMON_PROGRAM stopped"
    return 0
}

# Starts and stops of one daemon take turns: a daemon writes its pid into its
# pid file only once its start-up is through, so a second start in that window
# would find no pid there and launch a daemon that its lock on the pid file
# then refuses ("<program> is already running"), a start reported as failed.
daemon_locked() {
    local code dir="$KOVO_TMPDIR/.control"
    # Without the temporary directory there is no pid file either, and
    # nothing to race: the command runs as is.
    if [ ! -d "$KOVO_TMPDIR" ]; then
        "$@"
        return
    fi
    # The lock lies in a directory of the daemon user's alone: a file that
    # another user of the shared tmp/ could open, that user could flock, and
    # so hold every start and stop. Anything else at that name (another
    # user's directory, a link, a file, a FIFO, a directory others may
    # write) goes first, and the directory is made anew.
    if { [ -e "$dir" ] || [ -L "$dir" ]; } && ! daemon_private_dir "$dir"; then
        rm -rf -- "$dir" 2>/dev/null
    fi
    mkdir -m 700 -- "$dir" 2>/dev/null
    if ! daemon_private_dir "$dir" || ! { exec 9>>"$dir/$DAEMON_PIDNAME.lock"; } 2>/dev/null; then
        echo "cannot use $dir for the lock of $DAEMON_PROGRAM: it is not a directory of $(id -un) alone" >&2
        return 1
    fi
    if ! flock -w $((DAEMON_START_WAIT + DAEMON_STOP_WAIT + 10)) 9; then
        echo "another start or stop of $DAEMON_PROGRAM did not end in time" >&2
        exec 9>&-
        return 1
    fi
    "$@"
    code=$?
    exec 9>&-
    return $code
}

# Whether the name is a directory of this user that nobody else can write,
# not a link: then it is made the user's alone (mode 0700).
daemon_private_dir() {
    local mode
    [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    mode=$(stat -c %a -- "$1" 2>/dev/null) || return 1
    [ $((8#$mode & 8#1022)) -eq 0 ] || return 1
    chmod 700 -- "$1" 2>/dev/null
}

daemon_restart() {
    daemon_stop && daemon_start
}

daemon_control() {
    case "$1" in
    start) daemon_locked daemon_start ;;
    stop) daemon_locked daemon_stop ;;
    restart) daemon_locked daemon_restart ;;
    status)
        local pid
        if pid=$(daemon_pid); then
            echo "$DAEMON_PROGRAM is running (pid $pid)"
            return 0
        fi
        echo "$DAEMON_PROGRAM is not running"
        return 3
        ;;
    *)
        echo "usage: $(basename "$0") start|stop|restart|status" >&2
        return 2
        ;;
    esac
}
