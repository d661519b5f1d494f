/*
 * Tests how a VPN start runs, from the cloud's config reply through to the tunnel controller. The
 * main output these tests check is the info log that captureLog collects into g_log. Some tests
 * feed a hand-built JSON files body straight into getVpnDomainConfigSuccess through deliverReply.
 * Others sign in against BridgeFixture's simulated cloud, and the last two also need the lab
 * server. Before each test, init wipes the test home and the profile directory, clears g_log and
 * installs the capturing handler; cleanup puts the previous handler back. So each test starts with
 * no files and an empty log.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "bridgefixture.h"
#include "eventsentinel.h"
#include "fakedaemon.h"
#include "labserver.h"
#include "model/hlvdevice.h"
#include "model/settingsstore.h"
#include "base/loggingcontrol.h"
#include "testhome.h"
#include "vpnprocesses.h"
#include "vpn/videru.h"

namespace {

// Holds the info messages captured between init and cleanup. Tests compare either its last entry
// or the whole list against lines built with line() or the startVpnDevice prefix.
QStringList g_log;

// Only QtInfoMsg text is kept, so debug and warning output cannot change which entry g_log.last()
// is.
void captureLog(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtInfoMsg)
        g_log.append(text);
}

// Builds one element of the reply's files array: the name, the content as base64 and an md5 field.
// The default "auto" sends the real lowercase hex digest. A null QString leaves md5 out, as the
// "missing md5" row needs. Any other string is sent as given; "0123", for example, forces a
// mismatch.
QJsonObject file(const QString &name, const QByteArray &content, const QString &md5 = QStringLiteral("auto"))
{
    QJsonObject element{{QStringLiteral("name"), name},
                        {QStringLiteral("file"), QString::fromLatin1(content.toBase64())}};
    // Compares the default marker text, so passing QString() takes the null branch below and omits
    // md5.
    if (md5 == QLatin1String("auto"))
        element.insert(QStringLiteral("md5"),
                       QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    else if (!md5.isNull())
        element.insert(QStringLiteral("md5"), md5);
    return element;
}

// Wraps the array as {"files": [...]}, the body shape every deliverReply call passes.
QString filesBody(const QJsonArray &files)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("files"), files}}).toJson());
}

// Computes the same lowercase hex digest that file() sends by default; the data rows use it to
// build their expected "Wrong md5" messages.
QString md5Of(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
}

// The profile names ca.crt, which is why the tests that pass often send ca.crt alongside it. It
// already ends in a line feed, yet the written copy is expected to be Profile plus one more '\n'.
const QByteArray Profile = "client\ndev tun\nremote 127.0.0.1 9\nca ca.crt\nauth-user-pass\n";
// Two lines and no final line feed. Adding one makes three parts, which the "credentials with
// final line feed" row expects to be refused. The test also checks that "vpnpass" never appears in
// the log.
const QByteArray Credentials = "vpnuser\nvpnpass";
// The tests only compare these bytes and their digest.
const QByteArray Ca = "-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n";

// Gives the expected log line for a message from the reply handler. For example, line("Not signed
// in") yields Hlv::getVpnDomainConfigSuccess(): "Not signed in", with the message in double
// quotes.
QString line(const QString &message)
{
    return QStringLiteral("Hlv::getVpnDomainConfigSuccess(): \"") + message + QLatin1Char('"');
}

// The directory the reply's files are written to. init removes it before each test, so any file
// found there was written by the current test.
QString profileDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Masks to the permission bits so the result compares directly with 0600, 0700 and similar. stat
// follows symlinks, so for a link this reports its target's mode. It returns 0 when stat fails, so
// a missing path never matches an expected mode.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 0777;
}

} // namespace

class TestHlvVpnStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void replyFailures_data();
    void replyFailures();
    void failureKeepsEarlierFiles();
    void handOverWritesCleanedProfile();
    void plantedLinksAreNotWrittenThrough_data();
    void plantedLinksAreNotWrittenThrough();
    void checksBeforeRequest_data();
    void checksBeforeRequest();
    void startLastDeviceAnnouncesConnecting();
    void failureReachesTheBridgeTyped_data();
    void failureReachesTheBridgeTyped();
    void fullStartThroughLab();
    void switchDeviceWhileUp();

private:
    static bool labFixture(LabServer &lab, QJsonObject *fixture);

private:
    void deliverReply(Hlv *hlv, int status, const QString &body);
    // The handler that was active before init; cleanup reinstalls it so captureLog does not
    // outlive the test.
    QtMessageHandler m_previous = nullptr;
};

void TestHlvVpnStart::initTestCase()
{
    TestHome::setUpIdentity();
}

void TestHlvVpnStart::init()
{
    // Both the home and the profile directory are wiped, so files left by an earlier row cannot
    // satisfy a QFile::exists check or count in an entryList.
    TestHome::wipe();
    QDir(profileDirectory()).removeRecursively();
    g_log.clear();
    LoggingControl::set(4, QStringLiteral("hlv_vpn"));
    // Installed after g_log is cleared, so the log holds only this test's messages.
    m_previous = qInstallMessageHandler(captureLog);
}

void TestHlvVpnStart::cleanup()
{
    // The handler is restored first, so messages logged while logging is reset do not go into
    // g_log.
    qInstallMessageHandler(m_previous);
    LoggingControl::set(0, QStringLiteral("None"));
}

void TestHlvVpnStart::deliverReply(Hlv *hlv, int status, const QString &body)
{
    // Calls getVpnDomainConfigSuccess by name with a direct connection, so the whole reply has
    // been handled by the time this returns and the test can check its effects at once.
    QVERIFY(QMetaObject::invokeMethod(hlv, "getVpnDomainConfigSuccess", Qt::DirectConnection, Q_ARG(int, status),
                                      Q_ARG(QString, body)));
}

// Each row gives an HTTP status, a body and the message the last log line must carry. The Hlv in
// these rows is never signed in, so a body that passes every file check still ends at "Not signed
// in", as the last row shows.
void TestHlvVpnStart::replyFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("message");

    const QJsonObject profile = file(QStringLiteral("client.ovpn"), Profile);
    const QJsonObject credentials = file(QStringLiteral("credentials.txt"), Credentials);
    const QString caDigest = md5Of(Ca);

    // A 201 is refused even though it is a 2xx status; the expected message shows the value in
    // parentheses.
    QTest::newRow("status 201") << 201 << filesBody({profile, credentials}) << "Status not 200 (201)";
    // A JSON array and text that is not JSON at all both produce the same message.
    QTest::newRow("array body") << 200 << "[]" << "Doc is not object";
    QTest::newRow("not JSON") << 200 << "files" << "Doc is not object";
    QTest::newRow("no files") << 200 << "{\"other\": 1}" << "Doc not contains files";
    // With no files there is no profile path, so the message ends after the colon. The "no
    // profile" row below shows the same thing.
    QTest::newRow("empty files") << 200 << filesBody({}) << "Config file path empty: ";
    // With md5 left out, the right-hand side of the message is empty, giving "... <digest> != ".
    QTest::newRow("missing md5") << 200 << filesBody({file(QStringLiteral("ca.crt"), Ca, QString())})
                                 << QStringLiteral("Wrong md5 for ca.crt ") + caDigest + QStringLiteral(" != ");
    // The digest is compared case-sensitively: the same digest in upper case is refused, and both
    // forms appear in the message.
    QTest::newRow("upper-case md5")
        << 200 << filesBody({file(QStringLiteral("ca.crt"), Ca, caDigest.toUpper())})
        << QStringLiteral("Wrong md5 for ca.crt ") + caDigest + QStringLiteral(" != ") + caDigest.toUpper();
    // "vpnuser\nvpnpass\n" splits on line feeds into three parts, the last one empty, so the count
    // is 3. "vpnuser" alone gives 1.
    QTest::newRow("credentials with final line feed")
        << 200 << filesBody({profile, file(QStringLiteral("credentials.txt"), "vpnuser\nvpnpass\n")})
        << "Credentials are not 2: 3";
    QTest::newRow("credentials of one line")
        << 200 << filesBody({profile, file(QStringLiteral("credentials.txt"), "vpnuser")}) << "Credentials are not 2: 1";
    QTest::newRow("no credentials") << 200 << filesBody({profile}) << "Username or password is empty";
    // Two lines, so the count passes. The second line is only spaces and a carriage return, which
    // trims to an empty password.
    QTest::newRow("empty password") << 200
                                    << filesBody({profile, file(QStringLiteral("credentials.txt"), "vpnuser\n  \r")})
                                    << "Username or password is empty";
    QTest::newRow("no profile") << 200 << filesBody({credentials}) << "Config file path empty: ";
    // Names containing a slash, as well as "." and "..", are refused before anything is written
    // outside the profile directory.
    QTest::newRow("parent directory") << 200 << filesBody({file(QStringLiteral("../escaped.ovpn"), Profile), credentials})
                                      << "Refused file name ../escaped.ovpn";
    QTest::newRow("sub directory") << 200 << filesBody({file(QStringLiteral("sub/client.ovpn"), Profile), credentials})
                                   << "Refused file name sub/client.ovpn";
    QTest::newRow("dot dot") << 200 << filesBody({file(QStringLiteral(".."), Profile)}) << "Refused file name ..";
    QTest::newRow("dot") << 200 << filesBody({file(QStringLiteral("."), Profile)}) << "Refused file name .";
    QTest::newRow("signed out meanwhile") << 200 << filesBody({profile, credentials}) << "Not signed in";
}

void TestHlvVpnStart::replyFailures()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, message);

    // Built straight from the test home with no sign-in, so no cloud session exists.
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    QSignalSpy failed(&hlv, &Hlv::onVpnStartGetConfigError);
    QSignalSpy disconnected(hlv.vpn(), &VidEru::onDisconnected);
    deliverReply(&hlv, status, body);

    QCOMPARE(failed.size(), 1);
    QVERIFY(!g_log.isEmpty());
    QCOMPARE(g_log.last(), line(message));
    // Nothing reached the controller.
    QVERIFY(hlv.vpn()->profilePath().isEmpty());
    QVERIFY(hlv.vpn()->username().isEmpty());
    // A refused reply must not leave a start waiting to run after a disconnect.
    QVERIFY(hlv.tunnel()->pendingStart() != TunnelLifecycle::PendingStart::AfterDisconnect);
    QCOMPARE(disconnected.size(), 0);
    // This is where "../escaped.ovpn" would have landed: beside the profile directory, in its
    // parent.
    QVERIFY(!QFile::exists(QFileInfo(profileDirectory()).absolutePath() + QStringLiteral("/escaped.ovpn")));
    QVERIFY(!QFile::exists(profileDirectory() + QStringLiteral("/sub")));
    // Whatever the failure, the password from Credentials must never appear in the log.
    for (const QString &logged : std::as_const(g_log))
        QVERIFY2(!logged.contains(QLatin1String("vpnpass")), qPrintable(logged));
}

void TestHlvVpnStart::failureKeepsEarlierFiles()
{
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    QSignalSpy failed(&hlv, &Hlv::onVpnStartGetConfigError);
    // Files are handled in array order. ca.crt is valid and gets written; client.ovpn fails its
    // md5 check and is not. The test shows that the earlier file stays on disk.
    deliverReply(&hlv, 200,
                 filesBody({file(QStringLiteral("ca.crt"), Ca),
                            file(QStringLiteral("client.ovpn"), Profile, QStringLiteral("0123")),
                            file(QStringLiteral("credentials.txt"), Credentials)}));
    QCOMPARE(failed.size(), 1);
    QVERIFY(QFile::exists(profileDirectory() + QStringLiteral("/ca.crt")));
    QVERIFY(!QFile::exists(profileDirectory() + QStringLiteral("/client.ovpn")));
    QVERIFY(hlv.vpn()->profilePath().isEmpty());
}

void TestHlvVpnStart::handOverWritesCleanedProfile()
{
    // Shows how the profile is cleaned. The expected file drops the first "tls-exit" and "topology
    // subnet" lines. It keeps the indented " tls-exit", the later copies and the \r\n ending, and
    // gains a final line feed.
    const QByteArray profile = "client\ntls-exit\ntopology subnet\n tls-exit\ntls-exit\ntopology subnet\r\nremote 127.0.0.1 9";
    // Signed in for real: the start needs a session with the cloud.
    BridgeFixture f;
    QVERIFY(f.startCloud(SimulatorProcess::sampleFixture()));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    Hlv &hlv = *f.hlv();
    // Gives the lifecycle a last device, as a start through startVpnDevice would have.
    hlv.tunnel()->setLastDeviceIdForTest(7);
    QSignalSpy failed(&hlv, &Hlv::onVpnStartGetConfigError);
    QSignalSpy disconnected(hlv.vpn(), &VidEru::onDisconnected);
    deliverReply(&hlv, 200,
                 filesBody({file(QStringLiteral("ca.crt"), Ca), file(QStringLiteral("client.ovpn"), profile),
                            file(QStringLiteral("credentials.txt"), " vpnuser \r\n\tvpn pass\r ")}));

    const QString path = profileDirectory() + QStringLiteral("/client.ovpn");
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("client\n tls-exit\ntls-exit\ntopology subnet\r\nremote 127.0.0.1 9\n"));
    // The written files are readable by the owner only, and the directory holding them is 0700.
    QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(modeOf(profileDirectory() + QStringLiteral("/ca.crt")), mode_t(0600));
    QCOMPARE(modeOf(profileDirectory()), mode_t(0700));
    // Credentials are handed to the controller in memory and never written as a file.
    QVERIFY(!QFile::exists(profileDirectory() + QStringLiteral("/credentials.txt")));

    // Handed over, stopped (no tunnel: at once) and the waiting start consumed.
    QCOMPARE(hlv.vpn()->profilePath(), path);
    QCOMPARE(hlv.vpn()->username(), QStringLiteral("vpnuser"));
    QCOMPARE(hlv.vpn()->password(), QStringLiteral("vpn pass"));
    // The hand-over stops the controller first. With no tunnel up, that ends at once and emits at
    // least one disconnect.
    QVERIFY(disconnected.size() >= 1);
    QVERIFY(hlv.tunnel()->pendingStart() != TunnelLifecycle::PendingStart::AfterDisconnect);

    // The username is logged; the password with its inner space must not be.
    QVERIFY(g_log.contains(line(QStringLiteral("Credentials: vpnuser"))));
    for (const QString &logged : std::as_const(g_log))
        QVERIFY2(!logged.contains(QLatin1String("vpn pass")), qPrintable(logged));

    // Whatever the start did with the unreachable server, leave no tunnel behind.
    hlv.vpn()->stop();
    // 1 is also the status the other tests see once a tunnel has ended.
    QTRY_COMPARE_WITH_TIMEOUT(hlv.vpn()->getStatus(), 1, 20000);
    Q_UNUSED(failed)
}

void TestHlvVpnStart::plantedLinksAreNotWrittenThrough_data()
{
    QTest::addColumn<QString>("linkName");  // "" for the profile directory itself
    QTest::newRow("profile") << "client.ovpn";
    QTest::newRow("companion file") << "ca.crt";
    QTest::newRow("profile directory") << "";
}

void TestHlvVpnStart::plantedLinksAreNotWrittenThrough()
{
    // Someone who can write where the profile files go plants a link there: the
    // files of the reply must not reach the link's target, nor change its mode.
    QFETCH(QString, linkName);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    // Fixed modes on the target directory and file let the end of the test prove they were not
    // changed.
    QCOMPARE(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755), 0);
    const QString victim = elsewhere.filePath(QStringLiteral("client.ovpn"));
    const QByteArray content = "precious\n";
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0644), 0);

    const QString directory = profileDirectory();
    if (linkName.isEmpty()) {
        // The parent must exist before the profile directory itself can be created as a link to
        // the other directory.
        QVERIFY(QDir().mkpath(QFileInfo(directory).absolutePath()));
        QVERIFY(QFile::link(elsewhere.path(), directory));
    } else {
        QVERIFY(QDir().mkpath(directory));
        // The directory is real here; only one file name inside it is a link to the victim file.
        QVERIFY(QFile::link(victim, directory + QLatin1Char('/') + linkName));
    }
    // Removes the link when the directory itself was planted. In the other rows the directory is
    // real, QFile::remove does not delete it, and the next init removes it recursively.
    const auto removeLink = qScopeGuard([&] { QFile::remove(directory); });

    Hlv hlv(TestHome::settings(), TestHome::preferences());
    QSignalSpy failed(&hlv, &Hlv::onVpnStartGetConfigError);
    deliverReply(&hlv, 200,
                 filesBody({file(QStringLiteral("ca.crt"), Ca), file(QStringLiteral("client.ovpn"), Profile),
                            file(QStringLiteral("credentials.txt"), Credentials)}));
    // Not signed in: the reply ends after its files are written.
    QCOMPARE(failed.size(), 1);
    if (linkName.isEmpty()) {
        // A directory that is a link is refused before any file is written, and the link is left
        // as it was.
        QCOMPARE(g_log.last(), line(QStringLiteral("Refused dir ") + directory + QStringLiteral(": not a directory of its own")));
        QVERIFY(QFileInfo(directory).isSymLink());
        QCOMPARE(modeOf(elsewhere.path()), mode_t(0755));
    } else {
        // With a real directory, the reply writes its files and stops only at the sign-in check.
        QCOMPARE(g_log.last(), line(QStringLiteral("Not signed in")));
        // The link was replaced by the file itself.
        const QString path = directory + QLatin1Char('/') + linkName;
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(modeOf(path), mode_t(0600));
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // Each written file gets an extra line feed, as in handOverWritesCleanedProfile.
        QCOMPARE(written.readAll(), (linkName == QLatin1String("ca.crt") ? Ca : Profile) + '\n');
        // Only the two written files are present; no credentials file or other leftover entry
        // exists.
        QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("ca.crt"), QStringLiteral("client.ovpn")}));
    }

    // In every row the target keeps its content and mode, and no new entry appears beside it.
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QCOMPARE(modeOf(victim), mode_t(0644));
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("client.ovpn")});
}

// The signal column names the single spy that should fire once; the other two must stay at zero.
// Device 999 is in no domain, 51 belongs to the added domain 50, and 8 is offline in the sample
// fixture.
void TestHlvVpnStart::checksBeforeRequest_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("device");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("signal");

    QTest::newRow("not signed in") << false << 7 << "Not authenticated" << "notAuthenticated";
    QTest::newRow("unknown device") << true << 999 << "Domain is NULL" << "invalidDomain";
    QTest::newRow("domain without VPN") << true << 51 << "Domain has not the VPN" << "invalidDomain";
    QTest::newRow("offline device") << true << 8 << "Device is OFFLINE" << "disconnected";
}

void TestHlvVpnStart::checksBeforeRequest()
{
    QFETCH(bool, signedIn);
    QFETCH(int, device);
    QFETCH(QString, message);
    QFETCH(QString, signal);

    QJsonObject fixture = SimulatorProcess::sampleFixture();
    QJsonArray domains = fixture.value(QStringLiteral("domains")).toArray();
    // Adds domain 50 with false passed for the flag that the "domain without VPN" row relies on,
    // plus its one device, 51.
    domains.append(BridgeFixture::domain(50, QStringLiteral("No VPN"), false,
                                         {BridgeFixture::device(51, 50, QStringLiteral("n1"), 1)}));
    fixture.insert(QStringLiteral("domains"), domains);
    BridgeFixture f;
    QVERIFY(f.startCloud(fixture));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    if (!signedIn)
        f.hlv()->auth()->logout();
    // Requests and log lines from sign-in and logout are cleared, so only what startVpnDevice does
    // is counted.
    f.cloud().clearRequests();
    g_log.clear();

    QSignalSpy notAuthenticated(f.hlv(), &Hlv::onVpnStartNotAuthenticated);
    QSignalSpy invalidDomain(f.hlv(), &Hlv::onVpnStartInvalidDomain);
    QSignalSpy disconnected(f.hlv()->vpn(), &VidEru::onDisconnected);
    // A refusal must leave the controller's status exactly as it was.
    const int statusBefore = f.hlv()->vpn()->getStatus();
    f.hlv()->startVpnDevice(device);

    QCOMPARE(g_log, QStringList{QStringLiteral("Hlv::startVpnDevice(): \"") + message + QLatin1Char('"')});
    QCOMPARE(notAuthenticated.size(), signal == QLatin1String("notAuthenticated") ? 1 : 0);
    QCOMPARE(invalidDomain.size(), signal == QLatin1String("invalidDomain") ? 1 : 0);
    QCOMPARE(disconnected.size(), signal == QLatin1String("disconnected") ? 1 : 0);
    QCOMPARE(f.hlv()->vpn()->getStatus(), statusBefore);
    // The refusal is the only line: the start never reached "Getting VPN domain config...",
    // also not from anything it posted.
    QVERIFY(deliverPostedEvents(f.hlv()));
    QCOMPARE(g_log, QStringList{QStringLiteral("Hlv::startVpnDevice(): \"") + message + QLatin1Char('"')});
    // No config request for domain 42 may have reached the cloud.
    QCOMPARE(f.requestCount(QStringLiteral("/api/v2/vpn/domain/42")), 0);
}

void TestHlvVpnStart::startLastDeviceAnnouncesConnecting()
{
    Hlv hlv(TestHome::settings(), TestHome::preferences());
    hlv.tunnel()->setLastDeviceIdForTest(5);
    QSignalSpy connecting(hlv.vpn(), &VidEru::onConnecting);
    QSignalSpy notAuthenticated(&hlv, &Hlv::onVpnStartNotAuthenticated);
    // With true, onConnecting announces the last device (5) before the start is refused for lack
    // of sign-in.
    hlv.startVpnLastDevice(true);
    QCOMPARE(connecting.size(), 1);
    QCOMPARE(connecting.first().first().toInt(), 5);
    QCOMPARE(notAuthenticated.size(), 1);
    // With false, no second onConnecting is emitted.
    hlv.startVpnLastDevice(false);
    QCOMPARE(connecting.size(), 1);
}

void TestHlvVpnStart::failureReachesTheBridgeTyped_data()
{
    QTest::addColumn<QString>("launchFailure");
    QTest::addColumn<QByteArray>("daemonSays");  // once connecting, before it ends
    QTest::addColumn<ovpn::FailureCause>("cause");
    QTest::addColumn<QString>("text");
    // The helper-refusal path never connects, so the daemon has nothing to say in this row.
    QTest::newRow("the helper refuses") << "HELPER_REFUSED" << QByteArray() << ovpn::FailureCause::LaunchFailed
                                        << "the fake daemon was told not to start";
    // The daemon's management line becomes AuthFailed, and the text inside the brackets becomes
    // the failure text.
    QTest::newRow("the server refuses the credentials")
        << QString() << QByteArray(">PASSWORD:Verification Failed: 'Auth' ['bad password']")
        << ovpn::FailureCause::AuthFailed << "bad password";
}

// From the cloud's reply to the tunnel's end, on a fake daemon: the bridge's lifecycle
// passes the controller's cause on, and the page hears the tunnel end as before.
void TestHlvVpnStart::failureReachesTheBridgeTyped()
{
    QFETCH(QString, launchFailure);
    QFETCH(QByteArray, daemonSays);
    QFETCH(ovpn::FailureCause, cause);
    QFETCH(QString, text);

    // Signed in for real: the start needs a session with the cloud.
    BridgeFixture f;
    QVERIFY(f.startCloud(SimulatorProcess::sampleFixture()));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    Hlv &hlv = *f.hlv();
    hlv.tunnel()->setLastDeviceIdForTest(7);
    FakeDaemonScript script;
    script.launchFailure = launchFailure;
    // The daemon does not connect on its own, so the status stays at 2 until the row's line is
    // sent.
    script.connectAtOnce = false;
    FakeTunnel tunnel(hlv.vpn(), script);
    QSignalSpy failed(hlv.tunnel(), &TunnelLifecycle::tunnelFailed);
    QSignalSpy startFailed(&hlv, &Hlv::onVpnStartGetConfigError);
    QSignalSpy disconnected(hlv.vpn(), &VidEru::onDisconnected);
    // The launch counter is shared across tests, so the check below uses the difference from this
    // value.
    const int launches = FakeDaemons::launches();
    deliverReply(&hlv, 200,
                 filesBody({file(QStringLiteral("ca.crt"), Ca), file(QStringLiteral("client.ovpn"), Profile),
                            file(QStringLiteral("credentials.txt"), Credentials)}));
    // Only the hand-over's start launches the daemon, exactly once.
    QTRY_COMPARE(FakeDaemons::launches(), launches + 1);
    if (!daemonSays.isEmpty()) {
        QTRY_COMPARE(hlv.vpn()->getStatus(), 2);
        QVERIFY(FakeDaemons::say(daemonSays));
        // The daemon exits after its message, which ends the tunnel and fires tunnelFailed.
        QVERIFY(FakeDaemons::exit(0));
    }
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).value<ovpn::FailureCause>(), cause);
    QCOMPARE(failed.first().at(1).toString(), text);
    QCOMPARE(hlv.tunnel()->failureCause(), cause);
    QCOMPARE(hlv.tunnel()->failureText(), text);
    QTRY_COMPARE(hlv.vpn()->getStatus(), 1);
    // The hand-over's own announcement, then the failed tunnel's end.
    QTRY_COMPARE(disconnected.size(), 2);
    // The reply itself was valid, so a failure in the tunnel is not reported as a config error.
    QCOMPARE(startFailed.size(), 0);
}

// Brings the lab up, and gives the sample cloud with the lab's profile, CA and
// credentials as domain 42's VPN files.
bool TestHlvVpnStart::labFixture(LabServer &lab, QJsonObject *fixture)
{
    if (!lab.up())
        return false;
    QFile profile(lab.profilePath());
    QFile ca(lab.clientDirectory() + QStringLiteral("/ca.crt"));
    if (!profile.open(QIODevice::ReadOnly) || !ca.open(QIODevice::ReadOnly))
        return false;
    *fixture = SimulatorProcess::sampleFixture();
    QJsonArray domains = fixture->value(QStringLiteral("domains")).toArray();
    QJsonObject domain42 = domains.at(0).toObject();
    // These entries carry plain text content rather than base64. The credentials entry is
    // username, line feed, password, with no final line feed, which gives exactly the two lines
    // the reply check requires.
    domain42.insert(QStringLiteral("vpn_files"),
                    QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("ca.crt")},
                                           {QStringLiteral("content"), QString::fromUtf8(ca.readAll())}},
                               QJsonObject{{QStringLiteral("name"), QStringLiteral("client.ovpn")},
                                           {QStringLiteral("content"), QString::fromUtf8(profile.readAll())}},
                               QJsonObject{{QStringLiteral("name"), QStringLiteral("credentials.txt")},
                                           {QStringLiteral("content"), QString(lab.username() + QLatin1Char('\n') + lab.password())}}});
    // Domain 42 is at index 0 of the sample fixture.
    domains.replace(0, domain42);
    fixture->insert(QStringLiteral("domains"), domains);
    return true;
}

void TestHlvVpnStart::fullStartThroughLab()
{
    if (!LabServer::unavailableReason().isEmpty())
        QSKIP(qPrintable(LabServer::unavailableReason()));
    LabServer lab;
    QJsonObject fixture;
    QVERIFY2(labFixture(lab, &fixture), qPrintable(lab.error()));

    BridgeFixture f;
    QVERIFY(f.startCloud(fixture));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    Hlv *hlv = f.hlv();

    // Before any tunnel exists, every counter reads 0; the end of the test checks the same after
    // stopping.
    const QJsonObject idle = hlv->getVpnStatsJson();
    for (const char *key : {"bytesIn", "bytesOut", "packetsIn", "packetsOut", "lastPacketReceived"})
        QCOMPARE(idle.value(QLatin1String(key)).toInteger(), 0);

    QSignalSpy connected(hlv->vpn(), &VidEru::onConnected);
    hlv->startVpnDevice(7);
    // The timeout allows for a real daemon connecting to the lab server.
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, 30000);
    QCOMPARE(connected.first().first().toInt(), 7);
    QCOMPARE(hlv->vpn()->getStatus(), 3);
    // A successful start stores the device as the last one used.
    QCOMPARE(TestHome::storedValue(QStringLiteral("vpn/last_device_id")).toInt(), 7);

    const QJsonObject first = hlv->getVpnStatsJson();
    QProcess ping;
    // Five pings, 0.2 seconds apart, to the lab server's address inside the tunnel. That is why
    // packetsOut must reach at least 5.
    ping.start(QStringLiteral("ping"), {QStringLiteral("-c"), QStringLiteral("5"), QStringLiteral("-i"),
                                        QStringLiteral("0.2"), lab.value(QStringLiteral("LAB_VPN_SERVER_ADDR"))});
    QVERIFY(ping.waitForFinished(20000));
    QCOMPARE(ping.exitCode(), 0);
    // Packet counts come from the interface, byte counts from the daemon's
    // once-a-second report: wait for both to move.
    QTRY_VERIFY_WITH_TIMEOUT(hlv->getVpnStatsJson().value(QStringLiteral("packetsIn")).toInteger()
                                 > first.value(QStringLiteral("packetsIn")).toInteger(),
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(hlv->getVpnStatsJson().value(QStringLiteral("bytesIn")).toInteger()
                                 > first.value(QStringLiteral("bytesIn")).toInteger(),
                             10000);
    const QJsonObject later = hlv->getVpnStatsJson();
    QVERIFY(later.value(QStringLiteral("packetsOut")).toInteger() >= 5);
    QVERIFY(later.value(QStringLiteral("lastPacketReceived")).toInteger() >= 0);
    QVERIFY(later.value(QStringLiteral("lastPacketReceived")).toInteger() < 10 * 1024);

    QSignalSpy disconnected(hlv->vpn(), &VidEru::onDisconnected);
    // Stopping resets the counters, so every key reads 0 again once the disconnect has arrived.
    hlv->stopVpn();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 20000);
    QCOMPARE(hlv->vpn()->getStatus(), 1);
    const QJsonObject stopped = hlv->getVpnStatsJson();
    for (const char *key : {"bytesIn", "bytesOut", "packetsIn", "packetsOut", "lastPacketReceived"})
        QCOMPARE(stopped.value(QLatin1String(key)).toInteger(), 0);
}

// Another device's tunnel while one is up: the bridge ends the first, and once it is
// down starts the second with a fresh configuration; one daemon at a time.
void TestHlvVpnStart::switchDeviceWhileUp()
{
    if (!LabServer::unavailableReason().isEmpty())
        QSKIP(qPrintable(LabServer::unavailableReason()));
    LabServer lab;
    QJsonObject fixture;
    QVERIFY2(labFixture(lab, &fixture), qPrintable(lab.error()));
    // Device 8 of domain 42 online too.
    QJsonArray domains = fixture.value(QStringLiteral("domains")).toArray();
    QJsonObject domain42 = domains.at(0).toObject();
    QJsonArray devices = domain42.value(QStringLiteral("devices")).toArray();
    // Index 1 must be device 8; the check below stops a changed fixture from editing the wrong
    // device.
    QJsonObject device8 = devices.at(1).toObject();
    QCOMPARE(device8.value(QStringLiteral("id")).toInt(), 8);
    // Device 8 is offline in the sample fixture, and this value makes it online for the switch.
    device8.insert(QStringLiteral("vpn_status"), 1);
    devices.replace(1, device8);
    domain42.insert(QStringLiteral("devices"), devices);
    domains.replace(0, domain42);
    fixture.insert(QStringLiteral("domains"), domains);
    BridgeFixture f;
    QVERIFY(f.startCloud(fixture));
    QVERIFY(f.createBridge(QStringLiteral("alice"), QStringLiteral("secret")));
    Hlv *hlv = f.hlv();

    QSignalSpy connected(hlv->vpn(), &VidEru::onConnected);
    hlv->startVpnDevice(7);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 1, 30000);
    QCOMPARE(hlv->vpn()->getDeviceId(), 7);

    // What the page hears: the first tunnel's end (the controller idle by then), then
    // the second's start; nothing of the first after that.
    QStringList trail;
    // The trail is connected only after the first tunnel is up, so it records only the switch and
    // the final stop.
    connect(hlv->vpn(), &VidEru::onConnecting, this, [&] { trail << QStringLiteral("connecting"); });
    connect(hlv->vpn(), &VidEru::onConnected, this,
            [&](int device) { trail << QStringLiteral("connected %1").arg(device); });
    connect(hlv->vpn(), &VidEru::onDisconnected, this,
            [&] { trail << QStringLiteral("disconnected, status %1").arg(hlv->vpn()->getStatus()); });
    hlv->startVpnDevice(8);
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, 60000);
    // The first tunnel's end arrives with the controller already idle, before the second tunnel
    // announces connecting.
    QCOMPARE(trail, (QStringList{QStringLiteral("disconnected, status 1"), QStringLiteral("connecting"),
                                 QStringLiteral("connected 8")}));
    QCOMPARE(hlv->vpn()->getDeviceId(), 8);
    QCOMPARE(hlv->vpn()->getStatus(), 3);
    // The switch fetches a fresh configuration, so domain 42 is requested twice in total.
    QCOMPARE(f.requestCount(QStringLiteral("/api/v2/vpn/domain/42")), 2);
    // Only one openvpn child of this process may remain after the switch.
    QCOMPARE(VpnProcesses::openvpnChildren(::getpid()).size(), 1);
    QCOMPARE(TestHome::storedValue(QStringLiteral("vpn/last_device_id")).toInt(), 8);

    hlv->stopVpn();
    // The fourth entry is the second tunnel's end after stopVpn.
    QTRY_COMPARE_WITH_TIMEOUT(trail.size(), 4, 20000);
    QCOMPARE(trail.last(), QStringLiteral("disconnected, status 1"));
    QTRY_VERIFY_WITH_TIMEOUT(VpnProcesses::openvpnChildren(::getpid()).isEmpty(), 15000);
    // After posted events are flushed, neither tunnel may add another entry or another connect.
    QVERIFY(deliverPostedEvents());
    QCOMPARE(trail.size(), 4);
    QCOMPARE(connected.size(), 2);
}

// QtTest runs the private slots in declaration order, with init and cleanup around each test slot.
QTEST_MAIN(TestHlvVpnStart)
#include "tst_hlvvpnstart.moc"
