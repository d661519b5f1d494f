/*
 * Owns the virtual serial ports, keeps them stored in the settings and ties their bridging to the
 * tunnel. At construction it removes port pairs this application left behind, using the setupc
 * tool, and listens to the tunnel's connected and disconnected signals. create(), destroy() and
 * loadVirtualPorts() change the ports list and save it through StoredPorts. Tunnel and domain list
 * changes bring the ports of the tunnel's device online and others offline, and a port that drops
 * is asked to reconnect after a delay while the tunnel is still up on its device. Ports are
 * deleted in releasePort() or destroy().
 */
#include "serial/virtualserialportsmanager.h"

#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include "model/domainlist.h"
#include "model/hlvdevice.h"
#include "model/hlvdomain.h"
#include "model/settingsstore.h"
#include "serial/execcommand.h"
#include "serial/storedports.h"
#include "serial/virtualserialport.h"
#include "base/logging.h"
#include "vpn/videru.h"

namespace {

const char Category[] = "hlv_serials";
// One delay for every manager in the process; setReconnectDelay() changes it for all of them.
int g_reconnectDelayMs = VirtualSerialPortsManager::ReconnectDelayMs;

} // namespace

VirtualSerialPortsManager::VirtualSerialPortsManager(VidEru *vpn, const DomainList *domains, SettingsStore &settings,
                                                     QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Runs before vpn and domains are set, and uses neither.
    cleanPreviousVirtualSerialPorts();
    this->vpn = vpn;
    this->domains = domains;
    // Connected before any port exists; until ports are created or loaded, onVpnConnected() finds
    // nothing to bring up.
    connect(vpn, &VidEru::onConnected, this, &VirtualSerialPortsManager::onVpnConnected);
    connect(vpn, &VidEru::onDisconnected, this, &VirtualSerialPortsManager::onVpnDisconnected);
}

void VirtualSerialPortsManager::setReconnectDelay(int ms)
{
    g_reconnectDelayMs = ms;
}

VirtualSerialPortsManager::~VirtualSerialPortsManager()
{
    // Each port is deleted without calling destroy().
    for (VirtualSerialPort *port : std::as_const(ports))
        releasePort(port);
}

// Ports are deleted outright: the delayed connections of a port are bound to it and
// go with it, and its relay is ended rather than left behind.
void VirtualSerialPortsManager::releasePort(VirtualSerialPort *port)
{
    // Disconnected first, so nothing the port emits while it is torn down reaches
    // onPortDisconnected().
    disconnect(port, &VirtualSerialPort::onDisconnected, this, &VirtualSerialPortsManager::onPortDisconnected);
    delete port;
}

void VirtualSerialPortsManager::savePorts()
{
    // The whole list is stored each time; the store does not compare JSON arrays, so every call
    // schedules a write.
    StoredPorts::write(m_settings, ports);
}

void VirtualSerialPortsManager::cleanPreviousVirtualSerialPorts()
{
    ExecCommand runner;
    runner.setCommand(VirtualSerialPort::toolPath(QStringLiteral("setupc")));
    runner.setArguments({QStringLiteral("list")});
    runner.start();
    // The listing is used only when the tool started, finished and exited with 0; otherwise
    // nothing is removed.
    if (!runner.waitForStarted() || !runner.waitForFinished() || runner.exitCode() != 0)
        return;

    // Only pairs this application made: their B end is named "ROZIZER" and a number.
    // Another program's pairs are left alone.
    static const QRegularExpression serialLine(QStringLiteral("^.*CNCA([0-9]+).*COM.*$"));
    // Collected in a first pass so the second removes only CNCA lines whose number matched here: a
    // "CNCB3 PortName=ROZIZER3" line makes "3" ours, and a CNCA3 line naming COM then leads to
    // "remove 3".
    static const QRegularExpression tcpLine(QStringLiteral("^.*CNCB([0-9]+)\\s+PortName=ROZIZER[0-9]+\\s*$"));
    const QStringList lines = runner.output().split(QLatin1Char('\n'));
    QSet<QString> ours;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = tcpLine.match(line);
        if (match.hasMatch())
            ours.insert(match.captured(1));
    }
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = serialLine.match(line);
        if (!match.hasMatch() || !ours.contains(match.captured(1)))
            continue;
        logMessage(4, Category, "VirtualSerialPortsManager::cleanPreviousVirtualSerialPorts",
                   QLatin1String("Remove com ") + match.captured(1));
        // The same runner is reused for each removal; a previous run still going after
        // waitForFinished() returned is killed before the next start.
        if (runner.isRunning())
            runner.kill();
        runner.setArguments({QStringLiteral("remove"), match.captured(1)});
        runner.start();
        runner.waitForStarted();
        runner.waitForFinished();
    }
}

