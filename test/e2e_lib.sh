# Shared pieces of the end-to-end scripts: sourced, never run.
# Gives $T (a scratch folder), PIDS (the servers started) and LOOP (a loop device set
# up), all stopped, detached and removed at exit; fail/skip and $fails; the helpers below.
T=$(mktemp -d)
PIDS=()
LOOP=""
e2e_cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
    rm -rf "$T"
}
trap e2e_cleanup EXIT
fails=0
fail() {
    echo "FAIL: $*"
    fails=$((fails + 1))
}
skip() { echo "SKIP: $*"; }

# pieces <size> <file>: writes the file to standard output in pieces of that size, each
# its own write, as a network pipe delivers it.
pieces() {
    python3 -c '
import os, sys
n, d = int(sys.argv[1]), open(sys.argv[2], "rb").read()
for at in range(0, len(d), n):
    os.write(1, d[at:at + n])
' "$@"
}
wait_file() {  # wait_file <file>: up to 10 s for a server to write its port
    for _ in $(seq 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
wait_port() {  # wait_port <port>: up to 10 s for a listener
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null &&
            return 0
        sleep 0.1
    done
    return 1
}
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# start_tinyproxy <port it may CONNECT to>...: an HTTP proxy on a free port ($XP), logging
# connections to $T/tinyproxy.log; 1 when it did not start.
start_tinyproxy() {
    XP=$(free_port)
    cat >"$T/tinyproxy.conf" <<EOF
Port $XP
Listen 127.0.0.1
Timeout 30
LogFile "$T/tinyproxy.log"
LogLevel Connect
MaxClients 10
Allow 127.0.0.1
EOF
    for p in "$@"; do echo "ConnectPort $p" >>"$T/tinyproxy.conf"; done
    tinyproxy -d -c "$T/tinyproxy.conf" >"$T/tinyproxy.out" 2>&1 &
    PIDS+=($!)
    wait_port "$XP"
}
# start_microsocks: a SOCKS5 proxy on a free port ($SP), logging each connection it makes
# to $T/socks.log; 1 when it did not start.
start_microsocks() {
    SP=$(free_port)
    microsocks -i 127.0.0.1 -p "$SP" >"$T/socks.log" 2>&1 &
    PIDS+=($!)
    wait_port "$SP"
}
