/*
 * Tests Auth against a simulated cloud that is started once for the whole run. Before each test
 * the test home is wiped and the simulator's faults and request log are cleared. Each test then
 * builds an Auth over the shared settings and preferences and drives it through login, timer ticks
 * and logout. QSignalSpy objects and lambdas record which signals fire and in what order. Faults
 * on the api-key path set the cloud's status, body or key lifetime, and the simulator's request
 * log shows what Auth sent. Renewal is driven by emitting the timeout of Auth's child QTimer
 * directly, so waits depend only on the short key lifetimes set through faults.
 */
#include <QtTest>

#include <QDateTime>
#include <QTimer>

#include "cloud/auth.h"
#include "model/preferences.h"
#include "model/settingsstore.h"
#include "eventsentinel.h"
#include "simulatorprocess.h"
#include "testhome.h"

namespace {

// Every fault built by fault() targets this path, and renewalBeforeExpiry checks that the renewal
// request went here.
const QString ApiKeyPath = QStringLiteral("/api/v2/api_key");

// Callers pass a non-empty default, such as "unset", where an absent key must not pass for an
// emptied one.
QVariant stored(const QString &key, const QVariant &defaultValue = QVariant())
{
    return TestHome::storedValue(key, defaultValue);
}

void store(const QString &key, const QVariant &value)
{
    TestHome::settings().setValue(key, value);
}

// Copies the changes and sets their path, overwriting any path they held; for example
// {"status":500} becomes a rule with status 500 on ApiKeyPath.
QJsonObject fault(const QJsonObject &changes)
{
    QJsonObject rule = changes;
    rule.insert(QStringLiteral("path"), ApiKeyPath);
    return rule;
}

// The timer is the only thing that drives renewal; firing it stands for a tick.
void tick(Auth &auth)
{
    // findChild takes the first QTimer child, so these tests rely on Auth owning exactly one
    // timer. A failed QVERIFY here returns only from tick(), not from the calling test.
    QTimer *timer = auth.findChild<QTimer *>();
    QVERIFY(timer);
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
}

} // namespace

// QtTest runs each private slot as a test, calls init() before every test, and feeds each _data()
// slot's rows to the slot of the same name.
class TestAuth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void automaticSignIn_data();
    void automaticSignIn();
    void loginStoresCredentials();
    void signInFailures_data();
    void signInFailures();
    void expiryRange_data();
    void expiryRange();
    void renewalBeforeExpiry();
    void failedRenewalSignsOutSilently();
    void previousUsersEntries_data();
    void previousUsersEntries();
    void logoutKeepsLastUsername();
    void signInAgainWhileSignedIn_data();
    void signInAgainWhileSignedIn();

private:
    // Performs a full interactive sign-in and checks the state before and after it, from either
    // signed-out or signed-in.
    void signIn(Auth &auth, const QString &username, const QString &password);
    // Blocks until the current time reaches 30 s before keyExpiry, the point the tests treat as
    // due for renewal; with a 32 s key this is about 2 s.
    void waitForRenewalPoint(const Auth &auth);

    // A single simulator process serves every test; init() resets it rather than restarting it.
    SimulatorProcess m_simulator;
};

void TestAuth::initTestCase()
{
    TestHome::setUpIdentity();
    // Startup failure aborts the whole case with the simulator's own error text.
    QVERIFY2(m_simulator.start(SimulatorProcess::sampleFixture()), qPrintable(m_simulator.errorString()));
    m_simulator.exportEnvironment();
}

void TestAuth::init()
{
    // Wiping comes first so no test sees settings left by another. Clearing faults matters because
    // a "times":1 rule or a permanent 500 would otherwise leak into the next test.
    TestHome::wipe();
    QVERIFY(m_simulator.clearFaults());
    QVERIFY(m_simulator.clearRequests());
}

