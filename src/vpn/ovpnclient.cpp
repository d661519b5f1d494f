/*
 * Runs one openvpn daemon session for a client. eval_config() turns a Config into the daemon
 * profile and options in SessionSettings. provide_creds() may replace the credentials, and
 * setLauncherFactory() may choose how the daemon is started. connect() then runs a DaemonSession
 * to its end on the calling thread, and it succeeds only once per client. m_mutex guards the
 * one-use flag, the stop request, the current session pointer and the traffic statistics. This
 * lets stop() and transport_stats() be called from other threads while connect() blocks, and lets
 * the session feed byte counts and the tunnel's name back in.
 */
#include "vpn/ovpnclient.h"

#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStandardPaths>

#include <limits>

#include "vpn/ovpndaemonoptions.h"
#include "vpn/ovpndaemonprofile.h"
#include "vpn/ovpndaemonsession.h"

namespace ovpn {

namespace {

// The daemon reads a management command line of at most this many bytes.
constexpr std::size_t MaxCommandBytes = 1000;

// Gives -1 when the interface's statistics file cannot be opened or does not hold a number, for
// example after the interface is gone.
qint64 readCounter(const QString &interfaceName, const char *counter)
{
    QFile file(QStringLiteral("/sys/class/net/") + interfaceName + QStringLiteral("/statistics/")
               + QLatin1String(counter));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? value : -1;
}

} // namespace

const char *OvpnClient::credentialProblem(const std::string &value)
{
    // With size 489: 489*2+20 = 998, which passes. With size 490: 1000, which is refused. That is
    // where the message's limit of 490 comes from.
    if (value.find_first_of("\r\n") != std::string::npos || value.size() * 2 + 20 >= MaxCommandBytes)
        return "credentials must be single lines of fewer than 490 bytes";
    // The management channel would pass them on altered (a tab as a blank, others
    // dropped or escaped): the server would check a different secret than the user's.
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // This covers every byte below 0x20, tab included, and 0x7f.
        if (byte < 0x20 || byte == 0x7f)
            return "credentials must not contain control characters";
    }
    return nullptr;
}

OvpnClient::OvpnClient()
    : m_settings(std::make_unique<SessionSettings>())
{
    // A monotonic clock. m_lastReceiveNs is measured on it, and it is unaffected by changes to the
    // wall clock.
    m_clock.start();
}

OvpnClient::~OvpnClient() = default;

QString OvpnClient::daemonProgram()
{
    const QString configured = qEnvironmentVariable("CORRIVO_OPENVPN");
    if (!configured.isEmpty())
        return configured;
    // PATH is searched first, then the sbin directories that a normal user's PATH often lacks. The
    // bare name is the last resort, so a failed start still names the program.
    QString found = QStandardPaths::findExecutable(QStringLiteral("openvpn"));
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(QStringLiteral("openvpn"),
                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                QStringLiteral("/usr/local/sbin")});
    }
    return found.isEmpty() ? QStringLiteral("openvpn") : found;
}

EvalConfig OvpnClient::eval_config(const Config &config)
{
    const DaemonProfile profile(config);
    EvalConfig eval = profile.eval();
    // Notices are logged even when the evaluation fails.
    for (const ProfileNotice &notice : profile.notices()) {
        LogInfo info;
        info.text = "profile " + notice.describe();
        log(info);
    }
    if (eval.error) {
        // A failed evaluation clears the flag, so an earlier good profile can no longer be
        // connected.
        m_settings->evaluated = false;
        return eval;
    }

    SessionSettings &settings = *m_settings;
    settings.evaluated = true;
    settings.profile = profile.text();
    settings.reportInfo = config.info;
    // Inline credentials from the profile; a later provide_creds() replaces them.
    settings.username = profile.inlineUsername();
    settings.password = profile.inlinePassword();

    // The client configuration, mapped onto the daemon's options.
    QStringList options;
    for (const std::string &option : configOptions(config))
        options << QString::fromStdString(option);
    settings.daemonOptions = options;
    return eval;
}

Status OvpnClient::provide_creds(const ProvideCreds &creds)
{
    Status status;
    // All four values are checked before any is stored, so a refused set leaves the earlier
    // credentials in place.
    for (const std::string *value : {&creds.username, &creds.password, &creds.http_proxy_user, &creds.http_proxy_pass}) {
        if (const char *problem = credentialProblem(*value)) {
            status.error = true;
            status.status = "CREDS_ERROR";
            status.message = problem;
            status.cause = FailureCause::CredentialsRefused;
            return status;
        }
    }
    m_settings->username = creds.username;
    m_settings->password = creds.password;
    m_settings->proxyUsername = creds.http_proxy_user;
    m_settings->proxyPassword = creds.http_proxy_pass;
    return status;
}

