#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// Runs one of the system's own tools for the helper: by a fixed absolute path, with an
// argument vector (no shell, no search path), a bare environment, `/` as its working
// directory and a time limit. Standard output is returned; what it printed only goes
// into the reason when the tool fails.
namespace fixedprogram {

constexpr int DefaultTimeoutMs = 5000;

// False, with a one-line reason, when the tool cannot start, runs out of time or does
// not exit with status 0.
bool run(const QString &program, const QStringList &arguments, const QByteArray &input,
         QByteArray *output, QString *error, int timeoutMs = DefaultTimeoutMs);

// At most `limit` bytes of text as one line for the log: whitespace runs folded, control
// characters as '?'.
QString printable(const QByteArray &bytes, qsizetype limit = 300);

// The uid of a system user, looked up by name; nullopt when there is none.
std::optional<uid_t> userId(const char *name);

// The system's `ip` (/usr/sbin/ip, else /sbin/ip); empty when neither is there.
QString ipProgram();
// The system's `nft` (/usr/sbin/nft); empty when it is not there.
QString nftProgram();

} // namespace fixedprogram
