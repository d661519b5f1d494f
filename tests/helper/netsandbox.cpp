/*
 * Sets up the Linux namespaces that the helper's tests run in, and provides small process tools
 * for those tests. enterPrivateNetwork moves the calling process into new network and mount
 * namespaces. hideMachineResolver then mounts over /run and resolvconf; those mounts stay out of
 * the host's view only because enterPrivateNetwork already made the mount tree private. run, ip
 * and ruleset start system tools through QProcess with a 10 s limit. Peer and connectAs fork
 * children that report one int back over a close-on-exec pipe; readAnswer reads it with a timeout,
 * so the parent never blocks on a child that died before answering.
 */
#include "netsandbox.h"

#include <QHostAddress>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace netsandbox {

namespace {

// Waits for a child's one-int answer on a pipe; -1 when it ended without one.
int readAnswer(int fd, int timeoutMs)
{
    struct pollfd entry {fd, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error, and both count as no answer.
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return -1;
    int value = -1;
    // A child that exits without writing closes the last write end, so poll reports the pipe
    // readable and read returns 0. That differs from sizeof value, so the result is -1.
    return ::read(fd, &value, sizeof value) == ssize_t(sizeof value) ? value : -1;
}

// The write's result is ignored because the reader already treats a short or missing answer as -1;
// the (void)! form only silences the unused-result warning.
void answer(int fd, int value)
{
    (void)!::write(fd, &value, sizeof value);
}

int openNamespace(pid_t nsPid)
{
    // For example, nsPid 1234 gives /proc/1234/ns/net. Callers open it in the parent before fork,
    // so the child can setns into it while it still has the privileges to do so.
    const QByteArray path = "/proc/" + QByteArray::number(nsPid) + "/ns/net";
    return ::open(path.constData(), O_RDONLY | O_CLOEXEC);
}

} // namespace

bool enterPrivateNetwork()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "this test changes links, routes and nftables in a network namespace of its own: "
                             "it needs root\n");
        return false;
    }
    // The mount namespace is unshared together with the network one, so that later mounts such as
    // hideMachineResolver's belong to this process alone.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        return false;
    }
    // A new mount namespace still receives and sends propagation through shared mounts. Making the
    // whole tree private, recursively, stops mounts made here from reaching the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("making the mounts private");
        return false;
    }
    QString failure;
    // A new network namespace holds only lo, and it starts down. nsPid 0 runs ip in this process's
    // own namespace.
    if (!ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, 0, &failure)) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return false;
    }
    return true;
}

