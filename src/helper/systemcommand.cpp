/*
 * Runs helper-chosen programs with a fixed minimal environment, and picks a program path only when
 * root owns both it and its directory. run() starts the process, feeds it the input, waits, and
 * turns any failure into one error line; the output part of that line passes through printable().
 * trustedProgram() checks each candidate with isRootOnly(), first on its directory and then on the
 * file, and ipProgram() applies that check to the usual locations of ip.
 */
#include "systemcommand.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sys/stat.h>

namespace {

constexpr qsizetype MaxOutputShown = 300;

QString printable(const QByteArray &bytes)
{
    // simplified() already folds whitespace runs into single spaces, and the loop then replaces
    // the remaining control characters, so a program's output cannot break a log line.
    QString text = QString::fromUtf8(bytes.left(MaxOutputShown)).simplified();
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return text;
}

bool isRootOnly(const QString &path, bool directory)
{
    struct stat st {};
    // stat follows links, so a link is judged by its target; a stat failure, a non-root owner or
    // any group or other write bit rejects the path.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    return directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
}

} // namespace

namespace SystemCommand {

bool run(const QString &program, const QStringList &arguments, const QByteArray &input, QString *error, int timeoutMs)
{
    QProcess process;
    // An empty environment with only PATH added, so nothing from the helper's own environment
    // reaches the program.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs)) {
        if (error)
            *error = QStringLiteral("cannot run %1: %2").arg(program, process.errorString());
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    // The same timeout applies separately to starting, to finishing and to the wait after kill;
    // with the default 5000 ms the message reads "5 s".
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
        if (error)
            *error = QStringLiteral("%1 did not finish within %2 s").arg(program).arg(timeoutMs / 1000);
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("%1 failed (exit code %2): %3")
                         .arg(program)
                         .arg(process.exitCode())
                         .arg(printable(process.readAll()));
        return false;
    }
    return true;
}

QString trustedProgram(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (isRootOnly(QFileInfo(candidate).path(), true) && isRootOnly(candidate, false))
            return candidate;
    }
    return QString();
}

QString ipProgram()
{
    return trustedProgram({QStringLiteral("/usr/sbin/ip"), QStringLiteral("/sbin/ip"), QStringLiteral("/usr/bin/ip"),
                           QStringLiteral("/bin/ip")});
}

}  // namespace SystemCommand
