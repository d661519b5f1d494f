#include "helperconnection.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

#include "accesspolicy.h"
#include "base/descriptorpassing.h"
#include "helperlog.h"
#include "helpersession.h"
#include "managementchannel.h"
#include "vpn/ovpndaemonoptions.h"
#include "vpn/ovpndaemonprofile.h"

namespace {

// A client that connects and says nothing is dropped after this long; one that does
// not read its answer, once that has been waiting this long.
constexpr int RequestTimeoutMs = 10000;
constexpr int CloseTimeoutMs = 10000;
// When the helper ends, how long a client's unread events may hold it up.
constexpr qint64 FinalWriteMs = 1000;
// Daemon output for a client that does not read is dropped beyond this backlog.
constexpr qint64 MaxBacklogBytes = 1024 * 1024;
// What one read of the request takes.
constexpr std::size_t ReadChunkBytes = 64 * 1024;

} // namespace

HelperConnection::HelperConnection(int descriptor, const PeerCredentials &peer, const AccessPolicy &policy,
                                   const TunnelContext &context, QObject *parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_peer(peer)
    , m_policy(policy)
    , m_context(context)
{
    // The request is read with recvmsg() on the plain descriptor: QLocalSocket reads
    // with read(), which would drop the descriptor a start request carries.
    m_readNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &HelperConnection::readRequest);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        switch (m_phase) {
        case Phase::Reading:
            refuse(QStringLiteral("no request within %1 s").arg(RequestTimeoutMs / 1000));
            break;
        case Phase::Closing:
            if (m_socket)
                m_socket->abort();
            moveTo(Phase::Done);
            break;
        case Phase::Running:
        case Phase::Draining:
        case Phase::Done:
            break;
        }
    });
    m_timer.start(RequestTimeoutMs);
    QMetaObject::invokeMethod(this, &HelperConnection::readRequest, Qt::QueuedConnection);
}

HelperConnection::~HelperConnection()
{
    // The helper is ending: the daemon ends here, and the client hears of it behind
    // whatever output it has not read yet, for which the helper waits a moment.
    int exitCode = 0;
    bool crashed = false;
    if (m_session && m_session->endNow(&exitCode, &crashed)) {
        log(QStringLiteral("the helper is ending; openvpn ended with code %1").arg(exitCode));
        send(HelperProtocol::exited(exitCode, crashed));
        QElapsedTimer waited;
        waited.start();
        while (m_socket && m_socket->bytesToWrite() > 0 && m_socket->state() == QLocalSocket::ConnectedState
               && waited.elapsed() < FinalWriteMs)
            m_socket->waitForBytesWritten(int(FinalWriteMs - waited.elapsed()));
    }
    delete m_session;
    m_session = nullptr;
    if (m_channel >= 0)
        ::close(m_channel);
    if (!m_socket && m_descriptor >= 0)
        ::close(m_descriptor);
}

const PeerCredentials &HelperConnection::peer() const
{
    return m_peer;
}

void HelperConnection::moveTo(Phase phase)
{
    if (m_phase == Phase::Done || m_phase == phase)
        return;
    m_phase = phase;
    switch (phase) {
    case Phase::Reading:
    case Phase::Running:
        m_timer.stop();
        break;
    case Phase::Draining:
        break;
    case Phase::Closing:
        if (!m_socket || m_socket->state() == QLocalSocket::UnconnectedState) {
            moveTo(Phase::Done);
            break;
        }
        m_timer.start(CloseTimeoutMs);
        m_socket->disconnectFromServer();
        break;
    case Phase::Done:
        m_timer.stop();
        if (m_readNotifier)
            m_readNotifier->setEnabled(false);
        deleteLater();
        break;
    }
}

