/*
 * Builds the helper's settings from the command line, falling back to environment variables for
 * the socket and group, and to the struct's defaults otherwise. fromCommandLine lets
 * QCommandLineParser answer --help and --version, copies any given options over the defaults, then
 * checks every field. Any unusable value ends the process through usageError, so a returned
 * HelperSettings has passed all of these checks.
 */
#include "helpersettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>

namespace {

// Exits with status 2, the status the header promises for an unusable option; it never returns, so
// callers need no error path after it.
[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "corrivo2-helper: %s\n", qPrintable(message));
    std::exit(2);
}

// Requires a leading slash and no empty, "." or ".." component. "/run/x" passes, but "/run//x" and
// "/run/" fail on an empty component, and "/" fails because mid(1) is "", which splits into one
// empty component.
bool isAbsoluteClean(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    const QStringList components = path.mid(1).split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

} // namespace

HelperSettings HelperSettings::fromCommandLine(const QCoreApplication &application)
{
    HelperSettings settings;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Starts openvpn for members of a group, with a checked profile and fixed options.\n"
        "Speaks newline-delimited JSON on a unix socket; see docs/helper.md."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption socket(QStringLiteral("socket"),
                                    QStringLiteral("The socket to listen on (default %1; or $CORRIVO_HELPER_SOCKET). "
                                                   "Ignored under socket activation.")
                                        .arg(settings.socketPath),
                                    QStringLiteral("path"));
    const QCommandLineOption group(QStringLiteral("group"),
                                   QStringLiteral("The group whose members may use the helper (default %1; "
                                                  "or $CORRIVO_HELPER_GROUP).")
                                       .arg(settings.group),
                                   QStringLiteral("name"));
    const QCommandLineOption runtime(QStringLiteral("runtime-dir"),
                                     QStringLiteral("The directory for the sessions' private directories "
                                                    "(default %1).")
                                         .arg(settings.runtimeDirectory),
                                     QStringLiteral("path"));
    const QCommandLineOption vpnUser(QStringLiteral("vpn-user"),
                                     QStringLiteral("The system user openvpn runs as, without capabilities "
                                                    "(default %1).")
                                         .arg(settings.vpnUser),
                                     QStringLiteral("name"));
    parser.addOptions({socket, group, runtime, vpnUser});
    // process() deals with --help, --version and unknown options itself. No positional arguments
    // are declared, so any that remain are refused here.
    parser.process(application);
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments().constFirst());

    // For the socket and group, the order is: the option, then the environment variable if it is
    // set and non-empty, then the default. The runtime directory and user have no environment
    // fallback.
    if (parser.isSet(socket))
        settings.socketPath = parser.value(socket);
    else if (!qEnvironmentVariableIsEmpty("CORRIVO_HELPER_SOCKET"))
        settings.socketPath = qEnvironmentVariable("CORRIVO_HELPER_SOCKET");
    if (parser.isSet(group))
        settings.group = parser.value(group);
    else if (!qEnvironmentVariableIsEmpty("CORRIVO_HELPER_GROUP"))
        settings.group = qEnvironmentVariable("CORRIVO_HELPER_GROUP");
    if (parser.isSet(runtime))
        settings.runtimeDirectory = parser.value(runtime);

    if (parser.isSet(vpnUser))
        settings.vpnUser = parser.value(vpnUser);

    // The path is measured in bytes of the file-system encoding, not in characters. At most 107
    // bytes leaves room for the terminating NUL in a 108-byte sockaddr_un path.
    if (!isAbsoluteClean(settings.socketPath) || QFile::encodeName(settings.socketPath).size() > 107)
        usageError(QStringLiteral("the socket path must be absolute, plain and shorter than 108 bytes"));
    if (!isAbsoluteClean(settings.runtimeDirectory))
        usageError(QStringLiteral("the runtime directory must be an absolute, plain path"));
    // The daemon's hook is named with the session's path in one command string.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    // This runs after the path check, so an accepted directory is absolute, has no "." or ".."
    // component, and holds no spaces or shell metacharacters.
    if (!plain.match(settings.runtimeDirectory).hasMatch())
        usageError(QStringLiteral("the runtime directory may hold letters, digits and _ . / + - only"));
    // An empty name can come only from an explicit empty option, because empty environment
    // variables are skipped and the defaults are non-empty.
    if (settings.vpnUser.isEmpty())
        usageError(QStringLiteral("the daemon's user name is empty"));
    if (settings.group.isEmpty())
        usageError(QStringLiteral("the group name is empty"));
    return settings;
}
