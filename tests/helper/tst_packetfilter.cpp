// The tunnel's packet filter against the real nft and the kernel, in network namespaces
// of the test's own: the test process's (the "machine", with the tunnel devices) and a
// peer's behind veth links named like the helper's tunnels, which listens on TCP.
#include <QCoreApplication>
#include <QtTest>

#include <cerrno>
#include <memory>

#include "netsandbox.h"
#include "packetfilter.h"

using netsandbox::connectAs;
using netsandbox::ip;

namespace {

// Checks the tunnel packet filter end to end against nft and the kernel. Each test installs or
// removes a filter through PacketFilter, or feeds packetfilter's script straight to nft, and then
// connects as a chosen uid from this namespace or the container's. A result of 0 means it
// connected and EHOSTUNREACH means the filter rejected it. initTestCase builds the topology once:
// c2vt0 and c2vt1 lead to the listening peer on subnets 77 and 79, and ct0 leads to a container
// that this namespace routes into c2vt0. cleanup removes both tunnels' filters after every test,
// so filters from one test do not carry into the next.
const QString Tunnel = QStringLiteral("c2vt0");
const QString OtherTunnel = QStringLiteral("c2vt1");
// Port is the peer's ordinary listening port; DnsPort is its second port, the only one the
// resolver exception opens.
constexpr quint16 Port = 7000;
constexpr quint16 DnsPort = 53;
// Three distinct uids. Owner and Stranger swap roles in installTwice and otherDeviceUntouched, so
// a rule that ignored the uid would show up there.
constexpr uid_t Owner = 4242001;
constexpr uid_t Stranger = 4242002;
constexpr uid_t Resolver = 4242003;

// Returns nft's listing of the one table packetfilter names for the device. run's result is not
// checked; callers compare the bytes instead, so a missing table fails the later comparison.
QByteArray listTable(const QString &device)
{
    QByteArray output;
    netsandbox::run({QStringLiteral("/usr/sbin/nft"), QStringLiteral("list"), QStringLiteral("table"),
                     QStringLiteral("inet"), packetfilter::tableName(device)},
                    &output);
    return output;
}

// Pipes a script to nft on stdin (`-f -`), so one call can carry several commands and lines.
// Returns true only if nft ends within 10 s with exit code 0; otherwise it logs nft's stderr.
bool feedNft(const QByteArray &script)
{
    QProcess nft;
    nft.start(QStringLiteral("/usr/sbin/nft"), {QStringLiteral("-f"), QStringLiteral("-")});
    nft.write(script);
    // Closing stdin marks the end of the script; without it nft keeps waiting for input and
    // waitForFinished times out.
    nft.closeWriteChannel();
    const bool ok = nft.waitForFinished(10000) && nft.exitCode() == 0;
    if (!ok)
        qWarning("nft: %s", nft.readAllStandardError().constData());
    return ok;
}

} // namespace

// Qt Test calls initTestCase once, then each test slot followed by cleanup. Each `_data` slot
// supplies rows, and its namesake runs once per row.
class TestPacketFilter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void reach_data();
    void reach();
    void removeRestoresReach();
    void installTwice();
    void otherDeviceUntouched();
    void forwardedTraffic();
    void resolverReachesDnsOnly_data();
    void resolverReachesDnsOnly();
    void rulesetListedBack();
    void badNames_data();
    void badNames();
    void installedDevicesOnlyOurs();

private:
    // Links `local` here to `remote` in the peer's namespace, subnet 10.N.0.0/24 and
    // fdN::/64, .1 here and .2 there.
    void link(const QString &local, const QString &remote, int subnet, pid_t peer);

    // m_peer listens on Port and DnsPort behind pv0 and pv1. m_container only sends, through ct1.
    // Both live as long as the test object.
    std::unique_ptr<netsandbox::Peer> m_peer;
    std::unique_ptr<netsandbox::Peer> m_container;
};

