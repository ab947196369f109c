# Start, stop and restart of one daemon, each under the locks, with the
# control folders that hold the locks, the records and the start's output;
# sourced by share/daemon_control.sh (share/README.md gives the order of a
# start and of a stop, function by function).
#
# A start runs the program under its pid name (argv[0]), as the daemon's
# user when root starts it, its output through a pipe to a reader that
# keeps the beginning (daemon_drain), then waits for the pid file to name
# it and keeps the record of it (share/daemon_process.sh). A stop signals
# the running daemon (TERM, then KILL), removes the pid file it left and
# forgets the records of it; finding none, it forgets what an ended daemon
# left.
#
# Uses: DAEMON_PROGRAM, DAEMON_PIDNAME, DAEMON_ARGS, DAEMON_UID, DAEMON_GID,
# DAEMON_NAME, DAEMON_OWNER, DAEMON_COMMAND, DAEMON_START_WAIT,
# DAEMON_STOP_WAIT, DAEMON_USER_LOCK_WAIT, DAEMON_CONTROL_ROOT,
# KOVO_INSTALL_DIR (daemon_control.sh); daemon_running, daemon_named,
# daemon_alive, daemon_bears_name, daemon_look, daemon_pid_in_file,
# daemon_keep_record, daemon_record, daemon_forget_records, daemon_untold,
# daemon_forget_ended_pid (share/daemon_process.sh); daemon_files,
# daemon_check_started (share/daemon_files.sh); setpriv, flock, getent,
# mktemp, chown, mv, rm.

daemon_start() {
    local pid program="$KOVO_INSTALL_DIR/bin/$DAEMON_PROGRAM" capture output drain child waited=0 code
    local as=() user DAEMON_NAMES=()
    daemon_running && pid=$DAEMON_FOUND_PID user=$DAEMON_FOUND_UID
    if [ -n "$pid" ] && [ "$user" = "$DAEMON_UID" ]; then
        echo "$DAEMON_PROGRAM is already running (pid $pid)"
        return 0
    elif [ -n "$pid" ]; then
        # Started as a user it no longer runs as: a second beside it would
        # share its databases.
        daemon_say_restart_due "$pid" "$user"
        return 1
    fi
    daemon_untold && return 1
    if [ ! -x "$program" ]; then
        echo "$program is not installed" >&2
        return 1
    fi
    daemon_files || return 1
    if [ "$EUID" -eq 0 ] && [ "$DAEMON_UID" != 0 ]; then
        # The declared user with its groups (a user the system does not
        # know, the owner by its uid alone, with none).
        as=(setpriv --reuid="$DAEMON_UID" --regid="$DAEMON_GID" --clear-groups --)
        getent passwd "$DAEMON_NAME" >/dev/null 2>&1 && as[3]=--init-groups
    fi
    # What the daemon says while it starts goes through a pipe to a reader
    # that keeps its beginning in this user's own control folder and reads
    # on for the daemon's whole life, so that a failed start can say why:
    # neither the daemon nor the reader holds the caller's pipes or the lock.
    capture="$DAEMON_OUTPUT_DIR/$DAEMON_PIDNAME.output"
    exec {output}> >(daemon_drain "$capture")
    drain=$!
    # The daemon gets its own name as argv[0], which names its pid file.
    (
        daemon_close_inherited
        if [ "${#as[@]}" -gt 0 ]; then
            local home
            home=$(getent passwd "$DAEMON_UID" 2>/dev/null | cut -d: -f6)
            cd / || exit 1
            exec env -u BASH_ENV HOME="${home:-/}" USER="$DAEMON_NAME" LOGNAME="$DAEMON_NAME" "${as[@]}" \
                bash -c 'exec -a "$0" "$@"' "$DAEMON_PIDNAME" "$program" "${DAEMON_ARGS[@]}"
        fi
        exec -a "$DAEMON_PIDNAME" "$program" "${DAEMON_ARGS[@]}"
    ) </dev/null >&"$output" 2>&1 &
    child=$!
    exec {output}>&-
    while [ "$waited" -lt $((DAEMON_START_WAIT * 10)) ]; do
        if ! kill -0 "$child" 2>/dev/null; then
            wait "$child"
            code=$?
            daemon_said_why "$DAEMON_PROGRAM exited during start-up with code $code" "$capture" "$drain" >&2
            return 1
        fi
        if daemon_named && [ "$DAEMON_FOUND_PID" = "$child" ]; then
            daemon_keep_record "$child" "$DAEMON_UID" ||
                echo "$DAEMON_PROGRAM: cannot keep the record of its start in $(daemon_record "$EUID")" >&2
            echo "$DAEMON_PROGRAM started (pid $child)"
            daemon_check_started "$capture" >&2
            return 0
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -TERM "$child" 2>/dev/null
    daemon_said_why "$DAEMON_PROGRAM did not write its pid file in $DAEMON_START_WAIT seconds" "$capture" >&2
    return 1
}

