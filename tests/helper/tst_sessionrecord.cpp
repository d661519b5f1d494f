// Session records (what a session changed, for a later helper to undo) and the repair a
// starting helper makes from them, in a network namespace of the test's own with a
// planted tunnel device, gateway route and filter table.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linkdns.h"
#include "netsandbox.h"
#include "packetfilter.h"
#include "sessionrecord.h"

using netsandbox::ip;

namespace {

// Tests session records and the repair that undoes what a killed helper left behind.
// SessionRecord::save writes one file per device into a private record directory, loadAll returns
// only the files that pass every check, and sessionrecord::format and parse convert a record to
// and from text; init gives each test a fresh 0700 directory. The repair tests plant tun devices,
// routes, filter tables, records and processes in the test's namespace. They then run
// repairLeftovers or the real helper and compare routes, ruleset and links with a snapshot taken
// before. words splits an `ip` command line on single spaces.
QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// The daemons' user as passed to repairLeftovers. In repairSignalsOnlyTheDaemon, only a process
// running as this uid may be ended.
constexpr uid_t DaemonUid = 4242101;

// A record with every field set and one gateway route per family. It is the reference value for
// the round trip and for parsing.
SessionRecord sample(const QString &device = QStringLiteral("c2v0"))
{
    SessionRecord record;
    record.device = device;
    record.owner = 1000;
    record.daemonPid = 4321;
    record.ifindex = 7;
    record.gatewayRoutes = {QStringLiteral("203.0.113.5/32 via 192.168.1.1"),
                            QStringLiteral("2001:db8::/32 via 2001:db8:1::1")};
    record.dnsApplied = true;
    record.filterInstalled = true;
    return record;
}

// Compares every field the tests set, so a field lost or altered on its way through save and load,
// or format and parse, fails the check.
bool same(const SessionRecord &a, const SessionRecord &b)
{
    return a.device == b.device && a.owner == b.owner && a.daemonPid == b.daemonPid && a.ifindex == b.ifindex
           && a.gatewayRoutes == b.gatewayRoutes && a.dnsApplied == b.dnsApplied
           && a.filterInstalled == b.filterInstalled;
}

// Writes the bytes, then sets the exact mode with chmod, e.g. 0640 or 0700 for the hostile cases.
// The && chain stops at the first step that fails and returns false.
bool writeFile(const QString &path, const QByteArray &bytes, mode_t mode = 0600)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.setPermissions({})
           && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Records revert calls instead of changing any resolver.
class RecordingDns final : public LinkDnsConfigurator
{
public:
    // apply always fails, since no test applies DNS. revert stores (ifname, ifindex) so repair can
    // check which devices got reverted and with which index.
    Method method() const override { return Method::None; }
    bool apply(const LinkDns &, QString *) override { return false; }
    void revert(const QString &ifname, int ifindex) override { reverted.append({ifname, ifindex}); }
    // Kept in call order; repair sorts the list before comparing.
    QList<QPair<QString, int>> reverted;
};

// A process of the test's own, killed when the test ends or the object goes.
class Process
{
public:
    // Forks. The child sends stdout and stderr to /dev/null, drops supplementary groups, sets gid
    // before uid (once the uid is dropped the gid could no longer change), and execs the command
    // with an empty environment. Any failure in the child exits with 127. The parent only keeps
    // the pid, which stays -1 if fork fails; tests check pid() > 0.
    Process(uid_t uid, const QList<QByteArray> &command)
    {
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(127);
            // After the change of user, which clears it; kept across execve.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent already died before prctl, the death signal would never come, so the
            // child leaves instead of running on.
            if (::getppid() != parent)
                ::_exit(127);
            std::vector<char *> argv;
            for (const QByteArray &argument : command)
                argv.push_back(const_cast<char *>(argument.constData()));
            argv.push_back(nullptr);
            char *environment[] = {nullptr};
            ::execve(argv[0], argv.data(), environment);
            ::_exit(127);
        }
    }
    // Kills and reaps a child that running() has not reaped yet, so none outlives the test row or
    // stays a zombie.
    ~Process()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Still running (a process that has ended is reaped here).
    bool running()
    {
        if (m_reaped)
            return false;
        int status = 0;
        // WNOHANG keeps the call from blocking while the process runs. After a successful reap the
        // pid is never waited on again, since it may belong to another process by then.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_reaped = true;
        return !m_reaped;
    }
    // The process has replaced itself with its program.
    bool execed() const
    {
        char target[256] = {};
        const QByteArray link = "/proc/" + QByteArray::number(m_pid) + "/exe";
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        return n > 0 && QByteArray(target, n) != QCoreApplication::applicationFilePath().toLocal8Bit();
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// IPv4 and IPv6 routes of all tables, concatenated so one byte comparison covers both families.
QByteArray routes()
{
    QByteArray all;
    for (const QString &family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
        QByteArray output;
        netsandbox::run({QStringLiteral("/usr/sbin/ip"), family, QStringLiteral("route"), QStringLiteral("show"),
                         QStringLiteral("table"), QStringLiteral("all")},
                        &output);
        all += output;
    }
    return all;
}

// Each `ip -o link show` line reads "N: name@peer: ...". Field 1 minus any "@peer" is the name,
// e.g. "up0p@up0" gives "up0p". Lines with fewer than three fields, such as the trailing empty
// one, are skipped.
QStringList links()
{
    QByteArray output;
    netsandbox::run({QStringLiteral("/usr/sbin/ip"), QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")}, &output);
    QStringList names;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() > 2)
            names.append(QString::fromLatin1(fields.at(1).trimmed().split('@').first()));
    }
    return names;
}

} // namespace

class TestSessionRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTrip();
    void parseRefuses_data();
    void parseRefuses();
    void gatewayRoutes_data();
    void gatewayRoutes();
    void hostileFiles_data();
    void hostileFiles();
    void saveRefusesLinkedDirectory();
    void repair();
    void repairSignalsOnlyTheDaemon_data();
    void repairSignalsOnlyTheDaemon();
    void helperRepairsAtStart();

private:
    // A fresh temporary root per test, removed with the QTemporaryDir. m_records is its "records"
    // subdirectory.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_records;
};

