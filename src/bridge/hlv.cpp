/*
 * Acts as the bridge between the page and the native side. It owns the domain list, which is first
 * read from the settings and then merged from the cloud's answers, and it routes tunnel starts
 * through TunnelLifecycle, serial-port calls through the ports manager, and preferences straight
 * through. loadDomains and reloadDomains set m_reloadingDomains before asking the cloud. The
 * answer then selects load or reload signals, stores the list, arms the periodic reload, refreshes
 * the ports and runs any start that was waiting for domains. startVpnDevice validates the device
 * before requesting its domain's configuration, whose answer becomes profile files that are handed
 * to the tunnel. retire() and the destructor unhook this object from collaborators that outlive
 * it.
 */
#include "bridge/hlv.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "bridge/profilefiles.h"
#include "bridge/tunnelrights.h"
#include "cloud/api.h"
#include "cloud/auth.h"
#include "corrivoconfig.h"
#include "model/hlvdevice.h"
#include "model/hlvdomain.h"
#include "model/preferences.h"
#include "model/settingsstore.h"
#include "serial/execcommand.h"
#include "base/serialportdirectory.h"
#include "serial/virtualserialport.h"
#include "serial/virtualserialportsmanager.h"
#include "base/logging.h"
#include "vpn/videru.h"
#include "vpn/viderutransportstats.h"

namespace {

// The periodic reload is armed only by a successful answer, and restarting is skipped while the
// timer runs, so the 30 s interval is never reset.
constexpr int ReloadDomainsIntervalMs = 30000;
// The delay between launching the detached restart and emitting onKill.
constexpr int RestartDelayMs = 500;

QJsonArray idsJson(const QList<int> &ids)
{
    QJsonArray array;
    for (int id : ids)
        array.append(id);
    return array;
}

} // namespace

