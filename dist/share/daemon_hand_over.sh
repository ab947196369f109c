# What root does at a daemon's names before it starts the daemon as its
# user, and what it checks once the daemon runs; sourced by
# share/daemon_control.sh. The names a daemon makes for itself (its pid
# file, sockets, logs and their rotated copies, key files) are in the shared
# tmp/ and log folder, where an earlier user of the daemon may have left
# them: they are handed to the daemon's user or removed, never through a
# link. The installation's ini files say where some of them lie
# (daemon_ini_value reads them, for share/daemon_store.sh too).
#
# Uses: DAEMON_PROGRAM, DAEMON_UID, DAEMON_NAME, DAEMON_SET, KOVO_TMPDIR,
# KOVO_INSTALL_DIR (daemon_control.sh), DAEMON_STOPPED_UID (daemon_stop),
# INSTALLATION_UID (the environment's, when set); daemon_pidfile and
# daemon_in_set (share/daemon_process.sh), daemon_first_error
# (share/daemon_start_stop.sh), daemon_read_small (share/daemon_process.sh);
# stat, chown, chmod, rm, ipcrm, dd.

# The names the daemon makes for itself, which a start as another user finds
# left by an earlier one: its pid file, its sockets, its logs and their
# rotated copies (the log folder is the global directives' log_dir), and,
# marked "-", what is only ever removed. A line "*<prefix><TAB><suffix>" is
# every name that begins with the prefix and ends with the suffix, which are
# taken as they are (no byte of the log folder's name is a pattern).
daemon_own_names() {
    # Not the caller's IFS (the hand-over's splits at line ends only).
    local logs log lock path IFS=$' \t\n'
    logs=$(daemon_log_dir)
    daemon_pidfile
    echo "$KOVO_TMPDIR/nca_$DAEMON_PROGRAM${INSTALLATION_UID:-}.sock"
    for log in $(daemon_logs); do
        echo "$logs/$log.log"
        printf '*%s\t\n' "$logs/${log}_"
        # Key files of the rotation's semaphore, which stays its maker's.
        echo "-$KOVO_TMPDIR/ksemfile_${log}_rotationSem"
        echo "-$KOVO_TMPDIR/ksemfile_${log}_rotationSem_semid"
    done
    # Where a directive puts a socket: only in tmp/.
    while IFS= read -r path; do
        daemon_tmp_name "$path"
    done < <(daemon_sockets)
    case "$DAEMON_PROGRAM" in
    eventd)
        printf '*%s\t.sock\n' "$KOVO_TMPDIR/monitor_"
        # Its one-daemon lock file and the shared memory file the workers map.
        lock=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/eventd.ini" kovo_monitor.single_instance_sem)
        daemon_tmp_name "${lock:-single_eventd.sem}"
        echo "$KOVO_TMPDIR/kshm_CollectorUptimeSHM"
        ;;
    apd) echo "$KOVO_TMPDIR/apd" ;;
    esac
}

