#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <sys/types.h>

// The networks the helper's live sessions have claimed (their addresses' subnets and
// their routes), so that one user's tunnel cannot take traffic meant for another user's:
// a session may not claim a network that overlaps one claimed by a session of another
// user. Sessions of the same user may overlap (the user routes their own traffic).
class RouteRegistry
{
public:
    using Prefix = QPair<QHostAddress, int>;

    // The first of `prefixes` that overlaps a network of another user's session, with
    // that network, as "A/N overlaps B/N of another user's tunnel"; "" when none does.
    QString conflict(uid_t owner, const QString &session, const QList<Prefix> &prefixes) const;
    // Adds to what the session claims.
    void claim(uid_t owner, const QString &session, const QList<Prefix> &prefixes);
    void release(const QString &session);

    static bool overlaps(const Prefix &a, const Prefix &b);
    static QString text(const Prefix &prefix);

private:
    struct Claim
    {
        uid_t owner = 0;
        QList<Prefix> prefixes;
    };
    QHash<QString, Claim> m_claims;
};
