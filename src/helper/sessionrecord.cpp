/*
 * Keeps one record per tun device of a running session and, at start, undoes what a previous
 * helper left. format() and parse() define a line-based text form. save() refuses any record whose
 * text does not parse back, then writes it through a temporary file, fsync and rename, in a
 * directory it checks is its own. repairLeftovers() loads every valid record, ends its daemon,
 * deletes its gateway routes and repairs its device before removing the record; it then repairs
 * devices and filter tables that have no record.
 */
#include "sessionrecord.h"

#include "fixedprogram.h"
#include "helperlog.h"
#include "linkdns.h"
#include "packetfilter.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sessionrecord {

namespace {

// The first line of every record; parse() rejects any text whose first line is not exactly this.
const char Header[] = "corrivo2-session-record 1";
const char Suffix[] = ".record";
const char TemporarySuffix[] = ".record.tmp";
const char DaemonUser[] = "corrivo2-vpn";
// The kernel's largest process id (PID_MAX_LIMIT).
constexpr qint64 MaxPid = 4194304;
// How long endDaemon waits after each signal, SIGTERM and then SIGKILL, so about six seconds at
// most in all.
constexpr int DaemonEndMs = 3000;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A plain decimal number: digits only, no sign, no leading zero, at most `maximum`.
std::optional<qint64> number(const QByteArray &text, qint64 maximum)
{
    // Ten digits cover the largest maximum used here, 4294967294, and keep value far from
    // overflowing qint64. Example: "007" fails for its leading zero, "0" passes, and "4294967295"
    // fails against a maximum of 4294967294.
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text.startsWith('0')))
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > maximum)
        return std::nullopt;
    return value;
}

std::optional<bool> flag(const QByteArray &text)
{
    // Only the exact texts "0" and "1" are accepted, the two that format() writes.
    if (text == "0")
        return false;
    if (text == "1")
        return true;
    return std::nullopt;
}

// The record directory, opened without following a link: a directory of this process's
// user that nobody else may write to.
int openDirectory(const QString &recordDir, QString *error)
{
    const int fd = ::open(QFile::encodeName(recordDir).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the record directory %1: %2").arg(recordDir, errorText(errno));
        return -1;
    }
    struct stat status {};
    // fstat on the open descriptor checks the very directory that was opened, so a rename after
    // the open cannot put another one in its place.
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = QStringLiteral("the record directory %1 is not the helper's own").arg(recordDir);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// Reads one record file: a regular file of this user, mode 0600, one link, within the
// bound. O_NONBLOCK so that a FIFO put in its place cannot hold the helper up.
std::optional<QByteArray> readRecordFile(int directory, const QByteArray &name, QString *error)
{
    // With O_NOFOLLOW a symbolic link in the record's place fails to open instead of being read.
    const int fd = ::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = QStringLiteral("cannot open it: ") + errorText(errno);
        return std::nullopt;
    }
    struct stat status {};
    std::optional<QByteArray> text;
    if (::fstat(fd, &status) != 0)
        *error = QStringLiteral("cannot examine it: ") + errorText(errno);
    else if (!S_ISREG(status.st_mode))
        *error = QStringLiteral("it is not a regular file");
    else if (status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0600)
        *error = QStringLiteral("it is not the helper's own file with mode 0600");
    else if (status.st_nlink != 1)
        *error = QStringLiteral("it has more than one link");
    else if (status.st_size > MaxFileSize)
        *error = QStringLiteral("it is larger than %1 bytes").arg(MaxFileSize);
    else {
        // One byte more than allowed is read, so a file that grew after fstat is still caught by
        // the size check below.
        QByteArray bytes(MaxFileSize + 1, Qt::Uninitialized);
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error ends the loop; what was read so far is still returned
            // when it is within the bound.
            if (n <= 0)
                break;
            got += n;
        }
        if (got > MaxFileSize)
            *error = QStringLiteral("it is larger than %1 bytes").arg(MaxFileSize);
        else
            text = bytes.left(got);
    }
    ::close(fd);
    return text;
}

// ---- repair ----

QByteArray readSmallFile(const QByteArray &path)
{
    // A single read of up to 8192 bytes; a missing or empty file gives an empty array, which
    // isDaemon treats as not matching.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    QByteArray bytes(8192, Qt::Uninitialized);
    const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
    ::close(fd);
    return n > 0 ? bytes.left(n) : QByteArray();
}