# The name in tmp/ that a directive's value $1 gives a file there: one name
# of letters, digits, "_", "." and "-" (not first), or such a name in tmp/
# given whole; nothing for any other value (a folder elsewhere, "..", a
# pattern), whose file root leaves to the daemon: a value that the node
# agent writes from a task, or the owner, never makes root act outside tmp/.
daemon_tmp_name() {
    local LC_ALL=C name=$1
    [ "${name%/*}" != "$KOVO_TMPDIR" ] || name=${name##*/}
    [[ "$name" =~ ^[A-Za-z0-9_][A-Za-z0-9._-]*$ ]] && echo "$KOVO_TMPDIR/$name"
    return 0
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
# quotes taken off), read as bytes, never waiting on a FIFO; nothing when
# there is none.
daemon_ini_value() {
    local LC_ALL=C line value=
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [[ "$line" =~ ^[[:space:]]*"$2"[[:space:]]*=[[:space:]]*(.*[^[:space:]])[[:space:]]*$ ]] || continue
        value=${BASH_REMATCH[1]}
        [[ "$value" == \"*\" ]] && value=${value:1:${#value}-2}
    done 2>/dev/null < <(dd if="$1" iflag=nonblock bs=1048576 count=1 2>/dev/null)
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
# user, its mode kept but for what a daemon never gives (others' access, the
# execute bits); anything else not the user's (a socket,
# a link, a FIFO, a directory, a file of anyone else) is removed: the daemon
# makes it anew.
daemon_hand_over() {
    local name path uid links keep prefix paths IFS=$'\n'
    while read -r name; do
        # A name marked "-" is removed, not handed over.
        keep=1
        [ "${name:0:1}" = - ] && keep= && name=${name:1}
        paths=("$name")
        if [ "${name:0:1}" = '*' ]; then
            prefix=${name:1} && prefix=${prefix%$'\t'*}
            paths=("$prefix"*"${name##*$'\t'}")
        fi
        for path in "${paths[@]}"; do
            [ -e "$path" ] || [ -L "$path" ] || continue
            IFS=' ' read -r uid links < <(stat -c '%u %h' -- "$path" 2>/dev/null) || continue
            if [ -n "$keep" ] && [ -f "$path" ] && [ ! -L "$path" ] && [ "$links" = 1 ] &&
                { daemon_in_set "$uid" || [ "$uid" = "${DAEMON_STOPPED_UID:-}" ]; }; then
                # Nobody else's to change once it is the user's: in the
                # sticky tmp/ and log folder only its owner renames it.
                [ "$uid" = "$1" ] || { chown -h "$1:$2" -- "$path" && chmod a-x,o= -- "$path"; } 2>/dev/null
            elif [ "$uid" != "$1" ] || [ -L "$path" ] || { [ -f "$path" ] && [ "$links" != 1 ]; }; then
                [ -n "$keep" ] || daemon_drop_semaphore "$path"
                rm -rf -- "$path" 2>/dev/null
            fi
        done
    done < <(daemon_own_names)
}

# Removes the System V semaphore that key file $1 was made for: its id file
# ("<key file>_semid") names it, its key is the file's (ftok's, of project
# 1: the low bits of the file's device and inode), and the user of both files
# made it. Once the key file goes nobody finds that semaphore again, and it
# would outlive every process. Anything else is left alone: in the shared
# tmp/ any user of the web server's group can put a key file and an id file
# of its own, whose key may be made to match another user's semaphore, so
# only a semaphore of the files' own user is ever removed.
daemon_drop_semaphore() {
    # Not the caller's IFS (the hand-over's splits at line ends only).
    local dev ino links uid ids idl content= id key line pattern=$'^([0-9]{1,10})\n?$' IFS=$' \t\n'
    [ -f "$1" ] && [ ! -L "$1" ] && [ -f "$1_semid" ] && [ ! -L "$1_semid" ] || return 0
    read -r dev ino links uid < <(stat -c '%d %i %h %u' -- "$1" 2>/dev/null) && [ "$links" = 1 ] || return 0
    read -r ids idl < <(stat -c '%u %h' -- "$1_semid" 2>/dev/null) && [ "$ids" = "$uid" ] && [ "$idl" = 1 ] ||
        return 0
    daemon_read_small "$1_semid" content && [[ "$content" =~ $pattern ]] || return 0
    id=$((10#${BASH_REMATCH[1]}))
    key=$(((1 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff)))
    # key semid perms nsems uid gid cuid cgid otime ctime
    while read -r -a line; do
        if [ "${line[0]}" = "$key" ] && [ "${line[1]}" = "$id" ] && [ "${line[6]}" = "$uid" ]; then
            ipcrm -s "$id" 2>/dev/null
            break
        fi
    done 2>/dev/null < /proc/sysvipc/sem
    return 0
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
