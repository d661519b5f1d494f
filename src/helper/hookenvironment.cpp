/*
 * Turns the hook's NUL-separated message into a checked HookEnvironment. parse first has a Parser
 * split the message into a name-to-value hash, refusing disallowed, repeated, oversized or
 * unprintable entries. It then reads the fixed fields, and finally readRoutes and readNameService
 * fill the route, server and domain lists. Parser keeps a sticky failure flag and only the first
 * reason, so later checks may still run without overwriting it. parse returns nullopt whenever the
 * flag is set.
 */
#include "hookenvironment.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <string_view>

#include "hook/hookvariables.h"
#include "linkdnscheck.h"

namespace {

// Caps the length of one value in bytes. It applies on top of the whole-message and entry-count
// limits shared with the hook.
constexpr qsizetype MaxValueBytes = 1024;

using Values = QHash<QString, QString>;

// Detecting methods call fail and then return a neutral value (false, a null address, the minimum,
// or 0). Callers can therefore keep going and test failed() where it matters.
class Parser
{
public:
    explicit Parser(QString *error) : m_error(error) {}

    bool failed() const { return m_failed; }

    // Records the reason only on the first failure, and only when a destination string was given.
    // It always returns false, so callers can write "return fail(...)".
    bool fail(const QString &reason)
    {
        if (!m_failed && m_error)
            *m_error = reason;
        m_failed = true;
        return false;
    }

    bool read(const QByteArray &message, Values *values)
    {
        // The size is checked before any splitting, so an oversized message is refused without
        // being parsed.
        if (message.size() > qsizetype(hookvariables::MaxMessageBytes))
            return fail(QStringLiteral("the hook's message is too large (%1 bytes; at most %2)")
                            .arg(message.size())
                            .arg(hookvariables::MaxMessageBytes));
        // A message shorter than two bytes, or one without the closing NUL, is treated as empty or
        // cut off.
        if (message.size() < 2 || !message.endsWith('\0'))
            return fail(QStringLiteral("the hook's message is empty or incomplete"));
        const QList<QByteArray> entries = message.chopped(1).split('\0');
        if (entries.size() > qsizetype(hookvariables::MaxEntries))
            return fail(QStringLiteral("the hook's message has too many entries (%1; at most %2)")
                            .arg(entries.size())
                            .arg(hookvariables::MaxEntries));
        for (const QByteArray &entry : entries) {
            const qsizetype equals = entry.indexOf('=');
            const QByteArray name = entry.left(equals);
            // equals <= 0 refuses both an entry with no '=' and one with an empty name. The reason
            // shows the whole entry or just the name, passed through printable, since the bytes
            // may hold control characters.
            if (equals <= 0 || !hookvariables::allowed(std::string_view(name.constData(), std::size_t(name.size()))))
                return fail(QStringLiteral("the hook passed a variable it must not pass: %1")
                                .arg(printable(equals < 0 ? entry : name)));
            const QByteArray value = entry.mid(equals + 1);
            if (value.size() > MaxValueBytes)
                return fail(QStringLiteral("%1 is too long").arg(QString::fromLatin1(name)));
            // Only bytes 0x20 to 0x7e pass, whether char is signed or not. fromLatin1 below
            // therefore maps each byte to the same character, and no control byte reaches a
            // reason.
            for (char c : value) {
                if (c < 0x20 || c > 0x7e)
                    return fail(QStringLiteral("%1 has a character that is not printable ASCII")
                                    .arg(QString::fromLatin1(name)));
            }
            const QString key = QString::fromLatin1(name);
            // A repeated name refuses the message instead of letting the later value win.
            if (values->contains(key))
                return fail(QStringLiteral("%1 is given twice").arg(key));
            values->insert(key, QString::fromLatin1(value));
        }
        return true;
    }

    // A usable IPv4 (or IPv6) unicast address.
    QHostAddress address(const Values &values, const QString &name, QAbstractSocket::NetworkLayerProtocol protocol)
    {
        const QString text = values.value(name);
        QHostAddress address;
        // Refused here: text that does not parse, parses to the other family, carries a "%scope"
        // suffix, or is not usable unicast. An absent name yields "", which fails to parse.
        if (!address.setAddress(text) || address.protocol() != protocol || text.contains(QLatin1Char('%'))
            || !HookEnvironment::isUsableUnicast(address)) {
            fail(QStringLiteral("%1 is not a usable %2 address: \"%3\"")
                     .arg(name, protocol == QAbstractSocket::IPv4Protocol ? QStringLiteral("IPv4")
                                                                          : QStringLiteral("IPv6"),
                          clipped(text)));
            return QHostAddress();
        }
        // Only the canonical spelling: no "010.1.1.1", no "10.1" shorthand.
        if (protocol == QAbstractSocket::IPv4Protocol && address.toString() != text) {
            fail(QStringLiteral("%1 is not a plain dotted IPv4 address: \"%2\"").arg(name, clipped(text)));
            return QHostAddress();
        }
        return address;
    }