// The process runs the system's openvpn with every uid (real, effective, saved, file
// system) the daemon user's.
bool isDaemon(qint64 pid, uid_t daemonUid)
{
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    const QByteArray status = readSmallFile(proc + "/status");
    bool uidsMatch = false;
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        // After "Uid:" the line holds the real, effective, saved and file-system uids separated by
        // whitespace, which simplified() turns into single spaces. Example:
        // "Uid:\t999\t999\t999\t999" gives four fields, each compared with daemonUid.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        uidsMatch = fields.size() == 4;
        for (const QByteArray &field : fields)
            uidsMatch = uidsMatch && number(field, 4294967294) == qint64(daemonUid);
    }
    if (!uidsMatch)
        return false;
    char target[256] = {};
    const ssize_t n = ::readlink(QByteArray(proc + "/exe").constData(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    QByteArray exe(target, n);
    // The link of a process whose binary was replaced since it started ends in this suffix;
    // cutting its ten characters lets the path still compare.
    if (exe.endsWith(" (deleted)"))
        exe.chop(10);
    return exe == "/usr/sbin/openvpn" || exe == "/sbin/openvpn";
}

bool waitForExit(int pidfd, int timeoutMs)
{
    // A pidfd becomes readable when its process exits, so a positive result means the process
    // ended within the time.
    struct pollfd entry {pidfd, POLLIN, 0};
    int result;
    do {
        result = ::poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

// Ends a dead helper's daemon. The process is held by a pidfd before it is examined:
// should its id be taken by another process meanwhile, the signal goes nowhere.
void endDaemon(qint64 pid, std::optional<uid_t> daemonUid)
{
    if (pid <= 0)
        return;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0)
        return; // it has ended
    // Without the daemon user's uid nothing can be checked, so no process is signalled.
    if (!daemonUid || !isDaemon(pid, *daemonUid)) {
        helperLog(QStringLiteral("process %1 is not a daemon of the helper; left alone").arg(pid));
    } else {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        // SIGTERM first gives the daemon DaemonEndMs to exit on its own; only then is SIGKILL
        // sent, followed by one more wait.
        if (!waitForExit(pidfd, DaemonEndMs)) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            waitForExit(pidfd, DaemonEndMs);
        }
        helperLog(QStringLiteral("ended the daemon %1 a previous helper left").arg(pid));
    }
    ::close(pidfd);
}

// The names of this network namespace's links that the helper could have given.
QStringList deviceNames()
{
    QStringList devices;
    struct if_nameindex *links = ::if_nameindex();
    if (!links)
        return devices;
    for (struct if_nameindex *link = links; link->if_index != 0; ++link) {
        const QString name = QString::fromLatin1(link->if_name);
        if (packetfilter::isDeviceName(name))
            devices.append(name);
    }
    ::if_freenameindex(links);
    return devices;
}

// A hold on a persistent tun device that no process has open: attached the way a
// daemon attaches it, which the kernel refuses for a tap or any other kind of link
// (EINVAL) and for a device a process has open (EBUSY). Deleting it (dropping its
// persistence) takes effect when the hold is released.
class TunHold
{
public:
    explicit TunHold(const QString &device)
    {
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        struct ifreq request {};
        // At most IFNAMSIZ-1 bytes are copied into a zeroed request, so the name always ends in a
        // zero byte.
        std::strncpy(request.ifr_name, device.toLatin1().constData(), IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(m_fd, TUNSETIFF, &request) != 0) {
            m_error = errno;
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~TunHold()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TunHold(const TunHold &) = delete;
    TunHold &operator=(const TunHold &) = delete;

    bool held() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // Gives false without trying when nothing is held.
    bool deleteDevice() { return m_fd >= 0 && ::ioctl(m_fd, TUNSETPERSIST, 0) == 0; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// Everything a session of `device` may have left, but the daemon and the routes. A
// device that a process still has open carries traffic: it keeps its filter (and its
// DNS settings), record or not; without a record it is another helper's live session
// in this network namespace. A link of another kind that has one of the helper's names
// is not the helper's unless a record says so, and is never deleted.
void repairDevice(const QString &device, int recordedIndex, LinkDnsConfigurator *dns, bool recorded)
{
    // if_nametoindex gives 0 when no link has this name; then only the DNS settings and the filter
    // table are cleaned, and DNS uses the recorded index.
    const int index = int(::if_nametoindex(device.toLatin1().constData()));
    std::optional<TunHold> hold;
    if (index != 0) {
        hold.emplace(device);
        if (!hold->held()) {
            helperLog(QStringLiteral("the device %1 was left alone: %2").arg(device, errorText(hold->error())));
            // A device without a record that cannot be held is left entirely; a recorded one is
            // still cleaned unless a process has it open (EBUSY). Example: a recorded name now
            // used by a tap link gives EINVAL, so its DNS settings and filter are removed but the
            // link is not deleted.
            if (!recorded || hold->error() == EBUSY)
                return;
        }
    }
    // Reverting DNS needs the link's index; the live index is used when the link exists, otherwise
    // the recorded one.
    if (dns)
        dns->revert(device, index != 0 ? index : recordedIndex);
    QString error;
    if (!PacketFilter::remove(device, &error))
        helperLog(error);
    // Only a device held above is deleted, so a link of another kind, or a link that is gone, is
    // never deleted here.
    if (hold && hold->held() && !hold->deleteDevice())
        helperLog(QStringLiteral("cannot delete the device %1: %2").arg(device, errorText(errno)));
    helperLog(QStringLiteral("repaired what a previous helper left of %1").arg(device));
}

} // namespace

QString fileName(const QString &device)
{
    return device + QLatin1String(Suffix);
}

bool isGatewayRoute(const QString &route)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9a-f.:]{2,39})/([0-9]{1,3}) via ([0-9a-f.:]{2,39})$"));
    const QRegularExpressionMatch match = pattern.match(route);
    if (!match.hasMatch())
        return false;
    const QString destinationText = match.captured(1);
    const QString gatewayText = match.captured(3);
    const QHostAddress destination(destinationText);
    const QHostAddress gateway(gatewayText);
    const auto protocol = destination.protocol();
    if (protocol == QAbstractSocket::UnknownNetworkLayerProtocol || gateway.protocol() != protocol)
        return false;
    // One spelling only: the canonical one.
    if (destination.toString() != destinationText || gateway.toString() != gatewayText)
        return false;
    const auto prefix = number(match.captured(2).toLatin1(), protocol == QAbstractSocket::IPv4Protocol ? 32 : 128);
    if (!prefix)
        return false;
    // The network's own address: no host bits set.
    if (QHostAddress::parseSubnet(destinationText + QLatin1Char('/') + match.captured(2)).first != destination)
        return false;
    // The gateway must be a usable unicast address: not the unspecified address of either family,
    // not loopback, multicast or the IPv4 broadcast.
    return !gateway.isNull() && !gateway.isLoopback() && !gateway.isMulticast() && !gateway.isBroadcast()
           && gateway != QHostAddress(QHostAddress::AnyIPv4) && gateway != QHostAddress(QHostAddress::AnyIPv6);
}

QByteArray format(const SessionRecord &record)
{
    // Fields are written in a fixed order, one per line, and every line ends in a newline, which
    // parse() requires of the last line too.
    QByteArray text = QByteArray(Header) + '\n';
    text += "device " + record.device.toLatin1() + '\n';
    text += "owner " + QByteArray::number(record.owner) + '\n';
    text += "daemon-pid " + QByteArray::number(record.daemonPid) + '\n';
    text += "ifindex " + QByteArray::number(record.ifindex) + '\n';
    for (const QString &route : record.gatewayRoutes)
        text += "gateway-route " + route.toLatin1() + '\n';
    text += QByteArray("dns-applied ") + (record.dnsApplied ? '1' : '0') + '\n';
    text += QByteArray("filter-installed ") + (record.filterInstalled ? '1' : '0') + '\n';
    return text;
}

std::optional<SessionRecord> parse(const QByteArray &text, QString *error)
{
    auto fail = [error](const QString &reason) -> std::optional<SessionRecord> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    // The size is checked before splitting, so an oversized text is never split into lines.
    if (text.size() > MaxFileSize)
        return fail(QStringLiteral("larger than %1 bytes").arg(MaxFileSize));
    if (!text.endsWith('\n'))
        return fail(QStringLiteral("the last line is incomplete"));
    QList<QByteArray> lines = text.split('\n');
    // A text that ends in '\n' splits into one empty element after the last line; dropping it
    // leaves exactly the written lines.
    lines.removeLast();
    if (lines.isEmpty() || lines.first() != Header)
        return fail(QStringLiteral("not a session record of this helper"));

    SessionRecord record;
    QSet<QByteArray> seen;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype space = line.indexOf(' ');
        const QByteArray key = line.left(space);
        const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        if (space < 0)
            return fail(where + QStringLiteral("no value"));
        // Each key except gateway-route may appear only once; the message shows at most 32
        // characters of the key, so a long line stays short in the log.
        if (key != "gateway-route" && seen.contains(key))
            return fail(where + QStringLiteral("a second \"%1\"").arg(QString::fromLatin1(key.left(32))));
        seen.insert(key);
        bool ok = true;
        if (key == "device") {
            record.device = QString::fromLatin1(value);
            ok = packetfilter::isDeviceName(record.device);
        } else if (key == "owner") {
            const auto owner = number(value, 4294967294);
            ok = owner.has_value();
            record.owner = uid_t(owner.value_or(0));
        } else if (key == "daemon-pid") {
            const auto pid = number(value, MaxPid);
            ok = pid.has_value();
            record.daemonPid = pid.value_or(0);
        } else if (key == "ifindex") {
            const auto index = number(value, 2147483647);
            ok = index.has_value();
            record.ifindex = int(index.value_or(0));
        } else if (key == "gateway-route") {
            const QString route = QString::fromLatin1(value);
            // The count check sees only the routes kept before this one, so at most
            // MaxGatewayRoutes pass. An invalid route is still appended, but ok being false then
            // ends the parse and the record is discarded.
            ok = isGatewayRoute(route) && record.gatewayRoutes.size() < MaxGatewayRoutes;
            record.gatewayRoutes.append(route);
        } else if (key == "dns-applied") {
            const auto applied = flag(value);
            ok = applied.has_value();
            record.dnsApplied = applied.value_or(false);
        } else if (key == "filter-installed") {
            const auto installed = flag(value);
            ok = installed.has_value();
            record.filterInstalled = installed.value_or(false);
        } else {
            return fail(where + QStringLiteral("unknown field"));
        }
        if (!ok)
            return fail(where + QStringLiteral("the value of \"%1\" is not valid").arg(QString::fromLatin1(key)));
    }
    // gateway-route is the only field that may be absent; a record without routes simply has none.
    for (const char *required : {"device", "owner", "daemon-pid", "ifindex", "dns-applied", "filter-installed"}) {
        if (!seen.contains(required))
            return fail(QStringLiteral("no \"%1\"").arg(QLatin1String(required)));
    }
    return record;
}

} // namespace sessionrecord