// Runs before every test. The mode is 0700 because saveRefusesLinkedDirectory shows that a
// group-writable directory is refused by save and read as empty by loadAll.
void TestSessionRecord::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_records = m_root->filePath(QStringLiteral("records"));
    QVERIFY(QDir().mkdir(m_records));
    QVERIFY(::chmod(QFile::encodeName(m_records).constData(), 0700) == 0);
}

void TestSessionRecord::roundTrip()
{
    QString error;
    const SessionRecord record = sample();
    // A full record and a minimal one carrying the longest accepted device name.
    QVERIFY2(record.save(m_records, &error), qPrintable(error));
    SessionRecord plain;
    plain.device = QStringLiteral("c2vabcdef012345");
    QVERIFY2(plain.save(m_records, &error), qPrintable(error));

    QList<SessionRecord> loaded = SessionRecord::loadAll(m_records);
    QCOMPARE(loaded.size(), 2);
    // loadAll's order is not relied on, so the records are sorted by device: "c2v0" comes before
    // "c2vabcdef012345".
    std::sort(loaded.begin(), loaded.end(), [](const auto &a, const auto &b) { return a.device < b.device; });
    QVERIFY(same(loaded.at(0), record));
    QVERIFY(same(loaded.at(1), plain));

    struct stat status {};
    // The file is named after the device plus ".record", and its mode must be exactly 0600.
    QVERIFY(::lstat(QFile::encodeName(m_records + QStringLiteral("/c2v0.record")).constData(), &status) == 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QCOMPARE(QDir(m_records).entryList(QDir::Files | QDir::Hidden).size(), 2); // no temporary file left

    // Saved again: replaced.
    SessionRecord changed = record;
    changed.gatewayRoutes.clear();
    changed.dnsApplied = false;
    QVERIFY2(changed.save(m_records, &error), qPrintable(error));
    loaded = SessionRecord::loadAll(m_records);
    QCOMPARE(loaded.size(), 2);
    // The list is unsorted again, so the entry is picked by device.
    QVERIFY(same(loaded.at(0).device == record.device ? loaded.at(0) : loaded.at(1), changed));

    QVERIFY(SessionRecord::remove(m_records, record.device));
    QVERIFY(SessionRecord::remove(m_records, record.device)); // gone already: fine
    QCOMPARE(SessionRecord::loadAll(m_records).size(), 1);
    // A path-like device name is refused, not resolved.
    QVERIFY(!SessionRecord::remove(m_records, QStringLiteral("../c2v0")));

    // A record that would not read back is not written.
    SessionRecord bad = record;
    // The newline would slip in a "device c2v9" line. Save must refuse this route, and eth0 as a
    // device, without leaving a file, so only the minimal record remains.
    bad.gatewayRoutes = {QStringLiteral("203.0.113.5/32 via 192.168.1.1\ndevice c2v9")};
    QVERIFY(!bad.save(m_records, &error));
    bad = record;
    bad.device = QStringLiteral("eth0");
    QVERIFY(!bad.save(m_records, &error));
    QCOMPARE(QDir(m_records).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Every row is the good text with one change, and parse must refuse all of them. "owner
// 4294967295" is uid_t's all-ones value. 4194305 is one above the largest pid_max Linux allows.
// chopped(1) removes the final newline.
void TestSessionRecord::parseRefuses_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray good = sessionrecord::format(sample());
    QTest::newRow("good") << good; // the row the others are compared with: it parses
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no header") << good.mid(good.indexOf('\n') + 1);
    QTest::newRow("other version") << QByteArray(good).replace("record 1", "record 2");
    QTest::newRow("last line incomplete") << good.chopped(1);
    QTest::newRow("CRLF") << QByteArray(good).replace("\n", "\r\n");
    QTest::newRow("unknown field") << good + "command rm -rf /\n";
    QTest::newRow("duplicate device") << good + "device c2v1\n";
    QTest::newRow("missing owner") << QByteArray(good).replace("owner 1000\n", "");
    QTest::newRow("device not ours") << QByteArray(good).replace("device c2v0", "device eth0");
    QTest::newRow("owner -1") << QByteArray(good).replace("owner 1000", "owner 4294967295");
    QTest::newRow("owner negative") << QByteArray(good).replace("owner 1000", "owner -1");
    QTest::newRow("owner leading zero") << QByteArray(good).replace("owner 1000", "owner 01000");
    QTest::newRow("owner plus") << QByteArray(good).replace("owner 1000", "owner +1000");
    QTest::newRow("owner overflow") << QByteArray(good).replace("owner 1000", "owner 99999999999999999999");
    QTest::newRow("pid beyond the kernel's") << QByteArray(good).replace("daemon-pid 4321", "daemon-pid 4194305");
    QTest::newRow("pid with space") << QByteArray(good).replace("daemon-pid 4321", "daemon-pid  4321");
    QTest::newRow("ifindex hex") << QByteArray(good).replace("ifindex 7", "ifindex 0x7");
    QTest::newRow("flag 2") << QByteArray(good).replace("dns-applied 1", "dns-applied 2");
    QTest::newRow("flag word") << QByteArray(good).replace("dns-applied 1", "dns-applied true");
    QTest::newRow("bad route") << good + "gateway-route 0.0.0.0/0 via 192.168.1.1 dev eth0\n";
    QTest::newRow("no value") << good + "ifindex\n";
    // 13 bytes: "device c2v0" (11) followed by a NUL and an 'x'.
    QTest::newRow("NUL") << QByteArray(good).replace("device c2v0", QByteArray("device c2v0\0x", 13));
    QByteArray many = good;
    // sample already holds two routes, so adding MaxGatewayRoutes more goes past the limit.
    for (int i = 0; i < sessionrecord::MaxGatewayRoutes; ++i)
        many += "gateway-route 198.51.100." + QByteArray::number(i) + "/32 via 192.168.1.1\n";
    QTest::newRow("too many routes") << many;
    // MaxFileSize newlines on top of a non-empty record make the text larger than MaxFileSize.
    QTest::newRow("too large") << good + QByteArray(sessionrecord::MaxFileSize, '\n');
}

void TestSessionRecord::parseRefuses()
{
    QFETCH(QByteArray, text);
    QString error;
    // Every row except "good" must return nullopt with a single-line error.
    const std::optional<SessionRecord> record = sessionrecord::parse(text, &error);
    if (QByteArray(QTest::currentDataTag()) == "good") {
        QVERIFY2(record && same(*record, sample()), qPrintable(error));
        return;
    }
    QVERIFY(!record);
    QVERIFY(!error.isEmpty() && !error.contains(QLatin1Char('\n')));
}

// A valid route is exactly "network/length via gateway": single spaces, the network with no host
// bits, canonical address text, one family, and a gateway that is not loopback, multicast,
// unspecified or scoped. Link-local fe80::1 is accepted without a scope. The "option" row starts
// with '-'.
void TestSessionRecord::gatewayRoutes_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("valid");
    QTest::newRow("host") << QStringLiteral("203.0.113.5/32 via 192.168.1.1") << true;
    QTest::newRow("network") << QStringLiteral("10.0.0.0/8 via 192.168.1.1") << true;
    QTest::newRow("default") << QStringLiteral("0.0.0.0/0 via 192.168.1.1") << true;
    QTest::newRow("IPv6") << QStringLiteral("2001:db8::/32 via fe80::1") << true;
    QTest::newRow("host bits") << QStringLiteral("10.0.0.1/8 via 192.168.1.1") << false;
    QTest::newRow("prefix too long") << QStringLiteral("10.0.0.0/33 via 192.168.1.1") << false;
    QTest::newRow("prefix leading zero") << QStringLiteral("10.0.0.0/08 via 192.168.1.1") << false;
    QTest::newRow("no prefix") << QStringLiteral("10.0.0.1 via 192.168.1.1") << false;
    QTest::newRow("mixed families") << QStringLiteral("10.0.0.0/8 via 2001:db8::1") << false;
    QTest::newRow("not canonical") << QStringLiteral("2001:DB8::/32 via 2001:db8::1") << false;
    QTest::newRow("IPv4 not canonical") << QStringLiteral("010.0.0.0/8 via 192.168.1.1") << false;
    QTest::newRow("loopback gateway") << QStringLiteral("10.0.0.0/8 via 127.0.0.1") << false;
    QTest::newRow("multicast gateway") << QStringLiteral("10.0.0.0/8 via 224.0.0.1") << false;
    QTest::newRow("unspecified gateway") << QStringLiteral("10.0.0.0/8 via 0.0.0.0") << false;
    QTest::newRow("scoped") << QStringLiteral("2001:db8::/32 via fe80::1%eth0") << false;
    QTest::newRow("more words") << QStringLiteral("10.0.0.0/8 via 192.168.1.1 dev eth0") << false;
    QTest::newRow("option") << QStringLiteral("-batch/8 via 192.168.1.1") << false;
    QTest::newRow("two spaces") << QStringLiteral("10.0.0.0/8  via 192.168.1.1") << false;
}

void TestSessionRecord::gatewayRoutes()
{
    QFETCH(QString, route);
    QFETCH(bool, valid);
    QCOMPARE(sessionrecord::isGatewayRoute(route), valid);
}

void TestSessionRecord::hostileFiles_data()
{
    QTest::addColumn<QString>("kind");
    // Each kind plants one bad entry named c2vbad.record (or, for the last kind, an upper-case
    // file name) beside a good record.
    for (const char *kind : {"symlink", "fifo", "other owner", "group readable", "executable", "garbage", "huge",
                             "hard link", "directory", "other device inside", "socket", "not a record name"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestSessionRecord::hostileFiles()
{
    QFETCH(QString, kind);
    QString error;
    QVERIFY2(sample(QStringLiteral("c2vgood")).save(m_records, &error), qPrintable(error));

    // `outside` holds a well-formed record for c2vbad, so a loader that followed a symlink or hard
    // link would find something it could accept.
    const QString path = m_records + QStringLiteral("/c2vbad.record");
    const QByteArray pathBytes = QFile::encodeName(path);
    const QByteArray valid = sessionrecord::format(sample(QStringLiteral("c2vbad")));
    const QString outside = m_root->filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside, valid));
    if (kind == QLatin1String("symlink")) {
        QVERIFY(QFile::link(outside, path));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(pathBytes.constData(), 0600) == 0);
    } else if (kind == QLatin1String("other owner")) {
        QVERIFY(writeFile(path, valid));
        // Owned by another uid, even though its content is valid.
        QVERIFY(::chown(pathBytes.constData(), 4242, 4242) == 0);
    } else if (kind == QLatin1String("group readable")) {
        QVERIFY(writeFile(path, valid, 0640));
    } else if (kind == QLatin1String("executable")) {
        QVERIFY(writeFile(path, valid, 0700));
    } else if (kind == QLatin1String("garbage")) {
        // 4096 bytes from a fixed formula, not record text.
        QByteArray garbage(4096, '\0');
        for (int i = 0; i < garbage.size(); ++i)
            garbage[i] = char((i * 7919) % 251);
        QVERIFY(writeFile(path, garbage));
    } else if (kind == QLatin1String("huge")) {
        QVERIFY(writeFile(path, valid + QByteArray(1 << 20, '\n')));
    } else if (kind == QLatin1String("hard link")) {
        QVERIFY(::link(QFile::encodeName(outside).constData(), pathBytes.constData()) == 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("other device inside")) {
        // The file name says c2vbad but its content is for c2vother; the name and the content must
        // agree.
        QVERIFY(writeFile(path, sessionrecord::format(sample(QStringLiteral("c2vother")))));
    } else if (kind == QLatin1String("socket")) {
        // Binds a Unix socket at the record's path.
        QVERIFY(netsandbox::run({QStringLiteral("python3"), QStringLiteral("-c"),
                                 QStringLiteral("import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])"), path}));
    } else if (kind == QLatin1String("not a record name")) {
        QVERIFY(writeFile(m_records + QStringLiteral("/C2VBAD.record"), valid));
    }

    const QList<SessionRecord> loaded = SessionRecord::loadAll(m_records);
    // Every kind must leave exactly the good record.
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first().device, QStringLiteral("c2vgood"));
    // Nothing outside was followed or changed.
    QFile target(outside);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), valid);

    // Saving over whatever is there replaces the entry itself and follows nothing.
    if (kind == QLatin1String("symlink") || kind == QLatin1String("hard link") || kind == QLatin1String("fifo")) {
        SessionRecord replacement = sample(QStringLiteral("c2vbad"));
        // The changed owner tells the saved record apart from what was planted.
        replacement.owner = 2000;
        QVERIFY2(replacement.save(m_records, &error), qPrintable(error));
        QCOMPARE(SessionRecord::loadAll(m_records).size(), 2);
        QVERIFY(target.seek(0));
        QCOMPARE(target.readAll(), valid);
    }
}