Hlv::Hlv(SettingsStore &settings, Preferences &preferences, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_preferences(preferences)
{
    // Collaborators live for the whole process and are never deleted: a replaced
    // window's bridge stays in memory with them.
    m_api = new Api();
    connect(m_api, &Api::onGetDomainsSuccess, this, &Hlv::loadDomainsSuccess);
    connect(m_api, &Api::onGetDomainsError, this, &Hlv::loadDomainsError);
    connect(m_api, &Api::onGetVpnDomainConfigSuccess, this, &Hlv::getVpnDomainConfigSuccess);
    connect(m_api, &Api::onGetVpnDomainConfigError, this, &Hlv::getVpnDomainConfigError);

    // Set only while a timer-driven request is in flight; it decides whether the answer emits the
    // load or the reload signals.
    m_reloadingDomains = false;
    m_reloadDomainsTimer = new QTimer(this);
    connect(m_reloadDomainsTimer, &QTimer::timeout, this, &Hlv::reloadDomains);

    const QString defaultLanguage = QLocale::system().name().left(2);
    m_language = m_preferences.language(defaultLanguage);

    // The stored list is read before any answer arrives, so the page and the ports manager created
    // below start out with the last known domains.
    m_domains.loadStored(m_settings);

    m_auth = new Auth(m_settings, m_preferences);
    connect(m_auth, &Auth::onGetApiKeySuccess, this, &Hlv::onGetApiKeySuccess);

    m_vpn = new VidEru();
    m_tunnel = new TunnelLifecycle(m_vpn, this);
    connect(m_tunnel, &TunnelLifecycle::tunnelUp, this, [this](int lastDeviceId) { m_preferences.setLastDeviceId(lastDeviceId); });
    connect(m_tunnel, &TunnelLifecycle::startFailed, this, &Hlv::onVpnStartGetConfigError);

    const int lastDeviceId = m_preferences.lastDeviceId();
    QMessageLogger().debug() << lastDeviceId;
    m_tunnel->restoreLastDevice(lastDeviceId);

    m_virtualSerialPortsManager = new VirtualSerialPortsManager(m_vpn, &m_domains, m_settings);
    // The virtual ports are reloaded on every successful sign-in.
    connect(m_auth, &Auth::onLoginSuccess, m_virtualSerialPortsManager, &VirtualSerialPortsManager::loadVirtualPorts);
}

// The collaborators outlive the bridge on purpose. The ports manager points into
// the domain list, so it is unhooked from the events that would make it read the list.
Hlv::~Hlv()
{
    unhookPortsManager();
}

void Hlv::unhookPortsManager()
{
    // Drops every connection from the VPN and the auth object to the manager, so their later
    // signals no longer reach it.
    disconnect(m_vpn, nullptr, m_virtualSerialPortsManager, nullptr);
    disconnect(m_auth, nullptr, m_virtualSerialPortsManager, nullptr);
}

// A closed window's bridge stays in memory, and its controller still hears the
// process-wide VPN relay. Once the next window's bridge runs the tunnel, this one
// must neither store its own last device nor start a tunnel of its own, nor act on
// cloud answers still on their way, nor keep the cloud session alive (the next
// bridge signs in on its own). Follows m_exit(), which already dropped a waiting start
// and stopped the reload timer; unhooked, nothing can bring either back.
void Hlv::retire()
{
    m_tunnel->retire();
    // After these disconnects, late cloud answers and VPN events no longer reach this bridge's
    // slots, for example loadDomainsSuccess.
    disconnect(m_vpn, nullptr, this, nullptr);
    disconnect(m_api, nullptr, this, nullptr);
    disconnect(m_auth, nullptr, this, nullptr);
    m_auth->quiesce();
    unhookPortsManager();
}

HlvDevice *Hlv::findDevice(int id) const
{
    return m_domains.device(id);
}

HlvDomain *Hlv::findDomainOfDevice(int id) const
{
    return m_domains.domainOfDevice(id);
}

// Concatenates every file under ":/pages/<page_name>" in the order entryList() returns them. Files
// ending in .js are wrapped in script tags and the rest are appended as they are. Unreadable files
// are skipped, and a missing directory gives an empty string.
QString Hlv::getAllPageFiles(QString page_name)
{
    QString result;
    const QString directory = QStringLiteral(":/pages/") + page_name;
    const QDir dir(directory);
    if (!dir.exists())
        return result;

    for (const QString &name : dir.entryList()) {
        QFile file(directory + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        if (QFileInfo(name).suffix() == QLatin1String("js"))
            result += QStringLiteral("<script type='application/javascript'>") + text + QStringLiteral("</script>");
        else
            result += text;
    }
    return result;
}

void Hlv::setLanguage(QString language)
{
    m_language = language;
    m_preferences.setLanguage(language);
}

QJsonArray Hlv::getDomainsJson()
{
    return m_domains.toJson();
}

QString Hlv::getDomainsJsonChangedSince(int revision)
{
    return m_domains.changedSince(revision);
}

QString Hlv::getOnlineStatesChangedSince(int revision)
{
    return m_domains.onlineStatesSince(revision);
}

QJsonArray Hlv::getDeviceByIdJson(int device_id)
{
    QJsonArray result;
    if (HlvDevice *device = findDevice(device_id))
        result.append(device->toJson());
    return result;
}

void Hlv::loadDomains()
{
    if (!m_auth->isAuthenticated()) {
        emit onLoadDomainsError();
        return;
    }
    // An explicit load clears the flag, so its answer emits the load signals even if a timer
    // reload set it earlier.
    m_reloadingDomains = false;
    m_api->getDomains(m_auth->apiKey());
}

void Hlv::reloadDomains()
{
    if (m_auth->isAuthenticated()) {
        m_reloadingDomains = true;
        m_api->getDomains(m_auth->apiKey());
    } else {
        // Without a session, no request is made and the reload error is emitted at once.
        emit onReloadDomainsError();
        m_reloadingDomains = false;
    }
}

void Hlv::startReloadDomainsTimer()
{
    if (!m_reloadDomainsTimer->isActive())
        m_reloadDomainsTimer->start(ReloadDomainsIntervalMs);
}

void Hlv::stopReloadDomainsTimer()
{
    if (m_reloadDomainsTimer->isActive())
        m_reloadDomainsTimer->stop();
}

void Hlv::emitDomainsError()
{
    if (m_reloadingDomains)
        emit onReloadDomainsError();
    else
        emit onLoadDomainsError();
    m_reloadingDomains = false;
}

void Hlv::loadDomainsSuccess(int status, QString data)
{
    // A non-200 status or an answer that mergeReply() refuses leaves the list as it was and emits
    // the error matching the flag.
    if (status != 200 || !m_domains.mergeReply(data)) {
        emitDomainsError();
        return;
    }

    if (m_reloadingDomains) {
        emit onReloadDomainsSuccess();
        // After a reload, the tunnel learns whether its device is still listed online; if the
        // device has vanished from the list, the tunnel is not told anything.
        if (const HlvDevice *tunnelDevice = findDevice(m_tunnel->tunnelDeviceId()))
            m_tunnel->tunnelDeviceListed(tunnelDevice->vpnStatus == 1);
    } else {
        emit onLoadDomainsSuccess();
    }
    m_reloadingDomains = false;

    // The order is: store the accepted list, keep reloading, let the ports see the new list, and
    // only then run a start that was waiting, once the list holds its device.
    m_domains.store(m_settings);
    startReloadDomainsTimer();
    m_virtualSerialPortsManager->onDomainsUpdated(&m_domains);

    // -1 means no start was waiting.
    const int startUpDevice = m_tunnel->takeStartAfterDomainsLoaded();
    if (startUpDevice != -1)
        startVpnDevice(startUpDevice);
}

void Hlv::loadDomainsError(int status, QString data)
{
    Q_UNUSED(status)
    Q_UNUSED(data)
    emitDomainsError();
}

void Hlv::startVpnDevice(int id)
{
    const char *function = "Hlv::startVpnDevice";
    if (!m_auth->isAuthenticated()) {
        logMessage(4, "hlv_vpn", function, QStringLiteral("Not authenticated"));
        emit onVpnStartNotAuthenticated();
        return;
    }
    // The checks run in this order: session, the device's domain, VPN enabled for that domain, and
    // device online; a device that is missing or has a vpnStatus other than 1 counts as offline.
    HlvDomain *domain = findDomainOfDevice(id);
    if (!domain) {
        logMessage(4, "hlv_vpn", function, QStringLiteral("Domain is NULL"));
        emit onVpnStartInvalidDomain();
        return;
    }
    if (!domain->vpnEnable) {
        logMessage(4, "hlv_vpn", function, QStringLiteral("Domain has not the VPN"));
        emit onVpnStartInvalidDomain();
        return;
    }
    HlvDevice *device = findDevice(id);
    if (device && device->vpnStatus == 1) {
        logMessage(4, "hlv_vpn", function, QStringLiteral("Getting VPN domain config..."));
        // The chosen device is recorded with the tunnel before the configuration request, whose
        // answer arrives in getVpnDomainConfigSuccess.
        m_tunnel->deviceChosen(id);
        m_api->getVpnDomainConfig(m_auth->apiKey(), domain->id);
        return;
    }
    logMessage(4, "hlv_vpn", function, QStringLiteral("Device is OFFLINE"));
    m_tunnel->deviceUnavailable();
}

void Hlv::startVpnLastDevice(bool emitConnectingSignal)
{
    if (emitConnectingSignal)
        m_tunnel->announceLastDevice();
    startVpnDevice(m_tunnel->lastDeviceId());
}

void Hlv::stopVpn()
{
    m_tunnel->stop();
}

QJsonObject Hlv::getVpnStatsJson()
{
    QJsonObject stats;
    // The snapshot is deleted here once it has been read. Without a snapshot, all five keys are
    // set to 0, so the page gets the same keys in both cases.
    VidEruTransportStats *snapshot = m_vpn->getTransportStats();
    if (snapshot) {
        stats.insert(QStringLiteral("bytesIn"), qint64(snapshot->bytesIn));
        stats.insert(QStringLiteral("bytesOut"), qint64(snapshot->bytesOut));
        stats.insert(QStringLiteral("packetsIn"), qint64(snapshot->packetsIn));
        stats.insert(QStringLiteral("packetsOut"), qint64(snapshot->packetsOut));
        stats.insert(QStringLiteral("lastPacketReceived"), int(snapshot->lastPacketReceived));
        delete snapshot;
    } else {
        for (const char *key : {"bytesIn", "bytesOut", "packetsIn", "packetsOut", "lastPacketReceived"})
            stats.insert(QLatin1String(key), 0);
    }
    return stats;
}

bool Hlv::create(int type, int deviceId)
{
    HlvDevice *device = findDevice(deviceId);
    if (!device)
        return false;
    return m_virtualSerialPortsManager->create(type, device);
}

bool Hlv::destroyVirtualSerialPort(int deviceId, int type)
{
    if (!findDevice(deviceId))
        return false;
    return m_virtualSerialPortsManager->destroy(deviceId, type);
}

QJsonArray Hlv::getVirtualSerialPortsByDeviceIdJson(int device_id)
{
    const QList<VirtualSerialPort *> ports = m_virtualSerialPortsManager->getVirtualSerialPortsByDeviceId(device_id);
    QMessageLogger().debug() << ports.size();
    QJsonArray result;
    for (VirtualSerialPort *port : ports) {
        // The page also shows where a serial program opens the port: the name alone is
        // no path on this platform. Only the page gets it; the stored record stays as is.
        QJsonObject json = port->toJson();
        json.insert(QLatin1String("path"), SerialPortDirectory::portPath(port->getSerialName()));
        result.append(json);
    }
    return result;
}

QJsonArray Hlv::getVirtualSerialPortNamesJson()
{
    QJsonArray result;
    for (VirtualSerialPort *port : m_virtualSerialPortsManager->virtualSerialPorts()) {
        const QJsonObject record = port->toJson();
        QJsonObject json;
        for (const char *key : {"deviceId", "type", "serialName"})
            json.insert(QLatin1String(key), record.value(QLatin1String(key)));
        result.append(json);
    }
    return result;
}

QJsonArray Hlv::getVirtualSerialPortsStatusJson(int device_id)
{
    return m_virtualSerialPortsManager->portsStatusJson(device_id);
}

bool Hlv::setVirtualSerialPortMonitor(int deviceId, int type, bool on)
{
    return m_virtualSerialPortsManager->setMonitor(deviceId, type, on);
}

QJsonObject Hlv::getVirtualSerialPortMonitorJson(int deviceId, int type, double since)
{
    // A number from the page: anything but a sequence number asks from the oldest.
    const quint64 from = since >= 0 && since < 9.0e15 ? quint64(since) : 0;
    return m_virtualSerialPortsManager->monitorRecords(deviceId, type, from);
}

bool Hlv::setVirtualSerialPortTrace(int deviceId, int type, bool on)
{
    return m_virtualSerialPortsManager->setTrace(deviceId, type, on);
}

bool Hlv::getReconnectAfterSleep()
{
    return m_preferences.reconnectAfterSleep();
}

void Hlv::setReconnectAfterSleep(bool reconnect)
{
    m_preferences.setReconnectAfterSleep(reconnect);
}

int Hlv::getLastDomainIdOpened()
{
    return m_preferences.lastDomainIdOpened();
}

void Hlv::setLastDomainIdOpened(int domainId)
{
    m_preferences.setLastDomainIdOpened(domainId);
}

QJsonArray Hlv::getFavouriteDevices()
{
    return idsJson(m_preferences.favouriteDeviceIds());
}

QJsonArray Hlv::setFavouriteDevice(int deviceId, bool favourite)
{
    m_preferences.setFavouriteDevice(deviceId, favourite);
    return idsJson(m_preferences.favouriteDeviceIds());
}

QJsonArray Hlv::getRecentDevices()
{
    return idsJson(m_preferences.recentDeviceIds());
}

QJsonArray Hlv::addRecentDevice(int deviceId)
{
    m_preferences.addRecentDevice(deviceId);
    return idsJson(m_preferences.recentDeviceIds());
}

void Hlv::openDeviceWebUI(int device_id)
{
    HlvDevice *device = findDevice(device_id);
    if (device && device->vpnStatus == 1)
        QDesktopServices::openUrl(QUrl(QStringLiteral("http://") + device->vpnIp));
}

void Hlv::forgotPassword()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral(CORRIVO_ACCOUNT_URL "/auth//forgot")));
}

