# Which process is the daemon; sourced by share/daemon_control.sh. The same
# rule as the daemons' own reader (KDaemonPidFile), which the node agent
# uses; both read the same files the same way:
#
# 1. The daemon a control script started: the starter keeps a record of it,
#    "<pid> <start time> <uid>" (the start time in clock ticks since boot,
#    field 22 of /proc/<pid>/stat), in its own control folder,
#    var/control/<starter's uid>/<pid name>.started. A record counts when it
#    is a plain file of its folder's user with one name that nobody else can
#    write, in that user's folder of mode 0700 or less, and names a live
#    process with the recorded start time, the program's whole name (a name
#    holding a line feed is another's) and the recorded user as its real,
#    effective and saved user. Root's record names the daemon root started
#    whatever the declaration says since; another user's names only a
#    process of that very user, and, while that user is not of the daemon's
#    set, only one that surely started before the declaration last changed.
#    Only the folders the caller may read count (root's only for root).
# 2. A dead daemon's pid: a record (a file as in 1, its folder's user's own)
#    whose pid is gone or now has another start time tells that the daemon
#    it names has ended. A pid file naming that pid names nothing then, when
#    the record is root's or the pid file is of the record's user: another
#    process that took the pid (another installation's daemon of that name)
#    is never taken for this one, nor signalled.
# 3. Else the pid file tmp/<pid name>.pid, as the daemon writes it: a plain
#    file with one name that only its owner can write, of a user of the set,
#    naming a live process of the program's whole name whose users are all
#    of the set (and are the file's owner, for a file not root's).
#
# A pid file holds decimal digits without sign, space or leading zero, and at
# most one final LF; a record its three numbers so, one space between them.
# A NUL byte anywhere, or anything else, names no process.
#
# What the caller cannot read: when nothing names a live daemon by 1 to 3,
# but a file there would count by 1 or 3 were it readable (a pid file, as
# the daemon writes it, of a user of the set; a record in a folder the
# caller may read) and the caller cannot read it, the caller cannot tell
# whether the daemon runs (DAEMON_UNTOLD, the reason): so the declared user
# meets the daemon root or the owner started before the line was written,
# whose pid file only its owner reads. A control folder the caller cannot
# search tells nothing by itself: every other user's is such, whether a
# daemon runs or not, and its records count for root alone.
#
# "Surely started before the declaration changed": the change is the later
# of the declaration's and etc/'s modification times (a removal or a rename
# changes etc/'s), both root's or the owner's alone; the process started at
# the boot time plus its start ticks. The boot time is /proc/stat's btime,
# the same whole seconds for every reader; its unknown fraction counts as a
# whole second, and a start time cut to whole ticks as two ticks more:
#     (btime + 1) s + (start + 2) ticks < the change
# (in nanoseconds, a tick being 1e9 / CLK_TCK of them).
#
# Uses: DAEMON_PROGRAM, DAEMON_PIDNAME, KOVO_TMPDIR, DAEMON_CONTROL_ROOT,
# DAEMON_USERS_FILE, KOVO_INSTALL_DIR, DAEMON_SET, DAEMON_COMMAND
# (daemon_control.sh); /proc;
# stat and dd (a status runs no other program), getconf (another user's
# record), mktemp, chmod, mv and rm (a start's and a stop's records). The
# answers go into DAEMON_FOUND_PID and DAEMON_FOUND_UID (the process and its
# effective user), DAEMON_ENDED (rule 2's records) and DAEMON_UNTOLD, which
# daemon_control makes local.

# What daemon_look saw last: path -> "<raw mode, hex> <uid> <links>".
declare -gA DAEMON_SEEN=()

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

# Whether live process $1 bears the program's name, the whole of it (the
# kernel keeps 15 characters), and runs.
daemon_bears_name() {
    local comm=
    IFS= read -r -d '' comm 2>/dev/null < "/proc/$1/comm"
    [ "$comm" = "${DAEMON_PROGRAM:0:15}"$'\n' ] && daemon_alive "$1"
}

