#!/usr/bin/env bash
# Installs the Debian package in a Debian 12 root booted with systemd as PID 1
# under systemd-nspawn (private network), with loopback SMTP servers run as
# units inside, and checks the service as an administrator meets it: start,
# delivery, status, reloads, stop, watchdog, a template instance, the
# journal's priorities, purge and power-off. Run by scripts/package.sh --boot.
#
# Usage: scripts/boot-test.sh PACKAGE.deb BUILD_DIRECTORY   (as root)
#   The base root (debootstrap's minbase, systemd and the package's
#   dependencies) is kept in BUILD_DIRECTORY as boot-base-KEY.tar.zst, KEY
#   naming the package list and the recipe; debootstrap's downloads in
#   BUILD_DIRECTORY/apt-cache. QUILLPOST_CACHE, when set, names a directory
#   that keeps both instead, across build directories (CI's clean clones).
#   QUILLPOST_MIRROR chooses the Debian mirror.
set -euo pipefail

# The checks that state what the service will do but does not do yet: their
# failure is reported and tolerated, their success is reported so that they
# can leave this list. QUILLPOST_PENDING_CHECKS replaces it (empty: none).
PENDING_CHECKS="${QUILLPOST_PENDING_CHECKS-}"

root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 2 ] || {
    sed -n '8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 1
}
deb="$(realpath "$1")"
build="$(realpath -m "$2")"
mirror="${QUILLPOST_MIRROR:-http://deb.debian.org/debian}"
store="${QUILLPOST_CACHE:-$build}"
cache="$store/apt-cache"
machine="$build/boot-root"
base_work="$build/boot-base.tmp"
log="$build/boot-logs"
test_dir=/opt/quillpost-test     # inside the root: the package, servers, messages
spool_dir=/var/lib/quillpost-test # inside the root: what the servers received

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "boot-test.sh: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "the boot test needs root (debootstrap, systemd-nspawn, nsenter)"

# --- Phases, checks and bounded waits --------------------------------------

started=$SECONDS
phase_name=""
phase_started=$SECONDS
phase_times=()
phase() {
    [ -z "$phase_name" ] || phase_times+=("$(printf '%-34s %4d s' "$phase_name" $((SECONDS - phase_started)))")
    phase_name="$1"
    phase_started=$SECONDS
    [ -z "$phase_name" ] || step "$phase_name"
}

passed_pending=()
failed_pending=()
seen_checks=" "
# check ID DESCRIPTION COMMAND...: the command must succeed, unless ID is
# pending.
check() {
    local id="$1" description="$2"
    shift 2
    seen_checks+="$id "
    local pending=0
    case " $PENDING_CHECKS " in *" $id "*) pending=1 ;; esac
    if "$@"; then
        if [ $pending -eq 1 ]; then
            echo "ok, although pending: $description [$id]"
            passed_pending+=("$id")
        else
            echo "ok: $description"
        fi
    elif [ $pending -eq 1 ]; then
        echo "pending, fails as expected: $description [$id]"
        failed_pending+=("$id")
    else
        fail "not so: $description [$id]"
    fi
}

# wait_for SECONDS COMMAND...: polls until the command succeeds; fails after
# SECONDS.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- The base root, made once for a package list ---------------------------

