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

# The SQLite databases of the installation by their file names, one a line
# (KovoDB's list): all that the database directory holds beside the
# daemons' folders, each with its -journal, -wal and -shm.
daemon_store_databases() {
    printf '%s\n' deployment.db monitor.db jobqueue.db nca.db geo.db statistics.db gui.db calltrace.db \
        reqbar.db urlscope.db datacache_statistics.db pagecache_purge.db
}

# The database that file name $1 is, or is the -journal, -wal or -shm of,
# byte for byte; nothing (and 1) for any other name.
daemon_store_database_of() {
    local LC_ALL=C IFS=$' \t\n' database suffix
    for database in $(daemon_store_databases); do
        for suffix in "" -journal -wal -shm; do
            [ "$1" = "$database$suffix" ] && echo "$database" && return 0
        done
    done
    return 1
}

# The owner, group and mode that a fresh installation gives database $1,
# "<uid>:<gid> <mode>": the installation's owner and group, but the web
# server's group for those the web server's processes read (the GUI's
# deployment.db, the issues module's monitor.db and calltrace.db), and its
# user too for those the node agent makes for them (reqbar.db, urlscope.db);
# mode 0660 for every one, as the daemons make them.
daemon_store_fresh() {
    local uid=$store_owner gid=$store_group
    case "$1" in
    deployment.db | monitor.db | calltrace.db) gid=${store_web_gid:-$gid} ;;
    reqbar.db | urlscope.db)
        [ -z "$store_web_uid" ] || [ -z "$store_web_gid" ] || uid=$store_web_uid gid=$store_web_gid
        ;;
    esac
    echo "$uid:$gid 660"
}

# Keeps the reason (its words, $@) why the start cannot go on: the first
# one only, which the start says in one line. Returns 1.
daemon_store_refuse() {
    [ -n "$store_refusal" ] || store_refusal="$*"
    return 1
}

