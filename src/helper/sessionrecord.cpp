#include "sessionrecord.h"

#include <QDir>

#include "helperlog.h"
#include "tundevice.h"

bool SessionRecord::save(const QString &, QString *) const
{
    return true;
}

bool SessionRecord::remove(const QString &, const QString &)
{
    return true;
}

QList<SessionRecord> SessionRecord::loadAll(const QString &)
{
    return {};
}

// Without records: the devices a killed helper left behind (their daemons died with it).
void repairLeftovers(const QString &, LinkDnsConfigurator *)
{
    const QStringList links = QDir(QStringLiteral("/sys/class/net")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &link : links) {
        QString error;
        if (TunDevice::isOurName(link) && !TunDevice::remove(link, 0, &error))
            helperLog(QStringLiteral("the leftover device %1 was not removed: %2").arg(link, error));
    }
}