using namespace sessionrecord;

bool SessionRecord::save(const QString &recordDir, QString *error) const
{
    QString reason;
    auto fail = [&](const QString &text) {
        if (error)
            *error = QStringLiteral("cannot save the session record of %1: %2").arg(fixedprogram::printable(device.toUtf8(), 40), text);
        return false;
    };
    const QByteArray text = format(*this);
    // Parsing the formatted text first refuses any record that loadAll() would later skip, such as
    // one with an invalid device name or too many routes.
    if (!sessionrecord::parse(text, &reason))
        return fail(reason);
    const int directory = openDirectory(recordDir, &reason);
    if (directory < 0)
        return fail(reason);
    const QByteArray name = QFile::encodeName(fileName(device));
    const QByteArray temporary = QFile::encodeName(device + QLatin1String(TemporarySuffix));
    // The directory is the helper's alone; a temporary file is only there when a helper
    // died while writing it. unlinkat removes a link, never what it points to.
    ::unlinkat(directory, temporary.constData(), 0);
    // O_EXCL together with O_NOFOLLOW makes the open fail rather than write through anything still
    // under the temporary name after the unlink.
    const int fd = ::openat(directory, temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok)
        reason = errorText(errno);
    // fchmod sets exactly 0600 whatever the umask, which readRecordFile demands; fsync puts the
    // bytes on disk before the rename makes them visible.
    if (ok && !(writeAll(fd, text) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0)) {
        ok = false;
        reason = errorText(errno);
    }
    // Close runs even after a failed write, but its error is reported only when nothing failed
    // before, so the first reason is kept.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        reason = errorText(errno);
    }
    // A rename within one directory replaces any earlier record of the device in one step.
    if (ok && ::renameat(directory, temporary.constData(), directory, name.constData()) != 0) {
        ok = false;
        reason = errorText(errno);
    }
    // fsync on the directory makes the rename itself durable; on failure the temporary file is
    // removed so that no partial file remains.
    if (ok)
        ::fsync(directory);
    else
        ::unlinkat(directory, temporary.constData(), 0);
    ::close(directory);
    // True on success; otherwise fail() fills *error and gives false.
    return ok || fail(reason);
}

