#include "model/settingsstore.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomicfile.h"
#include "base/logging.h"
#include "model/settingsformat.h"

namespace {

// Every key the store's typed accessors use, with its group.
const char DomainsKey[] = "domains";
const char VirtualSerialPortsKey[] = "virtual_serial_ports";
const char UsernameKey[] = "auth/username";
const char PasswordKey[] = "auth/password";
const char LastUsernameKey[] = "auth/last_username";
const char WindowSizeKey[] = "window/size";
const char WindowPosKey[] = "window/pos";

// Far beyond any list of domains a user has; a larger file is not read into memory.
constexpr qint64 MaxFileSize = qint64(256) << 20;

struct Loaded
{
    SettingsStore::Status status = SettingsStore::NoError;
    QVariantMap values;
    QString problem;
};

Loaded fail(SettingsStore::Status status, const QString &problem)
{
    Loaded loaded;
    loaded.status = status;
    loaded.problem = problem;
    return loaded;
}

// Reads the file without following a link at its path or its directory's, and without
// waiting on a FIFO planted there: it is opened non-blocking and read only when it is a
// plain file. No file is no settings, as is an empty one.
Loaded load(const QString &fileName)
{
    const QFileInfo info(fileName);
    const int directory = AtomicFile::openDirectory(info.absolutePath());
    if (directory < 0) {
        return errno == ENOENT ? Loaded()
                               : fail(SettingsStore::AccessError, QStringLiteral("its directory: ") + AtomicFile::systemError());
    }
    const int fd = ::openat(directory, QFile::encodeName(info.fileName()).constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    ::close(directory);
    if (fd < 0) {
        errno = openError;
        return openError == ENOENT ? Loaded() : fail(SettingsStore::AccessError, AtomicFile::systemError());
    }

    QByteArray bytes;
    struct stat status = {};
    QString problem;
    if (::fstat(fd, &status) != 0) {
        problem = AtomicFile::systemError();
    } else if (!S_ISREG(status.st_mode)) {
        problem = QStringLiteral("not a plain file");
    } else if (status.st_size > MaxFileSize) {
        problem = QStringLiteral("too large");
    } else {
        bytes.resize(qsizetype(status.st_size));
        qsizetype offset = 0;
        while (offset < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + offset, std::size_t(bytes.size() - offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                problem = AtomicFile::systemError();
            if (n <= 0)
                break;
            offset += n;
        }
        bytes.truncate(offset);
    }
    ::close(fd);
    if (!problem.isEmpty())
        return fail(SettingsStore::AccessError, problem);
    if (bytes.isEmpty())
        return Loaded();

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    Loaded loaded;
    if (!HlvSettingsFormat::read(buffer, loaded.values))
        return fail(SettingsStore::FormatError, QStringLiteral("not a settings file of ours"));
    return loaded;
}

// Runs on the writer's thread: the file's bytes for the values, in place of the old
// file. Empty on success, else what went wrong.
QString write(const QString &fileName, const QVariantMap &values)
{
    const QByteArray bytes = HlvSettingsFormat::encoded(values);
    const QFileInfo info(fileName);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("cannot make its directory");
    const int directory = AtomicFile::openDirectory(info.absolutePath());
    if (directory < 0)
        return QStringLiteral("its directory: ") + AtomicFile::systemError();
    const QByteArray name = QFile::encodeName(info.fileName());
    // The rename would replace a link planted at the path rather than write through it;
    // the settings are not written at all then, as with anything else that is not a
    // plain file there.
    QString error;
    struct stat status = {};
    if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
        error = QStringLiteral("the settings file is a link or not a plain file");
    else
        AtomicFile::replace(directory, name, bytes, &error);
    ::close(directory);
    return error;
}

} // namespace

SettingsStore::SettingsStore(const QString &fileName, QObject *parent)
    : QObject(parent)
    , m_fileName(fileName)
{
    m_writer.setMaxThreadCount(1);
    m_writeTimer.setSingleShot(true);
    m_writeTimer.setInterval(WriteDelayMs);
    connect(&m_writeTimer, &QTimer::timeout, this, &SettingsStore::startWrite);

    Loaded loaded = load(m_fileName);
    m_status = loaded.status;
    m_values = loaded.values;
    if (!loaded.problem.isEmpty())
        logMessage(1, "SettingsStore", QStringLiteral("Settings not read: %1: %2").arg(m_fileName, loaded.problem));
}

SettingsStore::~SettingsStore()
{
    flush();
}

QString SettingsStore::defaultFileName()
{
    QString organisation = QCoreApplication::organizationName();
    if (organisation.isEmpty())
        organisation = QStringLiteral("Unknown Organization");
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + organisation
        + QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral(".hlv");
}

QVariant SettingsStore::value(const QString &key, const QVariant &fallback) const
{
    return m_values.value(key, fallback);
}

bool SettingsStore::contains(const QString &key) const
{
    return m_values.contains(key);
}

void SettingsStore::setValue(const QString &key, const QVariant &value)
{
    // JSON is compared by the caller that has it (see domainsJson()): comparing a long
    // list that changed costs about as much as the rest of the change.
    const auto found = m_values.constFind(key);
    const int type = value.metaType().id();
    if (found != m_values.cend() && type != QMetaType::QJsonArray && type != QMetaType::QJsonObject
        && found->metaType() == value.metaType() && *found == value)
        return;
    m_values.insert(key, value);
    changed();
}

void SettingsStore::remove(const QString &key)
{
    if (m_values.remove(key) > 0)
        changed();
}

void SettingsStore::changed()
{
    m_dirty = true;
    if (!m_writeTimer.isActive())
        m_writeTimer.start();
}

void SettingsStore::startWrite()
{
    if (m_writing) {
        m_writeAgain = true;
        return;
    }
    if (!m_dirty)
        return;
    m_dirty = false;
    m_writing = true;
    // A copy of the map shares its values until either side changes them.
    m_writer.start([this, values = m_values, fileName = m_fileName] {
        const QString error = write(fileName, values);
        {
            QMutexLocker lock(&m_outcomeMutex);
            m_outcome = error;
        }
        QMetaObject::invokeMethod(this, &SettingsStore::collectWrite, Qt::QueuedConnection);
    });
}

void SettingsStore::collectWrite()
{
    std::optional<QString> outcome;
    {
        QMutexLocker lock(&m_outcomeMutex);
        outcome.swap(m_outcome);
    }
    if (!outcome)
        return;
    m_writing = false;
    if (outcome->isEmpty()) {
        m_status = NoError;
        emit written();
    } else {
        // Kept for the next write, which writes everything again.
        m_dirty = true;
        m_status = AccessError;
        const QString reason = m_fileName + QStringLiteral(": ") + *outcome;
        logMessage(1, "SettingsStore", QStringLiteral("Settings not written: ") + reason);
        emit writeFailed(reason);
    }
    if (m_writeAgain) {
        m_writeAgain = false;
        startWrite();
    }
}

void SettingsStore::waitForWrite()
{
    while (m_writing) {
        m_writer.waitForDone();
        collectWrite();
    }
}

bool SettingsStore::flush()
{
    m_writeTimer.stop();
    waitForWrite();
    if (m_dirty) {
        startWrite();
        waitForWrite();
    }
    return !m_dirty;
}

QJsonArray SettingsStore::jsonArray(const char *key) const
{
    // As handed over, or a list as read from the file.
    const QVariant stored = m_values.value(QLatin1String(key));
    if (stored.metaType().id() == QMetaType::QJsonArray)
        return stored.toJsonArray();
    return QJsonArray::fromVariantList(stored.toList());
}

QJsonArray SettingsStore::domainsJson() const
{
    return jsonArray(DomainsKey);
}

void SettingsStore::setDomainsJson(const QJsonArray &domains)
{
    setValue(QLatin1String(DomainsKey), domains);
}

void SettingsStore::clearDomains()
{
    setValue(QLatin1String(DomainsKey), QVariantList());
}

QJsonArray SettingsStore::virtualSerialPortRecords() const
{
    return jsonArray(VirtualSerialPortsKey);
}

void SettingsStore::setVirtualSerialPortRecords(const QJsonArray &records)
{
    setValue(QLatin1String(VirtualSerialPortsKey), records);
}

void SettingsStore::clearVirtualSerialPorts()
{
    setValue(QLatin1String(VirtualSerialPortsKey), QVariantList());
}

QString SettingsStore::username() const
{
    return value(QLatin1String(UsernameKey), QString()).toString();
}

QString SettingsStore::password() const
{
    return value(QLatin1String(PasswordKey), QString()).toString();
}

QString SettingsStore::lastUsername() const
{
    return value(QLatin1String(LastUsernameKey), QString()).toString();
}

void SettingsStore::setCredentials(const QString &username, const QString &password)
{
    setValue(QLatin1String(UsernameKey), username);
    setValue(QLatin1String(PasswordKey), password);
}

void SettingsStore::setLastUsername(const QString &username)
{
    setValue(QLatin1String(LastUsernameKey), username);
}

QSize SettingsStore::windowSize(const QSize &fallback) const
{
    return value(QLatin1String(WindowSizeKey), fallback).toSize();
}

QPoint SettingsStore::windowPosition(const QPoint &fallback) const
{
    return value(QLatin1String(WindowPosKey), fallback).toPoint();
}

void SettingsStore::setWindowGeometry(const QSize &size, const QPoint &position)
{
    setValue(QLatin1String(WindowSizeKey), size);
    setValue(QLatin1String(WindowPosKey), position);
}
