#include <QtTest>

#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "managementrelay.h"

// The helper's relay between a daemon's management connection and a client's channel,
// over real socketpairs: the test holds the daemon's end and the client's end.
namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// One socketpair: the relay's side as a QLocalSocket, the far end a plain descriptor.
struct Side
{
    Side()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
            return;
        far = pair[1];
        if (!relaySide.setSocketDescriptor(pair[0]))
            ::close(pair[0]);
    }
    ~Side()
    {
        if (far >= 0)
            ::close(far);
    }
    bool valid() const { return far >= 0 && relaySide.state() == QLocalSocket::ConnectedState; }

    QLocalSocket relaySide;
    int far = -1;
};

// Writes `total` bytes into a descriptor as fast as it takes them (a daemon that talks
// and talks), without blocking the event loop.
class Writer
{
public:
    Writer(int fd, qint64 total)
        : m_fd(fd)
        , m_total(total)
        , m_notifier(fd, QSocketNotifier::Write)
        , m_chunk(64 * KiB, 'x')
    {
        for (qsizetype i = 63; i < m_chunk.size(); i += 64)
            m_chunk[i] = '\n';
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this] { write(); });
    }
    qint64 written() const { return m_written; }
    bool done() const { return m_written >= m_total; }

private:
    void write()
    {
        while (m_written < m_total) {
            const ssize_t n = ::send(m_fd, m_chunk.constData(), std::size_t(qMin<qint64>(m_chunk.size(), m_total - m_written)),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_written += n;
        }
        m_notifier.setEnabled(false);
    }

    int m_fd;
    qint64 m_total;
    qint64 m_written = 0;
    QSocketNotifier m_notifier;
    QByteArray m_chunk;
};

// Reads whatever comes from a descriptor, counting it.
class Reader
{
public:
    explicit Reader(int fd)
        : m_fd(fd)
        , m_notifier(fd, QSocketNotifier::Read)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, &m_notifier, [this] { read(); });
    }
    qint64 received() const { return m_received; }
    const QByteArray &head() const { return m_head; }
    bool ended() const { return m_ended; }

private:
    void read()
    {
        char buffer[64 * 1024];
        while (true) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n == 0) {
                m_ended = true;
                m_notifier.setEnabled(false);
            }
            if (n <= 0)
                return;
            if (m_head.size() < 4096)
                m_head.append(buffer, qMin<qsizetype>(n, 4096 - m_head.size()));
            m_received += n;
        }
    }

    int m_fd;
    QSocketNotifier m_notifier;
    qint64 m_received = 0;
    QByteArray m_head;
    bool m_ended = false;
};

} // namespace

class TestManagementRelay : public QObject
{
    Q_OBJECT

private slots:
    void passesBothWaysAndCloses();
    void clientThatDoesNotReadIsCut_data();
    void clientThatDoesNotReadIsCut();
    void readingClientIsNeverCut();
};

void TestManagementRelay::passesBothWaysAndCloses()
{
    Side daemon, client;
    QVERIFY(daemon.valid() && client.valid());
    ManagementRelay relay(&daemon.relaySide, &client.relaySide);
    QSignalSpy closed(&relay, &ManagementRelay::closed);
    Reader atDaemon(daemon.far), atClient(client.far);

    QCOMPARE(::send(client.far, "hold release\n", 13, MSG_NOSIGNAL), ssize_t(13));
    QTRY_COMPARE(atDaemon.head(), QByteArray("hold release\n"));
    // The daemon's last words reach the client before the relay reports the end.
    QCOMPARE(::send(daemon.far, ">INFO:bye\n", 10, MSG_NOSIGNAL), ssize_t(10));
    ::shutdown(daemon.far, SHUT_RDWR);
    QTRY_COMPARE(closed.count(), 1);
    QTRY_COMPARE(atClient.head(), QByteArray(">INFO:bye\n"));
    QVERIFY(!relay.isStalled());
}

void TestManagementRelay::clientThatDoesNotReadIsCut_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("atLeastMs");
    // A flood: cut as soon as more than 4 MiB wait.
    QTest::newRow("flood") << 16 * MiB
                           << QStringLiteral("the client did not read its management channel (more than 4 MiB waited for it)")
                           << 0;
    // Less than 4 MiB, but more than 256 KiB waiting for 5 s on end.
    QTest::newRow("backlog for 5 s")
        << 2 * MiB
        << QStringLiteral("the client did not read its management channel (more than 256 KiB waited for it for 5 s)")
        << ManagementRelay::SlowClientMs - 200;
}

void TestManagementRelay::clientThatDoesNotReadIsCut()
{
    QFETCH(qint64, sent);
    QFETCH(QString, reason);
    QFETCH(int, atLeastMs);
    Side daemon, client;
    QVERIFY(daemon.valid() && client.valid());
    ManagementRelay relay(&daemon.relaySide, &client.relaySide);
    QSignalSpy stalled(&relay, &ManagementRelay::stalled);
    QElapsedTimer elapsed;
    elapsed.start();
    Writer writer(daemon.far, sent);

    QTRY_COMPARE_WITH_TIMEOUT(stalled.count(), 1, ManagementRelay::SlowClientMs + 3000);
    QVERIFY2(elapsed.elapsed() >= atLeastMs, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(stalled.first().first().toString(), reason);
    QVERIFY(relay.isStalled());
    qInfo("cut after %lld ms; at most %lld bytes waited for the client", elapsed.elapsed(), relay.peakClientBacklog());
    // What waits for the client stays bounded: the limit and one read of the daemon.
    QVERIFY2(relay.peakClientBacklog() <= ManagementRelay::MaxClientBacklogBytes + 64 * KiB,
             qPrintable(QString::number(relay.peakClientBacklog())));
    const qint64 backlog = client.relaySide.bytesToWrite();

    // The daemon is still read (it never blocks on the relay), and what it sends now
    // is dropped: the backlog does not grow.
    Writer more(daemon.far, 16 * MiB);
    QTRY_VERIFY_WITH_TIMEOUT(writer.done() && more.done(), 10000);
    QCOMPARE(client.relaySide.bytesToWrite(), backlog);
    QVERIFY(relay.peakClientBacklog() <= ManagementRelay::MaxClientBacklogBytes + 64 * KiB);
}

void TestManagementRelay::readingClientIsNeverCut()
{
    Side daemon, client;
    QVERIFY(daemon.valid() && client.valid());
    ManagementRelay relay(&daemon.relaySide, &client.relaySide);
    QSignalSpy stalled(&relay, &ManagementRelay::stalled);
    const qint64 total = 48 * MiB;  // far more than any limit
    Writer writer(daemon.far, total);
    Reader reader(client.far);
    QTRY_COMPARE_WITH_TIMEOUT(reader.received(), total, 30000);
    QVERIFY(writer.done());
    QCOMPARE(stalled.count(), 0);
    QVERIFY(!relay.isStalled());
    QVERIFY(reader.head().startsWith(QByteArray(QByteArray(63, 'x') + '\n')));
}

QTEST_GUILESS_MAIN(TestManagementRelay)
#include "tst_managementrelay.moc"
