/*
 * Reads a domain and its devices from the cloud's JSON, writes them back under the same keys, and
 * merges a freshly read device list into the held one. fromJson builds a domain without a parent,
 * which the caller owns. updateDevices pairs held and fresh devices by id through IdMatcher. Held
 * objects keep their identity, held devices without a partner are deleted, and fresh partners are
 * deleted once their values are copied. Unpaired fresh devices are appended. deleteDevices must
 * run before a domain that is dropped for good is deleted.
 */
#include "model/hlvdomain.h"

#include <QJsonArray>

#include "model/hlvdevice.h"
#include "model/idmatcher.h"
#include "model/jsonreading.h"

namespace {

const char IdKey[] = "id";
const char NameKey[] = "name";
const char VpnEnableKey[] = "vpn_enable";
const char DevicesKey[] = "devices";
// Devices of this type are not for this client.
const int HiddenDeviceType = 2;

} // namespace

HlvDomain::HlvDomain(QObject *parent)
    : QObject(parent)
{
}

HlvDomain *HlvDomain::fromJson(QJsonObject json)
{
    using namespace JsonReading;
    auto *domain = new HlvDomain(); // owned by the caller, with its devices
    domain->id = toInt(json, IdKey);
    domain->name = toString(json, NameKey);
    domain->vpnEnable = toFlag(json, VpnEnableKey);

    const QJsonArray devices = json.value(QLatin1String(DevicesKey)).toArray();
    for (const QJsonValue &element : devices) {
        HlvDevice *device = HlvDevice::fromJson(element.toObject());
        // Devices of this type never enter the list, so neither toJson() nor a later merge sees
        // them.
        if (device->type == HiddenDeviceType)
            delete device;
        else
            domain->devices.append(device);
    }
    return domain;
}

QJsonObject HlvDomain::toJson() const
{
    QJsonArray deviceArray;
    for (const HlvDevice *device : devices)
        deviceArray.append(device->toJson());
    return QJsonObject{
        {QLatin1String(IdKey), id},
        {QLatin1String(NameKey), name},
        {QLatin1String(VpnEnableKey), vpnEnable ? 1 : 0},
        {QLatin1String(DevicesKey), deviceArray},
    };
}

HlvDomain::Changes HlvDomain::updateDevices(QList<HlvDevice *> fresh)
{
    QList<int> freshIds;
    freshIds.reserve(fresh.size());
    for (const HlvDevice *device : std::as_const(fresh))
        freshIds.append(device->id);
    IdMatcher matcher(freshIds);

    Changes changes;
    QList<HlvDevice *> merged;
    merged.reserve(fresh.size());
    for (HlvDevice *held : std::as_const(devices)) {
        const qsizetype match = matcher.take(held->id);
        if (match < 0) {
            delete held;
            changes.members = true;
            continue;
        }
        if (held->copyValuesFrom(*fresh.at(match))) {
            changes.values = true;
            // The position is the one in the merged list. For held [A,B,C] and fresh [A,C'], B is
            // deleted and C changes, so position 1 is recorded.
            changes.changedDevices.append(merged.size());
        }
        // Only the values of the fresh record are kept; the held object stays in the list.
        delete fresh.at(match);
        merged.append(held);
    }
    for (qsizetype position = 0; position < fresh.size(); ++position) {
        if (!matcher.isTaken(position)) {
            merged.append(fresh.at(position));
            changes.members = true;
        }
    }
    devices = merged;
    return changes;
}

void HlvDomain::deleteDevices()
{
    // takeFirst() removes each pointer before it is deleted, so the list never holds a deleted
    // device.
    while (!devices.isEmpty())
        delete devices.takeFirst();
}
