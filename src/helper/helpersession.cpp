#include "helpersession.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>

#include <QFile>
#include <QVariant>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hook/hookvariables.h"
#include "helperlog.h"
#include "hookenvironment.h"
#include "managementrelay.h"
#include "packetfilter.h"
#include "tundevice.h"
#include "tunnelnetwork.h"
#include "vpn/ovpndaemonoptions.h"

namespace {

// How long the daemon may take to connect its management channel, and to end after
// SIGTERM before it is killed.
constexpr int ManagementTimeoutMs = 15000;
constexpr int TerminateGraceMs = 3000;
// A daemon line longer than this is passed on in pieces.
constexpr int MaxOutputLineBytes = 16 * 1024;
// The hook has this long to send its report once it has connected.
constexpr int HookTimeoutMs = 10000;

// The parent of a process, from /proc (0 when it cannot be read).
pid_t parentOf(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("PPid:"))
            return pid_t(line.mid(5).trimmed().toLongLong());
    }
    return 0;
}

// In the daemon's child before exec: the daemon's user with no capability at all, and
// no way to gain one (no set-user-ID program, no file capability).
bool dropPrivileges(uid_t uid, gid_t gid)
{
    // The bounding set can only be lowered while the process still has CAP_SETPCAP.
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL)
            return false;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return false;
    // Leaving root cleared the permitted and effective sets; the inheritable set too.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::getuid() == uid && ::geteuid() == uid;
}

} // namespace

HelperSession::HelperSession(const PeerCredentials &peer, const TunnelContext &context, QObject *parent)
    : QObject(parent)
    , m_peer(peer)
    , m_context(context)
{
    for (QTimer *timer : {&m_managementTimer, &m_stopTimer})
        timer->setSingleShot(true);
    connect(&m_managementTimer, &QTimer::timeout, this, [this] {
        stopDaemon(QStringLiteral("openvpn did not open its management channel"));
    });
    connect(&m_stopTimer, &QTimer::timeout, this, &HelperSession::escalateStop);

    // Until the relay runs, what the client sends waits in the socket, not in the helper.
    m_clientManagement.setReadBufferSize(64 * 1024);
    connect(&m_clientManagement, &QLocalSocket::disconnected, this, [this] {
        stopDaemon(QStringLiteral("the client closed its management socket"));
    });
    connect(&m_server, &QLocalServer::newConnection, this, &HelperSession::acceptDaemonManagement);
    connect(&m_hookServer, &QLocalServer::newConnection, this, &HelperSession::acceptHook);

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_process, &QProcess::started, this, &HelperSession::daemonStarted);
    connect(&m_process, &QProcess::errorOccurred, this, &HelperSession::daemonError);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &HelperSession::readDaemonOutput);
    connect(&m_process, &QProcess::finished, this, &HelperSession::daemonFinished);
}

HelperSession::~HelperSession()
{
    int exitCode = 0;
    bool crashed = false;
    endNow(&exitCode, &crashed);
}

