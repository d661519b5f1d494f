#pragma once

#include <cstddef>
#include <string_view>

// The variables of openvpn's script environment that corrivo2-hook passes to the helper:
// the tunnel's addresses, MTU, routes, name service options and gateway redirection.
// Everything else (certificates, credentials, the daemon's own settings) stays behind.
// Plain C++ so that the hook needs no Qt; the helper's parser refuses any other name.
namespace hookvariables {

// At most this many entries and bytes in one message from the hook.
inline constexpr std::size_t MaxEntries = 512;
inline constexpr std::size_t MaxMessageBytes = 64 * 1024;

bool allowed(std::string_view name);

}  // namespace hookvariables
