#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QLocalSocket;

// Copies bytes unchanged both ways between the daemon's management connection and the
// client's end of its management channel. The daemon is always read: a client that does
// not read cannot stall a root daemon, and cannot make the helper hold more than
// MaxClientBacklogBytes for it either. When more than that waits unsent to the client,
// or more than SlowClientBacklogBytes for SlowClientMs on end, stalled() says why and
// from then on what the daemon sends is read and dropped (the owner ends the session).
// The other way, a daemon that does not read holds up reading the client's side, as
// the client is the one kept waiting. closed() once either side has gone (what the
// other side sent before is passed on first).
class ManagementRelay : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxClientBacklogBytes = 4 * 1024 * 1024;
    static constexpr qint64 SlowClientBacklogBytes = 256 * 1024;
    static constexpr int SlowClientMs = 5000;

    // Neither socket is owned; both must outlive the relay.
    ManagementRelay(QLocalSocket *daemon, QLocalSocket *client, QObject *parent = nullptr);

    bool isStalled() const;
    // The most that has waited unsent to the client at once.
    qint64 peakClientBacklog() const;

signals:
    void closed();
    void stalled(const QString &reason);

private:
    void pumpFromDaemon();
    void pumpFromClient();
    void checkClientBacklog();
    void stall(const QString &reason);
    void sideClosed();

    QLocalSocket *m_daemon;
    QLocalSocket *m_client;
    QTimer m_slowTimer;
    qint64 m_peakBacklog = 0;
    bool m_stalled = false;
    bool m_closed = false;
};
