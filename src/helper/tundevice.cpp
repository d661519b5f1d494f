/*
 * Creates and deletes the helper's persistent tun devices. create() asks the kernel for a new c2vN
 * device through /dev/net/tun and hands it to the given owner and group. It then makes the device
 * persistent, so the device outlives the descriptor that the guard closes on every return.
 * remove() deletes a device by running ip, but only when isOurName() accepts the name and the
 * device's index still matches.
 */
#include "tundevice.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fixedprogram.h"

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

namespace TunDevice {

bool isOurName(const QString &name)
{
    // N is 0 or up to five digits without a leading zero: c2v0 and c2v12 match, while c2v01 and
    // c2v123456 do not.
    static const QRegularExpression pattern(QStringLiteral("^c2v(0|[1-9][0-9]{0,4})$"));
    return pattern.match(name).hasMatch();
}

bool create(uid_t owner, gid_t group, QString *name, int *ifindex, QString *error)
{
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
        *error = QStringLiteral("cannot open /dev/net/tun: ") + errorText(errno);
        return false;
    }
    const auto closeTun = qScopeGuard([tun] { ::close(tun); });
    struct ifreq request {};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The kernel fills in the first free number.
    std::strncpy(request.ifr_name, "c2v%d", IFNAMSIZ - 1);
    if (::ioctl(tun, TUNSETIFF, &request) != 0) {
        *error = QStringLiteral("cannot create a tunnel device: ") + errorText(errno);
        return false;
    }
    // The kernel wrote the chosen name back into the request; strnlen keeps the read within
    // IFNAMSIZ even if no terminator lies inside it.
    const QString created = QString::fromLatin1(request.ifr_name, int(::strnlen(request.ifr_name, IFNAMSIZ)));
    // Because || stops at the first failing call, errno in the message comes from whichever of the
    // three ioctls failed first.
    if (::ioctl(tun, TUNSETOWNER, static_cast<unsigned long>(owner)) != 0
        || ::ioctl(tun, TUNSETGROUP, static_cast<unsigned long>(group)) != 0
        || ::ioctl(tun, TUNSETPERSIST, 1UL) != 0) {
        *error = QStringLiteral("cannot prepare the tunnel device %1: %2").arg(created, errorText(errno));
        // Not persistent yet: it goes with the descriptor.
        return false;
    }
    *name = created;
    *ifindex = int(::if_nametoindex(request.ifr_name));
    return true;
}

bool remove(const QString &name, int ifindex, QString *error)
{
    if (!isOurName(name)) {
        *error = QStringLiteral("%1 is not a device of the helper").arg(name);
        return false;
    }
    const QByteArray encoded = name.toLatin1();
    const int current = int(::if_nametoindex(encoded.constData()));
    // 0 means no device has that name, so there is nothing to delete and that counts as success.
    if (current == 0)
        return true;
    if (ifindex > 0 && current != ifindex) {
        // The name was given to another device since; that one is not this session's.
        return true;
    }
    const QString ip = fixedprogram::ipProgram();
    if (ip.isEmpty()) {
        *error = QStringLiteral("ip (iproute2) is not installed in the system's directories");
        return false;
    }
    // "ip link delete" takes the device away even while a process still holds it.
    return fixedprogram::run(ip, {QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"), name}, {}, nullptr,
                              error);
}

}  // namespace TunDevice
