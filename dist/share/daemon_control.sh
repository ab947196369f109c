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
#
# A daemon runs as its user: the one etc/kovo_daemon_users.conf declares for
# it, or the installation's owner (share/daemon_users.sh reads the file).
# Root's start runs it as that user; anyone else may start or stop it only
# as that user. A process counts as the daemon when its user is one of the
# daemon's set (root, the installation's owner, its declared user), as the
# daemons' clients take it; nothing else about it counts.

KOVO_INSTALL_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KOVO_TMPDIR="$KOVO_INSTALL_DIR/tmp"
DAEMON_START_WAIT=${DAEMON_START_WAIT:-30}
DAEMON_STOP_WAIT=${DAEMON_STOP_WAIT:-30}
DAEMON_USERS_FILE="$KOVO_INSTALL_DIR/etc/kovo_daemon_users.conf"
# The control scripts' own folder: the installation owner's, with a folder of
# each user that runs them, where nobody but root and that user may create
# or remove anything (unlike the shared tmp/).
DAEMON_CONTROL_ROOT="$KOVO_INSTALL_DIR/var/control"
. "$KOVO_INSTALL_DIR/share/daemon_users.sh" || return 1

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

# Whether user $1 is one of the daemon's set (daemon_control reads it once).
daemon_in_set() {
    [[ "$DAEMON_SET" == *" $1 "* ]]
}

# The pid file's pid and its owner ("<pid> <uid>"), when the file counts: a
# plain file (no link, one hard link) of a user of the set that nobody else
# can write. It is read without waiting on whatever stands at the name (its
# owner could put a FIFO there meanwhile).
daemon_pid_in_file() {
    local file uid mode links pid
    file=$(daemon_pidfile)
    [ -f "$file" ] && [ ! -L "$file" ] || return 1
    read -r uid mode links < <(stat -c '%u %a %h' -- "$file" 2>/dev/null) || return 1
    [ "$links" = 1 ] && [ $((8#$mode & 8#022)) -eq 0 ] && daemon_in_set "$uid" || return 1
    pid=$(dd if="$file" iflag=nonblock,nofollow bs=64 count=1 2>/dev/null | tr -d ' \t\r\n')
    [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] || return 1
    echo "$pid $uid"
}

# The pid of the running daemon, only when the pid file names a live process
# that is this daemon (daemon_is_daemon): a stale pid must never get another
# process signalled.
daemon_pid() {
    local pid owner
    read -r pid owner <<< "$(daemon_pid_in_file)"
    [ -n "$pid" ] && daemon_is_daemon "$pid" "$owner" || return 1
    echo "$pid"
}

# Whether the live process $1, named in a pid file of user $2, is this
# daemon: it bears the program's name (which tells a stale pid from the
# daemon's), and its real, effective and saved user are of the set and, for
# a pid file not root's, that file's owner.
daemon_is_daemon() {
    local comm key real effective saved rest uid
    read -r comm 2>/dev/null < "/proc/$1/comm" || return 1
    [ "$comm" = "${DAEMON_PROGRAM:0:15}" ] && daemon_alive "$1" || return 1
    while read -r key real effective saved rest; do
        [ "$key" = "Uid:" ] || continue
        for uid in "$real" "$effective" "$saved"; do
            daemon_in_set "$uid" && { [ "$2" = 0 ] || [ "$uid" = "$2" ]; } || return 1
        done
        return 0
    done 2>/dev/null < "/proc/$1/status"
    return 1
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
    owner=$(daemon_users_owner "$KOVO_INSTALL_DIR") || owner=0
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

# The names the daemon makes for itself, which a start as another user finds
# left by an earlier one: its pid file, its sockets, its logs and their
# rotated copies (globs; the log folder is the global directives' log_dir),
# and, marked "-", what is only ever removed.
daemon_own_names() {
    local logs log lock
    logs=$(daemon_log_dir)
    daemon_pidfile
    echo "$KOVO_TMPDIR/nca_$DAEMON_PROGRAM${INSTALLATION_UID:-}.sock"
    for log in $(daemon_logs); do
        echo "$logs/$log.log"
        echo "$logs/${log}_*"
        # Key files of the rotation's semaphore, which stays its maker's.
        echo "-$KOVO_TMPDIR/ksemfile_${log}_rotationSem"
        echo "-$KOVO_TMPDIR/ksemfile_${log}_rotationSem_semid"
    done
    daemon_sockets
    case "$DAEMON_PROGRAM" in
    eventd)
        echo "$KOVO_TMPDIR/monitor_*.sock"
        # Its one-daemon lock file and the shared memory file the workers map.
        lock=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/eventd.ini" kovo_monitor.single_instance_sem)
        lock=${lock:-single_eventd.sem}
        [ "${lock:0:1}" = / ] && echo "$lock" || echo "$KOVO_TMPDIR/$lock"
        echo "$KOVO_TMPDIR/kshm_CollectorUptimeSHM"
        ;;
    apd) echo "$KOVO_TMPDIR/apd" ;;
    esac
}

# The logs the daemon writes in the log folder, by their base names.
daemon_logs() {
    case "$DAEMON_PROGRAM" in
    apd) echo "apd statistics url_scope_daemon" ;;
    *) echo "$DAEMON_PROGRAM" ;;
    esac
}

