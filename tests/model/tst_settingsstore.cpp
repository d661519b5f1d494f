/*
 * Tests SettingsStore, which keeps key/value settings in one enciphered file, together with the
 * Preferences, DomainList and HlvSettingsFormat code that reads and writes through it. Each test
 * builds stores on the test home's settings path, changes values through setValue or the typed
 * setters, and reads them back from a fresh store, so every value goes through the file. Writes
 * are delayed and grouped, and the tests watch the written and writeFailed signals and status() to
 * see when a write happened or failed. initTestCase sets up the test identity once, and init wipes
 * the home before every test and every data row, so no file carries over. Other tests compare the
 * file byte for byte with what QSettings writes on a format registered here, and feed
 * HlvSettingsFormat::read hand-built streams.
 */
#include <QtTest>
#include <functional>
#include <QRect>
#include <QBuffer>

#include <QDataStream>
#include <QFile>
#include <QPoint>
#include <QSize>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "logcapture.h"
#include "model/blowfish.h"
#include "model/domainlist.h"
#include "model/hlvdevice.h"
#include "model/hlvdomain.h"
#include "model/preferences.h"
#include "model/settingsformat.h"
#include "model/settingsstore.h"
#include "testhome.h"

// QtTest runs the private slots in declaration order; each slot ending in _data supplies the rows
// for the slot of the same name without that suffix.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void readsOnlyStoredTypes_data();
    void readsOnlyStoredTypes();
    void defaultsWithoutFile();
    void valuesSurviveANewStore();
    void fileLayout();
    void fileIsPrivateToItsOwner();
    void sameFileAsQSettingsWrote();
    void burstOfChangesIsOneWrite_data();
    void burstOfChangesIsOneWrite();
    void sameValueIsNoWrite();
    void failedWriteIsReportedAndRetried_data();
    void failedWriteIsReportedAndRetried();
    void plantedPathIsNotFollowedNorReplaced_data();
    void plantedPathIsNotFollowedNorReplaced();
    void unreadableFileReadsAsDefaults_data();
    void unreadableFileReadsAsDefaults();
    void keysAreCaseSensitive();
    void typedAccessorsUseTheStoredKeys_data();
    void typedAccessorsUseTheStoredKeys();
    void clearOperations();
    void favouriteAndRecentDevices_data();
    void favouriteAndRecentDevices();
    void noStoredDomains();
    void storedDomainsRoundTrip();
    void storedNonObjectReadsAsFallback();

private:
    void writeRawFile(const QByteArray &bytes);
};

