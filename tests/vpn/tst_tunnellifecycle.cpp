/*
 * Drives a TunnelLifecycle over a real VidEru controller whose daemons are fakes, and checks what
 * both announce. transitions replays each row's steps against the lifecycle, waits for statuses
 * where told, and compares what the signals produced with the row's trail and its count of
 * launched daemons. failureCauses scripts one daemon's fate and checks that the typed cause and
 * its text reach the controller, the lifecycle and tunnelFailed alike, then that a fresh start
 * clears them. cleanup waits for the fake daemons' threads between rows, so no row's late end
 * spills into the next.
 */
#include <QtTest>

#include <QTemporaryDir>

#include "eventsentinel.h"
#include "fakedaemon.h"
#include "vpn/tunnellifecycle.h"
#include "vpn/videru.h"

// Lets FailureCause be a QTest column and be read back out of QSignalSpy's QVariant arguments.
Q_DECLARE_METATYPE(ovpn::FailureCause)

namespace {

using Pending = TunnelLifecycle::PendingStart;

// Gives the word a "state" step writes into the trail; "?" for any other value, so a row's
// comparison fails visibly rather than matching by chance.
const char *pendingName(Pending pending)
{
    switch (pending) {
    case Pending::None:
        return "None";
    case Pending::AfterDisconnect:
        return "AfterDisconnect";
    case Pending::AfterDomainsLoaded:
        return "AfterDomainsLoaded";
    }
    return "?";
}

// Lets a row's steps and trail be written as a brace list of plain literals.
QStringList L(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// The management line the "connect" step has the held daemon send; it is a CONNECTED state report,
// which takes the controller to status 3.
const QByteArray Connected = ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,";

} // namespace

// The tunnel's life cycle on fake daemons: what the bridge asks for, in what the page
// and the ports hear, and the daemons it takes.
class TestTunnelLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void transitions_data();
    void transitions();
    void failureCauses_data();
    void failureCauses();
};

// The launch and running counters are process-wide; a row whose daemon thread still runs would
// skew the next row's counts.
void TestTunnelLifecycle::cleanup()
{
    QVERIFY(FakeDaemons::waitForThreads());
}