# Moves $1, whole and without opening it, aside into this start's folder of
# what was taken back, as name $2 there (a name in the database directory,
# or <folder>/<name> for one in a daemon's folder): made in the database
# directory when first needed, so that a rename moves anything (a FIFO, a
# directory, a socket), and root's alone. Nothing there is ever removed:
# the operator looks at it.
daemon_store_aside() {
    local into
    if [ -z "$store_aside" ]; then
        if ! store_aside=$(mktemp -d -- "$store_dir/.taken-back-$(date +%Y%m%d-%H%M%S)-XXXXXX" 2>/dev/null); then
            store_aside=
            daemon_store_refuse "cannot make a folder in $store_dir to move $1 aside into"
            return 1
        fi
    fi
    into=$store_aside
    if [[ "$2" == */* ]]; then
        into=$store_aside/${2%/*}
        if [ ! -d "$into" ] && ! mkdir -m 700 -- "$into" 2>/dev/null; then
            daemon_store_refuse "cannot make $into to move $1 aside into"
            return 1
        fi
    fi
    if [ -e "$store_aside/$2" ] || [ -L "$store_aside/$2" ] || ! mv -T -- "$1" "$store_aside/$2" 2>/dev/null; then
        # Gone meanwhile: another start of root's took it.
        [ -e "$1" ] || [ -L "$1" ] || return 0
        daemon_store_refuse "cannot move $1 aside into $into"
        return 1
    fi
    store_moved+=("$2")
}

# Whether folder $1 holds a database of program $2 (a plain file).
daemon_store_holds() {
    local IFS=$' \t\n' name
    for name in $(daemon_store_names "$2"); do
        [ -f "$1/$name" ] && [ ! -L "$1/$name" ] && return 0
    done
    return 1
}

# Gives folder $1 and program $2's databases in it to $3 (user:group), the
# folder with mode $4, the files 0660; $5 is where the operator knows the
# files to be (the folder itself unless given). The folder is root's alone
# first, so that nothing at those names changes while they are looked at:
# anything there but a plain file (a link, a FIFO, a directory), and a
# journal, log or shared memory that is not of its database's user, is
# moved aside (the daemon makes its files anew); a file with more than one
# hard link refuses it before anything is given, since another name of the
# file may lie anywhere its user could write.
daemon_store_hand() {
    local folder=$1 program=$2 to=$3 mode=$4 shown=${5:-$1} IFS=$' \t\n' name suffix path owner uid links files=()
    local within
    within=${shown#"$store_dir"}
    within=${within#/}
    if ! chown -h 0:0 -- "$folder" 2>/dev/null || ! chmod 00700 -- "$folder" 2>/dev/null; then
        daemon_store_refuse "cannot give $shown to ${to%%:*}: root cannot take it first"
        return 1
    fi
    for name in $(daemon_store_names "$program"); do
        owner=
        if [ -f "$folder/$name" ] && [ ! -L "$folder/$name" ]; then
            read -r owner < <(stat -c %u -- "$folder/$name" 2>/dev/null)
        fi
        for suffix in "" -wal -shm -journal; do
            path="$folder/$name$suffix"
            [ -e "$path" ] || [ -L "$path" ] || continue
            read -r uid links < <(stat -c '%u %h' -- "$path" 2>/dev/null)
            # A journal, log or shared memory only with its database, of the
            # same user.
            if [ -L "$path" ] || [ ! -f "$path" ] || { [ -n "$suffix" ] && [ "$uid" != "$owner" ]; }; then
                daemon_store_aside "$path" "${within:+$within/}$name$suffix" || return 1
                continue
            fi
            if [ "$links" != 1 ]; then
                daemon_store_refuse "cannot give $shown/$name$suffix to ${to%%:*}: it has ${links:-several} hard" \
                    "links (another name of the file may lie anywhere its user could write): remove the other" \
                    "names, or this one"
                return 1
            fi
            files+=("$path")
        done
    done
    for path in "${files[@]}"; do
        if ! chown -h -- "$to" "$path" 2>/dev/null || ! chmod 0660 -- "$path" 2>/dev/null; then
            daemon_store_refuse "cannot give $shown/${path##*/} to ${to%%:*}"
            return 1
        fi
    done
    if ! chown -h -- "$to" "$folder" 2>/dev/null || ! chmod "00$mode" -- "$folder" 2>/dev/null; then
        daemon_store_refuse "cannot give $shown to ${to%%:*}"
        return 1
    fi
}

# Gives the database directory $1 back to the installation, from whoever
# else has it or anything in it (an earlier recipe gave var/db and its
# databases to a daemon's user, who could leave anything there): first the
# directory itself, the owner's and the owner's group's with mode 0755, so
# that nobody else can change a name in it; then every name in it of a user
# but root and the owner, taken exactly as it is (any byte):
#   - a database of the installation that is a plain file, and its
#     -journal, -wal or -shm when that is a plain file of the database's
#     user, gets the owner, group and mode a fresh installation gives that
#     database; one with more than one hard link that goes to another user
#     so refuses the start (another name of it may lie anywhere its user
#     could write);
#   - a daemon's folder goes to the owner as that daemon's start gives it,
#     but this daemon's (given next) and that of a daemon declared for the
#     folder's user (given at its own start); one that holds none of its
#     daemon's databases is no store and is moved aside, and one beside its
#     daemon's databases in the directory refuses the start;
#   - anything else (a link, FIFO, socket, device, directory or another
#     file, also at a database's name, and a folder where a start makes a
#     daemon's store, which may hold anything at the store's names) is
#     moved aside whole.
# A refusal comes after every name is done.
daemon_store_take_back() {
    local dir=$1 LC_ALL=C uid entry entries=() type name database
    local -A listed=()
    read -r uid < <(stat -c %u -- "$dir" 2>/dev/null)
    if [ "$uid" != 0 ] && [ "$uid" != "$store_owner" ]; then
        if ! chown -h -- "$store_owner:$store_group" "$dir" 2>/dev/null || ! chmod 00755 -- "$dir" 2>/dev/null; then
            daemon_store_refuse "cannot give $dir back to the installation's owner (uid $store_owner) from uid $uid"
            return 1
        fi
    fi
    # Listed whole before anything moves: the names stay as they are now
    # (only root and the owner may change them).
    mapfile -t -d '' entries < <(find "$dir" -mindepth 1 -maxdepth 1 ! -uid 0 ! -uid "$store_owner" \
        -printf '%y %U/%f\0' 2>/dev/null)
    for entry in "${entries[@]}"; do
        [ "${entry:0:2}" != "f " ] || listed["${entry#*/}"]=${entry%%/*}
    done
    for entry in "${entries[@]}"; do
        name=${entry#*/}
        read -r type uid <<< "${entry%%/*}"
        if [ "$type" = d ] && [ -n "$(daemon_store_names "$name")" ]; then
            daemon_store_take_folder "$dir/$name" "$name" "$uid"
        elif [ "$type" = f ] && database=$(daemon_store_database_of "$name") &&
            # A journal, log or shared memory only with its database, of
            # the same user (whose data it holds anyway).
            { [ "$name" = "$database" ] || [ "${listed[$database]}" = "f $uid" ]; }; then
            daemon_store_take_file "$dir/$name" "$database" "$uid"
        else
            daemon_store_aside "$dir/$name" "$name"
        fi
    done
    [ -z "$store_refusal" ]
}

# Gives the file $1 of database $2, a file of user $3, the form a fresh
# installation gives that database.
daemon_store_take_file() {
    local path=$1 uid=$3 to mode links
    read -r to mode <<< "$(daemon_store_fresh "$2")"
    if ! chown -h -- "$to" "$path" 2>/dev/null || ! chmod "0$mode" -- "$path" 2>/dev/null; then
        # Gone meanwhile: another start of root's took it.
        [ -e "$path" ] || return 0
        daemon_store_refuse "cannot give $path back to uid ${to%%:*} from uid $uid"
        return 1
    fi
    # Only now can that user make no other name of it.
    links=$(stat -c %h -- "$path" 2>/dev/null)
    if [ "$links" != 1 ] && [ "${to%%:*}" != "$uid" ]; then
        daemon_store_refuse "cannot give $path back to uid ${to%%:*} from uid $uid: it has ${links:-several}" \
            "hard links (another name of the file may lie anywhere that user could write): remove the other" \
            "names, or this one"
        return 1
    fi
}

# Takes program $2's folder $1, a folder of user $3 (daemon_store_take_back).
daemon_store_take_folder() {
    local path=$1 program=$2 uid=$3 DAEMON_USERS_SET DAEMON_USERS_DECLARED DAEMON_USERS_OWNER
    [ "$program" != "$DAEMON_PROGRAM" ] || return 0
    # The command's one reading of the declaration (daemon_user's).
    daemon_users_of "$program"
    [ "${DAEMON_USERS_DECLARED%% *}" != "$uid" ] || return 0
    if ! daemon_store_holds "$path" "$program"; then
        daemon_store_aside "$path" "$program"
        return
    fi
    daemon_store_hand "$path" "$program" "$store_owner:$(daemon_store_group "$program" "$store_group")" \
        "$(daemon_store_mode "$program")" && daemon_store_beside "$path" "$store_dir" "$program"
}

# Refuses program $3's folder $1 while the database directory $2 holds that
# program's databases too: only one of them is the store it used.
daemon_store_beside() {
    local found
    found=$(daemon_store_found "$2" "$3")
    [ -n "$found" ] || return 0
    daemon_store_refuse "cannot tell the databases of $3: both $1 and $found are there; move away the one not in use"
}

# Makes the daemon's folder $2 in the database directory $1, for $3 (user:
# group) with mode $4: whole under a name of root's, where the daemon's
# databases are moved from the database directory and given to the user,
# then renamed into place. A start cut short leaves that folder with what it
# had moved, which the next one takes up; a refusal puts the files back.
daemon_store_make() {
    local dir=$1 store=$2 to=$3 mode=$4 IFS=$' \t\n' work name suffix path
    work="$dir/.$DAEMON_PROGRAM.store"
    if [ -L "$work" ] || { [ -e "$work" ] && ! daemon_owned_by "$work" 0 -d; }; then
        daemon_store_aside "$work" "${work##*/}" || return 1
    fi
    if [ ! -d "$work" ] && ! mkdir -m 700 -- "$work" 2>/dev/null; then
        daemon_store_refuse "cannot make $work for the databases of $DAEMON_PROGRAM"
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
                daemon_store_refuse "cannot move $path into $work"
                return 1
            fi
        done
    done
    # A refusal names the files where they were, and puts them back there.
    if ! daemon_store_hand "$work" "$DAEMON_PROGRAM" "$to" "$mode" "$dir"; then
        for name in $(daemon_store_names); do
            for suffix in "" -wal -shm -journal; do
                path="$work/$name$suffix"
                { [ -e "$path" ] || [ -L "$path" ]; } && [ ! -e "$dir/$name$suffix" ] && [ ! -L "$dir/$name$suffix" ] &&
                    mv -T -- "$path" "$dir/$name$suffix" 2>/dev/null
            done
        done
        rmdir -- "$work" 2>/dev/null
        return 1
    fi
    if ! mv -T -- "$work" "$store" 2>/dev/null; then
        daemon_store_refuse "cannot rename $work to $store"
        return 1
    fi
}

# Run by root before the daemon starts as user $1 (group $2). For a user
# that is neither root nor the owner: the daemon's folder is made, or the
# one there handed to that user; for root or the owner, a folder that an
# earlier declaration left is handed to them, and nothing else is done.
# First the database directory is given back (daemon_store_take_back) when
# another user has it, or the daemon runs as one. What was moved aside is
# named in one line on standard error; a refusal is one line there too, and
# the start does not go on.
daemon_give_store() {
    local store_dir='' store_owner=0 store_group=0 store_web_uid='' store_web_gid='' store_aside='' store_refusal=''
    local code store_moved=()
    daemon_store_give "$1" "$2"
    code=$?
    [ "${#store_moved[@]}" -eq 0 ] || daemon_store_say_aside >&2
    [ "$code" = 0 ] || echo "${store_refusal:-cannot give the databases of $DAEMON_PROGRAM to uid $1}" >&2
    return "$code"
}

# The line that names what was moved aside, each name quoted as bash reads
# it back (a blank, a line feed, any byte shown).
daemon_store_say_aside() {
    local LC_ALL=C name names=
    for name in "${store_moved[@]}"; do
        names+="${names:+, }${name@Q}"
    done
    echo "moved aside from $store_dir into $store_aside (only root may read it), as no database of the" \
        "installation: $names"
}

# What daemon_give_store does: the settings it goes by, then the store.
daemon_store_give() {
    local names dir store uid mode group to
    names=$(daemon_store_names)
    [ -n "$names" ] || return 0
    dir=$(daemon_store_dir)
    [ -d "$dir" ] || return 0
    dir=$(cd -P -- "$dir" 2>/dev/null && pwd -P) || return 0
    store_dir=$dir
    store="$dir/$DAEMON_PROGRAM"
    store_owner=$(daemon_users_owner "$KOVO_INSTALL_DIR") || store_owner=0
    read -r store_group < <(stat -L -c %g -- "$KOVO_INSTALL_DIR/etc" 2>/dev/null)
    [[ "$store_group" =~ ^[0-9]+$ ]] || store_group=0
    store_web_uid=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/KovoGlobalDirectives.ini" kovo.httpd_uid)
    store_web_gid=$(daemon_ini_value "$KOVO_INSTALL_DIR/etc/KovoGlobalDirectives.ini" kovo.httpd_gid)
    [[ "$store_web_uid" =~ ^[1-9][0-9]*$ ]] || store_web_uid=
    [[ "$store_web_gid" =~ ^[1-9][0-9]*$ ]] || store_web_gid=
    read -r uid mode < <(stat -c '%u %a' -- "$dir" 2>/dev/null)
    # Root acts on names there only while nobody else may change them: a
    # directory of another user's is taken from it first, one that others
    # may write refuses a daemon of a user of its own before anything is done.
    if [ "$1" != 0 ] && [ "$1" != "$store_owner" ] && { [ "$uid" = 0 ] || [ "$uid" = "$store_owner" ]; } &&
        [ $((8#${mode:-0} & 8#022)) -ne 0 ]; then
        daemon_store_refuse "cannot keep the databases of $DAEMON_PROGRAM apart for ${DAEMON_NAME:-uid $1}: $dir" \
            "may be changed by users other than root and the installation's owner"
        return 1
    fi
    if { [ -n "$uid" ] && [ "$uid" != 0 ] && [ "$uid" != "$store_owner" ]; } ||
        { [ "$1" != 0 ] && [ "$1" != "$store_owner" ]; }; then
        daemon_store_take_back "$dir" || return 1
    fi
    group=$(daemon_store_group "$DAEMON_PROGRAM" "$2")
    to="$1:$group"
    if [ "$1" = 0 ] || [ "$1" = "$store_owner" ]; then
        # A link there is root's or the owner's own doing: left as it is.
        if [ -d "$store" ] && [ ! -L "$store" ]; then
            daemon_store_hand "$store" "$DAEMON_PROGRAM" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")" || return 1
        fi
        return 0
    fi
    if [ -d "$store" ] && [ ! -L "$store" ]; then
        daemon_store_beside "$store" "$dir" "$DAEMON_PROGRAM" || return 1
        daemon_store_hand "$store" "$DAEMON_PROGRAM" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")"
    elif [ -e "$store" ] || [ -L "$store" ]; then
        daemon_store_refuse "cannot keep the databases of $DAEMON_PROGRAM in $store: it is not a directory of its" \
            "own (a link, or another file): remove it"
        return 1
    else
        daemon_store_make "$dir" "$store" "$to" "$(daemon_store_mode "$DAEMON_PROGRAM")"
    fi
}
