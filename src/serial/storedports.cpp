/*
 * Turns the store's virtual serial port records into new VirtualSerialPort objects and back:
 * read() builds one port per record, write() stores each port's toJson() in list order.
 */
#include "serial/storedports.h"

#include <QJsonArray>
#include <QJsonObject>

#include "model/settingsstore.h"
#include "serial/virtualserialport.h"

namespace StoredPorts {

QList<VirtualSerialPort *> read(const SettingsStore &settings)
{
    QList<VirtualSerialPort *> ports;
    for (const QJsonValue &record : settings.virtualSerialPortRecords())
        ports.append(VirtualSerialPort::fromJson(record.toObject()));
    return ports;
}

void write(SettingsStore &settings, const QList<VirtualSerialPort *> &ports)
{
    QJsonArray records;
    for (VirtualSerialPort *port : ports)
        records.append(port->toJson());
    settings.setVirtualSerialPortRecords(records);
}

} // namespace StoredPorts