void Hlv::logout()
{
    m_auth->logout();
    // Signing out is followed by stopping the tunnel and the reload timer and destroying every
    // virtual port.
    m_exit();
}

void Hlv::m_exit()
{
    m_tunnel->stop();
    stopReloadDomainsTimer();
    m_virtualSerialPortsManager->destroyAll();
}

QString Hlv::getApplicationVersion()
{
    return QStringLiteral(CORRIVO_APPLICATION_VERSION);
}

QString Hlv::getApplicationName()
{
    return QStringLiteral(CORRIVO_APPLICATION_NAME);
}

bool Hlv::tourIsNeeded(int tour)
{
    return m_preferences.tourIsNeeded(tour);
}

void Hlv::tourIsNotNeeded(int tour)
{
    m_preferences.setTourNotNeeded(tour);
}

bool Hlv::tour1IsNeeded() { return tourIsNeeded(1); }
bool Hlv::tour2IsNeeded() { return tourIsNeeded(2); }
bool Hlv::tour3IsNeeded() { return tourIsNeeded(3); }
bool Hlv::tour4IsNeeded() { return tourIsNeeded(4); }
void Hlv::tour1IsNotNeeded() { tourIsNotNeeded(1); }
void Hlv::tour2IsNotNeeded() { tourIsNotNeeded(2); }
void Hlv::tour3IsNotNeeded() { tourIsNotNeeded(3); }
void Hlv::tour4IsNotNeeded() { tourIsNotNeeded(4); }

