#include <QtTest>

#include <QTemporaryDir>

#include "logcapture.h"
#include "vpn/videruclient.h"
#include "vpn/viderusignals.h"

class TestVidEruClient : public QObject
{
    Q_OBJECT

private slots:
    void event_data();
    void event();
    void logLinesAtLevelThree();
    void readProfileFails_data();
    void readProfileFails();
    void readProfileAtTheLimits();
    void readProfileInlinesReferences();

private:
    QString write(const QTemporaryDir &dir, const QString &name, const QByteArray &content);
};

QString TestVidEruClient::write(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(content);
    return path;
}

void TestVidEruClient::event_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("info");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("fatal");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("relayed");

    QTest::newRow("connected, no info") << "CONNECTED" << "" << false << false << 4 << "Event CONNECTED: " << "connected";
    QTest::newRow("connected with info") << "CONNECTED" << "u@10.0.0.1:1194" << false << false << 4
                                         << "Event CONNECTED: u@10.0.0.1:1194" << "connected";
    QTest::newRow("connecting") << "CONNECTING" << "" << false << false << 4 << "Event CONNECTING: " << "connecting";
    QTest::newRow("reconnecting") << "RECONNECTING" << "ping-restart" << false << false << 4
                                  << "Event RECONNECTING: ping-restart" << "connecting";
    QTest::newRow("disconnected") << "DISCONNECTED" << "" << false << false << 4 << "Event DISCONNECTED: " << "disconnected";
    QTest::newRow("pause") << "PAUSE" << "" << false << false << 4 << "Event PAUSE: " << "";
    QTest::newRow("resume") << "RESUME" << "" << false << false << 4 << "Event RESUME: " << "";
    QTest::newRow("auth failed, error") << "AUTH_FAILED" << "" << true << false << 2 << "Event AUTH_FAILED: " << "";
    QTest::newRow("auth failed, fatal") << "AUTH_FAILED" << "bad" << true << true << 1 << "Event AUTH_FAILED: bad" << "";
    QTest::newRow("tun setup failed") << "TUN_SETUP_FAILED" << "TUNSETIFF" << true << true << 1
                                      << "Event TUN_SETUP_FAILED: TUNSETIFF" << "operationNotPermitted";
    QTest::newRow("dns applied") << "DNS_APPLIED" << "" << false << false << 4 << "Event DNS_APPLIED: " << "dnsApplied";
    QTest::newRow("dns not applied") << "DNS_NOT_APPLIED" << "no resolver" << true << false << 2
                                     << "Event DNS_NOT_APPLIED: no resolver" << "dnsNotApplied";
    QTest::newRow("other name") << "GET_CONFIG" << "" << false << false << 4 << "Event GET_CONFIG: " << "";
    QTest::newRow("lower case") << "connected" << "" << false << false << 4 << "Event connected: " << "";
    QTest::newRow("prefixed name") << "CONNECTED_LATER" << "" << false << false << 4 << "Event CONNECTED_LATER: " << "";
    QTest::newRow("name with prefix") << "XCONNECTING" << "" << false << false << 4 << "Event XCONNECTING: " << "";
    QTest::newRow("error only") << "WARN" << "x" << true << false << 2 << "Event WARN: x" << "";
}

void TestVidEruClient::event()
{
    QFETCH(QString, name);
    QFETCH(QString, info);
    QFETCH(bool, error);
    QFETCH(bool, fatal);
    QFETCH(int, level);
    QFETCH(QString, logged);
    QFETCH(QString, relayed);

    ovpn::Event event;
    event.name = name.toStdString();
    event.info = info.toStdString();
    event.error = error;
    event.fatal = fatal;
    const QString expectedLine = QStringLiteral("VidEruClient::event(): \"") + logged + QLatin1Char('"');

    VidEruSignals *relay = VidEruSignals::instance();
    QSignalSpy connecting(relay, &VidEruSignals::connecting);
    QSignalSpy connected(relay, &VidEruSignals::connected);
    QSignalSpy disconnected(relay, &VidEruSignals::disconnected);
    QSignalSpy notPermitted(relay, &VidEruSignals::operationNotPermitted);
    QSignalSpy dns(relay, &VidEruSignals::dnsReported);

    VidEruClient client;
    {
        LogCapture log(level);
        client.event(event);
        QCOMPARE(log.lines(), QStringList{expectedLine});
    }
    if (level > 1) {
        LogCapture log(level - 1);
        client.event(event);
        QVERIFY(log.lines().isEmpty());
    }

    const int calls = level > 1 ? 2 : 1;
    QCOMPARE(connecting.count(), relayed == QLatin1String("connecting") ? calls : 0);
    QCOMPARE(connected.count(), relayed == QLatin1String("connected") ? calls : 0);
    QCOMPARE(disconnected.count(), relayed == QLatin1String("disconnected") ? calls : 0);
    QCOMPARE(notPermitted.count(), relayed == QLatin1String("operationNotPermitted") ? calls : 0);
    const bool dnsRelayed = relayed.startsWith(QLatin1String("dns"));
    QCOMPARE(dns.count(), dnsRelayed ? calls : 0);
    for (const QList<QVariant> &arguments : std::as_const(dns)) {
        QCOMPARE(arguments.at(0).toULongLong(), client.id());
        QCOMPARE(arguments.at(1).toBool(), relayed == QLatin1String("dnsApplied"));
        QCOMPARE(arguments.at(2).toString(), relayed == QLatin1String("dnsApplied") ? QString() : info);
    }
}

