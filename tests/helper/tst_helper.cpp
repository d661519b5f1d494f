/*
 * Runs the real helper executable as root and drives it through a test client started as various
 * real users. It checks the helper's socket protocol, its refusals and its relay of the daemon's
 * management channel, and what it does to processes, files and the network. initTestCase builds
 * the shared state that every test relies on: temporary accounts, a directory others can traverse
 * to reach the socket, a network namespace, a running helper, and a lab VPN server whose merged,
 * filtered profile becomes m_labProfile. request sends one line and collects the answer, while
 * startSession keeps a client running with a start request. cleanup kills any daemon left under
 * the helper, and tests that stop the helper restart it through scope guards so that later tests
 * still find one.
 */
#include <QtTest>
#include <QScopeGuard>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "labserver.h"
#include "testnetns.h"
#include "vpn/ovpndaemonoptions.h"
#include "vpn/ovpndaemonprofile.h"
#include "vpn/ovpnprofilemerge.h"
#include "vpnprocesses.h"

// corrivo2-helper as it runs: the real executable as root on a socket of the test's own,
// real users and a real group made for the run, clients run as those users (setpriv),
// the lab's openvpn server at the other end.
namespace {

// The executable under test is named by the environment; initTestCase fails when the named file
// does not exist.
QString helperProgram()
{
    return qEnvironmentVariable("CORRIVO_HELPER");
}

// The client that tests run as other users, also named by the environment and also checked in
// initTestCase.
QString clientProgram()
{
    return qEnvironmentVariable("CORRIVO_HELPER_TEST_CLIENT");
}

// The group and users of one test run, made with the system's tools: a member, a user
// whose primary group is the group, and an outsider. Named after the test's process id,
// so that a later run removes what a killed run left behind.
class TestAccounts
{
public:
    // Names end in this process's id; for example, pid 4321 gives the group c2t4321 and the users
    // c2tin4321, c2tpr4321, c2tout4321 and c2tvpn4321. Leftovers of dead runs are removed before
    // anything is made.
    TestAccounts()
    {
        const QString pid = QString::number(QCoreApplication::applicationPid());
        group = QStringLiteral("c2t") + pid;
        member = QStringLiteral("c2tin") + pid;
        primaryMember = QStringLiteral("c2tpr") + pid;
        outsider = QStringLiteral("c2tout") + pid;
        vpnUser = QStringLiteral("c2tvpn") + pid;
        removeStale();
    }

    // Users are removed before the group, because groupdel refuses a group that is still a user's
    // primary group, as it is for primaryMember.
    ~TestAccounts()
    {
        // The daemon's user goes with its own group.
        for (const QString &user : {member, primaryMember, outsider, vpnUser})
            runSystemTool(QStringLiteral("userdel"), {user});
        runSystemTool(QStringLiteral("groupdel"), {group});
    }

    bool create(QString *error)
    {
        // These are system accounts with no home and no login shell, and without a group of their
        // own, so each useradd below sets the primary group itself.
        const QStringList common{QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                 QStringLiteral("--no-user-group"), QStringLiteral("--shell"),
                                 QStringLiteral("/usr/sbin/nologin")};
        QString output;
        // The tools run in order, and && stops at the first one that fails. The member has nogroup
        // as its gid and the test group as a supplementary group, primaryMember has the test group
        // as its gid, the outsider has nogroup only, and the VPN user gets a group of its own.
        const bool created =
            runSystemTool(QStringLiteral("groupadd"), {QStringLiteral("--system"), group}, &output)
            && runSystemTool(QStringLiteral("useradd"),
                       common + QStringList{QStringLiteral("--gid"), QStringLiteral("nogroup"),
                                            QStringLiteral("--groups"), group, member},
                       &output)
            && runSystemTool(QStringLiteral("useradd"), common + QStringList{QStringLiteral("--gid"), group, primaryMember},
                       &output)
            && runSystemTool(QStringLiteral("useradd"),
                       common + QStringList{QStringLiteral("--gid"), QStringLiteral("nogroup"), outsider}, &output)
            && runSystemTool(QStringLiteral("useradd"),
                       {QStringLiteral("--system"), QStringLiteral("--no-create-home"), QStringLiteral("--user-group"),
                        QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), vpnUser},
                       &output);
        if (!created) {
            *error = output;
            return false;
        }
        // A uid of 0 marks a failed lookup here, since the test accounts are system users made
        // above; the final check turns any 0 into a failure.
        memberUid = uidOf(member);
        primaryMemberUid = uidOf(primaryMember);
        outsiderUid = uidOf(outsider);
        vpnUid = uidOf(vpnUser);
        const struct group *entry = ::getgrnam(group.toUtf8().constData());
        groupGid = entry ? entry->gr_gid : 0;
        // nogroup has to exist as well: the member, the outsider and most client runs use it as
        // their gid.
        const struct group *nobody = ::getgrnam("nogroup");
        nogroupGid = nobody ? nobody->gr_gid : 0;
        return memberUid && primaryMemberUid && outsiderUid && vpnUid && groupGid && nogroupGid;
    }

    // These are filled by create(); the ids stay 0 until it succeeds.
    QString group, member, primaryMember, outsider, vpnUser;
    uid_t memberUid = 0, primaryMemberUid = 0, outsiderUid = 0, vpnUid = 0;
    gid_t groupGid = 0, nogroupGid = 0;

private:
    static uid_t uidOf(const QString &user)
    {
        // Returns 0 when the user is unknown.
        const struct passwd *entry = ::getpwnam(user.toUtf8().constData());
        return entry ? entry->pw_uid : 0;
    }

    static void removeStale()
    {
        // The pattern is anchored at the start of a line and ends at the colon, so it matches only
        // whole names in getent's colon-separated lines; captured(1) is the pid suffix.
        static const QRegularExpression user(QStringLiteral("^c2t(?:in|pr|out|vpn)(\\d+):"),
                                             QRegularExpression::MultilineOption);
        // Group names carry no kind, so they need a pattern of their own.
        static const QRegularExpression groupName(QStringLiteral("^c2t(\\d+):"), QRegularExpression::MultilineOption);
        QString users, groups;
        runSystemTool(QStringLiteral("getent"), {QStringLiteral("passwd")}, &users);
        runSystemTool(QStringLiteral("getent"), {QStringLiteral("group")}, &groups);
        for (auto it = user.globalMatch(users); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            // A pid with no /proc entry belongs to a run that ended without its destructor.
            // captured(0) ends with the colon, which chopped(1) drops; for example, c2tin4321:
            // becomes c2tin4321.
            if (!QFile::exists(QStringLiteral("/proc/") + match.captured(1)))
                runSystemTool(QStringLiteral("userdel"), {match.captured(0).chopped(1)});
        }
        for (auto it = groupName.globalMatch(groups); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            // Groups of processes that are still alive are left alone, as users are above.
            if (!QFile::exists(QStringLiteral("/proc/") + match.captured(1)))
                runSystemTool(QStringLiteral("groupdel"), {match.captured(0).chopped(1)});
        }
    }
};

// Who a client runs as.
enum class As {
    Root,
    // Member has the test group as a supplementary group in the database; PrimaryMember has it as
    // its primary gid.
    Member,
    PrimaryMember,
    Outsider,
    OutsiderHoldingTheGroup,  // the group in its process, not in the database
    MemberWithoutGroups,      // in the database, not in its process
};

// A unix socket file at path, owned by uid; listening when asked (the descriptor is
// returned then, for the caller to close).
int makeSocket(const QString &path, uid_t uid, bool listening)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // address starts zeroed, so the copied name stays terminated as long as it is shorter than
    // sun_path.
    std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
    // lchown hands the socket file to uid without following links and leaves the group as it is.
    // Any failure closes the descriptor and returns -1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::lchown(name.constData(), uid, gid_t(-1)) != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    // A socket that only has to exist is closed again; its file stays on disk, and 0 means
    // success.
    if (!listening) {
        ::close(fd);
        return 0;
    }
    return fd;
}

bool makeDirectory(const QString &path, uid_t uid, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    // chmod follows mkdir because the umask trims mkdir's mode; for example, 0775 under umask 022
    // would become 0755. The owner is set last.
    return ::mkdir(name.constData(), mode) == 0 && ::chmod(name.constData(), mode) == 0
        && ::chown(name.constData(), uid, gid_t(-1)) == 0;
}

