#!/usr/bin/env bash
# A small NAT laboratory in network namespaces: a WAN with the master server's
# host and two home routers, each masquerading one host's LAN onto the WAN.
#
#   natlab.sh up NAME            build the lab NAME (removes an old one of that name first)
#   natlab.sh down NAME          remove everything the lab NAME made (idempotent)
#   natlab.sh loss NAME PERCENT  drop PERCENT% (0-100, decimals allowed) of the datagrams
#                                each router forwards, at random; 0 removes the loss
#   natlab.sh rate NAME RATE [QUEUE_MS]
#                                shape both routers' WAN egress to RATE (tc units:
#                                100mbit, 500kbit, 1gbit) with a drop-tail queue of
#                                QUEUE_MS milliseconds of that rate (default 50, at most
#                                5000); "off" removes the shaping. Changing the rate keeps
#                                what waits in the queue
#   natlab.sh delay NAME MS [LOSS [SWING_MS]]
#                                add MS milliseconds (decimals allowed, at most 10000) to
#                                every round trip across the WAN, host to host and host to
#                                master server alike; 0 removes it. Each router holds what
#                                arrives from the WAN for half of it, the master server's
#                                host what it sends, in the lab's delay line: the program
#                                natlab_delay, named by NATLAB_DELAY_PROGRAM. LOSS (percent,
#                                default 0) drops that share of the packets each delay line
#                                holds, packet by packet: host to host, LOSS% each way.
#                                SWING_MS (default 0) makes each delay line's delay swing, as
#                                a radio link's does: every packet held 0 to SWING_MS more,
#                                a new level at random every 50 ms, the order kept
#   natlab.sh hosts NAME HOST    make HOST resolve to the master server's address for
#                                programs run with "ip netns exec" in both hosts' namespaces
#   natlab.sh hairpin NAME       build the lab NAME in its hairpin form (below) instead
#   natlab.sh info NAME          print the lab's names and addresses as shell assignments
#   natlab.sh check              exit 0 when labs can be built here, 77 when not (not root,
#                                no "ip netns", no iptables)
#
# Namespaces: NAME-wan (master server's host), NAME-ra and NAME-rb (routers),
# NAME-ha and NAME-hb (hosts). Every lab uses the same addresses, all in
# 198.18.0.0/15; the namespaces keep labs of different names apart:
#
#   WAN   198.18.0.0/24  master 198.18.0.1, router A 198.18.0.2, router B 198.18.0.3
#   LAN A 198.18.1.0/24  router A 198.18.1.1, host A 198.18.1.2
#   LAN B 198.18.2.0/24  router B 198.18.2.1, host B 198.18.2.2
#
# Like home routers, the routers drop every datagram that arrives on the WAN
# and opens no connection they already know. The drop happens in the filter
# table, before conntrack confirms the new entry: an unsolicited HELLO that
# reaches a router before its host has sent anything to the sender leaves no
# trace, so the host's own datagram later keeps its port through MASQUERADE.
#
# The hairpin form puts both hosts on one LAN behind router A, as in a home or
# office where two computers share one router; loss, rate and delay do not apply to it:
#
#   WAN   198.18.0.0/24  master 198.18.0.1, router A 198.18.0.2
#   LAN   198.18.1.0/24  router A 198.18.1.1, host A 198.18.1.2, host B 198.18.1.3
#
# Router A sends a datagram from the LAN to its own WAN address back into the
# LAN (hairpin NAT): to host A for ports 40000-40999, to host B for ports
# 41000-41999, the ranges each host takes its own ports from; and it rewrites
# such a datagram's source to its WAN address, so that it arrives from the
# sender's external address as the master server saw it.
set -euo pipefail

readonly SKIP=77
readonly WAN_NET_PREFIX=24
readonly MASTER_ADDR=198.18.0.1
readonly ROUTER_A_WAN=198.18.0.2
readonly ROUTER_B_WAN=198.18.0.3
readonly ROUTER_A_LAN=198.18.1.1
readonly HOST_A=198.18.1.2
readonly ROUTER_B_LAN=198.18.2.1
readonly HOST_B=198.18.2.2
readonly WAN_IF=wan0       # a router's WAN interface
readonly LAN_IF=lan0       # a router's LAN interface
readonly HOST_IF=eth0      # a host's interface
readonly BRIDGE=br0        # the WAN segment, in NAME-wan
readonly LOSS_CHAIN=NATLAB_LOSS
readonly DELAY_CHAIN=NATLAB_DELAY
readonly DELAY_QUEUE=0
readonly DELAY_MAX_MS=10000
readonly DELAY_SWING_EVERY_US=50000 # a swinging delay's new level this often
readonly DELAY_READY_STEPS=50 # 5 s in steps of 0.1 s for the delay line to bind its queue
readonly RUN_DIR=/run/natlab  # the delay lines' process ids and logs
readonly TBF_DEFAULT_QUEUE_MS=50
readonly TBF_MAX_QUEUE_MS=5000 # a modem's deep buffer: seconds
readonly TBF_MIN_BURST_BYTES=32768
readonly TBF_BURST_DIVISOR=100 # a burst of 10 ms of traffic at the given rate

