#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "vpn/daemonlauncher.h"
#include "vpn/ovpntypes.h"

class QLocalSocket;
class VidEru;

// What the fake daemons made from now on do (FakeDaemons::setScript()).
struct FakeDaemonScript
{
    // Fails with this launcher status before anything runs; empty: it runs.
    QString launchFailure;
    // Reports CONNECTED as soon as the session releases its hold; otherwise only the
    // test's say() moves it on.
    bool connectAtOnce = true;
    // Ignores the session's stop request until releaseStop(): a daemon slow to end.
    bool holdStop = false;
};

// Plays openvpn for one daemon session, with no process and no network: it "starts"
// at once, connects to the session's management socket as the daemon does, waits for
// its hold to be released, and ends when the session asks or the test says. Made and
// used on the session's (the worker's) thread; the test reaches it through FakeDaemons.
class FakeDaemonLauncher : public ovpn::DaemonLauncher
{
    Q_OBJECT

public:
    explicit FakeDaemonLauncher(const FakeDaemonScript &script);
    ~FakeDaemonLauncher() override;

    // Connects to the session's listening socket, as the daemon started directly does.
    bool usesManagementSocket() const override { return true; }
    void start(const ovpn::DaemonLaunch &launch) override;
    void terminate() override;
    void kill() override;

    // A management line, as the daemon would send it.
    void say(const QByteArray &line);
    // The daemon ends: it reports EXITING, closes its channel and finishes.
    void exit(int exitCode, bool crashed);
    // Ends a held stop, or lets the next stop request end it at once.
    void releaseStop();
    // The root helper's word on the tunnel's DNS settings.
    void reportDns(bool applied, const QString &reason);

private:
    void greet();
    void read();

    const FakeDaemonScript m_script;
    QLocalSocket *m_socket = nullptr;
    bool m_ended = false;
    bool m_stopRequested = false;
    bool m_stopReleased = false;  // a stop request, or the one already held, ends it now
};

// The fake daemons of this process: the factory a controller makes them with, their
// script, and the test's word to one of them. Thread-safe.
class FakeDaemons
{
public:
    static ovpn::DaemonLauncherFactory factory();
    static void setScript(const FakeDaemonScript &script);
    // Fakes made so far in this process.
    static int launches();
    // Fakes whose session has not ended yet.
    static int running();
    // To the index-th fake made (0 the first), or to the newest still running for -1;
    // false when that one is gone.
    static bool say(const QByteArray &line, int index = -1);
    static bool exit(int exitCode = 0, bool crashed = false, int index = -1);
    static bool releaseStop(int index = -1);
    static bool reportDns(bool applied, const QString &reason, int index = -1);
    // Waits until the thread of every fake made has ended; false when one still runs.
    static bool waitForThreads(int timeoutMs = 10000);

private:
    friend class FakeDaemonLauncher;
    static void made(FakeDaemonLauncher *fake);
    static void gone(FakeDaemonLauncher *fake);
};

// A controller's tunnels on fake daemons, from a profile that needs no credentials.
// The end leaves nothing running: the controller is stopped and the fakes' threads
// are waited for.
class FakeTunnel
{
public:
    explicit FakeTunnel(VidEru *vpn, const FakeDaemonScript &script = FakeDaemonScript());
    ~FakeTunnel();

    // A profile the controller accepts.
    QString profilePath() const { return m_profile; }
    // Starts a tunnel for the device and waits until it is up; false if not.
    bool up(int deviceId);
    // The newest daemon ends by itself; waits until the controller has no tunnel.
    bool drop(int exitCode = 0);

private:
    VidEru *m_vpn;
    QTemporaryDir m_dir;
    QString m_profile;
};

namespace ovpn {

// Names a cause in a failed comparison.
char *toString(FailureCause cause);

} // namespace ovpn