// waitForFinished() is false for a process whose end was seen already (while a QTRY
// macro ran the event loop).
bool hasFinished(QProcess &process, int timeoutMs)
{
    // A process that has already stopped counts as finished at once, whatever its exit.
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

QStringList commandLineOf(pid_t pid)
{
    // cmdline separates arguments with NUL and ends with one, so splitting leaves an empty last
    // word, which is dropped; for example, a\0b\0 gives a and b.
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // A process that is gone gives an empty list.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList words;
    for (const QByteArray &word : file.readAll().split('\0'))
        words << QString::fromUtf8(word);
    if (!words.isEmpty() && words.last().isEmpty())
        words.removeLast();
    return words;
}

// The filter's verdict on a profile, as the helper runs it.
QString filterMessage(const std::string &profile)
{
    // Every call uses the same settings: no protocol override and IPv6 on.
    ovpn::Config config;
    config.content = profile;
    config.protoVersionOverride = 0;
    config.ipv6 = "yes";
    const ovpn::DaemonProfile filtered(config);
    // An empty string means the filter accepted the profile.
    return filtered.eval().error ? QString::fromStdString(filtered.eval().message) : QString();
}

// The refusal exactly as the protocol writes it: "event" first, then "reason".
QString refusal(const QString &reason)
{
    // Serializing a one-element array quotes and escapes the reason the way a JSON string is
    // written; for example, the reason ab gives ["ab"], and mid keeps "ab".
    const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{reason}).toJson(QJsonDocument::Compact));
    // The line is built by hand so that tests compare exact bytes, not parsed JSON.
    return QStringLiteral("{\"event\":\"refused\",\"reason\":") + quoted.mid(1, quoted.size() - 2)
        + QLatin1Char('}');
}

// The whole answer line that an allowed check receives.
const char Accepted[] = "{\"event\":\"accepted\"}";

// A profile the filter passes; no server answers at its address.
const char PlainProfile[] = "client\ndev tun\nremote 192.0.2.1 1194 udp\nauth-user-pass\n<ca>\nnot a certificate\n</ca>\n";

} // namespace

class TestHelper : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase and cleanupTestCase run once around all the tests; cleanup runs after each one.
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void checkFollowsTheGroupDatabase_data();
    void checkFollowsTheGroupDatabase();
    void badRequestsAreRefused_data();
    void badRequestsAreRefused();
    void logLinesStayLines();
    void firstVersionStartIsRefusedAndNothingConnects();
    void startDescriptorsAreChecked_data();
    void startDescriptorsAreChecked();
    void silentAndSurplusConnectionsAreDropped();
    void relaysTheDaemonsManagementChannel();
    void killedClientEndsItsDaemon();
    void clientThatStopsReadingEndsItsSession();
    void daemonRunsUnprivilegedAndTheHelperAppliesItsNetwork_data();
    void daemonRunsUnprivilegedAndTheHelperAppliesItsNetwork();
    void routeThroughAHostOutsideTheTunnelIsRefused();
    void overlapWithAnotherUsersTunnelIsRefused();
    void profilesRedirectTakesTheHalvesOfTheAddressSpace();
    void terminatedHelperEndsItsDaemonsAndRemovesItsFiles();
    void killedHelperEndsItsDaemonsAndARestartServes();
    void socketActivationLeavesTheSocketToTheManager();
    void servesWithTheUnitsCapabilitiesOnly();

private:
    // One client of the helper, run as a user; start() mode keeps it running.
    struct Client
    {
        // Killing the client in the destructor ends it even when a test fails midway, which also
        // closes its connections to the helper.
        ~Client()
        {
            process.kill();
            process.waitForFinished(5000);
        }
        bool has(const QString &text) const { return output.contains(text); }
        // Returns the first whole line that starts with prefix, or an empty string.
        QString lineStartingWith(const QString &prefix) const
        {
            for (const QString &line : output.split(QLatin1Char('\n'))) {
                if (line.startsWith(prefix))
                    return line;
            }
            return QString();
        }
        pid_t pid() const { return pid_t(process.processId()); }

        QProcess process;
        // Everything the client wrote to stdout so far, appended by launch's slot whenever the
        // event loop runs, so has() sees whatever has arrived.
        QString output;
    };

    // wrapper: a command the helper runs under (setpriv with its options).
    bool startHelper(const QStringList &wrapper = {});
    void stopHelper();
    pid_t helperPid() const;
    QStringList sessionDirectories() const;
    void launch(Client *client, As who, const QStringList &arguments);
    // Sends one request line as the user; the lines the helper answered with.
    // attach: the descriptors sent with it (helpertestclient --attach KIND).
    QStringList request(As who, const QByteArray &line, pid_t *clientPid = nullptr,
                        const QString &socketPath = QString(), const QString &attach = QString());
    // extra: more options of the test client (--flood N, ...).
    std::unique_ptr<Client> startSession(As who = As::Member, const std::string &profile = std::string(),
                                         const QStringList &extra = {});
    // Returns the pid from the client's started event, or 0 when there is none.
    static pid_t daemonOf(const Client &client);
    // The session's network in the helper's namespace: links, addresses, routes.
    QString networkState() const;

    // These are built in initTestCase and destroyed in cleanupTestCase.
    std::unique_ptr<TestAccounts> m_accounts;
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<TestNetns> m_netns;
    std::unique_ptr<LabServer> m_lab;
    // The profile an application would send for the lab server; startSession uses it when no
    // profile is given.
    std::string m_labProfile;
    QProcess m_helper;
    // Everything the helper wrote to stderr across all its starts; tests search it for log lines.
    QString m_helperLog;
    QString m_socketPath;
    // Holds sessions/, with one entry per live session, as sessionDirectories reads it.
    QString m_runtimeDirectory;
    // Listening sockets made during tests stay open until cleanupTestCase, so they keep listening
    // after the function that made them returns.
    QList<int> m_listeners;
};

void TestHelper::initTestCase()
{
    // Without root, the whole test case is skipped rather than failed.
    if (::geteuid() != 0)
        QSKIP("the helper's tests make users and run the helper and the VPN lab: they need root");
    QVERIFY2(QFile::exists(helperProgram()), "CORRIVO_HELPER names no helper executable");
    QVERIFY2(QFile::exists(clientProgram()), "CORRIVO_HELPER_TEST_CLIENT names no test client");

    m_accounts = std::make_unique<TestAccounts>();
    QString error;
    // Creating the accounts also depends on the constructor, which has already removed leftovers
    // of killed runs.
    QVERIFY2(m_accounts->create(&error), qPrintable(error));

    // Everyone may pass through the test's directory to reach the helper's socket.
    m_directory = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tst_helper-XXXXXX"));
    QVERIFY(m_directory->isValid());
    // Mode 0755: everyone may read and traverse, but only the owner may write.
    QVERIFY(QFile::setPermissions(m_directory->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                            | QFile::ExeOther));
    m_socketPath = m_directory->filePath(QStringLiteral("helper.sock"));
    m_runtimeDirectory = m_directory->filePath(QStringLiteral("run"));
    // The helper, its daemons and the lab's client side live in a network namespace of
    // the test's own: the machine's routes and resolver stay as they are.
    m_netns = std::make_unique<TestNetns>();
    // The namespace has to exist before startHelper, which wraps the helper's command in it.
    QVERIFY2(m_netns->create(&error), qPrintable(error));
    QVERIFY(startHelper());

    m_lab = std::make_unique<LabServer>();
    // The lab's client side goes into the same namespace as the helper, so the daemons can reach
    // the server.
    m_lab->setClientNamespace(m_netns->name());
    QVERIFY2(m_lab->up(), qPrintable(m_lab->error()));
    // What the application would send: the merged profile through its own filter.
    const ovpn::ProfileMerge merge(m_lab->profilePath().toStdString(), "ovpn", std::string(),
                                   ovpn::ProfileMerge::FOLLOW_FULL, 512, 262144);
    // The merge has to succeed completely; 262144 is also the size limit named in the helper's
    // too-large refusal below.
    QCOMPARE(int(merge.status()), int(ovpn::ProfileMerge::MERGE_SUCCESS));
    // The application's own configuration, so the profile is filtered as the application would
    // filter it; any filter error fails here with its message.
    ovpn::Config config = ovpn::applicationConfig();
    config.content = merge.profile_content();
    const ovpn::DaemonProfile profile(config);
    QVERIFY2(!profile.eval().error, profile.eval().message.c_str());
    m_labProfile = profile.text();
}