void TestAuth::signIn(Auth &auth, const QString &username, const QString &password)
{
    // The spy exists before login() so that an early emission is not missed.
    QSignalSpy success(&auth, &Auth::onGetApiKeySuccess);
    auth.login(username, password);
    QVERIFY(auth.isTryLogin());
    // A sign-in started while a key is held reports SigningInAgain, and isAuthenticated() stays
    // true meanwhile; otherwise the state is SigningIn.
    QCOMPARE(auth.state(), auth.isAuthenticated() ? Auth::State::SigningInAgain : Auth::State::SigningIn);
    // Completion is marked by onGetApiKeySuccess, which loginStoresCredentials shows is emitted
    // last.
    QTRY_COMPARE_WITH_TIMEOUT(success.size(), 1, 30000);
    QVERIFY(auth.isAuthenticated());
    QVERIFY(!auth.isTryLogin());
    QCOMPARE(auth.state(), Auth::State::SignedIn);
}

void TestAuth::waitForRenewalPoint(const Auth &auth)
{
    // Not an assertion on speed: the key was made short-lived so this wait is short.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() >= auth.keyExpiry() - 30, 20000);
}

void TestAuth::automaticSignIn_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("signsIn");
    // Only the row with both values stored makes the constructor start a sign-in; one missing
    // value is enough to start none.
    QTest::newRow("both stored") << "alice" << "secret" << true;
    QTest::newRow("user name only") << "alice" << "" << false;
    QTest::newRow("password only") << "" << "secret" << false;
    QTest::newRow("nothing stored") << "" << "" << false;
}

void TestAuth::automaticSignIn()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, signsIn);
    store(QStringLiteral("auth/username"), username);
    store(QStringLiteral("auth/password"), password);

    // Construction alone reads the stored credentials, and isTryLogin() is already true right
    // after it when both are present.
    Auth auth(TestHome::settings(), TestHome::preferences());
    QSignalSpy loginSuccess(&auth, &Auth::onLoginSuccess);
    QCOMPARE(auth.isTryLogin(), signsIn);
    QCOMPARE(auth.property("username").toString(), username);
    if (signsIn) {
        QTRY_COMPARE_WITH_TIMEOUT(loginSuccess.size(), 1, 30000);
        QVERIFY(auth.isAuthenticated());
        QVERIFY(!auth.isTryLogin());
    } else {
        // Lets queued events run first, so a sign-in that was merely posted would have shown up
        // before the checks below.
        QVERIFY(deliverPostedEvents(&auth));
        QVERIFY(!auth.isTryLogin());
        QCOMPARE(loginSuccess.size(), 0);
    }
    const QJsonArray requests = m_simulator.requests();
    // The automatic sign-in sends exactly one request; the header value is passed through masked()
    // because the simulator records it in masked form.
    QCOMPARE(requests.size(), signsIn ? 1 : 0);
    if (signsIn)
        QCOMPARE(SimulatorProcess::header(requests.first().toObject(), QStringLiteral("Authorization")),
                 m_simulator.masked("Basic YWxpY2U6c2VjcmV0"));
}

