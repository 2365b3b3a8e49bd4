#!/usr/bin/env bash
# End-to-end checks of the URL driver through the vzdd binary against local servers on
# free loopback ports, all started here and stopped at the end:
#   - a scripted python3 server (range_server.py) over HTTP and HTTPS (certificates made
#     here with openssl): ranged copies for several bs/skip/count against GNU dd and
#     md5sum, the query kept, credentials and cookie sent but never logged, files
#     without a length, empty files, a server that fails after some requests, a wrong
#     Content-Range, redirects (never from https to http), trust store and host name;
#   - python3 -m http.server, which ignores Range: a ranged read must fail clearly;
#   - pyftpdlib for FTP (skipped when missing): ranged copies, credentials, the query
#     stripped;
#   - tinyproxy as an HTTP proxy, also tunnelling HTTPS, and microsocks as a SOCKS5 proxy
#     (each skipped when missing).
# Usage: curl_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
# No proxy from the environment unless a case asks for one.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy
unset VZ_TLS_CA VZ_SSH_KNOWN_HOSTS
# The debug log on standard error, so that the cases can look for secrets in it.
export VZ_SH_DBG=1

mkdir -p "$T/root/sub"
head -c 3145728 /dev/urandom >"$T/root/disk.img"
head -c 12345 /dev/urandom >>"$T/root/disk.img"
head -c 777 /dev/urandom >"$T/root/small.bin"
: >"$T/root/empty.bin"
SUM=$(md5sum <"$T/root/disk.img" | cut -d' ' -f1)

start_range_server() {  # <name> [cert key]: port in $T/<name>.port
    python3 "$HERE/range_server.py" "$T/root" "$T/$1.port" "$T/$1.log" "${@:2}" \
        >"$T/$1.out" 2>&1 &
    PIDS+=($!)
    wait_file "$T/$1.port" || { echo "server $1 did not start: $(cat "$T/$1.out")"; exit 1; }
}

# copy_check <label> <url> <ops>: the copy's md5 equals GNU dd's of the served file.
copy_check() {
    local label=$1 url=$2 ops=$3
    rm -f "$T/out"
    # shellcheck disable=SC2086
    "$VZDD" if="$url" of="$T/out" $ops >"$T/vz.out" 2>"$T/vz.err"
    local rc=$?
    # shellcheck disable=SC2086
    dd if="$T/root/disk.img" $ops 2>/dev/null | md5sum | cut -d' ' -f1 >"$T/want"
    [ $rc -eq 0 ] || { fail "$label [$ops] exit $rc: $(grep -v '^[0-9]' "$T/vz.err" | tail -3)"; return; }
    [ "$(md5sum <"$T/out" | cut -d' ' -f1)" = "$(cat "$T/want")" ] || fail "$label [$ops] md5 differs"
}
# copy_fails <label> <url> <message part> [exit]: the copy fails and says why (with that exit
# status, when given).
copy_fails() {
    rm -f "$T/out"
    "$VZDD" if="$2" of="$T/out" bs=1M retry_open=0 >"$T/vz.out" 2>"$T/vz.err"
    local rc=$?
    [ $rc -ne 0 ] || fail "$1: succeeded"
    [ -z "${4:-}" ] || [ $rc -eq "$4" ] || fail "$1: exit $rc, not $4"
    grep -qF -- "$3" "$T/vz.err" || fail "$1: no [$3] in: $(grep -iv '^\S*|' "$T/vz.err" | tail -3) $(grep -i "error" "$T/vz.err" | tail -2)"
}

OPS_TABLE='bs=1M
bs=2M
bs=512 count=300 skip=17
bs=4096 skip=700
bs=65536 count=10 skip=3
bs=100000
bs=8M'

# ---- HTTP against the scripted server --------------------------------------------------
start_range_server http
HP=$(cat "$T/http.port")
H="http://127.0.0.1:$HP"
while IFS= read -r ops; do
    copy_check http "$H/disk.img" "$ops"
done <<<"$OPS_TABLE"
copy_check "http whole file at once" "$H/disk.img" "bs=4M"