void TestHelper::cleanupTestCase()
{
    // Listeners are closed first, then the rest is torn down in the reverse order of initTestCase,
    // with the accounts last because the helper runs with their group and VPN user.
    for (int fd : std::as_const(m_listeners))
        ::close(fd);
    m_listeners.clear();
    stopHelper();
    m_lab.reset();
    m_netns.reset();
    m_directory.reset();
    m_accounts.reset();
}

void TestHelper::cleanup()
{
    // Nothing a test started may outlive it, whatever it failed on.
    if (m_helper.state() == QProcess::Running) {
        // Every daemon under the helper is killed, so the next test starts with none.
        for (pid_t daemon : VpnProcesses::openvpnChildren(helperPid()))
            ::kill(daemon, SIGKILL);
    }
}

bool TestHelper::startHelper(const QStringList &wrapper)
{
    // The old slot is dropped first; otherwise each restart would stack one more slot on the same
    // process.
    m_helper.disconnect(this);
    connect(&m_helper, &QProcess::readyReadStandardError, this,
            [this] { m_helperLog += QString::fromUtf8(m_helper.readAllStandardError()); });
    const QStringList arguments{QStringLiteral("--socket"), m_socketPath, QStringLiteral("--group"),
                                m_accounts->group, QStringLiteral("--runtime-dir"), m_runtimeDirectory,
                                QStringLiteral("--vpn-user"), m_accounts->vpnUser};
    // With a wrapper, its words come first and the helper follows after --; for example, setpriv
    // --no-new-privs -- <helper> --socket ... Either form runs inside the namespace.
    const QPair<QString, QStringList> command = wrapper.isEmpty()
        ? m_netns->wrap(helperProgram(), arguments)
        : m_netns->wrap(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral("--"), helperProgram()} + arguments);
    m_helper.start(command.first, command.second);
    // The count is taken before starting, because the log keeps earlier runs' lines; readiness
    // means a new "listening on" line beyond this count.
    const qsizetype started = m_helperLog.count(QStringLiteral("listening on"));
    return m_helper.waitForStarted(10000) && QTest::qWaitFor([this, started] {
               return m_helperLog.count(QStringLiteral("listening on")) > started;
           }, 10000);
}

void TestHelper::stopHelper()
{
    if (m_helper.state() == QProcess::NotRunning)
        return;
    // SIGTERM comes first so the helper can end its daemons and remove its files; SIGKILL follows
    // only after 10 s.
    m_helper.terminate();
    if (!m_helper.waitForFinished(10000)) {
        m_helper.kill();
        m_helper.waitForFinished(5000);
    }
}

pid_t TestHelper::helperPid() const
{
    return pid_t(m_helper.processId());
}

QStringList TestHelper::sessionDirectories() const
{
    // Lists the entries under <runtime>/sessions; the list is empty when there are none or the
    // directory is missing.
    return QDir(m_runtimeDirectory + QStringLiteral("/sessions")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

void TestHelper::launch(Client *client, As who, const QStringList &arguments)
{
    const QString setpriv = QStringLiteral("setpriv");
    // setpriv's --reuid and --regid set the real and effective ids; the group option added after
    // them decides the supplementary groups.
    const auto user = [](uid_t uid, gid_t gid) {
        return QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid)};
    };
    QStringList command;
    switch (who) {
    // Root runs the client directly, without setpriv.
    case As::Root:
        break;
    case As::Member:
        // --init-groups takes the supplementary groups from the database, so Member holds the test
        // group although its gid is nogroup.
        command = user(m_accounts->memberUid, m_accounts->nogroupGid) << QStringLiteral("--init-groups");
        break;
    case As::PrimaryMember:
        // PrimaryMember gets the test group as its gid itself.
        command = user(m_accounts->primaryMemberUid, m_accounts->groupGid) << QStringLiteral("--init-groups");
        break;
    case As::Outsider:
        command = user(m_accounts->outsiderUid, m_accounts->nogroupGid) << QStringLiteral("--init-groups");
        break;
    case As::OutsiderHoldingTheGroup:
        // The outsider holds the test group only in its process, not in the database.
        command = user(m_accounts->outsiderUid, m_accounts->nogroupGid)
            << QStringLiteral("--groups=%1").arg(m_accounts->groupGid);
        break;
    case As::MemberWithoutGroups:
        // --clear-groups leaves the member's process with no supplementary group, although the
        // database lists one.
        command = user(m_accounts->memberUid, m_accounts->nogroupGid) << QStringLiteral("--clear-groups");
        break;
    }
    // Stdout is appended whenever the event loop runs, as it does inside QTRY macros, so output
    // fills up during a session.
    QObject::connect(&client->process, &QProcess::readyReadStandardOutput, this,
                     [client] { client->output += QString::fromUtf8(client->process.readAllStandardOutput()); });
    // Stderr goes straight to the test's own stderr; only stdout is captured.
    client->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (command.isEmpty())
        client->process.start(clientProgram(), arguments);
    else
        client->process.start(setpriv, command << QStringLiteral("--") << clientProgram() << arguments);
}