    // A missing name is not an error and gives a null address, which callers treat as "not given".
    // A value that is present but bad still fails.
    QHostAddress optionalAddress(const Values &values, const QString &name,
                                 QAbstractSocket::NetworkLayerProtocol protocol = QAbstractSocket::IPv4Protocol)
    {
        return values.contains(name) ? address(values, name, protocol) : QHostAddress();
    }

    // Accepts one to six digits with no leading zero; anything else becomes -1, below every
    // minimum used here. For 576..9000, "1500" gives 1500, while "01500" fails. On failure it
    // returns the minimum.
    int number(const Values &values, const QString &name, int minimum, int maximum)
    {
        static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,5}$"));
        const QString text = values.value(name);
        const int value = digits.match(text).hasMatch() ? text.toInt() : -1;
        if (value < minimum || value > maximum) {
            fail(QStringLiteral("%1 must be a number from %2 to %3: \"%4\"")
                     .arg(name)
                     .arg(minimum)
                     .arg(maximum)
                     .arg(clipped(text)));
            return minimum;
        }
        return value;
    }

    // The indices of a numbered series (route_network_1, route_network_2, ...): from 1
    // without a gap, at most `maximum`.
    int seriesLength(const Values &values, const QString &prefix, int maximum)
    {
        // Counts keys made of the prefix plus a part without an underscore. allowed() has already
        // limited these parts to indices. Every index from 1 to the count must then exist: {1, 2,
        // 4} counts 3, and the missing 3 fails.
        int count = 0;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (it.key().startsWith(prefix) && !it.key().mid(prefix.size()).contains(QLatin1Char('_')))
                ++count;
        }
        if (count > maximum) {
            fail(QStringLiteral("too many %1N (%2; at most %3)").arg(prefix).arg(count).arg(maximum));
            return 0;
        }
        for (int i = 1; i <= count; ++i) {
            if (!values.contains(prefix + QString::number(i))) {
                fail(QStringLiteral("%1N is not numbered from 1 without a gap").arg(prefix));
                return 0;
            }
        }
        return count;
    }

    // searchDomains is filled from both foreign options and dns_search_domain_N, so the MaxDomains
    // cap applies to their total.
    void domain(const QString &name, const QString &text, QStringList *list)
    {
        if (!linkdns::isPlainDomainName(text)) {
            fail(QStringLiteral("%1 is not a plain domain name of two labels or more: \"%2\"").arg(name, clipped(text)));
            return;
        }
        if (list->size() >= linkdns::MaxDomains) {
            fail(QStringLiteral("too many domains (at most %1)").arg(linkdns::MaxDomains));
            return;
        }
        list->append(text);
    }

    // Either family is parsed. The "%" test and linkdns::isServerAddress decide whether an address
    // is accepted, and the MaxServers cap covers both sources together.
    void server(const QString &name, const QString &text, QList<QHostAddress> *list)
    {
        QHostAddress address;
        if (!address.setAddress(text) || text.contains(QLatin1Char('%')) || !linkdns::isServerAddress(address)) {
            fail(QStringLiteral("%1 is not a name server address: \"%2\"").arg(name, clipped(text)));
            return;
        }
        if (list->size() >= linkdns::MaxServers) {
            fail(QStringLiteral("too many name servers (at most %1)").arg(linkdns::MaxServers));
            return;
        }
        list->append(address);
    }

    // Cuts quoted values to 80 characters, so a reason stays one short line.
    static QString clipped(const QString &text) { return text.size() > 80 ? text.left(80) + QStringLiteral("...") : text; }

    // Used where the bytes are not yet known to be printable. It keeps at most 80 bytes and
    // replaces every control or non-ASCII character with '?'.
    static QString printable(const QByteArray &bytes)
    {
        QString text = QString::fromLatin1(bytes.left(80));
        for (QChar &c : text) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                c = QLatin1Char('?');
        }
        return text;
    }

