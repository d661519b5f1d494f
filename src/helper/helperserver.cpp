/*
 * Prepares what the helper's sessions need and then accepts client connections, handing each to a
 * HelperConnection. start() must run first. It resolves the daemon's user, makes or checks the
 * runtime, sessions and records directories, and finds the hook program. It then clears stale
 * sessions and repairs leftovers, and only after that takes a socket-activated descriptor or binds
 * its own path. m_context, filled in by start(), is passed by reference to every connection.
 * acceptConnections applies the global and per-uid connection limits, and each connection's
 * destruction gives its counts back through connectionEnded.
 */
#include "helperserver.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "helperconnection.h"
#include "helperlog.h"
#include "helperprotocol.h"
#include "linkdns.h"
#include "peercredentials.h"
#include "sessiondirectory.h"
#include "sessionrecord.h"

namespace {

// The first descriptor the service manager passes (sd_listen_fds).
constexpr int ActivatedDescriptor = 3;

// strerror's text for an errno value, decoded with the local 8-bit encoding.
QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The helper's own directories: made when missing, and otherwise accepted only as real
// directories of the helper's user that nobody else can write to; with exactMode, with
// exactly that mode.
bool ensureDirectory(const QString &path, mode_t mode, bool exactMode, QString *error)
{
    // lstat does not follow a symbolic link, so a link at the path fails the S_ISDIR test instead
    // of being taken for the directory it names.
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (::lstat(name.constData(), &status) != 0) {
        // A mkdir that fails with EEXIST, because the directory appeared meanwhile, goes on to a
        // second lstat. Any other failure of lstat or mkdir stops here, and the message uses the
        // errno of the call that failed.
        if (errno != ENOENT || (::mkdir(name.constData(), mode) != 0 && errno != EEXIST)
            || ::lstat(name.constData(), &status) != 0) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, errorText(errno));
            return false;
        }
    }
    if (!S_ISDIR(status.st_mode)) {
        *error = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    // The owner must be the helper's effective uid, whatever the mode.
    if (status.st_uid != ::geteuid()) {
        *error = QStringLiteral("%1 is owned by uid %2, not by the helper's uid %3")
                     .arg(path, QString::number(status.st_uid), QString::number(::geteuid()));
        return false;
    }
    const mode_t actual = status.st_mode & 07777;
    // With exactMode the mode must match exactly, as for the records directory at 0700. Otherwise
    // only group and other write bits are refused: 0755 passes, but 0775 fails because 0775 & 022
    // is 020.
    if (exactMode ? actual != mode : (actual & 022) != 0) {
        *error = QStringLiteral("%1 has mode %2; it must be %3")
                     .arg(path, QString::number(actual, 8).rightJustified(4, QLatin1Char('0')),
                          exactMode ? QString::number(mode, 8).rightJustified(4, QLatin1Char('0'))
                                    : QStringLiteral("writable by its owner only"));
        return false;
    }
    return true;
}

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // For "/run/x/sock" this gives "/run/x". For "/sock", with the slash at index 0, and for
    // "sock", with no slash, it gives "/".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Used before any HelperConnection exists, so the reply is written straight to the descriptor.
// MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE.
void refuseRaw(int fd, const QByteArray &line)
{
    // The connection is closed at once; the answer goes out only if it fits now.
    (void)!::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

} // namespace

