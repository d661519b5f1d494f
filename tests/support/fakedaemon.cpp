/*
 * Stands in for the openvpn daemon in tests: the controller's launcher factory makes
 * FakeDaemonLauncher objects on whatever thread calls it, and each registers itself and that
 * thread in one mutex-guarded registry. A fake talks to its session only over the management
 * socket: after a queued start it connects, sends a banner and hold line, answers hold release and
 * SIGTERM, and on exit reports EXITING before a queued finished. Tests reach a fake by index
 * through FakeDaemons, which posts the call to that fake's own thread; FakeTunnel wires a
 * controller to the factory and, when destroyed, ends the fakes and waits for their threads.
 */
#include "fakedaemon.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTest>
#include <QThread>

#include "vpn/videru.h"

namespace {

struct Registry
{
    QMutex mutex;
    FakeDaemonScript script;
    QList<FakeDaemonLauncher *> fakes;  // in the order made; null once gone
    QList<QPointer<QThread>> threads;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// Queues call to the chosen fake's thread; false when it is gone.
template<typename Call>
bool toFake(int index, Call call)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    FakeDaemonLauncher *fake = nullptr;
    if (index < 0) {
        // For -1, walks from the newest fake back, skipping slots emptied by gone().
        for (auto it = r.fakes.crbegin(); it != r.fakes.crend() && !fake; ++it)
            fake = *it;
    } else {
        // An out-of-range index yields null, so it returns false too.
        fake = r.fakes.value(index);
    }
    if (!fake)
        return false;
    // Under the lock: the fake cannot be destroyed meanwhile, and once it is, the
    // call posted to it is dropped with it.
    QMetaObject::invokeMethod(fake, [fake, call] { call(fake); }, Qt::QueuedConnection);
    return true;
}

} // namespace

FakeDaemonLauncher::FakeDaemonLauncher(const FakeDaemonScript &script)
    : m_script(script)
{
    FakeDaemons::made(this);
}

FakeDaemonLauncher::~FakeDaemonLauncher()
{
    FakeDaemons::gone(this);
}

void FakeDaemonLauncher::start(const ovpn::DaemonLaunch &launch)
{
    const QString socketPath = launch.managementSocket;
    // Queued so started() or failed() is emitted after start() has returned to the session.
    QMetaObject::invokeMethod(this, [this, socketPath] {
        if (!m_script.launchFailure.isEmpty()) {
            // Marked ended so later say() and exit() calls do nothing.
            m_ended = true;
            emit failed(m_script.launchFailure, QStringLiteral("the fake daemon was told not to start"));
            return;
        }
        emit started();
        m_socket = new QLocalSocket(this);
        connect(m_socket, &QLocalSocket::connected, this, &FakeDaemonLauncher::greet);
        connect(m_socket, &QLocalSocket::readyRead, this, &FakeDaemonLauncher::read);
        m_socket->connectToServer(socketPath);
    }, Qt::QueuedConnection);
}

void FakeDaemonLauncher::greet()
{
    // Sent as soon as the socket connects; the session must release the hold before connectAtOnce
    // reports CONNECTED.
    say(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
    say(">HOLD:Waiting for hold release:0");
}

void FakeDaemonLauncher::read()
{
    while (m_socket && m_socket->canReadLine()) {
        const QByteArray command = m_socket->readLine().trimmed();
        if (command == "hold release" && m_script.connectAtOnce) {
            say(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,");
        } else if (command == "signal SIGTERM") {
            m_stopRequested = true;
            // With holdStop the request is only remembered; releaseStop() ends it later.
            if (!m_script.holdStop || m_stopReleased)
                exit(0, false);
        }
    }
}

void FakeDaemonLauncher::say(const QByteArray &line)
{
    // Nothing is sent before the socket exists or after the end.
    if (m_ended || !m_socket)
        return;
    m_socket->write(line + '\n');
    m_socket->flush();
}

void FakeDaemonLauncher::exit(int exitCode, bool crashed)
{
    if (m_ended)
        return;
    // Said before m_ended is set, since say() drops everything afterwards; the reason names
    // SIGTERM only when the session asked to stop.
    say(">STATE:1700000001,EXITING," + QByteArray(m_stopRequested ? "SIGTERM" : "exit-with-notification") + ",,,,,");
    m_ended = true;
    if (m_socket)
        m_socket->disconnectFromServer();
    // The session reads the last words before it hears of the end, as with a process.
    QMetaObject::invokeMethod(this, [this, exitCode, crashed] { emit finished(exitCode, crashed); },
                              Qt::QueuedConnection);
}

void FakeDaemonLauncher::releaseStop()
{
    m_stopReleased = true;
    // Without a pending request, the next SIGTERM ends the fake at once, since m_stopReleased is
    // now set.
    if (m_stopRequested)
        exit(0, false);
}

void FakeDaemonLauncher::reportDns(bool applied, const QString &reason)
{
    if (!m_ended)
        emit dnsReported(applied, reason);
}

void FakeDaemonLauncher::terminate()
{
    exit(0, false);
}

void FakeDaemonLauncher::kill()
{
    // Same ending as terminate(), but with exit code -1 and reported as crashed.
    exit(-1, true);
}

ovpn::DaemonLauncherFactory FakeDaemons::factory()
{
    return [] {
        FakeDaemonScript script;
        {
            Registry &r = registry();
            QMutexLocker locker(&r.mutex);
            // Copied under the lock when each fake is made; m_script is const, so a later
            // setScript() does not change fakes already made.
            script = r.script;
        }
        return std::unique_ptr<ovpn::DaemonLauncher>(new FakeDaemonLauncher(script));
    };
}

void FakeDaemons::setScript(const FakeDaemonScript &script)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.script = script;
}

int FakeDaemons::launches()
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    return int(r.fakes.size());
}

