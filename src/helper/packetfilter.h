#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// Keeps a tunnel for its owner: once a member's tunnel is up, nobody else on the machine
// (other users, root, containers routed through the machine) may send through it. One
// nftables table per tunnel device, `inet corrivo2_<device>`, so that sessions never touch
// each other's rules or anything else in the machine's ruleset. Runs Debian's nft at
// /usr/sbin/nft, the ruleset on its standard input.
class PacketFilter
{
public:
    // Rejects (ICMP host-unreachable) anything sent out through `device` by a uid other than `owner`.
    static bool install(const QString &device, uid_t owner, QString *error);
    static bool remove(const QString &device, QString *error); // true when no table is left
    static QStringList installedDevices();                      // devices that have our table
};

namespace packetfilter {

// The names the helper gives its tunnel devices: "c2v" and 1 to 12 of [a-z0-9].
bool isDeviceName(const QString &device);

// The table's name for a device.
QString tableName(const QString &device);

// What install() gives nft: the table replaced in one transaction. `resolverUid` is the
// system resolver's user (systemd-resolved), which may send DNS queries (port 53) through
// the tunnel to the servers the tunnel brings for its link.
QByteArray installScript(const QString &device, uid_t owner, std::optional<uid_t> resolverUid);

// The uid of systemd-resolved's user on this machine, if it has one.
std::optional<uid_t> resolverUid();

} // namespace packetfilter