die() { echo "natlab: $*" >&2; exit 1; }

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

check_name() {
  [[ "${1:-}" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}$ ]] || die "bad lab name '${1:-}' (letters, digits, _ . -, at most 32)"
}

namespaces() { echo "$1-wan $1-ra $1-rb $1-ha $1-hb"; }

inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# One step of the check: runs the command $2... and, when it fails, says that
# labs cannot be built here ($1: what the step needed), with the command and
# its own error.
check_step() {
  local what=$1 out rc=0
  shift
  out=$("$@" 2>&1) || rc=$?
  [ $rc -ne 0 ] || return 0
  echo "natlab: $what: \"$*\" failed (exit code $rc): ${out:-no message}" >&2
  return 1
}

cmd_check() {
  [ "$(id -u)" -eq 0 ] || { echo "natlab: needs root" >&2; exit $SKIP; }
  command -v ip >/dev/null && command -v iptables >/dev/null && command -v tc >/dev/null \
    || { echo "natlab: needs ip, iptables and tc" >&2; exit $SKIP; }
  local probe="natlab-check-$$" ok=0
  check_step "no network namespace can be made" ip netns add "$probe" || exit $SKIP
  check_step "no program can run in a network namespace" ip netns exec "$probe" true \
    && check_step "iptables cannot masquerade" \
      ip netns exec "$probe" iptables -t nat -A POSTROUTING -o lo -j MASQUERADE \
    && check_step "iptables cannot match conntrack" \
      ip netns exec "$probe" iptables -A INPUT -m conntrack --ctstate NEW -m statistic --mode random --probability 0 -j DROP \
    || ok=1
  ip netns del "$probe" 2>/dev/null || true
  [ $ok -eq 0 ] || exit $SKIP
}

# Stops the delay line of one namespace, if it runs.
stop_delay_line() {
  local ns=$1 pid i
  [ -f "$RUN_DIR/$ns.delay.pid" ] || return 0
  pid=$(cat "$RUN_DIR/$ns.delay.pid")
  if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qa natlab_delay "/proc/$pid/cmdline" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 20); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$RUN_DIR/$ns.delay.pid" "$RUN_DIR/$ns.delay.log"
}