# The query travels for HTTP, without the device options.
: >"$T/http.log"
copy_check "http query" "$H/disk.img?a=1&b=two&read_timeout=20" "bs=1M"
grep -q '^GET /disk.img?a=1&b=two ' "$T/http.log" || fail "http query not kept: $(head -2 "$T/http.log")"
grep -q 'read_timeout' "$T/http.log" && fail "device option sent to the server"

# Credentials and cookie reach the server, never the log.
: >"$T/http.log"
copy_check "http credentials" "http://alice:s3cretPW@127.0.0.1:$HP/disk.img?cookie=k%3DTOPcookie&debug=1" "bs=1M"
grep -q "auth=Basic $(printf 'alice:s3cretPW' | base64)" "$T/http.log" || fail "url credentials not sent"
grep -q "cookie=k=TOPcookie" "$T/http.log" || fail "cookie not sent"
grep -q "Authorization" "$T/vz.err" || fail "debug=1 shows no request headers"
grep -qE "s3cretPW|TOPcookie|$(printf 'alice:s3cretPW' | base64)" "$T/vz.err" && fail "a secret reached the log"
: >"$T/http.log"
copy_check "http query credentials" "http://alice:old@127.0.0.1:$HP/disk.img?username=bob&password=pw2" "bs=1M"
grep -q "auth=Basic $(printf 'bob:pw2' | base64)" "$T/http.log" || fail "query credentials do not replace the url's"
grep -q "pw2" "$T/vz.err" && fail "query password reached the log"

# Failures that must be clear.
copy_fails "chunked without length" "$H/chunked/disk.img" "Unknown file size or zero-length file"
copy_fails "empty file" "$H/empty.bin" "Unknown file size or zero-length file"
# A missing file is exit 1, as the exit-status table says, at the open as on a later read.
copy_fails "missing file" "$H/nothing.img" "404" 1
copy_fails "ignored range" "$H/ignore/disk.img" "ignored the range request"
copy_fails "wrong content-range" "$H/badrange/disk.img" "wrong range: the server answered [bytes 1-"
copy_fails "failure after 2 requests" "$H/fail/2/disk.img" "500"

# A final answer to a ranged read after the open ends the run at once (well within the
# default minute of retries) with exit 1 and its reason; what was written before is the
# source's own.
read_refused() {  # read_refused <label> <url> <reason>
    rm -f "$T/out"
    local t0 ms rc
    t0=$(date +%s%N)
    "$VZDD" if="$2" of="$T/out" bs=1M >"$T/vz.out" 2>"$T/vz.err"
    rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ $rc -eq 1 ] || fail "$1: exit $rc, not 1"
    [ $ms -lt 2000 ] || fail "$1: took $ms ms (retried?)"
    grep -qF -- "$3" "$T/vz.err" || fail "$1: no [$3] in: $(grep -i 'error' "$T/vz.err" | tail -2)"
    if [ -e "$T/out" ]; then
        local n
        n=$(stat -c %s "$T/out")
        [ "$n" -gt 0 ] || fail "$1: nothing written before the refusal"
        cmp -s -n "$n" "$T/out" "$T/root/disk.img" || fail "$1: the $n bytes written are not the source's"
    fi
}
# An expired signed URL, a file removed during the copy: the third read is refused.
read_refused "403 on a read" "$H/status/403/2/disk.img" "returned error: 403"
read_refused "404 on a read" "$H/status/404/2/disk.img" "returned error: 404"
read_refused "410 on a read" "$H/status/410/2/disk.img" "returned error: 410"
# A server that says "later" is retried: the input is opened again (a second HEAD).
: >"$T/http.log"
"$VZDD" if="$H/status/503/2/disk.img" of="$T/out" bs=1M retry_open=0 retry_delay_seconds=1 \
    >"$T/vz.out" 2>"$T/vz.err"
rc=$?
[ $rc -eq 3 ] || fail "503 on a read: exit $rc, not 3 (an input error after the retries)"
[ "$(grep -c '^HEAD ' "$T/http.log")" -ge 2 ] || fail "503 on a read: not retried: $(cat "$T/http.log")"
"$VZDD" if="$T/root/small.bin" of="$H/w.img" >"$T/vz.out" 2>"$T/vz.err" &&
    fail "write to an http url succeeded"
