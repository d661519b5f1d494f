#pragma once

#include <QString>

#include <sys/types.h>

// The tunnel devices the helper makes for its daemons: persistent tun devices named
// "c2v<N>" (the first free N) that the daemon's user may attach to without privilege.
// The daemon opens the device by name; the helper gives it its addresses and routes and
// deletes it when the session ends.
namespace TunDevice {

inline constexpr char NamePrefix[] = "c2v";

// Makes a device owned by owner:group; its name and index, or false with *error set.
bool create(uid_t owner, gid_t group, QString *name, int *ifindex, QString *error);
// Deletes the device `name` when it is one of ours ("c2v<N>") and, with ifindex > 0,
// still has that index; true when it is gone (also when it was gone already).
bool remove(const QString &name, int ifindex, QString *error);
// "c2v<N>" with N a number.
bool isOurName(const QString &name);

}  // namespace TunDevice
