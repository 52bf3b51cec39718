#!/usr/bin/env bash
# Builds the Debian package of quillpost, checks it with lintian and rates the
# unit's hardening; with --chroot, also installs it in a throwaway Debian 12
# root made by debootstrap in the build directory, runs it there and purges it;
# with --boot, installs it in a Debian 12 booted with systemd under
# systemd-nspawn and checks the service there (scripts/boot-test.sh).
#
# Usage: scripts/package.sh [--chroot] [--boot] [build directory]
#   The build directory defaults to build-package/. The packages that
#   debootstrap and apt download are kept in <build>/apt-cache between runs.
#   QUILLPOST_MIRROR chooses the Debian mirror (http://deb.debian.org/debian).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
chroot_test=0
boot_test=0
build=""
for argument in "$@"; do
    case "$argument" in
    --chroot) chroot_test=1 ;;
    --boot) boot_test=1 ;;
    -h | --help)
        sed -n '2,13s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    -*)
        echo "package.sh: unknown option $argument" >&2
        exit 1
        ;;
    *) build="$argument" ;;
    esac
done
build="$(realpath -m "${build:-$root/build-package}")"
mirror="${QUILLPOST_MIRROR:-http://deb.debian.org/debian}"

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "package.sh: $*" >&2
    exit 1
}

# The build's own needs and the packaging tools (file is what CPack uses to
# find the binaries whose libraries give the dependencies).
tools=(dpkg-dev file lintian scdoc systemd)
[ $chroot_test -eq 0 ] || tools+=(debootstrap)
[ $boot_test -eq 0 ] || tools+=(debootstrap systemd-container zstd)
"$root/scripts/install-deps.sh" "${tools[@]}"

step "Building the package in $build"
# Debian's build flags (fortified, stack protector, full RELRO, bind now),
# applied as a Debian package build would.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DQUILLPOST_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/quillpost_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/quillpost_*.deb)"
echo "$deb"

step "lintian"
# Errors fail the build; the warnings left are explained in the README.
lintian --fail-on error --pedantic --display-level '>=warning' "$deb"

step "maintainer"
# One address everywhere: the package's Maintainer field (the changelog's
# signer) and the upstream contact of the copyright file.
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
contact="$(sed -n 's/^Upstream-Contact: //p' "$root/packaging/debian/copyright")"
echo "$maintainer"
[ "$maintainer" = "$contact" ] ||
    fail "the Maintainer field ($maintainer) is not the copyright's Upstream-Contact ($contact)"

step "systemd-analyze security"
stage="$build/package-stage"
rm -rf "$stage"
dpkg-deb -x "$deb" "$stage"
for unit in quillpost.service quillpost@.service; do
    systemd-analyze security --offline=true --no-pager "$stage/lib/systemd/system/$unit" | tail -n 1
done

if [ $boot_test -eq 1 ]; then
    step "boot test"
    "$root/scripts/boot-test.sh" "$deb" "$build"
fi

[ $chroot_test -eq 1 ] || exit 0

# --- The throwaway root ---------------------------------------------------

[ "$(id -u)" -eq 0 ] || fail "the chroot test needs root (debootstrap, chroot, mount)"
started=$SECONDS
target="$build/chroot"
cache="$build/apt-cache"
received="$build/chroot-received"
server=""

cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    for mounted in "$target/var/cache/apt/archives" "$target/dev/pts" "$target/dev" "$target/proc"; do
        if mountpoint -q "$mounted" 2>/dev/null; then umount "$mounted" || umount -l "$mounted"; fi
    done
}
trap cleanup EXIT
in_root() { chroot "$target" "$@"; }

cleanup
rm -rf "$target" "$received"
mkdir -p "$cache"

step "debootstrap bookworm (minbase) into $target"
debootstrap --variant=minbase --cache-dir="$cache" bookworm "$target" "$mirror" >"$build/debootstrap.log" 2>&1 ||
    { tail -n 20 "$build/debootstrap.log" >&2; fail "debootstrap failed (log: $build/debootstrap.log)"; }
