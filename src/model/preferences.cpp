/*
 * Gives typed access to the user's choices in the settings store: the language, which guided tours
 * are still due, the last opened domain and device, favourite and recent device ids, and
 * reconnecting after sleep. Each getter reads the store with a default for an absent key, and each
 * setter writes straight through without a cache. Id lists are kept as lists of numbers and read
 * back without duplicates. forgetUserChoices clears the domain, favourites and recents but leaves
 * the other keys.
 */
#include "model/preferences.h"

#include <QVariantList>

#include "model/settingsstore.h"

namespace {

const char LanguageKey[] = "hlv/language";
// Each tour has its own key, so tour 3 is read and written as "hlv/tour3".
const char TourKeyPattern[] = "hlv/tour%1";
const char LastDomainIdOpenedKey[] = "last_domain_id_opened";
const char FavouriteDevicesKey[] = "favourite_devices";
const char RecentDevicesKey[] = "recent_devices";
const char LastDeviceIdKey[] = "vpn/last_device_id";
const char ReconnectAfterSleepKey[] = "vpn/reconnect_after_sleep";

// Ids as the store keeps them: a list of numbers; anything else in it is dropped.
QList<int> idsFromValue(const QVariant &value)
{
    QList<int> ids;
    const QVariantList list = value.toList();
    for (const QVariant &item : list) {
        bool ok = false;
        const int id = item.toInt(&ok);
        // Non-numbers and repeats are dropped while first-seen order is kept, so [5,"x",5,7] reads
        // as [5,7].
        if (ok && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

QVariantList valueFromIds(const QList<int> &ids)
{
    QVariantList list;
    for (int id : ids)
        list.append(id);
    return list;
}

QString tourKey(int tour)
{
    return QString::fromLatin1(TourKeyPattern).arg(tour);
}

} // namespace

Preferences::Preferences(SettingsStore &store)
    : m_store(store)
{
}

QString Preferences::language(const QString &fallback) const
{
    return m_store.value(QLatin1String(LanguageKey), fallback).toString();
}

void Preferences::setLanguage(const QString &language)
{
    m_store.setValue(QLatin1String(LanguageKey), language);
}

bool Preferences::tourIsNeeded(int tour) const
{
    // A tour that was never marked done counts as needed.
    return m_store.value(tourKey(tour), true).toBool();
}

void Preferences::setTourNotNeeded(int tour)
{
    m_store.setValue(tourKey(tour), false);
}

int Preferences::lastDomainIdOpened() const
{
    return m_store.value(QLatin1String(LastDomainIdOpenedKey), -1).toInt();
}

void Preferences::setLastDomainIdOpened(int domainId)
{
    m_store.setValue(QLatin1String(LastDomainIdOpenedKey), domainId);
}

QList<int> Preferences::favouriteDeviceIds() const
{
    return idsFromValue(m_store.value(QLatin1String(FavouriteDevicesKey)));
}

void Preferences::setFavouriteDevice(int deviceId, bool favourite)
{
    QList<int> ids = favouriteDeviceIds();
    // When the id is already in the wanted state, nothing is written.
    if (ids.contains(deviceId) == favourite)
        return;
    if (favourite)
        ids.append(deviceId);
    else
        ids.removeAll(deviceId);
    m_store.setValue(QLatin1String(FavouriteDevicesKey), valueFromIds(ids));
}

QList<int> Preferences::recentDeviceIds() const
{
    // The list is trimmed to RecentDevicesKept on reading, even when the store holds more.
    return idsFromValue(m_store.value(QLatin1String(RecentDevicesKey))).mid(0, RecentDevicesKept);
}

void Preferences::addRecentDevice(int deviceId)
{
    QList<int> ids = recentDeviceIds();
    ids.removeAll(deviceId);
    // The device moves to the front, so adding 9 to [4,9,2] gives [9,4,2]. The trim then drops the
    // oldest entry.
    ids.prepend(deviceId);
    m_store.setValue(QLatin1String(RecentDevicesKey), valueFromIds(ids.mid(0, RecentDevicesKept)));
}

void Preferences::forgetUserChoices()
{
    // -1 is also the getter's default, meaning no domain was opened.
    setLastDomainIdOpened(-1);
    m_store.setValue(QLatin1String(FavouriteDevicesKey), QVariantList());
    m_store.setValue(QLatin1String(RecentDevicesKey), QVariantList());
}

int Preferences::lastDeviceId() const
{
    return m_store.value(QLatin1String(LastDeviceIdKey), -1).toInt();
}

void Preferences::setLastDeviceId(int deviceId)
{
    m_store.setValue(QLatin1String(LastDeviceIdKey), deviceId);
}

bool Preferences::reconnectAfterSleep() const
{
    return m_store.value(QLatin1String(ReconnectAfterSleepKey), true).toBool();
}

void Preferences::setReconnectAfterSleep(bool reconnect)
{
    m_store.setValue(QLatin1String(ReconnectAfterSleepKey), reconnect);
}
