#!/usr/bin/env bash
# A lab of real NATs in network namespaces, for tests that need them.
#
#   natlab.sh up                  build the lab (tears down an old one first)
#   natlab.sh down                remove every namespace of the lab and its servers
#   natlab.sh nat ROUTER TYPE     switch one router's NAT (full|restricted|port|symmetric|narrow)
#   natlab.sh gc                  remove labs left behind by test processes that died
#
# Everything lives in namespaces named "$NATLAB_PREFIX<name>" (default "nl-"),
# so labs with different prefixes run side by side and the root namespace's
# interfaces, routes and sysctls are never touched. Addresses come only from
# the documentation ranges.
#
#   inet            bridge "core": 203.0.113.1 and 198.51.100.1 (STUN, RFC 5780 on
#                   both, ports 3478/3479), 203.0.113.3 and 198.51.100.3 (free for
#                   test servers: rendezvous, reflectors)
#   r-full  .11     full cone            h-full  \
#   r-restricted .12 address-restricted  h-restricted |  each host: eth0 192.0.2.10/24,
#   r-port  .13     port-restricted      h-port   |  router lan 192.0.2.1
#   r-symmetric .14 symmetric            h-symmetric |  (router wan 203.0.113.x)
#   r-upnp  .15     port-restricted + miniupnpd h-upnp |
#   r-narrow .16    narrow symmetric     h-narrow /
#
# The gateway refuses external ports 30000-30999, so a host port in that
# range needs an any-port mapping.
#
# The symmetric router maps towards 203.0.113.0/24 into ports 30000-39999 and
# towards everything else into 40000-49999, each at random: a new random port
# per destination, and two destinations in different ranges never share one.
#
# The narrow symmetric router also maps every destination at random, but into
# a few ports near the host's own: a host port from 40000-49999 in the block
# of ten 10k..10k+9 maps into 10k+1..10k+4 (so a host port ending in 0 is
# never kept, and its mapping lies one to four ports above it). It filters by
# address, as the restricted router does: once the host has sent to an IP,
# any port of that IP may answer on any of the host's mapped ports. Host ports
# outside 40000-49999 map as on the symmetric router. Use one host port per
# block in one lab: the learnt mapped-port-to-host entries last 120 s, so a
# second host port of the same block would be answered on the first one.
set -euo pipefail

P="${NATLAB_PREFIX:-nl-}"
RUN="${NATLAB_RUN_DIR:-/tmp/${P}natlab}"
ROUTERS=(full restricted port symmetric upnp narrow)

declare -A WAN=([full]=203.0.113.11 [restricted]=203.0.113.12 [port]=203.0.113.13 [symmetric]=203.0.113.14 [upnp]=203.0.113.15 [narrow]=203.0.113.16)

die() { echo "natlab: $*" >&2; exit 1; }
nsx() { local ns="$1"; shift; ip netns exec "$P$ns" "$@"; }

# Waits up to ~5 s for a command to succeed.
wait_for() {
    local what="$1"; shift
    for _ in $(seq 1 100); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    die "timed out waiting for $what"
}

# The narrow router's map from blocks of ten host ports to four ports each.
narrow_map() {
    local wan="$1" b sep=""
    for b in $(seq 40000 10 49990); do
        printf '%s192.0.2.10 . %d-%d : %s . %d-%d' "$sep" "$b" "$((b + 9))" "$wan" "$((b + 1))" "$((b + 4))"
        sep=", "
    done
}

# The NAT table of one router: the shared skeleton and the rules of one type.
nat_rules() {
    local type="$1" wan="$2" srcnat pre=""
    case "$type" in
        full)
            srcnat='oifname "wan" masquerade'
            pre='iifname "wan" ct state new dnat ip to udp dport map @fc' ;;
        restricted)
            srcnat='oifname "wan" masquerade'
            pre='iifname "wan" ct state new ip saddr . udp dport @adf dnat ip to udp dport map @fc' ;;
        port)
            srcnat='oifname "wan" masquerade' ;;
        symmetric)
            srcnat='oifname "wan" meta l4proto { tcp, udp } ip daddr 203.0.113.0/24 masquerade to :30000-39999 random
        oifname "wan" meta l4proto { tcp, udp } masquerade to :40000-49999 random
        oifname "wan" masquerade random' ;;
        narrow)
            srcnat="oifname \"wan\" meta l4proto { tcp, udp } snat ip to ip saddr . th sport map { $(narrow_map "$wan") } random
        oifname \"wan\" masquerade random"
            pre='iifname "wan" ct state new ip saddr . udp dport @adf dnat ip to udp dport map @fc' ;;
        *) die "unknown NAT type '$type' (full|restricted|port|symmetric|narrow)" ;;
    esac
    cat <<EOF
