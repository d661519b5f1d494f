#pragma once

#include <QObject>

class MainWindow;
class Preferences;
class SettingsStore;

// Replaces the main window whenever its renderer process ends. Replaced windows
// (and their bridges) stay in memory until the process ends.
class WebengineSupervisor : public QObject
{
    Q_OBJECT

public:
    // The replacement windows get the application's store and preferences.
    WebengineSupervisor(SettingsStore &settings, Preferences &preferences, QObject *parent = nullptr);

    void setMainWindow(MainWindow *window);
    MainWindow *mainWindow() const;

public slots:
    void onMainWindowCrash();

signals:
    // A new main window is in place (the first one too), before it is shown.
    void mainWindowChanged(MainWindow *window);

private:
    SettingsStore &m_settings;
    Preferences &m_preferences;
    MainWindow *m_mainWindow = nullptr;
};
