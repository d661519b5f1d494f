#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

#include "cloud/apikeyanswer.h"

class Api;
class Preferences;
class QTimer;
class SettingsStore;

// The user's cloud session: credentials, the API key and its expiry, renewal shortly
// before expiry, sign-out. The key lives in memory only; the user name and password
// are kept in the settings store's group "auth"; the sign-in of another user than the
// last one forgets what the store and the preferences kept for that one.
class Auth : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString username READ getUsername NOTIFY usernameChanged)

public:
    // Where the session stands: no key and no sign-in under way; a sign-in under way
    // (with no key, or still holding the key of the one before); a key held.
    enum class State {
        SignedOut,
        SigningIn,
        SigningInAgain,
        SignedIn,
    };

    Auth(SettingsStore &settings, Preferences &preferences, QObject *parent = nullptr);

    State state() const { return m_state; }
    // The key for the bridge's own cloud calls; empty without one.
    QString apiKey() const { return m_apiKey; }
    // When the key expires (seconds since the epoch); 0 without one.
    qint64 keyExpiry() const { return m_expire; }
    // The key's type as the cloud gave it; -1 without one.
    int keyType() const { return m_type; }

    // The latest sign-in: made with the stored credentials at start-up (rather than by
    // login()), and refused by the cloud (rather than failed on the way).
    bool lastSignInWasAutomatic() const { return m_automaticSignIn; }
    bool lastSignInWasRefused() const { return m_signInRefused; }

signals:
    void onLoginSuccess();
    void onLoginError();
    void onLogout();
    void onGetApiKeySuccess();
    void usernameChanged();

public slots:
    void login(QString username, QString password);
    void logout();
    bool isAuthenticated();
    bool isTryLogin();

public:
    // Its owner has gone (a closed window's bridge): no more renewals, and answers
    // still on their way change nothing. The stored credentials stay.
    void quiesce();

private slots:
    QString getUsername();
    void getApiKeySuccess(int status, QString data);
    void getApiKeyError(int status, QString data);
    void checkApiKey();
    void getNewApiKeySuccess(int status, QString data);
    void getNewApiKeyError(int status, QString data);

private:
    static ApiKeyAnswer parseKeyAnswer(int status, const QString &data);

    void takeKey(const ApiKeyAnswer &answer);
    void dropKey();
    void signInFailed(bool refused);

    bool hasKey() const { return m_state == State::SignedIn || m_state == State::SigningInAgain; }
    bool signingIn() const { return m_state == State::SigningIn || m_state == State::SigningInAgain; }
    void setState(bool key, bool signingIn);

    SettingsStore &m_settings;
    Preferences &m_preferences;
    Api *m_api = nullptr;
    QTimer *m_timer = nullptr;
    State m_state = State::SignedOut;
    QString m_username;
    QString m_lastUsername;
    QString m_password;
    QString m_apiKey;
    qint64 m_expire = 0;
    int m_type = -1;
    bool m_automaticSignIn = false;
    bool m_signInRefused = false;
};