HelperServer::HelperServer(const HelperSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_policy(settings.group)
{
    // Turns accepting back on after acceptConnections paused it on a resource error.
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

HelperServer::~HelperServer()
{
    // Connections end their daemons as they go; they report back while this object is
    // still whole.
    const QList<HelperConnection *> connections = findChildren<HelperConnection *>(QString(), Qt::FindDirectChildrenOnly);
    // The connections are deleted while the listening descriptor, the notifier and the counters
    // still exist, so each destroyed signal can still reach connectionEnded.
    qDeleteAll(connections);
    delete m_notifier;
    m_notifier = nullptr;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_ownsSocketFile) {
        // Only the socket this helper made: another helper may have replaced it since.
        const QByteArray path = QFile::encodeName(m_settings.socketPath);
        struct stat status;
        // The socket is removed only if the path still holds a socket with the device and inode
        // recorded in listenOnPath.
        if (::lstat(path.constData(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == m_socketDevice
            && status.st_ino == m_socketInode)
            ::unlink(path.constData());
    }
}

bool HelperServer::start(QString *error)
{
    // For a runtime directory /run/x, sessions go under /run/x/sessions and records under
    // /run/x/records. The daemon user is resolved first, because the chown below needs its gid.
    m_context.sessionsRoot = m_settings.runtimeDirectory + QStringLiteral("/sessions");
    m_context.recordDirectory = m_settings.runtimeDirectory + QStringLiteral("/records");
    m_context.routes = &m_routes;
    if (!prepareDaemonUser(error) || !ensureDirectory(m_settings.runtimeDirectory, 0755, false, error)
        || !ensureDirectory(m_context.sessionsRoot, 0700, false, error)
        || !ensureDirectory(m_context.recordDirectory, 0700, true, error))
        return false;
    // The daemons pass through to their own session's directory (root:daemon 0710 each);
    // nobody else may enter.
    const QByteArray sessions = QFile::encodeName(m_context.sessionsRoot);
    // After this the sessions root has mode 0710, which still passes ensureDirectory's non-exact
    // check on a later start, since it has no group or other write bit.
    if (::chown(sessions.constData(), 0, m_context.daemonGid) != 0 || ::chmod(sessions.constData(), 0710) != 0) {
        *error = QStringLiteral("cannot open %1 to the daemon's group: %2").arg(m_context.sessionsRoot, errorText(errno));
        return false;
    }
    m_context.hookProgram = hookProgram(error);
    if (m_context.hookProgram.isEmpty())
        return false;
    // Stale session directories are removed and leftover records repaired before the helper starts
    // listening, so no new session runs alongside them.
    SessionDirectory::removeStale(m_context.sessionsRoot);
    // A helper that was killed could not take its sessions' networks away.
    const std::unique_ptr<LinkDnsConfigurator> dns = LinkDnsConfigurator::detect();
    repairLeftovers(m_context.recordDirectory, dns.get(), m_context.daemonUid);

    // Not being socket-activated is not an error: activated stays false and the helper binds its
    // own path. Only a bad activation fails start.
    bool activated = false;
    if (!takeActivatedSocket(&activated, error))
        return false;
    if (!activated && !listenOnPath(error))
        return false;

    // The notifier fires whenever the listening socket has connections waiting.
    m_notifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &HelperServer::acceptConnections);
    helperLog(activated ? QStringLiteral("listening on the socket the service manager passed; group %1")
                              .arg(m_settings.group)
                        : QStringLiteral("listening on %1; group %2").arg(m_settings.socketPath, m_settings.group));
    return true;
}

bool HelperServer::prepareDaemonUser(QString *error)
{
    const QByteArray name = m_settings.vpnUser.toUtf8();
    struct passwd entry = {};
    struct passwd *found = nullptr;
    // getpwnam_r reports a missing user by returning 0 and leaving found null, so both outcomes
    // are treated as "does not exist".
    QByteArray buffer(16384, Qt::Uninitialized);
    if (::getpwnam_r(name.constData(), &entry, buffer.data(), std::size_t(buffer.size()), &found) != 0 || !found) {
        *error = QStringLiteral("the daemon's user %1 does not exist (option --vpn-user)").arg(m_settings.vpnUser);
        return false;
    }
    // A daemon user with uid 0 or gid 0 is refused.
    if (entry.pw_uid == 0 || entry.pw_gid == 0) {
        *error = QStringLiteral("the daemon's user %1 must not be root or in root's group").arg(m_settings.vpnUser);
        return false;
    }
    m_context.daemonUser = m_settings.vpnUser;
    m_context.daemonUid = entry.pw_uid;
    m_context.daemonGid = entry.pw_gid;
    return true;
}

QString HelperServer::hookProgram(QString *error)
{
    char self[4096];
    // readlink writes no terminating zero, so the path is built from exactly length bytes.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        *error = QStringLiteral("cannot find the helper's own executable: ") + errorText(errno);
        return QString();
    }
    const QString executable = QFile::decodeName(QByteArray(self, int(length)));
    const QString directory = parentOf(executable);
    // The hook is looked for beside the helper's own executable.
    const QString hook = directory + QStringLiteral("/corrivo2-hook");
    // The daemon runs the hook by this path from a command string: plain characters only.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    struct stat status;
    struct stat directoryStatus;
    if (::lstat(QFile::encodeName(hook).constData(), &status) != 0
        || ::lstat(QFile::encodeName(directory).constData(), &directoryStatus) != 0) {
        *error = QStringLiteral("cannot examine %1: %2").arg(hook, errorText(errno));
        return QString();
    }
    // lstat is used here too, so a symbolic link at the hook's path fails S_ISREG. The hook must
    // be root's, writable by no one else and executable by others. Its directory must be root's
    // and writable by no one else.
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH))
        || !(status.st_mode & S_IXOTH) || !S_ISDIR(directoryStatus.st_mode) || directoryStatus.st_uid != 0
        || (directoryStatus.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = QStringLiteral("%1 must be a regular file of root that others may run but only root may write, "
                                "in a directory only root may write")
                     .arg(hook);
        return QString();
    }
    // The whole path must match; for example, a directory name containing a space fails.
    if (!plain.match(hook).hasMatch()) {
        *error = QStringLiteral("the path %1 may hold letters, digits and _ . / + - only").arg(hook);
        return QString();
    }
    return hook;
}

