#!/usr/bin/env bash
# The NAT lab's whole punch matrix: for every pair of the lab's NAT types, two
# node processes behind two real NATs punch towards each other through the
# node's own punch path (quick dial, parallel punch or advanced traversal, as
# their NAT profiles call for), and the table shows, beside what the NATs
# allow, whether they connected, by which method and how soon.
#
#   bench/natlab_matrix.sh [-j JOBS] [-b BUILD_DIR] [PAIR ...]
#
#   PAIR       TYPE_A-TYPE_B, e.g. symmetric-narrow; default: every pair of
#              full restricted port symmetric narrow (same-type pairs included)
#   -j JOBS    pairs run at once, each in a lab of its own (default 4)
#   -b DIR     build folder holding tests/natlab_punch_pair (default
#              build/release, else build/dev)
#
# Run as root. A pair the NATs do not allow takes the advanced traversal's
# full 300 s; pairs that connect take seconds. Each pair gets its own lab
# (namespaces "nlm<letters><pid>-"), built before and removed after it, so
# pairs never share routers or conntrack state. Exit status 1 when any pair
# differs from what the NATs allow.
set -euo pipefail
cd "$(dirname "$0")/.."

TYPES=(full restricted port symmetric narrow)
declare -A WAN=([full]=203.0.113.11 [restricted]=203.0.113.12 [port]=203.0.113.13 [symmetric]=203.0.113.14 [narrow]=203.0.113.16)
# What the node's own detection makes of each NAT: the mapping from STUN
# (port-keeping cones read eim), the filtering from the filter probe (only the
# full cone lets a stranger in).
declare -A PROFILE=([full]=eim,open [restricted]=eim,port_restricted [port]=eim,port_restricted
                    [symmetric]=edm,port_restricted [narrow]=edm,port_restricted)

# What the NATs allow, for a node that dials the address its peer was given
# and scans only when its own mapping is not eim:
# - any pair with a full cone, or with two eim NATs (each side's dials open
#   its own NAT to the other's known port);
# - the restricted router against either symmetric one: it lets in any port of
#   an IP it has sent to, so the symmetric side's dials from whatever port
#   reach it;
# - the narrow router against either symmetric one: its dials towards the
#   peer's IP open its filter for that IP on its mapped ports, one to four
#   above the port it was given, and the peer's scan walks onto them;
# - not the port-restricted router against either symmetric one: it lets in
#   only the exact address it sent to, and the symmetric side's packets come
#   from a port it never learns (it does not scan: its mapping is eim);
# - symmetric against symmetric may connect: each lets in only the exact
#   address it sent to, and both map to random ports out of ten thousand, so
#   only the two scans meeting by chance connect them (seen once after 114 s).
truth() {
    case "$1" in
        port-symmetric | symmetric-port | port-narrow | narrow-port) echo no ;;
        symmetric-symmetric) echo may ;;
        *) echo yes ;;
    esac
}

jobs=4
build=""
while getopts "j:b:h" opt; do
    case "$opt" in
        j) jobs="$OPTARG" ;;
        b) build="$OPTARG" ;;
        *) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

[ "$(id -u)" = 0 ] || { echo "natlab_matrix: needs root (network namespaces)" >&2; exit 2; }
if [ -z "$build" ]; then
    if [ -x build/release/tests/natlab_punch_pair ]; then build=build/release; else build=build/dev; fi
fi
pair_bin="$build/tests/natlab_punch_pair"
[ -x "$pair_bin" ] || { echo "natlab_matrix: no $pair_bin (build the natlab_punch_pair target)" >&2; exit 2; }
script=tests/natlab/natlab.sh