namespace {

// Returns the whole settings file, or an empty array when it cannot be opened, so callers can
// compare the file's contents without checking first whether it exists.
QByteArray fileBytes()
{
    QFile file(TestHome::settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Runs once before the first test, whereas init runs before each test and each data row.
void TestSettingsStore::initTestCase()
{
    TestHome::setUpIdentity();
}

void TestSettingsStore::init()
{
    // Starting every test from an empty home means a missing file is the default state, which
    // defaultsWithoutFile and the failure tests rely on.
    TestHome::wipe();
}

void TestSettingsStore::writeRawFile(const QByteArray &bytes)
{
    // Creates the settings directory if needed and truncates any file already there, so the file
    // holds exactly the given bytes; an empty array leaves an empty file.
    const QString path = TestHome::settingsFilePath();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestSettingsStore::defaultsWithoutFile()
{
    SettingsStore settings(TestHome::settingsFilePath());
    // A missing file is not an error: status stays NoError and every read below returns its
    // fallback.
    QCOMPARE(settings.status(), SettingsStore::NoError);
    QVERIFY(settings.fileName().endsWith(QLatin1String("/Halvane/Corrivo 2.hlv")));
    QVERIFY(settings.value(QStringLiteral("domains")).toList().isEmpty());
    QVERIFY(settings.domainsJson().isEmpty());
    QVERIFY(settings.virtualSerialPortRecords().isEmpty());
    // -1 is the fallback for the last opened domain id when the key is absent.
    QCOMPARE(Preferences(settings).lastDomainIdOpened(), -1);
    QCOMPARE(settings.value(QStringLiteral("auth/username"), QString()).toString(), QString());
    QCOMPARE(settings.value(QStringLiteral("hlv/tour1"), true).toBool(), true);
    // Reading writes nothing.
    QVERIFY(settings.flush());
    // flush succeeds when nothing is pending, and only reads happened, so no file may appear.
    QVERIFY(!QFile::exists(settings.fileName()));
}

void TestSettingsStore::valuesSurviveANewStore()
{
    {
        SettingsStore settings(TestHome::settingsFilePath());
        Preferences(settings).setLastDomainIdOpened(12);
        // The negative x checks that a position left of the screen origin survives the round trip.
        settings.setWindowGeometry(QSize(1024, 768), QPoint(-5, 40));
        // A non-ASCII letter, a space and double quotes check that the string's content passes
        // through the encoding unchanged.
        settings.setValue(QStringLiteral("auth/password"), QStringLiteral("p\u00e4ss \"w\""));
        // Written by the destructor.
    }
    // The inner scope has ended, so the first store's destructor has already written the file this
    // store opens.
    SettingsStore settings(TestHome::settingsFilePath());
    QCOMPARE(settings.status(), SettingsStore::NoError);
    QCOMPARE(Preferences(settings).lastDomainIdOpened(), 12);
    QCOMPARE(settings.value(QStringLiteral("window/size")).toSize(), QSize(1024, 768));
    QCOMPARE(settings.value(QStringLiteral("window/pos")).toPoint(), QPoint(-5, 40));
    QCOMPARE(settings.value(QStringLiteral("auth/password")).toString(), QStringLiteral("p\u00e4ss \"w\""));
}

// The file as earlier versions wrote it, taken apart without the store's own reader.
void TestSettingsStore::fileLayout()
{
    {
        SettingsStore settings(TestHome::settingsFilePath());
        settings.setValue(QStringLiteral("auth/username"), QStringLiteral("mario"));
        Preferences(settings).setLastDomainIdOpened(3);
        settings.setDomainsJson(QJsonArray{QJsonObject{{QStringLiteral("id"), 5}, {QStringLiteral("name"), QStringLiteral("Nord")}}});
        // flush writes now instead of waiting for the delayed write, so the bytes can be read
        // straight after the scope.
        QVERIFY(settings.flush());
    }
    const QByteArray bytes = fileBytes();
    QVERIFY(bytes.size() > 4);

    // The first four bytes are a big-endian length; it must equal the bytes that follow and be a
    // whole number of 8-byte cipher blocks, at least one.
    const quint32 length = qFromBigEndian<quint32>(bytes.constData());
    QCOMPARE(qsizetype(length), bytes.size() - 4);
    QVERIFY(length >= 8);
    QCOMPARE(length % 8, 0u);
    // A stored value must not appear in plain text in the file, showing the body is enciphered.
    QVERIFY(!bytes.contains("mario"));

    // The body is decrypted with the format's key and padding on, then read as the QDataStream
    // form of a QMap<QString, QVariant>.
    Blowfish cipher(HlvSettingsFormat::key());
    cipher.setPaddingEnabled(true);
    const QByteArray clear = cipher.decrypted(bytes.mid(4));
    QMap<QString, QVariant> map;
    QDataStream in(clear);
    in >> map;
    QCOMPARE(in.status(), QDataStream::Ok);
    // atEnd checks that nothing follows the map in the decrypted text.
    QVERIFY(in.atEnd());
    QCOMPARE(map.value(QStringLiteral("auth/username")).toString(), QStringLiteral("mario"));
    QCOMPARE(map.value(QStringLiteral("last_domain_id_opened")).toInt(), 3);
    // The list as a list of maps, as QSettings stored the JSON's variant form.
    const QVariant domains = map.value(QStringLiteral("domains"));
    // The JSON array is stored as its variant form, a QVariantList of QVariantMap, not as JSON
    // text.
    QCOMPARE(domains.metaType().id(), int(QMetaType::QVariantList));
    QCOMPARE(domains.toList().at(0).metaType().id(), int(QMetaType::QVariantMap));
    QCOMPARE(domains.toList().at(0).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("Nord"));
}

void TestSettingsStore::fileIsPrivateToItsOwner()
{
    // Even over a file that was not.
    writeRawFile(QByteArray());
    // The file starts world-readable, and the umask below would keep new files readable by others
    // too, so a 0600 result shows the store sets the mode itself.
    QCOMPARE(::chmod(QFile::encodeName(TestHome::settingsFilePath()).constData(), 0644), 0);
    // umask returns the mask it replaces, which is restored once the store's scope has ended.
    const mode_t previous = umask(0022);
    {
        SettingsStore settings(TestHome::settingsFilePath());
        settings.setValue(QStringLiteral("auth/password"), QStringLiteral("secret"));
        QVERIFY(settings.flush());
    }
    umask(previous);
    struct stat info {};
    QCOMPARE(stat(QFile::encodeName(TestHome::settingsFilePath()).constData(), &info), 0);
    // Only the nine permission bits are compared, leaving out the file-type bits of st_mode.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

namespace {

// How earlier versions wrote the file: QSettings on a format registered with this
// writer, the map's QDataStream form framed by fileFor().
bool writeAsEarlierVersions(QIODevice &device, const QSettings::SettingsMap &map)
{
    // The map is serialised in its own scope so the stream is done writing before clearText is
    // framed.
    QByteArray clearText;
    {
        QDataStream out(&clearText, QIODevice::WriteOnly);
        out << map;
    }
    const QByteArray file = HlvSettingsFormat::fileFor(clearText);
    // QSettings treats a false return as a failed write, so success means every framed byte
    // reached the device.
    return device.write(file) == file.size();
}

} // namespace

// The same values give the same bytes as QSettings on the earlier format wrote, and
// each side reads the other's file.
void TestSettingsStore::sameFileAsQSettingsWrote()
{
    // Static, so the format is registered once per process; reads use HlvSettingsFormat::read and
    // writes use the writer above, with keys kept case-sensitive.
    static const QSettings::Format earlier
        = QSettings::registerFormat(QStringLiteral("hlv"), HlvSettingsFormat::read, writeAsEarlierVersions, Qt::CaseSensitive);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString byQSettings = dir.filePath(QStringLiteral("qsettings.hlv"));
    const QString byStore = dir.filePath(QStringLiteral("store.hlv"));
    // The domain mixes a non-ASCII name, a bool, a nested array and a JSON null, so the variant
    // forms of all of these must match between the two writers.
    const QJsonArray domains{QJsonObject{{QStringLiteral("id"), 42},
                                         {QStringLiteral("name"), QStringLiteral("Usine \u00c6r\u00f8")},
                                         {QStringLiteral("vpn_enable"), true},
                                         {QStringLiteral("devices"), QJsonArray{QJsonObject{{QStringLiteral("id"), 7},
                                                                                            {QStringLiteral("vpn_ip"), QJsonValue::Null}}}}}};
    {
        QSettings settings(byQSettings, earlier);
        settings.setValue(QStringLiteral("domains"), domains.toVariantList());
        settings.setValue(QStringLiteral("auth/username"), QStringLiteral("alice"));
        settings.setValue(QStringLiteral("hlv/tour2"), false);
        settings.setValue(QStringLiteral("last_domain_id_opened"), 42);
        settings.setValue(QStringLiteral("favourite_devices"), QVariantList{7, 9});
        settings.setValue(QStringLiteral("window/size"), QSize(1000, 760));
        settings.setValue(QStringLiteral("window/pos"), QPoint(-3, 40));
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    {
        // The store reaches the same values through its typed setters rather than by setting the
        // keys directly.
        SettingsStore settings(byStore);
        settings.setDomainsJson(domains);
        settings.setCredentials(QStringLiteral("alice"), QString());
        // setCredentials also sets the password key, so it is removed to leave the same keys as
        // the QSettings side, which never set a password.
        settings.remove(QStringLiteral("auth/password"));
        Preferences preferences(settings);
        // setTourNotNeeded(2) has to give hlv/tour2 = false, as the QSettings side stored it, for
        // the bytes to match.
        preferences.setTourNotNeeded(2);
        preferences.setLastDomainIdOpened(42);
        preferences.setFavouriteDevice(7, true);
        preferences.setFavouriteDevice(9, true);
        settings.setWindowGeometry(QSize(1000, 760), QPoint(-3, 40));
        QVERIFY(settings.flush());
    }
    QFile stored(byStore);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QFile earlierFile(byQSettings);
    QVERIFY(earlierFile.open(QIODevice::ReadOnly));
    // Equal bytes mean the same keys, the same variant types, the same order and the same framing;
    // hex makes a mismatch readable in the failure message.
    QCOMPARE(stored.readAll().toHex(), earlierFile.readAll().toHex());

    // Each side then reads the other's file: the store reads the QSettings file and QSettings
    // reads the store's file.
    const SettingsStore reading(byQSettings);
    QCOMPARE(reading.status(), SettingsStore::NoError);
    QCOMPARE(reading.domainsJson(), domains);
    QCOMPARE(reading.windowPosition(QPoint()), QPoint(-3, 40));
    QSettings qsettings(byStore, earlier);
    QCOMPARE(qsettings.status(), QSettings::NoError);
    QCOMPARE(qsettings.value(QStringLiteral("favourite_devices")).toList(), (QVariantList{7, 9}));
}

void TestSettingsStore::burstOfChangesIsOneWrite_data()
{
    // Rows range from a single change to a thousand, so grouping does not depend on how many
    // changes come in.
    QTest::addColumn<int>("changes");
    QTest::newRow("one") << 1;
    QTest::newRow("ten") << 10;
    QTest::newRow("a thousand") << 1000;
}

void TestSettingsStore::burstOfChangesIsOneWrite()
{
    QFETCH(int, changes);
    // Each change below sets a value the store does not hold yet, so each one counts as a change.
    SettingsStore settings(TestHome::settingsFilePath());
    QSignalSpy written(&settings, &SettingsStore::written);
    QSignalSpy failed(&settings, &SettingsStore::writeFailed);
    Preferences preferences(settings);
    for (int i = 1; i <= changes; ++i) {
        preferences.setLastDomainIdOpened(i);
        preferences.addRecentDevice(i);
    }
    // Nothing is written while the burst goes on.
    QCOMPARE(written.size(), 0);
    QVERIFY(!QFile::exists(TestHome::settingsFilePath()));

    // QTRY_COMPARE turns the event loop until the delayed write emits written, failing after its
    // default timeout.
    QTRY_COMPARE(written.size(), 1);
    struct stat first {};
    QCOMPARE(stat(QFile::encodeName(TestHome::settingsFilePath()).constData(), &first), 0);
    // Nothing is left to write: a flush writes nothing more.
    QVERIFY(settings.flush());
    QCOMPARE(written.size(), 1);
    QCOMPARE(failed.size(), 0);
    struct stat after {};
    QCOMPARE(stat(QFile::encodeName(TestHome::settingsFilePath()).constData(), &after), 0);
    // The same inode and written still at 1 show that the flush after the delayed write touched
    // nothing.
    QCOMPARE(after.st_ino, first.st_ino);

    SettingsStore reread(TestHome::settingsFilePath());
    // The last value wins: with 10 changes the last domain id reads 10 and device 10 heads the
    // recent list.
    QCOMPARE(Preferences(reread).lastDomainIdOpened(), changes);
    QCOMPARE(Preferences(reread).recentDeviceIds().first(), changes);
}

void TestSettingsStore::sameValueIsNoWrite()
{
    SettingsStore settings(TestHome::settingsFilePath());
    Preferences preferences(settings);
    preferences.setLanguage(QStringLiteral("it"));
    // This flush writes the first change; the spy is created afterwards so only later writes are
    // counted.
    QVERIFY(settings.flush());
    QSignalSpy written(&settings, &SettingsStore::written);
    preferences.setLanguage(QStringLiteral("it"));
    // Setting the same string through the raw key must also count as no change.
    settings.setValue(QStringLiteral("hlv/language"), QStringLiteral("it"));
    QVERIFY(settings.flush());
    QCOMPARE(written.size(), 0);
    // The same number as another type is a change.
    settings.setValue(QStringLiteral("hlv/language"), 7);
    QVERIFY(settings.flush());
    QCOMPARE(written.size(), 1);
}

// A write that fails is said once, in the log and by the signal; the file on disk stays
// as it was, and the values stay in memory until a later write succeeds.
void TestSettingsStore::failedWriteIsReportedAndRetried_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::newRow("disk full (file size limit)") << "limit";
    QTest::newRow("directory at the file's name") << "directory";
    QTest::newRow("directory is a link") << "linked directory";
}

void TestSettingsStore::failedWriteIsReportedAndRetried()
{
    // Each row sets up one obstacle that makes the next write fail, then removes it to show the
    // retry.
    QFETCH(QString, obstacle);
    const QString path = TestHome::settingsFilePath();
    const QString directory = QFileInfo(path).absolutePath();
    SettingsStore settings(path);
    settings.setValue(QStringLiteral("auth/username"), QStringLiteral("first"));
    // A first successful write gives a known file to compare with after the failed write.
    QVERIFY(settings.flush());
    const QByteArray before = fileBytes();
    QVERIFY(!before.isEmpty());

    // The obstacle, and its removal.
    std::function<void()> clear;
    struct rlimit limit {};
    QTemporaryDir elsewhere;
    if (obstacle == QLatin1String("limit")) {
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // The file size limit is set to the current file's size; the 4000-character password below
        // makes the new file larger, so its write goes past the limit.
        const struct rlimit tiny = {rlim_t(before.size()), limit.rlim_max};
        // Ignoring SIGXFSZ makes the write that goes past the limit return an error instead of
        // ending the test process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        // The lambda copies the old limit and handler so clear can restore both later.
        clear = [limit, previousHandler] {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, previousHandler);
        };
    } else if (obstacle == QLatin1String("directory")) {
        QVERIFY(QFile::remove(path));
        // A directory now sits at the file's own name, so no file can be written there.
        QVERIFY(QDir().mkdir(path));
        clear = [path] { QDir().rmdir(path); };
    } else {
        QVERIFY(elsewhere.isValid());
        QVERIFY(QDir(directory).removeRecursively());
        // The settings directory itself becomes a symbolic link to a temporary directory.
        QVERIFY(QFile::link(elsewhere.path(), directory));
        clear = [directory] { QFile::remove(directory); };
    }
    // The guard removes the obstacle even when a check below returns early; it is dismissed and
    // clear called directly once the failure has been checked.
    auto cleanUp = qScopeGuard(clear);

    LogCapture log(1);
    QSignalSpy failed(&settings, &SettingsStore::writeFailed);
    QSignalSpy written(&settings, &SettingsStore::written);
    settings.setValue(QStringLiteral("auth/password"), QString(4000, QLatin1Char('p')));
    // The failure comes from the delayed write, so it is awaited; its message starts with the path
    // and a colon.
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(written.size(), 0);
    QVERIFY(failed.at(0).at(0).toString().startsWith(path + QStringLiteral(": ")));
    QCOMPARE(settings.status(), SettingsStore::AccessError);
    QCOMPARE(log.lines().filter(QStringLiteral("Settings not written: ") + path).size(), 1);
    // An explicit flush retries at once, fails again and emits writeFailed a second time.
    QVERIFY(!settings.flush());
    QCOMPARE(failed.size(), 2);

    cleanUp.dismiss();
    clear();
    if (obstacle == QLatin1String("limit"))
        QCOMPARE(fileBytes(), before);
    else if (obstacle == QLatin1String("linked directory"))
        // Nothing was written through the link.
        QVERIFY(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    // No new file is left behind.
    QVERIFY(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() <= 1);

    // The next change writes everything.
    settings.setValue(QStringLiteral("hlv/language"), QStringLiteral("de"));
    QTRY_COMPARE(written.size(), 1);
    QCOMPARE(settings.status(), SettingsStore::NoError);
    SettingsStore reread(path);
    QCOMPARE(reread.username(), QStringLiteral("first"));
    QCOMPARE(reread.password(), QString(4000, QLatin1Char('p')));
    QCOMPARE(Preferences(reread).language(QString()), QStringLiteral("de"));
}

// Someone who can write the settings directory (a home shared with a root run) plants
// something at the settings path: a link to a file of their choosing, a FIFO that would
// hold a reader forever, a directory. Nothing is read through it or written through
// it, and it stays as it was.
void TestSettingsStore::plantedPathIsNotFollowedNorReplaced_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("link to a file elsewhere") << "elsewhere";
    QTest::newRow("link to a sibling file") << "sibling";
    QTest::newRow("link to a missing file") << "missing";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("directory") << "directory";
}

void TestSettingsStore::plantedPathIsNotFollowedNorReplaced()
{
    // Each row places a link, a FIFO or a directory at the settings path before any store opens
    // it.
    QFETCH(QString, planted);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString path = TestHome::settingsFilePath();
    const QString directory = QFileInfo(path).absolutePath();
    QVERIFY(QDir().mkpath(directory));
    // The three link rows differ only in where the link points: outside the settings directory,
    // beside the settings path, or at nothing.
    const bool isLink = planted == QLatin1String("elsewhere") || planted == QLatin1String("sibling")
        || planted == QLatin1String("missing");
    // The sibling victim lies in the settings directory itself; the others lie in a temporary
    // directory.
    const QString victim = planted == QLatin1String("sibling") ? directory + QStringLiteral("/victim")
                                                               : elsewhere.filePath(QStringLiteral("victim"));
    // A settings file of ours, so that reading through the link would show.
    QMap<QString, QVariant> map;
    map.insert(QStringLiteral("auth/username"), QStringLiteral("planted"));
    // The victim holds a valid settings file, so a store that read through the link would return
    // its username.
    const QByteArray content = HlvSettingsFormat::encoded(map);
    if (planted == QLatin1String("elsewhere") || planted == QLatin1String("sibling")) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        file.close();
        // The victim's mode is fixed at 0644 so the check below can show that no mode change went
        // through the link.
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0644), 0);
    }
    if (isLink)
        QVERIFY(QFile::link(victim, path));
    else if (planted == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QDir().mkdir(path));
    // Captures by reference, so it removes whatever the row planted and the victim when the test
    // ends.
    const auto removePlanted = qScopeGuard([&] {
        if (planted == QLatin1String("directory"))
            QDir().rmdir(path);
        else
            QFile::remove(path);
        QFile::remove(victim);
    });

    {
        // Returns at all: a FIFO is not waited on.
        SettingsStore settings(path);
        // Opening reports AccessError, and nothing is read from the planted path.
        QCOMPARE(settings.status(), SettingsStore::AccessError);
        QCOMPARE(settings.username(), QString());
        QSignalSpy failed(&settings, &SettingsStore::writeFailed);
        settings.setValue(QStringLiteral("auth/password"), QStringLiteral("secret"));
        // The write fails too, and writeFailed is emitted once, for the flush.
        QVERIFY(!settings.flush());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(settings.status(), SettingsStore::AccessError);
    }

    QFileInfo info(path);
    if (isLink) {
        QVERIFY(info.isSymLink());
    } else if (planted == QLatin1String("fifo")) {
        struct stat status {};
        // lstat looks at the path itself without following it, and it must still be a FIFO.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(S_ISFIFO(status.st_mode));
    } else {
        QVERIFY(info.isDir() && !info.isSymLink());
        // The planted directory is still a real directory and is still empty, so nothing was
        // written into it.
        QVERIFY(QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
    if (planted == QLatin1String("missing")) {
        QVERIFY(!QFileInfo::exists(victim));
    } else if (isLink) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
        struct stat status {};
        QCOMPARE(lstat(QFile::encodeName(victim).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0644));
    }
    // Nothing else appeared beside the victim or the path either.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             planted == QLatin1String("elsewhere") ? QStringList{QStringLiteral("victim")} : QStringList());
    // QDir::System also lists FIFOs and broken links; the sibling row holds the path and the
    // victim, every other row the path alone.
    QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System).size(),
             planted == QLatin1String("sibling") ? 2 : 1);
}

