#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs a system program as the helper runs anything: by an absolute path the helper
// chose (never one from the environment, the search path or a client), with an argument
// vector and no shell, the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin only, in "/",
// with a time limit after which it is killed.
namespace SystemCommand {

inline constexpr int DefaultTimeoutMs = 5000;

// False, with "<program> failed (exit code N): <first part of its output>" or why it
// did not run, when the program did not exit 0 in time.
bool run(const QString &program, const QStringList &arguments, const QByteArray &input, QString *error,
         int timeoutMs = DefaultTimeoutMs);

// The first of `candidates` that is a regular, executable file of root that only root
// may write, in a directory of root that only root may write; "" when none is. Links
// (merged /usr) are followed: the candidates are the system's own paths.
QString trustedProgram(const QStringList &candidates);

// iproute2's ip.
QString ipProgram();

}  // namespace SystemCommand