bool VirtualSerialPortsManager::create(int type, HlvDevice *device)
{
    logMessage(4, Category, "VirtualSerialPortsManager::create", QString());
    // Types outside 0 to 3 are refused before anything is allocated.
    if (type < 0 || type > 3)
        return false;
    if (!device) {
        logMessage(2, Category, "VirtualSerialPortsManager::create", QStringLiteral("Device is NULL"));
        return false;
    }

    auto *port = new VirtualSerialPort();
    port->setType(type);
    port->setDeviceId(device->id);
    port->setDevice(device);

    // Every port's bridge is dropped or withdrawn before the new pair is made; the tunnel's
    // device's ports are brought back further down.
    onVpnDisconnected();

    // create() is given the ports already made; on failure the new port is deleted and never
    // listed or saved.
    if (!port->create(ports)) {
        logMessage(2, Category, "VirtualSerialPortsManager::create", QStringLiteral("Serial not created"));
        delete port;
        return false;
    }
    logMessage(4, Category, "VirtualSerialPortsManager::create", QStringLiteral("Serial created"));
    ports.append(port);
    // Connected only once the port is in the list, so a reconnect is only ever scheduled for a
    // listed port.
    connect(port, &VirtualSerialPort::onDisconnected, this, &VirtualSerialPortsManager::onPortDisconnected);
    savePorts();

    // Brings online only the ports of the tunnel's device, which need not be the new port's
    // device.
    if (vpn->isConnected())
        onVpnConnected(vpn->getDeviceId());
    return true;
}

bool VirtualSerialPortsManager::destroy(int deviceId, int type)
{
    logMessage(4, Category, "VirtualSerialPortsManager::destroy", QString());
    VirtualSerialPort *port = findPort(deviceId, type);
    if (!port)
        return false;

    // Disconnected before disconnectPort(), so dropping the bridge here does not schedule a
    // reconnect.
    disconnect(port, &VirtualSerialPort::onDisconnected, this, &VirtualSerialPortsManager::onPortDisconnected);
    if (port->isConnected())
        port->disconnectPort();
    // On failure the port stays in the list and the stored records are unchanged.
    if (!port->destroy()) {
        logMessage(2, Category, "VirtualSerialPortsManager::destroy", QStringLiteral("Serial not destroyed"));
        return false;
    }
    ports.removeOne(port);
    delete port;
    savePorts();
    return true;
}

void VirtualSerialPortsManager::destroyAll()
{
    // The ports stay in the list and in the settings.
    for (VirtualSerialPort *port : std::as_const(ports))
        port->destroy();
}

VirtualSerialPort *VirtualSerialPortsManager::findPort(int deviceId, int type)
{
    // The first port with both the device and the type; null when none has both.
    for (VirtualSerialPort *candidate : std::as_const(ports)) {
        if (candidate->getDeviceId() == deviceId && candidate->getType() == type)
            return candidate;
    }
    return nullptr;
}

QJsonArray VirtualSerialPortsManager::portsStatusJson(int deviceId)
{
    QJsonArray result;
    for (VirtualSerialPort *port : getVirtualSerialPortsByDeviceId(deviceId))
        result.append(port->statusJson());
    return result;
}

bool VirtualSerialPortsManager::setMonitor(int deviceId, int type, bool on)
{
    VirtualSerialPort *port = findPort(deviceId, type);
    if (port)
        port->setMonitor(on);
    // True when such a port exists, whatever setMonitor() did with it.
    return port != nullptr;
}

QJsonObject VirtualSerialPortsManager::monitorRecords(int deviceId, int type, quint64 since)
{
    VirtualSerialPort *port = findPort(deviceId, type);
    return port ? port->monitorRecords(since) : QJsonObject();
}

bool VirtualSerialPortsManager::setTrace(int deviceId, int type, bool on)
{
    VirtualSerialPort *port = findPort(deviceId, type);
    if (!port)
        return false;
    QString error;
    // A missing port returns false without logging; only the port's own error text is logged.
    if (port->setTrace(on, &error))
        return true;
    logMessage(2, Category, "VirtualSerialPortsManager::setTrace", error);
    return false;
}

QList<VirtualSerialPort *> VirtualSerialPortsManager::getVirtualSerialPortsByDeviceId(int deviceId)
{
    QList<VirtualSerialPort *> found;
    for (VirtualSerialPort *port : std::as_const(ports)) {
        if (port->getDeviceId() == deviceId)
            found.append(port);
    }
    return found;
}

