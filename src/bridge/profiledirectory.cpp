/*
 * Opens a profile directory once as a descriptor, refuses it unless the effective user owns it,
 * and narrows its mode to owner-only. Each write() then replaces one named file relative to that
 * descriptor through AtomicFile::replace. open() must succeed before any write(), and every
 * failure leaves its reason in errorString().
 */
#include "bridge/profiledirectory.h"

#include <QFile>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "base/atomicfile.h"

using AtomicFile::systemError;

ProfileDirectory::ProfileDirectory(QString path)
    : m_path(std::move(path))
{
}

ProfileDirectory::~ProfileDirectory()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ProfileDirectory::open()
{
    // A second open() keeps the descriptor that was already checked and does not check the
    // directory again.
    if (m_fd >= 0)
        return true;
    const int fd = AtomicFile::openDirectory(m_path);
    if (fd < 0) {
        // ELOOP and ENOTDIR get a fixed reason in place of the system's message.
        m_error = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("not a directory of its own") : systemError();
        return false;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        m_error = systemError();
        ::close(fd);
        return false;
    }
    // Another user's directory could be changed under us whatever mode we gave it.
    if (info.st_uid != ::geteuid()) {
        m_error = QStringLiteral("owned by another user");
        ::close(fd);
        return false;
    }
    // Profile files hold keys: only the owner may enter the directory.
    if (::fchmod(fd, S_IRWXU) != 0) {
        m_error = systemError();
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool ProfileDirectory::isOpen() const
{
    return m_fd >= 0;
}

bool ProfileDirectory::write(const QString &name, const QByteArray &content)
{
    if (m_fd < 0) {
        m_error = QStringLiteral("directory not open");
        return false;
    }
    return AtomicFile::replace(m_fd, QFile::encodeName(name), content, &m_error);
}

QString ProfileDirectory::errorString() const
{
    return m_error;
}