// A symlink to a valid record directory is refused both ways: save fails with an error that names
// the record directory, and loadAll finds nothing through the link.
void TestSessionRecord::saveRefusesLinkedDirectory()
{
    const QString linked = m_root->filePath(QStringLiteral("linked"));
    QVERIFY(QFile::link(m_records, linked));
    QString error;
    QVERIFY(!sample().save(linked, &error));
    QVERIFY(error.contains(QLatin1String("record directory")));
    QVERIFY(SessionRecord::loadAll(linked).isEmpty());
    QVERIFY(QDir(m_records).isEmpty());

    // A directory others may write to is not the helper's.
    QVERIFY(::chmod(QFile::encodeName(m_records).constData(), 0777) == 0);
    QVERIFY(!sample().save(m_records, &error));
    QVERIFY(::chmod(QFile::encodeName(m_records).constData(), 0700) == 0);
    QVERIFY2(sample().save(m_records, &error), qPrintable(error));
    QVERIFY(::chmod(QFile::encodeName(m_records).constData(), 0770) == 0);
    QVERIFY(SessionRecord::loadAll(m_records).isEmpty());
}

void TestSessionRecord::repair()
{
    // Builds a namespace like a machine, snapshots routes, ruleset and links, then plants
    // leftovers. Repair must bring all three back to the snapshot, except for the tap device and
    // the two open devices, which the test removes itself.
    QString failure;
    // The namespace as a machine: an uplink with its routes, a filter of somebody else,
    // a veth link that happens to be named like ours (not a tun device: left alone).
    for (const QStringList &command :
         {words("link add up0 type veth peer name up0p"), words("address add 10.200.0.2/24 dev up0"),
          words("link set up0 up"), words("link set up0p up"), words("route add default via 10.200.0.1"),
          words("route add 198.51.100.0/24 via 10.200.0.1"),
          words("route add 203.0.113.8/32 via 10.200.0.1"),
          words("link add c2vveth type veth peer name vp0")}) {
        QVERIFY2(ip(command, 0, &failure), qPrintable(failure));
    }
    QVERIFY(netsandbox::run({QStringLiteral("/usr/sbin/nft"), QStringLiteral("add table inet keepme")}));
    const QByteArray routesBefore = routes();
    const QByteArray rulesetBefore = netsandbox::ruleset();
    const QStringList linksBefore = links();

    // What a killed helper left: two sessions' devices, routes and filters with their
    // records, a device and a filter table without one.
    QString error;
    QList<SessionRecord> records;
    for (const QString &device : {QStringLiteral("c2v0"), QStringLiteral("c2v1")}) {
        QVERIFY2(ip(words("tuntap add dev") << device << words("mode tun"), 0, &failure), qPrintable(failure));
        QVERIFY2(PacketFilter::install(device, 1000, &error), qPrintable(error));
        SessionRecord record;
        record.device = device;
        record.owner = 1000;
        // The real ifindex, so the DNS reverts can be checked against it.
        record.ifindex = int(::if_nametoindex(device.toLatin1().constData()));
        record.dnsApplied = true;
        record.filterInstalled = true;
        records.append(record);
    }
    records[0].gatewayRoutes = {QStringLiteral("203.0.113.7/32 via 10.200.0.1"),
                                QStringLiteral("192.0.2.0/24 via 10.200.0.1")};
    // Only c2v0's routes really exist; c2v1's recorded route is never added.
    for (const QString &route : records[0].gatewayRoutes)
        QVERIFY2(ip(words("route add") + route.split(QLatin1Char(' ')), 0, &failure),
                 qPrintable(failure));
    // A route the record names that is gone already.
    records[1].gatewayRoutes = {QStringLiteral("203.0.113.9/32 via 10.200.0.1")};
    for (const SessionRecord &record : std::as_const(records))
        QVERIFY2(record.save(m_records, &error), qPrintable(error));
    // c2vorphan is a tun device without a record. c2vtap is a tap device. c2vgone is a filter
    // without any device.
    QVERIFY2(ip(words("tuntap add dev c2vorphan mode tun"), 0, &failure), qPrintable(failure));
    QVERIFY2(ip(words("tuntap add dev c2vtap mode tap"), 0, &failure), qPrintable(failure));
    QVERIFY2(PacketFilter::install(QStringLiteral("c2vgone"), 1000, &error), qPrintable(error));
    // The routes differ now, so matching the snapshot after repair proves the repair removed them.
    QVERIFY(routes() != routesBefore);
    // A device a process has open (a live session of another helper here) stays, with
    // its filter.
    const int busy = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    QVERIFY(busy >= 0);
    struct ifreq request {};
    std::strcpy(request.ifr_name, "c2vbusy");
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    QVERIFY(::ioctl(busy, TUNSETIFF, &request) == 0);
    QVERIFY2(PacketFilter::install(QStringLiteral("c2vbusy"), 1000, &error), qPrintable(error));
    // And one a record names, whose daemon was not ended (not recognised): it still
    // carries traffic, so its filter stays.
    const int recordedBusy = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    QVERIFY(recordedBusy >= 0);
    // The request is reused; its flags still say tun with no packet info.
    std::strcpy(request.ifr_name, "c2vlive");
    QVERIFY(::ioctl(recordedBusy, TUNSETIFF, &request) == 0);
    QVERIFY2(PacketFilter::install(QStringLiteral("c2vlive"), 1000, &error), qPrintable(error));
    SessionRecord live = sample(QStringLiteral("c2vlive"));
    live.gatewayRoutes.clear();
    // A daemon pid of 0 names no process to end.
    live.daemonPid = 0;
    QVERIFY2(live.save(m_records, &error), qPrintable(error));

    RecordingDns dns;
    repairLeftovers(m_records, &dns, DaemonUid);

    for (const QString &device : {QStringLiteral("c2vbusy"), QStringLiteral("c2vlive")})
        QVERIFY(links().contains(device));
    QStringList filtered = PacketFilter::installedDevices();
    filtered.sort();
    QCOMPARE(filtered, (QStringList{QStringLiteral("c2vbusy"), QStringLiteral("c2vlive")}));
    for (const QString &device : {QStringLiteral("c2vbusy"), QStringLiteral("c2vlive")})
        QVERIFY2(PacketFilter::remove(device, &error), qPrintable(error));
    ::close(busy);
    ::close(recordedBusy);
    // A tun device that is not persistent goes away once its last descriptor closes; QTRY waits
    // for that.
    QTRY_VERIFY(!links().contains(QStringLiteral("c2vbusy")) && !links().contains(QStringLiteral("c2vlive")));

    QCOMPARE(routes(), routesBefore);
    QCOMPARE(netsandbox::ruleset(), rulesetBefore);
    QStringList linksAfter = links();
    linksAfter.removeOne(QStringLiteral("c2vtap")); // a tap device is none of ours
    QCOMPARE(linksAfter, linksBefore);
    QVERIFY(links().contains(QStringLiteral("c2vtap")));
    QVERIFY(SessionRecord::loadAll(m_records).isEmpty());
    QVERIFY(QDir(m_records).isEmpty());
    // Sorted: c2v0, c2v1, c2vgone, c2vorphan. The two devices that stayed get no revert. For the
    // last two only the names are checked.
    std::sort(dns.reverted.begin(), dns.reverted.end());
    QCOMPARE(dns.reverted.size(), 4);
    QCOMPARE(dns.reverted.at(0), qMakePair(QStringLiteral("c2v0"), records[0].ifindex));
    QCOMPARE(dns.reverted.at(1), qMakePair(QStringLiteral("c2v1"), records[1].ifindex));
    QCOMPARE(dns.reverted.at(2).first, QStringLiteral("c2vgone"));
    QCOMPARE(dns.reverted.at(3).first, QStringLiteral("c2vorphan"));

    // Once more: nothing is left to repair, nothing changes.
    dns.reverted.clear();
    // A second run must find nothing to do and change nothing.
    repairLeftovers(m_records, &dns, DaemonUid);
    QCOMPARE(routes(), routesBefore);
    QCOMPARE(netsandbox::ruleset(), rulesetBefore);
    // Repair left the tap device, so the test deletes it.
    QVERIFY(ip(words("link delete c2vtap")));
}

