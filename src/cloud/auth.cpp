/*
 * Runs the cloud session. Api answers to key requests arrive in the private slots, which parse the
 * answer, take or drop the key, and move m_state among the four states of Auth::State. Holding a
 * key starts a 30-second timer; checkApiKey() then asks for a new key once the expiry is within 30
 * seconds, and the timer stays stopped until that answer arrives. Stored credentials make the
 * constructor start an automatic sign-in at once.
 */
#include "cloud/auth.h"

#include "base/logfile.h"

#include <QDateTime>
#include <QTimer>

#include "cloud/api.h"
#include "model/preferences.h"
#include "model/settingsstore.h"

namespace {

// With an expiry of 1000 and the margin of 30, each check before second 970 does nothing.
const int CheckIntervalMs = 30000;
// Renewal starts this many seconds before the key expires.
const int RenewalMarginSeconds = 30;

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

} // namespace

Auth::Auth(SettingsStore &settings, Preferences &preferences, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_preferences(preferences)
{
    m_api = new Api(this);
    connect(m_api, &Api::onGetApiKeyError, this, &Auth::getApiKeyError);
    connect(m_api, &Api::onGetApiKeySuccess, this, &Auth::getApiKeySuccess);
    connect(m_api, &Api::onGetNewApiKeyError, this, &Auth::getNewApiKeyError);
    connect(m_api, &Api::onGetNewApiKeySuccess, this, &Auth::getNewApiKeySuccess);

    m_username = m_settings.username();
    m_password = m_settings.password();
    m_lastUsername = m_settings.lastUsername();
    emit usernameChanged();

    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &Auth::checkApiKey);

    if (!m_username.isEmpty() && !m_password.isEmpty()) {
        // m_state is still SignedOut here, so hasKey() is false and the state becomes SigningIn.
        setState(hasKey(), true);
        m_automaticSignIn = true;
        // The password is registered with LogFile as a secret before it is sent.
        LogFile::addSecret(m_password);
        m_api->getApiKey(m_username, m_password);
    }
}

void Auth::setState(bool key, bool signingIn)
{
    // Both true gives SigningInAgain, key only gives SignedIn, signingIn only gives SigningIn, and
    // neither gives SignedOut.
    if (key)
        m_state = signingIn ? State::SigningInAgain : State::SignedIn;
    else
        m_state = signingIn ? State::SigningIn : State::SignedOut;
}

void Auth::login(QString username, QString password)
{
    // A login while a key is held keeps that key and enters SigningInAgain, so isAuthenticated()
    // stays true until the answer comes.
    setState(hasKey(), true);
    m_automaticSignIn = false;
    LogFile::addSecret(password);
    m_username = username;
    m_password = password;
    m_api->getApiKey(username, password);
    emit usernameChanged();
}

void Auth::logout()
{
    m_state = State::SignedOut;
    m_username.clear();
    m_password.clear();
    m_apiKey.clear();
    m_type = -1;
    m_expire = 0;
    if (m_timer->isActive())
        m_timer->stop();
    // The stored credentials are cleared so the next start makes no automatic sign-in. The last
    // user name stays, so signing in again as the same user keeps that user's stored entries.
    m_settings.setCredentials(QString(), QString());
    emit usernameChanged();
    emit onLogout();
}

bool Auth::isAuthenticated()
{
    return hasKey();
}

bool Auth::isTryLogin()
{
    return signingIn();
}

QString Auth::getUsername()
{
    return m_username;
}

ApiKeyAnswer Auth::parseKeyAnswer(int status, const QString &data)
{
    // Only exactly 200 carries a key; other 2xx answers are refusals.
    if (status != 200)
        return ApiKeyAnswer();
    return ApiKeyAnswer::parse(data.toUtf8(), nowSeconds());
}

void Auth::takeKey(const ApiKeyAnswer &answer)
{
    LogFile::addSecret(answer.apiKey);
    m_apiKey = answer.apiKey;
    m_type = answer.type;
    m_expire = answer.expire;
    // The sign-in flag is carried over, so getApiKeySuccess() still sees signingIn() after this
    // call. A renewal outside a sign-in lands in SignedIn.
    setState(true, signingIn());
    if (!m_timer->isActive())
        m_timer->start(CheckIntervalMs);
}

void Auth::dropKey()
{
    setState(false, signingIn());
    m_apiKey.clear();
    if (m_timer->isActive())
        m_timer->stop();
}

void Auth::signInFailed(bool refused)
{
    m_signInRefused = refused;
    dropKey();
    // dropKey() kept the sign-in flag, so onLoginError is emitted only when a sign-in was under
    // way. The state then ends SignedOut either way.
    if (signingIn())
        emit onLoginError();
    setState(false, false);
}

void Auth::getApiKeySuccess(int status, QString data)
{
    const ApiKeyAnswer answer = parseKeyAnswer(status, data);
    if (!answer.accepted) {
        signInFailed(true);
        return;
    }
    takeKey(answer);

    // Slots of onLoginSuccess() read the store: the previous user's entries are gone
    // before they run.
    if (signingIn()) {
        // Only a different user than the last one clears the stored ports, domains and user
        // choices.
        if (m_lastUsername != m_username) {
            m_settings.clearVirtualSerialPorts();
            m_settings.clearDomains();
            m_preferences.forgetUserChoices();
        }
        emit onLoginSuccess();
    }
    m_lastUsername = m_username;
    setState(hasKey(), false);
    emit onGetApiKeySuccess();

    // Credentials are stored only after the cloud accepted them.
    m_settings.setCredentials(m_username, m_password);
    m_settings.setLastUsername(m_lastUsername);
}

void Auth::getApiKeyError(int status, QString data)
{
    Q_UNUSED(data)
    // An answer of the cloud's saying no, rather than none at all.
    signInFailed(status >= 400 && status < 500);
}

void Auth::quiesce()
{
    m_timer->stop();
    disconnect(m_timer, nullptr, this, nullptr);
    disconnect(m_api, nullptr, this, nullptr);
}

void Auth::checkApiKey()
{
    if (nowSeconds() < m_expire - RenewalMarginSeconds)
        return;
    // The timer stops so that no second renewal is sent while this one is pending; takeKey()
    // restarts it on success.
    m_timer->stop();
    m_api->getNewApiKey(m_apiKey);
}

void Auth::getNewApiKeySuccess(int status, QString data)
{
    const ApiKeyAnswer answer = parseKeyAnswer(status, data);
    if (answer.accepted)
        takeKey(answer);
    else
        dropKey();
}

void Auth::getNewApiKeyError(int status, QString data)
{
    Q_UNUSED(status)
    Q_UNUSED(data)
    dropKey();
}
