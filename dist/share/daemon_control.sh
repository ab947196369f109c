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
# A daemon runs as the user that starts it. Run by root while the daemon runs
# as another of the node's daemon users (the installation's owner, or its web
# server's user), a command is carried out as that user: the daemon keeps its
# user over a restart, and that user's lock is the one taken.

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
# that is this daemon (daemon_is_daemon): a stale pid must never get another
# process signalled.
daemon_pid() {
    local pid
    pid=$(daemon_pid_in_file) || return 1
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
    daemon_is_daemon "$pid" || return 1
    echo "$pid"
}

# Whether the live process $1 is this daemon: it bears the program's name
# (which tells a stale pid from the daemon's), and it passes
# daemon_runs_program as the user it runs as.
daemon_is_daemon() {
    local comm uid
    comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
    [ "$comm" = "${DAEMON_PROGRAM:0:15}" ] && daemon_alive "$1" || return 1
    uid=$(stat -c %u -- "/proc/$1" 2>/dev/null) || return 1
    daemon_runs_program "$1" "$uid"
}

# The rule that tells a daemon of this node, as its clients apply it
# (KDaemonPeer): whether process $1, which runs as user $2, may be this
# daemon. A process of root or of this script's user may; one of another
# user only when the installation names that user (daemon_installation_users)
# and the process runs the installation's own program, bin/$DAEMON_PROGRAM:
# that very file (device and inode), a plain file of root or of the owner
# that no one else can write, in a bin/ and an installation directory of
# root or of the owner that no one else can write (a process of the owner
# that this user may not examine is taken at its user). Any process can name
# itself as the daemon, write a pid file and lock it; none of another user
# can be that file.
daemon_runs_program() {
    local owner web etc holder
    [ "$2" = 0 ] || [ "$2" = "$EUID" ] && return 0
    read -r owner web <<< "$(daemon_installation_users)"
    [ "$owner" != - ] && { [ "$2" = "$owner" ] || [ "$2" = "$web" ]; } || return 1
    etc=$(cd -P -- "$KOVO_INSTALL_DIR/etc" 2>/dev/null && pwd -P) || return 1
    holder=$(dirname -- "$etc")
    daemon_owned_by "$holder" "$owner" -d && daemon_owned_by "$holder/bin" "$owner" -d &&
        daemon_owned_by "$holder/bin/$DAEMON_PROGRAM" "$owner" -f || return 1
    [ "/proc/$1/exe" -ef "$holder/bin/$DAEMON_PROGRAM" ] && return 0
    # A process of the owner that this user may not examine is taken at its
    # user: the owner can replace the program anyway.
    [ "$2" = "$owner" ] && LC_ALL=C stat -L -- "/proc/$1/exe" 2>&1 >/dev/null | grep -q 'Permission denied$'
}

