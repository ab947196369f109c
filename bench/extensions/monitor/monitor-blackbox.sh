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
# machine does not move. Before it measures, a short monitored run checks
# that the monitor works (it makes its shared memory, and neither the host nor
# the monitor's log shows an error); a monitor that does not work, or that
# logs an error while it is measured, ends the script with 1 and no figure.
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
cleanup() {
    # The monitor's semaphores are keyed by files in our tmp/ (each beside
    # the id it was made with): they go with the files.
    python3 - "$WORK/tmp" <<'PY' || true
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
folder = sys.argv[1]
for name in os.listdir(folder) if os.path.isdir(folder) else []:
    path = os.path.join(folder, name)
    if not name.startswith("ksemfile_") or name.endswith("_semid") or not os.path.isfile(path):
        continue
    try:
        recorded = int(open(path + "_semid").read().split()[0])
    except (OSError, ValueError, IndexError):
        continue
    key = libc.ftok(path.encode(), 1)
    if key != -1 and libc.semget(key, 0, 0) == recorded:
        libc.semctl(recorded, 0, 0)  # IPC_RMID
PY
    rm -rf "$WORK"
}
trap cleanup EXIT
GLOBALS=""
if [ -z "$PREFIX" ]; then
    PREFIX="$WORK/install"
    cmake --install "${KOVO_BUILD_DIR:-build}" --prefix "$PREFIX" >/dev/null
    GLOBALS="$PREFIX/etc/KovoGlobalDirectives.ini"
    # The host opens the monitor's files as the web server's user the
    # installation names: in our own installation, that is us.
    sed -i '/^kovo\.httpd_[ug]id[[:space:]]*=/d' "$GLOBALS"
    printf 'kovo.httpd_uid=%s\nkovo.httpd_gid=%s\n' "$(id -u)" "$(id -g)" >>"$GLOBALS"
fi
[ -x "$PREFIX/bin/kovohost" ] || { echo "no request host in $PREFIX/bin" >&2; exit 1; }
mkdir -p "$WORK/tmp" "$WORK/monitored" "$WORK/bare"
# The event daemon's up-time stamp (a shared-memory file: header of size and
# next free offset, then the seconds), as a running daemon leaves it: without
# it the monitor does not report, and so does next to nothing per request.
python3 -c 'import struct, sys; open(sys.argv[1], "wb").write(struct.pack("<IIq", 16, 16, 1000))' \
    "$WORK/tmp/kshm_CollectorUptimeSHM"
chmod 660 "$WORK/tmp/kshm_CollectorUptimeSHM"
if [ -z "$GLOBALS" ] && [ "$(id -u)" = 0 ]; then
    # Another installation's web-server user opens the monitor's files here:
    # its own tmp/ and stamp, in a folder it may pass through.
    HTTPD_UID=$(sed -n 's/^kovo\.httpd_uid[[:space:]]*=[[:space:]]*//p' "$PREFIX/etc/KovoGlobalDirectives.ini" | tail -n 1)
    HTTPD_GID=$(sed -n 's/^kovo\.httpd_gid[[:space:]]*=[[:space:]]*//p' "$PREFIX/etc/KovoGlobalDirectives.ini" | tail -n 1)
    if [ -n "$HTTPD_UID" ] && [ "$HTTPD_UID" != 0 ]; then
        chmod 711 "$WORK"
        chown -R "$HTTPD_UID:${HTTPD_GID:-0}" "$WORK/tmp"
    fi
fi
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
monitor_log = f"{prefix}/var/log/monitor.log"
host_errors = f"{work}/host-errors.log"

def log_size():
    try:
        return os.path.getsize(monitor_log)
    except OSError:
        return 0

def errors_since(offset):
    """Error lines of the monitor's log past `offset` and of the hosts' standard error."""
    lines = []
    try:
        with open(monitor_log, "rb") as f:
            f.seek(offset)
            lines += f.read().decode(errors="replace").splitlines()
    except OSError:
        pass
    with open(host_errors, "rb") as f:
        lines += f.read().decode(errors="replace").splitlines()
    return [line for line in lines if "ERROR" in line]