echo "$((SECONDS - started)) s"
mount -t proc proc "$target/proc"
mount --bind /dev "$target/dev"
mount --bind /dev/pts "$target/dev/pts"
mount --bind "$cache" "$target/var/cache/apt/archives"
cp /etc/resolv.conf "$target/etc/resolv.conf"
# Nothing is started inside the root, as in any chroot.
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 755 "$target/usr/sbin/policy-rc.d"
# Keep the downloaded packages in the shared cache.
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$target/etc/apt/apt.conf.d/01keep"
in_root apt-get update -qq
cp "$deb" "$target/tmp/"

/usr/bin/python3 "$root/tests/smtpserver.py" --spool "$received" --auth "archive:s3cret word" \
    >"$build/chroot-server.out" 2>"$build/chroot-server.err" &
server=$!
for _ in $(seq 100); do
    grep -q '^READY' "$build/chroot-server.out" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/^READY //p' "$build/chroot-server.out")"
[ -n "$port" ] || fail "the loopback SMTP server did not start: $(cat "$build/chroot-server.err")"

expect() { # description, then the command that must succeed
    local description="$1"
    shift
    if "$@"; then echo "ok: $description"; else fail "not so: $description"; fi
}
stat_is() { [ "$(in_root stat -c '%U:%G %a' "$1")" = "$2" ]; }

