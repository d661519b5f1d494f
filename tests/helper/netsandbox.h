#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Network namespaces for the tests of what the helper does to the machine's network:
// the test process moves into a network namespace of its own before Qt starts, so that
// whatever it (and the helper code it runs) does to links, routes and the firewall never
// reaches the machine's. The namespace goes when the process does, however it ends.
namespace netsandbox {

// Called first thing in main(): false, with the reason on standard error, when the
// process is not root or cannot have namespaces of its own. Moves into a network and a
// mount namespace of its own (mounts made there stay there) and brings its loopback up.
bool enterPrivateNetwork();

// Hides the machine's resolver from this process and its children, so that nothing
// run here can change the machine's DNS settings: a tmpfs over /run (the system bus's
// socket, systemd-resolved's files), /dev/null over resolvconf, and the system bus
// address pointing into that empty /run. Needs enterPrivateNetwork() first.
bool hideMachineResolver(QString *failure);

// Runs a program (argument vector, no shell) and gives its output; false, with the
// output and exit code in *failure, when it does not exit with 0 within 10 s.
bool run(const QStringList &command, QByteArray *output = nullptr, QString *failure = nullptr);
// `ip` with these arguments, in the namespace of process `nsPid` (0: this process's).
bool ip(const QStringList &arguments, pid_t nsPid = 0, QString *failure = nullptr);
// The ruleset nft lists back.
QByteArray ruleset();

// A network namespace of its own: a child process that made one and sleeps in it,
// killed with the test (parent-death signal) or when this object goes. With `listenPort`,
// it listens there for TCP on every address, IPv4 and IPv6 (the kernel completes the
// handshake; nothing is accepted).
class Peer
{
public:
    explicit Peer(QList<quint16> listenPorts = {});
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Connects to address:port over TCP from a child process running as `uid` (gid the
// same, no supplementary groups), in the namespace of `nsPid` (0: this process's).
// Returns 0 when it connected, else the errno (ETIMEDOUT after 5 s).
int connectAs(uid_t uid, const QString &address, quint16 port, pid_t nsPid = 0);

} // namespace netsandbox
