# The databases of a daemon that runs as a user of its own; sourced by
# share/daemon_control.sh.
#
# A daemon declared for a user that is neither root nor the installation's
# owner keeps its SQLite databases in a folder of its own in the database
# directory, <data_dir>/db/<program>/, that this user may write; the database
# directory itself and every other daemon's databases stay the owner's.
# Every reader takes such a database from that folder while it exists,
# whoever the daemon runs as now (KovoServerInfo::sqliteDbFile), so a
# declaration that changes or goes keeps the store where it is: the folder
# is then handed to the daemon's new user.

# The database files of program $1 (this daemon when none is given), each
# with its -wal, -shm and -journal beside it.
daemon_store_names() {
    case "${1:-$DAEMON_PROGRAM}" in
    taskd) echo jobqueue.db ;;
    eventd) echo monitor.db calltrace.db ;;
    esac
}

# The mode of program $1's folder: only taskd and root read the job queue's
# store; the issues module reads the monitor's databases in the web server's
# processes, through the web server's group.
daemon_store_mode() {
    case "$1" in
    eventd) echo 750 ;;
    *) echo 700 ;;
    esac
}

# The group of program $1's folder and files, for a daemon of group $2: the
# web server's for eventd's (which eventd gives its files itself).
daemon_store_group() {
    local group
    if [ "$1" = eventd ]; then
        group=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/KovoGlobalDirectives.ini" kovo.httpd_gid)
        [[ "$group" =~ ^[0-9]+$ ]] && [ "$group" != 0 ] && { echo "$group"; return; }
    fi
    echo "$2"
}

# The first of program $2's database files that directory $1 holds (nothing
# when it holds none).
daemon_store_found() {
    local name suffix
    for name in $(daemon_store_names "$2"); do
        for suffix in "" -wal -shm -journal; do
            if [ -e "$1/$name$suffix" ] || [ -L "$1/$name$suffix" ]; then
                echo "$1/$name$suffix"
                return
            fi
        done
    done
}

# The database directory, as the daemons take it: <data_dir>/db.
daemon_store_dir() {
    local data
    data=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/KovoGlobalDirectives.ini" kovo.data_dir)
    echo "${data:-$KOVO_INSTALL_DIR/var}/db"
}

# Gives folder $1 and program $2's databases in it to $3 (user or
# user:group), the folder with mode $4. The folder is root's alone first, so
# that nothing at those names changes while they are looked at: a link, or
# anything else that is no plain file, is removed (the daemon makes its files
# anew); a file with more than one hard link is refused, since another name
# of it may lie anywhere its user could write.
daemon_store_hand() {
    local folder=$1 program=$2 to=$3 mode=$4 name suffix path links
    if ! chown -h 0:0 -- "$folder" 2>/dev/null || ! chmod 700 -- "$folder" 2>/dev/null; then
        echo "cannot give $folder to ${to%%:*}: root cannot take it first" >&2
        return 1
    fi
    for name in $(daemon_store_names "$program"); do
        for suffix in "" -wal -shm -journal; do
            path="$folder/$name$suffix"
            [ -e "$path" ] || [ -L "$path" ] || continue
            if [ -L "$path" ] || [ ! -f "$path" ]; then
                rm -rf -- "$path" 2>/dev/null
                continue
            fi
            links=$(stat -c %h -- "$path" 2>/dev/null)
            if [ "$links" != 1 ]; then
                echo "cannot give $path to ${to%%:*}: it has ${links:-several} hard links (another name of the" \
                    "file may lie anywhere its user could write): remove the other names, or this one" >&2
                return 1
            fi
            if ! chown -h -- "$to" "$path" 2>/dev/null; then
                echo "cannot give $path to ${to%%:*}" >&2
                return 1
            fi
        done
    done
    if ! chown -h -- "$to" "$folder" 2>/dev/null || ! chmod "$mode" -- "$folder" 2>/dev/null; then
        echo "cannot give $folder to ${to%%:*}" >&2
        return 1
    fi
}

# What user $2 has in the database directory $1 goes back to the owner $3
# (an installation whose databases an earlier recipe gave to a daemon's
# user): the directory itself first, when it is that user's; then, since
# only root and the owner can change its names now, what that user has in
# it. A plain file (another daemon's database) goes to the owner, one with
# more than one hard link is refused; a link, FIFO or socket is removed; a
# folder goes to the owner. The folder of another daemon not declared for
# that user is handed to the owner when it holds that daemon's databases,
# else removed (that user made it), and refused while the directory holds
# them too, for the operator to say which are the daemon's.
daemon_store_take_back() {
    local dir=$1 user=$2 owner=$3 type links path name program declared
    if [ "$(stat -c %u -- "$dir" 2>/dev/null)" = "$user" ] && ! chown -h -- "$owner" "$dir" 2>/dev/null; then
        echo "cannot give $dir back to the installation's owner (uid $owner) from uid $user" >&2
        return 1
    fi
    while IFS=' ' read -r -d '' type links path; do
        name=${path##*/}
        case "$type" in
        f)
            if [ "$links" != 1 ]; then
                echo "cannot give $path back to the installation's owner (uid $owner) from uid $user: it has" \
                    "$links hard links (another name of the file may lie anywhere that user could write):" \
                    "remove the other names, or this one" >&2
                return 1
            fi
            chown -h -- "$owner" "$path" 2>/dev/null
            ;;
        d)
            program=
            [ -n "$(daemon_store_names "$name")" ] && program=$name
            if [ -z "$program" ]; then
                chown -h -- "$owner" "$path" 2>/dev/null
            elif [ "$program" != "$DAEMON_PROGRAM" ]; then
                read -r declared _ < <(daemon_declared_user "$KOVO_INSTALL_DIR" "$program" 2>/dev/null)
                [ "$declared" != "$user" ] || continue
                daemon_store_beside "$path" "$dir" "$program" || return 1
                daemon_store_hand "$path" "$program" "$owner" "$(daemon_store_mode "$program")" || return 1
                [ -n "$(daemon_store_found "$path" "$program")" ] || rm -rf -- "$path" 2>/dev/null
            fi
            ;;
        *) rm -f -- "$path" 2>/dev/null ;;
        esac
    done < <(find "$dir" -mindepth 1 -maxdepth 1 -user "$user" -printf '%y %n %p\0' 2>/dev/null)
}

