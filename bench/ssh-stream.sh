#!/usr/bin/env bash
# Streams through our SSH client (tests/tools/vornhale-ssh) and through OpenSSH's ssh against
# one sshd of its own, per cipher in one run: 1 GiB up ("cat > /dev/null"), 1 GiB down
# ("head -c 1073741824 /dev/zero"), and the median of 20 connect, sign-in and "true".
# Goals: throughput at least 0.8 of ssh's, connect time at most 1.5 times ssh's.
# Use a release build for figures that mean anything.
#   bench/ssh-stream.sh [build-dir]        default build
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target vornhale-ssh >/dev/null
tool=$build/tests/tools/vornhale-ssh
work=$(mktemp -d "${TMPDIR:-/tmp}/vornhale-ssh-bench.XXXXXX")
sshd_pid=
cleanup() {
    if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

user=$(id -un)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -N '' -t ed25519 -f "$work/host_ed25519"
ssh-keygen -q -N '' -t ed25519 -f "$work/ssh_key"
openssl genpkey -algorithm ed25519 -out "$work/our_key.pem" 2>/dev/null
{ cat "$work/ssh_key.pub"; "$tool" public-key "$work/our_key.pem"; } > "$work/authorized_keys"
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
HostKey $work/host_ed25519
AuthorizedKeysFile $work/authorized_keys
CONFIG
sshd=(/usr/sbin/sshd -D -e -f "$work/sshd_config")
if [ "$(id -u)" = 0 ]; then
    # As the test fixture does: a private /run for sshd's privilege-separation folder.
    unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec "$@"' sh \
        "${sshd[@]}" 2>"$work/sshd.log" &
else
    "${sshd[@]}" 2>"$work/sshd.log" &
fi
sshd_pid=$!
for _ in $(seq 50); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
echo "[127.0.0.1]:$port $(cat "$work/host_ed25519.pub")" > "$work/known_hosts"

ours() { "$tool" -p "$port" -l "$user" -i "$work/our_key.pem" --host-key "$work/host_ed25519.pub" --cipher "$cipher" 127.0.0.1 exec "$1"; }
theirs() {
    ssh -F /dev/null -o BatchMode=yes -o UserKnownHostsFile="$work/known_hosts" -o IdentitiesOnly=yes \
        -i "$work/ssh_key" -p "$port" -c "$cipher" "$user@127.0.0.1" "$1"
}
seconds() { local start end; start=$(date +%s.%N); "$@"; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
up() { head -c 1073741824 /dev/zero | "$1" "cat > /dev/null"; }
down() { "$1" "head -c 1073741824 /dev/zero" > /dev/null; }
median_connect() {
    local times=()
    for _ in $(seq 20); do times+=("$(seconds "$1" true < /dev/null)"); done
    printf '%s\n' "${times[@]}" | sort -g | sed -n '10p;11p' | awk '{ s += $1 } END { printf "%.4f", s / 2 }'
}
rate() { echo "1024 / $1" | bc -l | xargs printf '%.1f'; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }

for cipher in aes256-gcm@openssh.com aes128-gcm@openssh.com; do
    echo "== $cipher"
    for direction in up down; do
        o=$(seconds $direction ours); t=$(seconds $direction theirs)
        echo "$direction 1 GiB: vornhale-ssh $(rate "$o") MiB/s, ssh $(rate "$t") MiB/s, ratio $(ratio "$t" "$o") (goal >= 0.8)"
    done
    o=$(median_connect ours); t=$(median_connect theirs)
    echo "connect, sign in, true (median of 20): vornhale-ssh ${o}s, ssh ${t}s, ratio $(ratio "$o" "$t") (goal <= 1.5)"
done