bool HelperServer::takeActivatedSocket(bool *activated, QString *error)
{
    *activated = false;
    bool ok = false;
    // Activation applies only when LISTEN_PID names this process. Otherwise the variables are left
    // alone and the helper listens on its own path.
    const qint64 pid = qEnvironmentVariableIntValue("LISTEN_PID", &ok);
    if (!ok || pid != ::getpid())
        return true;
    // LISTEN_FDS is read before the variables are removed; if it is missing, count is 0 and start
    // fails below.
    const int count = qEnvironmentVariableIntValue("LISTEN_FDS");
    // Not for the daemon, which inherits the environment otherwise.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // More than one passed socket, or none at all, is refused.
    if (count != 1) {
        *error = QStringLiteral("socket activation passed %1 sockets; the helper takes exactly one").arg(count);
        return false;
    }
    int type = 0;
    int domain = 0;
    int listening = 0;
    socklen_t length = sizeof(int);
    // The comma operator resets length before each getsockopt, because each call may shrink it.
    // All three properties must hold: a stream socket, of the unix domain, already listening.
    const bool usable = ::getsockopt(ActivatedDescriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0
        && (length = sizeof(int), ::getsockopt(ActivatedDescriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0)
        && (length = sizeof(int), ::getsockopt(ActivatedDescriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0)
        && type == SOCK_STREAM && domain == AF_UNIX && listening;
    if (!usable) {
        *error = QStringLiteral("the activated descriptor is not a listening unix stream socket");
        return false;
    }
    ::fcntl(ActivatedDescriptor, F_SETFD, FD_CLOEXEC);
    ::fcntl(ActivatedDescriptor, F_SETFL, ::fcntl(ActivatedDescriptor, F_GETFL) | O_NONBLOCK);
    // With exactly one socket passed, it is descriptor 3.
    m_listenFd = ActivatedDescriptor;
    *activated = true;
    return true;
}

bool HelperServer::listenOnPath(QString *error)
{
    // The socket's directory must belong to the helper and be writable by no one else; the chmod
    // further down relies on this.
    if (!ensureDirectory(parentOf(m_settings.socketPath), 0755, false, error))
        return false;
    const QByteArray path = QFile::encodeName(m_settings.socketPath);
    struct stat status;
    // A socket already at the path is removed, because bind would otherwise fail with EADDRINUSE.
    // Any other kind of file makes start fail instead.
    if (::lstat(path.constData(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a socket; not replacing it").arg(m_settings.socketPath);
            return false;
        }
        ::unlink(path.constData());
    }

    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // address was zero-filled, so copying only the path's bytes leaves a terminating zero. The
    // check keeps room for that zero.
    if (std::size_t(path.size()) >= sizeof(address.sun_path)) {
        *error = QStringLiteral("the socket path is too long");
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    // A new listening descriptor that is close-on-exec and non-blocking.
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(m_settings.socketPath, errorText(errno));
        return false;
    }
    // Set as soon as bind has made the file. The destructor still removes it only while its device
    // and inode match those recorded below.
    m_ownsSocketFile = true;
    // Anyone may connect: the peer's credentials decide, not the file's mode. The
    // directory was checked to be the helper's own, so the name is still this socket.
    if (::chmod(path.constData(), 0666) != 0 || ::lstat(path.constData(), &status) != 0
        || ::listen(m_listenFd, 64) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(m_settings.socketPath, errorText(errno));
        return false;
    }
    // The identity of the file as it is after chmod, which the destructor compares before
    // unlinking.
    m_socketDevice = status.st_dev;
    m_socketInode = status.st_ino;
    return true;
}

void HelperServer::acceptConnections()
{
    while (true) {
        // Connections are accepted until EAGAIN, clearing every pending one on each notification.
        // Each accepted descriptor is close-on-exec and non-blocking.
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Both errors concern only this attempt, so the loop simply tries again.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: stop accepting for a moment rather than
                // spin on a socket that stays readable.
                helperLog(QStringLiteral("cannot accept a connection: ") + errorText(errno));
                // The notifier stays off until m_resumeTimer turns it back on one second later.
                m_notifier->setEnabled(false);
                m_resumeTimer.start(1000);
            }
            return;
        }
        // A peer whose credentials cannot be read is closed without any answer.
        const PeerCredentials peer = PeerCredentials::of(fd);
        if (!peer.valid) {
            ::close(fd);
            continue;
        }
        // The global limit is checked first and closes the connection without an answer; only the
        // per-uid limit below sends a refused line.
        if (m_connectionCount >= MaxConnections) {
            helperLog(QStringLiteral("uid %1 pid %2: refused: the helper serves %3 connections already")
                          .arg(QString::number(peer.uid), QString::number(peer.pid), QString::number(MaxConnections)));
            ::close(fd);
            continue;
        }
        // value() gives 0 for a uid with no connections yet.
        if (m_connections.value(peer.uid) >= MaxConnectionsPerUser) {
            const QString reason = QStringLiteral("uid %1 has %2 connections to the helper already")
                                       .arg(QString::number(peer.uid), QString::number(MaxConnectionsPerUser));
            helperLog(QStringLiteral("uid %1 pid %2: refused: ").arg(QString::number(peer.uid), QString::number(peer.pid))
                      + reason);
            refuseRaw(fd, HelperProtocol::refused(reason));
            continue;
        }

        // Each increment here is matched by exactly one decrement in connectionEnded, run from the
        // connection's destroyed signal. The uid is captured by value because peer goes out of
        // scope.
        ++m_connectionCount;
        ++m_connections[peer.uid];
        auto *connection = new HelperConnection(fd, peer, m_policy, m_context, this);
        const uid_t uid = peer.uid;
        connect(connection, &QObject::destroyed, this, [this, uid] { connectionEnded(uid); });
    }
}

void HelperServer::connectionEnded(uid_t uid)
{
    --m_connectionCount;
    // A uid's entry is removed when its count reaches zero, so the map holds only uids that still
    // have connections.
    if (--m_connections[uid] <= 0)
        m_connections.remove(uid);
}