void TestSettingsStore::unreadableFileReadsAsDefaults_data()
{
    // Each row is a file that must not read as settings.
    QTest::addColumn<QByteArray>("bytes");

    QSettings::SettingsMap map;
    map.insert(QStringLiteral("last_domain_id_opened"), 44);
    QByteArray clear;
    {
        QDataStream out(&clear, QIODevice::WriteOnly);
        out << map;
    }
    // Enciphers the map with the given key and writes it as a QDataStream QByteArray, which puts a
    // 32-bit big-endian length first, the same framing as the real file.
    auto fileWithKey = [&clear](const QByteArray &key) {
        Blowfish cipher(key);
        cipher.setPaddingEnabled(true);
        QByteArray file;
        QDataStream out(&file, QIODevice::WriteOnly);
        out << cipher.encrypted(clear);
        return file;
    };
    const QByteArray good = fileWithKey(HlvSettingsFormat::key());

    // Decrypting with the application's key gives text that is not a valid map.
    QTest::newRow("another key") << fileWithKey(QByteArrayLiteral("not the application's key"));
    // Drops the last 8-byte block, so the length announces 8 more bytes than follow.
    QTest::newRow("truncated") << good.left(good.size() - 8);
    // Replaces the length with a value far larger than the bytes that follow.
    QTest::newRow("length too large") << QByteArray::fromHex("7fffffff") + good.mid(4);
    QTest::newRow("garbage") << QByteArray("this is not a settings file at all");
    // The serialised map with no length and no cipher.
    QTest::newRow("plain map") << clear;
}

