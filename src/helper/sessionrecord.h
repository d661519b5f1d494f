#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class LinkDnsConfigurator;

// Stand-in until the session records are merged: the same interface, nothing kept.
struct SessionRecord {
    QString device; uid_t owner = 0; qint64 daemonPid = 0; int ifindex = 0;
    QStringList gatewayRoutes;   // "ADDR/PREFIX via GW" routes outside the device (net_gateway)
    bool dnsApplied = false; bool filterInstalled = false;
    bool save(const QString &recordDir, QString *error) const;   // atomic, 0600, no links followed
    static bool remove(const QString &recordDir, const QString &device);
    static QList<SessionRecord> loadAll(const QString &recordDir);
};

// Run by a starting helper: for every record (and every leftover c2v* device without one)
// removes gateway routes, the filter table, reverts DNS, deletes the device, drops the record.
void repairLeftovers(const QString &recordDir, LinkDnsConfigurator *dns);