void OvpnClient::setLauncherFactory(DaemonLauncherFactory factory)
{
    m_settings->launcherFactory = std::move(factory);
}

Status OvpnClient::connect()
{
    Status status;
    {
        QMutexLocker locker(&m_mutex);
        if (m_used) {
            status.error = true;
            status.status = "CONNECT_ERROR";
            status.message = "this client has connected once already";
            status.cause = FailureCause::ConnectRefused;
            return status;
        }
        // Set before the profile check, so a connect refused for lack of a profile still uses up
        // the client.
        m_used = true;
        if (!m_settings->evaluated) {
            status.error = true;
            status.status = "CONNECT_ERROR";
            status.message = "no evaluated profile";
            status.cause = FailureCause::ConnectRefused;
            return status;
        }
    }

    // The session lives on this stack while run() blocks. setSession() makes it reachable for
    // stop() and clears it again, under the mutex, before the session is destroyed.
    DaemonSession session(*this, *m_settings);
    setSession(&session);
    // A stop requested before connect() skips the run and returns the default status.
    if (!stopRequested())
        status = session.run();
    setSession(nullptr);
    // Whoever asked for the stop waits for this event, even when the daemon never ran.
    if (stopRequested() && !session.disconnectReported()) {
        Event event;
        event.name = "DISCONNECTED";
        this->event(event);
    }
    return status;
}

bool OvpnClient::stopRequested() const
{
    QMutexLocker locker(&m_mutex);
    return m_stopRequested;
}

void OvpnClient::setSession(DaemonSession *session)
{
    QMutexLocker locker(&m_mutex);
    m_session = session;
    // Covers a stop() that came while m_session was still null. The request is queued, so it takes
    // effect once the session's thread handles events.
    if (session && m_stopRequested)
        QMetaObject::invokeMethod(session, &DaemonSession::requestStop, Qt::QueuedConnection);
}

void OvpnClient::stop()
{
    QMutexLocker locker(&m_mutex);
    m_stopRequested = true;
    if (m_session)
        QMetaObject::invokeMethod(m_session, &DaemonSession::requestStop, Qt::QueuedConnection);
}

TransportStats OvpnClient::transport_stats() const
{
    QMutexLocker locker(&m_mutex);
    samplePackets();
    TransportStats stats = m_stats;
    if (m_tunnel.isEmpty() || m_lastReceiveNs < 0) {
        stats.lastPacketReceived = -1;
    } else {
        // Counted in 1/1024 s. For example, 0.5 s is 500000000 ns * 1024 / 1000000000 = 512. The
        // result is capped at the int maximum.
        const qint64 units = (m_clock.nsecsElapsed() - m_lastReceiveNs) * 1024 / 1000000000;
        stats.lastPacketReceived = int(qMin<qint64>(units, std::numeric_limits<int>::max()));
    }
    return stats;
}

void OvpnClient::recordBytes(qint64 bytesIn, qint64 bytesOut)
{
    QMutexLocker locker(&m_mutex);
    // Only a rise in received bytes counts as a receipt.
    if (bytesIn > m_stats.bytesIn)
        m_lastReceiveNs = m_clock.nsecsElapsed();
    m_stats.bytesIn = bytesIn;
    m_stats.bytesOut = bytesOut;
    samplePackets();
}

void OvpnClient::recordTunnel(const QString &interfaceName)
{
    QMutexLocker locker(&m_mutex);
    if (interfaceName == m_tunnel)
        return;
    samplePackets();
    // A new interface counts from zero; the totals carry on across reconnections.
    m_packetsInBase += m_lastPacketsIn;
    m_packetsOutBase += m_lastPacketsOut;
    m_lastPacketsIn = 0;
    m_lastPacketsOut = 0;
    m_tunnel = interfaceName;
    m_stats.packetsIn = m_packetsInBase;
    m_stats.packetsOut = m_packetsOutBase;
}

// Caller holds m_mutex.
void OvpnClient::samplePackets() const
{
    // Declared const so transport_stats() can call it; the members it updates are therefore
    // mutable. No tunnel means nothing to sample.
    if (m_tunnel.isEmpty())
        return;
    const qint64 received = readCounter(m_tunnel, "rx_packets");
    const qint64 sent = readCounter(m_tunnel, "tx_packets");
    // Unreadable counters leave the previous figures in place.
    if (received < 0 || sent < 0)
        return;
    if (received > m_lastPacketsIn)
        m_lastReceiveNs = m_clock.nsecsElapsed();
    m_lastPacketsIn = received;
    m_lastPacketsOut = sent;
    m_stats.packetsIn = m_packetsInBase + received;
    m_stats.packetsOut = m_packetsOutBase + sent;
}

} // namespace ovpn
