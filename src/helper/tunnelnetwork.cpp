/*
 * Configures and tears down the addresses and routes of one session's tun device from the daemon's
 * hook reports, claiming every network in the shared RouteRegistry before touching the system. The
 * static profileExclusions() and profileRedirect() read the profile text, and their results are
 * stored through the setters. applyUp() checks the device, claims its addresses and configures the
 * link. applyRoutes() admits or refuses the reported routes and adds them. remove() deletes the
 * gateway routes and releases every claim. Gateway routes outside the device are kept in
 * m_gatewayRoutes as "ADDR/PREFIX via GW" text.
 */
#include "tunnelnetwork.h"

#include <QRegularExpression>

#include <net/if.h>

#include "helperlog.h"
#include "fixedprogram.h"
#include "sessionrecord.h"

namespace {

RouteRegistry::Prefix networkOf(const QHostAddress &address, int prefixLength)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 mask = prefixLength == 0 ? 0 : ~quint32(0) << (32 - prefixLength);
        return {QHostAddress(address.toIPv4Address() & mask), prefixLength};
    }
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int bit = prefixLength; bit < 128; ++bit)
        bytes[bit / 8] &= quint8(~(0x80 >> (bit % 8)));
    return {QHostAddress(bytes), prefixLength};
}

// The profile is the filter's output: one directive a line, plain words.
QList<QStringList> directives(const std::string &profile)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QList<QStringList> lines;
    for (const QString &line : QString::fromStdString(profile).split(QLatin1Char('\n'))) {
        // Splitting on any whitespace and dropping blank lines means every returned entry has at
        // least one word, which words.first() in profileRedirect relies on.
        const QStringList words = line.trimmed().split(blanks, Qt::SkipEmptyParts);
        if (!words.isEmpty())
            lines << words;
    }
    return lines;
}

QString prefixText(const RouteRegistry::Prefix &prefix)
{
    return RouteRegistry::text(prefix);
}

} // namespace

TunnelNetwork::TunnelNetwork(const QString &device, int ifindex, uid_t owner, RouteRegistry *registry)
    : m_device(device)
    , m_ifindex(ifindex)
    , m_owner(owner)
    , m_registry(registry)
{
}

void TunnelNetwork::setProfileExclusions(const QList<RouteRegistry::Prefix> &exclusions)
{
    m_exclusions = exclusions;
}

QList<RouteRegistry::Prefix> TunnelNetwork::profileExclusions(const std::string &profile)
{
    QList<RouteRegistry::Prefix> exclusions;
    for (const QStringList &words : directives(profile)) {
        if (words.size() < 4 || words.at(0) != QLatin1String("route") || words.at(3) != QLatin1String("net_gateway"))
            continue;
        QHostAddress network;
        QHostAddress mask;
        const int length = mask.setAddress(words.at(2)) ? HookEnvironment::prefixOfNetmask(mask) : -1;
        // IPv4 only. A length of 0 or less is skipped, which also covers the -1 set for an
        // unreadable mask, and networkOf clears the host bits.
        if (network.setAddress(words.at(1)) && network.protocol() == QAbstractSocket::IPv4Protocol && length > 0)
            exclusions.append(networkOf(network, length));
    }
    return exclusions;
}

void TunnelNetwork::setProfileRedirect(bool redirect, bool local)
{
    m_profileRedirect = redirect;
    m_profileRedirectLocal = local;
}

bool TunnelNetwork::profileRedirect(const std::string &profile, bool *local)
{
    bool redirect = false;
    *local = false;
    // Every redirect-gateway line overwrites both results, so the last one wins; its "!ipv4" word
    // turns the redirect off.
    for (const QStringList &words : directives(profile)) {
        if (words.first() != QLatin1String("redirect-gateway"))
            continue;
        redirect = !words.contains(QLatin1String("!ipv4"));
        *local = words.contains(QLatin1String("local"));
    }
    return redirect;
}

