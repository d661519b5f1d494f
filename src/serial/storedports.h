#pragma once

#include <QList>

class SettingsStore;
class VirtualSerialPort;

// The virtual serial ports kept in the settings store, as port objects.
namespace StoredPorts {

// New port objects in stored order; the caller owns them.
QList<VirtualSerialPort *> read(const SettingsStore &settings);
// Stores the list; the objects stay with the caller.
void write(SettingsStore &settings, const QList<VirtualSerialPort *> &ports);

} // namespace StoredPorts