# Closes every descriptor of this subshell but the standard three: neither a
# daemon nor the reader of its output may hold the control lock or whatever
# else the caller left open (a pipe of its own, which it then waits on).
daemon_close_inherited() {
    local fd
    for fd in /proc/$BASHPID/fd/*; do
        fd=${fd##*/}
        # No redirection around the loop: bash would keep the standard
        # error it saves for it among the descriptors closed here.
        [[ "$fd" =~ ^[0-9]+$ ]] && [ "$fd" -gt 2 ] && eval "exec $fd>&-"
    done
}

# The reader of a starting daemon's output: while the control script runs,
# the first 64 KiB (bytes) go to the file it is given; the rest, and all that
# comes later, is read and dropped, so the daemon never writes into a pipe
# nobody reads (nor is it held by one that fills). The file is one it makes
# itself: whatever stood at the name goes first, and the name is opened only
# when it is free (noclobber opens a free name exclusively), so that nothing
# planted there (a FIFO) is ever waited on.
daemon_drain() {
    local line pending= status budget=65536 chunk
    export LC_ALL=C
    daemon_close_inherited
    rm -rf -- "$1" 2>/dev/null
    set -C
    exec 2>/dev/null
    [ ! -e "$1" ] && [ ! -L "$1" ] && exec >"$1" || exec cat >/dev/null
    set +C
    while [ "$budget" -gt 0 ] && daemon_alive "$$"; do
        line=
        IFS= read -r -n $((1024 - ${#pending})) -t 0.2 line
        status=$?
        if [ "$status" -gt 128 ]; then
            # A pause inside a line, or none at all.
            pending+=$line
            continue
        fi
        line=$pending$line
        pending=
        [ "$status" -eq 0 ] || [ -n "$line" ] || break
        chunk=$line$'\n'
        printf '%s' "${chunk:0:budget}"
        budget=$((budget - ${#chunk}))
        [ "$status" -eq 0 ] || break
    done
    [ -n "$pending" ] && [ "$budget" -gt 0 ] && printf '%s' "${pending:0:budget}"
    exec cat >/dev/null
}

# Prints the message, followed by why the start failed when the daemon said
# it: its first ERROR line (a daemon in the foreground says on its standard
# error why it ends), or what the change of user said. A reader still at
# work (the daemon has ended, so it soon reads the end) is given a moment.
daemon_said_why() {
    local reason waited=0
    while [ -n "$3" ] && daemon_alive "$3" && [ "$waited" -lt 30 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    reason=$(daemon_first_error "$2")
    echo "$1${reason:+: $reason}"
}

# The first ERROR line in the daemon's output $1 (without its time stamp),
# else what the change of user said; nothing when there is neither.
daemon_first_error() {
    local line reason=
    if [ -n "$1" ] && [ -f "$1" ] && [ ! -L "$1" ]; then
        while IFS= read -r line; do
            if [[ "$line" == '['*' ERROR] '* ]]; then
                reason=${line#*' ERROR] '}
                reason=${reason%"${reason##*[![:space:]]}"}
                break
            fi
            [[ "$line" == 'setpriv: '* ]] && [ -z "$reason" ] && reason=$line
        done 2>/dev/null < "$1"
    fi
    printf '%s' "$reason"
}

daemon_stop() {
    local pid user waited=0 error left=
    if ! daemon_running; then
        daemon_untold && return 1
        # Nothing an ended daemon left names another process from now on.
        daemon_forget_ended_pid
        daemon_forget_records
        echo "$DAEMON_PROGRAM is not running"
        return 0
    fi
    pid=$DAEMON_FOUND_PID user=$DAEMON_FOUND_UID
    if ! error=$(kill -TERM "$pid" 2>&1) && daemon_alive "$pid"; then
        echo "cannot stop $DAEMON_PROGRAM (pid $pid): ${error##* - }" >&2
        return 1
    fi
    while daemon_alive "$pid" && [ "$waited" -lt $((DAEMON_STOP_WAIT * 10)) ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if daemon_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null
        sleep 0.5
    fi
    if daemon_bears_name "$pid"; then
        echo "$DAEMON_PROGRAM (pid $pid) did not stop in $DAEMON_STOP_WAIT seconds, nor on SIGKILL" >&2
        return 1
    fi
    # A daemon ended by a signal leaves its pid file behind.
    daemon_look "$(daemon_pidfile)"
    daemon_pid_in_file left && [ "$left" = "$pid" ] && rm -f "$(daemon_pidfile)"
    daemon_forget_records "$pid"
    DAEMON_STOPPED_UID=$user
    echo "$DAEMON_PROGRAM stopped"
    return 0
}

daemon_restart() {
    daemon_stop && daemon_start
}

# Starts and stops of one daemon take turns: a daemon writes its pid into its
# pid file only once its start-up is through, so a second start in that window
# would find no pid there and launch a daemon that its lock on the pid file
# then refuses ("<program> is already running"), a start reported as failed.
# The lock is the daemon user's, in that user's control folder, which only
# root and that user may change: root's commands and that user's own take
# the same one, and nobody else can hold it. Root takes its own lock first,
# which nobody else can hold, then waits for that user's only a while: what
# that user holds keeps no stop of root's from ending (the daemon's own
# lock on its pid file still keeps a second one out). A lock is a directory
# opened through "/.", so that nothing but a directory (no FIFO) is ever
# opened.
daemon_locked() {
    local code dir DAEMON_OUTPUT_DIR
    dir=$(daemon_control_folder "$DAEMON_UID" "$DAEMON_GID" "$DAEMON_NAME") || return 1
    DAEMON_OUTPUT_DIR=$dir
    if [ "$EUID" != "$DAEMON_UID" ]; then
        DAEMON_OUTPUT_DIR=$(daemon_control_folder "$EUID" "$(id -g)" "$(id -un)") || return 1
    fi
    if [ "$EUID" -eq 0 ] && [ "$DAEMON_UID" != 0 ]; then
        daemon_take_lock 8 "$DAEMON_OUTPUT_DIR" root || return 1
        daemon_take_lock 9 "$dir" "$DAEMON_NAME" "$DAEMON_USER_LOCK_WAIT" 2>/dev/null
    else
        daemon_take_lock 9 "$dir" "$DAEMON_NAME" || return 1
    fi
    "$@"
    code=$?
    exec 8<&- 9<&-
    return $code
}

# Takes the lock in control folder $2 (of user $3) on descriptor $1, waiting
# $4 seconds at most (by default as long as a start and a stop take).
daemon_take_lock() {
    local lock="$2/$DAEMON_PIDNAME.lock"
    # Made once, by whichever start or stop comes first (mkdir makes it or
    # finds it made, never twice); readable by its folder's user whoever
    # made it.
    if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -d "$lock" ]; }; then
        rm -f -- "$lock" 2>/dev/null
    fi
    mkdir -m 755 -- "$lock" 2>/dev/null
    if ! { eval "exec $1<\"\$lock/.\""; } 2>/dev/null; then
        echo "cannot use $lock for the lock of $DAEMON_PROGRAM: it is not a directory $3 may open" >&2
        return 1
    fi
    if ! flock -w "${4:-$((DAEMON_START_WAIT + DAEMON_STOP_WAIT + 10))}" "$1"; then
        echo "another start or stop of $DAEMON_PROGRAM did not end in time" >&2
        eval "exec $1<&-"
        return 1
    fi
}

# The line, on standard error, that the daemon (pid $1) runs as user $2,
# whom it no longer runs as (it runs as $DAEMON_NAME now): a restart is
# due. The start says it, and so does the status.
daemon_say_restart_due() {
    echo "$DAEMON_PROGRAM is already running as $(daemon_user_name "$2") (pid $1), not as $DAEMON_NAME:" \
        "stop it with $0 stop, or run $0 restart" >&2
}

# The name of user $1, or the uid when the user database has none.
daemon_user_name() {
    local name
    name=$(getent passwd "$1" 2>/dev/null | cut -d: -f1)
    echo "${name:-$1}"
}

# Whether $1 is, itself and not through a link, a directory (-d as $3) or a
# plain file (-f) of root or of user $2 that no one else can write.
daemon_owned_by() {
    local mode uid
    [ "$3" "$1" ] && [ ! -L "$1" ] || return 1
    read -r mode uid < <(stat -c '%a %u' -- "$1" 2>/dev/null) || return 1
    [ $((8#$mode & 8#022)) -eq 0 ] && { [ "$uid" = 0 ] || [ "$uid" = "$2" ]; }
}

# Whether $1 is a directory of user $2 alone (mode 0700 or less), not a link.
daemon_private_dir() {
    local mode uid
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    read -r mode uid < <(stat -c '%a %u' -- "$1" 2>/dev/null) || return 1
    [ "$uid" = "$2" ] && [ $((8#$mode & 8#7077)) -eq 0 ]
}

# The control folder of user $1 (group $2, name $3), made when it is missing
# and this user may make it (root, or the owner for itself), else one line
# on standard error saying what to do. Prints its path.
daemon_control_folder() {
    local dir="$DAEMON_CONTROL_ROOT/$1" owner made=
    owner=${DAEMON_OWNER:-0}
    if [ "$EUID" -eq 0 ] && [ ! -e "$DAEMON_CONTROL_ROOT" ] && [ ! -L "$DAEMON_CONTROL_ROOT" ]; then
        mkdir -m 755 -- "$DAEMON_CONTROL_ROOT" 2>/dev/null && chown -h "$owner" -- "$DAEMON_CONTROL_ROOT"
    fi
    if ! daemon_owned_by "$DAEMON_CONTROL_ROOT" "$owner" -d ||
        ! daemon_owned_by "$(cd -P -- "$DAEMON_CONTROL_ROOT/.." 2>/dev/null && pwd -P)" "$owner" -d; then
        echo "cannot use $DAEMON_CONTROL_ROOT for the control of $DAEMON_PROGRAM: it is not a directory" \
            "of root or of the installation's owner that nobody else can write (nor is its parent)" >&2
        return 1
    fi
    if ! daemon_private_dir "$dir" "$1"; then
        if [ "$EUID" -eq 0 ] || { [ "$EUID" = "$owner" ] && [ "$1" = "$EUID" ]; }; then
            # Made whole under another name and renamed into place, so that
            # a start beside this one never finds it half made (and takes
            # it for something to remove).
            if { [ -e "$dir" ] || [ -L "$dir" ]; } && ! daemon_private_dir "$dir" "$1"; then
                rm -rf -- "$dir" 2>/dev/null
            fi
            made=$(mktemp -d -- "$DAEMON_CONTROL_ROOT/.$1.XXXXXX" 2>/dev/null) &&
                { [ "$EUID" -ne 0 ] || chown -h "$1:$2" -- "$made"; } && mv -T -- "$made" "$dir" 2>/dev/null
            [ -z "$made" ] || rm -rf -- "$made" 2>/dev/null
        elif [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
            echo "$3 has no control folder $dir yet: run $0 $DAEMON_COMMAND as root once, which makes it" >&2
            return 1
        fi
        if ! daemon_private_dir "$dir" "$1"; then
            echo "cannot use $dir for the control of $DAEMON_PROGRAM: it is not a directory of $3 alone" >&2
            return 1
        fi
    fi
    echo "$dir"
}