void TestSettingsStore::unreadableFileReadsAsDefaults()
{
    QFETCH(QByteArray, bytes);
    writeRawFile(bytes);

    SettingsStore settings(TestHome::settingsFilePath());
    // Unreadable content gives FormatError rather than AccessError, and reads fall back to
    // defaults.
    QCOMPARE(settings.status(), SettingsStore::FormatError);
    QCOMPARE(Preferences(settings).lastDomainIdOpened(), -1);
    // No key at all survives from a file that was partly decoded.
    QVERIFY(settings.keys().isEmpty());
}

void TestSettingsStore::keysAreCaseSensitive()
{
    {
        SettingsStore settings(TestHome::settingsFilePath());
        settings.setValue(QStringLiteral("Domains"), QStringLiteral("upper"));
    }
    SettingsStore settings(TestHome::settingsFilePath());
    QCOMPARE(settings.value(QStringLiteral("Domains")).toString(), QStringLiteral("upper"));
    // Stored under "Domains", the value does not answer for "domains": keys are compared with
    // their case.
    QVERIFY(!settings.contains(QStringLiteral("domains")));
}

// Files written by earlier versions hold these keys: each typed accessor writes and
// reads exactly them.
void TestSettingsStore::typedAccessorsUseTheStoredKeys_data()
{
    // fallback is what the accessor returns when the key is absent; for language, size and
    // position the test passes it in, for the others the accessor has its own.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("fallback");

    QTest::newRow("auth/username") << QStringLiteral("auth/username") << QVariant(QStringLiteral("alice")) << QVariant(QString());
    QTest::newRow("auth/password") << QStringLiteral("auth/password") << QVariant(QStringLiteral("s3cret")) << QVariant(QString());
    QTest::newRow("auth/last_username") << QStringLiteral("auth/last_username") << QVariant(QStringLiteral("bob")) << QVariant(QString());
    QTest::newRow("hlv/language") << QStringLiteral("hlv/language") << QVariant(QStringLiteral("it")) << QVariant(QStringLiteral("en"));
    QTest::newRow("hlv/tour3") << QStringLiteral("hlv/tour3") << QVariant(false) << QVariant(true);
    QTest::newRow("last_domain_id_opened") << QStringLiteral("last_domain_id_opened") << QVariant(8) << QVariant(-1);
    QTest::newRow("vpn/last_device_id") << QStringLiteral("vpn/last_device_id") << QVariant(42) << QVariant(-1);
    QTest::newRow("vpn/reconnect_after_sleep") << QStringLiteral("vpn/reconnect_after_sleep") << QVariant(false) << QVariant(true);
    QTest::newRow("window/size") << QStringLiteral("window/size") << QVariant(QSize(900, 700)) << QVariant(QSize(1, 2));
    QTest::newRow("window/pos") << QStringLiteral("window/pos") << QVariant(QPoint(30, 40)) << QVariant(QPoint(5, 6));
}