bool SessionRecord::remove(const QString &recordDir, const QString &device)
{
    // An invalid device name gives false without touching the directory.
    if (!packetfilter::isDeviceName(device))
        return false;
    QString reason;
    const int directory = openDirectory(recordDir, &reason);
    if (directory < 0)
        return false;
    // A record that is already gone counts as removed, so a second removal does not fail.
    const bool removed = ::unlinkat(directory, QFile::encodeName(fileName(device)).constData(), 0) == 0
                         || errno == ENOENT;
    if (removed)
        ::fsync(directory);
    ::close(directory);
    return removed;
}

QList<SessionRecord> SessionRecord::loadAll(const QString &recordDir)
{
    QList<SessionRecord> records;
    QString reason;
    const int directory = openDirectory(recordDir, &reason);
    if (directory < 0) {
        helperLog(reason);
        return records;
    }
    // fdopendir takes over the descriptor it is given, and closedir closes it; the duplicate keeps
    // directory open for the openat calls in readRecordFile.
    const int listing = ::dup(directory);
    DIR *entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            ::close(listing);
        ::close(directory);
        return records;
    }
    // Example: "c2vab12.record" matches, with device "c2vab12"; upper-case letters, or more than
    // 12 characters after c2v, do not match.
    static const QRegularExpression pattern(QStringLiteral("^(c2v[a-z0-9]{1,12})\\.record$"));
    while (const struct dirent *entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == ".." || name.endsWith(TemporarySuffix))
            continue;
        const QString printableName = fixedprogram::printable(name, 64);
        const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(name));
        if (!match.hasMatch()) {
            helperLog(QStringLiteral("skipped %1 in the record directory: not a record's name").arg(printableName));
            continue;
        }
        const std::optional<QByteArray> text = readRecordFile(directory, name, &reason);
        std::optional<SessionRecord> record = text ? sessionrecord::parse(*text, &reason) : std::nullopt;
        // A file whose name and device field disagree is skipped, so repair never acts on one
        // device under another device's record.
        if (record && record->device != match.captured(1)) {
            record.reset();
            reason = QStringLiteral("it names another device");
        }
        if (!record) {
            helperLog(QStringLiteral("skipped the session record %1: %2").arg(printableName, reason));
            continue;
        }
        records.append(*record);
    }
    ::closedir(entries);
    ::close(directory);
    return records;
}

