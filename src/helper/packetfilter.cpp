/*
 * Reports success for every call and lists no devices with a table.
 */
#include "packetfilter.h"

bool PacketFilter::install(const QString &, uid_t, QString *)
{
    return true;
}

bool PacketFilter::remove(const QString &, QString *)
{
    return true;
}

QStringList PacketFilter::installedDevices()
{
    return {};
}