void TestSettingsStore::typedAccessorsUseTheStoredKeys()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, fallback);

    // Maps each key to its typed reader; the last branch covers window/pos.
    const auto read = [&key, &fallback](SettingsStore &settings) -> QVariant {
        const Preferences preferences(settings);
        if (key == QLatin1String("auth/username"))
            return settings.username();
        if (key == QLatin1String("auth/password"))
            return settings.password();
        if (key == QLatin1String("auth/last_username"))
            return settings.lastUsername();
        if (key == QLatin1String("hlv/language"))
            return preferences.language(fallback.toString());
        if (key == QLatin1String("hlv/tour3"))
            return preferences.tourIsNeeded(3);
        if (key == QLatin1String("last_domain_id_opened"))
            return preferences.lastDomainIdOpened();
        if (key == QLatin1String("vpn/last_device_id"))
            return preferences.lastDeviceId();
        if (key == QLatin1String("vpn/reconnect_after_sleep"))
            return preferences.reconnectAfterSleep();
        if (key == QLatin1String("window/size"))
            return settings.windowSize(fallback.toSize());
        return settings.windowPosition(fallback.toPoint());
    };

    // Nothing stored: the fallback.
    {
        SettingsStore settings(TestHome::settingsFilePath());
        QCOMPARE(read(settings), fallback);
    }
    // Stored under the key by hand: the accessor reads it.
    {
        SettingsStore settings(TestHome::settingsFilePath());
        settings.setValue(key, stored);
    }
    {
        SettingsStore settings(TestHome::settingsFilePath());
        QCOMPARE(read(settings), stored);
        // Removed inside the scope so the destructor writes the removal, and the next store starts
        // without the key.
        settings.remove(key);
    }
    // Written by the accessor: found under the key.
    {
        SettingsStore settings(TestHome::settingsFilePath());
        QVERIFY(!settings.contains(key));
        Preferences preferences(settings);
        // Writes the value through the setter that belongs to the key; the final read then looks
        // under the raw key.
        if (key == QLatin1String("auth/username"))
            settings.setCredentials(stored.toString(), QString());
        else if (key == QLatin1String("auth/password"))
            settings.setCredentials(QString(), stored.toString());
        else if (key == QLatin1String("auth/last_username"))
            settings.setLastUsername(stored.toString());
        else if (key == QLatin1String("hlv/language"))
            preferences.setLanguage(stored.toString());
        else if (key == QLatin1String("hlv/tour3"))
            preferences.setTourNotNeeded(3);
        else if (key == QLatin1String("last_domain_id_opened"))
            preferences.setLastDomainIdOpened(stored.toInt());
        else if (key == QLatin1String("vpn/last_device_id"))
            preferences.setLastDeviceId(stored.toInt());
        else if (key == QLatin1String("vpn/reconnect_after_sleep"))
            preferences.setReconnectAfterSleep(stored.toBool());
        else if (key == QLatin1String("window/size"))
            settings.setWindowGeometry(stored.toSize(), QPoint());
        else
            settings.setWindowGeometry(QSize(), stored.toPoint());
    }
    SettingsStore settings(TestHome::settingsFilePath());
    // QVariant comparison also checks the type, so the setter must store for example an int and
    // not a string.
    QCOMPARE(settings.value(key), stored);
}

