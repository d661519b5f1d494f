/*
 * Tests the main browser window: its starting geometry with and without stored values, geometry
 * saved on close and reused by the next window, the web settings it turns on, the bridge a loaded
 * page reaches over the web channel, the kill path that stores nothing, and a supervisor replacing
 * the window when its renderer process is killed. Each test starts from a wiped test home, and
 * page checks poll runJavaScript through QTest::qWaitFor.
 */
#include <QtTest>

#include <QApplication>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineSettings>

#include <csignal>

#include "bridge/hlv.h"
#include "model/settingsstore.h"
#include "base/loggingcontrol.h"
#include "shell/mainwindow.h"
#include "shell/sandbox.h"
#include "shell/webenginesupervisor.h"
#include "testhome.h"

namespace {

const QUrl EntryPage(QStringLiteral("qrc:/index.html"));

QStringList g_infoLines;

// Keeps info messages and drops every other type instead of passing it on, so the captured list
// holds only what was logged at info level while it is installed.
void captureInfo(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtInfoMsg)
        g_infoLines.append(text);
}

// An invalid QVariant leaves its key unwritten, so a test can store a size alone and let the
// window choose the position.
void storeGeometry(const QVariant &size, const QVariant &pos)
{
    SettingsStore &settings = TestHome::settings();
    if (size.isValid())
        settings.setValue(QStringLiteral("window/size"), size);
    if (pos.isValid())
        settings.setValue(QStringLiteral("window/pos"), pos);
}

QVariant runJavaScript(QWebEnginePage *page, const QString &script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    // Spins the event loop until the callback has run; after 20 s it only warns and returns an
    // invalid QVariant, which callers read as false or an empty string.
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        qWarning("page did not answer the script");
    return result;
}

// Asks the page to reach the bridge over the web channel and answers what it read.
QString versionSeenByPage(QWebEnginePage *page)
{
    // Each poll is itself a nested script call; a channel can only be opened once the page has
    // loaded and defines QWebChannel. No readiness within 30 s gives an empty string.
    const bool ready = QTest::qWaitFor([&] {
        return runJavaScript(page, QStringLiteral("document.readyState === 'complete' && typeof QWebChannel === 'function'"))
            .toBool();
    }, 30000);
    if (!ready)
        return QString();
    // The probe is cleared first so a value left by an earlier call is not taken for this answer;
    // the version arrives later through the channel callback.
    runJavaScript(page, QStringLiteral("window.__probe = null;"
                                       "new QWebChannel(qt.webChannelTransport, function (c) {"
                                       "  c.objects.HLV.getApplicationVersion(function (v) { window.__probe = v; });"
                                       "});"));
    QString version;
    const bool answered = QTest::qWaitFor([&] {
        version = runJavaScript(page, QStringLiteral("window.__probe")).toString();
        // A null probe converts to an empty string, so polling goes on until the bridge answers or
        // 20 s pass.
        return !version.isEmpty();
    }, 20000);
    return answered ? version : QString();
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void defaultGeometryIsCentred();
    void storedSizeBelowMinimumIsRaised();
    void closeStoresGeometryForNextStart();
    void webSettingsAndContextMenu();
    void pagePublishesBridge();
    void killLogsExitWithoutStoringGeometry();
    void rendererEndReplacesWindow();
};

void TestMainWindow::initTestCase()
{
    TestHome::setUpIdentity();
}

void TestMainWindow::init()
{
    // Each test starts with no stored window geometry and no info lines captured by an earlier
    // test.
    TestHome::wipe();
    g_infoLines.clear();
}

void TestMainWindow::cleanup()
{
    LoggingControl::set(0, QStringLiteral("None"));
}

void TestMainWindow::defaultGeometryIsCentred()
{
    MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(window.size(), QSize(900, 700));
    // Without stored geometry the 900x700 default is centred on the primary screen: on 1920x1080
    // that is (960 - 450, 540 - 350) = (510, 190).
    QCOMPARE(window.pos(), QPoint(screen.width() / 2 - 450, screen.height() / 2 - 350));
    QCOMPARE(window.minimumSize(), QSize(900, 700));
    QCOMPARE(window.url(), EntryPage);
}

void TestMainWindow::storedSizeBelowMinimumIsRaised()
{
    storeGeometry(QSize(600, 401), QVariant());
    MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    // The stored 600x401 is below the minimum, so the window comes up at 900x700.
    QCOMPARE(window.size(), QSize(900, 700));
    // The default position centres the stored size, not the raised one.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Integer division: 401 / 2 is 200, so on 1920x1080 the expected position is (660, 340).
    QCOMPARE(window.pos(), QPoint(screen.width() / 2 - 300, screen.height() / 2 - 401 / 2));
}