private:
    QString *m_error;
    bool m_failed = false;
};

bool hasHostBits(const QHostAddress &network, int prefixLength)
{
    if (network.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 mask = prefixLength == 0 ? 0 : ~quint32(0) << (32 - prefixLength);
        return (network.toIPv4Address() & ~mask) != 0;
    }
    const Q_IPV6ADDR bytes = network.toIPv6Address();
    for (int bit = prefixLength; bit < 128; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return true;
    }
    return false;
}

// A netmask or gateway whose index has no matching network is refused first, so no such value is
// silently dropped.
void readRoutes(Parser &parser, const Values &values, HookEnvironment *environment)
{
    const int count = parser.seriesLength(values, QStringLiteral("route_network_"), HookEnvironment::MaxRoutes);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        for (const char *part : {"route_netmask_", "route_gateway_"}) {
            const QString prefix = QLatin1String(part);
            if (it.key().startsWith(prefix)
                && !values.contains(QStringLiteral("route_network_") + it.key().mid(prefix.size())))
                parser.fail(QStringLiteral("%1 has no route_network_%2").arg(it.key(), it.key().mid(prefix.size())));
        }
    }
    // If address() failed for the network, the netmask is still checked, but hasHostBits is
    // skipped because the network is null.
    for (int i = 1; i <= count && !parser.failed(); ++i) {
        const QString n = QString::number(i);
        HookEnvironment::Route route;
        route.network = parser.address(values, QStringLiteral("route_network_") + n, QAbstractSocket::IPv4Protocol);
        if (!values.contains(QStringLiteral("route_netmask_") + n)) {
            parser.fail(QStringLiteral("route_network_%1 has no route_netmask_%1").arg(n));
            return;
        }
        const QString maskName = QStringLiteral("route_netmask_") + n;
        QHostAddress mask;
        route.prefixLength = mask.setAddress(values.value(maskName)) ? HookEnvironment::prefixOfNetmask(mask) : -1;
        if (route.prefixLength < 1) {
            parser.fail(QStringLiteral("%1 is not a netmask of 1 to 32 bits: \"%2\"")
                            .arg(maskName, Parser::clipped(values.value(maskName))));
            return;
        }
        if (!parser.failed() && hasHostBits(route.network, route.prefixLength)) {
            parser.fail(QStringLiteral("route %1/%2 has host bits set").arg(route.network.toString()).arg(route.prefixLength));
            return;
        }
        route.gateway = parser.optionalAddress(values, QStringLiteral("route_gateway_") + n);
        environment->routes.append(route);
    }

    const int count6 = parser.seriesLength(values, QStringLiteral("route_ipv6_network_"), HookEnvironment::MaxRoutes);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString prefix = QStringLiteral("route_ipv6_gateway_");
        if (it.key().startsWith(prefix)
            && !values.contains(QStringLiteral("route_ipv6_network_") + it.key().mid(prefix.size())))
            parser.fail(QStringLiteral("%1 has no route_ipv6_network_%2").arg(it.key(), it.key().mid(prefix.size())));
    }
    // An IPv6 network arrives as "address/length" in one value. The pattern allows lengths 1 to
    // 999, and lengths above 128 are refused below. "2001:db8::/32" passes.
    static const QRegularExpression network6(QStringLiteral("^([0-9A-Fa-f:.]+)/([1-9][0-9]{0,2})$"));
    for (int i = 1; i <= count6 && !parser.failed(); ++i) {
        const QString name = QStringLiteral("route_ipv6_network_") + QString::number(i);
        const QRegularExpressionMatch match = network6.match(values.value(name));
        HookEnvironment::Route route;
        route.prefixLength = match.hasMatch() ? match.captured(2).toInt() : -1;
        if (!match.hasMatch() || !route.network.setAddress(match.captured(1))
            || route.network.protocol() != QAbstractSocket::IPv6Protocol || route.prefixLength > 128
            || !HookEnvironment::isUsableUnicast(route.network) || hasHostBits(route.network, route.prefixLength)) {
            parser.fail(QStringLiteral("%1 is not a usable IPv6 network: \"%2\"")
                            .arg(name, Parser::clipped(values.value(name))));
            return;
        }
        route.gateway = parser.optionalAddress(values, QStringLiteral("route_ipv6_gateway_") + QString::number(i),
                                               QAbstractSocket::IPv6Protocol);
        environment->routes6.append(route);
    }
}