void TestSettingsStore::clearOperations()
{
    {
        SettingsStore settings(TestHome::settingsFilePath());
        settings.setValue(QStringLiteral("domains"), QVariantList{1, 2});
        settings.setValue(QStringLiteral("virtual_serial_ports"), QVariantList{3});
        Preferences preferences(settings);
        preferences.setLastDomainIdOpened(9);
        preferences.setFavouriteDevice(4, true);
        preferences.addRecentDevice(5);
        preferences.setLanguage(QStringLiteral("fr"));
    }
    {
        SettingsStore settings(TestHome::settingsFilePath());
        // clearDomains and clearVirtualSerialPorts leave each key present with an empty list
        // rather than removing it.
        settings.clearDomains();
        settings.clearVirtualSerialPorts();
        // forgetUserChoices resets the last opened domain, the favourites and the recent devices.
        Preferences(settings).forgetUserChoices();
    }
    SettingsStore settings(TestHome::settingsFilePath());
    QVERIFY(settings.contains(QStringLiteral("domains")));
    QVERIFY(settings.value(QStringLiteral("domains")).toList().isEmpty());
    QVERIFY(settings.value(QStringLiteral("virtual_serial_ports")).toList().isEmpty());
    const Preferences preferences(settings);
    QCOMPARE(preferences.lastDomainIdOpened(), -1);
    QVERIFY(preferences.favouriteDeviceIds().isEmpty());
    QVERIFY(preferences.recentDeviceIds().isEmpty());
    // What is not the user's stays.
    QCOMPARE(preferences.language(QString()), QStringLiteral("fr"));
}

