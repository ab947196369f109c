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
# An invalid etc/kovo_daemon_users.conf: every command but the usage says
# the file's one-line reason and ends with 1.
#
# A daemon runs as its user: the one etc/kovo_daemon_users.conf declares for
# it, or the installation's owner (share/daemon_users.sh reads the file).
# Root's start runs it as that user; anyone else may start or stop it only
# as that user. The daemon is the one a control script started, while it
# lives (the starter keeps a record of it in its own control folder; root's
# names it whatever the declaration says later), else the one its pid file
# names when the process's user is one of the daemon's set (root, the
# installation's owner, its declared user), as the daemons' clients take
# it; nothing else about it counts. A start that finds it running as a user
# it no longer runs as starts nothing; a restart ends it and starts it as
# the user it runs as now.

KOVO_INSTALL_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
. "$KOVO_INSTALL_DIR/share/daemon_store.sh" || return 1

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

# The first bytes of the file $1, read without waiting on whatever stands
# at the name (its owner could put a FIFO there meanwhile), nor through a
# link; a "." after them keeps final line ends from $(...).
daemon_read_small() {
    dd if="$1" iflag=nonblock,nofollow bs=64 count=1 2>/dev/null
    echo .
}

# The pid a pid file's content $1 holds: decimal digits without sign, space
# or leading zero, at most one final LF (as the daemons' own reader,
# KDaemonPidFile, takes it); nothing else names a process.
daemon_parse_pid() {
    local content=${1%.} pattern=$'^([1-9][0-9]{0,9})\n?$'
    [[ "$content" =~ $pattern ]] && [ "${BASH_REMATCH[1]}" -le 2147483647 ] && echo "${BASH_REMATCH[1]}"
}

