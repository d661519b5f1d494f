/*
 * Turns a client's one request line into a Request and builds each event line the helper writes
 * back. parseRequest checks, in order, that the line is a JSON object, which action it names, the
 * protocol version, that only allowed members appear, and the profile's size. Every event builder
 * goes through eventLine, which puts "event" first and ends the line with a line feed; any free
 * text in an event is escaped by quoted.
 */
#include "helperprotocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace HelperProtocol {

namespace {

// Escapes text as a JSON string literal, quotes included, by writing it as a one-element array and
// cutting off the brackets: the text a"b becomes ["a\"b"] in compact form, and mid(1, size - 2)
// leaves "a\"b" with its quotes.
QByteArray quoted(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Members are written in a fixed order, "event" first, so that a client may even read
// the lines with a simple prefix match.
QByteArray eventLine(const char *event, const QByteArray &members = QByteArray())
{
    // The event name goes in unescaped, and every caller here passes a literal; members must
    // already be JSON, for example "\"pid\":42", which gives {"event":"started","pid":42} and a
    // line feed.
    QByteArray line = QByteArrayLiteral("{\"event\":\"") + event + '"';
    if (!members.isEmpty())
        line += ',' + members;
    return line + "}\n";
}

} // namespace

bool parseRequest(const QByteArray &line, Request *request, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("the request is not valid JSON: ") + parseError.errorString();
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("the request is not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();

    // A missing, non-string or unknown action leaves request->action Unknown. A known action is
    // recorded before the later checks can fail, so the caller's log can still name it.
    const QJsonValue action = object.value(QLatin1String("action"));
    if (action == QLatin1String("check"))
        request->action = Action::Check;
    else if (action == QLatin1String("start"))
        request->action = Action::Start;

    // The version first: a newer client's new action is a version mismatch to it.
    const QJsonValue version = object.value(QLatin1String("version"));
    // Only a JSON number equal to Version passes: the string "2" fails isDouble, and 2.5 fails the
    // comparison.
    if (!version.isDouble() || version.toDouble() != Version) {
        *error = QStringLiteral("unsupported protocol version (this helper speaks version %1)").arg(Version);
        return false;
    }
    if (request->action == Action::Unknown) {
        *error = QStringLiteral("unknown action (expected \"check\" or \"start\")");
        return false;
    }

    // A check request allows only version and action, so a check that carries a profile is refused
    // as having an unknown member.
    QSet<QString> members{QStringLiteral("version"), QStringLiteral("action")};
    if (request->action == Action::Start)
        members += QStringLiteral("profile");
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!members.contains(it.key())) {
            // The name is the client's: quoted back, but not at any length.
            const QString name = it.key().size() > 64 ? it.key().left(64) + QStringLiteral("...") : it.key();
            *error = QStringLiteral("unknown member \"%1\" in the request").arg(name);
            return false;
        }
    }
    if (request->action == Action::Check)
        return true;

    const QJsonValue profile = object.value(QLatin1String("profile"));
    if (!profile.isString()) {
        *error = QStringLiteral("a start request needs \"profile\" as a string");
        return false;
    }
    const QByteArray profileBytes = profile.toString().toUtf8();
    if (profileBytes.size() > MaxProfileBytes) {
        *error = QStringLiteral("the profile is too large (%1 bytes; at most %2)")
                     .arg(profileBytes.size())
                     .arg(MaxProfileBytes);
        return false;
    }
    request->profile = profileBytes.toStdString();
    return true;
}

QString actionName(Action action)
{
    switch (action) {
    case Action::Unknown:
        return QStringLiteral("request");
    case Action::Check:
        return QStringLiteral("check");
    case Action::Start:
        return QStringLiteral("start");
    }
    // Reached only for a value outside the enum's three cases.
    return QString();
}

QByteArray accepted()
{
    return eventLine("accepted");
}

QByteArray refused(const QString &reason)
{
    return eventLine("refused", "\"reason\":" + quoted(reason));
}

QByteArray output(const QString &text)
{
    return eventLine("output", "\"text\":" + quoted(text));
}

QByteArray started(qint64 pid)
{
    return eventLine("started", "\"pid\":" + QByteArray::number(pid));
}

QByteArray exited(int code, bool crashed)
{
    // For example, exited(1, false) gives {"event":"exited","code":1,"crashed":false} and a line
    // feed.
    return eventLine("exited", "\"code\":" + QByteArray::number(code) + ",\"crashed\":"
                                   + (crashed ? QByteArrayLiteral("true") : QByteArrayLiteral("false")));
}

QByteArray dns(bool applied, const QString &reason)
{
    // The reason member is written only when the name servers were not applied.
    return applied ? eventLine("dns", "\"applied\":true")
                   : eventLine("dns", "\"applied\":false,\"reason\":" + quoted(reason));
}

} // namespace HelperProtocol
