/*
 * Serves simulated cloud and device HTTP endpoints from a loaded fixture, plus token-gated /_sim/
 * control endpoints that let tests read the request log, set fault rules and swap the fixture.
 * Each listener hands its sockets to an HttpConnection, whose requestReceived signal reaches
 * onRequest. Control requests go to control() only after the token check. Every other request is
 * recorded with its secrets masked, matched against the fault list, answered by route(), and then
 * altered by the matched fault, at once or after a delay. The fixture, issued keys, cached domain
 * answers, fault rules and request log are one shared state for all listeners, and keys from
 * /api/v2/api_key are what later cloud requests present in x-access-token.
 */
#include "simulator.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTextStream>
#include <QTimer>
#include <QUrlQuery>

#include "requestmask.h"

namespace {

// Cap on the request log; record() drops the oldest entry once this many are held, so a long
// benchmark cannot grow the log without bound.
const int MaxRecordedRequests = 10000;

// Serialises compactly as an array when the value is one, otherwise as an object, so a scalar or
// null value becomes "{}"; the content type is left at SimResponse's default.
SimResponse json(int status, const QJsonValue &value)
{
    SimResponse response;
    response.status = status;
    response.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                    : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return response;
}

SimResponse message(int status, const QString &text)
{
    return json(status, QJsonObject{{QStringLiteral("message"), text}});
}

// Prepends the XML declaration to the given fragment, which callers pass with its own trailing
// newline.
SimResponse xml(int status, const QByteArray &body)
{
    SimResponse response;
    response.status = status;
    response.contentType = "application/xml";
    response.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
    return response;
}

SimResponse noContent()
{
    SimResponse response;
    response.status = 204;
    return response;
}

bool pathMatches(const QString &pattern, const QString &path)
{
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.chopped(1));
    return pattern == path;
}

// Used for text put inside HTML elements, so fixture names containing '<' or '&' cannot change the
// page structure.
QByteArray xmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

Simulator::Simulator(Role role, int deviceId, const TestCa &ca, int filesDir, const QByteArray &controlToken,
                     QObject *parent)
    : QObject(parent)
    , m_role(role)
    , m_deviceId(deviceId)
    , m_ca(ca)
    , m_filesDir(filesDir)
    , m_maskKey(controlToken)
{
    // An empty token leaves the digest empty, which controlAllowed treats as "refuse every control
    // request".
    if (!controlToken.isEmpty())
        m_controlTokenDigest = QCryptographicHash::hash(controlToken, QCryptographicHash::Sha256);
    // Without a token the masks still need a key, so 32 random bytes (8 words of 4 bytes) are
    // used; masks then differ between runs and cannot be recomputed by a test.
    if (m_maskKey.isEmpty()) {
        m_maskKey.resize(32);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(m_maskKey.data()), m_maskKey.size() / 4);
    }
}

bool Simulator::setFixture(const QJsonObject &root)
{
    // Loads into a local first, so a fixture that fails to load leaves the previous fixture,
    // caches and faults untouched.
    Fixture fixture;
    if (!fixture.load(root, m_filesDir, m_ca.caCertificate().toPem())) {
        m_error = fixture.errorString();
        return false;
    }
    m_fixture = fixture;
    // Cached answers belong to the old fixture and must go before the rebuild below, or
    // domainAnswer would hand them back unchanged.
    m_domainAnswers.clear();
    // Each user's answer is made now rather than by the first request after the change,
    // as a cloud answers from data it holds ready: a client's reload measured against
    // the simulator then does not include the simulator writing out a large list.
    for (const FixtureUser &user : std::as_const(m_fixture.users))
        domainAnswer(user);
    // Fault rules are replaced, not merged: the fixture's own faults become the whole list. Issued
    // keys are kept, but a key whose user is gone from the new fixture fails in userOfToken.
    m_faults = QJsonArray();
    return addFaults(m_fixture.faults);
}

