/*
 * Each socket's readyRead drives a pump toward the other side, and the daemon's bytesWritten
 * resumes the client-to-daemon pump that a full daemon buffer paused. The daemon-to-client
 * direction always drains the daemon and measures what Qt still holds for the client after each
 * write. checkClientBacklog turns that figure into a hard stop, a timed stop through m_slowTimer,
 * or nothing. m_stalled and m_closed make stall() and sideClosed() take effect once each.
 */
#include "managementrelay.h"

#include <QLocalSocket>

namespace {

// What the daemon may have waiting to be written before the client is no longer read.
constexpr qint64 MaxDaemonPendingBytes = 256 * 1024;
// Both read buffers are capped at this size, so Qt holds at most one chunk read ahead from either
// socket.
constexpr qint64 ChunkBytes = 64 * 1024;

} // namespace

ManagementRelay::ManagementRelay(QLocalSocket *daemon, QLocalSocket *client, QObject *parent)
    : QObject(parent)
    , m_daemon(daemon)
    , m_client(client)
{
    for (QLocalSocket *socket : {m_daemon, m_client}) {
        socket->setReadBufferSize(ChunkBytes);
        connect(socket, &QLocalSocket::disconnected, this, &ManagementRelay::sideClosed);
    }
    connect(m_daemon, &QLocalSocket::readyRead, this, &ManagementRelay::pumpFromDaemon);
    connect(m_client, &QLocalSocket::readyRead, this, &ManagementRelay::pumpFromClient);
    // When the daemon drains its write buffer, room opens under MaxDaemonPendingBytes and the
    // client's waiting bytes can move on.
    connect(m_daemon, &QLocalSocket::bytesWritten, this, &ManagementRelay::pumpFromClient);
    connect(m_client, &QLocalSocket::bytesWritten, this, &ManagementRelay::checkClientBacklog);
    m_slowTimer.setSingleShot(true);
    m_slowTimer.setTimerType(Qt::PreciseTimer);
    // Fires SlowClientMs after the backlog last rose above SlowClientBacklogBytes, unless a check
    // found it at or below that since; the backlog is read again here so a client that caught up
    // just now is not stalled.
    connect(&m_slowTimer, &QTimer::timeout, this, [this] {
        if (m_client->bytesToWrite() > SlowClientBacklogBytes) {
            stall(QStringLiteral("the client did not read its management channel (more than %1 KiB waited "
                                 "for it for %2 s)")
                      .arg(SlowClientBacklogBytes / 1024)
                      .arg(SlowClientMs / 1000));
        }
    });
    // Whatever either side sent, or a side that closed, before the relay existed; once
    // the owner has connected to closed().
    QMetaObject::invokeMethod(
        this,
        [this] {
            pumpFromDaemon();
            pumpFromClient();
            if (m_daemon->state() != QLocalSocket::ConnectedState || m_client->state() != QLocalSocket::ConnectedState)
                sideClosed();
        },
        Qt::QueuedConnection);
}

bool ManagementRelay::isStalled() const
{
    return m_stalled;
}

qint64 ManagementRelay::peakClientBacklog() const
{
    return m_peakBacklog;
}

void ManagementRelay::pumpFromDaemon()
{
    while (m_daemon->bytesAvailable() > 0) {
        const QByteArray chunk = m_daemon->read(ChunkBytes);
        if (chunk.isEmpty())
            return;
        // The daemon's bytes are still read and then dropped, so a stalled or departed client
        // never stops the daemon from being drained.
        if (m_stalled || m_client->state() != QLocalSocket::ConnectedState)
            continue;
        m_client->write(chunk);
        // Into the kernel's buffer now, as far as it takes it: what stays counts as
        // waiting for the client.
        m_client->flush();
        checkClientBacklog();
    }
}

void ManagementRelay::pumpFromClient()
{
    while (m_client->bytesAvailable() > 0 && m_daemon->state() == QLocalSocket::ConnectedState) {
        // Example: with 200 KiB waiting for the daemon, room is 56 KiB and at most that is read;
        // with 256 KiB or more waiting, reading stops until bytesWritten calls this again.
        const qint64 room = MaxDaemonPendingBytes - m_daemon->bytesToWrite();
        if (room <= 0)
            return;
        const QByteArray chunk = m_client->read(qMin(room, ChunkBytes));
        if (chunk.isEmpty())
            return;
        m_daemon->write(chunk);
        m_daemon->flush();
    }
}

void ManagementRelay::checkClientBacklog()
{
    const qint64 backlog = m_client->bytesToWrite();
    m_peakBacklog = qMax(m_peakBacklog, backlog);
    if (m_stalled)
        return;
    if (backlog > MaxClientBacklogBytes) {
        stall(QStringLiteral("the client did not read its management channel (more than %1 MiB waited for it)")
                  .arg(MaxClientBacklogBytes / (1024 * 1024)));
    } else if (backlog <= SlowClientBacklogBytes) {
        m_slowTimer.stop();
    } else if (!m_slowTimer.isActive()) {
        m_slowTimer.start(SlowClientMs);
    }
}

void ManagementRelay::stall(const QString &reason)
{
    if (m_stalled)
        return;
    m_stalled = true;
    m_slowTimer.stop();
    emit stalled(reason);
}

void ManagementRelay::sideClosed()
{
    if (m_closed)
        return;
    m_closed = true;
    pumpFromDaemon();
    pumpFromClient();
    m_daemon->flush();
    m_client->flush();
    emit closed();
}