void TestTunnelLifecycle::transitions_data()
{
    // Steps, as the bridge and the daemons take them:
    //   start N      the user chose device N and its profile arrived
    //   bad N        the same with a profile that cannot be read
    //   stop         the user's stop;   offline/online  a reload's word on the tunnel's device
    //   restore N    the run began with N as the last device; domains  the first list came
    //   up/connecting/down  wait for status 3/2/1 (down: and for every daemon's end)
    //   slow         the daemons made next end only on release; release  they end now
    //   manual       the daemons made next connect only on connect;  connect  now
    //   drop         the newest daemon ends by itself
    //   state        notes the status and the start that waits
    // The trail: the controller's announcements with the status they left ("connecting N"
    // with the device), the lifecycle's tunnelUp ("up N"), startFailed and state notes.
    // The lifecycle hears the controller first.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("trail");
    QTest::addColumn<int>("daemons");

    // The disconnected handler records the status at emission time, so every expected end reads as
    // status 1.
    const char *const d = "disconnected 1";
    QTest::newRow("start")
        << L({"start 7", "up"}) << L({d, "connecting 7", "up 7", "connected 7"}) << 1;
    QTest::newRow("stop")
        << L({"start 7", "up", "stop", "down"})
        << L({d, "connecting 7", "up 7", "connected 7", d}) << 1;
    QTest::newRow("switch device while up")
        << L({"start 7", "up", "start 8", "up"})
        << L({d, "connecting 7", "up 7", "connected 7", d, "connecting 8", "up 8", "connected 8"}) << 2;
    // With the stop held, the switch leaves status 0 and the start of 8 parked as AfterDisconnect;
    // only release ends the old daemon, and then the parked start launches the second daemon.
    QTest::newRow("start while stopping waits for the end")
        << L({"slow", "start 7", "up", "start 8", "state", "release", "up"})
        << L({d, "connecting 7", "up 7", "connected 7", "state 0 AfterDisconnect", d, "connecting 8",
                       "up 8", "connected 8"})
        << 2;
    // The stop announces at once and drops the parked start; the old daemon's released end still
    // announces once more, and 8 never launches, so one daemon.
    QTest::newRow("stop drops the start that waits")
        << L({"slow", "start 7", "up", "start 8", "stop", "state", "release", "down", "state"})
        << L({d, "connecting 7", "up 7", "connected 7", d, "state 1 None", d, "state 1 None"}) << 1;
    QTest::newRow("device goes offline while up")
        << L({"start 7", "up", "offline", "down", "state"})
        << L({d, "connecting 7", "up 7", "connected 7", d, "state 1 None"}) << 1;
    QTest::newRow("device still online")
        << L({"start 7", "up", "online", "state"})
        << L({d, "connecting 7", "up 7", "connected 7", "state 3 None"}) << 1;
    // Going offline does not end a tunnel that is still connecting: it comes up once the daemon is
    // told to connect.
    QTest::newRow("device offline before the tunnel is up")
        << L({"manual", "start 7", "connecting", "offline", "state", "connect", "up"})
        << L({d, "connecting 7", "state 2 None", "up 7", "connected 7"}) << 1;
    QTest::newRow("the daemon ends by itself")
        << L({"start 7", "up", "drop", "down", "state"})
        << L({d, "connecting 7", "up 7", "connected 7", d, "state 1 None"}) << 1;
    // The first "domains" takes the parked device (the "take 7" entry); the second finds nothing
    // due, so no second start.
    QTest::newRow("start-up reconnection after the first domain list")
        << L({"restore 7", "state", "domains", "up", "domains"})
        << L({"state 1 AfterDomainsLoaded", "take 7", d, "connecting 7", "up 7", "connected 7"}) << 1;
    // A stop with no worker announces disconnected yet keeps the parked reconnection, and nothing
    // is launched.
    QTest::newRow("a stop leaves the start-up reconnection")
        << L({"restore 7", "stop", "state"}) << L({d, "state 1 AfterDomainsLoaded"}) << 0;
    QTest::newRow("a start replaces the start-up reconnection")
        << L({"restore 7", "start 8", "up", "domains", "state"})
        << L({d, "connecting 8", "up 8", "connected 8", "state 3 None"}) << 1;
    QTest::newRow("no start-up reconnection without a last device")
        << L({"restore -1", "domains", "state"}) << L({"state 1 None"}) << 0;
    // startFailed comes before the disconnected announcement, and no daemon is launched.
    QTest::newRow("a start the controller refuses")
        << L({"bad 7", "state"}) << L({"start failed", d, "state 1 None"}) << 0;
}

