// resolvconf: the link's servers and search domains as a record of their own, which
// resolvconf merges into /etc/resolv.conf. resolv.conf cannot route a domain to one
// server, so routing-only domains are not given to it.
#include "helperlog.h"
#include "linkdnsbackends.h"
#include "linkdnscheck.h"

#include "systemcommand.h"

#include <sys/stat.h>

namespace linkdns {

namespace {

// A directory or file of root that nobody else may write, examined without following
// a link.
bool isRootOnly(const char *path, bool directory)
{
    struct stat st {};
    if (lstat(path, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    return directory ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
}

class ResolvconfLinkDns final : public LinkDnsConfigurator
{
public:
    explicit ResolvconfLinkDns(const QString &program)
        : m_program(program)
    {
    }

    Method method() const override { return Method::Resolvconf; }

    bool apply(const LinkDns &dns, QString *error) override
    {
        const std::optional<LinkDns> ok = checked(dns, error);
        if (!ok)
            return false;
        // resolvconf runs its update scripts; they are quick, but a stuck one must not
        // stall the helper (SystemCommand's time limit).
        return SystemCommand::run(m_program, {QStringLiteral("-a"), resolvconfRecordName(ok->ifname)},
                                  resolvconfRecord(*ok), error);
    }

    void revert(const QString &ifname, int) override
    {
        if (!isInterfaceName(ifname))
            return;
        QString error;
        if (!SystemCommand::run(m_program, {QStringLiteral("-d"), resolvconfRecordName(ifname)}, {}, &error))
            helperLog(QStringLiteral("the DNS settings of %1 were not reverted: %2").arg(ifname, error));
    }

private:
    QString m_program;
};

}  // namespace

QString trustedResolvconf()
{
    if (isRootOnly("/", true) && isRootOnly("/usr", true) && isRootOnly("/usr/sbin", true)
        && isRootOnly("/usr/sbin/resolvconf", false))
        return QStringLiteral("/usr/sbin/resolvconf");
    if (isRootOnly("/sbin", true) && isRootOnly("/sbin/resolvconf", false))
        return QStringLiteral("/sbin/resolvconf");
    return {};
}

QString resolvconfRecordName(const QString &ifname)
{
    return ifname + QStringLiteral(".corrivo2");
}

QByteArray resolvconfRecord(const LinkDns &dns)
{
    QByteArray record;
    for (const QHostAddress &server : dns.servers)
        record += "nameserver " + server.toString().toLatin1() + '\n';
    if (!dns.searchDomains.isEmpty())
        record += "search " + dns.searchDomains.join(QLatin1Char(' ')).toLatin1() + '\n';
    return record;
}

std::unique_ptr<LinkDnsConfigurator> makeResolvconf(const QString &program)
{
    return std::make_unique<ResolvconfLinkDns>(program);
}

}  // namespace linkdns