// Each step runs on a store of its own, so every list is read back from the
// file: "+5" stars device 5, "-5" takes the star away, "r5" notes device 5 as recent,
// "clear" is the sign-in of another user.
void TestSettingsStore::favouriteAndRecentDevices_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("favourites");
    QTest::addColumn<QList<int>>("recents");

    // Each row lists steps, then the favourites and recent devices expected after them.
    QTest::newRow("nothing stored") << QStringList() << QList<int>() << QList<int>();
    QTest::newRow("starred in order, twice is once")
        << QStringList{QStringLiteral("+7"), QStringLiteral("+3"), QStringLiteral("+7")} << QList<int>{7, 3} << QList<int>();
    QTest::newRow("a star taken away")
        << QStringList{QStringLiteral("+7"), QStringLiteral("+3"), QStringLiteral("-7"), QStringLiteral("-9")}
        << QList<int>{3} << QList<int>();
    QTest::newRow("recent: newest first, again moves to the front")
        << QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r1")} << QList<int>() << QList<int>{1, 2};
    // Only five recent devices are kept: after devices 1 to 6, device 1 is dropped and the newest
    // comes first.
    QTest::newRow("recent: only the last five")
        << QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r4"),
                       QStringLiteral("r5"), QStringLiteral("r6")}
        << QList<int>() << QList<int>{6, 5, 4, 3, 2};
    // Clearing drops both the favourite 4 and the recent 4, so only 8, added afterwards, remains.
    QTest::newRow("another user signs in")
        << QStringList{QStringLiteral("+4"), QStringLiteral("r4"), QStringLiteral("clear"), QStringLiteral("r8")}
        << QList<int>() << QList<int>{8};
}

void TestSettingsStore::favouriteAndRecentDevices()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, favourites);
    QFETCH(QList<int>, recents);

    // A fresh store per step makes each step's destructor write, so the next step reads its lists
    // from the file.
    for (const QString &step : steps) {
        SettingsStore settings(TestHome::settingsFilePath());
        Preferences preferences(settings);
        // The id is the text after the first character; for "clear" it is unused.
        const int id = step.mid(1).toInt();
        if (step == QLatin1String("clear"))
            preferences.forgetUserChoices();
        else if (step.startsWith(QLatin1Char('+')))
            preferences.setFavouriteDevice(id, true);
        else if (step.startsWith(QLatin1Char('-')))
            preferences.setFavouriteDevice(id, false);
        else
            preferences.addRecentDevice(id);
    }
    SettingsStore settings(TestHome::settingsFilePath());
    Preferences preferences(settings);
    QCOMPARE(preferences.favouriteDeviceIds(), favourites);
    QCOMPARE(preferences.recentDeviceIds(), recents);
    // A list holding something else than ids reads as the ids in it.
    settings.setValue(QStringLiteral("favourite_devices"), QVariantList{QStringLiteral("x"), 12, QVariantMap()});
    // Entries that are not ids are skipped: the string and the empty map are dropped and 12 stays.
    QCOMPARE(preferences.favouriteDeviceIds(), QList<int>{12});
}

namespace {

// Owns domains and their devices for the length of a test.
struct Domains
{
    // Deletes each domain's devices before the domains themselves, since the domain lists point to
    // them.
    ~Domains()
    {
        for (HlvDomain *domain : list)
            domain->deleteDevices();
        qDeleteAll(list);
    }
    QList<HlvDomain *> list;
};

HlvDevice *makeDevice(int id, int type, const QString &name)
{
    auto *device = new HlvDevice();
    device->id = id;
    device->type = type;
    device->name = name;
    device->domainId = 42;
    device->dataDeliveryEnable = true;
    device->remoteAccessEnable = id % 2 == 1;
    device->vpnStatus = id % 2;
    device->vpnIp = QStringLiteral("10.8.0.%1").arg(id);
    device->apiKey = QStringLiteral("key-%1").arg(id);
    return device;
}

} // namespace

void TestSettingsStore::noStoredDomains()
{
    SettingsStore settings(TestHome::settingsFilePath());
    DomainList list;
    // With no file, loading the stored domains gives an empty list.
    list.loadStored(settings);
    QVERIFY(list.domains().isEmpty());
}

