#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>

#include "linkdns.h"
#include "peercredentials.h"
#include "routeregistry.h"
#include "sessiondirectory.h"
#include "sessionrecord.h"
#include "tunnelcontext.h"

class ManagementRelay;
class TunnelNetwork;

// One run of openvpn for a client, from its start to the daemon's end. The client's end
// of the management channel came with the request as a descriptor (checked by
// ManagementChannel); the daemon connects its management channel to a socket in the
// session's own directory, and the session relays that channel to the client unchanged.
//
// The daemon runs as the context's unprivileged user with no capabilities, on a tun
// device the session made for it ("c2v<N>"), and configures nothing itself: its hook
// (corrivo2-hook, as up and route-up program) reports the tunnel's settings over the
// session's hook socket, and the session checks and applies them (TunnelNetwork, the
// link's DNS, the packet filter), and takes everything away again when the session ends.
class HelperSession : public QObject
{
    Q_OBJECT

public:
    HelperSession(const PeerCredentials &peer, const TunnelContext &context, QObject *parent = nullptr);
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
    void dnsReported(bool applied, const QString &reason);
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
    bool prepareTunnel(QString *error);
    void acceptHook();
    void readHook(QLocalSocket *socket);
    QString applyHook(const QByteArray &message);
    void applyDns(const LinkDns &dns);
    void saveRecord();
    void releaseNetwork();

    const PeerCredentials m_peer;
    const TunnelContext m_context;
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
    QLocalServer m_hookServer;
    QList<RouteRegistry::Prefix> m_exclusions;  // the profile's net_gateway routes
    bool m_redirect = false;                     // the profile's redirect-gateway
    bool m_redirectLocal = false;
    std::unique_ptr<TunnelNetwork> m_network;
    std::unique_ptr<LinkDnsConfigurator> m_dns;
    SessionRecord m_record;                      // m_record.device: the session's device
};