void TestTunnelLifecycle::transitions()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, trail);
    QFETCH(int, daemons);

    VidEru vpn;
    TunnelLifecycle lifecycle(&vpn);
    FakeTunnel tunnel(&vpn);
    // Launches are counted across the whole process; this row's count is the difference from here.
    const int launchesBefore = FakeDaemons::launches();
    FakeDaemonScript script;
    QStringList heard;
    connect(&vpn, &VidEru::onConnecting, this, [&](int device) { heard << QStringLiteral("connecting %1").arg(device); });
    connect(&vpn, &VidEru::onConnected, this, [&](int device) { heard << QStringLiteral("connected %1").arg(device); });
    connect(&vpn, &VidEru::onDisconnected, this,
            [&] { heard << QStringLiteral("disconnected %1").arg(vpn.getStatus()); });
    connect(&lifecycle, &TunnelLifecycle::tunnelUp, this, [&](int device) { heard << QStringLiteral("up %1").arg(device); });
    connect(&lifecycle, &TunnelLifecycle::startFailed, this, [&] { heard << QStringLiteral("start failed"); });
    // Spins the event loop for up to 10 s until the status matches, returning false on timeout.
    const auto waitForStatus = [&vpn](int status) {
        return QTest::qWaitFor([&] { return vpn.getStatus() == status; }, 10000);
    };

    for (const QString &step : std::as_const(steps)) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        // A step without a second word gives device 0, since toInt() on an empty section is 0;
        // "restore -1" passes -1.
        const int device = step.section(QLatin1Char(' '), 1, 1).toInt();
        if (verb == QLatin1String("start") || verb == QLatin1String("bad")) {
            lifecycle.deviceChosen(device);
            // A bad step offers a path beside the fake profile's; the rows expect the controller
            // to refuse it.
            const QString profile = verb == QLatin1String("start") ? tunnel.profilePath()
                                                                    : tunnel.profilePath() + QStringLiteral(".gone.ovpn");
            lifecycle.profileReady(profile, QString(), QString());
        } else if (verb == QLatin1String("stop")) {
            lifecycle.stop();
        } else if (verb == QLatin1String("offline") || verb == QLatin1String("online")) {
            lifecycle.tunnelDeviceListed(verb == QLatin1String("online"));
        } else if (verb == QLatin1String("restore")) {
            lifecycle.restoreLastDevice(device);
        } else if (verb == QLatin1String("domains")) {
            // As the bridge: the device's checks pass, and its profile comes.
            const int due = lifecycle.takeStartAfterDomainsLoaded();
            // -1 means no start is due; anything else is the device to start now.
            if (due != -1) {
                heard << QStringLiteral("take %1").arg(due);
                lifecycle.deviceChosen(due);
                lifecycle.profileReady(tunnel.profilePath(), QString(), QString());
            }
        } else if (verb == QLatin1String("up")) {
            // On a timeout the failure message carries the trail heard so far.
            QVERIFY2(waitForStatus(3), qPrintable(heard.join(QLatin1String(", "))));
        } else if (verb == QLatin1String("connecting")) {
            QVERIFY(waitForStatus(2));
        } else if (verb == QLatin1String("down")) {
            QVERIFY(waitForStatus(1));
            // A down step waits for every daemon to end and then delivers posted events, so the
            // end's queued announcement lands before the next step.
            QTRY_COMPARE(FakeDaemons::running(), 0);
            QVERIFY(deliverPostedEvents());
        } else if (verb == QLatin1String("slow") || verb == QLatin1String("manual")) {
            (verb == QLatin1String("slow") ? script.holdStop : script.connectAtOnce) = verb == QLatin1String("slow");
            FakeDaemons::setScript(script);
        } else if (verb == QLatin1String("release")) {
            // Releases every daemon launched in this row, indexed from the row's first launch.
            for (int index = launchesBefore; index < FakeDaemons::launches(); ++index)
                FakeDaemons::releaseStop(index);
        } else if (verb == QLatin1String("connect")) {
            QVERIFY(FakeDaemons::say(Connected));
        } else if (verb == QLatin1String("drop")) {
            QVERIFY(FakeDaemons::exit());
        } else if (verb == QLatin1String("state")) {
            // Queued announcements are delivered first, so the note follows them in the trail.
            QVERIFY(deliverPostedEvents());
            heard << QStringLiteral("state %1 %2").arg(vpn.getStatus()).arg(QLatin1String(pendingName(lifecycle.pendingStart())));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
    // Anything still posted is delivered before the trail is compared.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(heard, trail);
    QCOMPARE(FakeDaemons::launches() - launchesBefore, daemons);
    // One daemon at a time: at most the last one still runs.
    QVERIFY(FakeDaemons::running() <= 1);
}