# The sockets the daemon listens at once it runs: its channel to the node
# agent, and taskd's client and status sockets, eventd's two.
daemon_sockets() {
    local binding name
    case "$DAEMON_PROGRAM" in
    taskd)
        echo "$KOVO_TMPDIR/nca_taskd${INSTALLATION_UID:-}.sock"
        echo "$KOVO_TMPDIR/jobqueue_cli_status"
        binding=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/taskd.ini" kovo_jobqueue.binding)
        binding=${binding:-unix://jobqueue.sock}
        if [[ "$binding" == unix://* ]]; then
            binding=${binding#unix://}
            [ "${binding:0:1}" = / ] && echo "$binding" || echo "$KOVO_TMPDIR/$binding"
        fi
        ;;
    eventd)
        echo "$KOVO_TMPDIR/nca_eventd${INSTALLATION_UID:-}.sock"
        for name in events commands; do
            binding=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/eventd.ini" "kovo_monitor.daemon.${name}_transport_parameter")
            echo "$KOVO_TMPDIR/monitor_${binding:-$name.sock}"
        done
        ;;
    esac
}

# The value of directive $2 in ini file $1 (the last of its lines, outer
# quotes taken off), read as bytes; nothing when there is none.
daemon_ini_value() {
    local LC_ALL=C line value=
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [[ "$line" =~ ^[[:space:]]*"$2"[[:space:]]*=[[:space:]]*(.*[^[:space:]])[[:space:]]*$ ]] || continue
        value=${BASH_REMATCH[1]}
        [[ "$value" == \"*\" ]] && value=${value:1:${#value}-2}
    done 2>/dev/null < <(head -c 1048576 -- "$1" 2>/dev/null)
    printf '%s' "$value"
}

daemon_log_dir() {
    local logs
    logs=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/KovoGlobalDirectives.ini" kovo.log_dir)
    echo "${logs:-$KOVO_INSTALL_DIR/var/log}"
}

# Run by root before the daemon starts as user $1 (group $2): what an earlier
# user of the daemon left at its names is handed to that user or removed,
# never through a link. A plain file with one link of a user of the set is
# given to the user, its mode kept; anything else not the user's (a socket,
# a link, a FIFO, a directory, a file of anyone else) is removed: the daemon
# makes it anew.
daemon_hand_over() {
    local name path uid links keep IFS=$'\n'
    while read -r name; do
        # A name marked "-" is removed, not handed over.
        keep=1
        [ "${name:0:1}" = - ] && keep= && name=${name:1}
        # The name as a glob, split at nothing else.
        for path in $name; do
            [ -e "$path" ] || [ -L "$path" ] || continue
            IFS=' ' read -r uid links < <(stat -c '%u %h' -- "$path" 2>/dev/null) || continue
            if [ -n "$keep" ] && [ -f "$path" ] && [ ! -L "$path" ] && [ "$links" = 1 ] && daemon_in_set "$uid"; then
                [ "$uid" = "$1" ] || chown -h "$1:$2" -- "$path" 2>/dev/null
            elif [ "$uid" != "$1" ] || [ -L "$path" ] || { [ -f "$path" ] && [ "$links" != 1 ]; }; then
                rm -rf -- "$path" 2>/dev/null
            fi
        done
    done < <(daemon_own_names)
}

# After a start: what the daemon runs without, on standard error. Its log
# file is a plain file of its user (a log it cannot open, the daemon says so
# on its standard error, which the reader keeps: that line too); its sockets
# are sockets of its user, once it had a moment to make them.
daemon_check_started() {
    local log path uid waited=0 missing=() line sockets=()
    log="$(daemon_log_dir)/$(daemon_logs | cut -d' ' -f1).log"
    mapfile -t sockets < <(daemon_sockets)
    read -r uid < <(stat -c %u -- "$log" 2>/dev/null)
    if [ ! -f "$log" ] || [ -L "$log" ] || [ "$uid" != "$DAEMON_UID" ]; then
        echo "$DAEMON_PROGRAM runs without its log file $log (not a file of $DAEMON_NAME's)"
    elif [ -n "$1" ] && [ -f "$1" ] && [ ! -L "$1" ]; then
        while IFS= read -r line; do
            [[ "$line" == "Cannot open the log file "* ]] && echo "$DAEMON_PROGRAM: $line"
        done 2>/dev/null < "$1"
    fi
    while :; do
        missing=()
        for path in "${sockets[@]}"; do
            uid=
            read -r uid < <(stat -c %u -- "$path" 2>/dev/null)
            [ -S "$path" ] && [ ! -L "$path" ] && [ "$uid" = "$DAEMON_UID" ] || missing+=("$path")
        done
        [ "${#missing[@]}" -gt 0 ] && [ "$waited" -lt 50 ] || break
        sleep 0.1
        waited=$((waited + 1))
    done
    for path in "${missing[@]}"; do
        echo "$DAEMON_PROGRAM runs without its socket $path (not a socket of $DAEMON_NAME's)"
    done
}

daemon_start() {
    local pid program="$KOVO_INSTALL_DIR/bin/$DAEMON_PROGRAM" capture output drain child waited=0 code
    local as=()
    if pid=$(daemon_pid); then
        echo "$DAEMON_PROGRAM is already running (pid $pid)"
        return 0
    fi
    if [ ! -x "$program" ]; then
        echo "$program is not installed" >&2
        return 1
    fi
    if [ "$EUID" -eq 0 ]; then
        daemon_hand_over "$DAEMON_UID" "$DAEMON_GID"
        if [ "$DAEMON_UID" != 0 ]; then
            # The declared user with its groups (a user the system does not
            # know, the owner by its uid alone, with none).
            as=(setpriv --reuid="$DAEMON_UID" --regid="$DAEMON_GID" --clear-groups --)
            getent passwd "$DAEMON_NAME" >/dev/null 2>&1 && as[3]=--init-groups
        fi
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
        if [ "$(daemon_pid)" = "$child" ]; then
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
    local line reason= waited=0
    while [ -n "$3" ] && daemon_alive "$3" && [ "$waited" -lt 30 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if [ -n "$2" ] && [ -f "$2" ] && [ ! -L "$2" ]; then
        while IFS= read -r line; do
            if [[ "$line" == '['*' ERROR] '* ]]; then
                reason=${line#*' ERROR] '}
                reason=${reason%"${reason##*[![:space:]]}"}
                break
            fi
            [[ "$line" == 'setpriv: '* ]] && [ -z "$reason" ] && reason=$line
        done 2>/dev/null < "$2"
    fi
    echo "$1${reason:+: $reason}"
}

daemon_stop() {
    local pid waited=0 error
    if ! pid=$(daemon_pid); then
        echo "$DAEMON_PROGRAM is not running"
        return 0
    fi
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
    if daemon_alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${DAEMON_PROGRAM:0:15}" ]; then
        echo "$DAEMON_PROGRAM (pid $pid) did not stop in $DAEMON_STOP_WAIT seconds, nor on SIGKILL" >&2
        return 1
    fi
    # A daemon ended by a signal leaves its pid file behind.
    local left
    read -r left _ <<< "$(daemon_pid_in_file)"
    [ "$left" = "$pid" ] && rm -f "$(daemon_pidfile)"
    echo "$DAEMON_PROGRAM stopped"
    return 0
}

# Starts and stops of one daemon take turns: a daemon writes its pid into its
# pid file only once its start-up is through, so a second start in that window
# would find no pid there and launch a daemon that its lock on the pid file
# then refuses ("<program> is already running"), a start reported as failed.
# The lock is the daemon user's, in that user's control folder, which only
# root and that user may change: root's commands and that user's own take
# the same one, and nobody else can hold it. It is a directory opened
# through "/.", so that nothing but a directory (no FIFO) is ever opened.
daemon_locked() {
    local code dir lock DAEMON_OUTPUT_DIR
    dir=$(daemon_control_folder "$DAEMON_UID" "$DAEMON_GID" "$DAEMON_NAME") || return 1
    DAEMON_OUTPUT_DIR=$dir
    if [ "$EUID" != "$DAEMON_UID" ]; then
        DAEMON_OUTPUT_DIR=$(daemon_control_folder "$EUID" "$(id -g)" "$(id -un)") || return 1
    fi
    # Made once, by whichever start or stop comes first (mkdir makes it or
    # finds it made, never twice); readable by its folder's user whoever
    # made it.
    lock="$dir/$DAEMON_PIDNAME.lock"
    if [ -L "$lock" ] || { [ -e "$lock" ] && [ ! -d "$lock" ]; }; then
        rm -f -- "$lock" 2>/dev/null
    fi
    mkdir -m 755 -- "$lock" 2>/dev/null
    if ! { exec 9<"$lock/."; } 2>/dev/null; then
        echo "cannot use $lock for the lock of $DAEMON_PROGRAM: it is not a directory $DAEMON_NAME may open" >&2
        return 1
    fi
    if ! flock -w $((DAEMON_START_WAIT + DAEMON_STOP_WAIT + 10)) 9; then
        echo "another start or stop of $DAEMON_PROGRAM did not end in time" >&2
        exec 9<&-
        return 1
    fi
    "$@"
    code=$?
    exec 9<&-
    return $code
}

daemon_restart() {
    daemon_stop && daemon_start
}

# Who the daemon runs as: DAEMON_UID, DAEMON_GID, DAEMON_NAME, from the
# declaration. An invalid one refuses a start with its one line; a stop
# then takes the installation's owner (the daemon's set is root and the
# owner alone).
daemon_user() {
    local declared owner
    if declared=$(daemon_declared_user "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" 2>/dev/null); then
        read -r DAEMON_UID DAEMON_GID DAEMON_NAME <<< "$declared"
        [ -n "$DAEMON_NAME" ] && return 0
    fi
    if [ "$DAEMON_COMMAND" != stop ]; then
        daemon_declared_user "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" >/dev/null
        return 1
    fi
    owner=$(daemon_users_owner "$KOVO_INSTALL_DIR") || owner=0
    DAEMON_UID=$owner
    DAEMON_GID=$(getent passwd "$owner" 2>/dev/null | cut -d: -f4)
    DAEMON_GID=${DAEMON_GID:-$owner}
    DAEMON_NAME=$(getent passwd "$owner" 2>/dev/null | cut -d: -f1)
    DAEMON_NAME=${DAEMON_NAME:-$owner}
}

# Whether user $1 is declared for the daemon (a line for it in the file).
daemon_is_declared() {
    local line
    [ -f "$DAEMON_USERS_FILE" ] || return 1
    while IFS= read -r line; do
        [ "${line%%=*}" = "$DAEMON_PROGRAM" ] && return 0
    done 2>/dev/null < <(head -c 65536 -- "$DAEMON_USERS_FILE" 2>/dev/null)
    return 1
}

daemon_control() {
    local DAEMON_COMMAND=$1 DAEMON_SET DAEMON_UID DAEMON_GID DAEMON_NAME
    case "$1" in
    start | stop | restart | status) ;;
    *)
        echo "usage: $(basename "$0") start|stop|restart|status" >&2
        return 2
        ;;
    esac
    DAEMON_SET=" $(daemon_user_set "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" 2>/dev/null) "
    if [ "$1" = status ]; then
        local pid
        if pid=$(daemon_pid); then
            echo "$DAEMON_PROGRAM is running (pid $pid)"
            return 0
        fi
        echo "$DAEMON_PROGRAM is not running"
        return 3
    fi
    daemon_user || return 1
    if [ "$EUID" -ne 0 ] && [ "$EUID" != "$DAEMON_UID" ]; then
        local who="root or $DAEMON_NAME"
        [ "$DAEMON_UID" = 0 ] && who=root
        if daemon_is_declared; then
            echo "$DAEMON_PROGRAM runs as $DAEMON_NAME, as $DAEMON_USERS_FILE declares: only $who may $1 it" >&2
        else
            echo "$DAEMON_PROGRAM runs as $DAEMON_NAME, the installation's owner (no user is declared for it" \
                "in $DAEMON_USERS_FILE): only $who may $1 it" >&2
        fi
        return 1
    fi
    case "$1" in
    start) daemon_locked daemon_start ;;
    stop) daemon_locked daemon_stop ;;
    restart) daemon_locked daemon_restart ;;
    esac
}