def fail(problem, errors=()):
    print(f"the monitor does not work, no figure: {problem}", file=sys.stderr)
    for line in list(errors)[:5]:
        print("  " + line, file=sys.stderr)
    if len(errors) > 5:
        print(f"  ... {len(errors)} error lines in all", file=sys.stderr)
    sys.exit(1)

def cpu(config, n):
    """User and system CPU seconds of one host run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(host_errors, "ab") as errors:
        subprocess.run([f"{prefix}/bin/kovohost", "-c", f"{work}/php.ini", "--sapi", "apache2handler", "--raw",
                        "--no-call-record", "-o", "/dev/null", f"{work}/requests-{n}.json"],
                       env=dict(env, PHP_INI_SCAN_DIR=f"{work}/{config}"), check=True, stdout=subprocess.DEVNULL,
                       stderr=errors)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

# What is measured first works: a short monitored run makes the monitor's
# shared memory in our tmp/ and shows no error.
open(host_errors, "wb").close()
start = log_size()
shm = f"{work}/tmp/kshm_monitor_KMRequestsStatContainerSHM"
with open(f"{work}/requests-check.json", "w") as f:
    json.dump({"requests": [request] * 20}, f)
try:
    cpu("monitored", "check")
except subprocess.CalledProcessError as e:
    fail(f"the monitored host ended with {e.returncode}", errors_since(start))
if errors_since(start):
    fail("it reports errors", errors_since(start))
if not os.path.exists(shm):
    fail(f"it made no shared memory ({shm})")

def instructions(config, n):
    out = f"{work}/callgrind.out"
    with open(host_errors, "ab") as errors:
        run_counted(config, n, out, errors)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in " + out)

def run_counted(config, n, out, errors):
    # Valgrind's own lines go to a file of their own: the host's standard error is checked for errors.
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", f"--log-file={work}/valgrind.log",
                    f"{prefix}/bin/kovohost", "-c",
                    f"{work}/php.ini", "--sapi", "apache2handler", "--raw", "--no-call-record", "-o", "/dev/null",
                    f"{work}/requests-{n}.json"], env=dict(env, PHP_INI_SCAN_DIR=f"{work}/{config}"), check=True,
                   stdout=subprocess.DEVNULL, stderr=errors)

figures = []
counts = {}
if subprocess.run(["sh", "-c", "command -v valgrind"], stdout=subprocess.DEVNULL).returncode == 0:
    for n in (1000, 200):
        with open(f"{work}/requests-{n}.json", "w") as f:
            json.dump({"requests": [request] * n}, f)
    counts = {c: (instructions(c, 1000) - instructions(c, 200)) / 800 for c in ("bare", "monitored")}
    figures.append(f"instructions per request (callgrind, 1000 - 200 requests): bare {counts['bare']:.0f}, "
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
figures.append(f"per request CPU, least of each host's runs ({rounds} rounds, {long_n} - {short_n} requests, load average "
               f"{load[0]:.1f} on {os.cpu_count()} cores): bare {least['bare']:.2f} us, monitored {least['monitored']:.2f} us, "
               f"overhead {least['monitored'] - least['bare']:.2f} us (goal <= 5)")
figures.append(f"per request CPU, median of {rounds} rounds ({long_n} - {short_n} requests, load average "
               f"{load[0]:.1f} on {os.cpu_count()} cores): bare {statistics.median(per['bare']):.2f} us, "
               f"monitored {statistics.median(per['monitored']):.2f} us, overhead {statistics.median(overhead):.2f} us "
               f"(rounds: {', '.join(f'{o:.2f}' for o in overhead)}; goal <= 5)")
if counts:
    # The instruction overhead at the bare host's own time per instruction:
    # the same figure as a loaded machine cannot move it.
    rate = least["bare"] / counts["bare"]
    extra = counts["monitored"] - counts["bare"]
    figures.append(f"overhead by instructions: {extra:.0f} instructions at the bare host's {rate * 1e3:.3f} ns each = "
                   f"{extra * rate:.2f} us (goal <= 5)")
# A monitor that failed while it was measured measured something else.
if errors_since(start):
    fail("it reported errors while it was measured", errors_since(start))
print("\n".join(figures))
PY