void VirtualSerialPortsManager::loadVirtualPorts()
{
    cleanPreviousVirtualSerialPorts();

    // Read before the current ports are released, so the stored records are those last saved.
    const QList<VirtualSerialPort *> loaded = StoredPorts::read(m_settings);
    for (VirtualSerialPort *port : std::as_const(ports))
        releasePort(port);
    ports = loaded;
    logMessage(4, Category, "VirtualSerialPortsManager::loadVirtualPorts", QStringLiteral("Load saved serials"));

    for (VirtualSerialPort *port : std::as_const(ports)) {
        HlvDevice *device = findDevice(port->getDeviceId());
        // The device is null when the domain list lacks it; such a port is kept and stored but not
        // created.
        port->setDevice(device);
        if (device && !port->create(ports))
            logMessage(1, Category, "VirtualSerialPortsManager::loadVirtualPorts",
                       QStringLiteral("Virtual serial port not created!"));
        // Connected whether or not create() succeeded.
        connect(port, &VirtualSerialPort::onDisconnected, this, &VirtualSerialPortsManager::onPortDisconnected);
    }

    if (vpn->isConnected()) {
        logMessage(4, Category, "VirtualSerialPortsManager::loadVirtualPorts",
                   QStringLiteral("VPN is connected try to connect serials"));
        // Only the ports of the tunnel's device are brought up; the others stay as loaded.
        if (HlvDevice *device = findDevice(vpn->getDeviceId()))
            connectDevicePorts(device);
    }
}

HlvDevice *VirtualSerialPortsManager::findDevice(int deviceId)
{
    // Null while no domain list has been given.
    return domains ? domains->device(deviceId) : nullptr;
}

void VirtualSerialPortsManager::connectDevicePorts(HlvDevice *device)
{
    for (VirtualSerialPort *port : std::as_const(ports)) {
        if (port->getDeviceId() != device->id)
            continue;
        // A port goes online only while the tunnel is up and its device's vpnStatus is 1;
        // otherwise offline.
        if (vpn->isConnected() && device->vpnStatus == 1)
            port->deviceOnline();
        else
            port->deviceOffline();
    }
}

void VirtualSerialPortsManager::disconnectDevicePorts(HlvDevice *device)
{
    for (VirtualSerialPort *port : std::as_const(ports)) {
        if (port->getDeviceId() == device->id)
            port->deviceOffline();
    }
}

void VirtualSerialPortsManager::onVpnConnected(int device_id)
{
    logMessage(4, Category, "VirtualSerialPortsManager::onVpnConnected", QString());
    // A device id the domain list does not know changes nothing.
    if (HlvDevice *device = findDevice(device_id))
        connectDevicePorts(device);
}

void VirtualSerialPortsManager::onVpnDisconnected()
{
    logMessage(4, Category, "VirtualSerialPortsManager::onVpnDisconnected", QString());
    // Every port, not only those bridged: one still asking its device, or waiting to,
    // would otherwise bridge after the tunnel is gone.
    for (VirtualSerialPort *port : std::as_const(ports)) {
        if (port->isConnected())
            port->disconnectPort();
        else
            port->withdrawPendingConnection();
    }
}

void VirtualSerialPortsManager::onDomainsUpdated(const DomainList *domains)
{
    logMessage(4, Category, "VirtualSerialPortsManager::onDomainsUpdated", QString());
    // Kept even while the tunnel is down, so later lookups use the new list.
    this->domains = domains;
    if (!vpn->isConnected() || !domains)
        return;
    for (HlvDomain *domain : domains->domains()) {
        for (HlvDevice *device : std::as_const(domain->devices)) {
            // Only the tunnel's device, and only with vpnStatus 1, gets its ports online; every
            // other device's ports go offline.
            if (device->vpnStatus == 1 && device->id == vpn->getDeviceId())
                connectDevicePorts(device);
            else
                disconnectDevicePorts(device);
        }
    }
}

void VirtualSerialPortsManager::onPortDisconnected()
{
    logMessage(4, Category, "VirtualSerialPortsManager::onPortDisconnected", QString());
    // The port whose signal arrived; a null or a non-port sender, or a port without a device, is
    // ignored.
    auto *port = qobject_cast<VirtualSerialPort *>(sender());
    if (!port || !port->getDevice())
        return;
    // Reconnects only while the tunnel is up on the port's own device; otherwise the port stays
    // down.
    if (vpn->isConnected() && port->getDeviceId() == vpn->getDeviceId()) {
        logMessage(4, Category, "VirtualSerialPortsManager::onPortDisconnected",
                   QStringLiteral("Reconnect port after %1ms").arg(g_reconnectDelayMs));
        // Meant for the relay that ended: one that came up in the meantime stays.
        port->connectLater(g_reconnectDelayMs);
    }
}