table ip natlab {
    map fc { type inet_service : ipv4_addr . inet_service; flags dynamic,timeout; timeout 120s; }
    set adf { type ipv4_addr . inet_service; flags dynamic,timeout; timeout 120s; }
    chain forward_lab {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
        ct status dnat accept
    }
    # A stranger's first packet to the router itself must never enter conntrack:
    # its entry would take the tuple the host's later mapping needs, and the
    # masquerade would then pick a new port.
    chain input_lab {
        type filter hook input priority filter;
        iifname "wan" ct state new drop
    }
    chain post_lab {
        type nat hook postrouting priority srcnat;
        $srcnat
    }
    chain pre_lab {
        type nat hook prerouting priority dstnat;
        $pre
    }
    # Runs after the source NAT, so the mapped port is known.
    chain learn_lab {
        type filter hook postrouting priority 200;
        oifname "wan" meta l4proto udp ct direction original update @fc { ct reply proto-dst : ct original ip saddr . ct original proto-src }
        oifname "wan" meta l4proto udp ct direction original update @adf { ct original ip daddr . ct reply proto-dst }
    }
}
EOF
}

# The UPnP router's tables: miniupnpd adds its rules into the empty chains.
upnp_rules() {
    cat <<'EOF'
table inet filter {
    chain forward {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname "lan" oifname "wan" accept
        jump miniupnpd
    }
    chain miniupnpd { }
    chain input {
        type filter hook input priority filter;
        # The gateway's own STUN test needs the answers from the changed address and port.
        iifname "wan" ip saddr { 203.0.113.1, 198.51.100.1 } accept
        iifname "wan" ct state new drop
    }
    chain prerouting {
        type nat hook prerouting priority dstnat;
        jump prerouting_miniupnpd
    }
    chain prerouting_miniupnpd { }
    chain postrouting {
        type nat hook postrouting priority srcnat;
        jump postrouting_miniupnpd
        oifname "wan" masquerade
    }
    chain postrouting_miniupnpd { }
}
EOF
}

set_nat() {
    local router="$1" type="$2"
    [ "$router" != upnp ] || die "the upnp router's NAT is miniupnpd's"
    [ -n "${WAN[$router]:-}" ] || die "unknown router '$router'"
    local rules
    rules="$(nat_rules "$type" "${WAN[$router]}")"
    nsx "r-$router" nft delete table ip natlab 2>/dev/null || true
    printf '%s\n' "$rules" | nsx "r-$router" nft -f -
    # Old conntrack entries would keep their old mappings.
    nsx "r-$router" conntrack -F >/dev/null 2>&1 || true
}

lab_namespaces() {
    local prefix="$1"
    ip netns list 2>/dev/null | awk '{print $1}' | grep -F -- "$prefix" | while read -r ns; do
        case "$ns" in "$prefix"*) echo "$ns" ;; esac
    done
}

