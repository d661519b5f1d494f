/*
 * Drives a tunnel controller through scripted daemon steps and records each notice TunnelNotices
 * emits. Each data row is a string of step letters, the notices expected in order and the name of
 * the final state; the test function plays each letter either through the fake daemon, waiting for
 * the matching controller signal, or by calling the controller's announcements directly.
 */
#include <QtTest>

#include "shell/tunnelnotices.h"
#include "fakedaemon.h"
#include "vpn/videru.h"

// What the desktop is told of the tunnel: one notice per change a person should hear
// of, none for a state entered again or for the bridge's own announcements. The
// controller's tunnel runs on a fake daemon that says what each step says.
class TestTunnelNotices : public QObject
{
    Q_OBJECT

private slots:
    void notices_data();
    void notices();
};

void TestTunnelNotices::notices_data()
{
    // Steps: c/C/d the daemon's connecting (the start, later a reconnection), connected
    // and its end; a/D the bridge's
    // announcement of a start and of an offline device; f a failed start.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("finalState");
    const QString connected = QStringLiteral("Connected: Connected to Gateway 01.");
    const QString lost = QStringLiteral("Connection lost: Reconnecting to Gateway 01…");
    const QString back = QStringLiteral("Connected again: The tunnel to Gateway 01 is back.");
    QTest::newRow("connect") << "cC" << QStringList{connected} << "Up";
    QTest::newRow("three drops and returns, repeated reconnect attempts")
        << "cC" "cccC" "ccC" "cC" << QStringList{connected, lost, back, lost, back, lost, back} << "Up";
    QTest::newRow("repeated connected says nothing") << "cCCC" << QStringList{connected} << "Up";
    QTest::newRow("the server ends it") << "cCd"
        << QStringList{connected, QStringLiteral("Disconnected: The tunnel to Gateway 01 was ended by the server.")}
        << "Down";
    QTest::newRow("ends while reconnecting") << "cCcd"
        << QStringList{connected, lost, QStringLiteral("Disconnected: The tunnel to Gateway 01 was ended by the server.")}
        << "Down";
    QTest::newRow("an attempt that never came up") << "cd" << QStringList() << "Down";
    // The announcements change the state to Connecting but add no notice.
    QTest::newRow("the bridge's announcements while up") << "cCaD" << QStringList{connected} << "Connecting";
    QTest::newRow("a failed start") << "af" << QStringList{QStringLiteral("The tunnel did not start: line 3: refused")}
                                    << "Connecting";
}

void TestTunnelNotices::notices()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, expected);
    QFETCH(QString, finalState);

    VidEru vpn;
    vpn.setDeviceId(11);
    FakeDaemonScript script;
    // Only the steps below move the daemon on to CONNECTED; hold release alone does not.
    script.connectAtOnce = false;
    FakeTunnel tunnel(&vpn, script);
    QSignalSpy connecting(&vpn, &VidEru::onConnecting);
    QSignalSpy connectedSpy(&vpn, &VidEru::onConnected);
    QSignalSpy disconnected(&vpn, &VidEru::onDisconnected);
    bool running = false;
    TunnelNotices notices;
    // Device 11 is the only id the lookup names, which puts Gateway 01 in every expected text.
    notices.bind(&vpn, nullptr, [](int id) { return id == 11 ? QStringLiteral("Gateway 01") : QString(); });
    QStringList heard;
    connect(&notices, &TunnelNotices::notice, this,
            [&heard](const QString &summary, const QString &body) { heard << summary + QStringLiteral(": ") + body; });

    for (const QChar step : steps) {
        // Counts are taken before each step so the wait below needs exactly one more signal of
        // that kind.
        const qsizetype connectingBefore = connecting.size();
        const qsizetype connectedBefore = connectedSpy.size();
        const qsizetype disconnectedBefore = disconnected.size();
        switch (step.toLatin1()) {
        case 'c':
            // The first c starts the controller; later ones, while a daemon runs, make that daemon
            // report RECONNECTING. A d resets this, so the next c starts afresh.
            if (running)
                QVERIFY(FakeDaemons::say(">STATE:1700000000,RECONNECTING,ping-restart,,,,,"));
            else
                QVERIFY(vpn.start());
            running = true;
            QTRY_COMPARE(connecting.size(), connectingBefore + 1);
            break;
        case 'C':
            QVERIFY(FakeDaemons::say(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,"));
            QTRY_COMPARE(connectedSpy.size(), connectedBefore + 1);
            break;
        case 'd':
            QVERIFY(FakeDaemons::exit());
            running = false;
            QTRY_COMPARE(disconnected.size(), disconnectedBefore + 1);
            break;
        // Announcements and the failed start are emitted directly, with no wait for a signal.
        case 'a':
            vpn.announceConnecting(11);
            break;
        case 'D':
            vpn.announceDisconnected();
            break;
        case 'f':
            emit vpn.onStartFailed(QStringLiteral("line 3: refused"));
            break;
        }
        // Delivers queued notices before the next step.
        QCoreApplication::processEvents();
    }
    QCOMPARE(heard, expected);
    // The state is compared by its enum key name, so a row names it as text.
    QCOMPARE(QString::fromLatin1(QMetaEnum::fromType<TunnelNotices::State>().valueToKey(int(notices.state()))),
             finalState);
}

QTEST_GUILESS_MAIN(TestTunnelNotices)
#include "tst_tunnelnotices.moc"