grep -q "Only read-only operations are supported" "$T/vz.err" || fail "write refusal not said"

# Redirects between clear URLs are followed, once: the size query follows them and the
# reads go straight to where they led.
: >"$T/http.log"
copy_check "http redirect" "$H/redirect/http|127.0.0.1:$HP/disk.img" "bs=1M"
[ "$(grep -c '/redirect/' "$T/http.log")" = 1 ] || fail "redirect followed more than once: $(head -3 "$T/http.log")"

# ---- hostile servers -------------------------------------------------------------------
# A second server B holds other bytes under the same name. Each hostile reply is refused
# with its reason and exit 1 (a reply error ends the run at once), and what was written
# before is the source's own: never a foreign or a missing byte with exit 0.
mkdir -p "$T/root2"
head -c 6295777 /dev/urandom >"$T/root/big.img"
head -c 6295777 /dev/urandom >"$T/root2/big.img"
python3 "$HERE/range_server.py" "$T/root2" "$T/b.port" "$T/b.log" >"$T/b.out" 2>&1 &
PIDS+=($!)
wait_file "$T/b.port" || { echo "server b did not start: $(cat "$T/b.out")"; exit 1; }
BP=$(cat "$T/b.port")
B="http://127.0.0.1:$BP"
hostile() {  # hostile <label> <path on A> <reason>
    rm -f "$T/out"
    "$VZDD" if="$H$2" of="$T/out" bs=1M >"$T/vz.out" 2>"$T/vz.err"
    local rc=$?
    [ $rc -eq 1 ] || fail "$1: exit $rc, not 1"
    grep -qF -- "$3" "$T/vz.err" || fail "$1: no [$3] in: $(grep -i 'error' "$T/vz.err" | tail -2)"
    grep -q "pw5ecret@" "$T/vz.err" && fail "$1: a password reached the output"
    if [ -e "$T/out" ]; then
        local n
        n=$(stat -c %s "$T/out")
        cmp -s -n "$n" "$T/out" "$T/root/big.img" || fail "$1: the $n bytes written are not the source's"
    fi
}
hostile "one range redirected elsewhere" "/redirone/5242880/http|127.0.0.1:$BP/big.img" \
    "for bytes 5242880-6291455: a redirect (status 302) to [$B/big.img]"
hostile "redirect target with a password" "/redirone/0/http|eve:pw5ecret!127.0.0.1:$BP/big.img" \
    "a redirect (status 302) to [http://eve:_@127.0.0.1:$BP/big.img]"
hostile "HEAD understates the size" "/shorthead/big.img" \
    "the source changed or lied about its size: 5247201 bytes found at open, the reply names [bytes 0-1048575/6295777]"
hostile "206 with 100 extra bytes" "/extra/big.img" \
    "extra bytes: asked 1048576, the reply carries 1048676"
hostile "206 with a wrong range" "/badrange/big.img" \
    "wrong range: the server answered [bytes 1-1048575/6295777]"
hostile "206 whose total differs from HEAD" "/wrongtotal/big.img" \
    "wrong total: the source changed or lied about its size: 6295777 bytes found at open, the reply names [bytes 0-1048575/6296289]"

# The good cases of the same pair: a redirect at open to B is followed and the copy is
# B's file, every read at B; A alone copies byte-exact.
: >"$T/http.log"
: >"$T/b.log"
rm -f "$T/out"
"$VZDD" if="$H/redirect/http|127.0.0.1:$BP/big.img" of="$T/out" bs=1M >"$T/vz.out" 2>"$T/vz.err" ||
    fail "redirect at open: exit $?: $(grep -i error "$T/vz.err" | tail -2)"
