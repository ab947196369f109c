#!/bin/bash
# The monitor's CPU cost per trivial request seen from outside: the installed
# request host runs a scenario of many requests that raise no event, once
# with the monitor's ini (etc/conf.d/monitor.ini) and once without. Start-up
# falls out by running two lengths of scenario (LONG and SHORT requests) in
# each configuration: a request's CPU time is the difference over the
# difference in requests. The overhead is the monitored host's per-request
# CPU time minus the bare host's, from the least time of each host's runs and
# as the median of ROUNDS rounds (each round runs
# the hosts one after the other, so they see the same load, the long runs
# around the short and the order turned every other round). The goal:
# at most 5 us per request. With valgrind at hand the same difference is also
# counted in instructions (callgrind, 1,000 and 200 requests), which a loaded
# machine does not move.
# Usage: bench/extensions/monitor/monitor-blackbox.sh [PREFIX] [LONG] [SHORT] [ROUNDS]
#   PREFIX: an installation (default: the build installed into a temporary
#   directory, KOVO_BUILD_DIR or build).
set -euo pipefail
cd "$(dirname "$0")/../../.."
PREFIX="${1:-}"
LONG="${2:-20000}"
SHORT="${3:-5000}"
ROUNDS="${4:-5}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
if [ -z "$PREFIX" ]; then
    PREFIX="$WORK/install"
    cmake --install "${KOVO_BUILD_DIR:-build}" --prefix "$PREFIX" >/dev/null
fi
[ -x "$PREFIX/bin/kovohost" ] || { echo "no request host in $PREFIX/bin" >&2; exit 1; }
# PHP runs as us.
GLOBALS="$PREFIX/etc/KovoGlobalDirectives.ini"
if [ -w "$GLOBALS" ] && ! grep -q '^kovo.httpd_uid=' "$GLOBALS"; then
    printf 'kovo.httpd_uid=%s\nkovo.httpd_gid=%s\n' "$(id -u)" "$(id -g)" >>"$GLOBALS"
fi
mkdir -p "$WORK/tmp" "$WORK/monitored" "$WORK/bare"
# The event daemon's up-time stamp (a shared-memory file: header of size and
# next free offset, then the seconds), as a running daemon leaves it: without
# it the monitor does not report, and so does next to nothing per request.
python3 -c 'import struct, sys; open(sys.argv[1], "wb").write(struct.pack("<IIq", 16, 16, 1000))' \
    "$WORK/tmp/kshm_CollectorUptimeSHM"
chmod 660 "$WORK/tmp/kshm_CollectorUptimeSHM"
echo "kovo.conf_dir=$PREFIX/etc" >"$WORK/php.ini"
ln -s "$PREFIX/etc/conf.d/monitor.ini" "$WORK/monitored/"

python3 - "$PREFIX" "$WORK" "$LONG" "$SHORT" "$ROUNDS" <<'PY'
import json, os, resource, statistics, subprocess, sys
prefix, work, long_n, short_n, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
request = {"uri": "/cart.php?step=2", "headers": {"Host": "shop.example", "User-Agent": "Mozilla/5.0"},
           "file": "/var/www/shop/cart.php", "script": [{"echo": "<html><body>cart</body></html>"}]}
for n in (long_n, short_n):
    with open(f"{work}/requests-{n}.json", "w") as f:
        json.dump({"requests": [request] * n}, f)
env = dict(os.environ, KOVO_TMPDIR=f"{work}/tmp")

def cpu(config, n):
    """User and system CPU seconds of one host run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([f"{prefix}/bin/kovohost", "-c", f"{work}/php.ini", "--sapi", "apache2handler", "--raw",
                    "--no-call-record", "-o", "/dev/null", f"{work}/requests-{n}.json"],
                   env=dict(env, PHP_INI_SCAN_DIR=f"{work}/{config}"), check=True, stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def instructions(config, n):
    out = f"{work}/callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"{prefix}/bin/kovohost", "-c",
                    f"{work}/php.ini", "--sapi", "apache2handler", "--raw", "--no-call-record", "-o", "/dev/null",
                    f"{work}/requests-{n}.json"], env=dict(env, PHP_INI_SCAN_DIR=f"{work}/{config}"), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in " + out)

counts = {}
if subprocess.run(["sh", "-c", "command -v valgrind"], stdout=subprocess.DEVNULL).returncode == 0:
    for n in (1000, 200):
        with open(f"{work}/requests-{n}.json", "w") as f:
            json.dump({"requests": [request] * n}, f)
    counts = {c: (instructions(c, 1000) - instructions(c, 200)) / 800 for c in ("bare", "monitored")}
    print(f"instructions per request (callgrind, 1000 - 200 requests): bare {counts['bare']:.0f}, "
          f"monitored {counts['monitored']:.0f}, overhead {counts['monitored'] - counts['bare']:.0f} "
          f"(ratio {counts['monitored'] / counts['bare']:.4f})")

per = {"bare": [], "monitored": []}
runs = {(c, n): [] for c in ("bare", "monitored") for n in (long_n, short_n)}
overhead = []
for r in range(rounds):
    us = {}
    # Every other round starts with the monitored host, and each host runs
    # its short scenario between two halves of its long one's turn, so that
    # a load that rises or falls during a round weighs on both alike.
    for config in (("bare", "monitored") if r % 2 == 0 else ("monitored", "bare")):
        first = cpu(config, long_n)
        short = cpu(config, short_n)
        second = cpu(config, long_n)
        runs[(config, long_n)] += [first, second]
        runs[(config, short_n)].append(short)
        us[config] = ((first + second) / 2 - short) * 1e6 / (long_n - short_n)
        per[config].append(us[config])
    overhead.append(us["monitored"] - us["bare"])
load = os.getloadavg()
# The least CPU time of each host and length over all rounds: other
# engineers' load only ever adds to a run's time (caches, frequency), so the
# least is the run nearest the host's own cost.
least = {c: (min(runs[(c, long_n)]) - min(runs[(c, short_n)])) * 1e6 / (long_n - short_n)
         for c in ("bare", "monitored")}
print(f"per request CPU, least of each host's runs ({rounds} rounds, {long_n} - {short_n} requests, load average "
      f"{load[0]:.1f} on {os.cpu_count()} cores): bare {least['bare']:.2f} us, monitored {least['monitored']:.2f} us, "
      f"overhead {least['monitored'] - least['bare']:.2f} us (goal <= 5)")
print(f"per request CPU, median of {rounds} rounds ({long_n} - {short_n} requests, load average "
      f"{load[0]:.1f} on {os.cpu_count()} cores): bare {statistics.median(per['bare']):.2f} us, "
      f"monitored {statistics.median(per['monitored']):.2f} us, overhead {statistics.median(overhead):.2f} us "
      f"(rounds: {', '.join(f'{o:.2f}' for o in overhead)}; goal <= 5)")
if counts:
    # The instruction overhead at the bare host's own time per instruction:
    # the same figure as a loaded machine cannot move it.
    rate = least["bare"] / counts["bare"]
    extra = counts["monitored"] - counts["bare"]
    print(f"overhead by instructions: {extra:.0f} instructions at the bare host's {rate * 1e3:.3f} ns each = "
          f"{extra * rate:.2f} us (goal <= 5)")
PY