bool Hlv::canObtainRootPermissions()
{
    // True when the rights are already present or a sudo executable is found on the PATH.
    return checkRootPermissions() || !QStandardPaths::findExecutable(QStringLiteral("sudo")).isEmpty();
}

bool Hlv::checkRootPermissions()
{
    return TunnelRights::current().present;
}

bool Hlv::checkRootPermissionsWithPassword(QString password)
{
    Q_UNUSED(password)
    return true;
}

void Hlv::restartAsRoot(QString password)
{
    logMessage(4, "exec_command", QStringLiteral("Restart as root..."));

    // The password reaches sudo on its standard input through an environment
    // variable that the shell expands as data, never as code; sudo's env_reset
    // keeps it from the restarted program.
    auto *runner = new ExecCommand(); // never deleted: it outlives this process on purpose
    runner->setCommand(QStringLiteral("bash"));
    // The argument after the script becomes $0, so sudo runs this application's own path. -S reads
    // the password from the pipe, -k ignores cached credentials, and & puts sudo in the background
    // so bash returns.
    runner->setArguments({QStringLiteral("-c"),
                          QStringLiteral("printf '%s\\n' \"$CORRIVO_SUDO_PASSWORD\" | sudo -k -S \"$0\" &"),
                          QCoreApplication::applicationFilePath()});
    // The child takes its environment when it starts, so the variable is set only around
    // startDetached() and removed from this process right after.
    qputenv("CORRIVO_SUDO_PASSWORD", password.toUtf8());
    const bool started = runner->startDetached();
    qunsetenv("CORRIVO_SUDO_PASSWORD");
    logMessage(4, "exec_command", started ? QStringLiteral("Start detached") : QStringLiteral("Fail to start detached"));

    // onKill follows 500 ms after the launch, whether or not the launch succeeded.
    QTimer::singleShot(RestartDelayMs, this, &Hlv::kill);
}