void TestAuth::loginStoresCredentials()
{
    Auth auth(TestHome::settings(), TestHome::preferences());
    QStringList order;
    // Connected before signIn() so the list records the order of the three signals during a
    // sign-in.
    connect(&auth, &Auth::usernameChanged, this, [&] { order << QStringLiteral("usernameChanged"); });
    connect(&auth, &Auth::onLoginSuccess, this, [&] { order << QStringLiteral("onLoginSuccess"); });
    connect(&auth, &Auth::onGetApiKeySuccess, this, [&] { order << QStringLiteral("onGetApiKeySuccess"); });

    signIn(auth, QStringLiteral("alice"), QStringLiteral("secret"));
    QCOMPARE(order, (QStringList{QStringLiteral("usernameChanged"), QStringLiteral("onLoginSuccess"),
                                 QStringLiteral("onGetApiKeySuccess")}));
    // The fixture's key is 32 characters with type 1, and a successful sign-in starts the renewal
    // timer at a 30000 ms interval.
    QCOMPARE(auth.apiKey().size(), 32);
    QCOMPARE(auth.keyType(), 1);
    QVERIFY(auth.keyExpiry() > QDateTime::currentSecsSinceEpoch());
    QVERIFY(auth.findChild<QTimer *>()->isActive());
    QCOMPARE(auth.findChild<QTimer *>()->interval(), 30000);
    QCOMPARE(auth.property("username").toString(), QStringLiteral("alice"));

    QCOMPARE(stored(QStringLiteral("auth/username")).toString(), QStringLiteral("alice"));
    QCOMPARE(stored(QStringLiteral("auth/password")).toString(), QStringLiteral("secret"));
    QCOMPARE(stored(QStringLiteral("auth/last_username")).toString(), QStringLiteral("alice"));
    // The key itself never reaches the settings file.
    QVERIFY(TestHome::settings().flush());
    // Re-reads the flushed file from disk and scans every key for the key value.
    const SettingsStore file(TestHome::settingsFilePath());
    // Guards against an empty file, which would let the loop below pass without checking anything.
    QVERIFY(!file.keys().isEmpty());
    for (const QString &key : file.keys())
        QVERIFY2(file.value(key).toString() != auth.apiKey(), qPrintable(key));
}

void TestAuth::signInFailures_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QJsonObject>("rule");

    // A rule with status 200 and a replaced body, for answers that succeed at the HTTP level but
    // carry a bad payload.
    const auto body = [](const QString &text) {
        return QJsonObject{{QStringLiteral("status"), 200}, {QStringLiteral("body"), text}};
    };
    // No rule: the wrong password alone must make the simulator refuse.
    QTest::newRow("wrong password") << "wrong" << QJsonObject();
    QTest::newRow("status 201 with a valid key") << "secret" << QJsonObject{{QStringLiteral("status"), 201}};
    QTest::newRow("key already expired") << "secret" << QJsonObject{{QStringLiteral("key_expires_in"), -5}};
    // An expiry equal to the current second is refused just as a past one is.
    QTest::newRow("key expiring this second") << "secret" << QJsonObject{{QStringLiteral("key_expires_in"), 0}};
    QTest::newRow("not JSON") << "secret" << body(QStringLiteral("<html>maintenance</html>"));
    QTest::newRow("truncated JSON") << "secret" << QJsonObject{{QStringLiteral("truncate"), true}};
    QTest::newRow("no authentication member")
        << "secret" << body(QStringLiteral("{\"api_key\":\"k\",\"expire\":2000000000,\"type\":1}"));
    QTest::newRow("expire as text")
        << "secret" << body(QStringLiteral("{\"authentication\":{\"api_key\":\"k\",\"expire\":\"2000000000\",\"type\":1}}"));
    QTest::newRow("no answer") << "secret" << QJsonObject{{QStringLiteral("drop"), true}};
    QTest::newRow("server error") << "secret" << QJsonObject{{QStringLiteral("status"), 500}};
}

void TestAuth::signInFailures()
{
    QFETCH(QString, password);
    QFETCH(QJsonObject, rule);
    // Rows without a rule add no fault.
    if (!rule.isEmpty())
        QVERIFY(m_simulator.addFault(fault(rule)));

    Auth auth(TestHome::settings(), TestHome::preferences());
    // What was stored before stays as it was.
    store(QStringLiteral("auth/username"), QStringLiteral("kept"));
    store(QStringLiteral("auth/password"), QStringLiteral("kept too"));

    QSignalSpy loginError(&auth, &Auth::onLoginError);
    QSignalSpy loginSuccess(&auth, &Auth::onLoginSuccess);
    QSignalSpy keySuccess(&auth, &Auth::onGetApiKeySuccess);
    auth.login(QStringLiteral("alice"), password);
    QVERIFY(auth.isTryLogin());
    QTRY_COMPARE_WITH_TIMEOUT(loginError.size(), 1, 30000);
    QCOMPARE(loginSuccess.size(), 0);
    QCOMPARE(keySuccess.size(), 0);
    QVERIFY(!auth.isAuthenticated());
    QVERIFY(!auth.isTryLogin());
    // A failed sign-in leaves no key and no running renewal timer.
    QCOMPARE(auth.apiKey(), QString());
    QVERIFY(!auth.findChild<QTimer *>()->isActive());
    QCOMPARE(stored(QStringLiteral("auth/username")).toString(), QStringLiteral("kept"));
    QCOMPARE(stored(QStringLiteral("auth/password")).toString(), QStringLiteral("kept too"));
}