int FakeDaemons::running()
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    // Gone fakes keep a null slot: three made and one destroyed leaves 2 running.
    return int(r.fakes.size() - r.fakes.count(nullptr));
}

bool FakeDaemons::say(const QByteArray &line, int index)
{
    return toFake(index, [line](FakeDaemonLauncher *fake) { fake->say(line); });
}

bool FakeDaemons::exit(int exitCode, bool crashed, int index)
{
    return toFake(index, [exitCode, crashed](FakeDaemonLauncher *fake) { fake->exit(exitCode, crashed); });
}

bool FakeDaemons::releaseStop(int index)
{
    return toFake(index, [](FakeDaemonLauncher *fake) { fake->releaseStop(); });
}

bool FakeDaemons::reportDns(bool applied, const QString &reason, int index)
{
    return toFake(index, [applied, reason](FakeDaemonLauncher *fake) { fake->reportDns(applied, reason); });
}

bool FakeDaemons::waitForThreads(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QList<QPointer<QThread>> threads;
    {
        Registry &r = registry();
        QMutexLocker locker(&r.mutex);
        // Copied so the waits below run without holding the mutex that made() and gone() need.
        threads = r.threads;
    }
    // A session run on this thread (not a worker's) has ended already.
    for (const QPointer<QThread> &thread : std::as_const(threads)) {
        // One deadline covers all threads; a thread object already deleted reads as null and is
        // skipped.
        if (thread && thread != QThread::currentThread() && !thread->wait(deadline))
            return false;
    }
    return true;
}

void FakeDaemons::made(FakeDaemonLauncher *fake)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.fakes.append(fake);
    QThread *thread = QThread::currentThread();
    if (!r.threads.contains(thread))
        r.threads.append(thread);
}

void FakeDaemons::gone(FakeDaemonLauncher *fake)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    const qsizetype index = r.fakes.indexOf(fake);
    if (index >= 0)
        r.fakes[index] = nullptr;
}

FakeTunnel::FakeTunnel(VidEru *vpn, const FakeDaemonScript &script)
    : m_vpn(vpn)
{
    // Set before the factory is installed so every fake the controller makes reads this script.
    FakeDaemons::setScript(script);
    m_profile = m_dir.filePath(QStringLiteral("fake.ovpn"));
    QFile file(m_profile);
    if (!file.open(QIODevice::WriteOnly) || file.write("client\ndev tun\nremote 192.0.2.1 1194\n") < 0)
        qWarning("FakeTunnel: cannot write %s", qPrintable(m_profile));
    m_vpn->setLauncherFactory(FakeDaemons::factory());
    m_vpn->setProfilePath(m_profile);
}

FakeTunnel::~FakeTunnel()
{
    // A held stop would keep a worker for ever: every fake still there ends.
    for (int index = 0; index < FakeDaemons::launches(); ++index)
        FakeDaemons::exit(0, false, index);
    // Stopped only when the status is not 1, the value drop() waits for.
    if (m_vpn->getStatus() != 1)
        m_vpn->stop();
    if (!FakeDaemons::waitForThreads())
        qWarning("FakeTunnel: a worker of a fake daemon is still running");
    // Resets the script so a later tunnel starts from the defaults.
    FakeDaemons::setScript(FakeDaemonScript());
}

bool FakeTunnel::up(int deviceId)
{
    m_vpn->setDeviceId(deviceId);
    if (!m_vpn->start())
        return false;
    // False when start() refuses or status 3 is not reached within 10 s.
    return QTest::qWaitFor([this] { return m_vpn->getStatus() == 3; }, 10000);
}

bool FakeTunnel::drop(int exitCode)
{
    if (!FakeDaemons::exit(exitCode))
        return false;
    // False at once when no fake is running to end.
    return QTest::qWaitFor([this] { return m_vpn->getStatus() == 1; }, 10000);
}

char *ovpn::toString(FailureCause cause)
{
    const char *name = "?";
    switch (cause) {
    case FailureCause::None: name = "None"; break;
    case FailureCause::ProfileRefused: name = "ProfileRefused"; break;
    case FailureCause::CredentialsMissing: name = "CredentialsMissing"; break;
    case FailureCause::CredentialsRefused: name = "CredentialsRefused"; break;
    case FailureCause::SecretNeeded: name = "SecretNeeded"; break;
    case FailureCause::ConnectRefused: name = "ConnectRefused"; break;
    case FailureCause::LaunchFailed: name = "LaunchFailed"; break;
    case FailureCause::LauncherLost: name = "LauncherLost"; break;
    case FailureCause::AuthFailed: name = "AuthFailed"; break;
    case FailureCause::TunnelSetupFailed: name = "TunnelSetupFailed"; break;
    case FailureCause::DaemonFatal: name = "DaemonFatal"; break;
    case FailureCause::DaemonCrashed: name = "DaemonCrashed"; break;
    case FailureCause::DaemonExited: name = "DaemonExited"; break;
    }
    // A heap copy, as QTest expects of toString, which frees it after printing; a value not listed
    // prints as "?".
    return qstrdup(name);
}