void TestMainWindow::closeStoresGeometryForNextStart()
{
    {
        MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(1000, 760);
        window.move(30, 40);
        // The window system applies resize and move asynchronously, hence the polling compares.
        QTRY_COMPARE(window.size(), QSize(1000, 760));
        QTRY_COMPARE(window.pos(), QPoint(30, 40));
        QVERIFY(window.close());
    }
    // The window has been closed and destroyed by now, so both keys must already be stored.
    QCOMPARE(TestHome::storedValue(QStringLiteral("window/size")).toSize(), QSize(1000, 760));
    QCOMPARE(TestHome::storedValue(QStringLiteral("window/pos")).toPoint(), QPoint(30, 40));
    MainWindow next(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    QCOMPARE(next.size(), QSize(1000, 760));
    QCOMPARE(next.pos(), QPoint(30, 40));
}

void TestMainWindow::webSettingsAndContextMenu()
{
    MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    QWebEngineSettings *settings = window.page()->settings();
    // The failure message carries the attribute's enum value, naming which of the five settings is
    // off.
    for (auto attribute : {QWebEngineSettings::FullScreenSupportEnabled, QWebEngineSettings::JavascriptCanOpenWindows,
                           QWebEngineSettings::LinksIncludedInFocusChain,
                           QWebEngineSettings::LocalContentCanAccessRemoteUrls,
                           QWebEngineSettings::ScreenCaptureEnabled})
        QVERIFY2(settings->testAttribute(attribute), qPrintable(QString::number(int(attribute))));
    QCOMPARE(window.contextMenuPolicy(), Qt::NoContextMenu);
}

void TestMainWindow::pagePublishesBridge()
{
    MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    QSignalSpy loaded(&window, &QWebEngineView::loadFinished);
    window.show();
    // Exactly one loadFinished within 30 s, and it must report success before the page is asked
    // for the version.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 30000);
    QCOMPARE(loaded.first().first().toBool(), true);
    QCOMPARE(versionSeenByPage(window.page()), QStringLiteral("2.0.1"));
}

void TestMainWindow::killLogsExitWithoutStoringGeometry()
{
    LoggingControl::set(1, QStringLiteral("all"));
    const QtMessageHandler previous = qInstallMessageHandler(captureInfo);
    {
        MainWindow window(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
        window.resize(1111, 777);
        // Kill runs after a resize to 1111x777; the checks below require exactly one info line and
        // no stored size, so this path writes no geometry.
        window.bridge()->kill();
    }
    qInstallMessageHandler(previous);
    QCOMPARE(g_infoLines, QStringList{QStringLiteral("all(): \"Exit!\"")});
    QVERIFY(!TestHome::settings().contains(QStringLiteral("window/size")));
}

void TestMainWindow::rendererEndReplacesWindow()
{
    // Made with new because the supervisor replaces it; the test deletes every window itself at
    // the end.
    auto *first = new MainWindow(TestHome::settings(), TestHome::preferences(), nullptr, EntryPage);
    WebengineSupervisor supervisor(TestHome::settings(), TestHome::preferences());
    supervisor.setMainWindow(first);
    QSignalSpy loaded(first, &QWebEngineView::loadFinished);
    first->show();
    QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 30000);
    // Zero lastWindowClosed signals at the check below shows the swap never leaves the application
    // without a window.
    QSignalSpy lastWindowClosed(qApp, &QGuiApplication::lastWindowClosed);

    const qint64 pid = first->page()->renderProcessPid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);

    // The supervisor swaps its main window asynchronously, so the test polls for up to 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(supervisor.mainWindow() != first, 20000);
    MainWindow *second = supervisor.mainWindow();
    QVERIFY(second);
    QVERIFY(!first->isVisible());
    QVERIFY(second->isVisible());
    QCOMPARE(second->url(), EntryPage);
    QVERIFY(second->bridge() != first->bridge());
    QCOMPARE(lastWindowClosed.size(), 0);

    // The new page comes up and reaches its own bridge.
    QCOMPARE(versionSeenByPage(second->page()), QStringLiteral("2.0.1"));

    // A second renderer end is handled the same way.
    const qint64 secondPid = second->page()->renderProcessPid();
    QVERIFY(secondPid > 0);
    QCOMPARE(::kill(pid_t(secondPid), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(supervisor.mainWindow() != second, 20000);
    QVERIFY(supervisor.mainWindow()->isVisible());

    // Windows stay in memory by design; the test releases its own.
    supervisor.mainWindow()->hide();
    delete supervisor.mainWindow();
    delete second;
    delete first;
}

int main(int argc, char *argv[])
{
    // Written out instead of a QTest main macro so the sandbox is configured before the
    // QApplication is constructed.
    configureWebEngineSandbox();
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
