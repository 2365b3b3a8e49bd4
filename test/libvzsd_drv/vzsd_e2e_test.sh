#!/usr/bin/env bash
# End-to-end checks of the remote disk driver through the vzdd binary against the test
# server program, all servers on free loopback ports started here and stopped at the end:
#   - files copied to vzp:// and back are identical (cmp), status=md5 matches md5sum,
#     with several block and piece sizes and both transport codecs;
#   - incompressible data read from vzp:// into a vzz image (packed blocks passed through)
#     at bs=1M and bs=7k reads back identical;
#   - logins: plain (protocol 1) and handshake (protocol 2), a wrong password refused,
#     the password never in the log;
#   - a saved session of vz_client.ini ("///name/path");
#   - vzps:// through socat as the TLS end (certificate made here with openssl), checked
#     against the trust store and refused without it;
#   - through tinyproxy (HTTP CONNECT) and microsocks (SOCKS5), skipped when missing.
# Usage: vzsd_e2e_test.sh <path of vzdd> <path of vzsd_test_srv>
set -u
VZDD=$1
SRV=$2
. "$(dirname "$0")/../e2e_lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy VZ_TLS_CA
unset VZ_PROXY_FILE
export VZ_SH_DBG=1  # the debug log on standard error, searched for secrets below

# start_srv <name> [options]: a test server on its own root; port in $T/<name>.port
start_srv() {
    local name=$1
    shift
    mkdir -p "$T/$name.root"
    "$SRV" --root "$T/$name.root" "$@" >"$T/$name.port" 2>"$T/$name.log" &
    PIDS+=($!)
    wait_file "$T/$name.port" || { echo "server $name did not start: $(cat "$T/$name.log")"; exit 1; }
}
port_of() { head -n1 "$T/$1.port"; }

head -c 5242880 /dev/urandom >"$T/in.bin"
head -c 4321 /dev/urandom >>"$T/in.bin"
SUM=$(md5sum <"$T/in.bin" | cut -d' ' -f1)

# round_trip <label> <url> <ops>: in.bin to the URL and back; identical, and the md5 line
# of the copy back is md5sum's.
round_trip() {
    local label=$1 url=$2 ops=$3
    rm -f "$T/back.bin"
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in.bin" of="$url" $ops >"$T/up.out" 2>"$T/up.err" ||
        { fail "$label: upload exit $?: $(grep -i error "$T/up.err" | tail -3)"; return; }
    # shellcheck disable=SC2086
    "$VZDD" if="$url" of="$T/back.bin" $ops status=md5 >"$T/down.out" 2>"$T/down.err" ||
        { fail "$label: download exit $?: $(grep -i error "$T/down.err" | tail -3)"; return; }
    cmp -s "$T/in.bin" "$T/back.bin" || fail "$label: the copy back differs"
    grep -qi "md5: *$SUM" "$T/down.out" "$T/down.err" ||
        fail "$label: md5 line is not $SUM: $(grep -i md5 "$T/down.out" "$T/down.err")"
}

# ---- plain connections --------------------------------------------------------------
start_srv open --open-access
P=$(port_of open)
round_trip "default" "vzp://127.0.0.1:$P/a.img" "bs=1M"
round_trip "odd block size" "vzp://127.0.0.1:$P/b.img" "bs=7k"
round_trip "small pieces" "vzp://127.0.0.1:$P/c.img?mblock-size=100k" "bs=1M"
round_trip "codec none" "vzp://127.0.0.1:$P/d.img?pack=none" "bs=256k"
cmp -s "$T/in.bin" "$T/open.root/a.img" || fail "the server's file differs from the input"
if "$VZDD" if="vzp://127.0.0.1:$P/missing.img" of="$T/x.bin" retry_open=0 >"$T/m.out" 2>"$T/m.err"; then
    fail "a missing remote file was copied"
fi

# ---- a close the server refuses ------------------------------------------------------------
# The server's answer to the close is the end of a remote output: a refusal fails the run
# (exit 1, never retried) with the server's reason, for a reader only a line.
start_srv badclose --open-access --fail-close
BC="vzp://127.0.0.1:$(port_of badclose)"
"$VZDD" if="$T/in.bin" of="$BC/out.img" bs=1M >"$T/bc.out" 2>"$T/bc.err"
rc=$?
[ $rc -eq 1 ] || fail "refused close of an output: exit $rc, not 1"
grep -q "close file $BC/out.img error: close failed on the server: Input/output error" "$T/bc.err" ||
    fail "refused close of an output: no reason: $(grep -i 'close' "$T/bc.err" | tail -2)"
"$VZDD" if="$BC/out.img" of="$T/bc.back" bs=1M >"$T/bc.out" 2>"$T/bc.err" ||
    fail "refused close of an input: exit $?: $(grep -i error "$T/bc.err" | tail -2)"
grep -q "close file $BC/out.img error: close failed on the server" "$T/bc.err" ||
    fail "refused close of an input: not said: $(grep -i 'close' "$T/bc.err" | tail -2)"
cmp -s "$T/in.bin" "$T/bc.back" || fail "refused close: the data read back differ"