quint16 Simulator::listen(const QHostAddress &address, quint16 port, bool tls)
{
    QTcpServer *server = nullptr;
    if (tls) {
        auto *sslServer = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain({m_ca.serverCertificate(), m_ca.caCertificate()});
        configuration.setPrivateKey(m_ca.serverKey());
        // VerifyNone means clients are not asked for a certificate; only the server side presents
        // one, as the chain of server and CA certificates.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        sslServer->setSslConfiguration(configuration);
        // A client that refuses our certificate shows up here; the test expects that.
        connect(sslServer, &QSslServer::errorOccurred, this, [](QSslSocket *socket, QAbstractSocket::SocketError) {
            QTextStream(stderr) << "simulator: TLS connection from " << socket->peerAddress().toString()
                                << " failed: " << socket->errorString() << Qt::endl;
        });
        server = sslServer;
    } else {
        server = new QTcpServer(this);
    }
    // Connected before listen() so no pending connection can arrive unnoticed.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &Simulator::onNewConnection);
    // Port 0 lets the system pick one; serverPort() below then reports the port actually bound,
    // which is why callers use the return value.
    if (!server->listen(address, port)) {
        m_error = QStringLiteral("cannot listen on ") + address.toString() + QLatin1Char(':') + QString::number(port)
            + QStringLiteral(": ") + server->errorString();
        // A failed server is deleted here and never added to m_servers, so errorString() is the
        // only trace left.
        delete server;
        return 0;
    }
    m_servers.append(server);
    return server->serverPort();
}

QString Simulator::errorString() const
{
    return m_error;
}

// Returns a pointer into m_fixture, so it stays valid only while that fixture is in place;
// searching all domains means the first device with this id wins.
const FixtureDevice *Simulator::device(int id) const
{
    for (const FixtureDomain &domain : m_fixture.domains) {
        for (const FixtureDevice &device : domain.devices) {
            if (device.id == id)
                return &device;
        }
    }
    return nullptr;
}

void Simulator::onNewConnection()
{
    // Drains every pending connection in one call, since one signal can stand for several queued
    // sockets.
    auto *server = qobject_cast<QTcpServer *>(sender());
    while (server && server->hasPendingConnections()) {
        auto *connection = new HttpConnection(server->nextPendingConnection(), this); // deletes itself
        connect(connection, &HttpConnection::requestReceived, this, &Simulator::onRequest);
    }
}

void Simulator::onRequest(HttpConnection *connection, const SimRequest &request)
{
    // The peer address is taken from the connection's socket child. If none is found, the log
    // records a null address instead of failing.
    auto *socket = connection->findChild<QTcpSocket *>();
    const QHostAddress peer = socket ? socket->peerAddress() : QHostAddress();

    SimResponse response;
    Fault fault;
    // Control requests are neither recorded nor subject to faults, so tests can inspect and reset
    // state even while every other request is being broken.
    if (request.path.startsWith("/_sim/")) {
        // Nothing of a control request is looked at before its token is.
        response = controlAllowed(request) ? control(request) : message(403, QStringLiteral("control token required"));
    } else {
        // Recorded before the fault is taken, so dropped or delayed requests still appear in the
        // log in arrival order.
        record(request, peer);
        fault = takeFault(request);
        response = route(request, fault);
        // The fault overrides what route() produced. For example, status 503 with no "body" keeps
        // the normal body but changes the code. Truncation halves the final body, so a 100-byte
        // answer is sent as 50 bytes.
        if (fault.active) {
            if (fault.status)
                response.status = fault.status;
            if (fault.hasBody)
                response.body = fault.body;
            if (!fault.contentType.isEmpty())
                response.contentType = fault.contentType;
            if (fault.truncate)
                response.truncateTo = response.body.size() / 2;
            response.drop = fault.drop;
        }
    }
    // The logged target has its query secrets masked, the same way as the recorded one.
    QTextStream(stderr) << "simulator: " << request.method << ' ' << maskedTarget(request) << " -> "
                        << (response.drop ? QStringLiteral("dropped") : QString::number(response.status))
                        << (fault.delayMs ? QStringLiteral(" after %1 ms").arg(fault.delayMs) : QString()) << Qt::endl;

    // The connection is the timer's context, so if it is destroyed during the delay the answer is
    // never sent; the response is captured by value because this frame is gone by then.
    if (fault.delayMs > 0)
        QTimer::singleShot(fault.delayMs, connection, [connection, response] { connection->respond(response); });
    else
        connection->respond(response);
}