bool hideMachineResolver(QString *failure)
{
    // The empty tmpfs covers the host's /run only inside this mount namespace, which
    // enterPrivateNetwork made private.
    if (::mount("none", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        *failure = QStringLiteral("cannot mount a tmpfs on /run: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // /dev/null is bind-mounted over each resolvconf path that exists; an absent path is skipped
    // and does not count as a failure.
    for (const char *resolvconf : {"/usr/sbin/resolvconf", "/sbin/resolvconf"}) {
        if (::access(resolvconf, F_OK) == 0 && ::mount("/dev/null", resolvconf, nullptr, MS_BIND, nullptr) != 0) {
            *failure = QStringLiteral("cannot hide %1: %2")
                           .arg(QLatin1String(resolvconf), QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
    }
    // Bus clients that read this variable look under the now-empty /run and find no socket there.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket");
    return true;
}

bool run(const QStringList &command, QByteArray *output, QString *failure)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The command must not be empty. The first word is the program and the rest are its arguments,
    // passed without a shell.
    process.start(command.first(), command.mid(1));
    const bool finished = process.waitForFinished(10000);
    const QByteArray text = process.readAll();
    if (output)
        *output = text;
    // Success needs all three: the process finished within 10 s, it did not crash, and it exited
    // with 0.
    const bool ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok) {
        // Only a run that timed out is killed, and it is reaped before its exit code is read for
        // the message.
        if (!finished)
            process.kill(), process.waitForFinished();
        if (failure)
            *failure = QStringLiteral("%1: exit %2: %3")
                           .arg(command.join(QLatin1Char(' ')))
                           .arg(process.exitCode())
                           .arg(QString::fromUtf8(text).trimmed());
    }
    return ok;
}

bool ip(const QStringList &arguments, pid_t nsPid, QString *failure)
{
    QStringList command;
    // A positive nsPid wraps ip in nsenter; for example, 1234 gives nsenter
    // --net=/proc/1234/ns/net -- /usr/sbin/ip followed by the arguments. 0 runs ip here.
    if (nsPid > 0)
        command << QStringLiteral("nsenter") << QStringLiteral("--net=/proc/%1/ns/net").arg(nsPid) << QStringLiteral("--");
    command << QStringLiteral("/usr/sbin/ip") << arguments;
    return run(command, nullptr, failure);
}

QByteArray ruleset()
{
    QByteArray output;
    // A failure is ignored here: whatever output came back is returned, even if it is empty or
    // partial.
    run({QStringLiteral("/usr/sbin/nft"), QStringLiteral("list"), QStringLiteral("ruleset")}, &output);
    return output;
}

Peer::Peer(QList<quint16> listenPorts)
{
    // ready carries the child's single int once all its listeners are bound, so the constructor
    // returns only when the peer is usable.
    int ready[2];
    // Without a pipe, no child is made and m_pid stays -1, so isRunning() is false.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        // Only the child unshares, so the test process keeps its own namespace. A failure exits
        // with 1 without answering.
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(1);
        for (const quint16 port : listenPorts) {
            // There is one socket per port. With IPV6_V6ONLY off it also takes IPv4 connections,
            // and SO_REUSEADDR allows binding a port that still has lingering connections.
            const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
            const int no = 0, yes = 1;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            struct sockaddr_in6 address {};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            address.sin6_addr = in6addr_any;
            // A failed bind or listen ends the child without an answer; the parent then kills and
            // reaps it.
            if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::listen(listener, 128) != 0)
                ::_exit(1);
        }
        // The answer is written only after every port is listening. The child then sleeps until it
        // is killed, which keeps its namespace in use.
        answer(ready[1], 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // The parent closed its write end just before this, so a child that ends early gives EOF at
    // once instead of a 10 s wait. Only an answer of 1 keeps the child; a fork failure or a silent
    // child leaves m_pid at -1.
    if (child > 0 && readAnswer(ready[0], 10000) == 1) {
        m_pid = child;
    } else if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(ready[0]);
}

Peer::~Peer()
{
    // The child is killed and then reaped with waitpid, so no zombie is left behind.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

int connectAs(uid_t uid, const QString &address, quint16 port, pid_t nsPid)
{
    const QHostAddress host(address);
    struct sockaddr_storage storage {};
    socklen_t length = 0;
    // Any address that is not IPv4 is built as IPv6.
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // toIPv4Address gives host byte order, hence htonl.
        in->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof *in6;
    }
    // The namespace is opened in the parent, before fork. A failure to open it, or to make the
    // pipe, returns -1 before anything is forked.
    const int nsFd = nsPid > 0 ? openNamespace(nsPid) : -1;
    int result[2];
    if ((nsPid > 0 && nsFd < 0) || ::pipe2(result, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // setns comes before the change of user, because it needs privileges that the child gives
        // up next.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0)
            ::_exit(1);
        // The order matters: groups and gid are changed while the process is still root, because
        // once setresuid leaves uid 0 they can no longer be changed. For example, uid 1001 ends as
        // uid 1001 and gid 1001 with no supplementary groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        // After the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the death signal was set, the child has been reparented and
        // getppid no longer matches, so it exits instead of running on.
        if (::getppid() != parent)
            ::_exit(1);
        // The socket is non-blocking so that the connect can be bounded by the 5 s poll below.
        const int s = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int error = 0;
        // An immediate success leaves error at 0; an immediate failure keeps its errno, for
        // example ECONNREFUSED.
        if (::connect(s, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                struct pollfd entry {s, POLLOUT, 0};
                // Once the socket is writable, SO_ERROR holds the result of the connect: 0 when
                // connected, otherwise the errno of the failure.
                if (::poll(&entry, 1, 5000) == 1) {
                    socklen_t size = sizeof error;
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size);
                } else {
                    // If the socket is not writable within 5 s, the result is reported as
                    // ETIMEDOUT.
                    error = ETIMEDOUT;
                }
            }
        }
        // The errno itself is the answer, so 0 means connected.
        answer(result[1], error);
        ::_exit(0);
    }
    // The parent closes its copies of the namespace and the write end, so a child that exits
    // without answering gives EOF.
    if (nsFd >= 0)
        ::close(nsFd);
    ::close(result[1]);
    // The child is killed and reaped whether or not it answered; -1 means no answer came.
    const int error = child > 0 ? readAnswer(result[0], 10000) : -1;
    ::close(result[0]);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return error;
}

} // namespace netsandbox
