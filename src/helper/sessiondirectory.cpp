/*
 * Manages one directory per run under a root-only parent. create() makes it with mkdtemp and
 * writes the profile with O_EXCL; share() and shareSocket() later open it and its entries to the
 * daemon's group; remove() or the destructor unlink the three fixed names and then the directory.
 * Every path is derived from m_path, which is empty until mkdtemp succeeds and is cleared after
 * removal, so a second remove() or removeProfile() does nothing. removeStale() works only from
 * directory names and process ids.
 */
#include "sessiondirectory.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char ProfileName[] = "profile.ovpn";
const char SocketName[] = "management";
const char HookSocketName[] = "hook";

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Loops because write may take fewer bytes than asked; a zero return, or any error other than
// EINTR, gives false.
bool writeAll(int fd, const std::string &text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += std::size_t(n);
    }
    return true;
}

// Only the names the helper itself makes; unlink never follows a link.
void removeDirectory(const QString &path)
{
    // rmdir succeeds only on an empty directory, so any entry beyond the three known names keeps
    // it in place.
    const QByteArray directory = QFile::encodeName(path);
    ::unlink(QByteArray(directory + '/' + ProfileName).constData());
    ::unlink(QByteArray(directory + '/' + SocketName).constData());
    ::unlink(QByteArray(directory + '/' + HookSocketName).constData());
    ::rmdir(directory.constData());
}

} // namespace

SessionDirectory::~SessionDirectory()
{
    remove();
}

bool SessionDirectory::create(const QString &root, const std::string &profile, QString *error)
{
    // mkdtemp makes the directory with mode 0700, inside the helper's root-only directory.
    QByteArray pattern = QFile::encodeName(root + QStringLiteral("/%1-XXXXXX").arg(::getpid()));
    // mkdtemp replaces the six X's in place, giving a name like 1234-Ab3xYz for process 1234, the
    // form removeStale's pattern matches.
    if (!::mkdtemp(pattern.data())) {
        *error = QStringLiteral("cannot create the session directory: ") + errorText(errno);
        return false;
    }
    m_path = QFile::decodeName(pattern);
    // sockaddr_un's path field holds 108 bytes including the terminating zero, so 107 is the
    // longest socket path that fits. m_path is already set at this point, so the destructor still
    // removes the directory.
    if (QFile::encodeName(socketPath()).size() > 107) {
        *error = QStringLiteral("the helper's runtime directory path is too long for a socket");
        return false;
    }

    const QByteArray profileFile = QFile::encodeName(profilePath());
    const int fd = ::open(profileFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot write the profile: ") + errorText(errno);
        return false;
    }
    const bool written = writeAll(fd, profile);
    // errno is saved before close, which could overwrite it; the message uses close's error only
    // when the write itself succeeded.
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        *error = QStringLiteral("cannot write the profile: ") + errorText(written ? errno : writeError);
        return false;
    }
    return true;
}

QString SessionDirectory::path() const
{
    return m_path;
}

QString SessionDirectory::profilePath() const
{
    return m_path + QLatin1Char('/') + QLatin1String(ProfileName);
}

QString SessionDirectory::socketPath() const
{
    return m_path + QLatin1Char('/') + QLatin1String(SocketName);
}

QString SessionDirectory::hookSocketPath() const
{
    return m_path + QLatin1Char('/') + QLatin1String(HookSocketName);
}

bool SessionDirectory::share(gid_t group, QString *error)
{
    // Only root writes in the directory: its names are the helper's own.
    const QByteArray directory = QFile::encodeName(m_path);
    const QByteArray profile = QFile::encodeName(profilePath());
    // lchown changes the profile entry itself and never a link's target; the first call that fails
    // stops the chain, and its errno fills the message.
    if (::chown(directory.constData(), 0, group) != 0 || ::chmod(directory.constData(), 0710) != 0
        || ::lchown(profile.constData(), 0, group) != 0 || ::chmod(profile.constData(), 0640) != 0) {
        *error = QStringLiteral("cannot open the session directory to the daemon's user: ") + errorText(errno);
        return false;
    }
    return true;
}

bool SessionDirectory::shareSocket(const QString &path, gid_t group, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    if (::lchown(name.constData(), 0, group) != 0 || ::chmod(name.constData(), 0660) != 0) {
        *error = QStringLiteral("cannot open the socket %1 to the daemon's user: %2").arg(path, errorText(errno));
        return false;
    }
    return true;
}

void SessionDirectory::removeProfile()
{
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(profilePath()).constData());
}

void SessionDirectory::remove()
{
    if (m_path.isEmpty())
        return;
    removeDirectory(m_path);
    m_path.clear();
}

void SessionDirectory::removeStale(const QString &root)
{
    // Matches what create() makes: the decimal process id, a dash, and the six characters mkdtemp
    // chose.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)-\\w{6}$"));
    const QDir directory(root);
    const QStringList names = directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const pid_t pid = pid_t(match.captured(1).toLongLong());
        // Before this helper made any, a directory named after its own process id was
        // left by an earlier helper that had the same id.
        const bool ended = pid == ::getpid() || (pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH);
        if (!ended)
            continue;
        struct stat status;
        const QString path = directory.filePath(name);
        // lstat makes sure the entry is a real directory and not a link to one.
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode))
            removeDirectory(path);
    }
}
