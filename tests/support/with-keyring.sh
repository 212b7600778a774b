#!/bin/sh
# with-keyring.sh [--shared DIR] PROGRAM [ARGUMENT...]
#
# Runs PROGRAM in a D-Bus session whose Secret Service is a new GNOME keyring, made and unlocked without any
# prompt in a folder of its own.
#
# Without --shared the session is PROGRAM's alone: made in a temporary folder, and ended and removed with PROGRAM.
# The children of tests that need a keyring nobody else touches (one they lock, or one with no key yet) and the
# GUI journeys run this way.
#
# With --shared DIR, the programs started by one parent process share one session, named in DIR/<parent's pid>:
# the first of them makes it (the others wait for it under a lock) and it ends, and its folder is removed, once
# that parent has ended. tests/CMakeLists.txt runs every case of a keyring test program this way, so that one ctest
# run starts one session per test program instead of one per case. Its cases then run side by side in one keyring:
# none may count on being alone in it (each uses names and purposes of its own), and one that needs a keyring of
# its own starts a child under this script without --shared.
#
# How the keyring is made: gnome-keyring-daemon --unlock reads a password on standard input and, when no
# "login" collection exists yet, creates it with that password, unlocked, as the default collection. The
# password must not be empty: with an empty one the daemon asks its graphical prompter for a password instead,
# which fails without a display and leaves no default collection. So a fixed throwaway password is piped in;
# the keyring file lives in $XDG_DATA_HOME/keyrings below the session's folder and nothing else can read it.
# The script then waits until the daemon owns the name org.freedesktop.secrets (a call made earlier would
# start a second daemon through D-Bus activation) and checks that the default collection is "login". The
# daemon ends when its session bus does.
# DISPLAY and WAYLAND_DISPLAY are cleared so that no prompt can ever appear on a developer's screen.
set -eu

# start_keyring [LOG]: the keyring of the session bus in DBUS_SESSION_BUS_ADDRESS, unlocked and ready. The
# daemon's messages go to LOG, or without one to this script's standard error (inherited, not reopened through
# /dev/stderr, which cannot be opened when it is a socket).
start_keyring() {
    if [ -n "${1-}" ]; then
        printf "%s" "zelvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$1" \
            || return 1
    else
        printf "%s" "zelvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || return 1
    fi
    gdbus wait --session --timeout 30 org.freedesktop.secrets || return 1
    collection=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default) || return 1
    case "$collection" in
        */collection/login) ;;
        *) echo "with-keyring.sh: the keyring has no default collection (got: $collection)" >&2; return 1 ;;
    esac
}

# Inside the private session that dbus-run-session started below.
if [ "${1-}" = "--in-session" ]; then
    shift
    start_keyring
    exec "$@"
fi

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# make_session DIR OWNER RECORD: a session in the new, empty folder DIR that ends, and DIR and the file RECORD are
# removed, when the process OWNER has ended. The daemons' messages go to DIR/daemons.log.
make_session() {
    mkdir -m 700 "$1/data" "$1/runtime" || return 1
    export XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/runtime"
    # The bus forks into the background with its standard streams on /dev/null; when the command returns it has
    # written its address and pid.
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$1/address.new" 4>"$1/bus.pid" \
        </dev/null 2>>"$1/daemons.log" || return 1
    bus_pid=$(cat "$1/bus.pid") && DBUS_SESSION_BUS_ADDRESS=$(cat "$1/address.new") || return 1
    export DBUS_SESSION_BUS_ADDRESS
    # The watch: once the owner has ended, it ends the bus (and so the keyring) and removes the folder and record.
    # shellcheck disable=SC2016 # the watch's own shell expands its positional parameters
    setsid sh -c 'tail --pid="$1" -f /dev/null; kill "$2" 2>/dev/null; rm -rf "$3" "$4"' with-keyring-watch \
        "$2" "$bus_pid" "$1" "$3" </dev/null >/dev/null 2>&1 &
    start_keyring "$1/daemons.log" || return 1
    # Renamed last: a session whose address file exists is ready.
    mv "$1/address.new" "$1/address"
}

if [ "${1-}" = "--shared" ]; then
    [ $# -ge 3 ] || { echo "usage: with-keyring.sh [--shared DIR] PROGRAM [ARGUMENT...]" >&2; exit 2; }
    base=$2
    shift 2
    # DIR/<parent's pid> names the session's folder, which is a temporary one: the keyring's socket path below it
    # must stay short.
    record="$base/$PPID"
    mkdir -p "$base"
    # The lock is held while a session is made; nothing started meanwhile may keep it open (hence 9>&-).
    exec 9>>"$base/lock"
    flock 9
    session=$(cat "$record" 2>/dev/null || true)
    bus_pid=$(cat "$session/bus.pid" 2>/dev/null || true)
    # A record left by an earlier parent of the same pid, whose bus has ended, is made again.
    if [ -z "$session" ] || [ ! -s "$session/address" ] || [ -z "$bus_pid" ] || ! kill -0 "$bus_pid" 2>/dev/null; then
        session=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-keyring.XXXXXX")
        bus_pid=""
        if ! make_session "$session" "$PPID" "$record" 9>&-; then
            echo "with-keyring.sh: no keyring session in $session; the daemons said:" >&2
            cat "$session/daemons.log" >&2 2>/dev/null || true
            [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
            rm -rf "$session"
            exit 1
        fi
        echo "$session" >"$record"
    fi
    exec 9>&-
    export XDG_DATA_HOME="$session/data" XDG_RUNTIME_DIR="$session/runtime"
    DBUS_SESSION_BUS_ADDRESS=$(cat "$session/address")
    export DBUS_SESSION_BUS_ADDRESS
    exec "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-keyring.XXXXXX")
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() { rm -rf "$work" 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$work/data" "$work/runtime"

export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"

status=0
dbus-run-session -- sh "$0" --in-session "$@" || status=$?
exit "$status"
