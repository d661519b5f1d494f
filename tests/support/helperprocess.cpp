/*
 * Runs the root helper program under test and waits until its socket appears, exporting
 * CORRIVO_HELPER_SOCKET for as long as it runs. start() first checks for root, then prepares two
 * temporary directories and makes a system user for the helper's daemons. It uses the given
 * TestNetns or creates its own, and launches the wrapped command. stop() ends the process and
 * restores the variable; the destructor also deletes the user. Users named after test processes
 * that no longer exist are deleted before each new user is made.
 */
#include "helperprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

#include "testbinaries.h"
#include "testnetns.h"

namespace {

// Both limits are in milliseconds. stop() can wait StopTimeoutMs twice, once after SIGTERM and
// once after SIGKILL, so up to 20 s in all.
const int StartTimeoutMs = 10000;
const int StopTimeoutMs = 10000;

// Daemon users of test processes that are gone.
void removeStaleUsers()
{
    // Group 1 is the whole user name and group 2 the process id. MultilineOption lets ^ match at
    // each passwd line. For example, "c2thp4321x2:x:..." gives "c2thp4321x2" and "4321".
    static const QRegularExpression pattern(QStringLiteral("^(c2thp(\\d+)x\\d+):"), QRegularExpression::MultilineOption);
    QString users;
    runSystemTool(QStringLiteral("/usr/bin/getent"), {QStringLiteral("passwd")}, &users);
    for (auto it = pattern.globalMatch(users); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // A process id with no /proc entry means that test process has ended; a live or reused id
        // keeps the user.
        if (!QFile::exists(QStringLiteral("/proc/") + match.captured(2)))
            runSystemTool(QStringLiteral("/usr/sbin/userdel"), {match.captured(1)});
    }
}

} // namespace

HelperProcess::HelperProcess(const QString &group, const TestNetns *netns)
    : m_directory(QDir::tempPath() + QStringLiteral("/corrivo-helper-XXXXXX"))
    , m_runtimeParent(QDir::tempPath() + QStringLiteral("/corrivo-helper-run-XXXXXX"))
    , m_group(group)
    , m_netns(netns)
{
    // Merged channels put the helper's stderr into the same stream that log() collects.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

HelperProcess::~HelperProcess()
{
    // The helper is ended before the user its daemons ran as is deleted.
    stop();
    if (!m_vpnUser.isEmpty())
        runSystemTool(QStringLiteral("/usr/sbin/userdel"), {m_vpnUser});
}

bool HelperProcess::makeDaemonUser()
{
    // Counts users made by every HelperProcess in this process, so two helpers get distinct names,
    // for example c2thp4321x1 and c2thp4321x2.
    static int count = 0;
    removeStaleUsers();
    const QString name = QStringLiteral("c2thp%1x%2").arg(QCoreApplication::applicationPid()).arg(++count);
    QString output;
    if (!runSystemTool(QStringLiteral("/usr/sbin/useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                            QStringLiteral("--user-group"), QStringLiteral("--shell"),
                                            QStringLiteral("/usr/sbin/nologin"), name},
                 &output)) {
        m_error = QStringLiteral("cannot make the daemon's user: ") + output.trimmed();
        return false;
    }
    m_vpnUser = name;
    return true;
}

QString HelperProcess::unavailableReason()
{
    return ::geteuid() == 0 ? QString() : QStringLiteral("corrivo2-helper runs as root");
}

bool HelperProcess::start()
{
    if (!unavailableReason().isEmpty()) {
        m_error = unavailableReason();
        return false;
    }
    // The runtime parent becomes 0711: the daemon's user may pass through it to "run" but not list
    // it.
    if (!m_directory.isValid() || !m_runtimeParent.isValid()
        || !QFile::setPermissions(m_runtimeParent.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                               | QFile::ExeGroup | QFile::ExeOther)) {
        m_error = QStringLiteral("no temporary directory: ") + m_directory.errorString();
        return false;
    }
    const QString program = TestBinaries::path(QStringLiteral("corrivo2-helper"));
    if (!QFileInfo(program).isExecutable()) {
        m_error = QStringLiteral("no helper at ") + program;
        return false;
    }
    // The user is made only once per object, so a second start() reuses it.
    if (m_vpnUser.isEmpty() && !makeDaemonUser())
        return false;
    if (!m_netns) {
        // A letter per helper, so that helpers alive at the same time get a namespace each.
        static int count = 0;
        // 'h' + count % 18 yields h through y and wraps back to h after 18 helpers. That single
        // letter is what TestNetns::removeStale's pattern expects.
        m_ownNetns = std::make_unique<TestNetns>(QString(QLatin1Char(char('h' + count++ % 18))));
        if (!m_ownNetns->create(&m_error))
            return false;
        m_netns = m_ownNetns.get();
    }
    const QPair<QString, QStringList> command =
        m_netns->wrap(program, {QStringLiteral("--socket"), socketPath(), QStringLiteral("--group"), m_group,
                                 QStringLiteral("--runtime-dir"), m_runtimeParent.filePath(QStringLiteral("run")),
                                 QStringLiteral("--vpn-user"), m_vpnUser});
    m_process.start(command.first, command.second);
    if (!m_process.waitForStarted(StartTimeoutMs)) {
        m_error = QStringLiteral("the helper did not start: ") + m_process.errorString();
        return false;
    }
    // A separate deadline from waitForStarted, so reaching the socket may take up to another
    // StartTimeoutMs.
    const QDeadlineTimer deadline(StartTimeoutMs);
    while (!QFileInfo(socketPath()).exists()) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_error = QStringLiteral("the helper does not listen on %1: %2").arg(socketPath(), QString::fromUtf8(log()));
            stop();
            return false;
        }
        // Serves as a short pause that returns early when the helper writes; the output stays
        // buffered for log().
        m_process.waitForReadyRead(20);
    }
    // Remembers whether the variable existed and its value, so stop() can restore or unset it
    // exactly.
    m_hadSocket = qEnvironmentVariableIsSet("CORRIVO_HELPER_SOCKET");
    m_previousSocket = qgetenv("CORRIVO_HELPER_SOCKET");
    qputenv("CORRIVO_HELPER_SOCKET", QFile::encodeName(socketPath()));
    m_exported = true;
    return true;
}

void HelperProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        // SIGTERM: the helper ends its daemons and removes its files.
        m_process.terminate();
        if (!m_process.waitForFinished(StopTimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(StopTimeoutMs);
        }
    }
    if (m_exported) {
        // Restores the earlier value, or removes the variable if there was none.
        m_hadSocket ? qputenv("CORRIVO_HELPER_SOCKET", m_previousSocket) : qunsetenv("CORRIVO_HELPER_SOCKET");
        m_exported = false;
    }
}

void HelperProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Unlike stop(), this leaves CORRIVO_HELPER_SOCKET exported; a later stop() or the destructor
    // restores it.
    m_process.kill();
    m_process.waitForFinished(StopTimeoutMs);
}

pid_t HelperProcess::pid() const
{
    return pid_t(m_process.processId());
}

QString HelperProcess::socketPath() const
{
    return m_directory.filePath(QStringLiteral("helper.sock"));
}

QString HelperProcess::directory() const
{
    return m_directory.path();
}

QByteArray HelperProcess::log()
{
    // readAll() drains the process buffer, so output is appended to m_log to keep the whole log
    // across calls.
    m_log += m_process.readAll();
    return m_log;
}

QString HelperProcess::errorString() const
{
    return m_error;
}
