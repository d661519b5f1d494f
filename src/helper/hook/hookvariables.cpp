/*
 * Decides which script variable names the hook may forward. allowed tries three shapes in order:
 * an exact name from a fixed list, a listed prefix followed by an index, and the two-index
 * dns_server_<n>_<field>_<m> family. Every index goes through isNumber.
 */
#include "hookvariables.h"

#include <array>

namespace {

// Exact names.
constexpr std::array<std::string_view, 14> Names{
    "script_type", "dev", "tun_mtu", "ifconfig_local", "ifconfig_netmask", "ifconfig_remote",
    "ifconfig_ipv6_local", "ifconfig_ipv6_netbits", "ifconfig_ipv6_remote", "route_vpn_gateway",
    "route_net_gateway", "trusted_ip", "route_redirect_gateway_ipv4", "route_redirect_gateway_ipv6"};

// Names that end in a number (route_network_1, foreign_option_12, ...), and the
// "dns" option's family (dns_server_1_address_1, dns_search_domain_2, ...).
constexpr std::array<std::string_view, 7> NumberedPrefixes{
    "route_network_", "route_netmask_", "route_gateway_", "route_ipv6_network_", "route_ipv6_gateway_",
    "foreign_option_", "dns_search_domain_"};
constexpr std::string_view DnsServerPrefix = "dns_server_";
constexpr std::array<std::string_view, 2> DnsServerFields{"address_", "resolve_domains_"};

// An index has one to four decimal digits and no leading zero. "1" and "9999" pass; "0", "01",
// "10000" and "" fail.
bool isNumber(std::string_view text)
{
    if (text.empty() || text.size() > 4 || text.front() == '0')
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace hookvariables {

bool allowed(std::string_view name)
{
    for (std::string_view exact : Names) {
        if (name == exact)
            return true;
    }
    // The first matching prefix decides the answer, so "route_network_1a" is refused rather than
    // tried against the later prefixes.
    for (std::string_view prefix : NumberedPrefixes) {
        if (startsWith(name, prefix))
            return isNumber(name.substr(prefix.size()));
    }
    // dns_server_<n>_address_<m>, dns_server_<n>_resolve_domains_<m>
    if (!startsWith(name, DnsServerPrefix))
        return false;
    std::string_view rest = name.substr(DnsServerPrefix.size());
    // For "dns_server_2_address_1", rest is "2_address_1": "2" is checked as the server index, and
    // "address_1" is matched against the fields.
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos || !isNumber(rest.substr(0, underscore)))
        return false;
    rest = rest.substr(underscore + 1);
    for (std::string_view field : DnsServerFields) {
        if (startsWith(rest, field))
            return isNumber(rest.substr(field.size()));
    }
    return false;
}

}  // namespace hookvariables
