#pragma once

#include <QList>
#include <QString>

class SettingsStore;

// The user's choices the page keeps across runs, on top of the settings store: the
// page's language, the guided tours already seen, the domain last opened, the starred
// and recent devices, the device of the last tunnel and whether a tunnel comes back
// after sleep. Reads come from the store's memory, changes go to it (and from there to
// the disk, see settingsstore.h).
class Preferences
{
public:
    explicit Preferences(SettingsStore &store);

    // "hlv/language": the page's language.
    QString language(const QString &fallback) const;
    void setLanguage(const QString &language);

    // "hlv/tour1" to "hlv/tour4": the guided tours still to show.
    bool tourIsNeeded(int tour) const;
    void setTourNotNeeded(int tour);

    // "last_domain_id_opened": the domain the page showed last, -1 for none.
    int lastDomainIdOpened() const;
    void setLastDomainIdOpened(int domainId);

    // "favourite_devices", "recent_devices": the devices the user starred, in the order
    // starred, and the last few the user connected to or opened, newest first.
    static constexpr int RecentDevicesKept = 5;
    QList<int> favouriteDeviceIds() const;
    void setFavouriteDevice(int deviceId, bool favourite);
    QList<int> recentDeviceIds() const;
    void addRecentDevice(int deviceId);

    // The last domain opened, the starred and the recent devices belong to the user
    // who signed in last: they go when another one signs in.
    void forgetUserChoices();

    // "vpn/last_device_id": the device of the last tunnel that came up, -1 for none.
    int lastDeviceId() const;
    void setLastDeviceId(int deviceId);

    // "vpn/reconnect_after_sleep": whether the tunnel that was up before the machine
    // slept comes back after it (on unless turned off).
    bool reconnectAfterSleep() const;
    void setReconnectAfterSleep(bool reconnect);

private:
    SettingsStore &m_store;
};
