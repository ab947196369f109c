#!/bin/bash
# Installs the Debian 12 packages the build and the tests need (with --fuzz
# also clang, for scripts/fuzz.sh). Idempotent: it asks apt only for what is
# missing and refreshes the package lists once.
set -euo pipefail

PACKAGES=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config git
    # libraries the system links
    qtbase5-dev libqt5sql5-sqlite libqt5sql5-mysql
    libsqlite3-dev libmariadb-dev libxerces-c-dev libzip-dev zlib1g-dev
    libevent-dev libcjson-dev libdtl-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    mariadb-server mariadb-client apache2 nginx php-cli openssl sqlite3
    # the node agent's internal web server in tests: the PHP built-in server
    php8.2-cli
    # the shared-memory store benchmark's reference cache
    php8.2-apcu
    # package archives read back in tests, and the packing benchmark's reference
    unzip zip
    # the deployment road's GETs through the web servers
    curl
    # the job queue benchmark's reference queue
    beanstalkd
    # the control scripts' benchmark counts their programs under it
    strace
)
if [ "${1:-}" = "--fuzz" ]; then
    # clang with libFuzzer and the sanitizer runtimes: only the fuzzers need
    # them, so CI does not download them.
    PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Web servers and the database server must not start as system services:
# the tests start their own private instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
