#!/bin/bash
# Installs what is missing, builds, lays out a local installation under
# ./install (SQLite, local directories) and runs the node agent in the
# foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR="${KOVO_BUILD_DIR:-build}"
cmake --install "$BUILD_DIR" >/dev/null
PREFIX="$(pwd)/install"
echo "Installation laid out in $PREFIX (database: SQLite files in $PREFIX/var/db)."
if [ -x "$PREFIX/bin/nca" ]; then
    exec "$PREFIX/bin/nca" "$PREFIX/etc/nca.ini" -e
fi
echo "The node agent (nca) is not built yet: once it exists this command starts it in the"
echo "foreground on this installation, and it starts apd, taskd and eventd in turn."