void TestSettingsStore::storedDomainsRoundTrip()
{
    Domains written;
    auto *usine = new HlvDomain();
    usine->id = 42;
    usine->name = QStringLiteral("Usine \u00c6r\u00f8 \u2013 Gr\u00fcnwald");
    usine->vpnEnable = true;
    usine->devices << makeDevice(7, 1, QStringLiteral("Pompe n\u00b0 1")) << makeDevice(9, 2, QStringLiteral("Passerelle"))
                   << makeDevice(8, 5, QStringLiteral("\u5de5\u5834"));
    auto *archive = new HlvDomain();
    archive->id = 43;
    archive->name = QStringLiteral("Archive");
    written.list << usine << archive;
    {
        SettingsStore settings(TestHome::settingsFilePath());
        QJsonArray json;
        // Each domain is stored as its JSON form, in list order.
        for (const HlvDomain *domain : std::as_const(written.list))
            json.append(domain->toJson());
        settings.setDomainsJson(json);
    }

    SettingsStore settings(TestHome::settingsFilePath());
    QCOMPARE(settings.status(), SettingsStore::NoError);
    DomainList read;
    read.loadStored(settings);
    QCOMPARE(read.domains().size(), 2);
    QCOMPARE(read.domains().at(0)->id, 42);
    QCOMPARE(read.domains().at(0)->name, usine->name);
    QCOMPARE(read.domains().at(0)->vpnEnable, true);
    QCOMPARE(read.domains().at(1)->id, 43);
    QCOMPARE(read.domains().at(1)->vpnEnable, false);
    QVERIFY(read.domains().at(1)->devices.isEmpty());

    // The device of type 2 never comes back.
    const QList<HlvDevice *> &devices = read.domains().at(0)->devices;
    QCOMPARE(devices.size(), 2);
    // Read device 0 matches written device 0, and read device 1 matches written device 2, because
    // device 9 was dropped.
    QCOMPARE(devices.at(0)->toJson(), usine->devices.at(0)->toJson());
    QCOMPARE(devices.at(1)->toJson(), usine->devices.at(2)->toJson());
    QCOMPARE(devices.at(1)->name, QStringLiteral("\u5de5\u5834"));
}

void TestSettingsStore::storedNonObjectReadsAsFallback()
{
    {
        SettingsStore settings(TestHome::settingsFilePath());
        // Stored entries that are a string and a number, not JSON objects.
        settings.setValue(QStringLiteral("domains"), QVariantList{QStringLiteral("not an object"), 5});
    }
    SettingsStore settings(TestHome::settingsFilePath());
    DomainList read;
    read.loadStored(settings);
    // Each entry still yields a domain, with id 0, empty name, VPN off and no devices.
    QCOMPARE(read.domains().size(), 2);
    for (const HlvDomain *domain : read.domains()) {
        QCOMPARE(domain->id, 0);
        QCOMPARE(domain->name, QString());
        QCOMPARE(domain->vpnEnable, false);
        QVERIFY(domain->devices.isEmpty());
    }
}

void TestSettingsStore::readsOnlyStoredTypes_data()
{
    QTest::addColumn<QByteArray>("clearText");
    QTest::addColumn<bool>("readable");
    // Builds a map stream by hand: a count of 1, the key, the variant's type id and a zero null
    // flag, then the value written by the callback.
    const auto oneEntry = [](quint32 type, const std::function<void(QDataStream &)> &value) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << quint32(1) << QStringLiteral("vpn/key") << type << qint8(0);
        value(out);
        return bytes;
    };
    // Holds the kinds of values the writer stores: an int, a string, a size, and a list with a map
    // holding a null, a double and a bool.
    QVariantMap stored;
    stored.insert(QStringLiteral("vpn/last_device_id"), 7);
    stored.insert(QStringLiteral("auth/username"), QStringLiteral("alice"));
    stored.insert(QStringLiteral("window/size"), QSize(800, 600));
    stored.insert(QStringLiteral("domains"),
                  QJsonArray{QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("name"), QJsonValue::Null},
                                         {QStringLiteral("ip"), 1.5}},
                             true}
                      .toVariantList());
    QByteArray written;
    QDataStream out(&written, QIODevice::WriteOnly);
    out << stored;
    QTest::newRow("what the writer stores") << written << true;
    // Qt's reader of a bit array trusts the length and writes past its buffer.
    QTest::newRow("bit array with a forged length") << oneEntry(QMetaType::QBitArray, [](QDataStream &stream) {
        stream << quint32(0xfffffff0) << quint8(0xff);
    }) << false;
    // QRect is a valid QVariant type, but not one the store writes, so it must be refused.
    QTest::newRow("a type never stored") << oneEntry(QMetaType::QRect, [](QDataStream &stream) {
        stream << QRect(1, 2, 3, 4);
    }) << false;
    QTest::newRow("list announcing more than it holds") << oneEntry(QMetaType::QVariantList, [](QDataStream &stream) {
        // The list's count is far larger than the items that follow.
        stream << quint32(0xfffffffe) << qint64(1) << 5;
    }) << false;
    // One key "k" whose value is 100 nested single-element lists, each with a list type id, a zero
    // null flag and a count of 1, ending in the int 1.
    QByteArray deep;
    {
        QDataStream nested(&deep, QIODevice::WriteOnly);
        nested << quint32(1) << QStringLiteral("k");
        for (int i = 0; i < 100; ++i)
            nested << quint32(QMetaType::QVariantList) << qint8(0) << quint32(1);
        nested << quint32(QMetaType::Int) << qint8(0) << 1;
    }
    QTest::newRow("lists nested past any stored depth") << deep << false;
}

void TestSettingsStore::readsOnlyStoredTypes()
{
    QFETCH(QByteArray, clearText);
    QFETCH(bool, readable);
    QBuffer buffer;
    // fileFor frames the clear text like a real file, so read goes through decryption before it
    // reaches the stream.
    buffer.setData(HlvSettingsFormat::fileFor(clearText));
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QSettings::SettingsMap map;
    // read must return true only for the written map; the contents are checked only then.
    QCOMPARE(HlvSettingsFormat::read(buffer, map), readable);
    if (readable) {
        QCOMPARE(map.value(QStringLiteral("vpn/last_device_id")).toInt(), 7);
        QCOMPARE(map.value(QStringLiteral("window/size")).toSize(), QSize(800, 600));
        QCOMPARE(map.value(QStringLiteral("domains")).toList().size(), 2);
    }
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