void TestVidEruClient::logLinesAtLevelThree()
{
    VidEruClient client;
    ovpn::LogInfo info;
    info.text = "TUN/TAP device tun0 opened  ";
    {
        LogCapture log(3);
        client.log(info);
        QCOMPARE(log.lines(), QStringList{QStringLiteral("VidEruClient::log(): \"TUN/TAP device tun0 opened  \"")});
    }
    LogCapture log(2);
    client.log(info);
    QVERIFY(log.lines().isEmpty());
}

void TestVidEruClient::readProfileFails_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("status");

    const QByteArray base = "client\nremote 192.0.2.1 1194\n";
    QTest::newRow("other extension") << "profile.conf" << base << "MERGE_OVPN_EXT_FAIL";
    QTest::newRow("upper-case extension") << "profile.OVPN" << base << "MERGE_OVPN_EXT_FAIL";
    QTest::newRow("no extension") << "ovpn" << base << "MERGE_OVPN_EXT_FAIL";
    QTest::newRow("missing file") << "" << QByteArray() << "MERGE_OVPN_FILE_FAIL";
    QTest::newRow("missing reference") << "profile.ovpn" << base + "ca missing.crt\n" << "MERGE_REF_FAIL";
    // Only plain names beside the profile are read, even where the file exists.
    QTest::newRow("reference in a subdirectory") << "profile.ovpn" << base + "ca keys/ca.crt\n" << "MERGE_REF_FAIL";
    QTest::newRow("two references") << "profile.ovpn" << base + "ca ca.crt\nca ca.crt\n" << "MERGE_MULTIPLE_REF_FAIL";
    QByteArray big = base;
    while (big.size() <= 262144)
        big += QByteArray(99, '#') + '\n';
    QTest::newRow("over 262144 bytes") << "profile.ovpn" << big << "MERGE_OVPN_FILE_FAIL";
    QTest::newRow("line over 512") << "profile.ovpn" << base + "# " + QByteArray(511, 'x') + '\n' << "MERGE_EXCEPTION";
}

void TestVidEruClient::readProfileFails()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, status);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    write(dir, QStringLiteral("ca.crt"), "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    write(dir, QStringLiteral("keys/ca.crt"), "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
    const QString path = file.isEmpty() ? dir.filePath(QStringLiteral("absent.ovpn")) : write(dir, file, content);

    LogCapture log(2);
    QCOMPARE(VidEruClient::readProfile(path), QString());
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("VidEruClient::readProfile(): \"Merge config error: ") + status + QStringLiteral(" : ")),
             qPrintable(lines[0]));
}

void TestVidEruClient::readProfileAtTheLimits()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = "client\nremote 192.0.2.1 1194\n";
    const QByteArray longest = "# " + QByteArray(510, 'x') + '\n';
    QByteArray content = base + longest;
    while (content.size() < 262144 - 100)
        content += QByteArray(99, '#') + '\n';
    content += QByteArray(262144 - content.size() - 1, '#') + '\n';
    QCOMPARE(content.size(), 262144);
    const QString path = write(dir, QStringLiteral("limit.ovpn"), content);
    QCOMPARE(VidEruClient::readProfile(path).toUtf8(), content);
}

void TestVidEruClient::readProfileInlinesReferences()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray ca = "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n";
    const QByteArray key = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----";
    const QByteArray ta = "-----BEGIN OpenVPN Static key V1-----\nabcdef\n-----END OpenVPN Static key V1-----\n";
    write(dir, QStringLiteral("ca.crt"), ca);
    write(dir, QStringLiteral("client key.key"), key);
    write(dir, QStringLiteral("ta.key"), ta);
    const QString path = write(dir, QStringLiteral("client.ovpn"),
                               "client\r\nremote 192.0.2.1 1194\nca ca.crt\nkey \"client key.key\"\n"
                               "tls-auth ta.key 1\n<tls-crypt>\ninline stays\n</tls-crypt>\nverb 3\n");

    LogCapture log(4);
    const QString merged = VidEruClient::readProfile(path);
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(merged,
             QStringLiteral("client\nremote 192.0.2.1 1194\n<ca>\n") + QString::fromUtf8(ca) + QStringLiteral("</ca>\n<key>\n")
                 + QString::fromUtf8(key) + QStringLiteral("\n</key>\nkey-direction 1\n<tls-auth>\n") + QString::fromUtf8(ta)
                 + QStringLiteral("</tls-auth>\n<tls-crypt>\ninline stays\n</tls-crypt>\nverb 3\n"));
}

QTEST_GUILESS_MAIN(TestVidEruClient)
#include "tst_videruclient.moc"
