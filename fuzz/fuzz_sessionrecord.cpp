// A session record as the starting helper reads it (sessionrecord::parse): whatever the
// file holds. Besides the sanitizers' findings: a refusal has a one-line reason; what is
// accepted has a device name of the helper's, values within their bounds and valid
// gateway routes, and reads back from its own formatting to the same text.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "packetfilter.h"
#include "sessionrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text = FuzzSupport::bytes(data, size);
    QString error;
    const std::optional<SessionRecord> record = sessionrecord::parse(text, &error);
    if (!record) {
        FuzzSupport::require(!error.isEmpty() && !error.contains(QLatin1Char('\n')),
                             "a refusal has a one-line reason", error.toStdString());
        return 0;
    }
    FuzzSupport::require(packetfilter::isDeviceName(record->device), "the device is the helper's",
                         record->device.toStdString());
    FuzzSupport::require(record->owner != uid_t(-1) && record->daemonPid >= 0 && record->daemonPid <= 4194304
                             && record->ifindex >= 0,
                         "numbers within their bounds");
    FuzzSupport::require(record->gatewayRoutes.size() <= sessionrecord::MaxGatewayRoutes, "routes within bounds");
    for (const QString &route : record->gatewayRoutes)
        FuzzSupport::require(sessionrecord::isGatewayRoute(route), "routes are valid", route.toStdString());
    // One spelling per record: what was accepted is exactly what the helper writes.
    const QByteArray again = sessionrecord::format(*record);
    FuzzSupport::require(again == text, "the record is in the helper's own form",
                         FuzzSupport::printable(text.toStdString()));
    return 0;
}
