#pragma once

#include <QString>
#include <QVariant>

class Preferences;
class SettingsStore;

// Test fixtures share these helpers for the application's identity and a clean
// home directory, so every test starts from a fresh installation.
namespace TestHome {

// Sets the application identity the product sets in main and switches Qt's
// standard paths to test mode.
void setUpIdentity();

// Empties the shared settings store and removes its file and every other file the
// application wrote.
void wipe();

// The path of the settings file for the current identity.
QString settingsFilePath();

// The settings store and preferences of the test process, as the application has one
// each: the product objects a test makes are handed these. Made on first use (after
// setUpIdentity()) and kept for the whole process, as objects the product never
// deletes hold on to them. A test that wants what the file holds opens a store of its
// own on settingsFilePath() after flushing this one.
SettingsStore &settings();
Preferences &preferences();

// What the settings file holds under the key once settings() wrote what it has (an
// invalid value when that write fails).
QVariant storedValue(const QString &key, const QVariant &fallback = QVariant());

} // namespace TestHome