void TestAuth::expiryRange_data()
{
    QTest::addColumn<QString>("expireText");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<qint64>("expire");

    // Rows either side of 2^31 check that the expiry is kept as a 64-bit value without wrapping.
    QTest::newRow("2^31-1") << "2147483647" << true << Q_INT64_C(2147483647);
    QTest::newRow("2^31") << "2147483648" << true << Q_INT64_C(2147483648);
    QTest::newRow("2^31+86400") << "2147570048" << true << Q_INT64_C(2147570048);
    QTest::newRow("year 2100") << "4102444800" << true << Q_INT64_C(4102444800);
    // A cloud that answers in milliseconds: a very distant expiry, not a refusal.
    QTest::newRow("milliseconds") << "1767225600000" << true << Q_INT64_C(1767225600000);
    // Refused forms give a keyExpiry of 0: non-positive numbers, fractions, values beyond qint64,
    // and non-numeric JSON types.
    QTest::newRow("negative") << "-1" << false << Q_INT64_C(0);
    QTest::newRow("large negative") << "-4102444800" << false << Q_INT64_C(0);
    QTest::newRow("zero") << "0" << false << Q_INT64_C(0);
    QTest::newRow("fraction") << "4102444800.5" << false << Q_INT64_C(0);
    QTest::newRow("beyond 64 bits") << "1e30" << false << Q_INT64_C(0);
    QTest::newRow("number as text") << "\"4102444800\"" << false << Q_INT64_C(0);
    QTest::newRow("boolean") << "true" << false << Q_INT64_C(0);
    QTest::newRow("null") << "null" << false << Q_INT64_C(0);
}

void TestAuth::expiryRange()
{
    QFETCH(QString, expireText);
    QFETCH(bool, accepted);
    QFETCH(qint64, expire);
    // The expiry text is inserted raw, so it can be a number, a quoted string, true or null in the
    // JSON.
    const QString body =
        QStringLiteral("{\"authentication\":{\"api_key\":\"k\",\"expire\":%1,\"type\":1}}").arg(expireText);
    QVERIFY(m_simulator.addFault(fault({{QStringLiteral("status"), 200}, {QStringLiteral("body"), body}})));

    Auth auth(TestHome::settings(), TestHome::preferences());
    QSignalSpy loginError(&auth, &Auth::onLoginError);
    QSignalSpy loginSuccess(&auth, &Auth::onLoginSuccess);
    auth.login(QStringLiteral("alice"), QStringLiteral("secret"));
    // Waits for whichever outcome arrives first; exactly one is expected.
    QTRY_COMPARE_WITH_TIMEOUT(loginSuccess.size() + loginError.size(), 1, 30000);
    QCOMPARE(loginSuccess.size(), accepted ? 1 : 0);
    QCOMPARE(auth.isAuthenticated(), accepted);
    QCOMPARE(auth.apiKey(), accepted ? QStringLiteral("k") : QString());
    // On refusal keyExpiry stays 0; on acceptance it is the parsed value unchanged, even for the
    // millisecond-sized one.
    QCOMPARE(auth.keyExpiry(), expire);
    QCOMPARE(auth.findChild<QTimer *>()->isActive(), accepted);
    if (!accepted)
        return;

    // So far off that a tick asks for no renewal.
    QVERIFY(m_simulator.clearRequests());
    // With the expiry far off, a tick keeps the timer running and sends nothing.
    tick(auth);
    QVERIFY(auth.findChild<QTimer *>()->isActive());
    QVERIFY(auth.isAuthenticated());
    QCOMPARE(m_simulator.requests().size(), 0);
}