bool Simulator::controlAllowed(const SimRequest &request) const
{
    // The header is checked for presence, not for content; an empty token still goes through the
    // digest comparison below.
    if (m_controlTokenDigest.isEmpty() || !request.hasHeader("X-Sim-Token"))
        return false;
    // Digests of equal length, compared without an early end: the time taken says
    // nothing about how much of a guess was right.
    const QByteArray sent = QCryptographicHash::hash(request.header("X-Sim-Token"), QCryptographicHash::Sha256);
    unsigned char difference = 0;
    // Both sides are SHA-256 digests, so both are 32 bytes and indexing sent by the stored
    // digest's length stays in range.
    for (qsizetype i = 0; i < m_controlTokenDigest.size(); ++i)
        difference |= static_cast<unsigned char>(sent.at(i) ^ m_controlTokenDigest.at(i));
    return difference == 0;
}

QByteArray Simulator::mask(const QByteArray &value) const
{
    // The same value always gives the same mask within one simulator, so recorded requests can be
    // compared for equality, and a test that holds the token can compute the expected mask itself.
    return "masked:" + QMessageAuthenticationCode::hash(value, m_maskKey, QCryptographicHash::Sha256).toHex();
}

QByteArray Simulator::maskedQuery(const SimRequest &request) const
{
    return RequestMask::maskQuery(request.query, [this](const QByteArray &value) { return mask(value); });
}

QByteArray Simulator::maskedTarget(const SimRequest &request) const
{
    // Only targets with a query are rebuilt; the path is kept as sent and the query is replaced by
    // its masked form.
    return request.target.contains('?') ? request.path + '?' + maskedQuery(request) : request.target;
}

SimResponse Simulator::control(const SimRequest &request)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    // Paths are matched exactly; each known path falls through to 405 for a method it does not
    // handle, and unknown /_sim/ paths get 404.
    if (path == "/_sim/requests") {
        if (method == "GET")
            return json(200, m_requests);
        if (method == "DELETE") {
            m_requests = QJsonArray();
            return noContent();
        }
    } else if (path == "/_sim/fault" || path == "/_sim/faults") {
        if (method == "GET")
            return json(200, m_faults);
        if (method == "DELETE") {
            m_faults = QJsonArray();
            return noContent();
        }
        if (method == "POST" || method == "PUT") {
            // PUT empties the list before the body is parsed, so a PUT that is rejected below
            // leaves no rules at all, while a rejected POST leaves the earlier ones.
            if (method == "PUT")
                m_faults = QJsonArray();
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
            if (error.error != QJsonParseError::NoError)
                return message(400, QStringLiteral("fault is not JSON: ") + error.errorString());
            // addFaults appends rules one by one, so in an array the objects before the first
            // non-object stay added even when 400 is returned.
            if (!addFaults(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object())))
                return message(400, m_error);
            return json(200, m_faults);
        }
    } else if (path == "/_sim/fixture") {
        if (method == "POST" || method == "PUT") {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
            // Checked by shape rather than by parse error alone, so valid JSON that is an array or
            // scalar is also refused here.
            if (!document.isObject())
                return message(400, QStringLiteral("fixture is not a JSON object: ") + error.errorString());
            if (!setFixture(document.object()))
                return message(400, m_error);
            return noContent();
        }
    } else {
        return message(404, QStringLiteral("no such control endpoint"));
    }
    return message(405, QStringLiteral("method not allowed"));
}

SimResponse Simulator::route(const SimRequest &request, const Fault &fault)
{
    const QString path = QString::fromUtf8(request.path);
    // Both is the one role where the two flags are true together, so one listener then serves both
    // API families.
    const bool cloud = m_role != Role::Device;
    const bool device = m_role != Role::Cloud;

    static const QRegularExpression vpnDomainPath(QStringLiteral("^/api/v2/vpn/domain/(-?[0-9]+)$"));
    static const QRegularExpression remoteAccessPath(QStringLiteral("^/api/v1/remote/access/(-?[0-9]+)$"));

    // The prefix check comes before the method check: an unknown path gets 404 whatever the
    // method, while a non-GET to a known prefix gets 405.
    const bool known = (cloud && path.startsWith(QLatin1String("/api/v2/")))
        || (device && (path.startsWith(QLatin1String("/api/v1/")) || path == QLatin1String("/")));
    if (!known)
        return message(404, QStringLiteral("not found"));
    if (request.method != "GET")
        return message(405, QStringLiteral("method not allowed"));

    if (cloud && path == QLatin1String("/api/v2/api_key"))
        return apiKey(request, fault);
    if (cloud && path == QLatin1String("/api/v2/domain"))
        return domains(request);
    if (cloud) {
        const QRegularExpressionMatch match = vpnDomainPath.match(path);
        // The pattern admits a minus sign, so "/api/v2/vpn/domain/-3" reaches vpnDomain with -3
        // and finds no domain unless one has that id.
        if (match.hasMatch())
            return vpnDomain(request, match.captured(1).toInt(), fault);
    }
    if (device) {
        const QRegularExpressionMatch match = remoteAccessPath.match(path);
        if (match.hasMatch())
            return remoteAccess(request, match.captured(1).toInt());
        if (path == QLatin1String("/"))
            return devicePage();
    }
    return message(404, QStringLiteral("not found"));
}

