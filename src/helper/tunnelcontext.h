#pragma once

#include <QString>

#include <sys/types.h>

class RouteRegistry;

// What every session of the helper shares: where its files go, the daemon's user and
// the hook the daemon runs, and the networks the live sessions have claimed.
struct TunnelContext
{
    QString sessionsRoot;      // the sessions' private directories
    QString recordDirectory;   // a record per session with a network, for repairs after a crash
    QString hookProgram;       // corrivo2-hook, next to the helper's executable
    QString daemonUser;        // openvpn runs as this user, without capabilities
    uid_t daemonUid = 0;
    gid_t daemonGid = 0;
    RouteRegistry *routes = nullptr;
};
