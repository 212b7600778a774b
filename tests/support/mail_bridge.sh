#!/usr/bin/env bash
# The test mail bridge: Dovecot's IMAP server and the SMTP peer of tests/peers/smtp_bridge.mjs on 127.0.0.1, with
# a private configuration, started once per test program as a ctest fixture and stopped by PID.
#
#   mail_bridge.sh start STATE_DIR NODE TESTS_DIR
#   mail_bridge.sh stop STATE_DIR
#
# start writes STATE_DIR/bridge.env (KEY=VALUE lines, read by tests/support/mail_bridge.h):
#   IMAP_TLS_PORT, IMAP_STARTTLS_PORT   Dovecot: TLS from the first byte, and STARTTLS
#   SMTP_TLS_PORT, SMTP_STARTTLS_PORT   the SMTP peer, the same two ways, offering SMTPUTF8
#   SMTP_ASCII_ONLY_PORT                the SMTP peer with TLS from the first byte, not offering SMTPUTF8
#   CERT                                the bridge's certificate (self-signed, naming IP 127.0.0.1), made here
#   USERS_DIR                           one file per user, "name:{PLAIN.BASE64}<password>"; tests add their own
#   HOMES_DIR                           the users' homes, each with its Maildir (mail_location = ~/Maildir)
#   RECORDS_DIR                         one JSON file per message the SMTP peer accepted
#   MAIL_UID, MAIL_GID                  the owner the mail processes run as (tests chown what they seed to it)
#   DOVECOT_PID, SMTP_PID, WORK_DIR
#
# Dovecot's system service is never touched. Run by a normal user, every Dovecot process runs as that user. Run as
# root (CI), the login processes run as "dovenull" and the internal ones as "dovecot" (both made by Debian's
# package), and the mail processes as "nobody": Dovecot refuses root for all of them.
set -euo pipefail

command=${1:-}
state=${2:-}
if [ -z "$command" ] || [ -z "$state" ]; then
  echo "usage: mail_bridge.sh start STATE_DIR NODE TESTS_DIR | stop STATE_DIR" >&2
  exit 2
fi

dovecot=/usr/sbin/dovecot
lda=/usr/lib/dovecot/dovecot-lda

# is_ours PID WORD: whether PID still runs a program whose command line holds WORD (a recorded PID may have been
# given to another process since).
is_ours() {
  [ -n "$1" ] && tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -q -- "$2"
}

# stop_pids PID WORD [PID WORD]...: TERM to each of ours at once, then KILL to any still there after five seconds.
stop_pids() {
  local pids=()
  while [ $# -ge 2 ]; do
    if is_ours "$1" "$2"; then
      kill -TERM "$1" 2>/dev/null && pids+=("$1")
    fi
    shift 2
  done
  for _ in $(seq 50); do
    local running=()
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && running+=("$pid")
    done
    [ "${#running[@]}" -eq 0 ] && return 0
    pids=("${running[@]}")
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

stop() {
  [ -f "$state/bridge.env" ] || return 0
  local DOVECOT_PID="" SMTP_PID="" WORK_DIR=""
  # shellcheck disable=SC1091
  . "$state/bridge.env"
  stop_pids "$SMTP_PID" smtp_bridge "$DOVECOT_PID" dovecot
  [ -z "$WORK_DIR" ] || rm -rf "$WORK_DIR"
  rm -f "$state/bridge.env"
}

# free_ports N: N loopback ports nobody listens on now.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
EOF
}

write_dovecot_config() {
  local imap_port=$1 imaps_port=$2
  cat >"$work/dovecot.conf" <<EOF
# The test bridge's own Dovecot; nothing here comes from /etc/dovecot.
instance_name = zelvo-test-bridge-$$
base_dir = $work/run
state_dir = $work/state
log_path = $work/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$work/cert.pem
ssl_key = <$work/key.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
# Tests try wrong passwords on purpose: no delay after a failure, and no penalty for the address they come
# from (the penalty socket is closed to everyone), so one case's failures never slow down the next.
auth_failure_delay = 0
default_login_user = $login_user
default_internal_user = $internal_user
default_internal_group = $internal_group
first_valid_uid = $mail_uid
first_valid_gid = $mail_gid
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = username_format=%n $work/users/%n
}
userdb {
  driver = static
  args = uid=$mail_uid gid=$mail_gid home=$work/homes/%n
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $imap_port
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps_port
    ssl = yes
  }
}
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
}

# What start has made so far, undone when it fails on the way (an EXIT trap while start runs).
work=""
dovecot_pid=""
smtp_pid=""
abandon_start() {
  local status=$?
  [ "$status" -ne 0 ] || return 0
  echo "mail_bridge: the bridge did not start" >&2
  if [ -n "$work" ]; then
    for log in openssl.log dovecot-start.log dovecot.log smtp.log; do
      [ -s "$work/$log" ] && { echo "--- $log" >&2; cat "$work/$log" >&2; }
    done
  fi
  stop_pids "$smtp_pid" smtp_bridge "$dovecot_pid" dovecot
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}