down() {
    local prefix="${1:-$P}" run="${2:-$RUN}" ns pids
    for ns in $(lab_namespaces "$prefix"); do
        pids="$(ip netns pids "$ns" 2>/dev/null || true)"
        if [ -n "$pids" ]; then
            kill $pids 2>/dev/null || true
            for _ in $(seq 1 40); do
                [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
                sleep 0.05
            done
            pids="$(ip netns pids "$ns" 2>/dev/null || true)"
            [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
        fi
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$run"
}

# Labs whose prefix names a test process ("nl<pid>-..." or "nlX<pid>-...") that is gone.
gc() {
    local ns prefix pid
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
        if [[ "$ns" =~ ^(nl[a-z]*([0-9]+)-) ]]; then
            prefix="${BASH_REMATCH[1]}"; pid="${BASH_REMATCH[2]}"
            if ! kill -0 "$pid" 2>/dev/null; then
                down "$prefix" "/tmp/${prefix}natlab"
            fi
        fi
    done
}

add_ns() {
    ip netns add "$P$1"
    nsx "$1" ip link set lo up
}

up() {
    [ "$(id -u)" = 0 ] || die "needs root"
    down
    mkdir -p "$RUN"

    add_ns inet
    nsx inet ip link add core type bridge
    nsx inet ip addr add 203.0.113.1/24 dev core
    nsx inet ip addr add 203.0.113.3/24 dev core
    nsx inet ip addr add 198.51.100.1/24 dev core
    nsx inet ip addr add 198.51.100.3/24 dev core
    nsx inet ip link set core up
    nsx inet sysctl -qw net.ipv4.ip_forward=1

    local r
    for r in "${ROUTERS[@]}"; do
        add_ns "r-$r"
        add_ns "h-$r"
        # Links are made inside the namespaces: nothing appears in the root namespace.
        nsx "r-$r" ip link add wan type veth peer name "$r" netns "${P}inet"
        nsx inet ip link set "$r" master core up
        nsx "r-$r" ip addr add "${WAN[$r]}/24" dev wan
        nsx "r-$r" ip link set wan up
        nsx "r-$r" ip route add default via 203.0.113.1
        nsx "r-$r" ip link add lan type veth peer name eth0 netns "${P}h-$r"
        nsx "r-$r" ip addr add 192.0.2.1/24 dev lan
        nsx "r-$r" ip link set lan up
        nsx "r-$r" sysctl -qw net.ipv4.ip_forward=1
        nsx "h-$r" ip addr add 192.0.2.10/24 dev eth0
        nsx "h-$r" ip link set eth0 up
        nsx "h-$r" ip route add default via 192.0.2.1
        if [ "$r" = upnp ]; then
            upnp_rules | nsx r-upnp nft -f -
        else
            set_nat "$r" "$r"
        fi
    done

    cat >"$RUN/turnserver.conf" <<EOF
listening-ip=203.0.113.1
listening-ip=198.51.100.1
listening-port=3478
alt-listening-port=3479
stun-only
no-tls
no-dtls
no-cli
no-tcp-relay
fingerprint
no-software-attribute
log-file=stdout
simple-log
pidfile=$RUN/turnserver.pid
userdb=$RUN/turndb
EOF
    nsx inet turnserver -c "$RUN/turnserver.conf" >"$RUN/turnserver.log" 2>&1 &
    local port ip
    for ip in 203.0.113.1 198.51.100.1; do
        for port in 3478 3479; do
            wait_for "STUN on $ip:$port" sh -c "ip netns exec '${P}inet' ss -Hnlu | grep -q ' $ip:$port '"
        done
    done

    cat >"$RUN/miniupnpd.conf" <<EOF
ext_ifname=wan
listening_ip=lan
http_port=2189
enable_natpmp=no
enable_upnp=yes
ipv6_disable=yes
secure_mode=yes
ext_perform_stun=yes
ext_stun_host=203.0.113.1
ext_stun_port=3478
lease_file=$RUN/upnp.leases
uuid=4a5b6c7d-0000-4000-8000-00000000c0de
system_uptime=yes
notify_interval=60
clean_ruleset_interval=600
deny 30000-30999 0.0.0.0/0 0-65535
allow 1024-65535 192.0.2.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    nsx r-upnp miniupnpd -f "$RUN/miniupnpd.conf" -d -P "$RUN/miniupnpd.pid" >"$RUN/miniupnpd.log" 2>&1 &
    wait_for "miniupnpd's HTTP port" sh -c "ip netns exec '${P}r-upnp' ss -Hntl | grep -q ':2189 '"
    wait_for "miniupnpd's STUN check" grep -q "Port forwarding is now enabled" "$RUN/miniupnpd.log"
}

case "${1:-}" in
    up)
        # A lab that failed half-way is never left behind.
        trap 'rc=$?; [ $rc -eq 0 ] || down; exit $rc' EXIT
        up ;;
    down) down ;;
    nat) [ $# -eq 3 ] || die "usage: natlab.sh nat ROUTER TYPE"; set_nat "$2" "$3" ;;
    gc) gc ;;
    *) die "usage: natlab.sh up|down|nat ROUTER TYPE|gc" ;;
esac
