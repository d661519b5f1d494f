#pragma once

#include <QString>

#include <string>

#include <sys/types.h>

// A directory of the helper's own for one run of the daemon, reachable by root only:
// the filtered profile until the daemon has read it, and the socket the daemon's
// management channel connects to. Named after the helper's process id, so that a
// helper started after one that was killed can tell which directories are left over.
// The destructor removes it.
class SessionDirectory
{
public:
    SessionDirectory() = default;
    ~SessionDirectory();

    SessionDirectory(const SessionDirectory &) = delete;
    SessionDirectory &operator=(const SessionDirectory &) = delete;

    // Makes the directory under root and writes the profile into it; false with
    // *error set when that fails.
    bool create(const QString &root, const std::string &profile, QString *error);

    QString path() const;
    QString profilePath() const;
    QString socketPath() const;
    QString hookSocketPath() const;

    // Lets the daemon's group (its unprivileged user) in: the directory becomes
    // root:group 0710 (the daemon can reach names it knows, list nothing, write
    // nothing), the profile root:group 0640.
    bool share(gid_t group, QString *error);
    // A socket the helper listens on in the directory: root:group 0660, so that the
    // daemon (or its hook) can connect; who connected is checked on each connection.
    bool shareSocket(const QString &path, gid_t group, QString *error);

    void removeProfile();
    void remove();

    // Removes the directories under root that belonged to helpers that have ended; to be
    // called before this helper makes any.
    static void removeStale(const QString &root);

private:
    QString m_path;
};
