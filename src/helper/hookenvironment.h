#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What corrivo2-hook reports from openvpn's script environment (src/helper/hook/),
// checked strictly: the values come from the tunnel's server by way of an unprivileged
// daemon, and the helper applies them as root. A message is refused whole, with a
// one-line reason, when any entry is wrong: an unknown or repeated name, an address
// that is not a plain unicast one, a netmask that is not contiguous, a route whose
// network has host bits, an MTU out of range, a domain that is not a plain name, a
// numbered series with a gap, or more than the bounds below.
struct HookEnvironment
{
    enum class Script { Up, RouteUp };

    struct Route
    {
        QHostAddress network;
        int prefixLength = 0;
        QHostAddress gateway;  // null when openvpn gave none
        bool operator==(const Route &other) const
        {
            return network == other.network && prefixLength == other.prefixLength && gateway == other.gateway;
        }
    };

    static constexpr int MinMtu = 576;
    static constexpr int MaxMtu = 9000;
    static constexpr int MaxRoutes = 100;
    static constexpr int MaxForeignOptions = 64;

    Script script = Script::Up;
    QString device;
    int mtu = 1500;
    QHostAddress local;            // ifconfig_local
    int prefixLength = 32;         // from ifconfig_netmask; 32 with ifconfig_remote
    QHostAddress remote;           // ifconfig_remote (point to point), else null
    QHostAddress local6;           // ifconfig_ipv6_local, or null
    int prefixLength6 = 128;
    QHostAddress vpnGateway;       // route_vpn_gateway, or null
    QHostAddress netGateway;       // route_net_gateway, or null
    QHostAddress trustedIp;        // the server's address (trusted_ip), or null
    bool redirectIpv4 = false;     // route_redirect_gateway_ipv4 (newer openvpn releases; not 2.6.14)
    bool blockLocal = false;       // ... with block-local
    QList<Route> routes;           // route_network_N / route_netmask_N / route_gateway_N
    QList<Route> routes6;          // route_ipv6_network_N / route_ipv6_gateway_N
    QList<QHostAddress> dnsServers;
    QStringList searchDomains;
    QStringList routingDomains;

    // Parses the hook's message (entries "NAME=VALUE", each ended by a NUL byte).
    static std::optional<HookEnvironment> parse(const QByteArray &message, QString *error);

    // A prefix length for a contiguous IPv4 netmask, -1 for anything else.
    static int prefixOfNetmask(const QHostAddress &netmask);
    // An address a tunnel may give this machine or route to: IPv4 outside 0/8, 127/8 and
    // 224/3, IPv6 outside ::/8, fe80::/10 and ff00::/8; no scope.
    static bool isUsableUnicast(const QHostAddress &address);
};
