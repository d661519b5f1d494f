/*
 * Talks to corrivo2-helper over its local socket: requestLine() turns a request object into one
 * compact JSON line tagged with the protocol version, parseEvent() reads an answer line back, and
 * unreachable() puts connection errors into words for the user. check() uses these for one
 * blocking round trip: connect, send the check request, wait for a single answer line, then map
 * its "event" to accepted or a reason.
 */
#include "vpn/helperclient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ovpn {

namespace {

constexpr int ProtocolVersion = 2;
const char DefaultSocket[] = "/run/corrivo2/helper.sock";

// The request is taken by value so the version can be added; any "version" the caller put in is
// overwritten. Compact JSON escapes newlines inside strings, so the appended '\n' is the only line
// end.
QByteArray requestLine(QJsonObject request)
{
    request.insert(QStringLiteral("version"), ProtocolVersion);
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QString HelperClient::socketPath()
{
    // An empty variable counts as unset.
    const QString configured = qEnvironmentVariable("CORRIVO_HELPER_SOCKET");
    return configured.isEmpty() ? QString::fromLatin1(DefaultSocket) : configured;
}

QByteArray HelperClient::checkRequest()
{
    return requestLine({{QStringLiteral("action"), QStringLiteral("check")}});
}

QByteArray HelperClient::startRequest(const std::string &profile)
{
    return requestLine({{QStringLiteral("action"), QStringLiteral("start")},
                        {QStringLiteral("profile"), QString::fromStdString(profile)}});
}

QJsonObject HelperClient::parseEvent(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // Bad JSON and non-object documents both give an empty object, whose "event" then reads as an
    // empty string.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject();
    return document.object();
}

QString HelperClient::unreachable(QLocalSocket::LocalSocketError error, const QString &errorString,
                                  const QString &path)
{
    switch (error) {
    // Both mean that nothing accepts connections on the path.
    case QLocalSocket::ServerNotFoundError:
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("the helper corrivo2-helper is not running (nothing listens on %1)").arg(path);
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("the helper's socket %1 is not open to this user (%2)").arg(path, errorString);
    default:
        return QStringLiteral("cannot reach the helper corrivo2-helper at %1: %2").arg(path, errorString);
    }
}

HelperClient::Answer HelperClient::check(int timeoutMs)
{
    const QString path = socketPath();
    // One deadline covers the connect and every wait after it. For example, with timeoutMs 2000
    // and a connect that takes 500 ms, the reads get the remaining 1500 ms.
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return {false, unreachable(socket.error(), socket.errorString(), path)};
    socket.write(checkRequest());
    // One ready-read may bring only part of a line, so the wait repeats until a whole line is
    // there. After a failed wait, a line may still have come in before the close, so that is
    // checked before a reason is chosen.
    while (!socket.canReadLine()) {
        if (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(int(deadline.remainingTime())))
            continue;
        if (socket.canReadLine())
            break;
        if (socket.state() != QLocalSocket::ConnectedState)
            return {false, QStringLiteral("the helper corrivo2-helper closed the connection without an answer")};
        // For example, 2500 ms is shown as "2.5 s".
        return {false, QStringLiteral("the helper corrivo2-helper did not answer within %1 s").arg(double(timeoutMs) / 1000.0)};
    }
    // Only the first line counts. An unparsable line has an empty name and falls through to the
    // last answer.
    const QJsonObject event = parseEvent(socket.readLine());
    const QString name = event.value(QLatin1String("event")).toString();
    if (name == QLatin1String("accepted"))
        return {true, QString()};
    if (name == QLatin1String("refused"))
        return {false, event.value(QLatin1String("reason")).toString()};
    return {false, QStringLiteral("the helper corrivo2-helper gave an answer this version does not know")};
}

} // namespace ovpn
