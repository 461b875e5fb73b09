#!/usr/bin/env bash
# The lab's own commands: up, info, loss, rate, delay, hosts, down (twice), hairpin.
#   test_natlab_commands.sh NATLAB DELAY_PROGRAM
# Exit code 77 (skipped) when labs cannot be built here.
set -uo pipefail

NATLAB=$1
DELAY_PROGRAM=$2
readonly SKIP=77
"$NATLAB" check || exit $SKIP

LAB="vc$$"
trap '"$NATLAB" down "$LAB"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
ns_exists() { [ -e "/var/run/netns/$1" ]; }

"$NATLAB" up "$LAB" || fail "up"
"$NATLAB" up "$LAB" || fail "up over an existing lab"
eval "$("$NATLAB" info "$LAB")"
for v in "NATLAB_NS_WAN=$LAB-wan" "NATLAB_NS_ROUTER_A=$LAB-ra" "NATLAB_NS_ROUTER_B=$LAB-rb" \
         "NATLAB_NS_HOST_A=$LAB-ha" "NATLAB_NS_HOST_B=$LAB-hb" "NATLAB_MASTER=198.18.0.1" \
         "NATLAB_HOST_A=198.18.1.2" "NATLAB_HOST_B=198.18.2.2" \
         "NATLAB_ROUTER_A_WAN=198.18.0.2" "NATLAB_ROUTER_B_WAN=198.18.0.3"; do
  name=${v%%=*}
  [ "${!name:-}" = "${v#*=}" ] || fail "info: $name is '${!name:-}', expected '${v#*=}'"
done
for ns in "$NATLAB_NS_WAN" "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B" "$NATLAB_NS_HOST_A" "$NATLAB_NS_HOST_B"; do
  ns_exists "$ns" || fail "namespace $ns missing"
done
ip -n "$NATLAB_NS_HOST_A" -4 addr show | grep -q "inet $NATLAB_HOST_A/24" || fail "host A address"
ip -n "$NATLAB_NS_HOST_B" route show default | grep -q "via 198.18.2.1" || fail "host B default route"
ip netns exec "$NATLAB_NS_ROUTER_A" sysctl -n net.ipv4.ip_forward | grep -qx 1 || fail "router A forwarding"

"$NATLAB" loss "$LAB" 12.5 || fail "loss 12.5"
for r in "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B"; do
  ip netns exec "$r" iptables -S | grep -q -- "--probability 0.125" || fail "loss rule missing in $r"
done
"$NATLAB" loss "$LAB" 0 || fail "loss 0"
ip netns exec "$NATLAB_NS_ROUTER_A" iptables -S | grep -q -- "statistic" && fail "loss rule left behind"
"$NATLAB" loss "$LAB" 101 2>/dev/null && fail "loss above 100 accepted"

"$NATLAB" rate "$LAB" 100mbit || fail "rate 100mbit"
for r in "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B"; do
  tc -n "$r" qdisc show dev wan0 | grep -q "tbf .*rate 100Mbit" || fail "tbf missing in $r"
done
"$NATLAB" rate "$LAB" 100mbit 20 || fail "rate 100mbit with a 20 ms queue"
tc -n "$NATLAB_NS_ROUTER_A" qdisc show dev wan0 | grep -q "tbf .*lat 20ms" || fail "tbf queue of 20 ms missing"
"$NATLAB" rate "$LAB" 100mbit 3000 || fail "rate 100mbit with a 3 s queue"
"$NATLAB" rate "$LAB" 100mbit 0 2>/dev/null && fail "empty queue accepted"
"$NATLAB" rate "$LAB" off || fail "rate off"
tc -n "$NATLAB_NS_ROUTER_A" qdisc show dev wan0 | grep -q tbf && fail "tbf left behind"
"$NATLAB" rate "$LAB" fast 2>/dev/null && fail "bad rate accepted"