make_base() {
    rm -rf "$base_work"
    mkdir -p "$cache"
    # In the background, so that an interruption is acted on at once.
    timeout 1800 debootstrap --variant=minbase --cache-dir="$cache" --include="$(IFS=,; echo "${packages[*]}")" \
        bookworm "$base_work" "$mirror" >"$log/debootstrap.log" 2>&1 &
    helper=$!
    wait "$helper" || { tail -n 20 "$log/debootstrap.log" >&2; fail "debootstrap failed (log: $log/debootstrap.log)"; }
    helper=""
    # The downloads are in the cache already.
    rm -f "$base_work"/var/cache/apt/archives/*.deb
    tar -C "$base_work" --numeric-owner --xattrs --acls -I 'zstd -T0 -3' -cf "$base.part" .
    mv "$base.part" "$base"
    rm -rf "$base_work"
}

# systemd and D-Bus to boot, the servers' Python, and everything the package
# depends on, so that apt installs it inside without a network.
packages=(systemd systemd-sysv dbus python3 python3-aiosmtpd procps iproute2)
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep .)
mapfile -t packages < <(printf '%s\n' "${packages[@]}" "${depends[@]}" | sort -u)
# The key changes with the list and with the recipe, never with the mirror.
key="$( (printf '%s\n' bookworm minbase "${packages[@]}"; declare -f make_base) | sha256sum | cut -c1-16)"
base="$store/boot-base-$key.tar.zst"

# --- The machine -------------------------------------------------------------

nspawn=""
pid1=""
helper=""
in_machine_timeout=120
# Runs a command inside the booted machine, bounded by in_machine_timeout.
in_machine() {
    nsenter -t "$pid1" -m -u -i -n -p -C -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        timeout "$in_machine_timeout" "$@"
}

mounts_under() { awk -v dir="$1" 'index($5, dir) == 1 { print $5 }' /proc/self/mountinfo; }
# The processes whose root directory is the machine's (readlink would give
# their own view of it, "/").
processes_inside() {
    [ -d "$machine" ] || return 0
    local proc
    for proc in /proc/[0-9]*; do
        [ "$proc/root" -ef "$machine" ] 2>/dev/null && echo "${proc#/proc/}"
    done
    return 0
}

nspawn_ended() { ! kill -0 "$nspawn" 2>/dev/null; }
cleanup() {
    local status=$?
    if [ -n "$helper" ]; then
        kill -TERM "$helper" 2>/dev/null || true
        wait "$helper" 2>/dev/null || true
    fi
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        echo "boot-test.sh: powering the machine off" >&2
        in_machine_timeout=10 in_machine systemctl poweroff >/dev/null 2>&1 || true
        wait_for 30 nspawn_ended || kill -TERM "$nspawn" 2>/dev/null || true
        wait_for 10 nspawn_ended || kill -KILL "$nspawn" 2>/dev/null || true
    fi
    # The machine's init, should it outlive systemd-nspawn: its end ends
    # every process of its PID namespace.
    if [ -n "$pid1" ] && processes_inside | grep -qx "$pid1"; then
        kill -KILL "$pid1" 2>/dev/null || true
    fi
    local mounted
    for mounted in $(mounts_under "$build/boot-" | sort -r); do
        umount "$mounted" 2>/dev/null || umount -l "$mounted" || true
    done
    [ $status -eq 0 ] || [ ! -d "$machine" ] || echo "boot-test.sh: failed; the machine's root is kept in $machine" >&2
    [ $status -eq 0 ] || echo "boot-test.sh: logs in $log" >&2
}
trap cleanup EXIT
# The cleanup runs on an interruption too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

boot() {
    systemd-nspawn -D "$machine" -b --register=no --keep-unit --private-network --console=read-only \
        </dev/null >>"$log/console.log" 2>&1 &
    nspawn=$!
    pid1=""
    find_pid1() {
        local child
        child="$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null)" || return 1
        child="${child%% *}"
        [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && pid1="$child"
    }
    wait_for 30 find_pid1 || fail "systemd did not start in the machine (log: $log/console.log)"
    wait_for 30 test -S "/proc/$pid1/root/run/systemd/private" ||
        fail "systemd in the machine does not answer (log: $log/console.log)"
    state="$(in_machine systemctl is-system-running --wait || true)"
    [ "$state" = running ] || in_machine systemctl --failed --no-pager || true
}

# Powers the machine off from inside; it must end by itself, leaving nothing.
power_off() {
    local t0
    t0=$(now_ms)
    in_machine systemctl poweroff >/dev/null 2>&1 || true
    local ended=0 status=0
    wait_for 60 nspawn_ended && ended=1
    [ $ended -eq 0 ] || wait "$nspawn" || status=$?
    echo "power-off took $(($(now_ms) - t0)) ms"
    check poweroff "systemctl poweroff ends the machine within 60 s, systemd-nspawn exiting 0" \
        test $ended -eq 1 -a $status -eq 0
    nspawn=""
    check poweroff-clean "nothing is left mounted under the root nor running in it" \
        test -z "$(mounts_under "$machine")$(processes_inside)"
}

# A mark in the machine's journal: what comes after it is new. It is the time
# of the last entry, a microsecond later, for --since: journalctl 252's
# --after-cursor skips the first entry that matches the filters when the
# cursor's own entry does not (a unit's first error after another's line).
cursor() {
    local usec
    usec="$(in_machine journalctl -q -n 1 -o export | sed -n 's/^__REALTIME_TIMESTAMP=//p')"
    usec=$((usec + 1))
    printf '@%d.%06d\n' $((usec / 1000000)) $((usec % 1000000))
}
journal_since() { # cursor, unit, then journalctl's options
    local from="$1" unit="$2"
    shift 2
    in_machine journalctl -q --no-pager -u "$unit" --since="$from" -o cat "$@"
}
journal_has() { journal_since "$1" "$2" | grep -q -- "$3"; }
property() { in_machine systemctl show -p "$2" --value "$1"; }

# The port a test server printed in its READY line.
port_of() {
    in_machine systemctl start "$1"
    wait_for 30 ready_line "$1" >/dev/null || fail "$1 printed no READY line"
    ready_line "$1"
}
ready_line() { in_machine journalctl -q -u "$1" -o cat | sed -n 's/^READY //p' | tail -n 1 | grep .; }

received() { find "$machine$spool_dir/$1" -maxdepth 1 -name '*.eml' 2>/dev/null | wc -l; }
received_at_least() { [ "$(received "$1")" -ge "$2" ]; }
# The envelope of the last message a server received.
last_envelope() { cat "$(find "$machine$spool_dir/$1" -maxdepth 1 -name '*.json' | sort | tail -n 1)"; }
eml_in() { [ -n "$(find "$machine$1" -maxdepth 1 -name '*.eml' 2>/dev/null)" ]; }

# drop DIRECTORY NAME [MESSAGE]: the producer contract, as a member of the
# group quillpost: written under a hidden name, then renamed.
drop() {
    local message="${3:-$test_dir/messages/01-plain-text.eml}"
    # shellcheck disable=SC2016 # expanded by the inner shell
    in_machine runuser -u producer -- sh -c 'cp "$1" "$2/.$3.part" && mv "$2/.$3.part" "$2/$3.eml"' \
        sh "$message" "$1" "$2"
}

# configure FILE SOURCE PORT RESENT_TO [MORE JSON MEMBERS]
configure() {
    cat >"$machine$1" <<JSON
{
    "source": "$2",
    "waitingTime": 60,
    "immediatePickup": true,
    "delete": true,
    "resentFrom": "Mail Archive <archive@quillpost.test>",
    "resentTo": "$4",
    "smtpHost": "127.0.0.1",
    "smtpPort": $3,
    "smtpTransport": "clear",${5:+
    $5,}
    "smtpStallTimeout": 10
}
JSON
    in_machine chown root:quillpost "$1"
    in_machine chmod 0640 "$1"
}
# A source directory of an instance, as an administrator makes it.
spool() { in_machine install -d -o quillpost -g quillpost -m 2770 "$1"; }

# --- Base root ---------------------------------------------------------------

mkdir -p "$log"
rm -f "$log"/*
[ -z "$(mounts_under "$machine")" ] || fail "something is mounted under $machine: unmount it first"
[ -z "$(processes_inside)" ] || fail "processes run inside $machine: end them first"

phase "base root"
if [ -f "$base" ]; then
    echo "cached: $base"
else
    echo "debootstrap bookworm (minbase) with ${#packages[@]} packages (cache: $cache)"
    make_base
    find "$store" -maxdepth 1 -name 'boot-base-*.tar.zst' ! -path "$base" -delete
fi
rm -rf "$machine"
mkdir -p "$machine"
if ! tar -C "$machine" --numeric-owner --xattrs --acls -I zstd -xf "$base"; then
    rm -f "$base"
    fail "$base could not be unpacked: removed, the next run makes it again"
fi

install -d -m 0755 "$machine$test_dir/messages" "$machine$spool_dir"
install -m 0644 "$deb" "$machine$test_dir/"
install -m 0644 "$root/tests/smtpserver.py" "$root/tests/faultserver.py" "$machine$test_dir/"
install -m 0644 "$root"/samples/messages/*.eml "$machine$test_dir/messages/"
cat >"$machine$test_dir/messages/refused.eml" <<'EML'
From: Ann Example <ann@example.org>
To: Bob Example <bob@example.org>
Subject: Please refuse me
Date: Wed, 16 Dec 2026 10:04:31 +0100
Message-ID: <refused-1@example.org>
Content-Type: text/plain; charset=UTF-8

The server of the boot test refuses this message for its subject.
EML
chmod 0644 "$machine$test_dir/messages/refused.eml"

# The servers: the main one refuses the message above for good; "silent"
# accepts connections and never answers; "slow" answers every command a
# second late, so that one cycle outlasts a short watchdog.
server_unit() { # name, then ExecStart
    printf '[Unit]\nDescription=SMTP server of the boot test (%s)\n\n[Service]\nExecStart=%s\n' "$1" "$2" \
        >"$machine/etc/systemd/system/test-smtp-$1.service"
}
server_unit main "/usr/bin/python3 $test_dir/smtpserver.py --spool $spool_dir/main \
--step \"DOT holding Please refuse me: 554 5.7.1 Content rejected by policy\""
server_unit silent "/usr/bin/python3 $test_dir/smtpserver.py --spool $spool_dir/silent --step \"GREETING: silent\""
server_unit slow "/usr/bin/python3 $test_dir/smtpserver.py --spool $spool_dir/slow \
--step \"GREETING: after 1 s: 220 fault.test ESMTP\" --step \"EHLO: after 1 s: 250-fault.test|250 8BITMIME\" \
--step \"MAIL: after 1 s: 250 2.1.0 Ok\" --step \"RCPT: after 1 s: 250 2.1.5 Ok\" \
--step \"DATA: after 1 s: 354 End data with <CR><LF>.<CR><LF>\" --step \"DOT: after 2 s: 250 2.0.0 Ok: queued\""

phase "boot"
boot
check boot "the machine boots with systemd as PID 1 to \"running\" (is: $state)" test "$state" = running

phase "install with apt"
in_machine env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "$test_dir/$(basename "$deb")" >"$log/install.log" 2>&1 ||
    { tail -n 30 "$log/install.log" >&2; fail "apt-get install failed inside the machine"; }
check installed-idle "the service is installed neither enabled nor started" \
    test "$(in_machine systemctl is-enabled quillpost || true)/$(in_machine systemctl is-active quillpost || true)" = \
    disabled/inactive
in_machine systemd-analyze security --no-pager quillpost.service | tail -n 1
# Someone who drops messages: a member of the group quillpost.
in_machine useradd --system --no-create-home --shell /usr/sbin/nologin --groups quillpost producer
in_machine install -d -o quillpost -g quillpost -m 2770 /var/spool/quillpost/.refused

phase "start"
started_before_ready() {
    ! in_machine systemctl start quillpost 2>/dev/null &&
        [ "$(property quillpost ActiveEnterTimestampMonotonic)" = 0 ] &&
        [ "$(property quillpost Result)" = exit-code ]
}
check start-unready "with the configuration as shipped, systemctl start fails and the unit never became active" \
    started_before_ready
in_machine systemctl reset-failed quillpost
main_port="$(port_of test-smtp-main.service)"
configure /etc/quillpost/quillpost.json /var/spool/quillpost "$main_port" "Records Office <records@quillpost.test>" \
    '"failedDir": "/var/spool/quillpost/.refused"'
from="$(cursor)"
check start "systemctl start quillpost succeeds" in_machine systemctl start quillpost
check start-active "systemctl start returns with the unit active (running)" \
    test "$(property quillpost ActiveState)/$(property quillpost SubState)" = active/running
wait_for 30 journal_has "$from" quillpost 'End of cycle in' || fail "no cycle within 30 s of the start"
ready_then_cycle() {
    local lines started cycle
    lines="$(journal_since "$from" quillpost)"
    started="$(grep -n -m 1 '^Started quillpost.service' <<<"$lines" | cut -d: -f1)"
    cycle="$(grep -n -m 1 'End of cycle in' <<<"$lines" | cut -d: -f1)"
    [ -n "$started" ] && [ -n "$cycle" ] && [ "$started" -lt "$cycle" ]
}
check start-ready "the journal has \"Started\" (READY=1) before the first cycle's lines" ready_then_cycle
echo "READY came $((($(property quillpost ActiveEnterTimestampMonotonic) - \
    $(property quillpost ExecMainStartTimestampMonotonic)) / 1000)) ms after the program started"

phase "delivery"
count="$(find "$machine$test_dir/messages" -name '0*.eml' | wc -l)"
before="$(received main)"
for message in "$machine$test_dir"/messages/0*.eml; do
    drop /var/spool/quillpost "$(basename "$message" .eml)" "${message#"$machine"}"
done
delivered() { received_at_least main $((before + count)) && ! eml_in /var/spool/quillpost; }
wait_for 60 delivered || true
check deliver "the $count messages dropped by the producer contract were received" \
    test "$(received main)" -eq $((before + count))
check deliver-delete "their files were deleted, nothing hidden left behind" \
    test -z "$(find "$machine/var/spool/quillpost" -mindepth 1 -maxdepth 1 ! -name .refused)"
status_shows_summary() {
    in_machine systemctl status --no-pager -n 0 quillpost |
        grep -qE 'Status: "End of cycle in [0-9.]+ s: [0-9]+ file\(s\) found, [0-9]+ sent'
}
check status "systemctl status shows the cycle summary" status_shows_summary

phase "refusal"
from="$(cursor)"
drop /var/spool/quillpost refused "$test_dir/messages/refused.eml"
wait_for 60 test -e "$machine/var/spool/quillpost/.refused/refused.eml.txt" || true
check refused-moved "the refused message is in failedDir with its note" \
    test -f "$machine/var/spool/quillpost/.refused/refused.eml" -a -f "$machine/var/spool/quillpost/.refused/refused.eml.txt"
group_reads() {
    in_machine runuser -u producer -- cat /var/spool/quillpost/.refused/refused.eml.txt |
        grep -q '^Reply: 554 5.7.1 Content rejected by policy' &&
        in_machine runuser -u producer -- cat /var/spool/quillpost/.refused/refused.eml >/dev/null
}
check refused-group "a member of the group quillpost reads the note and the message" group_reads
refusal_is_error() {
    local errors
    errors="$(journal_since "$from" quillpost -p err)"
    grep -q '554 5.7.1' <<<"$errors" && ! grep -q 'End of cycle in' <<<"$errors"
}
# The journal reads the service's stream on its own time.
wait_for 10 journal_has "$from" quillpost 'End of cycle in' || true
check journal-priorities "journalctl -p err shows the refusal, and not the cycle summary" refusal_is_error

phase "reload"
envelope_to() { last_envelope main | grep -q "\"$1\""; }
deliver_one() { # name
    local before
    before="$(received main)"
    drop /var/spool/quillpost "$1"
    wait_for 60 received_at_least main $((before + 1)) || fail "the message $1 was not delivered within 60 s"
}
configure /etc/quillpost/quillpost.json /var/spool/quillpost "$main_port" "Registry <registry@quillpost.test>" \
    '"failedDir": "/var/spool/quillpost/.refused"'
from="$(cursor)"
check reload-good "systemctl reload succeeds" in_machine systemctl reload quillpost
# systemd 252 returns before the service has reloaded: its report says when.
wait_for 30 journal_has "$from" quillpost 'registry@quillpost.test' || fail "no reload report within 30 s"
deliver_one after-reload
check reload-good-applied "the next message goes to the new recipient" envelope_to registry@quillpost.test

# Broken half-way: the recipient is valid, the CA directory does not exist.
configure /etc/quillpost/quillpost.json /var/spool/quillpost "$main_port" "Wrong <wrong@quillpost.test>" \
    '"failedDir": "/var/spool/quillpost/.refused", "CACertsDir": "/nonexistent"'
from="$(cursor)"
reload_fails() { ! in_machine systemctl reload quillpost 2>/dev/null; }
check reload-broken "systemctl reload fails on a broken configuration" reload_fails
says_why() { journal_since "$from" quillpost -p err | grep -q "Failed to load configuration: .*\[/nonexistent\]"; }
check reload-broken-why "the journal says why, at priority err" says_why
check reload-broken-active "the service is still active" test "$(property quillpost ActiveState)" = active
deliver_one after-broken-reload
kept_configuration() { envelope_to registry@quillpost.test && ! envelope_to wrong@quillpost.test; }
check reload-broken-keeps "the next message goes to the recipient of the last good configuration" kept_configuration

# A file that breaks between the check and the signal: SIGHUP alone.
from="$(cursor)"
in_machine systemctl kill --kill-who=main --signal=HUP quillpost
status_has_failure() { [[ "$(property quillpost StatusText)" == "Reload failed: "*"[/nonexistent] | End of cycle in "* ]]; }
wait_for 30 status_has_failure || true
check reload-failed-status "the status then starts with \"Reload failed: \", before the last summary" \
    status_has_failure
failure_is_error() { journal_since "$from" quillpost -p err | grep -q "Failed to reload configuration"; }
check reload-failed-error "the journal has the failure at priority err" failure_is_error
deliver_one after-failed-reload
check reload-failed-keeps "the configuration is kept" kept_configuration
configure /etc/quillpost/quillpost.json /var/spool/quillpost "$main_port" "Registry <registry@quillpost.test>" \
    '"failedDir": "/var/spool/quillpost/.refused"'
from="$(cursor)"
in_machine systemctl reload quillpost
wait_for 30 journal_has "$from" quillpost 'Hot-reloading configuration' || true
status_cleared() { [[ "$(property quillpost StatusText)" == "End of cycle in "* ]]; }
wait_for 30 status_cleared || true
check reload-good-clears "a good reload takes the failure out of the status" status_cleared

phase "stop in front of a silent server"
silent_port="$(port_of test-smtp-silent.service)"
spool /var/spool/quillpost/silent
configure /etc/quillpost/silent.json /var/spool/quillpost/silent "$silent_port" "records@quillpost.test"
in_machine systemctl start quillpost@silent
drop /var/spool/quillpost/silent waiting
wait_for 30 grep -q connect "$machine$spool_dir/silent/session.log" 2>/dev/null ||
    fail "quillpost@silent did not connect to the silent server within 30 s"
t0=$(now_ms)
in_machine systemctl stop quillpost@silent
stop_ms=$(($(now_ms) - t0))
echo "systemctl stop took $stop_ms ms (smtpStallTimeout 10 s)"
check stop-silent-server "the stop takes under 2 s" test $stop_ms -lt 2000
check stop-silent-kept "the message stays in the source directory" test -f "$machine/var/spool/quillpost/silent/waiting.eml"
in_machine systemctl stop test-smtp-silent.service

phase "watchdog"
slow_port="$(port_of test-smtp-slow.service)"
spool /var/spool/quillpost/slow
configure /etc/quillpost/slow.json /var/spool/quillpost/slow "$slow_port" "records@quillpost.test"
mkdir -p "$machine/etc/systemd/system/quillpost@slow.service.d"
printf '[Service]\nWatchdogSec=5s\n' >"$machine/etc/systemd/system/quillpost@slow.service.d/watchdog.conf"
in_machine systemctl daemon-reload
drop /var/spool/quillpost/slow first
drop /var/spool/quillpost/slow second
from="$(cursor)"
in_machine systemctl start quillpost@slow
wait_for 90 journal_has "$from" quillpost@slow 'End of cycle in' || fail "quillpost@slow ended no cycle within 90 s"
cycle_seconds="$(journal_since "$from" quillpost@slow | sed -n 's/.*End of cycle in \([0-9.]*\) s.*/\1/p' | head -n 1)"
echo "the cycle took $cycle_seconds s with WatchdogSec=$(property quillpost@slow WatchdogUSec)"
watchdog_outlasted() {
    [ "$(property quillpost@slow WatchdogUSec)" = 5s ] && awk "BEGIN { exit !(${cycle_seconds:-0} > 5) }" &&
        [ "$(received slow)" -eq 2 ]
}
check watchdog-long "the drop-in applies and the cycle outlasts it, both messages sent" watchdog_outlasted
watchdog_quiet() {
    ! in_machine journalctl -q -u quillpost@slow | grep -q 'Watchdog timeout' &&
        [ "$(property quillpost@slow ActiveState)/$(property quillpost@slow NRestarts)" = active/0 ]
}
check watchdog-quiet "the watchdog did not fire: no timeout in the journal, active, not restarted" watchdog_quiet
in_machine systemctl stop quillpost@slow test-smtp-slow.service

phase "template instance"
spool /var/spool/quillpost/second
configure /etc/quillpost/second.json /var/spool/quillpost/second "$main_port" "Second Office <second@quillpost.test>"
check instance-start "systemctl enable --now quillpost@second succeeds" \
    in_machine systemctl enable --quiet --now quillpost@second
before="$(received main)"
drop /var/spool/quillpost/second for-second
wait_for 60 received_at_least main $((before + 1)) || true
instance_delivered() { envelope_to second@quillpost.test && ! eml_in /var/spool/quillpost/second; }
check instance-delivers "quillpost@second reads second.json and delivers" instance_delivered

phase "purge"
in_machine systemctl enable --quiet quillpost
links() { find "$machine/etc/systemd/system" -type l \( -name 'quillpost.service' -o -name 'quillpost@*.service' \); }
check purge-enabled "before the purge, quillpost and quillpost@second are enabled" \
    test "$(links | wc -l)" -eq 2
in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quillpost >"$log/purge.log" 2>&1 ||
    { tail -n 30 "$log/purge.log" >&2; fail "apt-get purge failed inside the machine"; }
left="$(links)"
[ -z "$left" ] || printf 'left: %s\n' "${left//$machine/}"
check purge-links "after apt purge, no link of quillpost or of an instance is left" test -z "$left"
in_machine systemctl daemon-reload
state="$(in_machine systemctl is-system-running || true)"
check purge-running "after a daemon-reload the system is \"running\" (is: $state)" test "$state" = running

phase "power-off"
power_off

phase "reboot"
boot
check reboot "after the purge the machine boots to \"running\" (is: $state)" test "$state" = running
check reboot-units "no quillpost unit is known to systemd" \
    test -z "$(in_machine systemctl list-units --all --plain --no-legend 'quillpost*')"
power_off
phase ""

rm -rf "$machine"
step "phases"
printf '%s\n' "${phase_times[@]}"
for id in $PENDING_CHECKS; do
    case "$seen_checks" in *" $id "*) ;; *) echo "boot-test.sh: PENDING_CHECKS names $id, which is no check" >&2 ;; esac
done
[ ${#failed_pending[@]} -eq 0 ] || echo "pending, failed as expected: ${failed_pending[*]}"
[ ${#passed_pending[@]} -eq 0 ] ||
    echo "PENDING BUT PASSED: ${passed_pending[*]}: take them out of PENDING_CHECKS in scripts/boot-test.sh"
step "boot test passed in $((SECONDS - started)) s"