void TestSessionRecord::repairSignalsOnlyTheDaemon_data()
{
    // The process must both run as DaemonUid and run the daemon's program to be ended. Another
    // uid, root, or another program under DaemonUid survive.
    QTest::addColumn<uid_t>("uid");
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<bool>("ended");
    QTest::newRow("openvpn as the daemon user") << DaemonUid << QByteArray("/usr/sbin/openvpn") << true;
    QTest::newRow("openvpn as another user") << uid_t(4242102) << QByteArray("/usr/sbin/openvpn") << false;
    QTest::newRow("openvpn as root") << uid_t(0) << QByteArray("/usr/sbin/openvpn") << false;
    QTest::newRow("another program as the daemon user") << DaemonUid << QByteArray("/usr/bin/sleep") << false;
}

void TestSessionRecord::repairSignalsOnlyTheDaemon()
{
    QFETCH(uid_t, uid);
    QFETCH(QByteArray, program);
    QFETCH(bool, ended);
    const QList<QByteArray> command = program.endsWith("openvpn")
                                          ? QList<QByteArray>{program, "--dev", "null", "--lport", "0", "--proto", "udp", "--verb", "0"}
                                          : QList<QByteArray>{program, "1000"};
    Process daemon(uid, command);
    QVERIFY(daemon.pid() > 0);
    // Waits for the exec, so repair sees the program's own executable rather than the forked test
    // binary.
    QTRY_VERIFY(daemon.execed());
    SessionRecord record = sample(QStringLiteral("c2v5"));
    record.gatewayRoutes.clear();
    record.daemonPid = daemon.pid();
    QString error;
    QVERIFY2(record.save(m_records, &error), qPrintable(error));

    // Runs with no DNS configurator. In every row the record must be gone afterwards, whether or
    // not the process was ended.
    repairLeftovers(m_records, nullptr, DaemonUid);
    // The kill may land after repairLeftovers returns, so the test waits for it.
    if (ended)
        QTRY_VERIFY(!daemon.running());
    else
        QVERIFY(daemon.running());
    QVERIFY(SessionRecord::loadAll(m_records).isEmpty());
}