# Whether $1 is, itself and not through a link, a directory (-d as $3) or a
# plain file (-f) of root or of user $2 that no one else can write.
daemon_owned_by() {
    local mode uid
    [ "$3" "$1" ] && [ ! -L "$1" ] || return 1
    read -r mode uid < <(stat -c '%a %u' -- "$1" 2>/dev/null) || return 1
    [ $((8#$mode & 8#022)) -eq 0 ] && { [ "$uid" = 0 ] || [ "$uid" = "$2" ]; }
}

# The users besides root that this installation names for its daemons, by the
# rule its daemons' clients apply: the owner of etc/ (its real directory),
# when neither etc/ nor the directory holding it can be written by others than
# their owner and that directory is root's or the owner's; the web server's
# user, the kovo.httpd_uid of etc/KovoGlobalDirectives.ini, when besides
# that file is a plain file (not a link) of root or of the owner that no one
# else can write. Printed as "<owner> <web server's user>", "-" for none.
daemon_installation_users() {
    local etc holder mode uid hmode huid owner=- web=- file fuid fmode size
    etc=$(cd -P -- "$KOVO_INSTALL_DIR/etc" 2>/dev/null && pwd -P) || { echo "- -"; return; }
    holder=$(dirname -- "$etc")
    if read -r mode uid < <(stat -c '%a %u' -- "$etc" 2>/dev/null) &&
        read -r hmode huid < <(stat -L -c '%a %u' -- "$holder" 2>/dev/null) &&
        [ $((8#$mode & 8#022)) -eq 0 ] && [ $((8#$hmode & 8#022)) -eq 0 ] &&
        { [ "$huid" = 0 ] || [ "$huid" = "$uid" ]; }; then
        owner=$uid
        file="$etc/KovoGlobalDirectives.ini"
        if [ -f "$file" ] && [ ! -L "$file" ] &&
            read -r fuid fmode size < <(stat -c '%u %a %s' -- "$file" 2>/dev/null) &&
            { [ "$fuid" = 0 ] || [ "$fuid" = "$owner" ]; } && [ $((8#$fmode & 8#022)) -eq 0 ] &&
            [ "$size" -le 1048576 ]; then
            web=$(daemon_httpd_uid < "$file")
        fi
    fi
    echo "$owner $web"
}

# The web server's user the global directives on standard input name, read
# as the daemons and the workers that run as that user read it, or "-" when
# they name no user (none, root's 0, or a value that is no uid): lines end at
# CR, LF or CR LF; a line is read as the daemons read their ini files
# (comments after ";", a quoted value, a line whose quote is not closed
# giving nothing); of a name given more than once the last value counts.
daemon_httpd_uid() {
    local line key value found= rest after
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%"${line##*[![:space:]]}"}
        [[ "$line" == ?*=* ]] && [ "${line:0:1}" != ";" ] || continue
        [ "${line:0:1}" = "[" ] && [ "${line: -1}" = "]" ] && continue
        key=${line%%=*}
        key=${key%"${key##*[![:space:]]}"}
        [ "$key" = kovo.httpd_uid ] || continue
        value=$(daemon_trim "${line#*=}")
        if [ "${value:0:1}" = '"' ]; then
            rest=${value:1}
            [[ "$rest" == *'"'* ]] || continue
            # A comment may follow the closing quote.
            after=${rest#*'"'}
            [[ "$after" == *';'* ]] && value=$(daemon_trim "\"${rest%%'"'*}\"${after%%;*}")
        elif [ "${value:0:1}" != ";" ] && [[ "$value" == *';'* ]]; then
            # A ";" right at the start of the value is part of it.
            value=$(daemon_trim "${value%%;*}")
        fi
        if [ "${value:0:1}" = '"' ]; then
            [ "${#value}" -ge 2 ] && [ "${value: -1}" = '"' ] || continue
            value=${value:1:${#value}-2}
        fi
        found="v$value"
    done < <(tr '\r' '\n')
    value=$(daemon_trim "${found#v}")
    value=${value#+}
    if [ -n "$found" ] && [[ "$value" =~ ^[0-9]{1,10}$ ]] && [ $((10#$value)) -gt 0 ] &&
        [ $((10#$value)) -lt 4294967295 ]; then
        echo $((10#$value))
    else
        echo -
    fi
}

daemon_trim() {
    local text=${1#"${1%%[![:space:]]*}"}
    printf '%s\n' "${text%"${text##*[![:space:]]}"}"
}

# Run as root, with the pid file a plain file of another of the installation's
# daemon users that no one else can write, naming a live process that runs as
# that user and is this daemon (daemon_is_daemon: it runs the installation's
# program): that user's id, group id and groups (comma separated), so that
# the command is carried out as that user. Anything else at the pid file's
# name is a leftover: root's command is its own. The daemon then
# keeps its user over a restart, and its lock stays in that user's .control.
daemon_other_user() {
    local file uid mode links users pid key real effective saved fs gid groups rest
    [ "$EUID" -eq 0 ] || return 1
    file=$(daemon_pidfile)
    [ -f "$file" ] && [ ! -L "$file" ] || return 1
    read -r uid mode links < <(stat -c '%u %a %h' -- "$file" 2>/dev/null) || return 1
    [ "$uid" != 0 ] && [ "$links" = 1 ] && [ $((8#$mode & 8#022)) -eq 0 ] || return 1
    users=" $(daemon_installation_users) "
    [[ "$users" == *" $uid "* ]] || return 1
    # That user could put a FIFO at the name: never waited on.
    pid=$(dd if="$file" iflag=nonblock,nofollow bs=64 count=1 2>/dev/null | tr -d ' \t\r\n')
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
    daemon_is_daemon "$pid" || return 1
    while read -r key real effective saved fs rest; do
        case "$key" in
        Uid:) [ "$real" = "$uid" ] && [ "$effective" = "$uid" ] && [ "$saved" = "$uid" ] && [ "$fs" = "$uid" ] ||
            return 1 ;;
        Gid:) gid=$real ;;
        Groups:) groups="$real $effective $saved $fs $rest" ;;
        esac
    done 2>/dev/null < "/proc/$pid/status"
    [ -n "$gid" ] || return 1
    groups=$(echo $groups)
    echo "$uid $gid ${groups// /,}"
}

daemon_start() {
    local pid program="$KOVO_INSTALL_DIR/bin/$DAEMON_PROGRAM" capture= output drain= child waited=0 code
    if pid=$(daemon_pid); then
        echo "$DAEMON_PROGRAM is already running (pid $pid)"
        return 0
    fi
    if [ ! -x "$program" ]; then
        echo "$program is not installed" >&2
        return 1
    fi
    # What the daemon says while it starts goes through a pipe to a reader
    # that keeps its beginning in this user's own control folder and reads
    # on for the daemon's whole life, so that a failed start can say why:
    # neither the daemon nor the reader holds the caller's pipes or the lock.
    if [ -n "$DAEMON_CONTROL_DIR" ]; then
        capture="$DAEMON_CONTROL_DIR/$DAEMON_PIDNAME.output"
        exec {output}> >(daemon_drain "$capture")
        drain=$!
    else
        exec {output}>/dev/null
    fi
    # The daemon gets its own name as argv[0], which names its pid file.
    (
        daemon_close_inherited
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
# the first 64 KiB go to the file it is given; the rest, and all that comes
# later, is read and dropped, so the daemon never writes into a pipe nobody
# reads (nor is it held by one that fills).
daemon_drain() {
    local line pending= status budget=65536
    daemon_close_inherited
    exec 2>/dev/null >"$1" || exec cat >/dev/null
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
        printf '%s\n' "$line"
        budget=$((budget - ${#line} - 1))
        [ "$status" -eq 0 ] || break
    done
    [ -n "$pending" ] && printf '%s\n' "$pending"
    exec cat >/dev/null
}

# Prints the message, followed by why the start failed when the daemon said
# it: its first ERROR line (a daemon in the foreground says on its standard
# error why it ends). A reader still at work (the daemon has ended, so it
# soon reads the end) is given a moment first.
daemon_said_why() {
    local line reason= waited=0
    while [ -n "$3" ] && daemon_alive "$3" && [ "$waited" -lt 30 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if [ -n "$2" ]; then
        while IFS= read -r line; do
            if [[ "$line" == '['*' ERROR] '* ]]; then
                reason=${line#*' ERROR] '}
                reason=${reason%"${reason##*[![:space:]]}"}
                break
            fi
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
    [ "$(daemon_pid_in_file)" = "$pid" ] && rm -f "$(daemon_pidfile)"
    echo "$DAEMON_PROGRAM stopped"
    return 0
}

# Starts and stops of one daemon take turns: a daemon writes its pid into its
# pid file only once its start-up is through, so a second start in that window
# would find no pid there and launch a daemon that its lock on the pid file
# then refuses ("<program> is already running"), a start reported as failed.
# Each user has a lock of its own, in tmp/.control.<uid>: the users of the
# shared tmp/ neither share one nor can take another's away. A daemon is only
# ever started and stopped as the user it runs as, so the user's own lock is
# the one that counts.
daemon_locked() {
    local code dir="$KOVO_TMPDIR/.control.$EUID" DAEMON_CONTROL_DIR=
    # Without the temporary directory there is no pid file either, and
    # nothing to race: the command runs as is.
    if [ ! -d "$KOVO_TMPDIR" ]; then
        "$@"
        return
    fi
    # The lock lies in a directory of the user's alone: a file that another
    # user of the shared tmp/ could open, that user could flock, and so hold
    # every start and stop. Anything else at this user's name (another
    # user's directory, a link, a file, a FIFO, a directory others may
    # write) goes first, and the directory is made anew; another user's own
    # folder is at another name and never touched.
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
    DAEMON_CONTROL_DIR=$dir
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
    local as uid gid groups
    case "$1" in
    start | stop | restart | status)
        if as=$(daemon_other_user); then
            read -r uid gid groups <<< "$as"
            local supplementary=(--clear-groups)
            [ -n "$groups" ] && supplementary=(--groups="$groups")
            shopt -s execfail
            exec setpriv --reuid="$uid" --regid="$gid" "${supplementary[@]}" -- "$0" "$@"
            echo "cannot run $(basename "$0") $1 as user $uid, as $DAEMON_PROGRAM runs" >&2
            return 1
        fi
        ;;
    esac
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
