# What a start asks of bin/daemonfiles, the installation's program for a
# daemon's files in the folders that other users can write; sourced by
# share/daemon_control.sh. The shell reads no ini file: the program reads the
# daemon's settings as the daemon reads them. As root it first hands over
# what an earlier user of the daemon left at its names (its pid file, sockets,
# logs, key files and their semaphores) and gives the daemon's user its
# store, acting by descriptors so that no name swapped between a look and an
# act can redirect the act (the checkout's tools/daemonfiles/README.md has the
# rules).
#
# Uses: DAEMON_PROGRAM, DAEMON_PIDNAME, DAEMON_UID, DAEMON_GID, DAEMON_NAME,
# DAEMON_SET, DAEMON_OWNER, DAEMON_NAMES (daemon_start's), KOVO_INSTALL_DIR
# (daemon_control.sh), DAEMON_STOPPED_UID (daemon_stop); daemon_users_of
# (share/daemon_users.sh), daemon_first_error (share/daemon_start_stop.sh);
# stat.

# Runs bin/daemonfiles for this start, as root its hand-over and store first:
# DAEMON_NAMES gets the daemon's log file, then its sockets. False, with the
# program's one line on standard error, when the start does not go on.
daemon_files() {
    local files="$KOVO_INSTALL_DIR/bin/daemonfiles" command=names program uid gid rest declared=()
    local DAEMON_USERS_SET DAEMON_USERS_DECLARED DAEMON_USERS_OWNER
    if [ ! -x "$files" ]; then
        echo "cannot start $DAEMON_PROGRAM: $files is not installed (an install lays it out beside the daemons)" >&2
        return 1
    fi
    [ "$EUID" -eq 0 ] && command=prepare
    # The command's one reading of the declaration: the users of the daemons
    # that keep a store of their own.
    for program in taskd eventd; do
        daemon_users_of "$program"
        [ -n "$DAEMON_USERS_DECLARED" ] || continue
        read -r uid gid rest <<< "$DAEMON_USERS_DECLARED"
        declared+=(--declared "$program=$uid:$gid")
    done
    mapfile -t -d '' DAEMON_NAMES < <("$files" "$command" --install "$KOVO_INSTALL_DIR" --program "$DAEMON_PROGRAM" \
        --pid-name "$DAEMON_PIDNAME" --user "$DAEMON_UID:${DAEMON_GID:-0}" --name "$DAEMON_NAME" \
        --owner "${DAEMON_OWNER:-0}" --set "$DAEMON_SET" ${DAEMON_STOPPED_UID:+--stopped "$DAEMON_STOPPED_UID"} \
        "${declared[@]}")
    wait "$!" && [ "${#DAEMON_NAMES[@]}" -gt 0 ]
}

# After a start: what the daemon runs without, on standard error. Its log
# file is a plain file of its user (a log it cannot open, the daemon says so
# on its standard error, which the reader keeps: that line too); its sockets
# are sockets of its user, once it had a moment to make them.
daemon_check_started() {
    local log=${DAEMON_NAMES[0]} path uid waited=0 missing=() line sockets=("${DAEMON_NAMES[@]:1}")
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
