/*
 * Checks a descriptor received with a start request before it is used as the client's management
 * channel, and checks how many descriptors came. problem() goes through its tests in order: open
 * at all, a socket, a unix socket, a stream socket, not listening, connected, and at last owned at
 * the other end by the given uid. The first test that fails decides the message, which names what
 * the descriptor is instead. countProblem() stands apart because the count is known before any
 * descriptor is examined.
 */
#include "managementchannel.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "peercredentials.h"

namespace ManagementChannel {

namespace {

// True only when the option could be read and the kernel returned a full int; a shorter length
// would leave *value partly unset.
bool socketOption(int descriptor, int option, int *value)
{
    socklen_t length = sizeof(int);
    return ::getsockopt(descriptor, SOL_SOCKET, option, value, &length) == 0 && length == sizeof(int);
}

QString fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISREG(mode))
        return QStringLiteral("a file");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a socket");
}

QString wrongKind(const QString &what)
{
    return QStringLiteral("the descriptor sent with the start request is %1; it must be one end of a unix "
                          "stream socketpair")
        .arg(what);
}

} // namespace

QString problem(int descriptor, uid_t uid)
{
    struct stat status;
    if (::fstat(descriptor, &status) != 0)
        return wrongKind(QStringLiteral("not open"));
    if (!S_ISSOCK(status.st_mode))
        return wrongKind(fileKind(status.st_mode));
    int domain = 0;
    int type = 0;
    int listening = 0;
    if (!socketOption(descriptor, SO_DOMAIN, &domain) || domain != AF_UNIX)
        return wrongKind(QStringLiteral("not a unix socket"));
    if (!socketOption(descriptor, SO_TYPE, &type) || type != SOCK_STREAM)
        return wrongKind(QStringLiteral("not a stream socket"));
    // SO_ACCEPTCONN is nonzero for a socket that listen() was called on; such a socket hands out
    // connections and carries no bytes itself.
    if (!socketOption(descriptor, SO_ACCEPTCONN, &listening) || listening != 0)
        return wrongKind(QStringLiteral("a listening socket"));
    struct sockaddr_un address = {};
    socklen_t length = sizeof address;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return wrongKind(QStringLiteral("not connected"));
    // For a socketpair, the process that made the pair; for a connection, the process
    // at the other end. Only the user's own may read what root writes into it.
    const PeerCredentials other = PeerCredentials::of(descriptor);
    if (!other.valid || other.uid != uid) {
        return QStringLiteral("the management socket's other end belongs to uid %1, not to uid %2")
            .arg(other.valid ? QString::number(other.uid) : QStringLiteral("(unknown)"), QString::number(uid));
    }
    return QString();
}

QString countProblem(int count, bool truncated)
{
    // Truncation is checked first, because when more descriptors came than fit, count alone may
    // read as one. Example: count 1 with truncated true gives the more-than-one message.
    if (truncated || count > 1)
        return QStringLiteral("the start request came with more than one descriptor; it takes exactly one");
    if (count == 0)
        return QStringLiteral("the start request came without a descriptor; it takes one end of a unix stream "
                              "socketpair for the management channel");
    return QString();
}

} // namespace ManagementChannel