void TestAuth::renewalBeforeExpiry()
{
    // 32 s: the first tick is still before the renewal point, a tick two seconds
    // later is at or after it.
    QVERIFY(m_simulator.addFault(fault({{QStringLiteral("key_expires_in"), 32}, {QStringLiteral("times"), 1}})));
    Auth auth(TestHome::settings(), TestHome::preferences());
    signIn(auth, QStringLiteral("alice"), QStringLiteral("secret"));
    const QString firstKey = auth.apiKey();
    QVERIFY(m_simulator.clearRequests());

    // The spies are made after the sign-in so that they count only what the renewal emits.
    QSignalSpy loginSuccess(&auth, &Auth::onLoginSuccess);
    QSignalSpy keySuccess(&auth, &Auth::onGetApiKeySuccess);
    QSignalSpy loginError(&auth, &Auth::onLoginError);
    QSignalSpy logoutSpy(&auth, &Auth::onLogout);

    // Too early: nothing goes out. The renewal below is the sentinel: exactly one
    // request may have reached the cloud by its end.
    tick(auth);
    // A tick before the renewal point leaves the timer running.
    QVERIFY(auth.findChild<QTimer *>()->isActive());

    waitForRenewalPoint(auth);
    // A renewal writes nothing: this stays.
    store(QStringLiteral("auth/password"), QStringLiteral("sentinel"));
    tick(auth);
    // The timer stops while the renewal is in flight and is running again once the new key
    // arrives.
    QVERIFY(!auth.findChild<QTimer *>()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(auth.apiKey() != firstKey, 30000);

    const QJsonArray requests = m_simulator.requests();
    QCOMPARE(requests.size(), 1);
    const QJsonObject request = requests.first().toObject();
    QCOMPARE(request.value(QLatin1String("target")).toString(), ApiKeyPath);
    // The renewal authenticates with the old key in x-access-token and sends no Basic credentials.
    QCOMPARE(SimulatorProcess::header(request, QStringLiteral("x-access-token")), m_simulator.masked(firstKey.toUtf8()));
    QVERIFY(!SimulatorProcess::hasHeader(request, QStringLiteral("Authorization")));

    QVERIFY(auth.isAuthenticated());
    QCOMPARE(auth.apiKey().size(), 32);
    QVERIFY(auth.keyExpiry() > QDateTime::currentSecsSinceEpoch() + 60);
    QVERIFY(auth.findChild<QTimer *>()->isActive());
    // A renewal is silent: no login, key, error or logout signal is emitted.
    QCOMPARE(loginSuccess.size() + keySuccess.size() + loginError.size() + logoutSpy.size(), 0);
    QCOMPARE(stored(QStringLiteral("auth/password")).toString(), QStringLiteral("sentinel"));
}

void TestAuth::failedRenewalSignsOutSilently()
{
    // A 31 s key makes the renewal point reachable within a second or so.
    QVERIFY(m_simulator.addFault(fault({{QStringLiteral("key_expires_in"), 31}, {QStringLiteral("times"), 1}})));
    Auth auth(TestHome::settings(), TestHome::preferences());
    signIn(auth, QStringLiteral("alice"), QStringLiteral("secret"));
    waitForRenewalPoint(auth);
    // The 500 rule is added only after the sign-in, so only the renewal fails.
    QVERIFY(m_simulator.addFault(fault({{QStringLiteral("status"), 500}})));

    QSignalSpy loginError(&auth, &Auth::onLoginError);
    QSignalSpy logoutSpy(&auth, &Auth::onLogout);
    tick(auth);
    QTRY_VERIFY_WITH_TIMEOUT(!auth.isAuthenticated(), 30000);
    QCOMPARE(auth.apiKey(), QString());
    QVERIFY(!auth.findChild<QTimer *>()->isActive());
    // The sign-out after a failed renewal emits neither an error nor onLogout.
    QCOMPARE(loginError.size() + logoutSpy.size(), 0);
    // Unlike logout(), this sign-out leaves the stored password in place.
    QCOMPARE(stored(QStringLiteral("auth/password")).toString(), QStringLiteral("secret"));
}

void TestAuth::previousUsersEntries_data()
{
    QTest::addColumn<QString>("lastUsername");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reset");
    // The previous user's data is reset when the new user name differs from auth/last_username or
    // when none was stored.
    QTest::newRow("another user") << "alice" << "bob" << "hunter2" << true;
    QTest::newRow("the same user") << "alice" << "alice" << "secret" << false;
    QTest::newRow("first sign-in") << "" << "alice" << "secret" << true;
}

void TestAuth::previousUsersEntries()
{
    QFETCH(QString, lastUsername);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, reset);

    // Seeds the data belonging to a previous user: domains, the last opened domain, favourites,
    // recents and serial ports.
    const QVariantList domains{QVariantMap{{QStringLiteral("id"), 42}, {QStringLiteral("name"), QStringLiteral("Usine")}}};
    const QVariantList ports{QVariantMap{{QStringLiteral("type"), 1}, {QStringLiteral("deviceId"), 7}}};
    store(QStringLiteral("domains"), domains);
    store(QStringLiteral("last_domain_id_opened"), 42);
    store(QStringLiteral("favourite_devices"), QVariantList{7, 9});
    store(QStringLiteral("recent_devices"), QVariantList{9});
    store(QStringLiteral("virtual_serial_ports"), ports);
    store(QStringLiteral("auth/last_username"), lastUsername);

    Auth auth(TestHome::settings(), TestHome::preferences());
    // What the receivers of onLoginSuccess() find in the store.
    QVariantList domainsSeen{QStringLiteral("unset")};
    int lastDomainSeen = 0;
    QVariantList portsSeen{QStringLiteral("unset")};
    // Reading inside the slot shows that any reset has already happened when onLoginSuccess is
    // emitted.
    connect(&auth, &Auth::onLoginSuccess, this, [&] {
        const SettingsStore &settings = TestHome::settings();
        domainsSeen = settings.value(QStringLiteral("domains")).toList();
        lastDomainSeen = TestHome::preferences().lastDomainIdOpened();
        portsSeen = settings.value(QStringLiteral("virtual_serial_ports")).toList();
    });
    signIn(auth, username, password);

    QCOMPARE(domainsSeen, reset ? QVariantList() : domains);
    // After a reset, last_domain_id_opened reads -1.
    QCOMPARE(lastDomainSeen, reset ? -1 : 42);
    QCOMPARE(portsSeen, reset ? QVariantList() : ports);
    QCOMPARE(stored(QStringLiteral("domains")).toList(), reset ? QVariantList() : domains);
    QCOMPARE(stored(QStringLiteral("last_domain_id_opened")).toInt(), reset ? -1 : 42);
    const QList<int> favourites{7, 9};
    const QList<int> recents{9};
    QCOMPARE(TestHome::preferences().favouriteDeviceIds(), reset ? QList<int>() : favourites);
    QCOMPARE(TestHome::preferences().recentDeviceIds(), reset ? QList<int>() : recents);
    // Whatever the case, auth/last_username then names the user who just signed in.
    QCOMPARE(stored(QStringLiteral("auth/last_username")).toString(), username);
}

