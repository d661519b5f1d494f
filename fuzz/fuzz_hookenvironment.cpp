// What the daemon's hook reports, as the helper checks it (HookEnvironment::parse): the
// input is the message itself, entries "NAME=VALUE" each ended by a NUL byte. Besides
// the sanitizers' findings: a refusal has a one-line reason, and what is accepted is
// within the bounds the helper applies as root: an interface name, an MTU in range,
// unicast addresses, routes of 1 to 32 bits without host bits, plain domains, and no
// more routes, servers or domains than allowed.

#include <QByteArray>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "hookenvironment.h"
#include "linkdnscheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QString error;
    const std::optional<HookEnvironment> ok = HookEnvironment::parse(FuzzSupport::bytes(data, size), &error);
    if (!ok) {
        FuzzSupport::require(!error.isEmpty() && !error.contains(QLatin1Char('\n')) && !error.contains(QChar(0)),
                             "a refusal has a one-line reason", error.toStdString());
        return 0;
    }
    FuzzSupport::require(linkdns::isInterfaceName(ok->device), "the device is an interface name",
                         ok->device.toStdString());
    FuzzSupport::require(ok->mtu >= HookEnvironment::MinMtu && ok->mtu <= HookEnvironment::MaxMtu, "the MTU is in range");
    FuzzSupport::require(ok->local.protocol() == QAbstractSocket::IPv4Protocol && HookEnvironment::isUsableUnicast(ok->local)
                             && ok->prefixLength >= 8 && ok->prefixLength <= 32,
                         "the address is a unicast IPv4 address with a prefix of 8 to 32 bits");
    FuzzSupport::require(ok->remote.isNull() || HookEnvironment::isUsableUnicast(ok->remote), "the peer is unicast");
    FuzzSupport::require(ok->routes.size() <= HookEnvironment::MaxRoutes
                             && ok->routes6.size() <= HookEnvironment::MaxRoutes,
                         "routes within bounds");
    for (const HookEnvironment::Route &route : ok->routes) {
        const quint32 mask = ~quint32(0) << (32 - route.prefixLength);
        FuzzSupport::require(route.prefixLength >= 1 && route.prefixLength <= 32
                                 && (route.network.toIPv4Address() & ~mask) == 0
                                 && HookEnvironment::isUsableUnicast(route.network),
                             "a route is a unicast network without host bits", route.network.toString().toStdString());
        FuzzSupport::require(route.gateway.isNull() || HookEnvironment::isUsableUnicast(route.gateway),
                             "a gateway is unicast");
    }
    for (const HookEnvironment::Route &route : ok->routes6)
        FuzzSupport::require(route.prefixLength >= 1 && route.prefixLength <= 128
                                 && HookEnvironment::isUsableUnicast(route.network),
                             "an IPv6 route is a unicast network");
    FuzzSupport::require(ok->dnsServers.size() <= linkdns::MaxServers, "servers within bounds");
    for (const QHostAddress &server : ok->dnsServers)
        FuzzSupport::require(linkdns::isServerAddress(server), "servers are unicast addresses");
    for (const QString &domain : ok->searchDomains + ok->routingDomains)
        FuzzSupport::require(linkdns::isPlainDomainName(domain), "domains are plain names", domain.toStdString());
    return 0;
}