# ---- packed blocks straight into a vzz image ----------------------------------------------
# A vzz output takes the remote blocks packed as they come: each read names the plain
# block length and, apart from it, the room of the engine's buffer, so packed data of
# incompressible blocks (longer than the block) still fits and nothing passes the room.
head -c 8388608 /dev/urandom >"$T/open.root/rnd.img"
head -c 4321 /dev/urandom >>"$T/open.root/rnd.img"
for bs in 1M 7k; do
    rm -f "$T/r.vzz" "$T/r.vzz_off" "$T/r.back"
    if ! "$VZDD" if="vzp://127.0.0.1:$P/rnd.img" of="$T/r.vzz" bs=$bs >"$T/z.out" 2>"$T/z.err"; then
        fail "vzz from vzp:// bs=$bs: exit $?: $(tail -3 "$T/z.err")"
        continue
    fi
    "$VZDD" if="$T/r.vzz" of="$T/r.back" >"$T/zb.out" 2>"$T/zb.err" ||
        { fail "vzz from vzp:// bs=$bs: read back exit $?: $(tail -3 "$T/zb.err")"; continue; }
    cmp -s "$T/open.root/rnd.img" "$T/r.back" || fail "vzz from vzp:// bs=$bs: the image reads back different"
done

# ---- logins ---------------------------------------------------------------------------
for proto in 1 2; do
    VZSD_TEST_PASSWORD='Pw-e2e-77' start_srv "login$proto" --user alice --proto "$proto"
    LP=$(port_of "login$proto")
    round_trip "login protocol $proto" "vzp://alice:Pw-e2e-77@127.0.0.1:$LP/l.img" "bs=1M"
    grep -q 'Pw-e2e-77' "$T/up.err" "$T/down.err" && fail "login $proto: the password is in the log"
    if "$VZDD" if="vzp://alice:wrong@127.0.0.1:$LP/l.img" of="$T/x.bin" retry_open=0 \
        >"$T/w.out" 2>"$T/w.err"; then
        fail "login $proto: a wrong password was accepted"
    fi
done

# ---- a saved session ---------------------------------------------------------------------
mkdir -p "$T/conf"
cat >"$T/conf/vz_client.ini" <<EOF
[session/lab]
prot=vzp
ip=127.0.0.1
port=$(port_of login2)
user=alice
pwd=Pw-e2e-77
EOF
chmod 600 "$T/conf/vz_client.ini"
VZ_ENV_CONF_DIR="$T/conf" round_trip "saved session" "///lab/session.img" "bs=1M"
grep -q 'Pw-e2e-77' "$T/up.err" "$T/down.err" && fail "saved session: the password is in the log"
cmp -s "$T/in.bin" "$T/login2.root/session.img" || fail "saved session: the server's file differs"

# ---- TLS through socat ------------------------------------------------------------------
if command -v socat >/dev/null && command -v openssl >/dev/null; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/key.pem" -out "$T/cert.pem" -days 2 \
        -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" >/dev/null 2>&1
    cat "$T/key.pem" "$T/cert.pem" >"$T/srv.pem"
    TP=$(free_port)
    socat "OPENSSL-LISTEN:$TP,bind=127.0.0.1,reuseaddr,fork,cert=$T/srv.pem,verify=0" \
        "TCP:127.0.0.1:$P" 2>"$T/socat.log" &
    PIDS+=($!)
    wait_port "$TP" || fail "socat did not start"
    VZ_TLS_CA="$T/cert.pem" round_trip "vzps" "vzps://localhost:$TP/t.img?connect_timeout=5" "bs=1M"
    # The copy thread's stack is 256 KiB by default; the deepest path (a TLS handshake
    # under the open) keeps a quarter of it free.
    VZ_THREAD_STACK_SIZE=192K VZ_TLS_CA="$T/cert.pem" round_trip "vzps on 192 KiB stacks" \
        "vzps://localhost:$TP/t2.img?connect_timeout=5" "bs=1M"
    if VZ_TLS_CA=/nonexistent-ca.pem "$VZDD" if="vzps://localhost:$TP/t.img" of="$T/x.bin" \
        retry_open=0 >"$T/x.out" 2>"$T/x.err"; then
        fail "vzps without the server's certificate in the trust store was accepted"
    fi
else
    skip "socat or openssl missing: no TLS case"
fi

# ---- proxies ------------------------------------------------------------------------------
if command -v tinyproxy >/dev/null; then
    start_tinyproxy "$P" || fail "tinyproxy did not start"
    PURL=$(printf 'http://127.0.0.1:%s' "$XP" | base64 -w0)
    round_trip "tinyproxy" "vzp://127.0.0.1:$P/h.img?proxy_url=$PURL" "bs=1M"
    grep -q "CONNECT" "$T/tinyproxy.log" || fail "tinyproxy saw no CONNECT"
else
    skip "tinyproxy missing"
fi
if command -v microsocks >/dev/null; then
    start_microsocks || fail "microsocks did not start"
    SURL=$(printf 'socks5://127.0.0.1:%s' "$SP" | base64 -w0)
    round_trip "microsocks" "vzp://127.0.0.1:$P/s.img?proxy_url=$SURL" "bs=1M"
else
    skip "microsocks missing"
fi

[ $fails -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "all remote disk checks passed"