void readNameService(Parser &parser, const Values &values, HookEnvironment *environment)
{
    // Each foreign option must be "dhcp-option KIND" with an optional value that has no spaces.
    // DNS and DNS6 add servers, and three kinds add search domains. The listed kinds are skipped,
    // and any other kind refuses the message.
    const int count = parser.seriesLength(values, QStringLiteral("foreign_option_"), HookEnvironment::MaxForeignOptions);
    // Options the helper has no use for, accepted as long as they are well formed.
    static const QSet<QString> ignored{QStringLiteral("WINS"), QStringLiteral("NBDD"), QStringLiteral("NTP"),
                                       QStringLiteral("NBT"), QStringLiteral("NBS"), QStringLiteral("DISABLE-NBT"),
                                       QStringLiteral("PROXY_HTTP"), QStringLiteral("PROXY_AUTO_CONFIG_URL")};
    static const QRegularExpression option(QStringLiteral("^dhcp-option ([A-Z0-9_-]{1,32})(?: (\\S{1,253}))?$"));
    for (int i = 1; i <= count && !parser.failed(); ++i) {
        const QString name = QStringLiteral("foreign_option_") + QString::number(i);
        const QString text = values.value(name);
        const QRegularExpressionMatch match = option.match(text);
        const QString kind = match.captured(1);
        const QString value = match.captured(2);
        if (!match.hasMatch()) {
            parser.fail(QStringLiteral("%1 is not a dhcp-option: \"%2\"").arg(name, Parser::clipped(text)));
        } else if (kind == QLatin1String("DNS") || kind == QLatin1String("DNS6")) {
            parser.server(name, value, &environment->dnsServers);
        } else if (kind == QLatin1String("DOMAIN") || kind == QLatin1String("DOMAIN-SEARCH")
                   || kind == QLatin1String("ADAPTER_DOMAIN_SUFFIX")) {
            parser.domain(name, value, &environment->searchDomains);
        } else if (!ignored.contains(kind)) {
            parser.fail(QStringLiteral("%1 is an unknown dhcp-option: \"%2\"").arg(name, Parser::clipped(text)));
        }
    }

    // The "dns" option's variables, in a stable order.
    QStringList names = values.keys();
    // Sorting makes the order independent of QHash iteration. It is lexicographic, so
    // dns_server_10_address_1 comes before dns_server_2_address_1.
    names.sort();
    for (const QString &name : std::as_const(names)) {
        if (parser.failed())
            return;
        // allowed() has already limited dns_server_ names to the address and resolve_domains
        // fields, so the contains tests only pick out the field.
        if (name.startsWith(QLatin1String("dns_search_domain_")))
            parser.domain(name, values.value(name), &environment->searchDomains);
        else if (name.startsWith(QLatin1String("dns_server_")) && name.contains(QLatin1String("_address_")))
            parser.server(name, values.value(name), &environment->dnsServers);
        else if (name.startsWith(QLatin1String("dns_server_")) && name.contains(QLatin1String("_resolve_domains_")))
            parser.domain(name, values.value(name), &environment->routingDomains);
    }
}

} // namespace

