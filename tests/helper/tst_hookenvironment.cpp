// What the daemon's hook reports, as the helper checks it before it applies anything
// as root (HookEnvironment), which variables the hook passes at all, and the overlap
// rule between users' tunnels (RouteRegistry).
#include "hook/hookvariables.h"
#include "hookenvironment.h"
#include "routeregistry.h"
#include "tunnelnetwork.h"

#include <QMap>
#include <QtTest>

namespace {

using Variables = QMap<QString, QString>;

// What openvpn 2.6 gives the route-up program for the lab's server (topology subnet).
Variables routeUp()
{
    // The unaltered report that every refusal row starts from: routes are numbered 1 and 2 and
    // foreign options 1 to 3 with no gaps, and route 2 has no route_gateway_2, which the
    // expectation in readsWhatOpenvpnReports reads as a null gateway.
    return {{QStringLiteral("script_type"), QStringLiteral("route-up")},
            {QStringLiteral("dev"), QStringLiteral("c2v3")},
            {QStringLiteral("tun_mtu"), QStringLiteral("1500")},
            {QStringLiteral("ifconfig_local"), QStringLiteral("10.202.1.2")},
            {QStringLiteral("ifconfig_netmask"), QStringLiteral("255.255.255.0")},
            {QStringLiteral("route_vpn_gateway"), QStringLiteral("10.202.1.1")},
            {QStringLiteral("route_net_gateway"), QStringLiteral("192.168.1.1")},
            {QStringLiteral("trusted_ip"), QStringLiteral("10.201.1.2")},
            {QStringLiteral("route_network_1"), QStringLiteral("10.203.1.0")},
            {QStringLiteral("route_netmask_1"), QStringLiteral("255.255.255.0")},
            {QStringLiteral("route_gateway_1"), QStringLiteral("10.202.1.1")},
            {QStringLiteral("route_network_2"), QStringLiteral("172.16.0.0")},
            {QStringLiteral("route_netmask_2"), QStringLiteral("255.240.0.0")},
            {QStringLiteral("foreign_option_1"), QStringLiteral("dhcp-option DNS 10.203.1.53")},
            {QStringLiteral("foreign_option_2"), QStringLiteral("dhcp-option DOMAIN lab.corrivo.test")},
            {QStringLiteral("foreign_option_3"), QStringLiteral("dhcp-option NTP 10.203.1.1")}};
}

// Builds the wire form as name=value entries, each ended by a NUL, so a non-empty map always
// yields bytes whose last byte is NUL. QMap iterates in key order, so the entries come out sorted
// by name rather than in the order routeUp lists them.
QByteArray message(const Variables &variables)
{
    QByteArray bytes;
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        bytes += it.key().toLatin1() + '=' + it.value().toLatin1() + '\0';
    return bytes;
}

// Turns "address/length" text into a registry prefix through QHostAddress::parseSubnet. Every
// caller here passes well-formed text.
RouteRegistry::Prefix prefix(const char *text)
{
    const QPair<QHostAddress, int> parsed = QHostAddress::parseSubnet(QLatin1String(text));
    return {parsed.first, parsed.second};
}

}  // namespace