void TestAuth::logoutKeepsLastUsername()
{
    Auth auth(TestHome::settings(), TestHome::preferences());
    signIn(auth, QStringLiteral("alice"), QStringLiteral("secret"));

    QStringList order;
    // Connected after signIn() so that only logout's emissions are recorded.
    connect(&auth, &Auth::usernameChanged, this, [&] { order << QStringLiteral("usernameChanged"); });
    connect(&auth, &Auth::onLogout, this, [&] { order << QStringLiteral("onLogout"); });
    auth.logout();

    QCOMPARE(order, (QStringList{QStringLiteral("usernameChanged"), QStringLiteral("onLogout")}));
    QVERIFY(!auth.isAuthenticated());
    QVERIFY(!auth.isTryLogin());
    QCOMPARE(auth.apiKey(), QString());
    QCOMPARE(auth.property("username").toString(), QString());
    // logout() returns keyType to -1 and keyExpiry to 0.
    QCOMPARE(auth.keyType(), -1);
    QCOMPARE(auth.keyExpiry(), 0);
    QVERIFY(!auth.findChild<QTimer *>()->isActive());
    // The "unset" default catches a key that is missing rather than emptied.
    QCOMPARE(stored(QStringLiteral("auth/username"), QStringLiteral("unset")).toString(), QString());
    QCOMPARE(stored(QStringLiteral("auth/password"), QStringLiteral("unset")).toString(), QString());
    // auth/last_username survives the logout, so the next sign-in can still tell whether the user
    // changed.
    QCOMPARE(stored(QStringLiteral("auth/last_username")).toString(), QStringLiteral("alice"));

    // A new session starts nothing by itself after a logout.
    Auth next(TestHome::settings(), TestHome::preferences());
    // With the credentials emptied, this matches the "nothing stored" row of automaticSignIn.
    QVERIFY(!next.isTryLogin());
}