QStringList TestHelper::request(As who, const QByteArray &line, pid_t *clientPid, const QString &socketPath,
                                const QString &attach)
{
    // The Client lives on the stack, so its destructor kills the process on every return path.
    Client client;
    // The helper's own socket is the default; socketPath lets a test talk to another listener.
    QStringList arguments{socketPath.isEmpty() ? m_socketPath : socketPath};
    if (!attach.isEmpty())
        arguments << QStringLiteral("--attach") << attach;
    launch(&client, who, arguments);
    if (!client.process.waitForStarted(10000))
        return {};
    if (clientPid)
        *clientPid = client.pid();
    // The client gets one line and then EOF on stdin.
    client.process.write(line + '\n');
    client.process.closeWriteChannel();
    // An empty list stands for a client that did not start, or did not end, in time.
    if (!hasFinished(client.process, 20000))
        return {};
    // This reads what arrived after the last slot ran; SkipEmptyParts drops the empty piece after
    // the final newline.
    client.output += QString::fromUtf8(client.process.readAllStandardOutput());
    return client.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

pid_t TestHelper::daemonOf(const Client &client)
{
    // The client prefixes the helper's lines with "helper ", which is 7 characters, so mid(7)
    // leaves the JSON; without a started line the pid is 0.
    const QString line = client.lineStartingWith(QStringLiteral("helper {\"event\":\"started\""));
    return pid_t(QJsonDocument::fromJson(line.mid(7).toUtf8()).object().value(QStringLiteral("pid")).toInt());
}

QString TestHelper::networkState() const
{
    // Links, addresses and routes of the test's namespace in one text; tests check it for
    // addresses or routes that should be gone.
    return m_netns->ip({QStringLiteral("-o"), QStringLiteral("link")}) + m_netns->ip({QStringLiteral("-o"), QStringLiteral("address")})
        + m_netns->ip({QStringLiteral("route")});
}

std::unique_ptr<TestHelper::Client> TestHelper::startSession(As who, const std::string &profile,
                                                          const QStringList &extra)
{
    auto client = std::make_unique<Client>();
    // --start keeps the client running; extra options follow it.
    launch(client.get(), who, QStringList{m_socketPath, QStringLiteral("--start")} + extra);
    // An empty profile means the lab's own; the credentials always come from the lab.
    const QJsonObject input{{QStringLiteral("profile"), QString::fromStdString(profile.empty() ? m_labProfile : profile)},
                            {QStringLiteral("username"), m_lab->username()},
                            {QStringLiteral("password"), m_lab->password()}};
    // Stdin stays open, so later writes such as "signal SIGTERM" still reach the client.
    client->process.write(QJsonDocument(input).toJson(QJsonDocument::Compact) + '\n');
    return client;
}

void TestHelper::checkFollowsTheGroupDatabase_data()
{
    QTest::addColumn<As>("who");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("root") << As::Root << true;
    QTest::newRow("member") << As::Member << true;
    QTest::newRow("member by primary group") << As::PrimaryMember << true;
    // This row and the last one are where the process's groups and the database disagree; in both,
    // the answer has to follow the database.
    QTest::newRow("member whose process dropped the group") << As::MemberWithoutGroups << true;
    QTest::newRow("outsider") << As::Outsider << false;
    QTest::newRow("outsider whose process holds the group") << As::OutsiderHoldingTheGroup << false;
}

void TestHelper::checkFollowsTheGroupDatabase()
{
    QFETCH(As, who);
    QFETCH(bool, accepted);
    pid_t pid = 0;
    // pid receives the client's process id, which the helper's log line has to name.
    const QStringList events = request(who, R"({"version":2,"action":"check"})", &pid);
    QCOMPARE(events.size(), 1);
    if (accepted) {
        QCOMPARE(events[0], QString::fromLatin1(Accepted));
    } else {
        // Only the outsider rows are refused, so the reason always names the outsider.
        const QString name = m_accounts->outsider;
        const QString reason = QStringLiteral("user %1 (uid %2) is not in the group %3; ask an administrator to "
                                              "add you: sudo usermod -aG %3 %1")
                                   .arg(name, QString::number(m_accounts->outsiderUid), m_accounts->group);
        QCOMPARE(events[0], refusal(reason));
    }
    // One line per request in the helper's log, naming the peer's user and process.
    QTRY_VERIFY(m_helperLog.contains(QStringLiteral(" pid %1 check: %2").arg(pid).arg(accepted ? QStringLiteral("accepted") : QStringLiteral("refused"))));
}

void TestHelper::badRequestsAreRefused_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");

    // Builds a version 2 start request carrying the given profile, compact so that it stays on one
    // line.
    const auto start = [](const std::string &profile) {
        return QJsonDocument(QJsonObject{{QStringLiteral("version"), 2},
                                         {QStringLiteral("action"), QStringLiteral("start")},
                                         {QStringLiteral("profile"), QString::fromStdString(profile)}})
            .toJson(QJsonDocument::Compact);
    };
    // Hostile profiles, sent straight to the socket: the helper's own filter stops them.
    for (const char *hostile : {"up /bin/sh\n", "\"up\"'/x'\n", "plugin /tmp/x.so\n", "tls-verify /bin/sh\n",
                                "management 0.0.0.0 7505\n", "config /etc/shadow\n"}) {
        // Each hostile line is added to a profile the filter passes, so the refusal is due to that
        // line alone; the expected reason is whatever the same filter says.
        const std::string profile = std::string(PlainProfile) + hostile;
        const QString reason = filterMessage(profile);
        // An empty reason would mean the filter passed the profile, which would make the row
        // meaningless.
        QVERIFY2(!reason.isEmpty(), hostile);
        // The row is named after the directive, with its newline trimmed.
        QTest::newRow(QByteArray(hostile).trimmed().constData()) << start(profile) << reason;
    }
    // The empty profile's reason also comes from the filter rather than being written out here.
    QTest::newRow("empty profile") << start("") << filterMessage("");
    // PlainProfile followed by 262144 '#' characters is over the limit by PlainProfile's length;
    // the reason states the full size.
    const std::string large = std::string(PlainProfile) + std::string(262144, '#');
    QTest::newRow("profile too large")
        << start(large)
        << QStringLiteral("the profile is too large (%1 bytes; at most 262144)").arg(large.size());
    QTest::newRow("not JSON") << QByteArray("start please")
                              << QStringLiteral("the request is not valid JSON: illegal value");
    QTest::newRow("not an object") << QByteArray("[1]") << QStringLiteral("the request is not a JSON object");
    const QString version = QStringLiteral("unsupported protocol version (this helper speaks version 2)");
    // A version of 1 and a missing version get the same refusal.
    QTest::newRow("first version") << QByteArray(R"({"version":1,"action":"check"})") << version;
    QTest::newRow("no version") << QByteArray(R"({"action":"check"})") << version;
    QTest::newRow("unknown action") << QByteArray(R"({"version":2,"action":"exec"})")
                                    << QStringLiteral("unknown action (expected \"check\" or \"start\")");
    QTest::newRow("unknown member")
        << QByteArray(R"({"version":2,"action":"start","profile":"","openvpn":"/bin/sh"})")
        << QStringLiteral("unknown member \"openvpn\" in the request");
    // The first version's path of a socket for the helper to connect to is no member now.
    QTest::newRow("management path")
        << QByteArray(R"({"version":2,"action":"start","profile":"","management":"/run/user/1/m"})")
        << QStringLiteral("unknown member \"management\" in the request");
    // A member name of 5000 characters is cut to 64 in the reason, followed by three dots.
    QTest::newRow("long member name")
        << QByteArray(R"({"version":2,"action":"check",")") + QByteArray(5000, 'm') + R"(":1})"
        << QStringLiteral("unknown member \"%1...\" in the request").arg(QString(64, QLatin1Char('m')));
    // profile belongs to start, so a check request that carries it is refused as unknown.
    QTest::newRow("member of another action") << QByteArray(R"({"version":2,"action":"check","profile":"x"})")
                                              << QStringLiteral("unknown member \"profile\" in the request");
    QTest::newRow("profile not a string") << QByteArray(R"({"version":2,"action":"start","profile":1})")
                                          << QStringLiteral("a start request needs \"profile\" as a string");
    // One byte over 1 MiB, with no newline, is refused on its length alone.
    QTest::newRow("line too long") << QByteArray(1024 * 1024 + 1, 'x') << QStringLiteral("request too long");
}

void TestHelper::badRequestsAreRefused()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);
    // With a good management channel: the request itself is what is wrong.
    QCOMPARE(request(As::Member, line, nullptr, QString(), QStringLiteral("pair")), QStringList{refusal(reason)});
    // A refused request must leave no daemon and no session directory behind.
    QVERIFY(VpnProcesses::openvpnChildren(helperPid()).isEmpty());
    QCOMPARE(sessionDirectories(), QStringList());
    // The log names the refusal, never the profile.
    QTRY_VERIFY(m_helperLog.contains(QStringLiteral("refused: ") + reason));
    // "not a certificate" is PlainProfile's CA text, so finding it would mean profile content
    // reached the log.
    QVERIFY(!m_helperLog.contains(QStringLiteral("not a certificate")));
}

void TestHelper::logLinesStayLines()
{
    // A client's text in a refusal cannot start a line of its own in the log.
    const QString name = QStringLiteral("x\ncorrivo2-helper: uid 0 pid 1 start: started openvpn pid 1");
    // The member name holds a newline followed by text shaped like one of the helper's own log
    // lines.
    const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("version"), 2},
                                                      {QStringLiteral("action"), QStringLiteral("check")},
                                                      {name, 1}})
                                .toJson(QJsonDocument::Compact);
    pid_t pid = 0;
    // The refusal sent back to the client keeps the name whole, JSON-escaped, newline included.
    QCOMPARE(request(As::Member, line, &pid),
             QStringList{refusal(QStringLiteral("unknown member \"%1\" in the request").arg(name))});
    // In the log the newline appears as \x0a, so the forged text stays on the refused request's
    // own line.
    QTRY_VERIFY(m_helperLog.contains(QStringLiteral("pid %1 check: refused: unknown member \"x\\x0acorrivo2-helper: uid 0 pid 1 start").arg(pid)));
    // No real line break anywhere in the log is followed by the forged text.
    QVERIFY(!m_helperLog.contains(QStringLiteral("\ncorrivo2-helper: uid 0 pid 1 ")));
}

void TestHelper::firstVersionStartIsRefusedAndNothingConnects()
{
    // A socket of the member's own, listening in a directory of the member's own: the
    // first version's start would have had the helper connect there. Now the version
    // is refused and the helper connects to nothing by name.
    const QString directory = m_directory->filePath(QStringLiteral("v1"));
    // Mode 0700 and owned by the member, like a private per-user directory.
    QVERIFY(makeDirectory(directory, m_accounts->memberUid, 0700));
    const QString path = directory + QStringLiteral("/management");
    const int listener = makeSocket(path, m_accounts->memberUid, true);
    QVERIFY(listener > 0);
    // The listener is kept open until cleanupTestCase.
    m_listeners << listener;
    const QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("version"), 1},
                                                      {QStringLiteral("action"), QStringLiteral("start")},
                                                      {QStringLiteral("profile"), QString::fromLatin1(PlainProfile)},
                                                      {QStringLiteral("management"), path}})
                                .toJson(QJsonDocument::Compact);
    QCOMPARE(request(As::Member, line),
             QStringList{refusal(QStringLiteral("unsupported protocol version (this helper speaks version 2)"))});
    // A non-blocking accept fails with EAGAIN when nothing is queued, which shows that the helper
    // never connected.
    QVERIFY(::fcntl(listener, F_SETFL, O_NONBLOCK) == 0);
    QCOMPARE(::accept(listener, nullptr, nullptr), -1);
    QVERIFY(errno == EAGAIN || errno == EWOULDBLOCK);
    QVERIFY(VpnProcesses::openvpnChildren(helperPid()).isEmpty());
    QCOMPARE(sessionDirectories(), QStringList());
}

