#!/bin/sh
# with-keyring.sh PROGRAM [ARGUMENT...]
#
# Runs PROGRAM in a D-Bus session of its own whose Secret Service is a new GNOME keyring, made and unlocked
# without any prompt in a temporary folder that is removed afterwards. The tests of the data protection layer
# and of the secret store run under it (tests/CMakeLists.txt sets it as their launcher, so ctest runs every
# one of their cases this way, each in a keyring of its own).
#
# How the keyring is made: gnome-keyring-daemon --unlock reads a password on standard input and, when no
# "login" collection exists yet, creates it with that password, unlocked, as the default collection. The
# password must not be empty: with an empty one the daemon asks its graphical prompter for a password instead,
# which fails without a display and leaves no default collection. So a fixed throwaway password is piped in;
# the keyring file lives in $XDG_DATA_HOME/keyrings below the temporary folder and nothing else can read it.
# The script then waits until the daemon owns the name org.freedesktop.secrets (a call made earlier would
# start a second daemon through D-Bus activation) and checks that the default collection is "login".
# DISPLAY and WAYLAND_DISPLAY are cleared so that no prompt can ever appear on a developer's screen.
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-keyring.XXXXXX")
cleanup() { rm -rf "$work" 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$work/data" "$work/runtime"

export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

status=0
dbus-run-session -- sh -c '
    set -eu
    printf "%s" "zelvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 30 org.freedesktop.secrets
    collection=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default)
    case "$collection" in
        */collection/login) ;;
        *) echo "with-keyring.sh: the keyring has no default collection (got: $collection)" >&2; exit 1 ;;
    esac
    exec "$@"
' with-keyring "$@" || status=$?
exit "$status"
