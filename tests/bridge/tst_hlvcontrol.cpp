#include <QtTest>
#include <QTimer>

#include <QDesktopServices>
#include <QTemporaryDir>

#include "bridgefixture.h"
#include "cloud/auth.h"
#include "eventsentinel.h"
#include "fakedaemon.h"
#include "model/settingsstore.h"
#include "testhome.h"
#include "urlrecorder.h"
#include "vpn/videru.h"

class TestHlvControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void deviceWebPageOnlyForOnlineDevice_data();
    void deviceWebPageOnlyForOnlineDevice();
    void restartAsRootKeepsPasswordOutOfTheShell();
    void storedLastDeviceArmsAutoStart_data();
    void storedLastDeviceArmsAutoStart();
    void stopCancelsWaitingStart_data();
    void stopCancelsWaitingStart();
    void retiredBridgeIgnoresTheTunnel();
    void retiredBridgeStopsRenewingItsKey();
};

void TestHlvControl::initTestCase()
{
    TestHome::setUpIdentity();
}

void TestHlvControl::init()
{
    TestHome::wipe();
}

void TestHlvControl::deviceWebPageOnlyForOnlineDevice_data()
{
    QTest::addColumn<int>("device");
    QTest::addColumn<QString>("url");

    QTest::newRow("online") << 7 << "http://10.8.0.6";
    QTest::newRow("offline") << 8 << "";
    QTest::newRow("unknown") << 999 << "";
}

void TestHlvControl::deviceWebPageOnlyForOnlineDevice()
{
    QFETCH(int, device);
    QFETCH(QString, url);

    BridgeFixture f;
    QVERIFY(f.startCloud(SimulatorProcess::sampleFixture()));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));

    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    f.hlv()->openDeviceWebUI(device);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    if (url.isEmpty())
        QVERIFY(recorder.urls.isEmpty());
    else
        QCOMPARE(recorder.urls, QList<QUrl>{QUrl(url)});
}

void TestHlvControl::restartAsRootKeepsPasswordOutOfTheShell()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString record = bin.filePath(QStringLiteral("record"));
    const QString marker = bin.filePath(QStringLiteral("injected"));

    // A stand-in for sudo that records what it was given.
    QFile sudo(bin.filePath(QStringLiteral("sudo")));
    QVERIFY(sudo.open(QIODevice::WriteOnly));
    sudo.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + QFile::encodeName(record) + ".args\"\ncat > \""
               + QFile::encodeName(record) + ".stdin\"\n");
    sudo.close();
    QVERIFY(sudo.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

    const QString password = QStringLiteral("it's'; touch ") + marker + QStringLiteral("; echo '$(touch ") + marker
                             + QStringLiteral(")");
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    QSignalSpy killed(&hlv, &Hlv::onKill);
    hlv.restartAsRoot(password);
    qputenv("PATH", path);
    QCOMPARE(killed.size(), 0);
    QVERIFY(killed.wait(3000));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record + QStringLiteral(".stdin")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(record + QStringLiteral(".stdin")).size() > 0, 5000);
    QFile in(record + QStringLiteral(".stdin"));
    QVERIFY(in.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(in.readAll()), password + QLatin1Char('\n'));
    QFile args(record + QStringLiteral(".args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()),
             QStringLiteral("-k\n-S\n") + QCoreApplication::applicationFilePath() + QLatin1Char('\n'));
    QVERIFY(!QFile::exists(marker));
    QVERIFY(qEnvironmentVariableIsEmpty("CORRIVO_SUDO_PASSWORD"));
}

void TestHlvControl::storedLastDeviceArmsAutoStart_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("lastDeviceId");
    QTest::addColumn<bool>("pending");

    QTest::newRow("none") << QVariant() << -1 << false;
    QTest::newRow("7") << QVariant(7) << 7 << true;
    QTest::newRow("-1") << QVariant(-1) << -1 << false;
    QTest::newRow("text") << QVariant(QStringLiteral("12")) << 12 << true;
}

void TestHlvControl::storedLastDeviceArmsAutoStart()
{
    QFETCH(QVariant, stored);
    QFETCH(int, lastDeviceId);
    QFETCH(bool, pending);

    if (stored.isValid()) {
        TestHome::settings().setValue(QStringLiteral("vpn/last_device_id"), stored);
    }
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    QCOMPARE(hlv.tunnel()->lastDeviceId(), lastDeviceId);
    QCOMPARE(hlv.tunnel()->pendingStart() == TunnelLifecycle::PendingStart::AfterDomainsLoaded, pending);
}

void TestHlvControl::stopCancelsWaitingStart_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("stop") << "stopVpn";
    QTest::newRow("logout") << "logout";
    QTest::newRow("window closed") << "m_exit";
}