# Refuses program $3's folder $1 while the database directory $2 holds that
# program's databases too: only one of them is the store it used.
daemon_store_beside() {
    local found
    found=$(daemon_store_found "$2" "$3")
    [ -n "$found" ] || return 0
    echo "cannot tell the databases of $3: both $1 and $found are there; move away the one not in use" >&2
    return 1
}

# Makes the daemon's folder $2 in the database directory $1, for $3 (user:
# group) with mode $4: whole under a name of root's, where the daemon's
# databases are moved from the database directory and given to the user,
# then renamed into place. A start cut short leaves that folder with what it
# had moved, which the next one takes up; a refusal puts the files back.
daemon_store_make() {
    local dir=$1 store=$2 to=$3 mode=$4 work name suffix path moved=()
    work="$dir/.$DAEMON_PROGRAM.store"
    if [ -L "$work" ] || { [ -e "$work" ] && ! daemon_owned_by "$work" 0 -d; }; then
        rm -rf -- "$work" 2>/dev/null
    fi
    if [ ! -d "$work" ] && ! mkdir -m 700 -- "$work" 2>/dev/null; then
        echo "cannot make $work for the databases of $DAEMON_PROGRAM" >&2
        return 1
    fi
    for name in $(daemon_store_names); do
        for suffix in "" -wal -shm -journal; do
            path="$dir/$name$suffix"
            # What an earlier start moved already stays.
            if { [ ! -e "$path" ] && [ ! -L "$path" ]; } || [ -e "$work/$name$suffix" ] || [ -L "$work/$name$suffix" ]; then
                continue
            fi
            if ! mv -T -- "$path" "$work/$name$suffix" 2>/dev/null; then
                echo "cannot move $path into $work" >&2
                return 1
            fi
            moved+=("$name$suffix")
        done
    done
    if ! daemon_store_hand "$work" "$DAEMON_PROGRAM" "$to" "$mode"; then
        for name in "${moved[@]}"; do
            [ -e "$dir/$name" ] || [ -L "$dir/$name" ] || mv -T -- "$work/$name" "$dir/$name" 2>/dev/null
        done
        return 1
    fi
    if ! mv -T -- "$work" "$store" 2>/dev/null; then
        echo "cannot rename $work to $store" >&2
        return 1
    fi
}

# Run by root before the daemon starts as user $1 (group $2). For a user
# that is neither root nor the owner: the daemon's folder is made, or the
# one there handed to that user; for root or the owner, a folder that an
# earlier declaration left is handed to them, and nothing else is done. A
# database directory that is not the owner's is given back first. A refusal
# is one line on standard error, and the start does not go on.
daemon_give_store() {
    local names dir store owner uid mode group to
    names=$(daemon_store_names)
    [ -n "$names" ] || return 0
    dir=$(daemon_store_dir)
    [ -d "$dir" ] || return 0
    dir=$(cd -P -- "$dir" 2>/dev/null && pwd -P) || return 0
    store="$dir/$DAEMON_PROGRAM"
    owner=$(daemon_users_owner "$KOVO_INSTALL_DIR") || owner=0
    read -r uid mode < <(stat -c '%u %a' -- "$dir" 2>/dev/null)
    if [ -n "$uid" ] && [ "$uid" != 0 ] && [ "$uid" != "$owner" ]; then
        daemon_store_take_back "$dir" "$uid" "$owner" || return 1
    fi
    # What the declared user still has there (a start refused halfway left
    # it so) goes back too.
    if [ "$1" != 0 ] && [ "$1" != "$owner" ] && [ "$1" != "$uid" ]; then
        daemon_store_take_back "$dir" "$1" "$owner" || return 1
    fi
    group=$(daemon_store_group "$DAEMON_PROGRAM" "$2")
    to="$1:$group"
    if [ "$1" = 0 ] || [ "$1" = "$owner" ]; then
        # A link there is root's or the owner's own doing: left as it is.
        if [ -d "$store" ] && [ ! -L "$store" ]; then
            daemon_store_hand "$store" "$DAEMON_PROGRAM" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")" || return 1
        fi
        return 0
    fi
    if [ $((8#${mode:-0} & 8#022)) -ne 0 ]; then
        echo "cannot keep the databases of $DAEMON_PROGRAM apart for ${DAEMON_NAME:-uid $1}: $dir may be changed" \
            "by users other than root and the installation's owner" >&2
        return 1
    fi
    if [ -d "$store" ] && [ ! -L "$store" ]; then
        daemon_store_beside "$store" "$dir" "$DAEMON_PROGRAM" || return 1
        daemon_store_hand "$store" "$DAEMON_PROGRAM" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")"
    elif [ -e "$store" ] || [ -L "$store" ]; then
        echo "cannot keep the databases of $DAEMON_PROGRAM in $store: it is not a directory of its own" \
            "(a link, or another file): remove it" >&2
        return 1
    else
        daemon_store_make "$dir" "$store" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")"
    fi
}
