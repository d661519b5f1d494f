#pragma once

#include <QByteArray>
#include <QString>

// Replacing a file as a whole in a directory held open by its descriptor: readers see
// the old file or the new one, never a part, and a crash leaves one of them on disk.
namespace AtomicFile {

// Opens a directory for the *at() calls, without following a link at its path (its
// parents are the user's own). -1 with errno set when it is a link, not a directory or
// missing.
int openDirectory(const QString &path);

// Writes content to a new file beside `name` (created O_EXCL|O_NOFOLLOW, mode 0600
// whatever the umask), flushes it to the disk, renames it over `name` and flushes the
// directory. Whatever was under the name, a link included, is replaced, never written
// through. False with the reason in *error; the new file is removed then and the old
// one is left as it was.
bool replace(int directoryFd, const QByteArray &name, const QByteArray &content, QString *error);

// The text of the current errno.
QString systemError();

} // namespace AtomicFile