// Once read succeeds, fields are checked in a fixed order. Reasons are kept first come, first
// kept. Routes and name service are read only when nothing has failed so far.
std::optional<HookEnvironment> HookEnvironment::parse(const QByteArray &message, QString *error)
{
    Parser parser(error);
    Values values;
    if (!parser.read(message, &values))
        return std::nullopt;

    HookEnvironment environment;
    const QString script = values.value(QStringLiteral("script_type"));
    if (script == QLatin1String("up"))
        environment.script = Script::Up;
    else if (script == QLatin1String("route-up"))
        environment.script = Script::RouteUp;
    else
        parser.fail(QStringLiteral("script_type must be \"up\" or \"route-up\": \"%1\"").arg(Parser::clipped(script)));

    environment.device = values.value(QStringLiteral("dev"));
    if (!parser.failed() && !linkdns::isInterfaceName(environment.device))
        parser.fail(QStringLiteral("dev is not an interface name: \"%1\"").arg(Parser::clipped(environment.device)));
    // tun_mtu is optional: without it, 1500 stays. With it, the value must lie from 576 to 9000.
    if (values.contains(QStringLiteral("tun_mtu")))
        environment.mtu = parser.number(values, QStringLiteral("tun_mtu"), MinMtu, MaxMtu);

    // A missing ifconfig_local gets its own reason here, instead of address() reporting an empty
    // value.
    if (!parser.failed() && !values.contains(QStringLiteral("ifconfig_local")))
        parser.fail(QStringLiteral("ifconfig_local is missing"));
    environment.local = parser.address(values, QStringLiteral("ifconfig_local"), QAbstractSocket::IPv4Protocol);
    const bool hasNetmask = values.contains(QStringLiteral("ifconfig_netmask"));
    const bool hasRemote = values.contains(QStringLiteral("ifconfig_remote"));
    // Having both netmask and remote, or neither, is refused.
    if (!parser.failed() && hasNetmask == hasRemote)
        parser.fail(QStringLiteral("exactly one of ifconfig_netmask and ifconfig_remote must be given"));
    if (hasNetmask && !parser.failed()) {
        QHostAddress mask;
        environment.prefixLength = mask.setAddress(values.value(QStringLiteral("ifconfig_netmask")))
            ? prefixOfNetmask(mask)
            : -1;
        if (environment.prefixLength < 8)
            parser.fail(QStringLiteral("ifconfig_netmask is not a netmask of 8 to 32 bits: \"%1\"")
                            .arg(Parser::clipped(values.value(QStringLiteral("ifconfig_netmask")))));
    }
    if (hasRemote)
        environment.remote = parser.address(values, QStringLiteral("ifconfig_remote"), QAbstractSocket::IPv4Protocol);

    environment.local6 = parser.optionalAddress(values, QStringLiteral("ifconfig_ipv6_local"), QAbstractSocket::IPv6Protocol);
    // Netbits are required whenever an IPv6 local address is present, and must lie from 64 to 128.
    // Netbits given alone are still checked.
    if (values.contains(QStringLiteral("ifconfig_ipv6_netbits")) || !environment.local6.isNull())
        environment.prefixLength6 = parser.number(values, QStringLiteral("ifconfig_ipv6_netbits"), 64, 128);
    // The remote IPv6 address is checked, but its value is not kept.
    parser.optionalAddress(values, QStringLiteral("ifconfig_ipv6_remote"), QAbstractSocket::IPv6Protocol);

    environment.vpnGateway = parser.optionalAddress(values, QStringLiteral("route_vpn_gateway"));
    // openvpn writes 0.0.0.0 when the machine has no default gateway.
    if (values.value(QStringLiteral("route_net_gateway")) != QLatin1String("0.0.0.0"))
        environment.netGateway = parser.optionalAddress(values, QStringLiteral("route_net_gateway"));
    environment.trustedIp = parser.optionalAddress(values, QStringLiteral("trusted_ip"));
    // Each redirect flag that is present must be 1 or 2. Only the IPv4 flag sets fields, and 2
    // turns on blockLocal.
    for (const char *name : {"route_redirect_gateway_ipv4", "route_redirect_gateway_ipv6"}) {
        const QString key = QLatin1String(name);
        if (values.contains(key)) {
            const int flag = parser.number(values, key, 1, 2);
            if (key.endsWith(QLatin1String("ipv4"))) {
                environment.redirectIpv4 = true;
                environment.blockLocal = flag == 2;
            }
        }
    }

    if (!parser.failed())
        readRoutes(parser, values, &environment);
    if (!parser.failed())
        readNameService(parser, values, &environment);
    if (parser.failed())
        return std::nullopt;
    return environment;
}

int HookEnvironment::prefixOfNetmask(const QHostAddress &netmask)
{
    if (netmask.protocol() != QAbstractSocket::IPv4Protocol)
        return -1;
    const quint32 mask = netmask.toIPv4Address();
    const int length = qPopulationCount(mask);
    const quint32 expected = length == 0 ? 0 : ~quint32(0) << (32 - length);
    return mask == expected ? length : -1;
}

// IPv4 refuses a first byte of 0, 127, or 224 and above. IPv6 refuses first byte 0x00 (which
// covers :: and ::1) and 0xff; it refuses fe80::/10 when the second byte's top two bits are 10.
// Scoped addresses and any other protocol are refused.
bool HookEnvironment::isUsableUnicast(const QHostAddress &address)
{
    if (!address.scopeId().isEmpty())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 value = address.toIPv4Address();
        const quint32 first = value >> 24;
        return first != 0 && first != 127 && first < 224;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    return bytes[0] != 0 && bytes[0] != 0xff && !(bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}