// A start handed over to the old tunnel's end must not outlive a stop, a sign-out or
// the window: with it still waiting, the stop's onDisconnected() would start a tunnel
// (here it would fail at once for want of a profile, which the spy sees).
void TestHlvControl::stopCancelsWaitingStart()
{
    QFETCH(QString, action);
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    hlv.tunnel()->setPendingStartForTest(TunnelLifecycle::PendingStart::AfterDisconnect);
    QSignalSpy startFailed(&hlv, &Hlv::onVpnStartGetConfigError);
    QSignalSpy disconnected(hlv.vpn(), &VidEru::onDisconnected);

    QVERIFY(QMetaObject::invokeMethod(&hlv, action.toLatin1().constData(), Qt::DirectConnection));
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(startFailed.size(), 0);
    QVERIFY(hlv.tunnel()->pendingStart() != TunnelLifecycle::PendingStart::AfterDisconnect);
}

// After a renderer crash the old window's bridge stays in memory with its controller,
// whose tunnel may still be winding down; what that controller does from then on is
// none of the old bridge's business.
void TestHlvControl::retiredBridgeIgnoresTheTunnel()
{
    auto lastDeviceStored = [] { return TestHome::storedValue(QStringLiteral("vpn/last_device_id"), -1).toInt(); };
    TestHome::settings().setValue(QStringLiteral("vpn/last_device_id"), 5);
    Hlv old(TestHome::settings(), TestHome::preferences());
    QCOMPARE(old.tunnel()->lastDeviceId(), 5);
    FakeDaemonScript slowToEnd;
    slowToEnd.holdStop = true;
    FakeTunnel oldTunnel(old.vpn(), slowToEnd);
    const int oldDaemon = FakeDaemons::launches();
    QVERIFY(oldTunnel.up(5));
    old.m_exit();
    QCOMPARE(old.vpn()->getStatus(), 0);
    old.retire();

    Hlv current(TestHome::settings(), TestHome::preferences());
    current.tunnel()->setLastDeviceIdForTest(9);
    FakeTunnel currentTunnel(current.vpn());
    QVERIFY(currentTunnel.up(9));
    QCOMPARE(lastDeviceStored(), 9);

    // The end of the old tunnel does not start one of the old bridge's, even one left set.
    old.tunnel()->setPendingStartForTest(TunnelLifecycle::PendingStart::AfterDisconnect);
    QSignalSpy oldStartFailed(&old, &Hlv::onVpnStartGetConfigError);
    const int launches = FakeDaemons::launches();
    QVERIFY(FakeDaemons::releaseStop(oldDaemon));
    QTRY_COMPARE(old.vpn()->getStatus(), 1);
    QVERIFY(deliverPostedEvents());
    QCOMPARE(oldStartFailed.size(), 0);
    QCOMPARE(FakeDaemons::launches(), launches);
    QCOMPARE(old.tunnel()->pendingStart(), TunnelLifecycle::PendingStart::AfterDisconnect);

    // Nor does a tunnel of the old controller store the old bridge's device.
    QVERIFY(oldTunnel.up(5));
    QVERIFY(deliverPostedEvents());
    QCOMPARE(lastDeviceStored(), 9);
    QCOMPARE(current.vpn()->getStatus(), 3);
}

QTEST_MAIN(TestHlvControl)
// The closed window's session goes quiet too: its key is not renewed for a bridge
// nobody uses, also not by a check that was already on its way.
void TestHlvControl::retiredBridgeStopsRenewingItsKey()
{
    const QString keyPath = QStringLiteral("/api/v2/api_key");
    BridgeFixture f;
    QVERIFY(f.startCloud(SimulatorProcess::sampleFixture()));
    // Renewals start 30 s before the key expires: this one is due at the first check.
    QVERIFY(f.cloud().addFault(QJsonObject{{QStringLiteral("path"), keyPath},
                                           {QStringLiteral("key_expires_in"), 20},
                                           {QStringLiteral("times"), 1}}));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    Auth *old = f.hlv()->auth();
    const QString oldKey = old->apiKey();
    QVERIFY(!oldKey.isEmpty());

    f.hlv()->m_exit();
    f.hlv()->retire();
    QVERIFY(f.cloud().clearRequests());
    QVERIFY(QMetaObject::invokeMethod(old->findChild<QTimer *>(), "timeout"));
    QVERIFY(deliverPostedEvents());

    // The sentinel: the next window's sign-in (with the stored credentials) reaches the
    // cloud after that, alone.
    Auth current(TestHome::settings(), TestHome::preferences());
    QVERIFY(current.isTryLogin());
    QSignalSpy signedIn(&current, &Auth::onGetApiKeySuccess);
    QTRY_COMPARE_WITH_TIMEOUT(signedIn.size(), 1, 30000);
    const QJsonArray requests = f.cloud().requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!SimulatorProcess::hasHeader(requests.first().toObject(), QStringLiteral("x-access-token")));
    QVERIFY(!old->findChild<QTimer *>()->isActive());
    QCOMPARE(old->apiKey(), oldKey);
}

#include "tst_hlvcontrol.moc"