bool TunnelNetwork::checkDevice(const HookEnvironment &environment, QString *error) const
{
    if (environment.device != m_device) {
        *error = QStringLiteral("the daemon reported the device %1; this session's device is %2")
                     .arg(environment.device, m_device);
        return false;
    }
    // if_nametoindex gives 0 for a missing name and a different index for a device recreated under
    // the same name, so both cases fail here.
    if (int(::if_nametoindex(m_device.toLatin1().constData())) != m_ifindex) {
        *error = QStringLiteral("the device %1 is gone").arg(m_device);
        return false;
    }
    return true;
}

bool TunnelNetwork::claim(const QList<RouteRegistry::Prefix> &prefixes, QString *error)
{
    const QString conflict = m_registry->conflict(m_owner, m_device, prefixes);
    if (!conflict.isEmpty()) {
        *error = conflict;
        return false;
    }
    m_registry->claim(m_owner, m_device, prefixes);
    return true;
}

bool TunnelNetwork::ip(const QStringList &arguments, QString *error) const
{
    const QString program = fixedprogram::ipProgram();
    if (program.isEmpty()) {
        *error = QStringLiteral("ip (iproute2) is not installed in the system's directories");
        return false;
    }
    return fixedprogram::run(program, arguments, {}, nullptr, error);
}

bool TunnelNetwork::applyUp(const HookEnvironment &environment, QString *error)
{
    if (!checkDevice(environment, error))
        return false;
    QList<RouteRegistry::Prefix> prefixes;
    if (environment.remote.isNull())
        prefixes << networkOf(environment.local, environment.prefixLength);
    else
        prefixes << RouteRegistry::Prefix(environment.local, 32) << RouteRegistry::Prefix(environment.remote, 32);
    if (!environment.local6.isNull())
        prefixes << networkOf(environment.local6, environment.prefixLength6);
    // A restart of the daemon reports everything again: the earlier claims go.
    m_registry->release(m_device);
    if (!claim(prefixes, error))
        return false;

    // A restart of the daemon reports again: what the last report set goes first.
    for (const QString &route : std::as_const(m_gatewayRoutes))
        removeGatewayRoute(route);
    m_gatewayRoutes.clear();
    const QString dev = QStringLiteral("dev");
    QStringList address{QStringLiteral("address"), QStringLiteral("add")};
    if (environment.remote.isNull())
        address << environment.local.toString() + QLatin1Char('/') + QString::number(environment.prefixLength);
    else
        address << environment.local.toString() << QStringLiteral("peer") << environment.remote.toString();
    address << dev << m_device;
    // Flushing routes and addresses first lets a repeated report add them again without ip failing
    // on existing entries; the link goes up only after its MTU and addresses are set.
    if (!ip({QStringLiteral("route"), QStringLiteral("flush"), dev, m_device}, error)
        || !ip({QStringLiteral("address"), QStringLiteral("flush"), dev, m_device}, error)
        || !ip({QStringLiteral("link"), QStringLiteral("set"), dev, m_device, QStringLiteral("mtu"),
                QString::number(environment.mtu)},
               error)
        || !ip(address, error))
        return false;
    // nodad makes the IPv6 address usable at once instead of after duplicate address detection.
    if (!environment.local6.isNull()
        && !ip({QStringLiteral("-6"), QStringLiteral("address"), QStringLiteral("add"),
                environment.local6.toString() + QLatin1Char('/') + QString::number(environment.prefixLength6), dev,
                m_device, QStringLiteral("nodad")},
               error))
        return false;
    return ip({QStringLiteral("link"), QStringLiteral("set"), dev, m_device, QStringLiteral("up")}, error);
}