cmp -s "$T/out" "$T/root2/big.img" || fail "redirect at open: the copy is not the target's file"
[ "$(grep -c . "$T/http.log")" = 1 ] || fail "redirect at open: A saw more than the size query: $(cat "$T/http.log")"
[ "$(grep -c '^GET /big.img' "$T/b.log")" = 7 ] || fail "redirect at open: the reads did not all go to B: $(cat "$T/b.log")"
rm -f "$T/out"
"$VZDD" if="$H/big.img" of="$T/out" bs=1M >"$T/vz.out" 2>"$T/vz.err" || fail "big.img: exit $?"
cmp -s "$T/out" "$T/root/big.img" || fail "big.img: the copy differs"
rm -f "$T/root/big.img" "$T/root2/big.img" "$T/out"

# A short file at the end: the read is cut to the size.
rm -f "$T/out"
"$VZDD" if="$H/small.bin" of="$T/out" bs=4096 2>"$T/vz.err" || fail "small file: $(tail -2 "$T/vz.err")"
cmp -s "$T/out" "$T/root/small.bin" || fail "small file differs"

# ---- python3 -m http.server ignores Range ------------------------------------------------
PP=$(free_port)
(cd "$T/root" && exec python3 -m http.server --bind 127.0.0.1 "$PP") >"$T/pyhttp.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PP/" && break
    sleep 0.1
done
copy_fails "server without ranges" "http://127.0.0.1:$PP/disk.img" "ignored the range request"
copy_check "server without ranges, one whole read" "http://127.0.0.1:$PP/disk.img" "bs=4M"

# ---- HTTPS --------------------------------------------------------------------------------
if command -v openssl >/dev/null; then
    cert() {  # cert <name> <subjectAltName>
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vz test" \
            -addext "subjectAltName=$2" -keyout "$T/$1.key" -out "$T/$1.pem" 2>/dev/null
    }
    cert good "IP:127.0.0.1,DNS:localhost"
    cert other "DNS:other.example"
    start_range_server https "$T/good.pem" "$T/good.key"
    start_range_server wrongname "$T/other.pem" "$T/other.key"
    S="https://127.0.0.1:$(cat "$T/https.port")"
    W="https://127.0.0.1:$(cat "$T/wrongname.port")"
    export VZ_TLS_CA="$T/good.pem"
    copy_check https "$S/disk.img" "bs=1M"
    copy_check https "$S/disk.img" "bs=512 count=100 skip=3"
    mkdir -p "$T/cadir" && cp "$T/good.pem" "$T/cadir/" && openssl rehash "$T/cadir" 2>/dev/null &&
        VZ_TLS_CA="$T/cadir" copy_check "https ca folder" "$S/disk.img" "bs=2M"
    VZ_TLS_CA="$T/other.pem" copy_fails "https name mismatch" "$W/disk.img" "SSL"
    unset VZ_TLS_CA
    copy_fails "https unknown issuer" "$S/disk.img" "SSL"
    # A peer that stops being trusted after the open: the size query and the first two
    # reads meet the trusted certificate, the third a self-signed one with the same name.
    cert self "IP:127.0.0.1,DNS:localhost"
    start_range_server switch "$T/good.pem" "$T/good.key" "$T/self.pem" "$T/self.key" 3
    VZ_TLS_CA="$T/good.pem" read_refused "untrusted certificate on a read" \
        "https://127.0.0.1:$(cat "$T/switch.port")/disk.img" "SSL certificate problem"
    export VZ_TLS_CA="$T/good.pem"
    copy_fails "https to http redirect" "$S/redirect/http|127.0.0.1:$HP/disk.img" "Protocol"
    copy_check "https to https redirect" "$S/redirect/https|127.0.0.1:$(cat "$T/https.port")/disk.img" "bs=1M"
    unset VZ_TLS_CA
else
    skip "openssl missing: no https cases"
fi

# ---- sftp and scp need a known-hosts file ------------------------------------------------
copy_fails "sftp without known hosts" "sftp://127.0.0.1:1/x.img" "VZ_SSH_KNOWN_HOSTS"
copy_fails "scp without known hosts" "scp://127.0.0.1:1/x.img" "VZ_SSH_KNOWN_HOSTS"

# ---- FTP ------------------------------------------------------------------------------------
FTPPY=""
for py in python3 /usr/bin/python3; do
    "$py" -c 'import pyftpdlib' 2>/dev/null && { FTPPY=$py; break; }