# The first bytes of the file $1 into the variable named $2, read without
# waiting on whatever stands at the name (its owner could put a FIFO there
# meanwhile), nor through a link. False when they hold a NUL byte, which
# $(...) would drop: such a file names no process.
daemon_read_small() {
    local _daemon_bytes=
    IFS= read -r -d '' _daemon_bytes < <(dd if="$1" iflag=nonblock,nofollow bs=64 count=1 2>/dev/null) && return 1
    printf -v "$2" '%s' "$_daemon_bytes"
}

# The pid that a pid file's content $1 holds, into the variable named $2.
daemon_parse_pid() {
    local pattern=$'^([1-9][0-9]{0,9})\n?$'
    [[ "$1" =~ $pattern ]] && [ "${BASH_REMATCH[1]}" -le 2147483647 ] && printf -v "$2" '%s' "${BASH_REMATCH[1]}"
}

# Looks at the paths given with one stat (no link followed): DAEMON_SEEN
# then maps each path that exists to "<raw mode, hex> <uid> <links>".
daemon_look() {
    local entry mode uid links
    DAEMON_SEEN=()
    while IFS= read -r -d '' entry; do
        mode=${entry%% *} entry=${entry#* }
        uid=${entry%% *} entry=${entry#* }
        links=${entry%% *}
        DAEMON_SEEN[${entry#* }]="$mode $uid $links"
    done < <(stat --printf '%f %u %h %n\0' -- "$@" 2>/dev/null)
}

# Whether daemon_look saw $1 as a directory of user $2 alone (mode 0700 or
# less), not a link.
daemon_seen_private_dir() {
    local mode uid links
    IFS=' ' read -r mode uid links <<< "${DAEMON_SEEN[$1]}"
    [[ "$mode" =~ ^[0-9a-f]+$ ]] && [ $((16#$mode & 8#170000)) -eq $((8#040000)) ] &&
        [ $((16#$mode & 8#7077)) -eq 0 ] && [ "$uid" = "$2" ]
}

# Whether daemon_look saw $1 as a plain file with one name that nobody but
# its owner can write, of user $2 (any of the set, for "set"); its owner
# goes into DAEMON_SEEN_OWNER.
daemon_seen_file() {
    local mode uid links
    IFS=' ' read -r mode uid links <<< "${DAEMON_SEEN[$1]}"
    [[ "$mode" =~ ^[0-9a-f]+$ ]] && [ $((16#$mode & 8#170000)) -eq $((8#100000)) ] &&
        [ $((16#$mode & 8#022)) -eq 0 ] && [ "$links" = 1 ] || return 1
    if [ "$2" = set ]; then
        daemon_in_set "$uid" || return 1
    else
        [ "$uid" = "$2" ] || return 1
    fi
    DAEMON_SEEN_OWNER=$uid
}

# The start time of live process $1 into the variable named $2 (clock ticks
# since boot; field 22 of its stat), which tells it from a later process of
# the same pid. The whole file: the name before it may hold spaces,
# parentheses and line feeds.
daemon_start_time() {
    local line= fields
    IFS= read -r -d '' line 2>/dev/null < "/proc/$1/stat"
    [[ "$line" == *') '* ]] || return 1
    IFS=' ' read -r -a fields <<< "${line##*) }"
    [[ "${fields[19]}" =~ ^[0-9]{1,18}$ ]] && printf -v "$2" '%s' "${fields[19]}"
}

# Whether the live process $1 runs with user $2 as its real, effective and
# saved user.
daemon_runs_as() {
    local key real effective saved rest
    while read -r key real effective saved rest; do
        [ "$key" = "Uid:" ] || continue
        [ "$real" = "$2" ] && [ "$effective" = "$2" ] && [ "$saved" = "$2" ]
        return
    done 2>/dev/null < "/proc/$1/status"
    return 1
}

# Whether the live process $1, named in a pid file of user $2, is this
# daemon: it bears the program's name (which tells a stale pid from the
# daemon's), and its real, effective and saved user are of the set and, for
# a pid file not root's, that file's owner. Its effective user goes into
# DAEMON_FOUND_UID.
daemon_is_daemon() {
    local key real effective saved rest uid
    daemon_bears_name "$1" || return 1
    while read -r key real effective saved rest; do
        [ "$key" = "Uid:" ] || continue
        for uid in "$real" "$effective" "$saved"; do
            daemon_in_set "$uid" && { [ "$2" = 0 ] || [ "$uid" = "$2" ]; } || return 1
        done
        DAEMON_FOUND_UID=$effective
        return 0
    done 2>/dev/null < "/proc/$1/status"
    return 1
}

# The record a control script keeps of the daemon it started, in the
# starter's own control folder (user $1's).
daemon_record() {
    echo "$DAEMON_CONTROL_ROOT/$1/$DAEMON_PIDNAME.started"
}

# The records' paths and folders' of the control folders there are (root's
# first): the folders' uids go into DAEMON_FOLDERS, the paths to look at
# into DAEMON_LOOK.
daemon_record_paths() {
    local dir folder
    DAEMON_FOLDERS=(0)
    for dir in "$DAEMON_CONTROL_ROOT"/[1-9]*; do
        folder=${dir##*/}
        [[ "$folder" =~ ^[1-9][0-9]{0,9}$ ]] && DAEMON_FOLDERS+=("$folder")
    done
    DAEMON_LOOK=()
    for folder in "${DAEMON_FOLDERS[@]}"; do
        DAEMON_LOOK+=("$DAEMON_CONTROL_ROOT/$folder" "$DAEMON_CONTROL_ROOT/$folder/$DAEMON_PIDNAME.started")
    done
}

# Rule 1 over what daemon_look saw of the folders DAEMON_FOLDERS: the daemon
# a control script started. The records of ended daemons go into
# DAEMON_ENDED as "<pid> <folder's uid>" (rule 2).
daemon_started() {
    local folder file content pid start uid now
    local pattern=$'^([1-9][0-9]{0,9}) (0|[1-9][0-9]{0,17}) (0|[1-9][0-9]{0,9})\n?$'
    for folder in "${DAEMON_FOLDERS[@]}"; do
        file=$DAEMON_CONTROL_ROOT/$folder/$DAEMON_PIDNAME.started
        daemon_seen_private_dir "$DAEMON_CONTROL_ROOT/$folder" "$folder" && daemon_seen_file "$file" "$folder" &&
            daemon_read_small "$file" content && [[ "$content" =~ $pattern ]] || continue
        pid=${BASH_REMATCH[1]} start=${BASH_REMATCH[2]} uid=${BASH_REMATCH[3]}
        [ "$pid" -le 2147483647 ] && [ "$uid" -le 4294967294 ] || continue
        [ "$folder" = 0 ] || [ "$uid" = "$folder" ] || continue
        now=
        if ! daemon_start_time "$pid" now || [ "$now" != "$start" ]; then
            DAEMON_ENDED+=("$pid $folder")
            continue
        fi
        # Another user's record: while that user is not in the daemon's set,
        # only a process it started before the declaration changed, when it
        # may have been (none it starts since passes for the daemon).
        [ "$folder" = 0 ] || daemon_in_set "$uid" || daemon_older_than_declaration "$start" || continue
        daemon_bears_name "$pid" && daemon_runs_as "$pid" "$uid" || continue
        DAEMON_FOUND_PID=$pid DAEMON_FOUND_UID=$uid
        return 0
    done
    return 1
}

# The pid the pid file holds into the variable named $1, when the file
# counts as rule 3 has it, by what daemon_look saw of it; its owner goes
# into DAEMON_SEEN_OWNER.
daemon_pid_in_file() {
    local file="$KOVO_TMPDIR/$DAEMON_PIDNAME.pid" content=
    daemon_seen_file "$file" set && daemon_read_small "$file" content && daemon_parse_pid "$content" "$1"
}

# Whether pid $1, in a pid file of user $2, is that of a daemon that has
# ended (rule 2: DAEMON_ENDED).
daemon_ended() {
    local ended
    for ended in "${DAEMON_ENDED[@]}"; do
        [ "${ended% *}" = "$1" ] && { [ "${ended#* }" = 0 ] || [ "${ended#* }" = "$2" ]; } && return 0
    done
    return 1
}

# Rule 3, with rule 2's DAEMON_ENDED, by what daemon_look saw of the pid
# file: the daemon it names, never a stale pid's process.
daemon_named_seen() {
    local pid=
    daemon_pid_in_file pid && ! daemon_ended "$pid" "$DAEMON_SEEN_OWNER" &&
        daemon_is_daemon "$pid" "$DAEMON_SEEN_OWNER" && DAEMON_FOUND_PID=$pid
}

# The daemon the pid file names by rule 3 alone: a start waits for the one
# it started to write it (whatever an ended daemon's record says of its pid).
daemon_named() {
    local DAEMON_ENDED=() DAEMON_SEEN_OWNER
    DAEMON_FOUND_PID= DAEMON_FOUND_UID=
    daemon_look "$KOVO_TMPDIR/$DAEMON_PIDNAME.pid"
    daemon_named_seen
}

# The running daemon (DAEMON_FOUND_PID and DAEMON_FOUND_UID), by the whole
# rule: the pid file, the control folders and their records looked at in one
# call, each file read once. When none is found, DAEMON_UNTOLD says why the
# caller cannot tell, if it cannot.
daemon_running() {
    local DAEMON_FOLDERS DAEMON_LOOK DAEMON_SEEN_OWNER
    DAEMON_ENDED=()
    DAEMON_FOUND_PID= DAEMON_FOUND_UID= DAEMON_UNTOLD=
    daemon_record_paths
    daemon_look "$KOVO_TMPDIR/$DAEMON_PIDNAME.pid" "${DAEMON_LOOK[@]}"
    daemon_started || daemon_named_seen && return 0
    daemon_unreadable_seen
    return 1
}

# Why the caller cannot tell whether the daemon runs, into DAEMON_UNTOLD, by
# what daemon_look saw: the pid file or a record that would count but that
# the caller cannot read (a test, no reading: a FIFO is never opened).
daemon_unreadable_seen() {
    local file=$KOVO_TMPDIR/$DAEMON_PIDNAME.pid folder whose
    if daemon_seen_file "$file" set && [ ! -r "$file" ]; then
        daemon_whose "$DAEMON_SEEN_OWNER" whose
        DAEMON_UNTOLD="its pid file $file is $whose and uid $EUID cannot read it"
        return
    fi
    for folder in "${DAEMON_FOLDERS[@]}"; do
        file=$DAEMON_CONTROL_ROOT/$folder/$DAEMON_PIDNAME.started
        if daemon_seen_private_dir "$DAEMON_CONTROL_ROOT/$folder" "$folder" && daemon_seen_file "$file" "$folder" &&
            [ ! -r "$file" ]; then
            daemon_whose "$folder" whose
            DAEMON_UNTOLD="the record of its start $file is $whose and uid $EUID cannot read it"
            return
        fi
    done
}

# "root's" or "user <uid>'s", for uid $1, into the variable named $2.
daemon_whose() {
    if [ "$1" = 0 ]; then
        printf -v "$2" '%s' "root's"
    else
        printf -v "$2" "user %s's" "$1"
    fi
}

# Whether the caller cannot tell whether the daemon runs, by what the last
# daemon_running saw (DAEMON_UNTOLD): then a start would start a second beside
# the one it cannot see, a stop would say "not running" of it, so one line
# says why (for DAEMON_COMMAND) and the command fails. Root reads every file:
# it never cannot tell.
daemon_untold() {
    [ -n "$DAEMON_UNTOLD" ] || return 1
    daemon_say_untold "$DAEMON_COMMAND"
}

# The line that says the caller cannot tell whether the daemon runs
# (DAEMON_UNTOLD), for command $1, on standard error.
daemon_say_untold() {
    local so=
    case $1 in
    start) so=", so it is not started" ;;
    stop) so=", so nothing is stopped" ;;
    restart) so=", so it is not restarted" ;;
    esac
    echo "cannot tell whether $DAEMON_PROGRAM runs$so: $DAEMON_UNTOLD (ask root: $KOVO_INSTALL_DIR/bin/${0##*/} $1)" >&2
}

# Whether a process that started at $1 (clock ticks since boot) surely
# started before the declaration last changed (the rule above). Written as
# start + 2 <= (change - (btime + 1) s - 1) / tick, which stays in 64 bits.
daemon_older_than_declaration() {
    local LC_ALL=C key value rest boot= tick time changed=0
    while read -r key value rest; do
        [ "$key" = btime ] && boot=$value && break
    done 2>/dev/null < /proc/stat
    tick=$(getconf CLK_TCK 2>/dev/null)
    [[ "$boot" =~ ^[0-9]{1,12}$ ]] && [[ "$tick" =~ ^[1-9][0-9]{0,8}$ ]] || return 1
    while IFS= read -r -d '' time; do
        [[ "$time" =~ ^([0-9]{1,12})\.([0-9]{9})$ ]] || continue
        time=$((10#${BASH_REMATCH[1]} * 1000000000 + 10#${BASH_REMATCH[2]}))
        [ "$time" -gt "$changed" ] && changed=$time
    done < <(stat --printf '%.9Y\0' -- "$DAEMON_USERS_FILE" "$KOVO_INSTALL_DIR/etc/." 2>/dev/null)
    changed=$((changed - (boot + 1) * 1000000000))
    [ "$changed" -gt 0 ] && [ $(($1 + 2)) -le $(((changed - 1) / (1000000000 / tick))) ]
}

# Keeps the record of daemon $1, started as user $2, in this user's control
# folder: written whole under another name, then renamed into place.
daemon_keep_record() {
    local start made record
    record=$(daemon_record "$EUID")
    daemon_start_time "$1" start || return 1
    made=$(mktemp -- "$record.XXXXXX" 2>/dev/null) || return 1
    if printf '%s %s %s\n' "$1" "$start" "$2" > "$made" && chmod 600 -- "$made" &&
        mv -fT -- "$made" "$record" 2>/dev/null; then
        return 0
    fi
    rm -f -- "$made"
    return 1
}

# Removes the records of this user's (root: of every user's) that name a
# process that has ended, or anything else that is no record of a live
# process; given a pid, those that name that process too (a daemon just
# stopped).
daemon_forget_records() {
    local dir file content pid start rest now
    for dir in "$DAEMON_CONTROL_ROOT/$EUID" "$DAEMON_CONTROL_ROOT"/[0-9]*; do
        [ "$EUID" -eq 0 ] || [ "$dir" = "$DAEMON_CONTROL_ROOT/$EUID" ] || continue
        file=$dir/$DAEMON_PIDNAME.started
        [ -f "$file" ] || [ -L "$file" ] || continue
        content= now=
        daemon_read_small "$file" content
        read -r pid start rest <<< "$content"
        if [ "$pid" = "${1:-}" ] || ! [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] || ! daemon_start_time "$pid" now ||
            [ "$now" != "$start" ]; then
            rm -f -- "$file" 2>/dev/null
        fi
    done
}

# Removes the pid file when it names the pid of a daemon that has ended by
# rule 2 (DAEMON_ENDED, as daemon_running left it): whatever runs at that
# pid now is no daemon of this installation, and the file would name it
# once the record is forgotten.
daemon_forget_ended_pid() {
    local pid= DAEMON_SEEN_OWNER
    [ "${#DAEMON_ENDED[@]}" -gt 0 ] || return 0
    daemon_look "$KOVO_TMPDIR/$DAEMON_PIDNAME.pid"
    daemon_pid_in_file pid && daemon_ended "$pid" "$DAEMON_SEEN_OWNER" && rm -f -- "$KOVO_TMPDIR/$DAEMON_PIDNAME.pid"
    return 0
}
