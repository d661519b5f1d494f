/*
 * Exercises VirtualSerialPort through Qt Test. The cases cover picking a free COMn/ROZIZERn name,
 * installing and removing port pairs with the setupc tool, turning a device's remote-access XML
 * answer into a relay to a local EchoServer, the traffic monitor, the delayed connect after a
 * device comes online, and the JSON and stored-settings records. init() builds a fresh serial
 * directory guard, echo server and online device 7 before each test, and cleanup() drops them, the
 * port first. Answers are injected by invoking the port's getRemoteAccessSuccess slot right after
 * connectPort(). The suite runs in a temporary working directory, so a stray xml_data file there
 * can be checked for.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>

#include <memory>

#include <csignal>
#include <sys/stat.h>

#include "model/hlvdevice.h"
#include "model/settingsstore.h"
#include "serial/storedports.h"
#include "serial/virtualserialport.h"
#include "serialtestsupport.h"
#include "testhome.h"

using namespace SerialTestSupport;

namespace {

// The delay of a device seen online while a test runs; deviceOnlineConnectsLater()
// checks the product's own.
constexpr int ShortDelayMs = 50;

// The machine's own serial ports as the name search sees them, chosen by the test.
class PortOnMachine : public VirtualSerialPort
{
public:
    // Takes the list by value and moves it in, so tests can pass {} or a list built on the spot.
    explicit PortOnMachine(QStringList present)
        : m_present(std::move(present))
    {
    }

protected:
    // Replaces the machine's real port enumeration, so the name search sees exactly the test's
    // list; lowercase names such as com2 are returned as given, which the "case matters" row
    // relies on.
    QStringList presentSerialPortNames() override { return m_present; }

private:
    QStringList m_present;
};

// Builds a bare port from a record holding only serialName. The caller owns the result: nameSearch
// frees it with qDeleteAll, storedList with a unique_ptr.
VirtualSerialPort *portNamed(const QString &serialName)
{
    return VirtualSerialPort::fromJson(QJsonObject{{QStringLiteral("serialName"), serialName}});
}

// Puts the given text unchecked into dst_ip_port, so rows can also pass a non-number or 70000
// through it; remoteAccessAnswer("5000") yields ...<dst_ip_port>5000</dst_ip_port>...
QString remoteAccessAnswer(const QString &port)
{
    return QStringLiteral("<?xml version=\"1.0\"?><remote_access><src_type>2</src_type><dst_ip_port>") + port
        + QStringLiteral("</dst_ip_port></remote_access>");
}

// The port asks its device for the TCP port and takes this answer at once. (The real
// request goes to a device that is not there and fails later; a port that holds an
// answer by then ignores the failure.)
void deliver(VirtualSerialPort *port, int status, const QString &data)
{
    // Calls the slot by name through the meta-object, so it must stay invokable with exactly an
    // (int, QString) signature. The port lives in this thread, so the default connection runs the
    // slot before invokeMethod returns.
    QMetaObject::invokeMethod(port, "getRemoteAccessSuccess", Q_ARG(int, status), Q_ARG(QString, data));
}

void answer(VirtualSerialPort *port, int status, const QString &data)
{
    // connectPort() opens the request that the delivered answer then satisfies; an answer with no
    // open request is dropped as withdrawn. A failing QVERIFY returns only from this helper, and
    // the calling test, already marked failed, runs on.
    QVERIFY(port->connectPort());
    deliver(port, status, data);
}

} // namespace

// Qt Test runs init() before and cleanup() after every private slot below, and each _data slot
// feeds rows to the slot of the same name.
class TestVirtualSerialPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void nameSearch_data();
    void nameSearch();
    void nameSearchHasAnUpperBound();
    void createInstallsAPair();
    void destroyRemovesOnlyItsOwnPair();
    void answerWithPortStartsTheBridge();
    void answerToAWithdrawnRequestBridgesNothing();
    void answersThatStartNoBridge_data();
    void answersThatStartNoBridge();
    void answerLeavesTheWorkingDirectoryAlone_data();
    void answerLeavesTheWorkingDirectoryAlone();
    void monitorFollowsTheRelays();
    void bridgeEndingEmitsDisconnected();
    void relayEndsWithItsApplication();
    void disconnectPortStopsTheBridge();
    void connectPortReplacesItsBridgeQuietly();
    void failedRequestAfterTheRelayEndedIsMadeAgain();
    void deviceOnlineOnAConnectedPortDoesNothing();
    void deviceOnlineConnectsLater();
    void connectPortNeedsAnOnlineDevice_data();
    void connectPortNeedsAnOnlineDevice();
    void delayedConnectAfterDeleteIsDropped();
    void recordRoundTrip();
    void recordDefaults();
    void storedList();

private:
    VirtualSerialPort *bridgedPort();

    // Collects lines of the hlv_serials category from initTestCase on; tests match them by
    // function name and text and clear() it between phases, so older lines cannot satisfy a later
    // check.
    LogCollector m_log;
    // Recreated for each test; it gives the path of each port end and lists the processes tied to
    // it, which tests count to see relays start and stop.
    std::unique_ptr<SerialDirGuard> m_serialDir;
    // The TCP peer the bridges reach: it sends back what arrives and counts connections, and a
    // rising count is how the tests see a relay start.
    std::unique_ptr<EchoServer> m_echo;
    // Reset first in cleanup, before the echo server and the device it points at are destroyed.
    std::unique_ptr<PortOnMachine> m_port;
    std::unique_ptr<HlvDevice> m_device;
    QTemporaryDir m_workDir;
    // The directory to return to in cleanupTestCase.
    QString m_previousDir;
};

void TestVirtualSerialPort::initTestCase()
{
    TestHome::setUpIdentity();
    m_log.start(QStringLiteral("hlv_serials"));
    // A working directory of the test's own, to see that nothing is written there.
    QVERIFY(m_workDir.isValid());
    // Switched once for the whole run, so a file the port writes under a relative name would land
    // in m_workDir.
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(m_workDir.path());
}

void TestVirtualSerialPort::init()
{
    TestHome::wipe();
    m_log.clear();
    m_serialDir = std::make_unique<SerialDirGuard>();
    QVERIFY(m_serialDir->isValid());
    m_echo = std::make_unique<EchoServer>();
    m_device = std::make_unique<HlvDevice>();
    m_device->id = 7;
    m_device->vpnStatus = 1;
    m_device->vpnIp = QStringLiteral("127.0.0.1");
    m_device->apiKey = QStringLiteral("device-key");
    // The delay is class-wide, so it is shortened here and restored in cleanup; only
    // deviceOnlineConnectsLater uses the real one.
    VirtualSerialPort::setOnlineDelay(ShortDelayMs);
}

void TestVirtualSerialPort::cleanup()
{
    // The port goes first, while the echo server, device and serial directory it used still exist.
    m_port.reset();
    m_echo.reset();
    m_device.reset();
    m_serialDir.reset();
    // Drops the link planted by answerLeavesTheWorkingDirectoryAlone, so the next test starts
    // without one.
    QFile::remove(QStringLiteral("xml_data"));
    VirtualSerialPort::setOnlineDelay(VirtualSerialPort::OnlineDelayMs);
}

// A created port whose bridge to the echo service runs; null if that failed.
VirtualSerialPort *TestVirtualSerialPort::bridgedPort()
{
    // No names present, so the search picks COM2, which callers then open directly by that name.
    m_port = std::make_unique<PortOnMachine>(QStringList());
    m_port->setDevice(m_device.get());
    // create() gets every port whose name must be avoided; here that is just the port itself.
    if (!m_port->create({m_port.get()}))
        return nullptr;
    const int before = m_echo->connectionCount();
    answer(m_port.get(), 200, remoteAccessAnswer(QString::number(m_echo->port())));
    // Waits up to 10 s for the relay's own connection to the echo server. On timeout it returns
    // null, so the caller's QVERIFY(port) fails instead of going on with a bridge that never came
    // up.
    if (!QTest::qWaitFor([&] { return m_echo->connectionCount() == before + 1; }, 10000))
        return nullptr;
    return m_port.get();
}

void TestVirtualSerialPort::cleanupTestCase()
{
    QDir::setCurrent(m_previousDir);
    m_log.stop();
}

void TestVirtualSerialPort::nameSearch_data()
{
    // present: names the machine reports; pairs: pairs installed with setupc beforehand;
    // otherPorts: other VirtualSerialPort objects already holding a name; expected: the COM name
    // the search must pick.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("pairs");
    QTest::addColumn<QStringList>("otherPorts");
    QTest::addColumn<QString>("expected");

    // Numbering starts at 2: with nothing taken, the pick is COM2.
    QTest::newRow("first") << QStringList() << QStringList() << QStringList() << QStringLiteral("COM2");
    QTest::newRow("present COM2 skipped") << QStringList{QStringLiteral("COM1"), QStringLiteral("COM2")}
                                          << QStringList() << QStringList() << QStringLiteral("COM3");
    // A present ROZIZER2, the other side's name, also rules out number 2.
    QTest::newRow("present ROZIZER2 skipped") << QStringList{QStringLiteral("ROZIZER2")} << QStringList()
                                              << QStringList() << QStringLiteral("COM3");
    // The row name gives the reading under test: an installed pair COM30 rules out 3 as well, so
    // with COM2 present the search lands on COM4.
    QTest::newRow("busy COM30 makes 3 busy") << QStringList{QStringLiteral("COM2")} << QStringList{QStringLiteral("COM30")}
                                             << QStringList() << QStringLiteral("COM4");
    QTest::newRow("pair of COM2") << QStringList() << QStringList{QStringLiteral("COM2")} << QStringList()
                                  << QStringLiteral("COM3");
    QTest::newRow("port holding COM3") << QStringList{QStringLiteral("COM2")} << QStringList()
                                       << QStringList{QStringLiteral("COM3")} << QStringLiteral("COM4");
    // A present com2 does not block COM2.
    QTest::newRow("case matters") << QStringList{QStringLiteral("com2")} << QStringList() << QStringList()
                                  << QStringLiteral("COM2");
}

void TestVirtualSerialPort::nameSearch()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, pairs);
    QFETCH(QStringList, otherPorts);
    QFETCH(QString, expected);

    // installPair returns the tool's exit code, 0 on success. The partner gets an X prefix, so
    // only the first name matters to the search.
    for (const QString &name : pairs)
        QCOMPARE(installPair(name, QStringLiteral("X") + name), 0);
    QList<VirtualSerialPort *> ports;
    for (const QString &name : otherPorts)
        ports.append(portNamed(name));

    // The searching port is on the stack and is in the list, as create() passes it.
    PortOnMachine port(present);
    ports.append(&port);
    port.assignPortsName(ports);
    QCOMPARE(port.getSerialName(), expected);
    // mid(3) strips "COM", so COM4 gives ROZIZER4.
    QCOMPARE(port.getTcpName(), QStringLiteral("ROZIZER") + expected.mid(3));
    QVERIFY(m_log.contains("VirtualSerialPort::assignPortsName", QStringLiteral("serialName = '") + expected + QLatin1Char('\'')));

    // The stack port must leave the list before qDeleteAll frees the ports made by portNamed.
    ports.removeLast();
    qDeleteAll(ports);
}

void TestVirtualSerialPort::nameSearchHasAnUpperBound()
{
    QStringList present;
    // Every number from 2 up to HighestPortNumber is taken, so the search has no name left.
    for (int number = 2; number <= VirtualSerialPort::HighestPortNumber; ++number)
        present.append(QStringLiteral("COM") + QString::number(number));
    PortOnMachine port(present);
    QVERIFY(!port.create({&port}));
    QVERIFY(m_log.contains("VirtualSerialPort::assignPortsName", QStringLiteral("No free port name up to COM256")));
    QString list;
    // An empty setupc list proves that the failed create() installed no pair at all.
    QCOMPARE(runTool(QStringLiteral("setupc"), {QStringLiteral("list")}, &list), 0);
    QCOMPARE(list, QString());
}

void TestVirtualSerialPort::createInstallsAPair()
{
    PortOnMachine port({});
    QVERIFY(port.create({&port}));
    QCOMPARE(port.getSerialName(), QStringLiteral("COM2"));
    QString list;
    QCOMPARE(runTool(QStringLiteral("setupc"), {QStringLiteral("list")}, &list), 0);
    // One pair with index 0: the COM2 side and its ROZIZER2 partner.
    QCOMPARE(list, QStringLiteral("       CNCA0 PortName=COM2\n       CNCB0 PortName=ROZIZER2\n"));
    // Creating installs the pair only; no bridge exists until connectPort() gets an answer.
    QVERIFY(!port.isConnected());

    PortEnd a(m_serialDir->portPath(QStringLiteral("COM2")));
    // The ROZIZER2 end is taken from the process holding it; the COM2 end is opened by path.
    std::unique_ptr<PortEnd> b(PortEnd::takeFromHolder(QStringLiteral("ROZIZER2")));
    QVERIFY(a.writeAll(allByteValues()));
    // Every byte value written at one end arrives unchanged at the other.
    QCOMPARE(b->read(256), allByteValues());
}

void TestVirtualSerialPort::destroyRemovesOnlyItsOwnPair()
{
    PortOnMachine port({});
    QVERIFY(port.create({&port}));
    QCOMPARE(port.getSerialName(), QStringLiteral("COM2"));
    // A second pair, index 1, that destroy() must leave in place.
    QCOMPARE(installPair(QStringLiteral("COM20"), QStringLiteral("ROZIZER20")), 0);

    QVERIFY(port.destroy());
    // The port removes its pair by its own index, 0, not by name.
    QVERIFY(m_log.contains("VirtualSerialPort::destroy", QStringLiteral("Remove com 0")));
    QString list;
    QCOMPARE(runTool(QStringLiteral("setupc"), {QStringLiteral("list")}, &list), 0);
    // Only pair 1 remains, still listed as CNCA1/CNCB1: removal does not renumber the others.
    QCOMPARE(list, QStringLiteral("       CNCA1 PortName=COM20\n       CNCB1 PortName=ROZIZER20\n"));

    // Removed: the port is not connected again.
    port.setDevice(m_device.get());
    // With its pair gone, the port refuses to connect even with an online device.
    QVERIFY(!port.connectPort());
}

void TestVirtualSerialPort::answerToAWithdrawnRequestBridgesNothing()
{
    // Asked, then disconnected (the tunnel went down) before the device answered.
    m_port = std::make_unique<PortOnMachine>(QStringList());
    m_port->setDevice(m_device.get());
    QVERIFY(m_port->create({m_port.get()}));
    QVERIFY(m_port->connectPort());
    QVERIFY(m_port->disconnectPort());
    // No connectPort() before this answer: the request it would satisfy was withdrawn by
    // disconnectPort().
    deliver(m_port.get(), 200, remoteAccessAnswer(QString::number(m_echo->port())));
    QVERIFY(!m_port->isConnected());
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QStringLiteral("Request withdrawn")));

    // Asked again: this answer is taken.
    const int before = m_echo->connectionCount();
    // After that dropped answer, a new request takes its answer normally.
    answer(m_port.get(), 200, remoteAccessAnswer(QString::number(m_echo->port())));
    QTRY_COMPARE(m_echo->connectionCount(), before + 1);
    QVERIFY(m_port->isConnected());
}

void TestVirtualSerialPort::answerWithPortStartsTheBridge()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    QVERIFY(port->isConnected());
    // The connect line names the ROZIZER2 side in //./ form, the device address and the echo port.
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QStringLiteral("Connect to: ")));
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QStringLiteral("//./ROZIZER2")));
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QStringLiteral("127.0.0.1")));
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QString::number(m_echo->port())));
    // The answer is not written to xml_data in the working directory.
    QVERIFY(!QFile::exists(QStringLiteral("xml_data")));

    PortEnd a(m_serialDir->portPath(QStringLiteral("COM2")));
    QVERIFY(a.writeAll(allByteValues()));
    // The relay carries bytes to the echo server and back, so the same COM2 end reads everything
    // it wrote.
    QCOMPARE(a.read(256), allByteValues());
}

void TestVirtualSerialPort::answersThatStartNoBridge_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("logLine");

    // Unclosed remote_access. In every row, PORT is replaced by the echo port before sending.
    QTest::newRow("malformed XML") << 200 << QStringLiteral("<remote_access><dst_ip_port>PORT</dst_ip_port>")
                                   << QStringLiteral("XML has error");
    QTest::newRow("no dst_ip_port") << 200 << QStringLiteral("<remote_access><src_type>2</src_type></remote_access>")
                                    << QStringLiteral("No dst_ip_port");
    QTest::newRow("not a number") << 200 << remoteAccessAnswer(QStringLiteral("serial"))
                                  << QStringLiteral("No dst_ip_port");
    // 70000 is above 65535, the highest TCP port, so it counts as no usable port.
    QTest::newRow("out of range") << 200 << remoteAccessAnswer(QStringLiteral("70000"))
                                  << QStringLiteral("No dst_ip_port");
    // Only the status is wrong here; no parse message is expected, so the log line is left empty.
    QTest::newRow("status 403") << 403 << QStringLiteral("PORT") << QString();
}

void TestVirtualSerialPort::answersThatStartNoBridge()
{
    QFETCH(int, status);
    QFETCH(QString, data);
    QFETCH(QString, logLine);

    // An earlier good answer must not lend its number to a later bad one.
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    // The port has held a good answer and is now disconnected, so any number kept from that answer
    // would show up below.
    QVERIFY(port->disconnectPort());
    m_log.clear();

    // The fetched data is a copy, so replace() changes only this row's text.
    answer(port, status, data.replace(QLatin1String("PORT"), QString::number(m_echo->port())));
    QVERIFY(!port->isConnected());
    QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessError", QString()));
    if (!logLine.isEmpty())
        QVERIFY(m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", logLine));
    QVERIFY(!QFile::exists(QStringLiteral("xml_data")));
    // Still 1: only bridgedPort's relay ever reached the echo server.
    QCOMPARE(m_echo->connectionCount(), 1);

    // A usable answer now starts the one relay: had the answer above started one, this
    // one would find it running.
    answer(port, 200, remoteAccessAnswer(QString::number(m_echo->port())));
    // Exactly 2: one more relay, started by this answer alone.
    QTRY_COMPARE(m_echo->connectionCount(), 2);
    QVERIFY(port->isConnected());
    QVERIFY(!m_log.contains("VirtualSerialPort::getRemoteAccessSuccess", QStringLiteral("Bridge already running")));
}

void TestVirtualSerialPort::answerLeavesTheWorkingDirectoryAlone_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("bridged");
    QTest::newRow("usable answer") << remoteAccessAnswer(QStringLiteral("PORT")) << true;
    QTest::newRow("malformed answer") << QStringLiteral("<remote_access><dst_ip_port>PORT</dst_ip_port>") << false;
}

void TestVirtualSerialPort::answerLeavesTheWorkingDirectoryAlone()
{
    // Another user planted a link where the answer used to be written.
    QFETCH(QString, data);
    QFETCH(bool, bridged);
    // A file outside the working directory with known content and mode; the xml_data link points
    // at it.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // write() returns the byte count: 10 for "untouched\n".
        QVERIFY(file.write("untouched\n") == 10);
    }
    // A fixed mode, so any change by the port is detectable below.
    QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0640), 0);
    QVERIFY(QFile::link(victim, QStringLiteral("xml_data")));

    m_port = std::make_unique<PortOnMachine>(QStringList());
    m_port->setDevice(m_device.get());
    QVERIFY(m_port->create({m_port.get()}));
    answer(m_port.get(), 200, data.replace(QLatin1String("PORT"), QString::number(m_echo->port())));
    // For the usable row, waits until the relay is up before the file checks.
    if (bridged)
        QTRY_COMPARE(m_echo->connectionCount(), 1);
    QCOMPARE(m_port->isConnected(), bridged);

    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("untouched\n"));
    struct stat info = {};
    QCOMPARE(::lstat(QFile::encodeName(victim).constData(), &info), 0);
    // Masks to permission, setuid, setgid and sticky bits; the mode must still be 0640.
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    QCOMPARE(QFileInfo(QStringLiteral("xml_data")).symLinkTarget(), victim);
    // The link still points at the file, and no other entry appeared beside it.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("victim")});
}

void TestVirtualSerialPort::relayEndsWithItsApplication()
{
    // Killed outright, the application takes its relay along; the port pair's holder
    // is detached on purpose and stays.
    QProcess holder;
    // Kills the holder on every exit, including a failed check, so no process outlives the test.
    const auto cleanup = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The serialholder program beside the test binary, given the echo port to bridge to.
    holder.start(QCoreApplication::applicationDirPath() + QStringLiteral("/serialholder"),
                 {QString::number(m_echo->port())});
    QVERIFY2(holder.waitForStarted(10000), qPrintable(holder.errorString()));
    QByteArray output;
    // Reads output until BRIDGED appears or the process exits; the next line tells the two apart.
    QTRY_VERIFY_WITH_TIMEOUT((output += holder.readAllStandardOutput()).contains("BRIDGED")
                                 || holder.state() == QProcess::NotRunning,
                             30000);
    QCOMPARE(holder.state(), QProcess::Running);
    QTRY_COMPARE(m_echo->connectionCount(), 1);

    const qint64 holderPid = holder.processId();
    QList<qint64> relays;
    QList<qint64> pairHolders;
    // Sorts the processes tied to the serial directory by name: com2tcp is the relay, setupc the
    // pair's holder.
    for (qint64 pid : m_serialDir->processes()) {
        const QString name = processName(pid);
        if (name == QLatin1String("com2tcp"))
            relays.append(pid);
        else if (name == QLatin1String("setupc"))
            pairHolders.append(pid);
    }
    QCOMPARE(relays.size(), 1);
    QCOMPARE(pairHolders.size(), 1);

    // SIGKILL gives the holder no chance to stop its relay itself.
    QCOMPARE(::kill(pid_t(holderPid), SIGKILL), 0);
    QVERIFY(holder.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!isAlive(relays.first()), 5000);
    // The detached pair holder survives, and the COM2 end stays in place.
    QVERIFY(isAlive(pairHolders.first()));
    QVERIFY(QFileInfo::exists(m_serialDir->portPath(QStringLiteral("COM2"))));
}

void TestVirtualSerialPort::monitorFollowsTheRelays()
{
    // Switched on while a relay runs: that relay and every later one of the port tap.
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    port->setMonitor(true);
    PortEnd a(m_serialDir->portPath(QStringLiteral("COM2")));
    QVERIFY(a.isOpen());

    const QList<QByteArray> exchanges = {"AT\r\n", "ATI\r\n"};
    quint64 total = 0;
    for (const QByteArray &exchange : exchanges) {
        // The first pass uses bridgedPort's relay; later passes replace the relay first.
        if (total > 0) {
            // A relay replaced: the new one takes the monitor's switch too.
            port->disconnectPort();
            const int before = m_echo->connectionCount();
            answer(port, 200, remoteAccessAnswer(QString::number(m_echo->port())));
            QTRY_COMPARE(m_echo->connectionCount(), before + 1);
        }
        // The relay takes the switch at its next tick; what passes before is counted only.
        QTRY_VERIFY_WITH_TIMEOUT(port->statusJson().value(QStringLiteral("state")).toString() == QLatin1String("relaying"), 10000);
        // The last sequence already recorded, or 0 when there are none; only newer records count
        // below.
        const quint64 seen = port->monitor().records().empty() ? 0 : port->monitor().records().back().sequence;
        QByteArray echoed;
        // Each retry writes the exchange again and reads its echo, until at least two records
        // newer than seen exist. Repeats can add traffic, which is why the counter check uses >=.
        QTRY_VERIFY_WITH_TIMEOUT((a.writeAll(exchange), echoed = a.read(exchange.size()),
                                  port->monitor().records().size() >= 2 && port->monitor().records().back().sequence > seen + 1),
                                 10000);
        QCOMPARE(echoed, exchange);
        // The newest two records after seen: the exchange going out (">"), then its echo coming
        // back ("<"), both as hex of the same bytes.
        const QJsonArray records = port->monitorRecords(seen).value(QStringLiteral("records")).toArray();
        QVERIFY(records.size() >= 2);
        const QJsonObject last = records.last().toObject();
        QCOMPARE(last.value(QStringLiteral("dir")).toString(), QStringLiteral("<"));
        QCOMPARE(QByteArray::fromHex(last.value(QStringLiteral("hex")).toString().toLatin1()), exchange);
        const QJsonObject before = records.at(records.size() - 2).toObject();
        QCOMPARE(before.value(QStringLiteral("dir")).toString(), QStringLiteral(">"));
        QCOMPARE(QByteArray::fromHex(before.value(QStringLiteral("hex")).toString().toLatin1()), exchange);
        // The counters go on over the relays (a relay reports them twice a second).
        QTRY_VERIFY_WITH_TIMEOUT(port->monitor().toNetwork() >= total + quint64(exchange.size())
                                     && port->monitor().toNetwork() == port->monitor().fromNetwork(),
                                 10000);
        total = port->monitor().toNetwork();
        const QJsonObject status = port->statusJson();
        QCOMPARE(status.value(QStringLiteral("toNetwork")).toInteger(), qint64(total));
        QCOMPARE(status.value(QStringLiteral("monitor")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("serialName")).toString(), QStringLiteral("COM2"));
    }
    port->setMonitor(false);
    // Switching off empties the records.
    QVERIFY(port->monitor().records().empty());
}

void TestVirtualSerialPort::bridgeEndingEmitsDisconnected()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    QSignalSpy disconnected(port, &VirtualSerialPort::onDisconnected);

    m_echo->closeConnections();
    // The relay ended because the peer closed, and the port reports it with exactly one signal.
    QTRY_COMPARE(disconnected.size(), 1);
    // It ended by itself: the port still counts as connected until told otherwise.
    QVERIFY(port->isConnected());
}

void TestVirtualSerialPort::disconnectPortStopsTheBridge()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    QSignalSpy disconnected(port, &VirtualSerialPort::onDisconnected);
    const QList<qint64> withBridge = m_serialDir->processes();
    // The pair holder and the relay.
    QCOMPARE(withBridge.size(), 2);

    QVERIFY(port->disconnectPort());
    // Counted without waiting: disconnectPort() emits the signal before it returns.
    QCOMPARE(disconnected.size(), 1);
    QVERIFY(!port->isConnected());
    // Only the pair holder is left.
    QCOMPARE(m_serialDir->processes().size(), 1);

    port->deviceOffline();
    // After an explicit disconnect, deviceOffline has nothing to do and logs nothing.
    QVERIFY(!m_log.contains("VirtualSerialPort::deviceOffline", QString()));
}

void TestVirtualSerialPort::connectPortReplacesItsBridgeQuietly()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    QSignalSpy disconnected(port, &VirtualSerialPort::onDisconnected);

    // The device API call goes nowhere here (no device service); what matters is that
    // stopping the bridge it replaces asks nobody for a reconnect.
    m_device->vpnIp = QStringLiteral("127.0.0.1:1");
    // Starting a new request stops the running bridge first, and that stop must not be reported as
    // the relay ending.
    QVERIFY(port->connectPort());
    QVERIFY(m_log.contains("VirtualSerialPort::connectPort", QStringLiteral("is running then kill")));
    QVERIFY(!port->isConnected());
    QCOMPARE(m_serialDir->processes().size(), 1);
    // Nobody answers at that address; by the time that is known, any word of the
    // replaced relay's end would have come.
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("VirtualSerialPort::getRemoteAccessError", QString()), 30000);
    QCOMPARE(disconnected.size(), 0);
}

void TestVirtualSerialPort::failedRequestAfterTheRelayEndedIsMadeAgain()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    QSignalSpy relayEnded(port, &VirtualSerialPort::onDisconnected);
    m_echo->closeConnections();
    // The relay ended by itself, so the port still counts as connected until connectPort() runs.
    QVERIFY(relayEnded.wait(10000));

    // The reconnect after the relay's end asks at an address where nobody answers.
    m_device->vpnIp = QStringLiteral("127.0.0.1:1");
    QVERIFY(port->connectPort());
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("VirtualSerialPort::getRemoteAccessError", QString()), 30000);
    // Nothing is connected now, so the device seen online again is asked again.
    QVERIFY(!port->isConnected());
    m_log.clear();
    port->deviceOnline();
    QVERIFY(m_log.contains("VirtualSerialPort::deviceOnline", QString()));
    // The delayed connect from deviceOnline issues a fresh request.
    QTRY_VERIFY(m_log.contains("VirtualSerialPort::connectPort", QStringLiteral("Get port number...")));
}

void TestVirtualSerialPort::deviceOnlineOnAConnectedPortDoesNothing()
{
    VirtualSerialPort *port = bridgedPort();
    QVERIFY(port);
    m_log.clear();

    port->deviceOnline();
    QVERIFY(!m_log.contains("VirtualSerialPort::deviceOnline", QString()));
    // Waits beyond the online delay, so a scheduled connect would have logged by now.
    QVERIFY(waitPastDelay(ShortDelayMs));
    QVERIFY(!m_log.contains("VirtualSerialPort::connectPort", QString()));
    QCOMPARE(m_echo->connectionCount(), 1);
    QVERIFY(port->isConnected());
}

void TestVirtualSerialPort::deviceOnlineConnectsLater()
{
    PortOnMachine port({});
    port.setDevice(m_device.get());
    m_device->vpnIp = QStringLiteral("127.0.0.1:1");
    QVERIFY(port.create({&port}));

    // The product's delay, measured.
    VirtualSerialPort::setOnlineDelay(VirtualSerialPort::OnlineDelayMs);
    QElapsedTimer clock;
    clock.start();
    port.deviceOnline();
    QVERIFY(m_log.contains("VirtualSerialPort::deviceOnline", QString()));
    // deviceOnline logs at once, but connectPort runs only after the delay.
    QVERIFY(!m_log.contains("VirtualSerialPort::connectPort", QString()));
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("VirtualSerialPort::connectPort", QStringLiteral("Get port number...")), 10000);
    // A timer this long may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= VirtualSerialPort::OnlineDelayMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
    // Nobody answers at that address: the request fails and no bridge starts.
    QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("VirtualSerialPort::getRemoteAccessError", QString()), 30000);
    QVERIFY(!port.isConnected());
}

void TestVirtualSerialPort::connectPortNeedsAnOnlineDevice_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("offline") << QStringLiteral("offline");
    QTest::newRow("no device") << QStringLiteral("no device");
    QTest::newRow("device dropped") << QStringLiteral("device dropped");
    QTest::newRow("removed") << QStringLiteral("removed");
}

void TestVirtualSerialPort::connectPortNeedsAnOnlineDevice()
{
    QFETCH(QString, situation);
    PortOnMachine port({});
    // The pair exists before any device is set, so only the device situation decides the outcome.
    QVERIFY(port.create({&port}));
    port.setDevice(m_device.get());
    // offline: vpnStatus 0; no device: null pointer; device dropped: the device object is deleted
    // while the port still had it set; removed: the port's pair is gone.
    if (situation == QLatin1String("offline"))
        m_device->vpnStatus = 0;
    else if (situation == QLatin1String("no device"))
        port.setDevice(nullptr);
    else if (situation == QLatin1String("device dropped"))
        m_device.reset();
    else
        QVERIFY(port.destroy());

    QVERIFY(!port.connectPort());
    QVERIFY(!m_log.contains("VirtualSerialPort::connectPort", QStringLiteral("Get port number...")));
}

void TestVirtualSerialPort::delayedConnectAfterDeleteIsDropped()
{
    // QPointer turns null once the port is deleted; it is used here only to hold and delete the
    // object.
    QPointer<VirtualSerialPort> port = new PortOnMachine({});
    port->setDevice(m_device.get());
    // Schedules the delayed connect, then deletes the port before it fires.
    port->deviceOnline();
    delete port;
    QVERIFY(waitPastDelay(ShortDelayMs));
    QVERIFY(!m_log.contains("VirtualSerialPort::connectPort", QString()));
}

void TestVirtualSerialPort::recordRoundTrip()
{
    // Every member set to a value other than its default, so a lost or defaulted member would
    // show.
    const QJsonObject record{{QStringLiteral("baudRate"), 6}, {QStringLiteral("dataBit"), 2},
                             {QStringLiteral("stopBit"), 2},  {QStringLiteral("parity"), 1},
                             {QStringLiteral("type"), 3},     {QStringLiteral("deviceId"), 42},
                             {QStringLiteral("serialName"), QStringLiteral("COM9")},
                             {QStringLiteral("raw"), 0},      {QStringLiteral("echo"), 1},
                             {QStringLiteral("terminator"), 1}};
    std::unique_ptr<VirtualSerialPort> port(VirtualSerialPort::fromJson(record));
    QCOMPARE(port->toJson(), record);
    // A deviceId in the record binds no device object, and no tcp name is set until a name search
    // runs.
    QCOMPARE(port->getDevice(), nullptr);
    QCOMPARE(port->getTcpName(), QString());
}

void TestVirtualSerialPort::recordDefaults()
{
    VirtualSerialPort fresh;
    // A new port's values: for example baudRate 2, raw 1 and deviceId -1.
    QCOMPARE(fresh.toJson(), (QJsonObject{{QStringLiteral("baudRate"), 2}, {QStringLiteral("dataBit"), 3},
                                          {QStringLiteral("stopBit"), 0},  {QStringLiteral("parity"), 0},
                                          {QStringLiteral("type"), 0},     {QStringLiteral("deviceId"), -1},
                                          {QStringLiteral("serialName"), QString()},
                                          {QStringLiteral("raw"), 1},      {QStringLiteral("echo"), 0},
                                          {QStringLiteral("terminator"), 0}}));

    // Missing or non-numeric members read as 0, not as a new port's values.
    std::unique_ptr<VirtualSerialPort> read(VirtualSerialPort::fromJson(
        QJsonObject{{QStringLiteral("baudRate"), QStringLiteral("6")}, {QStringLiteral("serialName"), 3}}));
    const QJsonObject json = read->toJson();
    // toInt(-99) gives -99 for a non-number, so each member must read back as a real 0, deviceId
    // included, not -1.
    for (const QString &key : json.keys()) {
        if (key == QLatin1String("serialName"))
            QCOMPARE(json.value(key).toString(), QString());
        else
            QCOMPARE(json.value(key).toInt(-99), 0);
    }
}

void TestVirtualSerialPort::storedList()
{
    QVERIFY(StoredPorts::read(TestHome::settings()).isEmpty());
    std::unique_ptr<VirtualSerialPort> first(portNamed(QStringLiteral("COM3")));
    std::unique_ptr<VirtualSerialPort> second(portNamed(QStringLiteral("COM4")));
    // Writes both records into the settings under virtual_serial_ports.
    StoredPorts::write(TestHome::settings(), {first.get(), second.get()});
    // The records as the file keeps them, and read back from there.
    QVERIFY(TestHome::settings().flush());
    SettingsStore settings(TestHome::settingsFilePath());
    const QVariantList stored = settings.value(QStringLiteral("virtual_serial_ports")).toList();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.first().toMap().value(QStringLiteral("serialName")).toString(), QStringLiteral("COM3"));

    QList<VirtualSerialPort *> read = StoredPorts::read(settings);
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.at(0)->getSerialName(), QStringLiteral("COM3"));
    // The whole record survives the round trip through the file, not just the name.
    QCOMPARE(read.at(1)->toJson(), second->toJson());
    qDeleteAll(read);

    // A stored element that is no object reads as an empty record.
    settings.setValue(QStringLiteral("virtual_serial_ports"), QVariantList{42});
    read = StoredPorts::read(settings);
    QCOMPARE(read.size(), 1);
    QCOMPARE(read.first()->getDeviceId(), 0);
    qDeleteAll(read);
}

// Runs the suite with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestVirtualSerialPort)
#include "tst_virtualserialport.moc"