// Each case hands raw bytes or a single name to the code under test and checks the result and the
// wording of the error. The _data slots supply rows, and QtTest runs the slot of the same name
// without the suffix once per row.
class TestHookEnvironment : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatOpenvpnReports()
    {
        QString error;
        const std::optional<HookEnvironment> parsed = HookEnvironment::parse(message(routeUp()), &error);
        QVERIFY2(parsed, qPrintable(error));
        // Both sides are cast to int so that QCOMPARE can print a mismatch without needing a
        // printer for the enum.
        QCOMPARE(int(parsed->script), int(HookEnvironment::Script::RouteUp));
        QCOMPARE(parsed->device, QStringLiteral("c2v3"));
        QCOMPARE(parsed->mtu, 1500);
        QCOMPARE(parsed->local, QHostAddress(QStringLiteral("10.202.1.2")));
        QCOMPARE(parsed->prefixLength, 24);
        // In topology subnet the report gives a netmask and no ifconfig_remote, so no peer address
        // is expected.
        QVERIFY(parsed->remote.isNull());
        QCOMPARE(parsed->vpnGateway, QHostAddress(QStringLiteral("10.202.1.1")));
        QCOMPARE(parsed->netGateway, QHostAddress(QStringLiteral("192.168.1.1")));
        QCOMPARE(parsed->trustedIp, QHostAddress(QStringLiteral("10.201.1.2")));
        // The report has no route_redirect_gateway_ipv4, so no redirect is expected.
        QVERIFY(!parsed->redirectIpv4);
        const QList<HookEnvironment::Route> routes{
            {QHostAddress(QStringLiteral("10.203.1.0")), 24, QHostAddress(QStringLiteral("10.202.1.1"))},
            {QHostAddress(QStringLiteral("172.16.0.0")), 12, QHostAddress()}};
        QCOMPARE(parsed->routes, routes);
        // Of the three foreign options, only the DNS one lands here and DOMAIN lands in
        // searchDomains. The NTP option is accepted but is expected in neither list.
        QCOMPARE(parsed->dnsServers, QList<QHostAddress>{QHostAddress(QStringLiteral("10.203.1.53"))});
        QCOMPARE(parsed->searchDomains, QStringList{QStringLiteral("lab.corrivo.test")});
    }

    void readsPointToPointAndTheDnsOption()
    {
        // A point-to-point report: ifconfig_remote with no ifconfig_netmask, plus the newer dns_*
        // variables in place of foreign options.
        Variables variables{{QStringLiteral("script_type"), QStringLiteral("up")},
                            {QStringLiteral("dev"), QStringLiteral("c2v0")},
                            {QStringLiteral("ifconfig_local"), QStringLiteral("10.8.0.6")},
                            {QStringLiteral("ifconfig_remote"), QStringLiteral("10.8.0.5")},
                            {QStringLiteral("route_net_gateway"), QStringLiteral("0.0.0.0")},
                            {QStringLiteral("route_redirect_gateway_ipv4"), QStringLiteral("2")},
                            {QStringLiteral("dns_server_1_address_1"), QStringLiteral("fd00::53")},
                            {QStringLiteral("dns_server_1_resolve_domains_1"), QStringLiteral("corp.example")},
                            {QStringLiteral("dns_search_domain_1"), QStringLiteral("Example.COM")}};
        QString error;
        const std::optional<HookEnvironment> parsed = HookEnvironment::parse(message(variables), &error);
        QVERIFY2(parsed, qPrintable(error));
        QCOMPARE(int(parsed->script), int(HookEnvironment::Script::Up));
        QCOMPARE(parsed->remote, QHostAddress(QStringLiteral("10.8.0.5")));
        // With a remote peer and no netmask, the local address is expected as a single host, /32.
        QCOMPARE(parsed->prefixLength, 32);
        // No default gateway on the machine: openvpn says 0.0.0.0.
        QVERIFY(parsed->netGateway.isNull());
        // The flag value 2 is expected to set both redirectIpv4 and blockLocal. Row "redirect
        // flag" shows that only 1 and 2 are accepted.
        QVERIFY(parsed->redirectIpv4);
        QVERIFY(parsed->blockLocal);
        QCOMPARE(parsed->dnsServers, QList<QHostAddress>{QHostAddress(QStringLiteral("fd00::53"))});
        // resolve_domains entries go to routingDomains and dns_search_domain entries go to
        // searchDomains. The case is kept as given, so Example.COM is not lowered.
        QCOMPARE(parsed->routingDomains, QStringList{QStringLiteral("corp.example")});
        QCOMPARE(parsed->searchDomains, QStringList{QStringLiteral("Example.COM")});
    }

    void refusesWhatIsNotPlain_data()
    {
        // A change to the good report (an empty value removes the variable) and a part
        // of the reason.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown script") << "script_type" << "down" << "script_type must be";
        QTest::newRow("no script") << "script_type" << "" << "script_type must be";
        QTest::newRow("device with a slash") << "dev" << "../eth0" << "dev is not an interface name";
        // This name is 16 characters, one more than the 15 that fit a Linux interface name with
        // its terminating NUL.
        QTest::newRow("device too long") << "dev" << "c2v1234567890123" << "dev is not an interface name";
        QTest::newRow("MTU too small") << "tun_mtu" << "100" << "tun_mtu must be a number from 576 to 9000";
        QTest::newRow("MTU too large") << "tun_mtu" << "65536" << "tun_mtu must be";
        // The value is within range, yet the sign alone is expected to make it fail.
        QTest::newRow("MTU with a sign") << "tun_mtu" << "+1500" << "tun_mtu must be";
        QTest::newRow("no local address") << "ifconfig_local" << "" << "ifconfig_local is missing";
        QTest::newRow("loopback address") << "ifconfig_local" << "127.0.0.2" << "ifconfig_local is not a usable IPv4";
        QTest::newRow("multicast address") << "ifconfig_local" << "224.0.0.1" << "ifconfig_local is not a usable";
        QTest::newRow("short address") << "ifconfig_local" << "10.1" << "ifconfig_local is not a plain dotted";
        // This is numerically the good address, yet the leading zero alone is expected to make it
        // fail.
        QTest::newRow("leading zeros") << "ifconfig_local" << "010.202.1.2" << "ifconfig_local is not";
        QTest::newRow("IPv6 as IPv4") << "ifconfig_local" << "fd00::2" << "ifconfig_local is not a usable IPv4";
        // Text after the address has to be refused rather than cut off, so that nothing rides
        // along behind a valid address.
        QTest::newRow("option injection") << "ifconfig_local" << "10.202.1.2 dev eth0" << "ifconfig_local is not";
        QTest::newRow("holey netmask") << "ifconfig_netmask" << "255.0.255.0" << "ifconfig_netmask is not a netmask";
        QTest::newRow("huge subnet") << "ifconfig_netmask" << "254.0.0.0" << "ifconfig_netmask is not a netmask of 8";
        // routeUp already has a netmask, so adding a remote gives both.
        QTest::newRow("both netmask and remote") << "ifconfig_remote" << "10.202.1.1" << "exactly one of";
        QTest::newRow("route with host bits") << "route_network_1" << "10.203.1.7" << "has host bits set";
        // A /0 mask would make the route a default route; the reason text names 1 as the smallest
        // length allowed.
        QTest::newRow("default route") << "route_netmask_1" << "0.0.0.0" << "route_netmask_1 is not a netmask of 1";
        QTest::newRow("route to loopback") << "route_network_1" << "127.0.0.0" << "route_network_1 is not a usable";
        QTest::newRow("route without mask") << "route_netmask_1" << "" << "route_network_1 has no route_netmask_1";
        // Routes 1 and 2 exist, so adding 4 skips 3.
        QTest::newRow("gap in routes") << "route_network_4" << "10.9.0.0" << "route_network_N is not numbered";
        QTest::newRow("stray netmask") << "route_netmask_7" << "255.0.0.0" << "route_netmask_7 has no route_network_7";
        // Only a literal address is expected here; the net_gateway keyword that profile routes use
        // is refused in the report.
        QTest::newRow("gateway not an address") << "route_gateway_1" << "net_gateway" << "route_gateway_1 is not";
        QTest::newRow("not a dhcp-option") << "foreign_option_1" << "route 10.0.0.0 255.0.0.0" << "is not a dhcp-option";
        QTest::newRow("unknown dhcp-option") << "foreign_option_1" << "dhcp-option EXEC /bin/sh" << "unknown dhcp-option";
        QTest::newRow("DNS server on loopback") << "foreign_option_1" << "dhcp-option DNS 127.0.0.53" << "is not a name server";
        QTest::newRow("top-level domain") << "foreign_option_2" << "dhcp-option DOMAIN com" << "is not a plain domain name";
        // The space makes the whole option text fail the dhcp-option form before the domain itself
        // is judged.
        QTest::newRow("domain with a space") << "foreign_option_2" << "dhcp-option DOMAIN a.test b.test" << "is not a dhcp-option";
        // Options 1 to 3 exist, so adding 5 skips 4.
        QTest::newRow("gap in options") << "foreign_option_5" << "dhcp-option NTP 10.0.0.1" << "foreign_option_N is not numbered";
        QTest::newRow("redirect flag") << "route_redirect_gateway_ipv4" << "3" << "must be a number from 1 to 2";
        QTest::newRow("control character") << "dev" << "c2v\t1" << "not printable ASCII";
        // 0x7f is outside printable ASCII just like the tab in the row above.
        QTest::newRow("delete character") << "dev" << "c2v\x7f" << "not printable ASCII";
    }

    void refusesWhatIsNotPlain()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        Variables variables = routeUp();
        // An empty value stands for "remove the variable", because the data column cannot express
        // absence; otherwise insert replaces the existing value or adds a new variable.
        if (value.isEmpty())
            variables.remove(name);
        else
            variables.insert(name, value);
        QString error;
        QVERIFY(!HookEnvironment::parse(message(variables), &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        // Every refusal is expected to be a single line, whatever the offending value contains.
        QVERIFY(!error.contains(QLatin1Char('\n')));
    }

    void refusesMalformedMessages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray good = message(routeUp());
        // An empty message, a lone terminator and a good message missing its final NUL are all
        // expected to fail as incomplete.
        QTest::newRow("empty") << QByteArray() << "empty or incomplete";
        QTest::newRow("only the end") << QByteArray(1, '\0') << "empty or incomplete";
        QTest::newRow("cut short") << good.chopped(1) << "empty or incomplete";
        QTest::newRow("a variable it must not pass")
            << good + QByteArrayLiteral("password=secret") + '\0' << "must not pass: password";
        // An entry without '=' is expected to be judged by its whole text as a name, so "dev" is
        // named as a variable the hook must not pass.
        QTest::newRow("no equals sign") << good + QByteArrayLiteral("dev") + '\0' << "must not pass: dev";
        QTest::newRow("empty entry") << good + QByteArray(1, '\0') << "must not pass";
        // The raw 0xe9 byte goes in directly, bypassing message() and its Latin-1 conversion.
        QTest::newRow("high byte") << good + QByteArrayLiteral("dev=c2v\xe9") + '\0' << "not printable ASCII";
        // routeUp already holds dev, so this entry repeats the name.
        QTest::newRow("given twice") << good + QByteArrayLiteral("dev=c2v4") + '\0' << "dev is given twice";
        // A single 70000-byte entry with no '='. The expected reason shows that size is judged
        // before the entry's name.
        QTest::newRow("too large") << good + QByteArray(70000, 'x') + '\0' << "too large";
        QByteArray many = good;
        for (int i = 1; i <= 600; ++i)
            many += "route_network_" + QByteArray::number(i + 100) + "=10.0.0.0" + '\0';
        QTest::newRow("too many entries") << many << "too many entries";
        QByteArray routes;
        Variables variables = routeUp();
        // This replaces routes 1 and 2 and adds more, giving MaxRoutes + 1 contiguous routes. Each
        // 10.i.0.0/16 has no host bits, so only the count can fail. The reason string assumes
        // MaxRoutes is 100.
        for (int i = 1; i <= HookEnvironment::MaxRoutes + 1; ++i) {
            variables.insert(QStringLiteral("route_network_%1").arg(i), QStringLiteral("10.%1.0.0").arg(i));
            variables.insert(QStringLiteral("route_netmask_%1").arg(i), QStringLiteral("255.255.0.0"));
        }
        QTest::newRow("too many routes") << message(variables) << "too many route_network_N (101; at most 100)";
    }

    void refusesMalformedMessages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QString error;
        QVERIFY(!HookEnvironment::parse(bytes, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
    }

    void theHookPassesOnlyTheNetworkSettings_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("passed");
        // Accepted names include indexes of one to three digits and the IPv6 and dns_* families.
        for (const char *name : {"script_type", "dev", "tun_mtu", "ifconfig_local", "ifconfig_netmask",
                                 "ifconfig_remote", "ifconfig_ipv6_local", "route_vpn_gateway", "route_net_gateway",
                                 "trusted_ip", "route_network_1", "route_netmask_12", "route_gateway_100",
                                 "route_ipv6_network_2", "foreign_option_3", "dns_search_domain_1",
                                 "dns_server_1_address_2", "dns_server_2_resolve_domains_1",
                                 "route_redirect_gateway_ipv4"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // Refused names include index 0, a leading zero, an empty index, trailing letters, a
        // five-digit index, a non-numeric server index, an unlisted dns_server field and plain
        // environment or credential names.
        for (const char *name : {"password", "username", "common_name", "config", "daemon_pid", "tls_digest_0",
                                 "X509_0_CN", "route_network_0", "route_network_01", "route_network_", "route_network_1x",
                                 "foreign_option_12345", "dns_server_1_sni", "dns_server_x_address_1", "PATH",
                                 "script_context", "peer_cert", "auth_control_file"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }

    void theHookPassesOnlyTheNetworkSettings()
    {
        QFETCH(QString, name);
        QFETCH(bool, passed);
        QCOMPARE(hookvariables::allowed(name.toStdString()), passed);
    }

    void overlapsBetweenUsers_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("overlap");
        QTest::newRow("same") << "10.203.1.0/24" << "10.203.1.0/24" << true;
        QTest::newRow("inside") << "10.203.1.128/25" << "10.203.0.0/16" << true;
        QTest::newRow("outside") << "10.0.0.0/8" << "10.203.1.0/24" << true;
        QTest::newRow("neighbours") << "10.203.1.0/24" << "10.203.2.0/24" << false;
        QTest::newRow("host in net") << "10.203.1.5/32" << "10.203.1.0/24" << true;
        QTest::newRow("half of everything") << "0.0.0.0/1" << "10.1.0.0/16" << true;
        QTest::newRow("other half") << "128.0.0.0/1" << "10.1.0.0/16" << false;
        // An IPv6 and an IPv4 prefix are expected never to overlap.
        QTest::newRow("other family") << "fd00::/8" << "10.0.0.0/8" << false;
        QTest::newRow("IPv6") << "fd00:1::/32" << "fd00::/16" << true;
    }

    void overlapsBetweenUsers()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, overlap);
        // The temporary QByteArray lives to the end of the full expression, so constData stays
        // valid while prefix() parses it.
        const RouteRegistry::Prefix first = prefix(a.toLatin1().constData());
        const RouteRegistry::Prefix second = prefix(b.toLatin1().constData());
        QCOMPARE(RouteRegistry::overlaps(first, second), overlap);
        // Overlap has to be symmetric, so both orders are checked.
        QCOMPARE(RouteRegistry::overlaps(second, first), overlap);

        // Only another user's live session counts.
        RouteRegistry registry;
        registry.claim(1001, QStringLiteral("c2v0"), {first});
        // The same user's other device never conflicts, even with an overlapping prefix.
        QVERIFY(registry.conflict(1001, QStringLiteral("c2v1"), {second}).isEmpty());
        // Another user conflicts exactly when the prefixes overlap.
        QCOMPARE(registry.conflict(1002, QStringLiteral("c2v1"), {second}).isEmpty(), !overlap);
        if (overlap) {
            // The message names the new prefix first and the claimed one second.
            QCOMPARE(registry.conflict(1002, QStringLiteral("c2v1"), {second}),
                     QStringLiteral("%1 overlaps %2 of another user's tunnel")
                         .arg(RouteRegistry::text(second), RouteRegistry::text(first)));
        }
        // Releasing by device name drops uid 1001's claim, after which nothing conflicts.
        registry.release(QStringLiteral("c2v0"));
        QVERIFY(registry.conflict(1002, QStringLiteral("c2v1"), {second}).isEmpty());
    }

    void profileRedirect_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("redirect");
        QTest::addColumn<bool>("local");
        // A redirect counts only where redirect-gateway starts a line. "local" sets the out flag,
        // and "!ipv4" turns the redirect off.
        QTest::newRow("none") << "client\nroute 10.0.0.0 255.0.0.0\n" << false << false;
        QTest::newRow("def1") << "client\nredirect-gateway def1\n" << true << false;
        QTest::newRow("plain") << "redirect-gateway\n" << true << false;
        QTest::newRow("local") << "redirect-gateway local def1\n" << true << true;
        QTest::newRow("IPv6 only") << "redirect-gateway ipv6 !ipv4\n" << false << false;
        QTest::newRow("not at the start") << "push redirect-gateway def1\n" << false << false;
    }

    void profileRedirect()
    {
        QFETCH(QString, profile);
        QFETCH(bool, redirect);
        QFETCH(bool, local);
        // The flag starts at the opposite of the expected value, so the comparison proves
        // profileRedirect writes it in every row, including the rows where it stays false.
        bool isLocal = !local;
        QCOMPARE(TunnelNetwork::profileRedirect(profile.toStdString(), &isLocal), redirect);
        QCOMPARE(isLocal, local);
    }

    void profileExclusionsAreTheNetGatewayRoutes()
    {
        const std::string profile = "client\nroute 10.99.0.0 255.255.0.0 net_gateway\n"
                                    "route 10.98.0.0 255.255.0.0 10.0.0.1\nroute 192.0.2.7 255.255.255.255 net_gateway 5\n"
                                    "route 10.97.0.0 255.0.255.0 net_gateway\n";
        QCOMPARE(TunnelNetwork::profileExclusions(profile),
                 (QList<RouteRegistry::Prefix>{prefix("10.99.0.0/16"), prefix("192.0.2.7/32")}));
    }
};

// Runs the cases under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHookEnvironment)
#include "tst_hookenvironment.moc"
