/*
 * Runs system tools for tests and manages throwaway network namespaces named "c2tn" plus the
 * process id plus a tag. create() first deletes namespaces left by dead processes. It then makes a
 * temporary directory holding a world-openable tun character node, and for Network::Own adds the
 * namespace and brings lo up. wrap() builds an unshare command that runs privatemounts.sh with the
 * node, the namespace name or "-", then the program, so create() must succeed before wrap() is
 * used. ip() adds "-n name" only for Own.
 */
#include "testnetns.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

bool runIp(const QStringList &arguments, QString *output = nullptr)
{
    return runSystemTool(QStringLiteral("/usr/bin/ip"), arguments, output);
}

} // namespace

bool runSystemTool(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // After 30 s the tool is killed, and whatever it printed is still returned in *output.
    const bool finished = process.waitForFinished(30000);
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TestNetns::TestNetns(const QString &tag, Network network)
    : m_name(QStringLiteral("c2tn%1%2").arg(QCoreApplication::applicationPid()).arg(tag))
    , m_network(network)
{
}

TestNetns::~TestNetns()
{
    // Only a namespace this object added is deleted; with Network::Machine nothing was added.
    if (m_created)
        runIp({QStringLiteral("netns"), QStringLiteral("delete"), m_name});
}

void TestNetns::removeStale()
{
    // Only single-letter tags match, which covers the letters HelperProcess uses.
    static const QRegularExpression pattern(QStringLiteral("^c2tn(\\d+)[a-z]$"));
    QString list;
    runIp({QStringLiteral("netns"), QStringLiteral("list")}, &list);
    for (const QString &line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Keeps the first field, since "ip netns list" may append text such as an id after the
        // name.
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch() && !QFile::exists(QStringLiteral("/proc/") + match.captured(1)))
            runIp({QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

bool TestNetns::create(QString *error)
{
    removeStale();
    m_directory = std::make_unique<QTemporaryDir>();
    const QByteArray node = QFile::encodeName(m_directory->filePath(QStringLiteral("tun")));
    // chmod follows mknod because the umask may clear mode bits that mknod was given.
    if (!m_directory->isValid() || ::mknod(node.constData(), S_IFCHR | 0666, makedev(10, 200)) != 0
        || ::chmod(node.constData(), 0666) != 0) {
        *error = QStringLiteral("cannot make a tun node for the namespace");
        return false;
    }
    if (m_network == Network::Machine)
        return true;
    QString output;
    if (!runIp({QStringLiteral("netns"), QStringLiteral("add"), m_name}, &output)) {
        *error = QStringLiteral("ip netns add %1 failed: %2").arg(m_name, output.trimmed());
        return false;
    }
    // Set before lo is brought up, so the namespace is deleted even if that later step fails.
    m_created = true;
    return runIp({QStringLiteral("-n"), m_name, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                  QStringLiteral("up")});
}

QString TestNetns::name() const
{
    return m_name;
}

QPair<QString, QStringList> TestNetns::wrap(const QString &program, const QStringList &arguments) const
{
    return {QStringLiteral("/usr/bin/unshare"),
            QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                        QStringLiteral("--"), QStringLiteral("/bin/sh"),
                        QStringLiteral(CORRIVO_SOURCE_DIR "/tools/lab/privatemounts.sh"),
                        m_directory->filePath(QStringLiteral("tun")),
                        m_network == Network::Own ? m_name : QStringLiteral("-"), program}
                + arguments};
}

QString TestNetns::ip(const QStringList &arguments) const
{
    QString output;
    const QStringList namespaceOption =
        m_network == Network::Own ? QStringList{QStringLiteral("-n"), m_name} : QStringList();
    // An empty string stands for failure, which interfaceExists() relies on.
    return runIp(namespaceOption + arguments, &output) ? output : QString();
}

bool TestNetns::interfaceExists(const QString &interface) const
{
    return !ip({QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), interface}).isEmpty();
}

QStringList TestNetns::interfaces(const QString &prefix) const
{
    QStringList names;
    const QString output = ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // "5: c2v0: <POINTOPOINT,...> ..."
        const QString name = line.section(QLatin1Char(':'), 1, 1).trimmed().section(QLatin1Char('@'), 0, 0);
        if (name.startsWith(prefix))
            names << name;
    }
    return names;
}