void TestPacketFilter::link(const QString &local, const QString &remote, int subnet, pid_t peer)
{
    QString failure;
    const QString v4 = QStringLiteral("10.%1.0.").arg(subnet);
    const QString v6 = QStringLiteral("fd%1::").arg(subnet);
    QVERIFY2(ip({QStringLiteral("link"), QStringLiteral("add"), local, QStringLiteral("type"), QStringLiteral("veth"),
                 QStringLiteral("peer"), QStringLiteral("name"), remote, QStringLiteral("netns"), QString::number(peer)},
                0, &failure),
             qPrintable(failure));
    for (const auto &[device, ns, host] : {std::tuple{local, pid_t(0), QStringLiteral("1")}, std::tuple{remote, peer, QStringLiteral("2")}}) {
        QVERIFY2(ip({QStringLiteral("address"), QStringLiteral("add"), v4 + host + QStringLiteral("/24"), QStringLiteral("dev"), device}, ns, &failure),
                 qPrintable(failure));
        // nodad skips duplicate address detection, so the IPv6 address can be used at once instead
        // of staying tentative.
        QVERIFY2(ip({QStringLiteral("address"), QStringLiteral("add"), v6 + host + QStringLiteral("/64"), QStringLiteral("dev"), device,
                     QStringLiteral("nodad")},
                    ns, &failure),
                 qPrintable(failure));
        QVERIFY2(ip({QStringLiteral("link"), QStringLiteral("set"), device, QStringLiteral("up")}, ns, &failure), qPrintable(failure));
    }
}