bool TunnelNetwork::applyRoutes(const HookEnvironment &environment, QString *error)
{
    if (!checkDevice(environment, error))
        return false;
    QList<RouteRegistry::Prefix> deviceRoutes;
    QList<QPair<RouteRegistry::Prefix, QHostAddress>> gatewayRoutes;
    for (const HookEnvironment::Route &route : environment.routes) {
        const RouteRegistry::Prefix prefix(route.network, route.prefixLength);
        // A route with no gateway, or via the tunnel's gateway, goes on the device. A route via
        // the machine's gateway is allowed only when the profile listed that exact prefix as
        // net_gateway. Any other route refuses the whole report before anything is claimed or
        // added.
        if (route.gateway.isNull() || route.gateway == environment.vpnGateway) {
            deviceRoutes << prefix;
        } else if (!environment.netGateway.isNull() && route.gateway == environment.netGateway
                   && m_exclusions.contains(prefix)) {
            gatewayRoutes << qMakePair(prefix, route.gateway);
        } else {
            *error = QStringLiteral("the route to %1 via %2 is refused: routes go through the tunnel's gateway %3 only")
                         .arg(prefixText(prefix), route.gateway.toString(),
                              environment.vpnGateway.isNull() ? QStringLiteral("(none)")
                                                              : environment.vpnGateway.toString());
            return false;
        }
    }
    // Being longer than /0, the two /1 halves win over the default route for every IPv4
    // destination.
    if (environment.redirectIpv4 || m_profileRedirect) {
        // Two halves: the machine's own default route stays as it is.
        deviceRoutes << RouteRegistry::Prefix(QHostAddress(QStringLiteral("0.0.0.0")), 1)
                     << RouteRegistry::Prefix(QHostAddress(QStringLiteral("128.0.0.0")), 1);
        // The server's address gets a /32 via the machine's gateway, so its traffic stays outside
        // the tunnel; the profile's "local" word leaves this route out.
        if (!environment.trustedIp.isNull() && !environment.netGateway.isNull() && !m_profileRedirectLocal)
            gatewayRoutes << qMakePair(RouteRegistry::Prefix(environment.trustedIp, 32), environment.netGateway);
    }
    // IPv6 routes get no gateway check: every one of them goes on the device.
    for (const HookEnvironment::Route &route : environment.routes6)
        deviceRoutes << RouteRegistry::Prefix(route.network, route.prefixLength);

    QList<RouteRegistry::Prefix> all = deviceRoutes;
    for (const auto &route : std::as_const(gatewayRoutes))
        all << route.first;
    // Every prefix is claimed before the first ip call, so a conflict adds nothing to the system.
    if (!claim(all, error))
        return false;

    const QString dev = QStringLiteral("dev");
    for (const RouteRegistry::Prefix &prefix : std::as_const(deviceRoutes)) {
        QStringList arguments{QStringLiteral("route"), QStringLiteral("add"), prefixText(prefix), dev, m_device};
        if (prefix.first.protocol() == QAbstractSocket::IPv6Protocol)
            arguments.prepend(QStringLiteral("-6"));
        if (!ip(arguments, error))
            return false;
    }
    for (const auto &route : std::as_const(gatewayRoutes)) {
        if (!ip({QStringLiteral("route"), QStringLiteral("add"), prefixText(route.first), QStringLiteral("via"),
                 route.second.toString()},
                error))
            return false;
        // A route is recorded only after ip succeeds, so remove() deletes only routes that were
        // added; a failure stops the loop and leaves the later routes neither added nor recorded.
        m_gatewayRoutes << prefixText(route.first) + QStringLiteral(" via ") + route.second.toString();
    }
    return true;
}

LinkDns TunnelNetwork::dns(const HookEnvironment &environment) const
{
    LinkDns dns;
    dns.ifname = m_device;
    dns.ifindex = m_ifindex;
    dns.servers = environment.dnsServers;
    dns.searchDomains = environment.searchDomains;
    dns.routingDomains = environment.routingDomains;
    // Only the hook's IPv4 redirect makes this link the DNS default route; the profile redirect
    // from setProfileRedirect does not.
    dns.defaultRoute = environment.redirectIpv4;
    return dns;
}

QStringList TunnelNetwork::gatewayRoutes() const
{
    return m_gatewayRoutes;
}

// The device and its addresses are not touched here; only the gateway routes outside the device
// and the registry claims are removed.
void TunnelNetwork::remove()
{
    for (const QString &route : std::as_const(m_gatewayRoutes))
        removeGatewayRoute(route);
    m_gatewayRoutes.clear();
    m_registry->release(m_device);
}

// Failures are logged, not returned, so one route that cannot be removed does not stop the rest of
// the cleanup.
void TunnelNetwork::removeGatewayRoute(const QString &route)
{
    QString error;
    if (!sessionrecord::removeGatewayRoute(route, &error))
        helperLog(QStringLiteral("the route %1 was not removed: %2").arg(route, error));
}
