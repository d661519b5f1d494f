#pragma once

#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The application's settings, one object for the whole process, handed to whoever
// needs it. The values live in memory; the file (see settingsformat.h) is only read
// when the store is made and written after a change: a burst of changes within
// WriteDelayMs is one write, and the encoding, encryption and the disk work of that
// write run on a thread of the store's own, on a snapshot of the values, so that a
// change never costs the caller more than the change in memory. A new file replaces
// the old one as a whole (base/atomicfile.h). The path is never followed if it is a
// link, and a FIFO or anything else that is no plain file there is neither read nor
// replaced. A write that fails is logged and reported by writeFailed(); the values stay
// in memory, and the next change or flush() writes them all.
//
// Used on the thread that made it (the GUI thread). Every key the application stores
// outside the preferences (model/preferences.h) has its typed accessors here.
class SettingsStore : public QObject
{
    Q_OBJECT

public:
    enum Status {
        NoError,
        // The file could not be opened, read or written, or is a link or no plain file.
        AccessError,
        // The file is there but does not decode: it reads as no settings at all.
        FormatError,
    };

    static constexpr int WriteDelayMs = 200;

    explicit SettingsStore(const QString &fileName, QObject *parent = nullptr);
    // Writes what has not been written yet.
    ~SettingsStore() override;

    // Where the desktop user's settings live: the place earlier versions' QSettings used,
    // "<generic config>/<organisation>/<application>.hlv".
    static QString defaultFileName();

    QString fileName() const { return m_fileName; }
    // Of reading the file, then of the last write.
    Status status() const { return m_status; }

    QVariant value(const QString &key, const QVariant &fallback = QVariant()) const;
    bool contains(const QString &key) const;
    QStringList keys() const { return m_values.keys(); }
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

    // Writes now what is not on disk yet and returns once it is (for the end of the
    // process, and for tests); false when that write failed.
    bool flush();

    // "domains": the domain list as its JSON form (the domains' toJson() in order), kept
    // as it was handed over: comparing with what was handed costs nothing while it is
    // the same array.
    QJsonArray domainsJson() const;
    void setDomainsJson(const QJsonArray &domains);
    void clearDomains();

    // "virtual_serial_ports": the virtual serial ports' records, in stored order (the
    // serial layer turns them into ports: see serial/storedports.h).
    QJsonArray virtualSerialPortRecords() const;
    void setVirtualSerialPortRecords(const QJsonArray &records);
    void clearVirtualSerialPorts();

    // "auth": the signed-in user's credentials (empty after a sign-out) and the last user
    // who signed in.
    QString username() const;
    QString password() const;
    QString lastUsername() const;
    void setCredentials(const QString &username, const QString &password);
    void setLastUsername(const QString &username);

    // "window": the main window's size and position at its last close.
    QSize windowSize(const QSize &fallback) const;
    QPoint windowPosition(const QPoint &fallback) const;
    void setWindowGeometry(const QSize &size, const QPoint &position);

signals:
    // A write reached the disk.
    void written();
    // A write failed; the reason names the file and the cause.
    void writeFailed(const QString &reason);

private:
    void changed();
    void startWrite();
    void collectWrite();
    void waitForWrite();
    QJsonArray jsonArray(const char *key) const;

    const QString m_fileName;
    QVariantMap m_values;
    Status m_status = NoError;
    QTimer m_writeTimer;
    // One thread; writes never overlap.
    QThreadPool m_writer;
    bool m_dirty = false;
    bool m_writing = false;
    // The timer went off while a write was running: another one follows it.
    bool m_writeAgain = false;
    // The outcome of the write running, set by the writer's thread: empty on success.
    QMutex m_outcomeMutex;
    std::optional<QString> m_outcome;
};