QString Hlv::rightsProblem()
{
    return TunnelRights::current().problem;
}

void Hlv::kill()
{
    emit onKill();
}

void Hlv::debug(QString message)
{
    QMessageLogger().debug() << message;
}

void Hlv::getVpnDomainConfigError(int status, QString data)
{
    Q_UNUSED(status)
    Q_UNUSED(data)
    emit onVpnStartGetConfigError();
}

void Hlv::getVpnDomainConfigSuccess(int status, QString data)
{
    const char *function = "Hlv::getVpnDomainConfigSuccess";
    auto fail = [this, function](const QString &message) {
        logMessage(4, "hlv_vpn", function, message);
        emit onVpnStartGetConfigError();
    };

    // The profile files are written under the application data location before the session check.
    // Either failure emits onVpnStartGetConfigError and hands nothing to the tunnel.
    const ProfileFiles files(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), function);
    const ProfileFiles::Result profile = files.write(status, data);
    if (!profile.ok())
        return fail(profile.error);
    // The answer can arrive after the user signed out: no tunnel for nobody.
    if (!m_auth->isAuthenticated())
        return fail(QStringLiteral("Not signed in"));

    m_tunnel->profileReady(profile.profilePath, profile.username, profile.password);
}

void Hlv::onGetApiKeySuccess()
{
    // A new API key triggers a full load, not a reload, so the load signals are emitted.
    loadDomains();
}