pairs=("$@")
if [ ${#pairs[@]} -eq 0 ]; then
    for ((i = 0; i < ${#TYPES[@]}; i++)); do
        for ((k = i; k < ${#TYPES[@]}; k++)); do pairs+=("${TYPES[i]}-${TYPES[k]}"); done
    done
fi
for p in "${pairs[@]}"; do
    [[ "$p" =~ ^([a-z]+)-([a-z]+)$ ]] && [ -n "${WAN[${BASH_REMATCH[1]}]:-}" ] && [ -n "${WAN[${BASH_REMATCH[2]}]:-}" ] \
        || { echo "natlab_matrix: bad pair '$p' (TYPE-TYPE of: ${TYPES[*]})" >&2; exit 2; }
done

out="$(mktemp -d /tmp/natlab_matrix.XXXXXX)"
# Letters only, so that natlab.sh gc can tell the pid from the name.
letters() { local n=$1 s=""; while :; do s="$(printf "\\$(printf '%03o' $((97 + n % 26)))")$s"; n=$((n / 26 - 1)); [ $n -ge 0 ] || break; done; echo "$s"; }
prefix_of() { echo "nlm$(letters "$1")$$-"; }

cleanup() {
    local i
    for ((i = 0; i < ${#pairs[@]}; i++)); do
        NATLAB_PREFIX="$(prefix_of $i)" NATLAB_RUN_DIR="/tmp/$(prefix_of $i)natlab" "$script" down >/dev/null 2>&1 || true
    done
}
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; cleanup' EXIT
trap 'exit 130' INT TERM

# One pair in a lab of its own; writes "$out/$i.res" as
# "connected|none|error METHOD SIDE MS ADDRESS" and the raw reports to "$out/$i.log".
run_pair() {
    local i="$1" pair="$2" a="${2%-*}" b="${2#*-}"
    local prefix run router_b spare
    prefix="$(prefix_of "$i")"
    run="/tmp/${prefix}natlab"
    export NATLAB_PREFIX="$prefix" NATLAB_RUN_DIR="$run"
    if ! "$script" up >"$out/$i.log" 2>&1; then
        echo "error - - - lab" >"$out/$i.res"
        return
    fi
    # Two hosts of one type: a second router is switched to it.
    router_b="$b"
    if [ "$a" = "$b" ]; then
        for spare in "${TYPES[@]}"; do [ "$spare" != "$a" ] && break; done
        "$script" nat "$spare" "$b" >>"$out/$i.log" 2>&1
        router_b="$spare"
    fi
    # Host ports that end in 0, which the narrow router never keeps.
    local side_a="h-$a,42000,${WAN[$a]}:42000,${PROFILE[$a]}"
    local side_b="h-$router_b,42100,${WAN[$router_b]}:42100,${PROFILE[$b]}"
    local reports
    reports="$("$pair_bin" "$prefix" "$side_a" "$side_b" 400 5 2>>"$out/$i.log")" || true
    printf '%s\n' "$reports" >>"$out/$i.log"
    "$script" down >>"$out/$i.log" 2>&1 || true

    local ra rb
    ra="$(printf '%s\n' "$reports" | sed -n 's/^a //p')"
    rb="$(printf '%s\n' "$reports" | sed -n 's/^b //p')"
    # The side that connected sooner tells how; "none" only when both said so.
    local best="" side="" ms=""
    for s in a b; do
        local r; [ $s = a ] && r="$ra" || r="$rb"
        if [[ "$r" =~ ^connected\ ([a-z]+)\ ([0-9]+)\ (.*)$ ]]; then
            if [ -z "$ms" ] || [ "${BASH_REMATCH[2]}" -lt "$ms" ]; then
                ms="${BASH_REMATCH[2]}"; side="$s"; best="connected ${BASH_REMATCH[1]} $s ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
            fi
        fi
    done
    if [ -z "$best" ]; then
        if [[ "$ra" =~ ^none\ ([0-9]+)$ ]] && [[ "$rb" =~ ^none\ ([0-9]+) ]]; then
            best="none - - $(( ${ra#none } > ${rb#none } ? ${ra#none } : ${rb#none } )) -"
        else
            best="error - - - a='$ra' b='$rb'"
        fi
    fi
    echo "$best" >"$out/$i.res"
}

started=$(date +%s)
echo "natlab matrix: ${#pairs[@]} pairs, $jobs at a time, $pair_bin; logs in $out; load: $(cut -d' ' -f1-3 /proc/loadavg)"
running=0
for ((i = 0; i < ${#pairs[@]}; i++)); do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_pair "$i" "${pairs[i]}" &
    running=$((running + 1))
done
wait || true

mismatches=0
printf '\n%-22s %-7s %-10s %-9s %-5s %-9s %-22s %s\n' "pair (a-b)" allowed result method side "time" "connected to" verdict
for ((i = 0; i < ${#pairs[@]}; i++)); do
    read -r result method side ms address <"$out/$i.res" || result=error
    expect="$(truth "${pairs[i]}")"
    got=no
    [ "$result" = connected ] && got=yes
    verdict=ok
    if [ "$result" = error ] || { [ "$expect" != may ] && [ "$got" != "$expect" ]; }; then
        verdict=MISMATCH
        mismatches=$((mismatches + 1))
    fi
    time="-"
    [ "${ms:--}" = - ] || time="$(awk -v m="$ms" 'BEGIN { printf "%.2f s", m / 1000 }')"
    printf '%-22s %-7s %-10s %-9s %-5s %-9s %-22s %s\n' "${pairs[i]}" "$expect" "$result" "${method:--}" "${side:--}" \
        "$time" "${address:--}" "$verdict"
done
echo
echo "$(( ${#pairs[@]} - mismatches )) of ${#pairs[@]} pairs as the NATs allow; $(( $(date +%s) - started )) s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$mismatches" -eq 0 ]
