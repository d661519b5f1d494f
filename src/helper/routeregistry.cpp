/*
 * Keeps each session's claimed prefixes under its session name and checks new prefixes against the
 * sessions of all other users. claim() only grows a session's list, skipping duplicates, until
 * release() drops the whole entry; claim() itself checks nothing for overlap.
 */
#include "routeregistry.h"

QString RouteRegistry::conflict(uid_t owner, const QString &session, const QList<Prefix> &prefixes) const
{
    for (auto it = m_claims.cbegin(); it != m_claims.cend(); ++it) {
        // A session's own earlier claims, and the claims of any session with the same uid, never
        // conflict.
        if (it.key() == session || it->owner == owner)
            continue;
        for (const Prefix &wanted : prefixes) {
            for (const Prefix &taken : it->prefixes) {
                if (overlaps(wanted, taken))
                    return QStringLiteral("%1 overlaps %2 of another user's tunnel").arg(text(wanted), text(taken));
            }
        }
    }
    return QString();
}

void RouteRegistry::claim(uid_t owner, const QString &session, const QList<Prefix> &prefixes)
{
    Claim &claim = m_claims[session];
    claim.owner = owner;
    for (const Prefix &prefix : prefixes) {
        if (!claim.prefixes.contains(prefix))
            claim.prefixes.append(prefix);
    }
}

void RouteRegistry::release(const QString &session)
{
    m_claims.remove(session);
}

bool RouteRegistry::overlaps(const Prefix &a, const Prefix &b)
{
    if (a.first.protocol() != b.first.protocol())
        return false;
    // Two prefixes overlap when the shorter one holds the other's network.
    return a.second <= b.second ? b.first.isInSubnet(a.first, a.second) : a.first.isInSubnet(b.first, b.second);
}

QString RouteRegistry::text(const Prefix &prefix)
{
    return prefix.first.toString() + QLatin1Char('/') + QString::number(prefix.second);
}