// A second sign-in while one key is held keeps that key until the cloud answers; a
// refused one drops it, an accepted one replaces it.
void TestAuth::signInAgainWhileSignedIn_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted") << "secret" << true;
    // A refused second sign-in also drops the key obtained by the first.
    QTest::newRow("refused") << "wrong" << false;
}

void TestAuth::signInAgainWhileSignedIn()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    Auth auth(TestHome::settings(), TestHome::preferences());
    // A freshly built Auth with nothing stored is SignedOut.
    QCOMPARE(auth.state(), Auth::State::SignedOut);
    signIn(auth, QStringLiteral("alice"), QStringLiteral("secret"));
    const QString firstKey = auth.apiKey();

    QSignalSpy loginError(&auth, &Auth::onLoginError);
    QSignalSpy keySuccess(&auth, &Auth::onGetApiKeySuccess);
    auth.login(QStringLiteral("alice"), password);
    QCOMPARE(auth.state(), Auth::State::SigningInAgain);
    QVERIFY(auth.isAuthenticated());
    QVERIFY(auth.isTryLogin());
    // While the second request is in flight, the first key is still held and still reported.
    QCOMPARE(auth.apiKey(), firstKey);

    QTRY_COMPARE_WITH_TIMEOUT(loginError.size() + keySuccess.size(), 1, 30000);
    QCOMPARE(keySuccess.size(), accepted ? 1 : 0);
    // On refusal the whole session ends: the state is SignedOut and the timer is stopped.
    QCOMPARE(auth.state(), accepted ? Auth::State::SignedIn : Auth::State::SignedOut);
    QCOMPARE(auth.isAuthenticated(), accepted);
    QVERIFY(!auth.isTryLogin());
    QCOMPARE(auth.apiKey().isEmpty(), !accepted);
    QCOMPARE(auth.findChild<QTimer *>()->isActive(), accepted);

    // logout() returns to SignedOut whichever way the second sign-in went.
    auth.logout();
    QCOMPARE(auth.state(), Auth::State::SignedOut);
}

// Runs the tests under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestAuth)
#include "tst_auth.moc"