done
if [ -n "$FTPPY" ]; then
    cat >"$T/ftpd.py" <<'EOF'
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, port_file = sys.argv[1], sys.argv[2]
auth = DummyAuthorizer()
auth.add_user("carol", "ftpPW9", root, perm="elr")
auth.add_anonymous(root)
FTPHandler.authorizer = auth
FTPHandler.passive_ports = None
srv = FTPServer(("127.0.0.1", 0), FTPHandler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(srv.address[1]))
os.rename(port_file + ".tmp", port_file)
srv.serve_forever()
EOF
    "$FTPPY" "$T/ftpd.py" "$T/root" "$T/ftp.port" >"$T/ftp.out" 2>&1 &
    PIDS+=($!)
    if wait_file "$T/ftp.port"; then
        F="ftp://127.0.0.1:$(cat "$T/ftp.port")"
        while IFS= read -r ops; do
            copy_check ftp "$F/disk.img" "$ops"
        done <<<"$OPS_TABLE"
        copy_check "ftp query stripped" "$F/disk.img?a=1" "bs=1M"
        copy_check "ftp credentials" "ftp://carol:ftpPW9@127.0.0.1:$(cat "$T/ftp.port")/disk.img?debug=1" "bs=1M"
        grep -q "ftpPW9" "$T/vz.err" && fail "ftp password reached the log"
        grep -q "PASS _" "$T/vz.err" || fail "debug=1 shows no hidden PASS"
        copy_fails "ftp wrong password" "ftp://carol:bad@127.0.0.1:$(cat "$T/ftp.port")/disk.img" "Login denied"
        copy_fails "ftp empty file" "$F/empty.bin" "Unknown file size or zero-length file"
    else
        fail "ftp server did not start: $(cat "$T/ftp.out")"
    fi
else
    skip "pyftpdlib missing: no ftp cases"
fi

# ---- HTTP proxy -------------------------------------------------------------------------------
if command -v tinyproxy >/dev/null; then
    HSP=""
    [ -s "$T/https.port" ] && HSP=$(cat "$T/https.port")
    start_tinyproxy "$HP" $HSP || fail "tinyproxy did not start"
    PURL=$(printf 'http://127.0.0.1:%s' "$XP" | base64 -w0)
    copy_check "http through proxy" "$H/disk.img?proxy_url=$PURL" "bs=1M"
    grep -q "disk.img" "$T/tinyproxy.log" || fail "the proxy saw no request"
    http_proxy="http://127.0.0.1:$XP" copy_check "http_proxy variable" "$H/disk.img" "bs=1M count=1"
    if [ -n "$HSP" ]; then
        # HTTPS through the proxy: a CONNECT tunnel, the server still checked end to end.
        VZ_TLS_CA="$T/good.pem" copy_check "https through proxy" "$S/disk.img?proxy_url=$PURL" "bs=1M"
        grep -q "CONNECT.*:$HSP" "$T/tinyproxy.log" || fail "the proxy saw no CONNECT"
        VZ_TLS_CA="$T/other.pem" copy_fails "https through proxy, unknown issuer" \
            "$S/disk.img?proxy_url=$PURL" "SSL"
    fi
else
    skip "tinyproxy missing: no proxy cases"
fi

# ---- SOCKS5 proxy -----------------------------------------------------------------------------
if command -v microsocks >/dev/null; then
    start_microsocks || fail "microsocks did not start"
    SURL=$(printf 'socks5://127.0.0.1:%s' "$SP" | base64 -w0)
    copy_check "http through socks5" "$H/disk.img?proxy_url=$SURL" "bs=1M"
    grep -q "connected to 127.0.0.1:$HP" "$T/socks.log" || fail "the SOCKS proxy made no connection"
    if [ -n "${HSP:-}" ]; then
        VZ_TLS_CA="$T/good.pem" copy_check "https through socks5" "$S/disk.img?proxy_url=$SURL" "bs=1M"
    fi
else
    skip "microsocks missing: no SOCKS cases"
fi

[ $fails -eq 0 ] || { echo "$fails failure(s)"; exit 1; }
echo "all URL driver checks passed"