void TestHelper::startDescriptorsAreChecked_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("attach");
    QTest::addColumn<QString>("reason");

    const QByteArray start = QJsonDocument(QJsonObject{{QStringLiteral("version"), 2},
                                                       {QStringLiteral("action"), QStringLiteral("start")},
                                                       {QStringLiteral("profile"), QString::fromLatin1(PlainProfile)}})
                                 .toJson(QJsonDocument::Compact);
    // The reason given for a descriptor of the wrong kind, naming what the helper found.
    const auto wrongKind = [](const char *what) {
        return QStringLiteral("the descriptor sent with the start request is %1; it must be one end of a unix "
                              "stream socketpair")
            .arg(QLatin1String(what));
    };
    // The attach column is the client's --attach kind; an empty one sends no descriptor.
    QTest::newRow("no descriptor")
        << start << QString()
        << QStringLiteral("the start request came without a descriptor; it takes one end of a unix stream socketpair "
                          "for the management channel");
    QTest::newRow("two descriptors") << start << QStringLiteral("two")
                                     << QStringLiteral("the start request came with more than one descriptor; it "
                                                       "takes exactly one");
    QTest::newRow("pipe") << start << QStringLiteral("pipe") << wrongKind("a pipe");
    QTest::newRow("listening socket") << start << QStringLiteral("listening") << wrongKind("a listening socket");
    QTest::newRow("datagram socket") << start << QStringLiteral("datagram") << wrongKind("not a stream socket");

    // A connection of the member's own to a socket root serves: what the relay wrote
    // into it would reach root's service from the helper.
    const QString served = m_directory->filePath(QStringLiteral("served"));
    // Made here, by the root test process, and kept listening in m_listeners, so the other end of
    // a connection to it is root's whatever user owns the file.
    const int listener = makeSocket(served, m_accounts->memberUid, true);
    QVERIFY(listener > 0);
    m_listeners << listener;
    QTest::newRow("connection to root's socket")
        << start << QStringLiteral("connected:") + served
        << QStringLiteral("the management socket's other end belongs to uid 0, not to uid %1")
               .arg(m_accounts->memberUid);

    // Even a valid pair is refused with check, which takes no descriptor.
    QTest::newRow("check with a descriptor") << QByteArray(R"({"version":2,"action":"check"})")
                                             << QStringLiteral("pair")
                                             << QStringLiteral("a check request takes no descriptor");
}

void TestHelper::startDescriptorsAreChecked()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, attach);
    QFETCH(QString, reason);
    // Comparing the helper's /proc fd entries before and after the request shows whether it closed
    // what it was sent.
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(helperPid()));
    const auto openDescriptors = [&descriptors] {
        // QDir::System is needed because these entries are symlinks, many to socket or pipe
        // targets that are not files, which QDir otherwise leaves out.
        return descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    };
    const qsizetype before = openDescriptors();
    QCOMPARE(request(As::Member, line, nullptr, QString(), attach), QStringList{refusal(reason)});
    QVERIFY(VpnProcesses::openvpnChildren(helperPid()).isEmpty());
    QCOMPARE(sessionDirectories(), QStringList());
    QTRY_VERIFY(m_helperLog.contains(QStringLiteral("refused: ") + reason));
    // The helper keeps none of what it was sent.
    QTRY_COMPARE(openDescriptors(), before);
}

void TestHelper::silentAndSurplusConnectionsAreDropped()
{
    // A user holds at most 8 connections; a connection without a request is dropped
    // after 10 s.
    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<std::unique_ptr<Client>> silent;
    // Eight clients of the same user that connect and never send a request.
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<Client>());
        launch(silent.back().get(), As::Member, {m_socketPath});
        // Stdin is closed with no line written.
        silent.back()->process.closeWriteChannel();
    }
    // Connected before the ninth: the helper accepts connections in the order they came.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(silent.begin(), silent.end(),
                                         [](const std::unique_ptr<Client> &client) {
                                             // Every one of the eight must report "connected"
                                             // within 10 s before the ninth connection is tried.
                                             return client->has(QStringLiteral("connected\n"));
                                         }),
                             10000);
    // The ninth connection by the same uid is refused at once with the limit.
    const QString limit = QStringLiteral("uid %1 has 8 connections to the helper already").arg(m_accounts->memberUid);
    QCOMPARE(request(As::Member, R"({"version":2,"action":"check"})"), QStringList{refusal(limit)});

    for (const std::unique_ptr<Client> &client : silent) {
        // 15 s leaves room for the helper's 10 s limit on silent connections.
        QVERIFY(hasFinished(client->process, 15000));
        client->output += QString::fromUtf8(client->process.readAllStandardOutput());
        // Each silent client saw its connection, then the timeout refusal, and nothing else.
        QCOMPARE(client->output, QStringLiteral("connected\n") + refusal(QStringLiteral("no request within 10 s"))
                                     + QLatin1Char('\n'));
    }
    // At least 9.5 s have passed since the first connection, so the drops came from the timeout
    // and not from something earlier.
    QVERIFY(elapsed.elapsed() >= 9500);
    // With the eight connections gone, the member is served again.
    QCOMPARE(request(As::Member, R"({"version":2,"action":"check"})"), QStringList{QString::fromLatin1(Accepted)});
}

void TestHelper::relaysTheDaemonsManagementChannel()
{
    // The member's client gets the daemon's management channel through the helper, and
    // drives the connection over it as the application would.
    const std::unique_ptr<Client> client = startSession();
    // The started event carries the daemon's pid.
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper {\"event\":\"started\"")), 15000);
    const QJsonObject started = QJsonDocument::fromJson(
        client->lineStartingWith(QStringLiteral("helper {\"event\":\"started\"")).mid(7).toUtf8()).object();
    const pid_t daemon = pid_t(started.value(QStringLiteral("pid")).toInt());
    // Exactly one daemon runs under the helper, and it is the one the event named.
    QCOMPARE(VpnProcesses::openvpnChildren(helperPid()), QList<pid_t>{daemon});

    // CONNECTED,SUCCESS has to arrive over the relayed management channel within 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(client->output.contains(QRegularExpression(QStringLiteral(
                                 "\nmanagement >STATE:\\d+,CONNECTED,SUCCESS,"))),
                             30000);
    QVERIFY(client->has(QStringLiteral("management >INFO:OpenVPN Management Interface")));
    QVERIFY(client->has(QStringLiteral("helper {\"event\":\"output\",\"text\":\"")));

    // Only the fixed command line, the profile in the session's directory and gone once
    // the daemon has read it.
    const QStringList command = commandLineOf(daemon);
    // The profile path is the argument after --config; value() gives an empty string if there is
    // none.
    const QString profilePath = command.value(command.indexOf(QStringLiteral("--config")) + 1);
    const QString sessionDirectory = QFileInfo(profilePath).path();
    // The profile lies in a session directory directly under <runtime>/sessions.
    QCOMPARE(QFileInfo(sessionDirectory).path(), m_runtimeDirectory + QStringLiteral("/sessions"));
    QStringList expected{QStringLiteral("/usr/sbin/openvpn")};
    const QString socketPath = sessionDirectory + QStringLiteral("/management");
    // The expected command is the daemon's path, then the arguments the shared options code builds
    // for this profile and socket, then the device and hook options below, in exactly this order.
    for (const std::string &argument : ovpn::daemonArguments(profilePath.toStdString(), socketPath.toStdString(),
                                                             ovpn::configOptions(ovpn::applicationConfig())))
        expected << QString::fromStdString(argument);
    // The session's own device and the helper's hook; the daemon configures nothing.
    const QString device = command.value(command.indexOf(QStringLiteral("--dev")) + 1);
    // Device names are c2v followed by digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^c2v\\d+$")).match(device).hasMatch(), qPrintable(device));
    // The hook is the helper's sibling executable, given the session's hook path.
    const QString hook = QFileInfo(helperProgram()).absolutePath() + QStringLiteral("/corrivo2-hook ")
        + sessionDirectory + QStringLiteral("/hook");
    expected << QStringLiteral("--dev") << device << QStringLiteral("--dev-type") << QStringLiteral("tun")
             << QStringLiteral("--ifconfig-noexec") << QStringLiteral("--route-noexec")
             << QStringLiteral("--script-security") << QStringLiteral("2") << QStringLiteral("--up") << hook
             << QStringLiteral("--route-up") << hook;
    // The whole command is compared, so any extra or reordered argument fails the test.
    QCOMPARE(command, expected);
    QVERIFY(!QFile::exists(profilePath));
    // Root's, and the daemon's group may pass through (not list, not write).
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(sessionDirectory).constData(), &status), 0);
    // Mode 0710: the owner has everything, the group may only traverse, and others get nothing.
    QCOMPARE(status.st_mode & 07777, mode_t(0710));
    QCOMPARE(status.st_uid, uid_t(0));
    // The group is the VPN user's own primary group.
    QCOMPARE(status.st_gid, gid_t(::getpwnam(m_accounts->vpnUser.toUtf8().constData())->pw_gid));
    QVERIFY(!m_helperLog.contains(QStringLiteral("BEGIN CERTIFICATE")));

    // Ended over the relayed channel: the daemon's end closes the client's connection.
    client->process.write("signal SIGTERM\n");
    // Exit code 0 and no crash after the relayed SIGTERM.
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper {\"event\":\"exited\",\"code\":0,\"crashed\":false}")),
                             15000);
    QVERIFY(hasFinished(client->process, 10000));
    QCOMPARE(client->process.exitCode(), 0);
    QVERIFY(client->has(QStringLiteral("management >STATE:")) && client->has(QStringLiteral(",EXITING,")));
    QVERIFY(!VpnProcesses::isAlive(daemon));
    // The session directory has been removed as well.
    QCOMPARE(sessionDirectories(), QStringList());
}