cmd_down() {
  local ns
  for ns in $(namespaces "$1"); do
    stop_delay_line "$ns"
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

setup_router() { # ns wan-addr wan-peer-if lan-addr
  local ns=$1 wan_addr=$2 lan_addr=$3
  inns "$ns" ip link set lo up
  inns "$ns" ip addr add "$wan_addr/$WAN_NET_PREFIX" dev $WAN_IF
  inns "$ns" ip link set $WAN_IF up
  inns "$ns" ip addr add "$lan_addr/24" dev $LAN_IF
  inns "$ns" ip link set $LAN_IF up
  inns "$ns" ip route add default via $MASTER_ADDR dev $WAN_IF
  inns "$ns" sysctl -qw net.ipv4.ip_forward=1
  inns "$ns" iptables -t nat -A POSTROUTING -o $WAN_IF -j MASQUERADE
  inns "$ns" iptables -A INPUT -i $WAN_IF -m conntrack --ctstate NEW -j DROP
  inns "$ns" iptables -A FORWARD -i $WAN_IF -m conntrack --ctstate NEW -j DROP
  inns "$ns" iptables -N $LOSS_CHAIN
  inns "$ns" iptables -I FORWARD 1 -j $LOSS_CHAIN
}

setup_host() { # ns addr router-lan-addr
  local ns=$1 addr=$2 gw=$3
  inns "$ns" ip link set lo up
  inns "$ns" ip addr add "$addr/24" dev $HOST_IF
  inns "$ns" ip link set $HOST_IF up
  inns "$ns" ip route add default via "$gw"
}

setup_wan() { # lab router-side...
  # WAN: a bridge in NAME-wan carries the master server's address; one veth to each router.
  local n=$1 side
  shift
  inns "$n-wan" ip link set lo up
  inns "$n-wan" ip link add $BRIDGE type bridge
  inns "$n-wan" ip addr add "$MASTER_ADDR/$WAN_NET_PREFIX" dev $BRIDGE
  inns "$n-wan" ip link set $BRIDGE up
  for side in "$@"; do
    inns "$n-wan" ip link add "to-r$side" type veth peer name $WAN_IF netns "$n-r$side"
    inns "$n-wan" ip link set "to-r$side" master $BRIDGE
    inns "$n-wan" ip link set "to-r$side" up
  done
}

build_lab() {
  local n=$1 ns
  for ns in $(namespaces "$n"); do ip netns add "$ns"; done

  setup_wan "$n" a b
  local side
  for side in a b; do
    inns "$n-r$side" ip link add $LAN_IF type veth peer name $HOST_IF netns "$n-h$side"
  done

  setup_router "$n-ra" $ROUTER_A_WAN $ROUTER_A_LAN
  setup_router "$n-rb" $ROUTER_B_WAN $ROUTER_B_LAN
  setup_host "$n-ha" $HOST_A $ROUTER_A_LAN
  setup_host "$n-hb" $HOST_B $ROUTER_B_LAN
}

build_fresh() { # lab builder: removes an old lab of that name, then builds it
  local n=$1 builder=$2
  cmd_down "$n"
  if ! "$builder" "$n"; then
    cmd_down "$n"
    die "could not build lab $n"
  fi
}

cmd_up() { build_fresh "$1" build_lab; }

require_lab() {
  [ -e "/var/run/netns/$1-ra" ] || die "no lab named $1"
}

cmd_loss() {
  local n=$1 percent=$2
  [[ "$percent" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad percentage '$percent'"
  local probability
  probability=$(awk -v p="$percent" 'BEGIN { if (p > 100) exit 1; printf "%.6f", p / 100 }') \
    || die "percentage above 100"
  require_lab "$n"
  local r
  for r in ra rb; do
    inns "$n-$r" iptables -F $LOSS_CHAIN
    if awk -v p="$probability" 'BEGIN { exit !(p > 0) }'; then
      inns "$n-$r" iptables -A $LOSS_CHAIN -m statistic --mode random --probability "$probability" -j DROP
    fi
  done
}

# Starts the delay line in namespace NS, holding each packet for US microseconds.
start_delay_line() {
  local ns=$1 us=$2 loss_ppm=$3 swing_us=${4:-0} i swing=()
  stop_delay_line "$ns"
  mkdir -p "$RUN_DIR"
  [ "$swing_us" -eq 0 ] || swing=(--swing-us "$swing_us" --swing-every-us $DELAY_SWING_EVERY_US)
  setsid ip netns exec "$ns" "$NATLAB_DELAY_PROGRAM" --queue $DELAY_QUEUE --delay-us "$us" --loss-ppm "$loss_ppm" \
    "${swing[@]}" >"$RUN_DIR/$ns.delay.log" 2>&1 </dev/null &
  echo $! >"$RUN_DIR/$ns.delay.pid"
  for i in $(seq $DELAY_READY_STEPS); do
    grep -q '^ready' "$RUN_DIR/$ns.delay.log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$RUN_DIR/$ns.delay.log" >&2 || true
  stop_delay_line "$ns"
  return 1
}

# Sends the packets a namespace's HOOK sees (raw table, before conntrack) to its delay line.
queue_in_raw() {
  local ns=$1 hook=$2; shift 2
  inns "$ns" iptables -t raw -N $DELAY_CHAIN 2>/dev/null || inns "$ns" iptables -t raw -F $DELAY_CHAIN
  inns "$ns" iptables -t raw -C "$hook" "$@" -j $DELAY_CHAIN 2>/dev/null \
    || inns "$ns" iptables -t raw -A "$hook" "$@" -j $DELAY_CHAIN
  inns "$ns" iptables -t raw -A $DELAY_CHAIN -j NFQUEUE --queue-num $DELAY_QUEUE
}

unqueue_raw() {
  local ns=$1
  inns "$ns" iptables -t raw -F $DELAY_CHAIN 2>/dev/null || true
}

cmd_delay() {
  local n=$1 ms=$2 loss=${3:-0} swing=${4:-0}
  [[ "$ms" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad delay '$ms'"
  [[ "$loss" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad percentage '$loss'"
  local loss_ppm
  loss_ppm=$(awk -v p="$loss" 'BEGIN { if (p > 100) exit 1; printf "%.0f", p * 10000 }') \
    || die "percentage above 100"
  local half_us
  half_us=$(awk -v m="$ms" -v max=$DELAY_MAX_MS 'BEGIN { if (m > max) exit 1; printf "%.0f", m * 500 }') \
    || die "delay above $DELAY_MAX_MS ms"
  [[ "$swing" =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "bad swing '$swing'"
  local swing_us
  swing_us=$(awk -v m="$swing" -v max=$DELAY_MAX_MS 'BEGIN { if (m > max) exit 1; printf "%.0f", m * 1000 }') \
    || die "swing above $DELAY_MAX_MS ms"
  require_lab "$n"
  ! is_hairpin_lab "$n" || die "delay does not apply to the hairpin form"
  local ns
  # Packets go on undelayed before their delay line stops, and wait for it to bind.
  for ns in "$n-ra" "$n-rb" "$n-wan"; do
    unqueue_raw "$ns"
    stop_delay_line "$ns"
  done
  [ "$half_us" -gt 0 ] || [ "$swing_us" -gt 0 ] || return 0
  [ -n "${NATLAB_DELAY_PROGRAM:-}" ] && [ -x "$NATLAB_DELAY_PROGRAM" ] \
    || die "NATLAB_DELAY_PROGRAM must name the natlab_delay program"
  for ns in "$n-ra" "$n-rb" "$n-wan"; do
    start_delay_line "$ns" "$half_us" "$loss_ppm" "$swing_us" || die "the delay line in $ns did not start"
  done
  # Forwarded packets are held by the router they enter from the WAN; the master server's
  # host holds its own. A round trip crosses two such holds either way.
  queue_in_raw "$n-ra" PREROUTING -i $WAN_IF
  queue_in_raw "$n-rb" PREROUTING -i $WAN_IF
  queue_in_raw "$n-wan" OUTPUT
}

rate_bits_per_second() { # tc rate text -> bits per second
  awk -v r="$1" 'BEGIN {
    if (!match(r, /^[0-9]+(\.[0-9]+)?/)) exit 1
    v = substr(r, 1, RLENGTH); u = tolower(substr(r, RLENGTH + 1))
    m["bit"] = 1; m[""] = 1; m["kbit"] = 1e3; m["mbit"] = 1e6; m["gbit"] = 1e9; m["tbit"] = 1e12
    m["bps"] = 8; m["kbps"] = 8e3; m["mbps"] = 8e6; m["gbps"] = 8e9
    if (!(u in m) || v <= 0) exit 1
    printf "%.0f", v * m[u] }'
}

cmd_rate() {
  local n=$1 rate=$2 queue_ms=${3:-$TBF_DEFAULT_QUEUE_MS}
  require_lab "$n"
  [[ "$queue_ms" =~ ^[0-9]+$ ]] && [ "$queue_ms" -ge 1 ] && [ "$queue_ms" -le $TBF_MAX_QUEUE_MS ] \
    || die "bad queue '$queue_ms' (1-$TBF_MAX_QUEUE_MS ms)"
  local r
  if [ "$rate" = off ]; then
    for r in ra rb; do inns "$n-$r" tc qdisc del dev $WAN_IF root 2>/dev/null || true; done
    return
  fi
  local bits burst
  bits=$(rate_bits_per_second "$rate") || die "bad rate '$rate' (e.g. 100mbit, 500kbit)"
  burst=$(awk -v b="$bits" -v d=$TBF_BURST_DIVISOR -v m=$TBF_MIN_BURST_BYTES \
    'BEGIN { x = b / 8 / d; if (x < m) x = m; printf "%.0f", x }')
  for r in ra rb; do
    inns "$n-$r" tc qdisc replace dev $WAN_IF root tbf rate "$rate" burst "$burst" latency "${queue_ms}ms"
  done
}

cmd_hosts() {
  local n=$1 host=$2
  [[ "$host" =~ ^[A-Za-z0-9.-]+$ ]] || die "bad host name '$host'"
  require_lab "$n"
  local h
  for h in ha hb; do
    mkdir -p "/etc/netns/$n-$h"
    if [ "$host" = localhost ]; then
      printf '%s\tlocalhost\n' $MASTER_ADDR > "/etc/netns/$n-$h/hosts"
    else
      printf '127.0.0.1\tlocalhost\n%s\t%s\n' $MASTER_ADDR "$host" > "/etc/netns/$n-$h/hosts"
    fi
  done
}

cmd_info() { # lab [two-routers: the usual form's names, whatever the lab]
  local n=$1
  if [ "${2:-}" != two-routers ] && is_hairpin_lab "$n"; then hairpin_info "$n"; return; fi
  cat <<INFO
NATLAB_NAME=$n
NATLAB_NS_WAN=$n-wan
NATLAB_NS_ROUTER_A=$n-ra
NATLAB_NS_ROUTER_B=$n-rb
NATLAB_NS_HOST_A=$n-ha
NATLAB_NS_HOST_B=$n-hb
NATLAB_MASTER=$MASTER_ADDR
NATLAB_HOST_A=$HOST_A
NATLAB_HOST_B=$HOST_B
NATLAB_ROUTER_A_WAN=$ROUTER_A_WAN
NATLAB_ROUTER_B_WAN=$ROUTER_B_WAN
NATLAB_ROUTER_A_LAN=$ROUTER_A_LAN
NATLAB_ROUTER_B_LAN=$ROUTER_B_LAN
INFO
}

# --- The hairpin form: both hosts behind router A, with hairpin NAT ---

readonly HAIRPIN_HOST_B=198.18.1.3
readonly HAIRPIN_LAN_NET=198.18.1.0/24
readonly HAIRPIN_PORTS_A=40000:40999
readonly HAIRPIN_PORTS_B=41000:41999

is_hairpin_lab() { [ -e "/var/run/netns/$1-ra" ] && [ ! -e "/var/run/netns/$1-rb" ]; }

hairpin_host() { # ns addr port-range
  local ns=$1 addr=$2 ports=$3
  setup_host "$ns" "$addr" $ROUTER_A_LAN
  inns "$ns" sysctl -qw net.ipv4.ip_local_port_range="${ports%:*} ${ports#*:}"
  inns "$ns" sysctl -qw net.ipv4.conf.all.accept_redirects=0
}

build_hairpin_lab() {
  local n=$1 ns r=$1-ra
  for ns in "$n-wan" "$n-ra" "$n-ha" "$n-hb"; do ip netns add "$ns"; done
  setup_wan "$n" a

  # The router's LAN is a bridge with one port for each host.
  inns "$r" ip link add $LAN_IF type bridge
  local side
  for side in a b; do
    inns "$r" ip link add "lan-$side" type veth peer name $HOST_IF netns "$n-h$side"
    inns "$r" ip link set "lan-$side" master $LAN_IF
    inns "$r" ip link set "lan-$side" up
  done
  setup_router "$r" $ROUTER_A_WAN $ROUTER_A_LAN
  # Datagrams that turn back into the LAN are routed there, not redirected.
  inns "$r" sysctl -qw net.ipv4.conf.all.send_redirects=0
  inns "$r" sysctl -qw net.ipv4.conf.$LAN_IF.send_redirects=0
  inns "$r" iptables -t nat -A PREROUTING -i $LAN_IF -d $ROUTER_A_WAN -p udp \
    --dport $HAIRPIN_PORTS_A -j DNAT --to-destination $HOST_A
  inns "$r" iptables -t nat -A PREROUTING -i $LAN_IF -d $ROUTER_A_WAN -p udp \
    --dport $HAIRPIN_PORTS_B -j DNAT --to-destination $HAIRPIN_HOST_B
  inns "$r" iptables -t nat -A POSTROUTING -o $LAN_IF -s $HAIRPIN_LAN_NET -d $HAIRPIN_LAN_NET \
    -m conntrack --ctstate DNAT -j SNAT --to-source $ROUTER_A_WAN

  hairpin_host "$n-ha" $HOST_A $HAIRPIN_PORTS_A
  hairpin_host "$n-hb" $HAIRPIN_HOST_B $HAIRPIN_PORTS_B
}

cmd_hairpin() { build_fresh "$1" build_hairpin_lab; }

hairpin_info() {
  # No router B; host B on router A's LAN.
  cmd_info "$1" two-routers | grep -v '^NATLAB_[A-Z_]*ROUTER_B' \
    | sed "s/^NATLAB_HOST_B=.*/NATLAB_HOST_B=$HAIRPIN_HOST_B/"
}

main() {
  local cmd=${1:-}
  case "$cmd" in
    check) [ $# -eq 1 ] || usage; cmd_check ;;
    up|down|info|hairpin) [ $# -eq 2 ] || usage; check_name "$2"; "cmd_$cmd" "$2" ;;
    loss|hosts) [ $# -eq 3 ] || usage; check_name "$2"; "cmd_$cmd" "$2" "$3" ;;
    rate) [ $# -eq 3 ] || [ $# -eq 4 ] || usage; check_name "$2"; cmd_rate "$2" "$3" ${4:+"$4"} ;;
    delay) [ $# -ge 3 ] && [ $# -le 5 ] || usage; check_name "$2"; cmd_delay "$2" "$3" "${4:-0}" "${5:-0}" ;;
    *) usage ;;
  esac
}

main "$@"
