#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Runs a system tool (useradd, ip, ...) for a test and waits up to 30 s: true when it
// exited 0; its output (standard output and error) in *output.
bool runSystemTool(const QString &program, const QStringList &arguments, QString *output = nullptr);

// A network namespace of the test's own (ip netns, "c2tn<pid><tag>") for a root program
// under test that changes network settings, so that the machine's own links, routes and
// resolver are never touched. wrap() runs a program in it and in a private mount
// namespace where /dev/net/tun is a node anyone may open (some machines make theirs
// 0600, Debian 0666), and where the machine's resolvers are out of reach: no system bus
// (DBUS_SYSTEM_BUS_ADDRESS names nothing, /run/dbus is an empty tmpfs) and resolvconf is
// hidden. The destructor removes the namespace; namespaces of test processes that died
// are removed when the next one is made.
//
// With Network::Machine, no network namespace is made: the program runs in the
// machine's own network (for tests whose lab is reachable only there), with the same
// private mounts.
class TestNetns
{
public:
    enum class Network { Own, Machine };

    explicit TestNetns(const QString &tag = QStringLiteral("a"), Network network = Network::Own);
    ~TestNetns();

    TestNetns(const TestNetns &) = delete;
    TestNetns &operator=(const TestNetns &) = delete;

    bool create(QString *error);
    QString name() const;

    // The program and arguments that run `program arguments` inside.
    QPair<QString, QStringList> wrap(const QString &program, const QStringList &arguments) const;
    // `ip -n NAME arguments`: its output, "" when it failed.
    QString ip(const QStringList &arguments) const;
    bool interfaceExists(const QString &interface) const;
    // The links whose names start with prefix.
    QStringList interfaces(const QString &prefix) const;

private:
    static void removeStale();

    QString m_name;
    Network m_network;
    std::unique_ptr<QTemporaryDir> m_directory;
    bool m_created = false;
};