void TestHelper::killedClientEndsItsDaemon()
{
    std::unique_ptr<Client> client = startSession();
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const QList<pid_t> daemons = VpnProcesses::openvpnChildren(helperPid());
    QCOMPARE(daemons.size(), 1);
    // The daemon's tun device is looked up before the kill, so its removal can be checked
    // afterwards.
    const QStringList tunnels = VpnProcesses::tunInterfaces(daemons.first());
    QCOMPARE(tunnels.size(), 1);

    const pid_t clientPid = client->pid();
    // SIGKILL lets the client send nothing more; the helper sees only its connections close.
    QCOMPARE(::kill(clientPid, SIGKILL), 0);
    QVERIFY(hasFinished(client->process, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(!VpnProcesses::isAlive(daemons.first()), 8000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_netns->interfaceExists(tunnels.first()), 5000);
    // The session directory goes last, after the daemon and the device.
    QTRY_COMPARE(sessionDirectories(), QStringList());
    // Whichever of the client's two connections the helper saw close first.
    QVERIFY(m_helperLog.contains(QRegularExpression(
        QStringLiteral("pid %1 start: the client closed its (connection to the helper|management socket)"
                       "|pid %1 start: the management channel was closed")
            .arg(clientPid))));
}

void TestHelper::clientThatStopsReadingEndsItsSession()
{
    // The member asks the daemon for far more than it reads: the helper keeps reading
    // the daemon, holds a bounded backlog for the client, and ends the session.
    const std::unique_ptr<Client> client = startSession(As::Member, std::string(), {QStringLiteral("--flood"), QStringLiteral("20000")});
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("management flooded")), 15000);
    const pid_t clientPid = client->pid();
    QElapsedTimer elapsed;
    elapsed.start();
    const QList<pid_t> daemons = VpnProcesses::openvpnChildren(helperPid());
    QCOMPARE(daemons.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper {\"event\":\"exited\"")), 15000);
    // The duration is only logged, not bounded.
    qInfo("the session ended %lld ms after the client stopped reading", elapsed.elapsed());
    QVERIFY(hasFinished(client->process, 10000));
    QVERIFY(!VpnProcesses::isAlive(daemons.first()));
    QTRY_COMPARE(sessionDirectories(), QStringList());
    // The failure message shows only this client's log lines, found by its pid.
    QVERIFY2(m_helperLog.contains(QRegularExpression(QStringLiteral(
                 "pid %1 start: the client did not read its management channel \\(more than [^)]*\\); ending openvpn")
                                                         .arg(clientPid))),
             qPrintable(m_helperLog.split(QLatin1Char('\n')).filter(QStringLiteral("pid %1 ").arg(clientPid)).join(QLatin1Char('\n'))));
}

namespace {

// A field of /proc/<pid>/status ("Uid", "CapEff", ...), its value.
QString statusField(pid_t pid, const char *field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The colon stops a field from matching a longer name that starts with the same letters.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        // simplified() turns the tabs between values into single spaces; for example,
        // "Uid:\t999\t999\t999\t999" gives "999 999 999 999", and an empty field gives an empty
        // string.
        if (line.startsWith(prefix))
            return QString::fromLatin1(line.mid(prefix.size()).simplified());
    }
    return QString();
}

enum class Ending { Stop, ClientKilled, DaemonKilled };

} // namespace

Q_DECLARE_METATYPE(Ending)

void TestHelper::daemonRunsUnprivilegedAndTheHelperAppliesItsNetwork_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::newRow("stopped over the management channel") << Ending::Stop;
    QTest::newRow("client killed") << Ending::ClientKilled;
    QTest::newRow("daemon killed") << Ending::DaemonKilled;
}

void TestHelper::daemonRunsUnprivilegedAndTheHelperAppliesItsNetwork()
{
    QFETCH(Ending, ending);
    std::unique_ptr<Client> client = startSession();
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const pid_t daemon = daemonOf(*client);
    QVERIFY(daemon > 0);

    // The daemon: the daemon's user, no capability at all, none to be gained.
    const QString uid = QString::number(m_accounts->vpnUid);
    // All four Uid values (real, effective, saved and filesystem) are the VPN user's.
    QCOMPARE(statusField(daemon, "Uid"), QStringList({uid, uid, uid, uid}).join(QLatin1Char(' ')));
    // Every capability set, including the bounding and ambient ones, is all zeros.
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        QCOMPARE(statusField(daemon, set), QStringLiteral("0000000000000000"));
    QCOMPARE(statusField(daemon, "NoNewPrivs"), QStringLiteral("1"));
    // An empty Groups field means no supplementary groups.
    QCOMPARE(statusField(daemon, "Groups"), QString());

    // It opened the device the helper made, and the helper gave that device the
    // tunnel's address and the pushed route, and reported that DNS could not be applied
    // (the namespace has no resolver to apply it to).
    const QStringList tunnels = VpnProcesses::tunInterfaces(daemon);
    QCOMPARE(tunnels.size(), 1);
    const QString device = tunnels.first();
    // The only c2v device in the namespace is the daemon's.
    QCOMPARE(m_netns->interfaces(QStringLiteral("c2v")), QStringList{device});
    const QString vpnNet = m_lab->value(QStringLiteral("LAB_VPN_NET")).section(QLatin1Char('.'), 0, 2);
    const QString addresses = m_netns->ip({QStringLiteral("-o"), QStringLiteral("address"), QStringLiteral("show"),
                                           QStringLiteral("dev"), device});
    // The tunnel's address is some host in that /24.
    QVERIFY2(addresses.contains(QRegularExpression(QStringLiteral("inet %1\\.\\d+/24 ").arg(QRegularExpression::escape(vpnNet)))),
             qPrintable(addresses));
    QVERIFY(m_netns->ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), device})
                .contains(QStringLiteral("mtu 1500 ")));
    const QString deviceNet = m_lab->value(QStringLiteral("LAB_DEVICE_NET"));
    // The pushed route to the lab's device network goes through the tunnel device.
    QVERIFY2(m_netns->ip({QStringLiteral("route"), QStringLiteral("show"), deviceNet})
                 .contains(QStringLiteral("dev ") + device),
             qPrintable(networkState()));
    QVERIFY(client->has(QStringLiteral("helper {\"event\":\"dns\",\"applied\":false,"
                                       "\"reason\":\"neither systemd-resolved nor resolvconf is available\"}")));
    // And traffic flows for the tunnel's owner: the server's device network answers
    // through the tunnel. Another local user's packets go nowhere (the packet filter).
    const auto pingAs = [this](uid_t uid) {
        // Pings from inside the namespace as uid, with nogroup as gid and no supplementary groups.
        // The exit code is 0 for a reply and 1 for none; -1 means the run hung or crashed.
        QProcess ping;
        ping.start(QStringLiteral("ip"),
                   {QStringLiteral("netns"), QStringLiteral("exec"), m_netns->name(), QStringLiteral("setpriv"),
                    QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(m_accounts->nogroupGid),
                    QStringLiteral("--clear-groups"), QStringLiteral("ping"), QStringLiteral("-c1"),
                    QStringLiteral("-W5"), m_lab->value(QStringLiteral("LAB_DEVICE_GATEWAY"))});
        if (!ping.waitForFinished(10000)) {
            ping.kill();
            ping.waitForFinished();
            return -1;
        }
        return ping.exitStatus() == QProcess::NormalExit ? ping.exitCode() : -1;
    };
    // The tunnel's owner is answered, while another user's packet gets no reply.
    QCOMPARE(pingAs(m_accounts->memberUid), 0);
    QCOMPARE(pingAs(m_accounts->outsiderUid), 1);

    // There are three ways to end the session, and each must leave no daemon, device, session
    // directory, route or address behind.
    switch (ending) {
    case Ending::Stop:
        client->process.write("signal SIGTERM\n");
        break;
    case Ending::ClientKilled:
        QCOMPARE(::kill(client->pid(), SIGKILL), 0);
        break;
    case Ending::DaemonKilled:
        QCOMPARE(::kill(daemon, SIGKILL), 0);
        break;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!VpnProcesses::isAlive(daemon), 8000);
    QTRY_VERIFY_WITH_TIMEOUT(m_netns->interfaces(QStringLiteral("c2v")).isEmpty(), 5000);
    QTRY_COMPARE(sessionDirectories(), QStringList());
    // The address part of the device network, before the slash, must appear nowhere in links,
    // addresses or routes.
    QVERIFY2(!networkState().contains(deviceNet.section(QLatin1Char('/'), 0, 0)), qPrintable(networkState()));
    // Nor may any address of the tunnel's /24 remain.
    QVERIFY(!networkState().contains(vpnNet + QLatin1Char('.')));
    QVERIFY(hasFinished(client->process, 10000));
}