# One install, check, run and purge; $1 names how the account is made.
round() {
    local how="$1" sent=$(($(find "$received" -name '*.eml' 2>/dev/null | wc -l)))
    step "install with apt ($how)"
    in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "/tmp/$(basename "$deb")" >"$build/chroot-install.log" 2>&1 ||
        { tail -n 30 "$build/chroot-install.log" >&2; fail "apt-get install failed"; }
    grep -iE "^(W|E):|warning|error" "$build/chroot-install.log" | grep -v "^W: Download is performed unsandboxed" || true

    expect "account quillpost, home /var/lib/quillpost, no login shell" \
        test "$(in_root getent passwd quillpost | cut -d: -f6,7)" = "/var/lib/quillpost:/usr/sbin/nologin"
    expect "configuration root:quillpost 0640, a conffile" \
        sh -c "[ \"\$(chroot '$target' stat -c '%U:%G %a' /etc/quillpost/quillpost.json)\" = 'root:quillpost 640' ] &&
               chroot '$target' dpkg-query -W -f='\${Conffiles}' quillpost | grep -q /etc/quillpost/quillpost.json"
    expect "source directory quillpost:quillpost 2770" stat_is /var/spool/quillpost "quillpost:quillpost 2770"
    expect "state directory quillpost:quillpost 0700" stat_is /var/lib/quillpost "quillpost:quillpost 700"
    local file
    for file in /usr/bin/quillpost /usr/bin/quillpost-passwd /usr/bin/quillpost-oauth \
        /lib/systemd/system/quillpost.service /lib/systemd/system/quillpost@.service \
        /usr/lib/sysusers.d/quillpost.conf /usr/lib/tmpfiles.d/quillpost.conf \
        /usr/share/man/man8/quillpost.8.gz /usr/share/man/man5/quillpost.json.5.gz \
        /usr/share/man/man1/quillpost-passwd.1.gz /usr/share/man/man1/quillpost-oauth.1.gz \
        /usr/share/doc/quillpost/copyright \
        /usr/lib/x86_64-linux-gnu/libkelvo.so.2 /usr/lib/x86_64-linux-gnu/libvestra.so.2 \
        /usr/lib/x86_64-linux-gnu/libtarnlink.so.3; do
        expect "$file installed" test -e "$target$file"
    done
    expect "every library found, without a run path" \
        sh -c "! chroot '$target' ldd /usr/bin/quillpost | grep -q 'not found' &&
               ! readelf -d '$target/usr/bin/quillpost' | grep -qE 'RPATH|RUNPATH'"
    expect "the service is neither enabled nor started" \
        test ! -e "$target/etc/systemd/system/multi-user.target.wants/quillpost.service"
    expect "quillpost -h exits 0" sh -c "chroot '$target' quillpost -h >/dev/null"
    expect "quillpost -v gives 1.1.0" sh -c "chroot '$target' quillpost -v | grep -q '1\.1\.0'"

    # What the README tells an administrator to do, as the service's account.
    local enciphered
    enciphered="$(echo "s3cret word" | in_root runuser -u quillpost -- \
        env QUILLPOST_KEY_FILE=/var/lib/quillpost/password.key quillpost-passwd)"
    expect "the key file is the service's, mode 0600" stat_is /var/lib/quillpost/password.key "quillpost:quillpost 600"
    cat >"$target/etc/quillpost/quillpost.json" <<JSON
{
    "source": "/var/spool/quillpost",
    "delete": true,
    "resentFrom": "Mail Archive <archive@quillpost.test>",
    "resentTo": "Records Office <records@quillpost.test>",
    "smtpHost": "127.0.0.1",
    "smtpPort": $port,
    "smtpTransport": "clear",
    "smtpAuthentication": "login",
    "smtpUser": "archive",
    "smtpPassword": "$enciphered"
}
JSON
    # The check the README asks for before enabling the service: it must
    # log in and send nothing.
    expect "quillpost --check as the service's account finds the server usable" sh -c "chroot '$target' \
        runuser -u quillpost -- env QUILLPOST_KEY_FILE=/var/lib/quillpost/password.key LANG=C.UTF-8 \
        timeout 120 quillpost --check /etc/quillpost/quillpost.json >'$build/chroot-check.log' 2>&1 &&
        grep -q 'The SMTP server can be used' '$build/chroot-check.log' &&
        grep -q 'LOGIN as archive' '$build/chroot-check.log'"
    expect "the check sent no message" test "$(find "$received" -name '*.eml' 2>/dev/null | wc -l)" -eq "$sent"
    cp "$root"/samples/messages/*.eml "$target/var/spool/quillpost/"
    in_root chown -R quillpost:quillpost /var/spool/quillpost
    expect "a single pass as the service runs it exits 0" sh -c "chroot '$target' runuser -u quillpost -- \
        env QUILLPOST_KEY_FILE=/var/lib/quillpost/password.key LANG=C.UTF-8 \
        timeout 300 quillpost -o 1 /etc/quillpost/quillpost.json >'$build/chroot-run.log' 2>&1"
    local count
    count=$(find "$samples_dir" -name "*.eml" | wc -l)
    expect "the server received the $count messages" \
        test "$(find "$received" -name '*.eml' | wc -l)" -eq $((sent + count))
    expect "the sent files were deleted" test -z "$(ls -A "$target/var/spool/quillpost")"

    if [ -x "$target/usr/bin/systemd-analyze" ]; then
        expect "systemd-analyze verify finds nothing to say on the installed units" sh -c \
            "out=\$(chroot '$target' systemd-analyze verify --man=no quillpost.service quillpost@example.service 2>&1);
             [ -z \"\$out\" ] || { echo \"\$out\" >&2; false; }"
    fi

    step "purge"
    in_root dpkg -L quillpost | sort >"$build/chroot-files.txt"
    in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillpost >"$build/chroot-purge.log" 2>&1 ||
        { cat "$build/chroot-purge.log" >&2; fail "apt-get purge failed"; }
    local left=""
    while read -r path; do
        [ -d "$target$path" ] && continue
        [ -e "$target$path" ] || [ -L "$target$path" ] && left="$left $path"
    done <"$build/chroot-files.txt"
    expect "no file of the package is left" test -z "$left"
    expect "no directory of the service is left" \
        sh -c "! ls -d '$target/etc/quillpost' '$target/var/lib/quillpost' '$target/var/spool/quillpost' 2>/dev/null"
    expect "no override, no unit state is left" \
        sh -c "! chroot '$target' dpkg-statoverride --list | grep -q quillpost &&
               [ -z \"\$(find '$target/etc/systemd' '$target/var/lib/systemd' -name '*quillpost*' 2>/dev/null)\" ]"
    expect "the account is kept, as Debian keeps system accounts" sh -c "chroot '$target' getent passwd quillpost >/dev/null"
}

samples_dir="$root/samples/messages"
round "adduser, no systemd"
in_root userdel quillpost
step "systemd"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd >/dev/null 2>&1
round "systemd-sysusers and systemd-tmpfiles"

step "chroot test passed in $((SECONDS - started)) s (debootstrap included)"