bool sessionrecord::removeGatewayRoute(const QString &route, QString *error)
{
    const QStringList parts = route.split(QLatin1Char(' '));
    if (parts.size() != 3 || parts.at(1) != QLatin1String("via")) {
        *error = QStringLiteral("not a gateway route");
        return false;
    }
    // The family comes from a colon, which only IPv6 text contains, and is passed to ip as -4 or
    // -6.
    const QString family = route.contains(QLatin1Char(':')) ? QStringLiteral("-6") : QStringLiteral("-4");
    return fixedprogram::run(fixedprogram::ipProgram(),
                             {family, QStringLiteral("route"), QStringLiteral("delete"), parts.at(0),
                              QStringLiteral("via"), parts.at(2)},
                             {}, nullptr, error);
}

void repairLeftovers(const QString &recordDir, LinkDnsConfigurator *dns, std::optional<uid_t> daemonUid)
{
    // Without a given uid, the daemon user's uid is looked up here; if that lookup gives nothing,
    // endDaemon signals no process.
    if (!daemonUid)
        daemonUid = fixedprogram::userId(DaemonUser);
    QSet<QString> recorded;
    for (const SessionRecord &record : SessionRecord::loadAll(recordDir)) {
        recorded.insert(record.device);
        // The daemon is ended before repairDevice, because a device it still holds open would be
        // refused with EBUSY and left alone.
        endDaemon(record.daemonPid, daemonUid);
        for (const QString &route : record.gatewayRoutes) {
            QString error;
            if (!sessionrecord::removeGatewayRoute(route, &error))
                helperLog(QStringLiteral("cannot remove the route %1: %2").arg(route, error));
        }
        repairDevice(record.device, record.ifindex, dns, true);
        // The record is removed whatever the repair achieved, so the next start does not try
        // again.
        SessionRecord::remove(recordDir, record.device);
    }
    // A device or a table without a record: the helper died before it wrote one.
    QStringList orphans = deviceNames() + PacketFilter::installedDevices();
    // A device that exists as a link and also has a table appears once, so it is repaired once.
    orphans.removeDuplicates();
    for (const QString &device : std::as_const(orphans)) {
        // Recorded devices were handled above; the rest are repaired as unrecorded, which leaves
        // any device a process has open untouched.
        if (!recorded.contains(device))
            repairDevice(device, 0, dns, false);
    }
}
