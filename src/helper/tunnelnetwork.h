#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include "hookenvironment.h"
#include "linkdns.h"
#include "routeregistry.h"

// One session's network on the machine, applied by the helper from what the daemon's
// hook reported (checked by HookEnvironment): the address(es) and MTU of the session's
// own tun device, routes through that device only, and the few routes outside it that
// a tunnel needs (the server's own address when the tunnel takes the default route,
// exclusions the profile asks for with "net_gateway"). Nothing is applied when one
// check fails. remove() takes it all away again (deleting the device takes its
// addresses and routes along).
class TunnelNetwork
{
public:
    TunnelNetwork(const QString &device, int ifindex, uid_t owner, RouteRegistry *registry);

    // Routes "route NETWORK NETMASK net_gateway" of the profile: the only networks
    // other than the server's address that may go to the machine's own gateway.
    void setProfileExclusions(const QList<RouteRegistry::Prefix> &exclusions);
    static QList<RouteRegistry::Prefix> profileExclusions(const std::string &profile);
    // The profile's own "redirect-gateway" for IPv4 (openvpn 2.6.14 does not tell the
    // hook about it); *local when its flags say the server is on the local network.
    void setProfileRedirect(bool redirect, bool local);
    static bool profileRedirect(const std::string &profile, bool *local);

    // The "up" step: MTU, addresses, link up.
    bool applyUp(const HookEnvironment &environment, QString *error);
    // The "route-up" step: the routes.
    bool applyRoutes(const HookEnvironment &environment, QString *error);
    // The name service settings the tunnel brought for its link (empty without servers).
    LinkDns dns(const HookEnvironment &environment) const;

    // "ADDR/PREFIX via GW" for each route applied outside the device.
    QStringList gatewayRoutes() const;
    // Removes the routes outside the device and releases the session's claims; the
    // device itself (with its addresses and routes) is deleted by the caller.
    void remove();
    static void removeGatewayRoute(const QString &route);

private:
    bool checkDevice(const HookEnvironment &environment, QString *error) const;
    bool claim(const QList<RouteRegistry::Prefix> &prefixes, QString *error);
    bool ip(const QStringList &arguments, QString *error) const;

    const QString m_device;
    const int m_ifindex;
    const uid_t m_owner;
    RouteRegistry *m_registry;
    QList<RouteRegistry::Prefix> m_exclusions;
    bool m_profileRedirect = false;
    bool m_profileRedirectLocal = false;
    QStringList m_gatewayRoutes;
};
