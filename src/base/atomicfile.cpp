/*
 * Replaces a file as a whole by writing a hidden, randomly named temporary beside it through the
 * directory's descriptor, flushing it, renaming it over the target and then flushing the
 * directory. writeAll pushes every byte through short and interrupted writes, and replace handles
 * the temporary's name, mode, cleanup and error text. Every failure path leaves the reason in
 * *error, taken from errno by systemError().
 */
#include "base/atomicfile.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

// Reads errno, so it has to be called before any other call that could overwrite it, as each
// failure path in replace() does.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

int openDirectory(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

namespace {

// A zero-byte write is turned into ENOSPC so that the caller's systemError() reports a reason
// rather than a stale errno.
bool writeAll(int fd, const QByteArray &content)
{
    qsizetype offset = 0;
    while (offset < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + offset, std::size_t(content.size() - offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        offset += n;
    }
    return true;
}

} // namespace

bool replace(int directoryFd, const QByteArray &name, const QByteArray &content, QString *error)
{
    QByteArray temporary;
    int fd = -1;
    // At most 16 names are tried, and only EEXIST (a name clash under O_EXCL) leads to another
    // try; any other error stops at once with its errno kept.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The name is a dot, the target name, a dot and a random 32-bit number in base 36, so the
        // temporary is hidden and sits in the same directory as the target.
        temporary = '.' + name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::openat(directoryFd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = systemError();
        return false;
    }

    // A umask can only take bits away; the mode is set on the new file itself.
    bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    if (!written)
        *error = systemError();
    // close() can report a deferred write error; it replaces the message only when everything
    // before it succeeded, so the first failure's reason is kept.
    if (::close(fd) != 0 && written) {
        *error = systemError();
        written = false;
    }
    if (written && ::renameat(directoryFd, temporary.constData(), directoryFd, name.constData()) != 0) {
        *error = systemError();
        written = false;
    }
    // Any failure up to and including the rename unlinks the temporary, so the old file under
    // `name` stays untouched.
    if (!written) {
        ::unlinkat(directoryFd, temporary.constData(), 0);
        return false;
    }
    // The rename reaches the disk with the directory; file systems that cannot flush a
    // directory say EINVAL.
    if (::fsync(directoryFd) != 0 && errno != EINVAL) {
        *error = QStringLiteral("renamed, but the directory was not flushed: ") + systemError();
        return false;
    }
    return true;
}

} // namespace AtomicFile
