#pragma once

#include <QString>

class QCoreApplication;

// How the helper was started: its socket, the group whose members may use it and its
// runtime directory, and the user the daemons run as. Options first; for the first two, the environment when the option
// is missing (a service manager sets it), then the defaults.
struct HelperSettings
{
    QString socketPath = QStringLiteral("/run/corrivo2/helper.sock");
    QString group = QStringLiteral("corrivo2");
    QString runtimeDirectory = QStringLiteral("/run/corrivo2");
    // The system user openvpn runs as (without any capability).
    QString vpnUser = QStringLiteral("corrivo2-vpn");

    // Reads the command line; answers --help and --version and exits, as it does
    // (with status 2) on an unusable option.
    static HelperSettings fromCommandLine(const QCoreApplication &application);
};