void TestPacketFilter::initTestCase()
{
    // The peer listens on both ports so the resolver test can tell the DNS port from any other.
    m_peer = std::make_unique<netsandbox::Peer>(QList<quint16>{Port, DnsPort});
    m_container = std::make_unique<netsandbox::Peer>();
    QVERIFY(m_peer->isRunning() && m_container->isRunning());
    QString failure;
    // A new network namespace starts with its loopback down.
    QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, m_peer->pid()));

    link(Tunnel, QStringLiteral("pv0"), 77, m_peer->pid());
    link(OtherTunnel, QStringLiteral("pv1"), 79, m_peer->pid());
    // A container whose traffic this namespace routes into the tunnel.
    link(QStringLiteral("ct0"), QStringLiteral("ct1"), 78, m_container->pid());
    // The container's default route goes through this namespace's ct0 address, so its traffic to
    // 10.77 and 10.79 is forwarded through here.
    QVERIFY2(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("via"),
                 QStringLiteral("10.78.0.1")},
                m_container->pid(), &failure),
             qPrintable(failure));
    // Return path: the peer sends replies for the container's subnet back over the c2vt0 link.
    // Without it, the container's connections in forwardedTraffic could not complete.
    QVERIFY2(ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("10.78.0.0/24"), QStringLiteral("via"),
                 QStringLiteral("10.77.0.1")},
                m_peer->pid(), &failure),
             qPrintable(failure));
    // Forwarding must be on in this namespace for the container's packets to cross it. The write
    // must store both bytes.
    QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
    QVERIFY(forwarding.open(QIODevice::WriteOnly));
    QVERIFY(forwarding.write("1\n") == 2);
    forwarding.close();

    // Everyone reaches the peer before any filter; links take a moment to come up.
    QTRY_COMPARE_WITH_TIMEOUT(connectAs(Stranger, QStringLiteral("10.77.0.2"), Port), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(connectAs(Stranger, QStringLiteral("fd77::2"), Port), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(connectAs(Stranger, QStringLiteral("10.79.0.2"), Port), 0, 10000);
    // The container connects as its root (uid 0), inside its own namespace.
    QTRY_COMPARE_WITH_TIMEOUT(connectAs(0, QStringLiteral("10.77.0.2"), Port, m_container->pid()), 0, 10000);
    // The ruleset starts empty, so the later "empty again" checks prove that remove left nothing
    // behind.
    QVERIFY(netsandbox::ruleset().trimmed().isEmpty());
}

// Runs after every test, including failed ones and tests that installed nothing. Removing an
// absent filter succeeds, as removeRestoresReach checks.
void TestPacketFilter::cleanup()
{
    QString error;
    QVERIFY2(PacketFilter::remove(Tunnel, &error), qPrintable(error));
    QVERIFY2(PacketFilter::remove(OtherTunnel, &error), qPrintable(error));
}

// `owner` is the uid the filter admits and `client` is the uid that connects. Each of the five
// cases runs for both families. Root gets no exception: with owner 4242001, root gets
// EHOSTUNREACH; with owner 0, root connects and everyone else is rejected.
void TestPacketFilter::reach_data()
{
    QTest::addColumn<uid_t>("owner");
    QTest::addColumn<uid_t>("client");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("expected");

    for (const QString &address : {QStringLiteral("10.77.0.2"), QStringLiteral("fd77::2")}) {
        // The family label comes from the address: any ':' means IPv6.
        const QByteArray family = address.contains(QLatin1Char(':')) ? "IPv6" : "IPv4";
        QTest::addRow("%s: the owner", family.constData()) << Owner << Owner << address << 0;
        QTest::addRow("%s: another user", family.constData()) << Owner << Stranger << address << EHOSTUNREACH;
        QTest::addRow("%s: root, not the owner", family.constData()) << Owner << uid_t(0) << address << EHOSTUNREACH;
        QTest::addRow("%s: root, the owner", family.constData()) << uid_t(0) << uid_t(0) << address << 0;
        QTest::addRow("%s: another user, root the owner", family.constData()) << uid_t(0) << Stranger << address << EHOSTUNREACH;
    }
}

void TestPacketFilter::reach()
{
    QFETCH(uid_t, owner);
    QFETCH(uid_t, client);
    QFETCH(QString, address);
    QFETCH(int, expected);
    QString error;
    // Every row installs afresh, because cleanup removed the previous row's filter.
    QVERIFY2(PacketFilter::install(Tunnel, owner, &error), qPrintable(error));
    QCOMPARE(connectAs(client, address, Port), expected);
    // Another device's traffic is not the filter's business.
    QCOMPARE(connectAs(client, QStringLiteral("10.79.0.2"), Port), 0);
}

// After remove, the device must be reachable again on both families, missing from
// installedDevices, and the ruleset must be empty as before the test.
void TestPacketFilter::removeRestoresReach()
{
    QString error;
    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.77.0.2"), Port), EHOSTUNREACH);
    QVERIFY2(PacketFilter::remove(Tunnel, &error), qPrintable(error));
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.77.0.2"), Port), 0);
    QCOMPARE(connectAs(Stranger, QStringLiteral("fd77::2"), Port), 0);
    QVERIFY(!PacketFilter::installedDevices().contains(Tunnel));
    QVERIFY(netsandbox::ruleset().trimmed().isEmpty());
    // Removing what is not there is no error: nothing is left.
    QVERIFY2(PacketFilter::remove(Tunnel, &error), qPrintable(error));
}

// Installing the same owner again must change nothing, down to the ruleset's bytes, and must leave
// exactly one device listed.
void TestPacketFilter::installTwice()
{
    QString error;
    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    const QByteArray once = netsandbox::ruleset();
    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    QCOMPARE(netsandbox::ruleset(), once);
    QCOMPARE(PacketFilter::installedDevices(), QStringList{Tunnel});

    // A new owner replaces the old one.
    QVERIFY2(PacketFilter::install(Tunnel, Stranger, &error), qPrintable(error));
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.77.0.2"), Port), 0);
    QCOMPARE(connectAs(Owner, QStringLiteral("10.77.0.2"), Port), EHOSTUNREACH);
    // A change of owner happens in place: the whole ruleset still holds a single inet table.
    QCOMPARE(netsandbox::ruleset().count("table inet"), 1);
}

// Two tunnels with different owners. Each device's table must stay byte for byte the same while
// the other is installed or removed, and each filter acts only on its own device.
void TestPacketFilter::otherDeviceUntouched()
{
    QString error;
    QVERIFY2(PacketFilter::install(OtherTunnel, Stranger, &error), qPrintable(error));
    const QByteArray other = listTable(OtherTunnel);
    // The table's listing names its own device, c2vt1.
    QVERIFY(other.contains("c2vt1"));

    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    QCOMPARE(listTable(OtherTunnel), other);
    QCOMPARE(connectAs(Owner, QStringLiteral("10.77.0.2"), Port), 0);
    QCOMPARE(connectAs(Owner, QStringLiteral("10.79.0.2"), Port), EHOSTUNREACH);
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.79.0.2"), Port), 0);
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.77.0.2"), Port), EHOSTUNREACH);

    QVERIFY2(PacketFilter::remove(Tunnel, &error), qPrintable(error));
    QCOMPARE(listTable(OtherTunnel), other);
    QCOMPARE(connectAs(Stranger, QStringLiteral("10.79.0.2"), Port), 0);
    QCOMPARE(connectAs(Owner, QStringLiteral("10.79.0.2"), Port), EHOSTUNREACH);
}

void TestPacketFilter::forwardedTraffic()
{
    // Traffic a container sends into the tunnel through this machine is nobody's
    // session, whichever uid it runs as.
    QString error;
    // The owner is uid 0, the same uid the container connects as. In the listing that
    // rulesetListedBack expects, the forward chain has no uid test, so the container is still
    // rejected while this namespace's root connects.
    QVERIFY2(PacketFilter::install(Tunnel, 0, &error), qPrintable(error));
    QCOMPARE(connectAs(0, QStringLiteral("10.77.0.2"), Port, m_container->pid()), EHOSTUNREACH);
    QCOMPARE(connectAs(0, QStringLiteral("10.77.0.2"), Port), 0);
    // Other routes of the container stay open.
    QCOMPARE(connectAs(0, QStringLiteral("10.79.0.2"), Port, m_container->pid()), 0);
    QVERIFY2(PacketFilter::remove(Tunnel, &error), qPrintable(error));
    QCOMPARE(connectAs(0, QStringLiteral("10.77.0.2"), Port, m_container->pid()), 0);
}

// The resolver passes only on DnsPort. The owner passes on DnsPort like any other port. Anyone
// else is rejected even on DnsPort.
void TestPacketFilter::resolverReachesDnsOnly_data()
{
    QTest::addColumn<uid_t>("client");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<int>("expected");
    QTest::newRow("resolver, DNS") << Resolver << DnsPort << 0;
    QTest::newRow("resolver, another port") << Resolver << Port << EHOSTUNREACH;
    QTest::newRow("another user, DNS") << Stranger << DnsPort << EHOSTUNREACH;
    QTest::newRow("owner, DNS") << Owner << DnsPort << 0;
}

void TestPacketFilter::resolverReachesDnsOnly()
{
    // systemd-resolved asks the tunnel's name servers for the owner; its user may send
    // DNS queries through the tunnel and nothing else.
    QFETCH(uid_t, client);
    QFETCH(quint16, port);
    QFETCH(int, expected);
    // The script gets an explicit resolver uid instead of going through PacketFilter::install.
    // That way the exception is tested whether or not this machine has a resolver user.
    QVERIFY(feedNft(packetfilter::installScript(Tunnel, Owner, Resolver)));
    QCOMPARE(connectAs(client, QStringLiteral("10.77.0.2"), port), expected);
    QCOMPARE(connectAs(client, QStringLiteral("fd77::2"), port), expected);
}

// Compares the listing line by line, trimmed, with blank lines and lone closing braces dropped.
// The order is part of the rule: accept the owner, reject other uids with host-unreachable (which
// connectAs sees as EHOSTUNREACH), then drop whatever on the device the two uid rules did not
// settle.
void TestPacketFilter::rulesetListedBack()
{
    QString error;
    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    const QByteArray table = listTable(Tunnel);
    const QList<QByteArray> expected = {
        "table inet corrivo2_c2vt0 {",
        "chain output {",
        "type filter hook output priority filter; policy accept;",
        "oifname \"c2vt0\" meta skuid 4242001 accept",
        "oifname \"c2vt0\" meta skuid != 4242001 reject with icmpx host-unreachable",
        "oifname \"c2vt0\" drop",
        "chain forward {",
        "type filter hook forward priority filter; policy accept;",
        "oifname \"c2vt0\" reject with icmpx host-unreachable",
    };
    QList<QByteArray> lines;
    for (const QByteArray &line : table.split('\n')) {
        if (!line.trimmed().isEmpty() && line.trimmed() != "}")
            lines.append(line.trimmed());
    }
    // Without systemd-resolved's user on the machine, there is no exception for it.
    if (packetfilter::resolverUid())
        lines.removeIf([](const QByteArray &line) { return line.contains("th dport 53 accept"); });
    QCOMPARE(lines, expected);
}

// Names that must be refused: anything without the lowercase c2v prefix or with nothing after it,
// 16 characters (c2vabcdef012345, with 15, is accepted in installedDevicesOnlyOurs), and
// characters outside lowercase letters and digits, including ones that carry nft syntax such as
// quotes, semicolons and newlines.
void TestPacketFilter::badNames_data()
{
    QTest::addColumn<QString>("device");
    QTest::newRow("empty") << QString();
    QTest::newRow("not ours") << QStringLiteral("eth0");
    QTest::newRow("prefix only") << QStringLiteral("c2v");
    QTest::newRow("upper case") << QStringLiteral("C2V0");
    QTest::newRow("too long") << QStringLiteral("c2v0123456789abc");
    QTest::newRow("underscore") << QStringLiteral("c2v_0");
    QTest::newRow("quote") << QStringLiteral("c2v0\"");
    QTest::newRow("semicolon") << QStringLiteral("c2v0;flush ruleset");
    QTest::newRow("newline") << QStringLiteral("c2v0\nflush ruleset");
    QTest::newRow("space") << QStringLiteral("c2v0 ");
    QTest::newRow("wildcard") << QStringLiteral("c2v*");
    QTest::newRow("path") << QStringLiteral("../c2v0");
    QTest::newRow("not latin") << QStringLiteral("c2v\u00e9");
}

// With c2vt1's filter in place, a bad name must fail both install and remove with a message. The
// ruleset must then match `before` byte for byte, which shows that nothing reached nft, not even
// the embedded "flush ruleset".
void TestPacketFilter::badNames()
{
    QFETCH(QString, device);
    QString error;
    QVERIFY2(PacketFilter::install(OtherTunnel, Owner, &error), qPrintable(error));
    const QByteArray before = netsandbox::ruleset();
    // Cleared so each check sees only the message from its own call.
    error.clear();
    QVERIFY(!PacketFilter::install(device, Owner, &error));
    QVERIFY(!error.isEmpty() && !error.contains(QLatin1Char('\n'))); // one line for the log
    error.clear();
    QVERIFY(!PacketFilter::remove(device, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(netsandbox::ruleset(), before);
}

// Planted decoys: an ip-family table, the device name eth0, a 16-character device name, and an
// unrelated inet table with a chain. None of them may appear in installedDevices.
void TestPacketFilter::installedDevicesOnlyOurs()
{
    // Tables of other families, other names, or of our name with a device name the
    // helper never gives are not ours.
    QVERIFY(feedNft("table ip corrivo2_c2vx {}\n"
                    "table inet corrivo2_eth0 {}\n"
                    "table inet corrivo2_c2v0123456789abc {}\n"
                    "table inet mine {\n  chain output {\n    type filter hook output priority 0;\n  }\n}\n"));
    QString error;
    QVERIFY2(PacketFilter::install(Tunnel, Owner, &error), qPrintable(error));
    QVERIFY2(PacketFilter::install(OtherTunnel, Owner, &error), qPrintable(error));
    const QString longest = QStringLiteral("c2vabcdef012345"); // the longest name a link can have
    QVERIFY2(PacketFilter::install(longest, Owner, &error), qPrintable(error));
    QStringList devices = PacketFilter::installedDevices();
    devices.sort();
    // Sorted, "c2vabcdef012345" comes before "c2vt0" and "c2vt1".
    QCOMPARE(devices, (QStringList{longest, Tunnel, OtherTunnel}));
    for (const QString &device : {Tunnel, OtherTunnel, longest})
        QVERIFY2(PacketFilter::remove(device, &error), qPrintable(error));
    // Removing the three filters must leave every decoy in place.
    QByteArray left = netsandbox::ruleset();
    QVERIFY(left.contains("table ip corrivo2_c2vx"));
    QVERIFY(left.contains("table inet corrivo2_eth0"));
    QVERIFY(left.contains("table inet mine"));
    // The decoys are deleted here, because cleanup only removes c2vt0 and c2vt1.
    QVERIFY(feedNft("delete table ip corrivo2_c2vx\ndelete table inet corrivo2_eth0\n"
                    "delete table inet corrivo2_c2v0123456789abc\ndelete table inet mine\n"));
}

// The private namespace is entered before Qt starts. If that fails, the program exits with 1 and
// no test touches the machine's network.
int main(int argc, char **argv)
{
    if (!netsandbox::enterPrivateNetwork())
        return 1;
    QCoreApplication application(argc, argv);
    TestPacketFilter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_packetfilter.moc"
