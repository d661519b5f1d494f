#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

// Stand-in until the packet filter is merged: the same interface, nothing installed.
class PacketFilter
{
public:
    // Rejects (ICMP host-unreachable) anything sent out through `device` by a uid other than `owner`.
    static bool install(const QString &device, uid_t owner, QString *error);
    static bool remove(const QString &device, QString *error); // true when no table is left
    static QStringList installedDevices();                      // devices that have our table
};