void TestHelper::routeThroughAHostOutsideTheTunnelIsRefused()
{
    // A profile that sends a network to a host on the machine's own link (here the lab
    // server's address there) instead of into the tunnel: the traffic would leave the
    // machine unencrypted for whoever that host is.
    const QString lanHost = m_lab->value(QStringLiteral("LAB_SERVER_ADDR"));
    // Adds a route whose gateway is the lab server's own link address.
    const std::string profile = m_labProfile + "route 10.99.0.0 255.255.0.0 " + lanHost.toStdString() + "\n";
    // The profile filter passes this route, so the refusal has to come from the helper's check of
    // the tunnel's network settings.
    QCOMPARE(filterMessage(profile), QString());
    std::unique_ptr<Client> client = startSession(As::Member, profile);
    const QString vpnGateway = m_lab->value(QStringLiteral("LAB_VPN_SERVER_ADDR"));
    const QString reason = QStringLiteral("the route to 10.99.0.0/16 via %1 is refused: routes go through the "
                                          "tunnel's gateway %2 only")
                               .arg(lanHost, vpnGateway);
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper {\"event\":\"exited\"")), 30000);
    // The refusal reaches the client as an output event; the failure message shows the end of the
    // client's output.
    QVERIFY2(client->has(QStringLiteral("helper {\"event\":\"output\",\"text\":\"corrivo2-helper: the tunnel's network "
                                        "settings were refused: ")
                         + reason + QStringLiteral("\"}")),
             qPrintable(client->output.right(3000)));
    QVERIFY(hasFinished(client->process, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_netns->interfaces(QStringLiteral("c2v")).isEmpty(), 5000);
    // Nothing of 10.99 may have been applied.
    QVERIFY2(!networkState().contains(QStringLiteral("10.99.")), qPrintable(networkState()));
    QTRY_COMPARE(sessionDirectories(), QStringList());
}

void TestHelper::overlapWithAnotherUsersTunnelIsRefused()
{
    // Two users, one lab: the second tunnel's subnet is the first one's. Traffic one
    // user sends to that subnet must not end up in the other's tunnel.
    std::unique_ptr<Client> first = startSession(As::Member);
    QTRY_VERIFY_WITH_TIMEOUT(first->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const QStringList devices = m_netns->interfaces(QStringLiteral("c2v"));
    QCOMPARE(devices.size(), 1);

    // The same lab profile, used by a second user, brings the same subnet.
    std::unique_ptr<Client> second = startSession(As::PrimaryMember);
    QTRY_VERIFY_WITH_TIMEOUT(second->has(QStringLiteral("helper {\"event\":\"exited\"")), 30000);
    const QString vpnNet = m_lab->value(QStringLiteral("LAB_VPN_NET"));
    // The refusal names the subnet twice: once as the new tunnel's and once as the one it
    // overlaps.
    QVERIFY2(second->has(QStringLiteral("corrivo2-helper: the tunnel's network settings were refused: %1 overlaps %1 "
                                        "of another user's tunnel")
                             .arg(vpnNet)),
             qPrintable(second->output.right(3000)));
    QVERIFY(hasFinished(second->process, 10000));
    // The device list is back to the first user's single device.
    QTRY_COMPARE(m_netns->interfaces(QStringLiteral("c2v")), devices);

    // The first user's tunnel is untouched and still carries its route.
    QVERIFY(first->process.state() == QProcess::Running);
    QVERIFY(m_netns->ip({QStringLiteral("route"), QStringLiteral("show"), m_lab->value(QStringLiteral("LAB_DEVICE_NET"))})
                .contains(QStringLiteral("dev ") + devices.first()));
    // The first session is then ended over its own channel and has to clean up fully.
    first->process.write("signal SIGTERM\n");
    QVERIFY(hasFinished(first->process, 15000));
    QTRY_VERIFY_WITH_TIMEOUT(m_netns->interfaces(QStringLiteral("c2v")).isEmpty(), 5000);
    QTRY_COMPARE(sessionDirectories(), QStringList());
}

void TestHelper::profilesRedirectTakesTheHalvesOfTheAddressSpace()
{
    // The profile's own redirect-gateway (openvpn 2.6.14 does not tell the hook): all
    // traffic goes through the tunnel, by two routes that leave the machine's default
    // route alone.
    const std::string profile = m_labProfile + "redirect-gateway def1\n";
    QCOMPARE(filterMessage(profile), QString());
    std::unique_ptr<Client> client = startSession(As::Member, profile);
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const QStringList devices = m_netns->interfaces(QStringLiteral("c2v"));
    QCOMPARE(devices.size(), 1);
    // The two /1 routes together cover every IPv4 address and, being more specific, win over a
    // default route without replacing it.
    for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        QVERIFY2(m_netns->ip({QStringLiteral("route"), QStringLiteral("show"), QLatin1String(half)})
                     .contains(QStringLiteral("dev ") + devices.first()),
                 qPrintable(networkState()));
    }
    client->process.write("signal SIGTERM\n");
    QVERIFY(hasFinished(client->process, 15000));
    QTRY_VERIFY_WITH_TIMEOUT(m_netns->interfaces(QStringLiteral("c2v")).isEmpty(), 5000);
    // The halves are gone once the device is.
    QVERIFY2(!networkState().contains(QStringLiteral("0.0.0.0/1")), qPrintable(networkState()));
    QTRY_COMPARE(sessionDirectories(), QStringList());
}

void TestHelper::terminatedHelperEndsItsDaemonsAndRemovesItsFiles()
{
    // The next tests need a helper, whatever this one fails on.
    const auto restart = qScopeGuard([this] {
        // The guard runs on every exit from the test, whether it failed or not.
        if (m_helper.state() == QProcess::NotRunning)
            startHelper();
    });
    // Up, with its network applied: a daemon that is still in its hook ends with the
    // signal of the grace period rather than with its own exit code.
    std::unique_ptr<Client> client = startSession();
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const QList<pid_t> daemons = VpnProcesses::openvpnChildren(helperPid());
    QCOMPARE(daemons.size(), 1);

    // SIGTERM, the helper's orderly end.
    m_helper.terminate();
    QVERIFY(hasFinished(m_helper, 10000));
    // An exit code of 0 means a clean shutdown.
    QCOMPARE(m_helper.exitCode(), 0);
    // The daemon is already gone when the helper has exited, not at some later point.
    QVERIFY(!VpnProcesses::isAlive(daemons.first()));
    // The client reports that its connection to the helper closed.
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper closed")), 5000);
    // Diagnostics are printed before the check, because the check alone would not show why it
    // failed.
    if (!client->has(QStringLiteral("helper {\"event\":\"exited\",\"code\":0,\"crashed\":false}")))
        qWarning("client:\n%s\nhelper log:\n%s", qPrintable(client->output.right(1500)), qPrintable(m_helperLog.right(1500)));
    QVERIFY(client->has(QStringLiteral("helper {\"event\":\"exited\",\"code\":0,\"crashed\":false}")));
    QCOMPARE(sessionDirectories(), QStringList());
    // The helper removes the socket file it made itself.
    QVERIFY(!QFileInfo::exists(m_socketPath));
    QCOMPARE(m_netns->interfaces(QStringLiteral("c2v")), QStringList());
}

