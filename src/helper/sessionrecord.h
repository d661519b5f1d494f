#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

class LinkDnsConfigurator;

// What a session changed on the machine, written by the helper before it changes
// anything (and again as it goes), removed once the session is cleaned up. A helper that
// was killed leaves the records behind; the next one repairs what they name.
// One file per tunnel device, `<device>.record`, in the helper's root-only record
// directory.
struct SessionRecord {
    QString device; uid_t owner = 0; qint64 daemonPid = 0; int ifindex = 0;
    QStringList gatewayRoutes;   // "ADDR/PREFIX via GW" routes outside the device (net_gateway)
    bool dnsApplied = false; bool filterInstalled = false;
    bool save(const QString &recordDir, QString *error) const;   // atomic (tmp+fsync+rename), 0600, O_NOFOLLOW, no links followed
    static bool remove(const QString &recordDir, const QString &device);
    static QList<SessionRecord> loadAll(const QString &recordDir); // a hostile/corrupt record is skipped with a log line, never crashes
};

// Run by a starting helper: for every record (and every leftover c2v* tun device without one)
// kills the recorded daemon if it still runs as the daemon user (its uid in /proc/PID/status,
// its executable openvpn), removes the gateway routes, the filter table, reverts DNS,
// deletes the device, drops the record. `daemonUid` is the daemon user's uid; without
// it, the uid of the user "corrivo2-vpn" (no daemon is signalled when there is none).
// One helper per network namespace: every c2v* tun device and corrivo2_ table found
// there is taken for a dead helper's.
void repairLeftovers(const QString &recordDir, LinkDnsConfigurator *dns,
                     std::optional<uid_t> daemonUid = std::nullopt);

namespace sessionrecord {

// Deletes a gateway route as a record holds it ("ADDR/PREFIX via GW", IPv4 or IPv6);
// false, with the reason, when it is no such text or ip fails.
bool removeGatewayRoute(const QString &route, QString *error);

// Bounds of a record file.
constexpr qsizetype MaxFileSize = 16384;
constexpr int MaxGatewayRoutes = 64;

// The record's text, and back: nullopt, with a one-line reason, for anything that is
// not exactly what format() writes for valid values.
QByteArray format(const SessionRecord &record);
std::optional<SessionRecord> parse(const QByteArray &text, QString *error);

// A gateway route as format() accepts it: "ADDR/PREFIX via GW", both addresses of one
// family in their canonical form, no host bits set, a unicast gateway.
bool isGatewayRoute(const QString &route);

// The record's file name for a device.
QString fileName(const QString &device);

} // namespace sessionrecord