bool HelperSession::endNow(int *exitCode, bool *crashed)
{
    delete m_relay;
    m_relay = nullptr;
    m_process.disconnect(this);
    m_clientManagement.disconnect(this);
    m_server.disconnect(this);
    m_hookServer.disconnect(this);
    // A hook waiting for its answer would hold the daemon up: it gets none.
    for (QLocalSocket *hook : m_hookServer.findChildren<QLocalSocket *>())
        hook->abort();
    m_hookServer.close();
    if (m_process.state() == QProcess::NotRunning) {
        releaseNetwork();
        return false;
    }
    m_process.terminate();
    if (!m_process.waitForFinished(TerminateGraceMs)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
    *exitCode = m_process.exitCode();
    *crashed = m_process.exitStatus() == QProcess::CrashExit;
    releaseNetwork();
    return true;
}

QString HelperSession::daemonProgram()
{
    // Not from the search path or the environment: whoever started the helper decides
    // neither what runs as root.
    return QStandardPaths::findExecutable(QStringLiteral("openvpn"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

void HelperSession::start(const std::string &profile, int managementChannel)
{
    if (m_phase != Phase::Idle) {
        ::close(managementChannel);
        return;
    }
    m_exclusions = TunnelNetwork::profileExclusions(profile);
    m_redirect = TunnelNetwork::profileRedirect(profile, &m_redirectLocal);
    if (!m_clientManagement.setSocketDescriptor(managementChannel, QLocalSocket::ConnectedState)) {
        ::close(managementChannel);
        refuse(QStringLiteral("cannot use the management socket: ") + m_clientManagement.errorString());
        return;
    }
    QString error;
    if (!m_directory.create(m_context.sessionsRoot, profile, &error)) {
        refuse(error);
        return;
    }
    if (!m_server.listen(m_directory.socketPath())) {
        refuse(QStringLiteral("cannot listen for the daemon's management channel: ") + m_server.errorString());
        return;
    }
    if (!prepareTunnel(&error)) {
        refuse(error);
        return;
    }
    moveTo(Phase::Starting);
}

void HelperSession::stop()
{
    stopDaemon(QStringLiteral("the client closed its connection to the helper"));
}

void HelperSession::moveTo(Phase phase)
{
    if (m_phase == Phase::Ended || m_phase == phase)
        return;
    m_phase = phase;
    switch (phase) {
    case Phase::Idle:
        break;
    case Phase::Starting:
        startDaemon();
        break;
    case Phase::Relaying:
        m_relay = new ManagementRelay(m_daemonManagement, &m_clientManagement, this);
        connect(m_relay, &ManagementRelay::closed, this, [this] {
            stopDaemon(QStringLiteral("the management channel was closed"));
        });
        connect(m_relay, &ManagementRelay::stalled, this, &HelperSession::stopDaemon);
        break;
    case Phase::Stopping:
        break;
    case Phase::Ended:
        releaseAll();
        emit ended();
        break;
    }
}

void HelperSession::refuse(const QString &reason)
{
    if (m_phase == Phase::Ended)
        return;
    emit refused(reason);
    moveTo(Phase::Ended);
}

void HelperSession::startDaemon()
{
    const QString program = daemonProgram();
    if (program.isEmpty()) {
        refuse(QStringLiteral("openvpn is not installed (looked for it in /usr/sbin and /sbin)"));
        return;
    }
    QStringList arguments;
    const std::vector<std::string> options = ovpn::configOptions(ovpn::applicationConfig());
    for (const std::string &argument : ovpn::daemonArguments(m_directory.profilePath().toStdString(),
                                                             m_directory.socketPath().toStdString(), options))
        arguments << QString::fromStdString(argument);
    // The session's own device, and no network set-up by the daemon: the hook reports,
    // the helper checks and applies. The profile cannot name a program (the filter
    // refuses up, route-up, script-security and the like).
    const QString hook = m_context.hookProgram + QLatin1Char(' ') + m_directory.hookSocketPath();
    arguments << QStringLiteral("--dev") << m_record.device << QStringLiteral("--dev-type") << QStringLiteral("tun")
              << QStringLiteral("--ifconfig-noexec") << QStringLiteral("--route-noexec")
              << QStringLiteral("--script-security") << QStringLiteral("2") << QStringLiteral("--up") << hook
              << QStringLiteral("--route-up") << hook;

    // The daemon runs only the helper's hook; it gets a fixed environment rather than
    // the one the helper was started with.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(m_directory.path());
    const pid_t parent = ::getpid();
    const uid_t uid = m_context.daemonUid;
    const gid_t gid = m_context.daemonGid;
    m_process.setChildProcessModifier([parent, uid, gid] {
        if (!dropPrivileges(uid, gid))
            ::_exit(126);
        // The daemon must not outlive the helper even when the helper is killed outright
        // (the helper has one thread, the one that forks). Set after the change of
        // user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        // The helper ignores SIGPIPE; an ignored signal would stay ignored across exec.
        ::signal(SIGPIPE, SIG_DFL);
        ::umask(077);
    });
    m_process.start(program, arguments, QIODevice::ReadOnly);
}

void HelperSession::daemonStarted()
{
    if (m_phase != Phase::Starting && m_phase != Phase::Stopping)
        return;
    m_managementTimer.start(ManagementTimeoutMs);
    m_record.daemonPid = m_process.processId();
    saveRecord();
    emit started(m_process.processId());
}

void HelperSession::daemonError(QProcess::ProcessError error)
{
    if (error == QProcess::FailedToStart)
        refuse(QStringLiteral("cannot start openvpn: ") + m_process.errorString());
}

void HelperSession::acceptDaemonManagement()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        // Only root reaches the session's directory; of root's processes, only the
        // daemon this session started is let in.
        const PeerCredentials peer = PeerCredentials::of(socket->socketDescriptor());
        if (m_phase != Phase::Starting || m_daemonManagement || !peer.valid || peer.pid != m_process.processId()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_daemonManagement = socket;
        m_managementTimer.stop();
        // The daemon has read its profile before it opens the management channel and
        // never reads it again.
        m_directory.removeProfile();
        moveTo(Phase::Relaying);
    }
}

void HelperSession::readDaemonOutput()
{
    m_outputBuffer += m_process.readAllStandardOutput();
    emitOutputLines(false);
}

void HelperSession::emitOutputLines(bool all)
{
    while (!m_outputBuffer.isEmpty()) {
        qsizetype end = m_outputBuffer.indexOf('\n');
        qsizetype next = end + 1;
        if (end < 0 || end > MaxOutputLineBytes) {
            if (!all && m_outputBuffer.size() <= MaxOutputLineBytes)
                return;
            end = qMin(m_outputBuffer.size(), qsizetype(MaxOutputLineBytes));
            next = end;
        }
        QByteArray line = m_outputBuffer.left(end);
        m_outputBuffer.remove(0, next);
        if (line.endsWith('\r'))
            line.chop(1);
        emit output(QString::fromUtf8(line));
    }
}

void HelperSession::stopDaemon(const QString &why)
{
    switch (m_phase) {
    case Phase::Idle:
        moveTo(Phase::Ended);
        break;
    case Phase::Starting:
    case Phase::Relaying:
        emit logged(why + QStringLiteral("; ending openvpn"));
        moveTo(Phase::Stopping);
        m_managementTimer.stop();
        m_process.terminate();
        m_stopTimer.start(TerminateGraceMs);
        break;
    case Phase::Stopping:
    case Phase::Ended:
        break;
    }
}

void HelperSession::escalateStop()
{
    if (m_phase != Phase::Stopping || m_process.state() == QProcess::NotRunning)
        return;
    emit logged(QStringLiteral("openvpn did not end after SIGTERM; killing it"));
    m_process.kill();
}

void HelperSession::daemonFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (m_phase == Phase::Ended)
        return;
    readDaemonOutput();
    emitOutputLines(true);
    passDaemonsLastWords();
    emit exited(exitCode, exitStatus == QProcess::CrashExit);
    moveTo(Phase::Ended);
}

void HelperSession::passDaemonsLastWords()
{
    // The daemon's final notifications (EXITING, a fatal error) may still wait in its
    // socket; the daemon is gone, so no wait here lasts long.
    if (!m_relay || !m_daemonManagement || m_relay->isStalled())
        return;
    for (int i = 0; i < 20; ++i) {
        m_clientManagement.write(m_daemonManagement->readAll());
        if (!m_daemonManagement->waitForReadyRead(20))
            break;
    }
    m_clientManagement.write(m_daemonManagement->readAll());
    m_clientManagement.flush();
}

void HelperSession::releaseAll()
{
    m_managementTimer.stop();
    m_stopTimer.stop();
    // A client that stopped reading is not waited for.
    const bool stalled = m_relay && m_relay->isStalled();
    delete m_relay;
    m_relay = nullptr;
    m_clientManagement.disconnect(this);
    if (stalled)
        m_clientManagement.abort();
    else
        m_clientManagement.disconnectFromServer();
    if (m_daemonManagement) {
        m_daemonManagement->abort();
        m_daemonManagement->deleteLater();
        m_daemonManagement = nullptr;
    }
    m_server.close();
    m_hookServer.close();
    releaseNetwork();
    m_directory.remove();
}

bool HelperSession::prepareTunnel(QString *error)
{
    if (!m_directory.share(m_context.daemonGid, error)
        || !m_directory.shareSocket(m_directory.socketPath(), m_context.daemonGid, error))
        return false;
    if (!m_hookServer.listen(m_directory.hookSocketPath())) {
        *error = QStringLiteral("cannot listen for the daemon's hook: ") + m_hookServer.errorString();
        return false;
    }
    if (!m_directory.shareSocket(m_directory.hookSocketPath(), m_context.daemonGid, error))
        return false;

    QString device;
    int ifindex = 0;
    if (!TunDevice::create(m_context.daemonUid, m_context.daemonGid, &device, &ifindex, error))
        return false;
    m_record.device = device;
    m_record.ifindex = ifindex;
    m_record.owner = m_peer.uid;
    // On record before anything else is applied: a helper that is killed from here on
    // leaves enough for the next one to take it all away.
    saveRecord();
    m_network = std::make_unique<TunnelNetwork>(device, ifindex, m_peer.uid, m_context.routes);
    m_network->setProfileExclusions(m_exclusions);
    m_network->setProfileRedirect(m_redirect, m_redirectLocal);
    if (!PacketFilter::install(device, m_peer.uid, error))
        return false;
    m_record.filterInstalled = true;
    saveRecord();
    emit logged(QStringLiteral("tunnel device %1").arg(device));
    return true;
}

void HelperSession::acceptHook()
{
    while (QLocalSocket *socket = m_hookServer.nextPendingConnection()) {
        // Only a program the daemon of this session started, as the daemon's user: the
        // daemons of all sessions share that user.
        const PeerCredentials peer = PeerCredentials::of(socket->socketDescriptor());
        const qint64 daemon = m_process.processId();
        if (!peer.valid || peer.uid != m_context.daemonUid || daemon <= 0 || parentOf(peer.pid) != daemon
            || (m_phase != Phase::Starting && m_phase != Phase::Relaying)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(qint64(hookvariables::MaxMessageBytes) + 1);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readHook(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(HookTimeoutMs, socket, [socket] { socket->abort(); });
        readHook(socket);
    }
}

void HelperSession::readHook(QLocalSocket *socket)
{
    // The report ends with an empty entry: two NUL bytes (or one, for no entries).
    QByteArray buffer = socket->property("report").toByteArray() + socket->readAll();
    const qsizetype end = buffer.startsWith('\0') ? 0 : buffer.indexOf(QByteArray("\0\0", 2));
    if (end < 0 && buffer.size() <= qsizetype(hookvariables::MaxMessageBytes)) {
        socket->setProperty("report", buffer);
        return;
    }
    socket->setProperty("report", QVariant());
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    const QString refusal = end < 0 ? QStringLiteral("the hook's report is too large") : applyHook(buffer.left(end + 1));
    socket->write(refusal.isEmpty() ? QByteArrayLiteral("ok\n") : refusal.toUtf8() + '\n');
    socket->flush();
    socket->disconnectFromServer();
    if (!refusal.isEmpty()) {
        emit output(QStringLiteral("corrivo2-helper: the tunnel's network settings were refused: ") + refusal);
        stopDaemon(QStringLiteral("the tunnel's network settings were refused: ") + refusal);
    }
}

QString HelperSession::applyHook(const QByteArray &message)
{
    QString error;
    const std::optional<HookEnvironment> environment = HookEnvironment::parse(message, &error);
    if (!environment)
        return error;
    if (!m_network)
        return QStringLiteral("the session has no tunnel device");
    if (environment->script == HookEnvironment::Script::Up) {
        if (!m_network->applyUp(*environment, &error))
            return error;
        emit logged(QStringLiteral("%1: address %2, MTU %3")
                        .arg(m_record.device, environment->local.toString())
                        .arg(environment->mtu));
        return QString();
    }
    if (!m_network->applyRoutes(*environment, &error))
        return error;
    m_record.gatewayRoutes = m_network->gatewayRoutes();
    saveRecord();
    emit logged(QStringLiteral("%1: %2 routes").arg(m_record.device).arg(environment->routes.size()));
    const LinkDns dns = m_network->dns(*environment);
    if (!dns.isEmpty())
        applyDns(dns);
    return QString();
}

void HelperSession::applyDns(const LinkDns &dns)
{
    if (!m_dns)
        m_dns = LinkDnsConfigurator::detect();
    // On record first: a helper killed during the call leaves it to be reverted.
    m_record.dnsApplied = true;
    saveRecord();
    QString error;
    if (m_dns->apply(dns, &error)) {
        emit dnsReported(true, QString());
        return;
    }
    m_dns->revert(dns.ifname, dns.ifindex);
    m_record.dnsApplied = false;
    saveRecord();
    emit dnsReported(false, error);
}

void HelperSession::saveRecord()
{
    QString error;
    if (!m_record.device.isEmpty() && !m_record.save(m_context.recordDirectory, &error))
        emit logged(QStringLiteral("cannot keep the session's record: ") + error);
}

void HelperSession::releaseNetwork()
{
    if (m_record.device.isEmpty())
        return;
    // The link's DNS first: reverting it needs the link.
    if (m_dns && m_record.dnsApplied)
        m_dns->revert(m_record.device, m_record.ifindex);
    if (m_network)
        m_network->remove();
    QString error;
    if (m_record.filterInstalled && !PacketFilter::remove(m_record.device, &error))
        helperLog(QStringLiteral("the packet filter of %1 was not removed: %2").arg(m_record.device, error));
    if (!TunDevice::remove(m_record.device, m_record.ifindex, &error))
        helperLog(QStringLiteral("the device %1 was not removed: %2").arg(m_record.device, error));
    else
        SessionRecord::remove(m_context.recordDirectory, m_record.device);
    m_network.reset();
    m_dns.reset();
    m_record = SessionRecord();
}