# Delay: a delay line in each router and in the master server's host, fed from the raw
# table; a TCP connection attempt from host A to a closed port of the master server's host
# is refused one round trip later, no sooner than the delay.
export NATLAB_DELAY_PROGRAM=$DELAY_PROGRAM
readonly DELAY_MS=200
# The lab's delay lines holding packets for $1 us and dropping $2 ppm.
delay_lines() {
  local ns pid count=0
  for ns in "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B" "$NATLAB_NS_WAN"; do
    for pid in $(ip netns pids "$ns"); do
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "natlab_delay --queue 0 --delay-us $1 --loss-ppm $2 " \
        && count=$((count + 1))
    done
  done
  echo $count
}
refused_after_ms() {
  ip netns exec "$NATLAB_NS_HOST_A" bash -c \
    's=$(date +%s%N); (exec 3<>/dev/tcp/198.18.0.1/9) 2>/dev/null; echo $(( ($(date +%s%N) - s) / 1000000 ))'
}
"$NATLAB" delay "$LAB" $DELAY_MS 1.5 || fail "delay $DELAY_MS 1.5"
[ "$(delay_lines $((DELAY_MS * 500)) 15000)" -eq 3 ] || fail "three delay lines expected"
for ns in "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B"; do
  ip netns exec "$ns" iptables -t raw -S PREROUTING | grep -q -- "-i wan0 -j NATLAB_DELAY" || fail "raw rule missing in $ns"
done
ip netns exec "$NATLAB_NS_WAN" iptables -t raw -S OUTPUT | grep -q -- "-j NATLAB_DELAY" || fail "raw rule missing in $NATLAB_NS_WAN"
# A swinging delay: each line holds every packet up to 40 ms more, a new level every 50 ms.
"$NATLAB" delay "$LAB" $DELAY_MS 0 40 || fail "delay $DELAY_MS 0 40"
swinging=0
for ns in "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B" "$NATLAB_NS_WAN"; do
  for pid in $(ip netns pids "$ns"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--delay-us $((DELAY_MS * 500)) --loss-ppm 0 --swing-us 40000 --swing-every-us 50000 " \
      && swinging=$((swinging + 1))
  done
done
[ "$swinging" -eq 3 ] || fail "three swinging delay lines expected, $swinging found"
took=$(refused_after_ms)
[ "$took" -ge "$DELAY_MS" ] || fail "round trip to the master server took $took ms with $DELAY_MS ms and a swing added"
"$NATLAB" delay "$LAB" $DELAY_MS 0 fast 2>/dev/null && fail "bad swing accepted"
"$NATLAB" delay "$LAB" $DELAY_MS || fail "delay $DELAY_MS"
took=$(refused_after_ms)
[ "$took" -ge "$DELAY_MS" ] || fail "round trip to the master server took $took ms with $DELAY_MS ms added"
"$NATLAB" delay "$LAB" 0 || fail "delay 0"
[ "$(delay_lines $((DELAY_MS * 500)) 0)" -eq 0 ] || fail "delay lines left behind"
ip netns exec "$NATLAB_NS_WAN" iptables -t raw -S NATLAB_DELAY | grep -q NFQUEUE && fail "raw rule left behind"
"$NATLAB" delay "$LAB" 10001 2>/dev/null && fail "delay above 10 s accepted"

"$NATLAB" hosts "$LAB" master.lab || fail "hosts"
ip netns exec "$NATLAB_NS_HOST_A" getent hosts master.lab | grep -q "^198.18.0.1 " || fail "host name not resolved in host A"

"$NATLAB" down "$LAB" || fail "down"
"$NATLAB" down "$LAB" || fail "second down"
for ns in "$NATLAB_NS_WAN" "$NATLAB_NS_ROUTER_A" "$NATLAB_NS_ROUTER_B" "$NATLAB_NS_HOST_A" "$NATLAB_NS_HOST_B"; do
  ns_exists "$ns" && fail "namespace $ns left behind"
  [ -e "/etc/netns/$ns" ] && fail "/etc/netns/$ns left behind"
done
# The hairpin form: one router, both hosts on its LAN, the WAN address turned back into it.
"$NATLAB" hairpin "$LAB" || fail "hairpin"
info=$("$NATLAB" info "$LAB")
grep -qx "NATLAB_HOST_B=198.18.1.3" <<<"$info" || fail "hairpin info: host B"
grep -q "ROUTER_B" <<<"$info" && fail "hairpin info names a router B"
ns_exists "$LAB-rb" && fail "hairpin lab has a router B"
ip netns exec "$LAB-ra" iptables -t nat -S PREROUTING | grep -q -- "--to-destination 198.18.1.3" || fail "hairpin DNAT"
"$NATLAB" down "$LAB" || fail "down of the hairpin lab"
for ns in "$LAB-wan" "$LAB-ra" "$LAB-ha" "$LAB-hb"; do ns_exists "$ns" && fail "namespace $ns left behind"; done

"$NATLAB" up "bad/name" 2>/dev/null && fail "bad name accepted"
"$NATLAB" frobnicate 2>/dev/null && fail "unknown command accepted"
echo PASSED
