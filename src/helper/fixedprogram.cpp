/*
 * Runs system programs by absolute path with a minimal fixed environment. run() feeds the input on
 * standard input, bounds the start and the finish by the timeout, and reports each failure as
 * printable text. ipProgram() and nftProgram() pick the first executable from fixed locations, and
 * userId() looks a user's uid up in the password database.
 */
#include "fixedprogram.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace fixedprogram {

namespace {

// Returns the first candidate that is executable, or an empty string, which run() refuses.
QString firstExecutable(std::initializer_list<const char *> candidates)
{
    for (const char *candidate : candidates) {
        if (::access(candidate, X_OK) == 0)
            return QString::fromLatin1(candidate);
    }
    return {};
}

} // namespace

QString printable(const QByteArray &bytes, qsizetype limit)
{
    // Only the first limit bytes are decoded. simplified() collapses whitespace runs, newlines
    // included, and any control character left becomes '?', so "a\x01b" gives "a?b".
    QString text = QString::fromUtf8(bytes.left(limit)).simplified();
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return text;
}

std::optional<uid_t> userId(const char *name)
{
    struct passwd entry {};
    struct passwd *found = nullptr;
    // An entry whose strings need more than these 16384 bytes makes getpwnam_r fail, which yields
    // nullopt.
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

bool run(const QString &program, const QStringList &arguments, const QByteArray &input,
         QByteArray *output, QString *error, int timeoutMs)
{
    auto fail = [&](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Relative paths are refused, so no PATH search can choose the program.
    if (program.isEmpty() || !program.startsWith(QLatin1Char('/')))
        return fail(QStringLiteral("the program is not available"));
    QProcess process;
    // The environment starts empty: only PATH is set, and nothing of the caller's environment is
    // passed on.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QStringLiteral("/"));
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return fail(QStringLiteral("cannot run %1: %2").arg(program, process.errorString()));
    process.write(input);
    process.closeWriteChannel();
    // The timeout applies separately to start, finish and the wait after kill, so a hung program
    // can take up to three times it. The message gives whole seconds: 2500 ms prints 2 s.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
        return fail(QStringLiteral("%1 did not finish within %2 s").arg(program).arg(timeoutMs / 1000));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Standard error comes before standard output in the message.
        return fail(QStringLiteral("%1 failed (exit code %2): %3")
                        .arg(program)
                        .arg(process.exitCode())
                        .arg(printable(process.readAllStandardError() + process.readAllStandardOutput())));
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

QString ipProgram()
{
    return firstExecutable({"/usr/sbin/ip", "/sbin/ip"});
}

QString nftProgram()
{
    return firstExecutable({"/usr/sbin/nft"});
}

} // namespace fixedprogram
