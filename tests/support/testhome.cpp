/*
 * Gives tests the application's identity and a single SettingsStore and Preferences for the whole
 * process, and clears what earlier tests stored. settings() and preferences() are created on first
 * call and never deleted. storedValue() reads back from the file through a second, fresh store.
 */
#include "testhome.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "corrivoconfig.h"
#include "model/preferences.h"
#include "model/settingsstore.h"

namespace TestHome {

void setUpIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral(CORRIVO_ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QStringLiteral(CORRIVO_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral(CORRIVO_APPLICATION_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORRIVO_APPLICATION_VERSION));
    QStandardPaths::setTestModeEnabled(true);
}

void wipe()
{
    SettingsStore &store = settings();
    // Every key is removed before the flush, so the shared store is empty in memory as well as on
    // disk.
    for (const QString &key : store.keys())
        store.remove(key);
    store.flush();
    QFile::remove(settingsFilePath());
    for (auto location : {QStandardPaths::GenericConfigLocation, QStandardPaths::AppDataLocation}) {
        const QString dir = QStandardPaths::writableLocation(location);
        // Only paths containing "qttest", as Qt's test mode makes them, are removed, so real user
        // directories are kept.
        if (dir.contains(QLatin1String("qttest")))
            QDir(dir).removeRecursively();
    }
}

QString settingsFilePath()
{
    return SettingsStore::defaultFileName();
}

SettingsStore &settings()
{
    static SettingsStore *const store = new SettingsStore(settingsFilePath());
    return *store;
}

Preferences &preferences()
{
    static Preferences *const preferences = new Preferences(settings());
    return *preferences;
}

QVariant storedValue(const QString &key, const QVariant &fallback)
{
    // The flush makes the file match the shared store; if it fails, an invalid value is returned
    // rather than the fallback.
    if (!settings().flush())
        return QVariant();
    const SettingsStore file(settingsFilePath());
    return file.value(key, fallback);
}

} // namespace TestHome