# The pid file's pid and its owner ("<pid> <uid>"), when the file counts: a
# plain file (no link, one hard link) of a user of the set that nobody else
# can write.
daemon_pid_in_file() {
    local file uid mode links pid
    file=$(daemon_pidfile)
    [ -f "$file" ] && [ ! -L "$file" ] || return 1
    read -r uid mode links < <(stat -c '%u %a %h' -- "$file" 2>/dev/null) || return 1
    [ "$links" = 1 ] && [ $((8#$mode & 8#022)) -eq 0 ] && daemon_in_set "$uid" || return 1
    pid=$(daemon_parse_pid "$(daemon_read_small "$file")") || return 1
    echo "$pid $uid"
}

# The pid the pid file names ("<pid> <uid>": the process and its user), only
# when it names a live process that is this daemon (daemon_is_daemon): a
# stale pid must never get another process signalled.
daemon_named() {
    local pid owner
    read -r pid owner <<< "$(daemon_pid_in_file)"
    [ -n "$pid" ] && daemon_is_daemon "$pid" "$owner" || return 1
    echo "$pid $(daemon_uid_of "$pid")"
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

# The effective user of live process $1.
daemon_uid_of() {
    local key real effective rest
    while read -r key real effective rest; do
        [ "$key" = "Uid:" ] && echo "$effective" && return 0
    done 2>/dev/null < "/proc/$1/status"
    return 1
}

# The start time of live process $1 (clock ticks since boot; field 22 of its
# stat), which tells it from a later process of the same pid.
daemon_start_time() {
    local line fields
    read -r line 2>/dev/null < "/proc/$1/stat" || return 1
    # The name before it may hold spaces and parentheses.
    read -r -a fields <<< "${line##*) }"
    [[ "${fields[19]}" =~ ^[0-9]{1,18}$ ]] && echo "${fields[19]}"
}

# The record a control script keeps of the daemon it started, in the
# starter's own control folder (user $1's): "<pid> <start time> <uid>".
# Root knows its daemon by it, whatever the declaration says later: nobody
# but root can write (or read) root's folder.
daemon_record() {
    echo "$DAEMON_CONTROL_ROOT/$1/$DAEMON_PIDNAME.started"
}

# The daemon a control script started ("<pid> <uid>"), while it lives: by
# root's record first, then by another user's, which names only a process
# of that very user. A record counts when it is a plain file of its folder's
# user in that user's private folder, and names a live process of the
# program's name with the same start time, whose real, effective and saved
# user are the recorded one. Only the folders this user may read count.
daemon_started() {
    local dir folder file owner mode links content pid start uid rest key real effective saved comm
    local pattern=$'^([1-9][0-9]{0,9}) (0|[1-9][0-9]{0,17}) (0|[1-9][0-9]{0,9})\n?$'
    for dir in "$DAEMON_CONTROL_ROOT/0" "$DAEMON_CONTROL_ROOT"/[1-9]*; do
        folder=${dir##*/}
        [[ "$folder" =~ ^(0|[1-9][0-9]{0,9})$ ]] && daemon_private_dir "$dir" "$folder" || continue
        file=$(daemon_record "$folder")
        [ -f "$file" ] && [ ! -L "$file" ] || continue
        read -r owner mode links < <(stat -c '%u %a %h' -- "$file" 2>/dev/null) || continue
        [ "$owner" = "$folder" ] && [ "$links" = 1 ] && [ $((8#$mode & 8#022)) -eq 0 ] || continue
        content=$(daemon_read_small "$file")
        [[ "${content%.}" =~ $pattern ]] || continue
        pid=${BASH_REMATCH[1]} start=${BASH_REMATCH[2]} uid=${BASH_REMATCH[3]}
        [ "$folder" = 0 ] || [ "$uid" = "$folder" ] || continue
        # Another user's record: while that user is not in the daemon's set,
        # only a process it started before the declaration changed, when it
        # may have been (none it starts since passes for the daemon).
        [ "$folder" = 0 ] || daemon_in_set "$uid" || daemon_older_than_declaration "$start" || continue
        read -r comm 2>/dev/null < "/proc/$pid/comm" || continue
        [ "$comm" = "${DAEMON_PROGRAM:0:15}" ] && daemon_alive "$pid" &&
            [ "$(daemon_start_time "$pid")" = "$start" ] || continue
        while read -r key real effective saved rest; do
            [ "$key" = "Uid:" ] || continue
            [ "$real" = "$uid" ] && [ "$effective" = "$uid" ] && [ "$saved" = "$uid" ] && echo "$pid $uid" && return 0
            break
        done 2>/dev/null < "/proc/$pid/status"
    done
    return 1
}

# Centiseconds of a time "<seconds>[.<fraction>]".
daemon_centiseconds() {
    local whole=${1%%.*} fraction=
    [[ "$1" == *.* ]] && fraction=${1#*.}
    fraction=${fraction}00
    [[ "$whole" =~ ^[0-9]+$ ]] && [[ "${fraction:0:2}" =~ ^[0-9]+$ ]] || { echo 0; return; }
    echo $((10#$whole * 100 + 10#${fraction:0:2}))
}

# Whether a process started at $1 (clock ticks since boot) started before
# the declaration last changed: the later of its file's time and etc/'s
# (which a removal or a rename changes), both root's or the owner's alone.
daemon_older_than_declaration() {
    local LC_ALL=C up rest now changed etc tick
    now=$EPOCHREALTIME
    read -r up rest 2>/dev/null < /proc/uptime || return 1
    read -r changed < <(stat -c %.2Y -- "$DAEMON_USERS_FILE" 2>/dev/null)
    read -r etc < <(stat -L -c %.2Y -- "$KOVO_INSTALL_DIR/etc" 2>/dev/null)
    changed=$(daemon_centiseconds "${changed:-0}")
    etc=$(daemon_centiseconds "${etc:-0}")
    [ "$etc" -gt "$changed" ] && changed=$etc
    tick=$(getconf CLK_TCK 2>/dev/null)
    [[ "$tick" =~ ^[1-9][0-9]*$ ]] || tick=100
    # The start time is cut to whole ticks: one started in the tick of the
    # change, or the next, is taken for one started after it.
    [ $(($(daemon_centiseconds "$now") - $(daemon_centiseconds "$up") + ($1 + 2) * 100 / tick)) -lt "$changed" ]
}

# The running daemon ("<pid> <uid>"): the one a control script started,
# while it lives, else the one its pid file names.
daemon_running() {
    daemon_started || daemon_named
}

# The pid of the running daemon (daemon_running).
daemon_pid() {
    local pid uid
    read -r pid uid <<< "$(daemon_running)"
    [ -n "$pid" ] && echo "$pid"
}

# Keeps the record of daemon $1, started as user $2, in this user's control
# folder: written whole under another name, then renamed into place.
daemon_keep_record() {
    local start made
    start=$(daemon_start_time "$1") || return 1
    made=$(mktemp -- "$(daemon_record "$EUID").XXXXXX" 2>/dev/null) || return 1
    if printf '%s %s %s\n' "$1" "$start" "$2" > "$made" && chmod 600 -- "$made" &&
        mv -fT -- "$made" "$(daemon_record "$EUID")" 2>/dev/null; then
        return 0
    fi
    rm -f -- "$made"
    return 1
}

# Removes the records of this user's (root: of every user's) that name
# process $1 or one that has ended.
daemon_forget_records() {
    local dir file pid start rest
    for dir in "$DAEMON_CONTROL_ROOT/$EUID" "$DAEMON_CONTROL_ROOT"/[0-9]*; do
        [ "$EUID" -eq 0 ] || [ "$dir" = "$DAEMON_CONTROL_ROOT/$EUID" ] || continue
        file=$dir/$DAEMON_PIDNAME.started
        [ -f "$file" ] || [ -L "$file" ] || continue
        read -r pid start rest <<< "$(daemon_read_small "$file")"
        if [ "$pid" = "$1" ] || ! [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] ||
            [ "$(daemon_start_time "$pid")" != "$start" ]; then
            rm -f -- "$file" 2>/dev/null
        fi
    done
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
    # Not the caller's IFS (the hand-over's splits at line ends only).
    local logs log lock IFS=$' \t\n'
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

# The logs the daemon writes in the log folder, by their base names, one a
# line; its own log first.
daemon_logs() {
    case "$DAEMON_PROGRAM" in
    apd) printf '%s\n' apd statistics url_scope_daemon ;;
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
# never through a link. A plain file with one link of a user of the set (or
# of the user the daemon ran as until a restart stopped it) is given to the
# user, its mode kept; anything else not the user's (a socket,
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
            if [ -n "$keep" ] && [ -f "$path" ] && [ ! -L "$path" ] && [ "$links" = 1 ] &&
                { daemon_in_set "$uid" || [ "$uid" = "${DAEMON_STOPPED_UID:-}" ]; }; then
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
    log="$(daemon_log_dir)/$(daemon_logs | head -n 1).log"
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
    # A daemon that runs on but could not do what it is for (its database,
    # its settings) said why in its start-up's output.
    line=$(daemon_first_error "$1")
    [ -z "$line" ] || echo "$DAEMON_PROGRAM: $line"
}

daemon_start() {
    local pid program="$KOVO_INSTALL_DIR/bin/$DAEMON_PROGRAM" capture output drain child waited=0 code
    local as=() user
    read -r pid user <<< "$(daemon_running)"
    if [ -n "$pid" ] && [ "$user" = "$DAEMON_UID" ]; then
        echo "$DAEMON_PROGRAM is already running (pid $pid)"
        return 0
    elif [ -n "$pid" ]; then
        # Started as a user it no longer runs as: a second beside it would
        # share its databases.
        echo "$DAEMON_PROGRAM is already running as $(daemon_user_name "$user") (pid $pid), not as $DAEMON_NAME:" \
            "stop it with $0 stop, or run $0 restart" >&2
        return 1
    fi
    if [ ! -x "$program" ]; then
        echo "$program is not installed" >&2
        return 1
    fi
    if [ "$EUID" -eq 0 ]; then
        daemon_hand_over "$DAEMON_UID" "$DAEMON_GID"
        daemon_give_store "$DAEMON_UID" "$DAEMON_GID" || return 1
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
        if [ "$(daemon_named | cut -d' ' -f1)" = "$child" ]; then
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
    local pid user waited=0 error
    read -r pid user <<< "$(daemon_running)"
    if [ -z "$pid" ]; then
        daemon_forget_records 0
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
    daemon_forget_records "$pid"
    DAEMON_STOPPED_UID=$user
    echo "$DAEMON_PROGRAM stopped"
    return 0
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

daemon_restart() {
    daemon_stop && daemon_start
}

# Who the daemon runs as: DAEMON_UID, DAEMON_GID, DAEMON_NAME, from the
# declaration. An invalid one refuses every command with its one line: it
# tells no user's daemon from another's (a daemon that still runs is never
# "not running").
daemon_user() {
    local declared
    if declared=$(daemon_declared_user "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" 2>/dev/null); then
        read -r DAEMON_UID DAEMON_GID DAEMON_NAME <<< "$declared"
        [ -n "$DAEMON_NAME" ] && return 0
    fi
    daemon_declared_user "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" >/dev/null
    return 1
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
    local DAEMON_COMMAND=$1 DAEMON_SET DAEMON_UID DAEMON_GID DAEMON_NAME DAEMON_STOPPED_UID=
    case "$1" in
    start | stop | restart | status) ;;
    *)
        echo "usage: $(basename "$0") start|stop|restart|status" >&2
        return 2
        ;;
    esac
    DAEMON_SET=" $(daemon_user_set "$KOVO_INSTALL_DIR" "$DAEMON_PROGRAM" 2>/dev/null) "
    daemon_user || return 1
    if [ "$1" = status ]; then
        local pid
        if pid=$(daemon_pid); then
            echo "$DAEMON_PROGRAM is running (pid $pid)"
            return 0
        fi
        echo "$DAEMON_PROGRAM is not running"
        return 3
    fi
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