start() {
  local node=$1 tests=$2
  stop
  mkdir -p "$state"
  trap abandon_start EXIT
  work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-mail-bridge.XXXXXX")
  # Dovecot's own users must reach the run folder; the Maildirs stay private to the mail user.
  chmod 755 "$work"
  mkdir -p "$work/run" "$work/state" "$work/users" "$work/homes" "$work/records"

  if [ "$(id -u)" -eq 0 ]; then
    login_user=dovenull
    internal_user=dovecot
    internal_group=dovecot
    mail_uid=$(id -u nobody)
    mail_gid=$(getent group nogroup | cut -d: -f3)
  else
    login_user=$(id -un)
    internal_user=$login_user
    internal_group=$(id -gn)
    mail_uid=$(id -u)
    mail_gid=$(id -g)
  fi
  chown "$mail_uid:$mail_gid" "$work/homes"
  chmod 700 "$work/homes"
  # The user files are read by the auth process (as the internal user) and by the SMTP peer.
  chmod 755 "$work/users"

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Zelvo test mail bridge" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log"

  # The ports are picked first and bound by Dovecot later: another program may take one in between, so try again.
  # Dovecot binds its listeners before it returns (a taken port fails the start).
  local imap_port imaps_port
  for attempt in 1 2 3 4 5; do
    read -r imap_port imaps_port < <(free_ports 2)
    write_dovecot_config "$imap_port" "$imaps_port"
    "$dovecot" -c "$work/dovecot.conf" 2>>"$work/dovecot-start.log" && break
    [ "$attempt" -lt 5 ] || exit 1
  done
  # The master writes its PID file once it has gone to the background.
  for _ in $(seq 100); do
    [ -s "$work/run/master.pid" ] && break
    sleep 0.05
  done
  dovecot_pid=$(cat "$work/run/master.pid")

  mkfifo "$work/smtp-ready"
  (cd "$tests" && exec "$node" peers/smtp_bridge.mjs --cert "$work/cert.pem" --key "$work/key.pem" \
    --users "$work/users" --records "$work/records" --lda "$lda" --lda-config "$work/dovecot.conf" \
    --ready "$work/smtp-ready" </dev/null >"$work/smtp.log" 2>&1) &
  smtp_pid=$!
  # Its ports arrive as one line on the FIFO (held open here, so a peer that dies early does not leave the read
  # waiting for a writer).
  local ready="" smtp_tls smtp_start_tls smtp_ascii_only
  exec 3<>"$work/smtp-ready"
  for _ in $(seq 30); do
    read -r -t 1 -u 3 ready && break
    kill -0 "$smtp_pid" 2>/dev/null || exit 1
  done
  exec 3<&-
  smtp_tls=$(sed -E 's/.*"tls":([0-9]+).*/\1/' <<<"$ready")
  smtp_start_tls=$(sed -E 's/.*"start_tls":([0-9]+).*/\1/' <<<"$ready")
  smtp_ascii_only=$(sed -E 's/.*"ascii_only":([0-9]+).*/\1/' <<<"$ready")
  [[ "$smtp_tls" =~ ^[0-9]+$ && "$smtp_start_tls" =~ ^[0-9]+$ && "$smtp_ascii_only" =~ ^[0-9]+$ ]] || exit 1

  cat >"$state/bridge.env.tmp" <<EOF
IMAP_TLS_PORT=$imaps_port
IMAP_STARTTLS_PORT=$imap_port
SMTP_TLS_PORT=$smtp_tls
SMTP_STARTTLS_PORT=$smtp_start_tls
SMTP_ASCII_ONLY_PORT=$smtp_ascii_only
CERT=$work/cert.pem
USERS_DIR=$work/users
HOMES_DIR=$work/homes
RECORDS_DIR=$work/records
MAIL_UID=$mail_uid
MAIL_GID=$mail_gid
DOVECOT_PID=$dovecot_pid
SMTP_PID=$smtp_pid
WORK_DIR=$work
EOF
  mv "$state/bridge.env.tmp" "$state/bridge.env"
  trap - EXIT
  echo "mail bridge: IMAP $imaps_port (TLS) $imap_port (STARTTLS), SMTP $smtp_tls (TLS) $smtp_start_tls (STARTTLS) $smtp_ascii_only (TLS, no SMTPUTF8)"
}

case "$command" in
  start) start "${3:?node}" "${4:?tests dir}" ;;
  stop) stop ;;
  *)
    echo "usage: mail_bridge.sh start STATE_DIR NODE TESTS_DIR | stop STATE_DIR" >&2
    exit 2
    ;;
esac