void TestTunnelLifecycle::failureCauses_data()
{
    // What the daemon does once it runs: "say <line>" sends a management line, "exit N"
    // and "crash" end it, "stop" is the user's stop.
    QTest::addColumn<QString>("launchFailure");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<ovpn::FailureCause>("cause");
    QTest::addColumn<QString>("text");

    using C = ovpn::FailureCause;
    // A plain stop is no failure: cause None and no tunnelFailed.
    QTest::newRow("stopped") << QString() << L({"stop"}) << C::None << QString();
    QTest::newRow("the helper refuses the start") << "HELPER_REFUSED" << QStringList() << C::LaunchFailed
                                                  << "the fake daemon was told not to start";
    QTest::newRow("server refuses the credentials")
        << QString() << L({">PASSWORD:Verification Failed: 'Auth' ['wrong password']", "exit 0"})
        << C::AuthFailed << "wrong password";
    QTest::newRow("tunnel device")
        << QString()
        << L({">LOG:1700000000,N,ERROR: Cannot ioctl TUNSETIFF tun0: Operation not permitted (errno=1)",
                       ">FATAL:Exiting due to fatal error", "exit 1"})
        << C::TunnelSetupFailed << "Exiting due to fatal error";
    QTest::newRow("another fatal error") << QString() << L({">FATAL:Cannot resolve host address", "exit 1"})
                                         << C::DaemonFatal << "Cannot resolve host address";
    QTest::newRow("a secret nobody can give")
        << QString() << L({">PASSWORD:Need 'Private Key' password"}) << C::SecretNeeded
        << "Need 'Private Key' password";
    QTest::newRow("crash") << QString() << L({"crash"}) << C::DaemonCrashed << "openvpn ended abnormally";
    // The text joins the exit code with the daemon's last logged error.
    QTest::newRow("error exit") << QString() << L({">LOG:1700000000,N,Options error: bad option", "exit 1"})
                                << C::DaemonExited << "openvpn exited with code 1: Options error: bad option";
}

// The cause reaches the controller typed, and the lifecycle passes it on.
void TestTunnelLifecycle::failureCauses()
{
    QFETCH(QString, launchFailure);
    QFETCH(QStringList, actions);
    QFETCH(ovpn::FailureCause, cause);
    QFETCH(QString, text);

    VidEru vpn;
    TunnelLifecycle lifecycle(&vpn);
    FakeDaemonScript script;
    script.launchFailure = launchFailure;
    // The daemon stays at status 2 until the row's actions move it.
    script.connectAtOnce = false;
    FakeTunnel tunnel(&vpn, script);
    QSignalSpy failed(&lifecycle, &TunnelLifecycle::tunnelFailed);

    const int launches = FakeDaemons::launches();
    lifecycle.deviceChosen(7);
    lifecycle.profileReady(tunnel.profilePath(), QString(), QString());
    QTRY_COMPARE(FakeDaemons::launches(), launches + 1);
    // Only a launched daemon reaches status 2; a refused launch never does.
    if (launchFailure.isEmpty())
        QTRY_COMPARE(vpn.getStatus(), 2);
    for (const QString &action : std::as_const(actions)) {
        if (action == QLatin1String("stop"))
            lifecycle.stop();
        else if (action == QLatin1String("crash"))
            QVERIFY(FakeDaemons::exit(-1, true));
        else if (action.startsWith(QLatin1String("exit ")))
            QVERIFY(FakeDaemons::exit(action.mid(5).toInt()));
        else
            QVERIFY(FakeDaemons::say(action.toUtf8()));
    }
    // The end, the daemon threads and the posted events all settle before the cause is read, since
    // it arrives from a daemon thread.
    QTRY_COMPARE(vpn.getStatus(), 1);
    QTRY_COMPARE(FakeDaemons::running(), 0);
    QVERIFY(FakeDaemons::waitForThreads());
    QVERIFY(deliverPostedEvents());

    QCOMPARE(vpn.failureCause(), cause);
    QCOMPARE(lifecycle.failureCause(), cause);
    QCOMPARE(vpn.failureText(), text);
    // Exactly one tunnelFailed per set cause, its arguments being the cause and then the text.
    QCOMPARE(failed.size(), cause == ovpn::FailureCause::None ? 0 : 1);
    if (!failed.isEmpty()) {
        QCOMPARE(failed.first().at(0).value<ovpn::FailureCause>(), cause);
        QCOMPARE(failed.first().at(1).toString(), text);
    }

    // The next start clears it.
    FakeDaemons::setScript(FakeDaemonScript());
    lifecycle.profileReady(tunnel.profilePath(), QString(), QString());
    QTRY_COMPARE(vpn.getStatus(), 3);
    QCOMPARE(vpn.failureCause(), ovpn::FailureCause::None);
    QCOMPARE(vpn.failureText(), QString());
}

// No GUI is needed; a core application's event loop carries the queued signals.
QTEST_GUILESS_MAIN(TestTunnelLifecycle)
#include "tst_tunnellifecycle.moc"