void HelperConnection::readRequest()
{
    char chunk[ReadChunkBytes];
    while (m_phase == Phase::Reading) {
        DescriptorPassing::Received received = DescriptorPassing::receive(m_descriptor, chunk, sizeof chunk);
        if (received.bytes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        takeDescriptors(received.descriptors, received.truncated);
        if (received.bytes <= 0) {
            // Gone (or reset) before the request was complete.
            moveTo(Phase::Done);
            return;
        }
        m_buffer.append(chunk, qsizetype(received.bytes));
        const qsizetype end = m_buffer.indexOf('\n');
        if (end > HelperProtocol::MaxLineBytes || (end < 0 && m_buffer.size() > HelperProtocol::MaxLineBytes)) {
            m_buffer.clear();
            refuse(QStringLiteral("request too long"));
            return;
        }
        if (end >= 0) {
            // One request per connection: what follows the line is dropped.
            const QByteArray line = m_buffer.left(end);
            m_buffer.clear();
            adoptSocket();
            handleRequest(line);
            return;
        }
    }
}

void HelperConnection::takeDescriptors(std::vector<int> &descriptors, bool truncated)
{
    // Only the first is kept: a client cannot make the helper hold more than one
    // descriptor, however many it sends.
    for (const int descriptor : descriptors) {
        if (m_descriptorCount++ == 0)
            m_channel = descriptor;
        else
            ::close(descriptor);
    }
    descriptors.clear();
    m_descriptorsTruncated = m_descriptorsTruncated || truncated;
}

void HelperConnection::adoptSocket()
{
    if (m_socket)
        return;
    // Called from the notifier's own signal, too.
    m_readNotifier->setEnabled(false);
    m_readNotifier->deleteLater();
    m_readNotifier = nullptr;
    m_socket = new QLocalSocket(this);
    // What the client sends after its request is read in chunks of this and dropped.
    m_socket->setReadBufferSize(qint64(ReadChunkBytes));
    if (!m_socket->setSocketDescriptor(m_descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete m_socket;
        m_socket = nullptr;
        ::close(m_descriptor);
        m_descriptor = -1;
        moveTo(Phase::Done);
        return;
    }
    connect(m_socket, &QLocalSocket::readyRead, this, &HelperConnection::dropInput);
    connect(m_socket, &QLocalSocket::disconnected, this, &HelperConnection::clientClosed);
}

void HelperConnection::dropInput()
{
    m_socket->readAll();
}

void HelperConnection::handleRequest(const QByteArray &line)
{
    m_timer.stop();
    HelperProtocol::Request request;
    QString error;
    const bool parsed = HelperProtocol::parseRequest(line, &request, &error);
    m_action = request.action;

    // The peer's standing comes first: someone who may not use the helper learns
    // nothing about what it would have made of the request.
    const QString refusal = m_policy.refusal(m_peer.uid);
    if (!refusal.isEmpty()) {
        refuse(refusal);
        return;
    }
    if (!parsed) {
        refuse(error);
        return;
    }
    switch (request.action) {
    case HelperProtocol::Action::Unknown:
        refuse(QStringLiteral("unknown action"));
        break;
    case HelperProtocol::Action::Check:
        if (m_descriptorCount > 0 || m_descriptorsTruncated) {
            refuse(QStringLiteral("a check request takes no descriptor"));
            break;
        }
        log(QStringLiteral("accepted"));
        finish(HelperProtocol::accepted());
        break;
    case HelperProtocol::Action::Start:
        startSession(request);
        break;
    }
}

void HelperConnection::startSession(const HelperProtocol::Request &request)
{
    QString problem = ManagementChannel::countProblem(m_descriptorCount, m_descriptorsTruncated);
    if (problem.isEmpty())
        problem = ManagementChannel::problem(m_channel, m_peer.uid);
    if (!problem.isEmpty()) {
        refuse(problem);
        return;
    }
    // The client's profile has passed the filter in the client already; here it passes
    // again, checked and written out in plain form only (the client made its own
    // rewrites), and the daemon gets only what the filter wrote.
    ovpn::Config config;
    config.content = request.profile;
    config.protoVersionOverride = 0;
    config.ipv6 = "yes";
    // The daemon gets the client configuration's allow-compression: a profile's own gives way.
    config.compressionMode = ovpn::applicationConfig().compressionMode;
    const ovpn::DaemonProfile profile(config);
    if (profile.eval().error) {
        refuse(QString::fromStdString(profile.eval().message));
        return;
    }

    m_session = new HelperSession(m_peer, m_context, this);
    connect(m_session, &HelperSession::refused, this, [this](const QString &reason) {
        log(QStringLiteral("refused: ") + reason);
        send(HelperProtocol::refused(reason));
    });
    connect(m_session, &HelperSession::started, this, [this](qint64 pid) {
        log(QStringLiteral("started openvpn pid %1").arg(pid));
        send(HelperProtocol::started(pid));
    });
    connect(m_session, &HelperSession::output, this, [this](const QString &text) {
        if (m_socket->bytesToWrite() > MaxBacklogBytes) {
            ++m_droppedOutput;
            return;
        }
        send(HelperProtocol::output(text));
    });
    connect(m_session, &HelperSession::exited, this, [this](int code, bool crashed) {
        QString text = crashed ? QStringLiteral("openvpn ended by signal %1").arg(code)
                               : QStringLiteral("openvpn exited with code %1").arg(code);
        if (m_droppedOutput > 0)
            text += QStringLiteral(" (%1 output lines dropped for a client that did not read)").arg(m_droppedOutput);
        log(text);
        send(HelperProtocol::exited(code, crashed));
    });
    connect(m_session, &HelperSession::dnsReported, this, [this](bool applied, const QString &reason) {
        log(applied ? QStringLiteral("DNS applied") : QStringLiteral("DNS not applied: ") + reason);
        send(HelperProtocol::dns(applied, reason));
    });
    connect(m_session, &HelperSession::logged, this, &HelperConnection::log);
    connect(m_session, &HelperSession::ended, this, &HelperConnection::sessionEnded);
    moveTo(Phase::Running);
    const int channel = m_channel;
    m_channel = -1;
    m_session->start(profile.text(), channel);
}

void HelperConnection::finish(const QByteArray &line)
{
    send(line);
    moveTo(Phase::Closing);
}

void HelperConnection::refuse(const QString &reason)
{
    log(QStringLiteral("refused: ") + reason);
    finish(HelperProtocol::refused(reason));
}

void HelperConnection::send(const QByteArray &line)
{
    adoptSocket();
    if (m_socket && m_socket->state() == QLocalSocket::ConnectedState)
        m_socket->write(line);
}

void HelperConnection::clientClosed()
{
    switch (m_phase) {
    case Phase::Reading:
    case Phase::Closing:
        moveTo(Phase::Done);
        break;
    case Phase::Running:
        moveTo(Phase::Draining);
        m_session->stop();
        break;
    case Phase::Draining:
    case Phase::Done:
        break;
    }
}

void HelperConnection::sessionEnded()
{
    switch (m_phase) {
    case Phase::Running:
        moveTo(Phase::Closing);
        break;
    case Phase::Draining:
        moveTo(Phase::Done);
        break;
    case Phase::Reading:
    case Phase::Closing:
    case Phase::Done:
        break;
    }
}

void HelperConnection::log(const QString &text) const
{
    helperLog(QStringLiteral("uid %1 pid %2 %3: %4")
                  .arg(QString::number(m_peer.uid), QString::number(m_peer.pid),
                       HelperProtocol::actionName(m_action), text));
}
