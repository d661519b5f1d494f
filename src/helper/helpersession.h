#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <string>

#include "peercredentials.h"
#include "sessiondirectory.h"

class ManagementRelay;

// One run of openvpn for a client, from its start to the daemon's end. The client's end
// of the management channel came with the request as a descriptor (checked by
// ManagementChannel); the daemon connects its management channel to a socket in the
// session's own directory, and the session relays that channel to the client unchanged.
class HelperSession : public QObject
{
    Q_OBJECT

public:
    HelperSession(const PeerCredentials &peer, const QString &sessionsRoot, QObject *parent = nullptr);
    ~HelperSession() override;

    // The profile has passed the filter already, the channel (a connected unix stream
    // socket, taken over) the checks of ManagementChannel; the outcome comes as signals.
    void start(const std::string &profile, int managementChannel);
    // The client has gone: the daemon, if any, is ended.
    void stop();
    // The helper is ending: ends a running daemon before returning, without signals;
    // true (with its exit) when there was one.
    bool endNow(int *exitCode, bool *crashed);

    // The openvpn executable, from the system's own directories only.
    static QString daemonProgram();

signals:
    void refused(const QString &reason);  // nothing runs; ended() follows
    void started(qint64 pid);
    void output(const QString &line);     // one line the daemon printed
    void exited(int code, bool crashed);  // ended() follows
    void logged(const QString &text);     // for the helper's log
    void ended();                         // everything of the session is gone

private:
    enum class Phase {
        Idle,
        Starting,    // the daemon runs; its management channel has not connected yet
        Relaying,    // the daemon's management channel is relayed to the client
        Stopping,    // the daemon has been asked to end
        Ended,
    };

    void moveTo(Phase phase);
    void refuse(const QString &reason);
    void startDaemon();
    void daemonStarted();
    void daemonError(QProcess::ProcessError error);
    void acceptDaemonManagement();
    void readDaemonOutput();
    void emitOutputLines(bool all);
    void stopDaemon(const QString &why);
    void escalateStop();
    void daemonFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void passDaemonsLastWords();
    void releaseAll();

    const PeerCredentials m_peer;
    const QString m_sessionsRoot;
    Phase m_phase = Phase::Idle;
    SessionDirectory m_directory;
    QLocalSocket m_clientManagement;
    QLocalServer m_server;
    QLocalSocket *m_daemonManagement = nullptr;  // owned by m_server
    ManagementRelay *m_relay = nullptr;          // owned by this
    QProcess m_process;
    QByteArray m_outputBuffer;
    QTimer m_managementTimer;
    QTimer m_stopTimer;
};
