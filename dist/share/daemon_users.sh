# The users the installation's daemons run as, as root or the installation's
# owner declares them in etc/kovo_daemon_users.conf; sourced (bash). The same
# grammar as the daemons' own reader (KDaemonUsers), byte for byte:
#   - at most 65536 bytes of printable ASCII (0x20-0x7e) in lines ending at LF
#     (the last may lack it); any other byte (CR, NUL, tab, 0x80 and above)
#     makes the file invalid, a CR that ends a line named as the mark of CRLF
#     line ends;
#   - a line is empty, a comment with "#" in its first column, or exactly
#     <program>=<user>: no spaces, <program> one of nca apd taskd eventd
#     statsd sessd, given once, <user> a name matching
#     ^[a-z_][a-z0-9_-]{0,31}$ that the user database knows;
#   - the file is a plain file (not a link) with one hard link, of root or of
#     the installation's owner (the owner of the real etc/), that neither its
#     group nor others can write.
# No file: nothing is declared, and every daemon runs as the owner. An etc/
# the caller cannot search hides whether there is one: the file cannot be
# read. Daemon P's set, the users whose processes and files count as daemon P
# of this node: root, the owner and P's declared user (root and the owner
# alone when the file is invalid).
#
# The control scripts ask several questions of one reading (once a
# command): they read the file with
#   daemon_users_read <install dir>   an invalid file: one line
#                                     "<file>: <reason>" on standard
#                                     error, return 1
# and then ask, without reading it again:
#   daemon_users_of <prog>      sets DAEMON_USERS_SET (P's set, " 0 <uid> .. "),
#                               DAEMON_USERS_DECLARED ("<uid> <gid> <name>" of
#                               P's declared user; empty when none is) and
#                               DAEMON_USERS_OWNER (the owner's uid)
#   daemon_users_owner_user     "<uid> <gid> <name>" of the owner, whose name
#                               and group only the user database knows

# What _daemon_users_read found: the owner's uid and group, the reason the
# file is invalid, and "<uid> <gid> <name>" of each declared program.
_daemon_users_owner=
_daemon_users_group=
_daemon_users_problem=
declare -gA _daemon_users_declared=()

_daemon_users_read() {
    local LC_ALL=C
    local etc="$1/etc" file="$1/etc/kovo_daemon_users.conf"
    local why= line good number=0 at program user entry name x uid gid rest links fuid mode size
    local -A on=() known=()
    _daemon_users_owner= _daemon_users_group= _daemon_users_problem=
    _daemon_users_declared=()
    if [ ! -d "$etc" ] || ! read -r _daemon_users_owner _daemon_users_group \
        < <(stat -L -c '%u %g' -- "$etc" 2>/dev/null); then
        _daemon_users_owner=
        _daemon_users_problem="$file: $etc is not a directory"
        return 1
    fi
    if [ -L "$file" ] || { [ -e "$file" ] && [ ! -f "$file" ]; }; then
        why="it is not a plain file"
    elif [ ! -e "$file" ] && [ -x "$etc" ]; then
        return 0
    elif [ ! -e "$file" ]; then
        why="it cannot be read"
    elif ! read -r links fuid mode size < <(stat -c '%h %u %a %s' -- "$file" 2>/dev/null); then
        why="it cannot be read"
    elif [ "$links" != 1 ] || { [ "$fuid" != 0 ] && [ "$fuid" != "$_daemon_users_owner" ]; } ||
        [ $((8#$mode & 8#022)) -ne 0 ]; then
        why="it may be changed by users other than root and the installation's owner"
        [ "$links" = 1 ] && { [ "$fuid" = 0 ] || [ "$fuid" = "$_daemon_users_owner" ]; } && why="$why (chmod 0644 $file)"
    elif [ "$size" -gt 65536 ]; then
        why="it is larger than 65536 bytes"
    elif [ ! -r "$file" ]; then
        why="it cannot be read"
    else
        # Every byte the grammar does not allow but CR becomes DEL, which no
        # line may hold: bash cannot hold NUL, and reads bytes alike in any
        # locale. The first such byte counts; a CR is named when it ends its
        # line.
        while IFS= read -r line || [ -n "$line" ]; do
            number=$((number + 1))
            at="line $number: "
            good=${line%%[$'\r\177']*}
            if [ "$good" != "$line" ]; then
                if [ "${line:${#good}}" = $'\r' ]; then
                    why="${at}a carriage return (the file has CRLF line ends: save it with LF line ends)"
                else
                    why="${at}a byte that is not printable ASCII"
                fi
                break
            fi
            [ -z "$line" ] || [ "${line:0:1}" = "#" ] && continue
            if [[ $line == *' '* ]]; then
                why="${at}no spaces are allowed"
                break
            fi
            if [[ $line != *=* ]]; then
                why="${at}not <program>=<user>"
                break
            fi
            program=${line%%=*}
            user=${line#*=}
            case $program in
                nca | apd | taskd | eventd | statsd | sessd) ;;
                *)
                    why="${at}\"$program\" is not a program of the installation"
                    break
                    ;;
            esac
            if ! [[ $user =~ ^[a-z_][a-z0-9_-]{0,31}$ ]]; then
                why="${at}\"$user\" is not a user name"
                break
            fi
            if [ -n "${on[$program]}" ]; then
                why="${at}$program is declared twice (first on line ${on[$program]})"
                break
            fi
            on[$program]=$number
            # A user declared for several programs is looked up once.
            if [ -z "${known[$user]}" ]; then
                name=
                IFS=: read -r name x uid gid rest < <(getent passwd "$user" 2>/dev/null)
                if [ "$name" != "$user" ]; then
                    why="${at}no user \"$user\" is known"
                    break
                fi
                known[$user]="$uid $gid"
            fi
            _daemon_users_declared[$program]="${known[$user]} $user"
        done < <(tr -c '\n\r\040-\176' '\177' < "$file")
    fi
    if [ -n "$why" ]; then
        _daemon_users_problem="$file: $why"
        _daemon_users_declared=()
        return 1
    fi
    return 0
}

daemon_users_read() {
    _daemon_users_read "$1" && return 0
    echo "$_daemon_users_problem" >&2
    return 1
}

daemon_users_of() {
    local declared=${_daemon_users_declared[${1:-?}]}
    DAEMON_USERS_OWNER=$_daemon_users_owner
    DAEMON_USERS_DECLARED=$declared
    DAEMON_USERS_SET=" 0 "
    [ -n "$_daemon_users_owner" ] && [ "$_daemon_users_owner" != 0 ] && DAEMON_USERS_SET+="$_daemon_users_owner "
    declared=${declared%% *}
    [ -n "$declared" ] && [[ "$DAEMON_USERS_SET" != *" $declared "* ]] && DAEMON_USERS_SET+="$declared "
    return 0
}

daemon_users_owner_user() {
    local name x uid gid rest
    # By its name when the user database knows the uid.
    IFS=: read -r name x uid gid rest < <(getent passwd "$_daemon_users_owner" 2>/dev/null)
    if [ -n "$name" ] && [ "$uid" = "$_daemon_users_owner" ]; then
        echo "$_daemon_users_owner $gid $name"
    else
        echo "$_daemon_users_owner $_daemon_users_group $_daemon_users_owner"
    fi
}
