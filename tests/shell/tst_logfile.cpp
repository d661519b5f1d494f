#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "base/logfile.h"
#include "base/logging.h"

// The log a user switches on: a private file, rotated at its bound, and no secret in it
// whatever spelling the line gives the secret.
class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void masksSecrets_data();
    void masksSecrets();
    void writesPrivateRotatedFiles();
    void refusesAPlantedFile_data();
    void refusesAPlantedFile();
    void levels_data();
    void levels();
};

void TestLogFile::cleanup()
{
    LogFile::stop();
}

void TestLogFile::masksSecrets_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("secret");
    const QString key = QStringLiteral("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7");
    QTest::newRow("private key in a profile") << QStringLiteral("\"-----BEGIN PRIVATE KEY-----\\n") + key
            + QStringLiteral("\\n-----END PRIVATE KEY-----\"") << key;
    QTest::newRow("private key cut short") << QStringLiteral("-----BEGIN RSA PRIVATE KEY----- ") + key << key;
    QTest::newRow("static key") << QStringLiteral("-----BEGIN OpenVPN Static key V1-----\\n0123abcd9876\\n") << "0123abcd9876";
    QTest::newRow("inline key block") << QStringLiteral("<key>\\nsecretkeymaterial\\n</key>") << "secretkeymaterial";
    QTest::newRow("inline credentials") << QStringLiteral("<auth-user-pass>\\nalice\\nvpnpass99\\n</auth-user-pass>")
                                        << "vpnpass99";
    QTest::newRow("api key in a url") << QStringLiteral("url: https://10.0.0.1/api/v1/remote/access/0?api_key=k3y99x&a=1")
                                      << "k3y99x";
    QTest::newRow("api key in json") << QStringLiteral("{\\\"api_key\\\": \\\"jsonkey77\\\"}") << "jsonkey77";
    QTest::newRow("access token header") << QStringLiteral("x-access-token: tok3n55") << "tok3n55";
    QTest::newRow("basic authorization") << QStringLiteral("Authorization: Basic YWxpY2U6c2VjcmV0") << "YWxpY2U6c2VjcmV0";
    QTest::newRow("management password echo") << QStringLiteral("\"send: password \\\"Auth\\\" \\\"echoed-pass\\\"\"")
                                              << "echoed-pass";
    QTest::newRow("a registered secret") << QStringLiteral("Credentials: alice Tr0ub4dor&3") << "Tr0ub4dor&3";
    QTest::newRow("a registered secret, quoted") << QStringLiteral("\"pass \\\"q\\\\uote\\\" end\"") << "\\\"q\\\\uote\\\"";
}

void TestLogFile::masksSecrets()
{
    QFETCH(QString, line);
    QFETCH(QString, secret);
    LogFile::addSecret(QStringLiteral("Tr0ub4dor&3"));
    LogFile::addSecret(QStringLiteral("\"q\\uote\""));
    const QString masked = LogFile::maskSecrets(line);
    QVERIFY2(!masked.contains(secret), qPrintable(masked));
    QVERIFY2(masked.contains(QLatin1String("***")) || masked.contains(QLatin1String("hidden")), qPrintable(masked));
}

void TestLogFile::writesPrivateRotatedFiles()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString directory = home.filePath(QStringLiteral("state/corrivo2"));
    QString error;
    QVERIFY2(LogFile::start(directory, 4, &error), qPrintable(error));
    LogFile::addSecret(QStringLiteral("hunter2-secret"));
    const QString line = QStringLiteral("x").repeated(1000);
    const int lines = int(LogFile::MaxBytes / 1000) * (LogFile::KeptFiles + 2);
    for (int i = 0; i < lines; ++i)
        logMessage(4, "hlv_vpn", "TestLogFile", line + QStringLiteral(" hunter2-secret"));
    qWarning("a warning reaches the file too");
    LogFile::stop();

    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(directory).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    const QStringList files = QDir(directory).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files, (QStringList{QStringLiteral("corrivo2.log"), QStringLiteral("corrivo2.log.1"),
                                 QStringLiteral("corrivo2.log.2"), QStringLiteral("corrivo2.log.3")}));
    for (const QString &name : files) {
        const QString path = directory + QLatin1Char('/') + name;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(info.st_size <= LogFile::MaxBytes);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(!content.contains("hunter2-secret"));
        QVERIFY(content.contains("TestLogFile(): "));
    }
    QFile current(directory + QStringLiteral("/corrivo2.log"));
    QVERIFY(current.open(QIODevice::ReadOnly));
    QVERIFY(current.readAll().contains("a warning reaches the file too"));
}

void TestLogFile::refusesAPlantedFile_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("link to another file") << "link";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("directory link") << "directory link";
}

void TestLogFile::refusesAPlantedFile()
{
    QFETCH(QString, plant);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString victim = home.filePath(QStringLiteral("victim"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("untouched\n");
    file.close();
    QString directory = home.filePath(QStringLiteral("corrivo2"));
    if (plant == QLatin1String("directory link")) {
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(home.filePath(QStringLiteral("elsewhere")), directory));
    } else {
        QVERIFY(QDir().mkpath(directory));
        const QString log = directory + QStringLiteral("/corrivo2.log");
        if (plant == QLatin1String("link"))
            QVERIFY(QFile::link(victim, log));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
    }
    QString error;
    QVERIFY(!LogFile::start(directory, 4, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("untouched\n"));
}

void TestLogFile::levels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("given");
    QTest::addColumn<int>("level");
    QTest::newRow("not asked") << "" << false << 0;
    QTest::newRow("bare") << "" << true << 4;
    QTest::newRow("errors only") << "1" << true << 1;
    QTest::newRow("zero") << "0" << true << -1;
    QTest::newRow("too high") << "5" << true << -1;
    QTest::newRow("not a number") << "all" << true << -1;
}

void TestLogFile::levels()
{
    QFETCH(QString, text);
    QFETCH(bool, given);
    QFETCH(int, level);
    QCOMPARE(LogFile::levelFromText(text, given), level);
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"