void TestSessionRecord::helperRepairsAtStart()
{
    // The helper itself, started in this namespace after one that was killed: it makes
    // its record directory, repairs from it before it listens.
    const QString helper = qEnvironmentVariable("CORRIVO_HELPER");
    // Runs the real helper binary named by CORRIVO_HELPER, with a leftover c2v7 device, filter and
    // record. It must repair them before it reports listening.
    QVERIFY2(QFileInfo(helper).isExecutable(), "CORRIVO_HELPER names the helper");
    // The helper reverts DNS settings with whatever the machine has: here it must find
    // nothing (the links are this namespace's, the resolver would be the machine's).
    QString failure;
    // 907 confirms that DNS detection then finds no method.
    QVERIFY2(netsandbox::hideMachineResolver(&failure), qPrintable(failure));
    QCOMPARE(LinkDnsConfigurator::detect()->method(), LinkDnsConfigurator::Method::None);
    const QString runtime = m_root->filePath(QStringLiteral("run"));
    const QString records = runtime + QStringLiteral("/records");
    QVERIFY(QDir().mkpath(records));
    // The runtime directory is 0755 and the records directory inside it 0700.
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(records).constData(), 0700) == 0);
    QVERIFY2(ip(words("tuntap add dev c2v7 mode tun"), 0, &failure), qPrintable(failure));
    QString error;
    QVERIFY2(PacketFilter::install(QStringLiteral("c2v7"), 1000, &error), qPrintable(error));
    SessionRecord record = sample(QStringLiteral("c2v7"));
    record.gatewayRoutes.clear();
    record.daemonPid = 0;
    QVERIFY2(record.save(records, &error), qPrintable(error));

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString socket = m_root->filePath(QStringLiteral("helper.sock"));
    // The daemons' user must exist for the helper to start; none runs here.
    process.start(helper, {QStringLiteral("--socket"), socket, QStringLiteral("--runtime-dir"), runtime,
                           QStringLiteral("--group"), QStringLiteral("root"), QStringLiteral("--vpn-user"),
                           QStringLiteral("nobody")});
    QVERIFY(process.waitForStarted());
    QByteArray log;
    // readAll consumes what it returns, so the output is gathered across polls, for up to 20 s.
    QTRY_VERIFY_WITH_TIMEOUT((log += process.readAll()).contains("listening on"), 20000);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    // After terminate, the log must report the repair, and the device, filter and record must all
    // be gone.
    QVERIFY2(log.contains("repaired what a previous helper left of c2v7"), log.constData());
    QVERIFY(!links().contains(QStringLiteral("c2v7")));
    QVERIFY(PacketFilter::installedDevices().isEmpty());
    QVERIFY(SessionRecord::loadAll(records).isEmpty());

    // A record directory others could write to stops the helper.
    QVERIFY(::chmod(QFile::encodeName(records).constData(), 0770) == 0);
    // The daemons' user must exist for the helper to start; none runs here.
    process.start(helper, {QStringLiteral("--socket"), socket, QStringLiteral("--runtime-dir"), runtime,
                           QStringLiteral("--group"), QStringLiteral("root"), QStringLiteral("--vpn-user"),
                           QStringLiteral("nobody")});
    // The helper must exit on its own with code 1 and a message giving the directory's mode.
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 1);
    QVERIFY(process.readAll().contains("records has mode 0770"));
}

// The private namespace is entered before Qt starts. If that fails, the program exits with 1 and
// no test touches the machine's network.
int main(int argc, char **argv)
{
    if (!netsandbox::enterPrivateNetwork())
        return 1;
    QCoreApplication application(argc, argv);
    TestSessionRecord test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sessionrecord.moc"