void TestHelper::killedHelperEndsItsDaemonsAndARestartServes()
{
    std::unique_ptr<Client> client = startSession();
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), 30000);
    const QList<pid_t> daemons = VpnProcesses::openvpnChildren(helperPid());
    QCOMPARE(daemons.size(), 1);

    // SIGKILL gives the helper no chance to clean up.
    QCOMPARE(::kill(helperPid(), SIGKILL), 0);
    QVERIFY(hasFinished(m_helper, 5000));
    QTRY_VERIFY_WITH_TIMEOUT(!VpnProcesses::isAlive(daemons.first()), 8000);
    QTRY_VERIFY_WITH_TIMEOUT(client->process.state() == QProcess::NotRunning, 5000);
    // The killed helper could not remove its session's directory and device; the next
    // one does.
    QCOMPARE(sessionDirectories().size(), 1);
    // One device is left behind along with that directory.
    QCOMPARE(m_netns->interfaces(QStringLiteral("c2v")).size(), 1);

    // A new helper clears both before it reports that it is listening.
    QVERIFY(startHelper());
    QCOMPARE(sessionDirectories(), QStringList());
    QCOMPARE(m_netns->interfaces(QStringLiteral("c2v")), QStringList());
    QCOMPARE(request(As::Member, R"({"version":2,"action":"check"})"), QStringList{QString::fromLatin1(Accepted)});
}

void TestHelper::socketActivationLeavesTheSocketToTheManager()
{
    // Started by the service manager on the first connection, the helper serves the
    // socket it was passed and, when it ends, leaves that socket to the manager, which
    // keeps listening on it.
    const QString path = m_directory->filePath(QStringLiteral("activated.sock"));
    QProcess manager;
    QString log;
    connect(&manager, &QProcess::readyReadStandardError, this,
            [&manager, &log] { log += QString::fromUtf8(manager.readAllStandardError()); });
    // The guard kills the manager on every exit from the test.
    const auto cleanup = qScopeGuard([&manager] {
        manager.kill();
        manager.waitForFinished(5000);
    });
    // In the test's namespace too: a starting helper repairs what it finds of killed
    // helpers' tunnels.
    const QPair<QString, QStringList> helper = m_netns->wrap(
        helperProgram(), {QStringLiteral("--group"), m_accounts->group, QStringLiteral("--runtime-dir"),
                          m_directory->filePath(QStringLiteral("run2")), QStringLiteral("--vpn-user"),
                          m_accounts->vpnUser});
    // The manager binds the --listen path and passes that socket to the helper it runs; no
    // --socket is given, so the helper has to use the passed one.
    manager.start(QStringLiteral("systemd-socket-activate"),
                  QStringList{QStringLiteral("--listen=") + path, QStringLiteral("--"), helper.first} + helper.second);
    QVERIFY2(manager.waitForStarted(10000), qPrintable(manager.errorString()));
    // The socket file appears once the manager is listening.
    QTRY_VERIFY(QFileInfo(path).exists());
    // What a socket unit's SocketMode=0666 would do.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup
                                            | QFile::ReadOther | QFile::WriteOther));

    // Requests reach the helper through the passed socket: one is accepted and one refused.
    QCOMPARE(request(As::Member, R"({"version":2,"action":"check"})", nullptr, path),
             QStringList{QString::fromLatin1(Accepted)});
    QCOMPARE(request(As::Outsider, R"({"version":2,"action":"check"})", nullptr, path).value(0),
             refusal(QStringLiteral("user %1 (uid %2) is not in the group %3; ask an administrator to add you: "
                                    "sudo usermod -aG %3 %1")
                         .arg(m_accounts->outsider, QString::number(m_accounts->outsiderUid), m_accounts->group)));
    QTRY_VERIFY(log.contains(QStringLiteral("corrivo2-helper: listening on the socket the service manager passed")));

    manager.terminate();
    QVERIFY(hasFinished(manager, 10000));
    // After the manager has ended, the path must still be a socket, which shows that the helper
    // did not unlink it.
    struct stat status;
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
}

void TestHelper::servesWithTheUnitsCapabilitiesOnly()
{
    // The service unit's capability bounding set, as the service manager would impose
    // it (no systemd as process 1 here: setpriv does it), and no new privileges: the
    // helper still starts a daemon that brings the tunnel up.
    QFile unit(qEnvironmentVariable("CORRIVO_HELPER_UNIT"));
    QVERIFY2(unit.open(QIODevice::ReadOnly), qPrintable(unit.fileName()));
    QStringList capabilities;
    // Each CapabilityBoundingSet= line adds its space-separated names; 22 is the length of
    // "CapabilityBoundingSet=".
    for (const QByteArray &line : unit.readAll().split('\n')) {
        if (line.startsWith("CapabilityBoundingSet="))
            capabilities += QString::fromLatin1(line.mid(22)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    QVERIFY(capabilities.contains(QStringLiteral("CAP_NET_ADMIN")));
    // setpriv's syntax is -all and then +name for each capability; for example, CAP_NET_ADMIN
    // becomes +net_admin.
    QStringList bounding{QStringLiteral("-all")};
    for (const QString &capability : std::as_const(capabilities)) {
        QVERIFY2(capability.startsWith(QStringLiteral("CAP_")), qPrintable(capability));
        bounding << QLatin1Char('+') + capability.mid(4).toLower();
    }
    // The helper is stopped first, so that startHelper below runs it under setpriv.
    stopHelper();
    // A plain helper is restarted however the test ends.
    const auto restore = qScopeGuard([this] {
        stopHelper();
        startHelper();
    });
    // The inheritable set is cleared too, and no new privileges may be gained.
    QVERIFY(startHelper({QStringLiteral("setpriv"), QStringLiteral("--bounding-set=") + bounding.join(QLatin1Char(',')),
                         QStringLiteral("--inh-caps=-all"), QStringLiteral("--no-new-privs")}));
    // What the helper runs with: exactly the unit's set.
    QFile status(QStringLiteral("/proc/%1/status").arg(helperPid()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    const QByteArray statusText = status.readAll();
    QVERIFY2(statusText.contains("\nNoNewPrivs:\t1\n"), statusText.constData());
    bool ok = false;
    // CapBnd is 16 hex digits after "CapBnd:\t", which is 8 characters long. The number of bits
    // set must equal the number of names in the unit; for example, three names give three one
    // bits.
    const qulonglong bound = statusText.mid(statusText.indexOf("CapBnd:\t") + 8, 16).toULongLong(&ok, 16);
    QVERIFY(ok);
    QCOMPARE(qPopulationCount(quint64(bound)), uint(capabilities.size()));

    const std::unique_ptr<Client> client = startSession();
    QTRY_VERIFY2_WITH_TIMEOUT(client->has(QStringLiteral(",CONNECTED,SUCCESS,")), qPrintable(client->output), 30000);
    const QList<pid_t> daemons = VpnProcesses::openvpnChildren(helperPid());
    QCOMPARE(daemons.size(), 1);
    // The daemon still opens a tun device with only these capabilities in the helper.
    QCOMPARE(VpnProcesses::tunInterfaces(daemons.first()).size(), 1);
    client->process.write("signal SIGTERM\n");
    QTRY_VERIFY_WITH_TIMEOUT(client->has(QStringLiteral("helper {\"event\":\"exited\",\"code\":0,\"crashed\":false}")),
                             15000);
    // The session directory has gone once the daemon has exited.
    QTRY_COMPARE(sessionDirectories(), QStringList());
}

QTEST_GUILESS_MAIN(TestHelper)
#include "tst_helper.moc"
