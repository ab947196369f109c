#!/bin/bash
# Stand-in for a control script or restarter of a program outside this
# project (session daemon, statistics daemon, Java bridge, web server): linked
# under the script's name into an installation's bin/. Appends its name and
# arguments to bin/standin.log, then exits with the code found in
# "<its path>.<first argument>.exit" (0 when there is none), after writing
# "<its path>.<first argument>.stderr" on its standard error. With a file
# "<its path>.<first argument>.sleep" it first sleeps that many seconds, as
# the sleep itself, so that a terminate signal ends it at once. Run as
# another user than the owner of the folder it is linked into (the test's),
# it says so: "<name> <arguments> as user <uid>".
name=$(basename "$0")
as=
[ "$EUID" = "$(stat -c %u -- "$(dirname "$0")")" ] || as=" as user $EUID"
echo "$name $*$as" >> "$(dirname "$0")/standin.log"
if [ -f "$0.$1.sleep" ]; then
    exec sleep "$(cat "$0.$1.sleep")"
fi
code=0
[ -f "$0.$1.stderr" ] && cat "$0.$1.stderr" >&2
[ -f "$0.$1.exit" ] && code=$(cat "$0.$1.exit")
exit "$code"
