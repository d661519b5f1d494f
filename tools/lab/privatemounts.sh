#!/bin/sh
# Runs a program (as root) in the private mount namespace it is started in (unshare
# --mount --propagation private), for tests and demos of the root helper:
#
#   privatemounts.sh TUN NETNS PROGRAM [ARGUMENT...]
#
# TUN: a tun device node (char 10,200) of mode 0666, bound over /dev/net/tun so that the
# helper's unprivileged daemons can open it where the machine's is 0600. The machine's
# resolvers are put out of reach: /run/dbus becomes an empty tmpfs (no system bus, so
# no systemd-resolved), resolvconf is hidden, and DBUS_SYSTEM_BUS_ADDRESS names nothing.
# NETNS: a named network namespace (ip netns) to run PROGRAM in, or "-" for the
# machine's own network.
set -e
PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount --bind "$1" /dev/net/tun
if [ -d /run/dbus ]; then mount -t tmpfs -o mode=0755 none /run/dbus; fi
for program in /usr/sbin/resolvconf /sbin/resolvconf; do
    if [ -e "$program" ]; then mount --bind /dev/null "$program"; fi
done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/none
namespace=$2
shift 2
if [ "$namespace" = - ]; then exec "$@"; fi
exec ip netns exec "$namespace" "$@"