SimResponse Simulator::apiKey(const SimRequest &request, const Fault &fault)
{
    // A request carrying a token is treated as a renewal, and Basic credentials are not looked at;
    // an expired or unknown token gives 401 even if Authorization is also sent.
    if (request.hasHeader("x-access-token")) {
        const FixtureUser *user = userOfToken(request);
        if (!user)
            return message(401, QStringLiteral("invalid or expired token"));
        return issueKey(*user, fault);
    }

    const QByteArray authorization = request.header("Authorization");
    if (!authorization.startsWith("Basic "))
        return message(401, QStringLiteral("authorization required"));
    // Skips the six characters of "Basic ". The name ends at the first colon, so "alice:pa:ss" is
    // user "alice" with password "pa:ss".
    const QByteArray credentials = QByteArray::fromBase64(authorization.mid(6));
    const qsizetype colon = credentials.indexOf(':');
    if (colon < 0)
        return message(401, QStringLiteral("malformed credentials"));
    const FixtureUser *user = findUser(QString::fromUtf8(credentials.left(colon)));
    if (!user || user->password != QString::fromUtf8(credentials.mid(colon + 1)))
        return message(401, QStringLiteral("wrong user name or password"));
    return issueKey(*user, fault);
}

SimResponse Simulator::issueKey(const FixtureUser &user, const Fault &fault)
{
    // 16 random bytes give a 32-character hex key.
    QByteArray random(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    const QString key = QString::fromLatin1(random.toHex());
    // A fault's key_expires_in overrides the fixture lifetime; a value of 0 makes expire equal to
    // now, which userOfToken already rejects, so the key fails on first use.
    const int lifetime = fault.hasKeyExpiresIn ? fault.keyExpiresIn : m_fixture.keyLifetime;
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + lifetime;
    // Keys are never removed here; expiry is checked only when a key is presented.
    m_keys.insert(key, Key{user.username, expire});
    return json(200, QJsonObject{{QStringLiteral("authentication"),
                                  QJsonObject{{QStringLiteral("api_key"), key},
                                              {QStringLiteral("expire"), expire},
                                              {QStringLiteral("type"), user.keyType}}}});
}

SimResponse Simulator::domains(const SimRequest &request)
{
    const FixtureUser *user = userOfToken(request);
    if (!user)
        return message(401, QStringLiteral("invalid or expired token"));
    SimResponse response;
    response.status = 200;
    response.body = domainAnswer(*user);
    return response;
}

QByteArray Simulator::domainAnswer(const FixtureUser &user)
{
    // A user whose answer was cached under this name gets it unchanged until setFixture clears the
    // cache.
    const auto cached = m_domainAnswers.constFind(user.username);
    if (cached != m_domainAnswers.constEnd())
        return *cached;
    QJsonArray list;
    for (const FixtureDomain &domain : std::as_const(m_fixture.domains)) {
        if (userSeesDomain(user, domain))
            list.append(domain.record);
    }
    // Built with the json helper for its encoding only; the status is discarded and set by the
    // caller.
    const QByteArray body = json(200, QJsonObject{{QStringLiteral("domains"), list}}).body;
    m_domainAnswers.insert(user.username, body);
    return body;
}

SimResponse Simulator::vpnDomain(const SimRequest &request, int domainId, const Fault &fault)
{
    const FixtureUser *user = userOfToken(request);
    if (!user)
        return message(401, QStringLiteral("invalid or expired token"));
    for (const FixtureDomain &domain : std::as_const(m_fixture.domains)) {
        // A domain the user may not see is answered like a missing one, with 404, so its existence
        // is not revealed.
        if (domain.id != domainId || !userSeesDomain(*user, domain))
            continue;
        QJsonArray files;
        for (const FixtureVpnFile &file : domain.vpnFiles) {
            QString md5 = file.md5;
            // An md5 from the fixture is sent as given, so wrong_md5 only has an effect for files
            // without one. It hashes altered bytes while the file itself is sent unchanged, so the
            // client's check fails.
            if (md5.isEmpty()) {
                const QByteArray digested = fault.wrongMd5 ? file.content + "corrupted" : file.content;
                md5 = QString::fromLatin1(QCryptographicHash::hash(digested, QCryptographicHash::Md5).toHex());
            }
            files.append(QJsonObject{{QStringLiteral("name"), file.name},
                                     {QStringLiteral("file"), QString::fromLatin1(file.content.toBase64())},
                                     {QStringLiteral("md5"), md5}});
        }
        return json(200, QJsonObject{{QStringLiteral("files"), files}});
    }
    return message(404, QStringLiteral("no such domain"));
}

SimResponse Simulator::remoteAccess(const SimRequest &request, int sourceType)
{
    // The key comes from the query, decoded fully, so percent-encoded keys match their plain
    // fixture value.
    const QString key = QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(QStringLiteral("api_key"), QUrl::FullyDecoded);
    const FixtureDevice *found = nullptr;
    for (const FixtureDomain &domain : std::as_const(m_fixture.domains)) {
        for (const FixtureDevice &device : domain.devices) {
            // The loop does not stop at a match, so the last matching device wins; a negative
            // m_deviceId lets any device's key through, otherwise only the configured device
            // matches.
            if (!key.isEmpty() && device.apiKey == key && (m_deviceId < 0 || device.id == m_deviceId))
                found = &device;
        }
    }
    if (!found)
        return xml(401, "<error>invalid api_key</error>\n");
    if (!found->remoteAccessEnable)
        return xml(403, "<error>remote access disabled</error>\n");
    // A per-source-type port takes precedence over the device's general one. The range check
    // follows the lookup, so types outside 0 to 3 get 404 even if the fixture lists a port for
    // them.
    const int port = found->dstIpPorts.value(sourceType, found->dstIpPort);
    if (sourceType < 0 || sourceType > 3 || port < 0)
        return xml(404, "<error>no serial service for this source type</error>\n");
    return xml(200, "<remote_access>\n"
                    "  <device_id>" + QByteArray::number(found->id) + "</device_id>\n"
                    "  <src_type>" + QByteArray::number(sourceType) + "</src_type>\n"
                    "  <dst_ip_port>" + QByteArray::number(port) + "</dst_ip_port>\n"
                    "</remote_access>\n");
}

SimResponse Simulator::devicePage()
{
    QString name = QStringLiteral("simulated device");
    for (const FixtureDomain &domain : std::as_const(m_fixture.domains)) {
        for (const FixtureDevice &device : domain.devices) {
            // Without a matching device the default name stays; with several, the last one found
            // wins.
            if (device.id == m_deviceId)
                name = device.name;
        }
    }
    SimResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = "<!DOCTYPE html>\n<html><head><title>" + xmlEscaped(name) + "</title></head>"
                    "<body><h1 id=\"device-name\">" + xmlEscaped(name) + "</h1></body></html>\n";
    return response;
}

const FixtureUser *Simulator::userOfToken(const SimRequest &request) const
{
    const QString token = QString::fromLatin1(request.header("x-access-token"));
    const auto key = m_keys.constFind(token);
    // Empty, unknown and expired tokens all give null. The key's user is looked up again in the
    // current fixture, so a key can outlive its user.
    if (token.isEmpty() || key == m_keys.constEnd() || key->expire <= QDateTime::currentSecsSinceEpoch())
        return nullptr;
    return findUser(key->username);
}

const FixtureUser *Simulator::findUser(const QString &username) const
{
    for (const FixtureUser &user : m_fixture.users) {
        if (user.username == username)
            return &user;
    }
    return nullptr;
}

bool Simulator::userSeesDomain(const FixtureUser &user, const FixtureDomain &domain) const
{
    // allDomains overrides the per-user id list.
    return user.allDomains || user.domains.contains(domain.id);
}

Simulator::Fault Simulator::takeFault(const SimRequest &request)
{
    Fault fault;
    // Only the first matching rule applies to a request; later rules that also match wait until
    // the earlier one is used up or removed.
    for (qsizetype i = 0; i < m_faults.size(); ++i) {
        QJsonObject rule = m_faults.at(i).toObject();
        const QString method = rule.value(QLatin1String("method")).toString();
        // A rule without "path" defaults to "*" and matches every path, and one without "method"
        // matches every method.
        if (!pathMatches(rule.value(QLatin1String("path")).toString(QStringLiteral("*")), QString::fromUtf8(request.path))
            || (!method.isEmpty() && method.toUtf8() != request.method))
            continue;

        fault.active = true;
        fault.status = rule.value(QLatin1String("status")).toInt(0);
        // Presence of "body" is tracked apart from its value, so a rule with "body": "" empties
        // the answer while a rule without it keeps the routed body.
        fault.hasBody = rule.contains(QLatin1String("body"));
        fault.body = rule.value(QLatin1String("body")).toString().toUtf8();
        fault.contentType = rule.value(QLatin1String("content_type")).toString().toUtf8();
        fault.delayMs = rule.value(QLatin1String("delay_ms")).toInt(0);
        fault.truncate = rule.value(QLatin1String("truncate")).toBool();
        fault.drop = rule.value(QLatin1String("drop")).toBool();
        fault.hasKeyExpiresIn = rule.contains(QLatin1String("key_expires_in"));
        fault.keyExpiresIn = rule.value(QLatin1String("key_expires_in")).toInt();
        fault.wrongMd5 = rule.value(QLatin1String("wrong_md5")).toBool();

        // "times" counts uses including this one: 3 becomes 2 and the rule stays, while 1, 0 or a
        // negative value removes it now. A rule without "times" applies forever.
        if (rule.contains(QLatin1String("times"))) {
            const int times = rule.value(QLatin1String("times")).toInt() - 1;
            if (times <= 0) {
                m_faults.removeAt(i);
            } else {
                rule.insert(QLatin1String("times"), times);
                m_faults.replace(i, rule);
            }
        }
        // Stopping here also keeps the index valid after removeAt.
        break;
    }
    return fault;
}

bool Simulator::addFaults(const QJsonValue &value)
{
    // A single object is accepted as a one-rule list; rules are kept as given, and their fields
    // are only read when takeFault matches them.
    const QJsonArray rules = value.isArray() ? value.toArray() : QJsonArray{value};
    for (const QJsonValue &rule : rules) {
        if (!rule.isObject()) {
            m_error = QStringLiteral("a fault rule must be a JSON object");
            return false;
        }
        m_faults.append(rule);
    }
    return true;
}

void Simulator::record(const SimRequest &request, const QHostAddress &peer)
{
    // Credentials are kept as masks only; the body is not kept at all.
    QJsonArray headers;
    // Header names decide masking through RequestMask, so every value of a secret header is stored
    // only as its mask.
    for (const auto &[name, value] : request.headers)
        headers.append(QJsonObject{{QStringLiteral("name"), QString::fromLatin1(name)},
                                   {QStringLiteral("value"),
                                    QString::fromLatin1(RequestMask::isSecretHeader(name) ? mask(value) : value)}});
    // Oldest-first removal keeps the log as the most recent MaxRecordedRequests entries.
    if (m_requests.size() >= MaxRecordedRequests)
        m_requests.removeFirst();
    m_requests.append(QJsonObject{
        {QStringLiteral("method"), QString::fromLatin1(request.method)},
        {QStringLiteral("target"), QString::fromLatin1(maskedTarget(request))},
        {QStringLiteral("path"), QString::fromLatin1(request.path)},
        {QStringLiteral("query"), QString::fromLatin1(maskedQuery(request))},
        {QStringLiteral("version"), QString::fromLatin1(request.version)},
        {QStringLiteral("headers"), headers},
        {QStringLiteral("peer"), peer.toString()},
        {QStringLiteral("time_ms"), QDateTime::currentMSecsSinceEpoch()},
    });
}
