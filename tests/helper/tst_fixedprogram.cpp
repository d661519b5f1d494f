// How the helper runs the system's tools: a fixed path, an argument vector, a bare
// environment, a time limit, and a one-line reason when the tool fails.
#include <QtTest>

#include <csignal>

#include "fixedprogram.h"

// Each runs_data row is one run of fixedprogram::run with the result, output and reason prefix it
// should give.
class TestFixedProgram : public QObject
{
    Q_OBJECT

private slots:
    void runs_data();
    void runs();
    void timeLimit();
    void tools();
};

void TestFixedProgram::runs_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("reason");

    // cat copies its input, which shows that the input reaches the program's stdin and the whole
    // output comes back.
    QTest::newRow("input in, output out") << QStringLiteral("/bin/cat") << QStringList() << QByteArray("a\nb\n") << true
                                          << QByteArray("a\nb\n") << QString();
    // echo receives both words literally; a shell would have expanded $HOME and run the backquoted
    // command.
    QTest::newRow("arguments are not a shell's") << QStringLiteral("/bin/echo") << QStringList{QStringLiteral("$HOME;id"), QStringLiteral("`id`")}
                                                 << QByteArray() << true << QByteArray("$HOME;id `id`\n") << QString();
    // env prints its whole environment, so exactly one PATH line means nothing is inherited from
    // the test.
    QTest::newRow("bare environment") << QStringLiteral("/usr/bin/env") << QStringList() << QByteArray() << true
                                      << QByteArray("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n") << QString();
    // pwd shows that the program is started in the root directory.
    QTest::newRow("working directory") << QStringLiteral("/bin/pwd") << QStringList() << QByteArray() << true
                                       << QByteArray("/\n") << QString();
    // A failure's reason carries the program, its exit code and its error output, all on one line.
    QTest::newRow("failure with its message") << QStringLiteral("/bin/ls") << QStringList{QStringLiteral("/no/such/thing")}
                                              << QByteArray() << false << QByteArray()
                                              << QStringLiteral("/bin/ls failed (exit code 2): /bin/ls: cannot access '/no/such/thing': No such file or directory");
    // A relative name and an empty one are both refused before anything runs.
    QTest::newRow("relative program") << QStringLiteral("cat") << QStringList() << QByteArray() << false << QByteArray()
                                      << QStringLiteral("the program is not available");
    QTest::newRow("no program") << QString() << QStringList() << QByteArray() << false << QByteArray()
                                << QStringLiteral("the program is not available");
    // Only this prefix is compared, because the rest is the system's error text.
    QTest::newRow("missing program") << QStringLiteral("/no/such/program") << QStringList() << QByteArray() << false
                                     << QByteArray() << QStringLiteral("cannot run /no/such/program: ");
}

void TestFixedProgram::runs()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(bool, ok);
    QFETCH(QByteArray, output);
    QFETCH(QString, reason);
    // got starts as a marker, so a failing run can be checked to leave the output untouched.
    QByteArray got = "untouched";
    QString error;
    QCOMPARE(fixedprogram::run(program, arguments, input, &got, &error), ok);
    if (ok) {
        QCOMPARE(got, output);
    } else {
        QCOMPARE(got, QByteArray("untouched"));
        // startsWith allows reasons that end in system text; the check below holds the rule that a
        // reason is one line.
        QVERIFY2(error.startsWith(reason), qPrintable(error));
        QVERIFY(!error.contains(QLatin1Char('\n')));
    }
}

void TestFixedProgram::timeLimit()
{
    QElapsedTimer timer;
    timer.start();
    QString error;
    // The last argument is a limit far below sleep's 30 s, so the run has to fail.
    QVERIFY(!fixedprogram::run(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, nullptr, &error, 200));
    QVERIFY2(error.contains(QLatin1String("did not finish")), qPrintable(error));
    // Killed, not waited for.
    QVERIFY(timer.elapsed() < 20000);
}

void TestFixedProgram::tools()
{
    // Debian's own, by absolute path.
    QCOMPARE(fixedprogram::nftProgram(), QStringLiteral("/usr/sbin/nft"));
    // ip is accepted in either directory.
    QVERIFY(fixedprogram::ipProgram() == QLatin1String("/usr/sbin/ip") || fixedprogram::ipProgram() == QLatin1String("/sbin/ip"));
    // A known name maps to its uid; an unknown name gives no value rather than 0.
    QCOMPARE(fixedprogram::userId("root"), std::optional<uid_t>(0));
    QCOMPARE(fixedprogram::userId("no-such-user-here"), std::nullopt);
}

QTEST_GUILESS_MAIN(TestFixedProgram)

#include "tst_fixedprogram.moc"
