#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

#include "helperprotocol.h"
#include "peercredentials.h"
#include "tunnelcontext.h"

class AccessPolicy;
class HelperSession;
class QLocalSocket;
class QSocketNotifier;

// One client's connection, from its request to its close: reads the one request (with
// recvmsg(), for the descriptor a start request carries), decides whether the peer may
// use the helper, answers "check", or runs a HelperSession for "start" and passes its
// events on. When the client goes away, the session's daemon
// is ended. Deletes itself (deleteLater) once the connection is closed and any daemon
// it started has ended.
class HelperConnection : public QObject
{
    Q_OBJECT

public:
    // Takes the connected socket over; the policy and the context must outlive the
    // connection.
    HelperConnection(int descriptor, const PeerCredentials &peer, const AccessPolicy &policy,
                     const TunnelContext &context, QObject *parent = nullptr);
    ~HelperConnection() override;

    const PeerCredentials &peer() const;

private:
    enum class Phase {
        Reading,   // waiting for the request line
        Running,   // a session runs for the client
        Draining,  // the client has gone; the session is ending its daemon
        Closing,   // the last event is written; waiting for the socket to close
        Done,
    };

    void moveTo(Phase phase);
    void readRequest();
    void takeDescriptors(std::vector<int> &descriptors, bool truncated);
    void adoptSocket();
    void dropInput();
    void handleRequest(const QByteArray &line);
    void startSession(const HelperProtocol::Request &request);
    void finish(const QByteArray &line);
    void refuse(const QString &reason);
    void send(const QByteArray &line);
    void clientClosed();
    void sessionEnded();
    void log(const QString &text) const;

    // The connection: a plain descriptor while the request is read, then a socket.
    int m_descriptor;
    QSocketNotifier *m_readNotifier = nullptr;  // owned by this
    QLocalSocket *m_socket = nullptr;           // owned by this
    // What came with the request: the first descriptor (owned until a session takes it)
    // and how many in all; the others are closed as they come.
    int m_channel = -1;
    int m_descriptorCount = 0;
    bool m_descriptorsTruncated = false;
    const PeerCredentials m_peer;
    const AccessPolicy &m_policy;
    const TunnelContext &m_context;
    Phase m_phase = Phase::Reading;
    HelperProtocol::Action m_action = HelperProtocol::Action::Unknown;
    QByteArray m_buffer;
    QTimer m_timer;
    HelperSession *m_session = nullptr;  // owned by this
    qint64 m_droppedOutput = 0;
};
