#include "packetfilter.h"

#include "fixedprogram.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace packetfilter {

namespace {

const char TablePrefix[] = "corrivo2_";
const char ResolverUser[] = "systemd-resolve";

// Adding the table first makes the delete succeed when there is none: the whole input
// is one transaction, so a table that is replaced never leaves a moment without rules.
QByteArray dropTableScript(const QString &device)
{
    const QByteArray table = "inet " + tableName(device).toLatin1();
    return "table " + table + "\ndelete table " + table + '\n';
}

bool runNft(const QStringList &arguments, const QByteArray &input, QByteArray *output, QString *error)
{
    return fixedprogram::run(fixedprogram::nftProgram(), arguments, input, output, error);
}

bool refuseName(const QString &device, QString *error)
{
    if (isDeviceName(device))
        return false;
    if (error)
        *error = QStringLiteral("\"%1\" is not a tunnel device of the helper").arg(fixedprogram::printable(device.toUtf8(), 40));
    return true;
}

} // namespace

bool isDeviceName(const QString &device)
{
    static const QRegularExpression pattern(QStringLiteral("^c2v[a-z0-9]{1,12}$"));
    return pattern.match(device).hasMatch();
}

QString tableName(const QString &device)
{
    return QLatin1String(TablePrefix) + device;
}

QByteArray installScript(const QString &device, uid_t owner, std::optional<uid_t> resolver)
{
    const QByteArray dev = '"' + device.toLatin1() + '"';
    const QByteArray uid = QByteArray::number(owner);
    QByteArray script = dropTableScript(device);
    script += "table inet " + tableName(device).toLatin1() + " {\n"
              // Locally made packets: a socket of the owner passes, any other socket is
              // refused, and a packet without a full socket (kernel replies, TCP's
              // time-wait and handshake answers) is dropped.
              "  chain output {\n"
              "    type filter hook output priority filter; policy accept;\n"
              "    oifname " + dev + " meta skuid " + uid + " accept\n";
    if (resolver && *resolver != owner) {
        script += "    oifname " + dev + " meta skuid " + QByteArray::number(*resolver)
                  + " meta l4proto { tcp, udp } th dport 53 accept\n";
    }
    script += "    oifname " + dev + " meta skuid != " + uid + " reject with icmpx host-unreachable\n"
              "    oifname " + dev + " drop\n"
              "  }\n"
              // Packets routed into the tunnel from elsewhere (other namespaces,
              // containers, the network) belong to nobody's session.
              "  chain forward {\n"
              "    type filter hook forward priority filter; policy accept;\n"
              "    oifname " + dev + " reject with icmpx host-unreachable\n"
              "  }\n"
              "}\n";
    return script;
}

std::optional<uid_t> resolverUid()
{
    return fixedprogram::userId(ResolverUser);
}

} // namespace packetfilter

bool PacketFilter::install(const QString &device, uid_t owner, QString *error)
{
    if (packetfilter::refuseName(device, error))
        return false;
    if (owner == uid_t(-1)) {
        if (error)
            *error = QStringLiteral("no owner for the tunnel's filter");
        return false;
    }
    QString reason;
    if (!packetfilter::runNft({QStringLiteral("-f"), QStringLiteral("-")},
                              packetfilter::installScript(device, owner, packetfilter::resolverUid()), nullptr,
                              &reason)) {
        if (error)
            *error = QStringLiteral("cannot install the filter of %1: %2").arg(device, reason);
        return false;
    }
    return true;
}

bool PacketFilter::remove(const QString &device, QString *error)
{
    if (packetfilter::refuseName(device, error))
        return false;
    QString reason;
    if (!packetfilter::runNft({QStringLiteral("-f"), QStringLiteral("-")}, packetfilter::dropTableScript(device),
                              nullptr, &reason)) {
        if (error)
            *error = QStringLiteral("cannot remove the filter of %1: %2").arg(device, reason);
        return false;
    }
    return true;
}

QStringList PacketFilter::installedDevices()
{
    QByteArray output;
    QString reason;
    if (!packetfilter::runNft({QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("tables"),
                               QStringLiteral("inet")},
                              {}, &output, &reason))
        return {};
    QStringList devices;
    const QJsonArray entries = QJsonDocument::fromJson(output).object().value(QLatin1String("nftables")).toArray();
    for (const QJsonValue &entry : entries) {
        const QJsonObject table = entry.toObject().value(QLatin1String("table")).toObject();
        if (table.value(QLatin1String("family")).toString() != QLatin1String("inet"))
            continue;
        const QString name = table.value(QLatin1String("name")).toString();
        if (!name.startsWith(QLatin1String(packetfilter::TablePrefix)))
            continue;
        const QString device = name.mid(int(sizeof(packetfilter::TablePrefix)) - 1);
        if (packetfilter::isDeviceName(device) && !devices.contains(device))
            devices.append(device);
    }
    return devices;
}
