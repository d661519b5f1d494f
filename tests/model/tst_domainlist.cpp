/*
 * Tests that DomainList merges cloud replies into the domain and device objects it already holds.
 * It checks that lookups, JSON output, revision-based change lists, online-state lists and the
 * settings store agree with the merged list afterwards. Replies are written in a short text form:
 * world and reply turn that form into JSON. describe renders a list back into the same form,
 * marking each object as kept or new, and objectsOf collects object pointers for identity checks.
 * mergedAsWhole compares the list against a second DomainList that is given already-parsed
 * domains. init wipes the test home before every test function, so stored settings never carry
 * over between tests.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "model/domainlist.h"
#include "model/hlvdevice.h"
#include "model/hlvdomain.h"
#include "model/replyslices.h"
#include "model/settingsstore.h"
#include "testhome.h"

namespace {

// Builds one domain object. vpn_enable is always 1, so the tests vary only id, name and devices.
QJsonObject domainJson(int id, const QString &name, const QJsonArray &devices)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("vpn_enable"), 1},
                       {QStringLiteral("devices"), devices}};
}

QJsonObject deviceJson(int id, int domainId, int vpnStatus)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), QStringLiteral("d%1").arg(id)},
                       {QStringLiteral("type"), 1},
                       {QStringLiteral("domain_id"), domainId},
                       {QStringLiteral("vpn_status"), vpnStatus},
                       {QStringLiteral("vpn_ip"), QStringLiteral("10.8.0.%1").arg(id)},
                       {QStringLiteral("api_key"), QStringLiteral("devkey%1").arg(id)}};
}

// A domain list in short: "1:11,12!;2:" is domain 1 with device 11 online and 12
// offline, and domain 2 without devices. Names follow the ids, unless a domain's id
// carries a name after "=" ("1=North:11").
QJsonArray world(const QString &text)
{
    QJsonArray domains;
    // SkipEmptyParts makes "" an empty array and keeps a trailing ";" from adding a domain.
    for (const QString &domainText : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString head = domainText.section(QLatin1Char(':'), 0, 0);
        // For "1=North:11" the head is "1=North" and the id is 1. Without "=", section returns the
        // whole head, so "2" gives id 2.
        const int id = head.section(QLatin1Char('='), 0, 0).toInt();
        // Without a name after "=", the name follows the id, so domain 2 becomes "D2".
        const QString name = head.contains(QLatin1Char('=')) ? head.section(QLatin1Char('='), 1) : QStringLiteral("D%1").arg(id);
        QJsonArray devices;
        // Everything after the first colon is the device list, so "2:" yields no devices.
        // deviceText is a copy because the "!" is removed from it below.
        for (QString deviceText : domainText.section(QLatin1Char(':'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const bool offline = deviceText.endsWith(QLatin1Char('!'));
            // "12!" becomes device 12 with vpn_status 0, and "12" becomes device 12 with
            // vpn_status 1.
            deviceText.remove(QLatin1Char('!'));
            devices.append(deviceJson(deviceText.toInt(), id, offline ? 0 : 1));
        }
        domains.append(domainJson(id, name, devices));
    }
    return domains;
}

// The cloud's answer to the domain list request.
QString reply(const QString &text)
{
    // Wraps the domains under the "domains" key and serialises them with QJsonDocument's default
    // indented layout.
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("domains"), world(text)}}).toJson());
}

// The list in the same short form, with "=" after each object that was in `before`
// and "+" after each new one.
QString describe(const QList<HlvDomain *> &domains, const QList<QObject *> &before)
{
    QStringList parts;
    for (const HlvDomain *domain : domains) {
        QStringList devices;
        for (const HlvDevice *device : domain->devices) {
            // The device marker comes after the offline mark, so a kept offline device reads
            // "12!=". The contains check compares pointers, so "=" means the very object survived,
            // not just its id.
            devices << QString::number(device->id) + (device->vpnStatus == 1 ? QString() : QStringLiteral("!"))
                           + (before.contains(device) ? QLatin1Char('=') : QLatin1Char('+'));
        }
        // The domain marker sits before the colon, so a kept domain 1 with new device 11 reads
        // "1=:11+".
        parts << QString::number(domain->id) + (before.contains(domain) ? QLatin1Char('=') : QLatin1Char('+'))
                     + QLatin1Char(':') + devices.join(QLatin1Char(','));
    }
    return parts.join(QLatin1Char(';'));
}

// Domains and their devices in list order, as plain QObject pointers, so a comparison also checks
// that order and identity are unchanged.
QList<QObject *> objectsOf(const QList<HlvDomain *> &domains)
{
    QList<QObject *> objects;
    for (HlvDomain *domain : domains) {
        objects << domain;
        for (HlvDevice *device : domain->devices)
            objects << device;
    }
    return objects;
}

// What the file holds once the store wrote what it was handed.
QJsonArray storedDomains()
{
    // Flushing first makes any pending write reach the file. If the flush fails, the result is an
    // empty array, which only matches an empty expectation.
    if (!TestHome::settings().flush())
        return QJsonArray();
    // A second SettingsStore opened on the file path, so the result is what was written to disk,
    // not what the shared store holds in memory.
    const SettingsStore file(TestHome::settingsFilePath());
    return file.domainsJson();
}

// Merges `answer` into `whole` as a whole list; true when `list` then equals it, and its
// JSON form is its domains' own.
bool mergedAsWhole(const DomainList &list, DomainList &whole, const QJsonArray &answer)
{
    // These domains come from parsed JSON and are merged with merge(), bypassing reply text.
    // `whole` is the reference for how a full merge of the answer turns out.
    QList<HlvDomain *> fresh;
    for (const QJsonValue &domain : answer)
        fresh.append(HlvDomain::fromJson(domain.toObject()));
    whole.merge(fresh);
    QJsonArray expected;
    for (const HlvDomain *domain : list.domains())
        expected.append(domain->toJson());
    // Both checks must hold: the list matches the whole-list merge, and toJson() is exactly its
    // domains' own toJson() in order.
    return list.toJson() == whole.toJson() && list.toJson() == expected;
}

} // namespace

// Each slot starts from an empty test home, because init runs before every test function.
class TestDomainList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void mergePairsById_data();
    void mergePairsById();
    void changesSinceNameOnlyChangedDomains_data();
    void changesSinceNameOnlyChangedDomains();
    void badRepliesLeaveListUnchanged_data();
    void badRepliesLeaveListUnchanged();
    void repliesMergeAsWholeLists_data();
    void repliesMergeAsWholeLists();
    void replySlicesFindDomains_data();
    void replySlicesFindDomains();
    void changedTextsMergeAsWholeLists_data();
    void changedTextsMergeAsWholeLists();
    void onlineStatesFollowChangedDomains();
    void storedListComesBack();
    void storeHandsOverOnlyChanges();
    void destructionDeletesRecords();
};

void TestDomainList::initTestCase()
{
    // Runs once, before the first test function.
    TestHome::setUpIdentity();
}

void TestDomainList::init()
{
    // Clears the stored settings so one test's stored domains cannot show up in the next.
    TestHome::wipe();
}

void TestDomainList::mergePairsById_data()
{
    // held is merged first, fresh second. merged is describe() of the result, with markers
    // relative to the objects held before the second merge.
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("merged");

    QTest::newRow("nothing changed") << "1:11,12!;2:21" << "1:11,12!;2:21" << "1=:11=,12!=;2=:21=";
    QTest::newRow("online states flip") << "1:11,12!;2:21" << "1:11!,12;2:21" << "1=:11!=,12=;2=:21=";
    QTest::newRow("renamed domain") << "1:11;2:21" << "1=North:11;2:21" << "1=:11=;2=:21=";
    // Per this row, a device whose id moves to another domain comes out as a new object ("11+");
    // the old record in domain 1 is not carried over.
    QTest::newRow("device moves to another domain") << "1:11,12;2:21" << "1:12;2:21,11" << "1=:12=;2=:21=,11+";
    // Held domains keep their old order and the new domain 3 is appended, although the answer
    // lists 3 first.
    QTest::newRow("domains reordered, one new") << "1:11;2:21" << "3:31;2:21;1:11" << "1=:11=;2=:21=;3+:31+";
    QTest::newRow("domain dropped") << "1:11;2:21" << "2:21" << "2=:21=";
    // The first 11 pairs with the held device. The second 11 is a new object placed after the held
    // ones, giving "11=,12=,11!+".
    QTest::newRow("device id twice in a domain") << "1:11,12;2:21" << "1:11,11!,12;2:21" << "1=:11=,12=,11!+;2=:21=";
    QTest::newRow("device id in two domains") << "1:11,12;2:21" << "1:11,12;2:21,11!" << "1=:11=,12=;2=:21=,11!+";
    // The first domain 1 keeps the held object but loses device 12. The second domain 1 in the
    // answer is a new object holding 12 offline.
    QTest::newRow("domain id twice") << "1:11,12;2:21" << "1:11;2:21;1:12!" << "1=:11=;2=:21=;1+:12!+";
    // Two held records share id 5. After the merge only one remains, it is the held object, and it
    // takes the fresh offline state.
    QTest::newRow("held duplicates collapse") << "1:5,5!" << "1:5!" << "1=:5!=";
    // An empty answer is still a valid reply ({"domains": []}) and empties the list.
    QTest::newRow("everything gone") << "1:11;2:21" << "" << "";
}

void TestDomainList::mergePairsById()
{
    QFETCH(QString, held);
    QFETCH(QString, fresh);
    QFETCH(QString, merged);

    DomainList list;
    // Stored once here so the stores in the loop are compared against a file that already held the
    // old list.
    QVERIFY(list.mergeReply(reply(held)));
    list.store(TestHome::settings());
    const QList<QObject *> before = objectsOf(list.domains());
    // QPointer guards become null when an object is deleted, which lets the loop tell deleted
    // objects from ones still in the list.
    QList<QPointer<QObject>> guards(before.cbegin(), before.cend());
    QList<int> heldIds;
    for (const HlvDomain *domain : list.domains()) {
        for (const HlvDevice *device : domain->devices)
            heldIds << device->id;
    }
    // Looked up before the merge as well, as the page and the ports do.
    for (int id : std::as_const(heldIds))
        QVERIFY(list.device(id) && list.domainOfDevice(id));

    // Twice: the second answer is the same text as the first.
    for (int round = 0; round < 2; ++round) {
        // The second round merges the same text again. Because `before` is unchanged, every marker
        // must come out the same, so a repeated answer creates no new objects.
        QVERIFY(list.mergeReply(reply(fresh)));

        QCOMPARE(describe(list.domains(), before), merged);
        const QList<QObject *> after = objectsOf(list.domains());
        // Each held object is either deleted or still in the list; none may survive outside it.
        for (const QPointer<QObject> &guard : std::as_const(guards))
            QVERIFY(guard.isNull() || after.contains(guard.data()));

        // What the page and the cache get is the list as it now is.
        QJsonArray expected;
        for (const HlvDomain *domain : list.domains())
            expected.append(domain->toJson());
        QCOMPARE(list.toJson(), expected);
        list.store(TestHome::settings());
        QCOMPARE(storedDomains(), expected);

        // Lookups find the first device of an id in list order, and nothing gone.
        QList<int> ids = heldIds;
        for (const HlvDomain *domain : list.domains()) {
            for (const HlvDevice *device : domain->devices)
                ids << device->id;
        }
        for (int id : std::as_const(ids)) {
            HlvDevice *first = nullptr;
            HlvDomain *firstDomain = nullptr;
            for (HlvDomain *domain : list.domains()) {
                for (HlvDevice *device : domain->devices) {
                    if (!first && device->id == id) {
                        first = device;
                        firstDomain = domain;
                    }
                }
            }
            // When a device is gone, first stays nullptr, so device() must also return null for
            // that id.
            QCOMPARE(list.device(id), first);
            QCOMPARE(list.domainOfDevice(id), firstDomain);
        }
    }
}

void TestDomainList::changesSinceNameOnlyChangedDomains_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("fresh");
    // changed holds the ids, in list order, of the domains changedSince reports after the second
    // merge.
    QTest::addColumn<QList<int>>("changed");

    QTest::newRow("nothing changed") << "1:11;2:21" << "1:11;2:21" << QList<int>{};
    QTest::newRow("a device goes offline") << "1:11,12;2:21" << "1:11,12!;2:21" << QList<int>{1};
    QTest::newRow("a domain renamed") << "1:11;2:21" << "1=North:11;2:21" << QList<int>{1};
    QTest::newRow("a domain added") << "1:11" << "1:11;3:31" << QList<int>{3};
    // A dropped domain is not reported, since only domains still in the list are returned.
    QTest::newRow("a domain gone") << "1:11;2:21" << "2:21" << QList<int>{};
    // Device 12 leaving domain 1 and joining domain 2 marks both domains as changed.
    QTest::newRow("a device moves") << "1:11,12;2:21" << "1:11;2:21,12" << QList<int>{1, 2};
}

void TestDomainList::changesSinceNameOnlyChangedDomains()
{
    QFETCH(QString, held);
    QFETCH(QString, fresh);
    QFETCH(QList<int>, changed);

    const auto idsOf = [](const QJsonArray &list) {
        QList<int> ids;
        for (const QJsonValue &domain : list)
            ids << domain.toObject().value(QLatin1String("id")).toInt();
        return ids;
    };

    DomainList list;
    QVERIFY(list.mergeReply(reply(held)));
    const auto changesSince = [&list](int revision) {
        // changedSince answers with JSON text holding a "revision" number and a "domains" array.
        return QJsonDocument::fromJson(list.changedSince(revision).toUtf8()).object();
    };

    // What the page starts from: every domain, as toJson() gives them.
    const QJsonObject first = changesSince(-1);
    QCOMPARE(first.value(QLatin1String("domains")).toArray(), list.toJson());
    const int revision = first.value(QLatin1String("revision")).toInt();
    // Asking with the current revision returns that same revision and no domains.
    QCOMPARE(changesSince(revision).value(QLatin1String("revision")).toInt(), revision);
    QCOMPARE(changesSince(revision).value(QLatin1String("domains")).toArray(), QJsonArray());

    QVERIFY(list.mergeReply(reply(fresh)));
    const QJsonObject after = changesSince(revision);
    QCOMPARE(idsOf(after.value(QLatin1String("domains")).toArray()), changed);
    // Each changed domain as it now is, the same object toJson() holds.
    const QJsonArray all = list.toJson();
    for (const QJsonValue &domain : after.value(QLatin1String("domains")).toArray())
        QVERIFY(all.contains(domain));
    const int next = after.value(QLatin1String("revision")).toInt();
    // The revision advances exactly when the answer differs from the held text. In "a domain gone"
    // nothing is reported, yet the revision still moves on, because held != fresh.
    QCOMPARE(next > revision, !changed.isEmpty() || held != fresh);

    // The same answer again changes nothing.
    QVERIFY(list.mergeReply(reply(fresh)));
    const QJsonObject again = changesSince(next);
    QCOMPARE(again.value(QLatin1String("revision")).toInt(), next);
    // A repeated answer does not advance the revision, so a caller at `next` receives nothing.
    QCOMPARE(again.value(QLatin1String("domains")).toArray(), QJsonArray());
    // The whole list as it now is, not the one the first call gave.
    QCOMPARE(changesSince(-1).value(QLatin1String("domains")).toArray(), list.toJson());
}

void TestDomainList::badRepliesLeaveListUnchanged_data()
{
    QTest::addColumn<QString>("text");
    // Invalid JSON, a top-level array, a missing "domains" key and empty text are all refused.
    QTest::newRow("not JSON") << "{\"domains\": [";
    QTest::newRow("array") << "[]";
    QTest::newRow("no domains") << "{\"domain\": []}";
    QTest::newRow("empty") << "";
}

void TestDomainList::badRepliesLeaveListUnchanged()
{
    QFETCH(QString, text);
    // Before any answer was merged, too.
    QVERIFY(!DomainList().mergeReply(text));
    DomainList list;
    QVERIFY(list.mergeReply(reply(QStringLiteral("1:11,12;2:21"))));
    const QList<QObject *> before = objectsOf(list.domains());
    const QJsonArray json = list.toJson();

    QVERIFY(!list.mergeReply(text));
    // The same object pointers in the same order, so a refused reply neither deletes nor recreates
    // anything.
    QCOMPARE(objectsOf(list.domains()), before);
    QCOMPARE(list.toJson(), json);
    // Lookups still resolve after a refused reply.
    QCOMPARE(list.device(12)->id, 12);
}

void TestDomainList::repliesMergeAsWholeLists_data()
{
    QTest::addColumn<QStringList>("answers");
    // Answers in the short form, one after another.
    const auto steps = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char('|')); };

    QTest::newRow("online states flip back and forth")
        << steps("1:11,12!;2:21;3:31|1:11,12;2:21;3:31!|1:11,12;2:21;3:31!|1:11!,12;2:21!;3:31");
    QTest::newRow("devices come, go and move") << steps("1:11,12;2:21|1:11;2:21,12|1:11,13;2:21|1:;2:");
    QTest::newRow("renamed, then reordered") << steps("1:11;2:21|1=North:11;2:21|2:21;1=North:11|2=South:21;1:11");
    QTest::newRow("a domain id twice, then once") << steps("1:11;1:12|1:11!;1:12|1:11;2:12|1:11!;2:12");
    QTest::newRow("domains added and dropped") << steps("1:11|1:11;2:21|2:21|2:21!");
}

// Whatever way an answer is merged, the list comes out as a merge of the whole answer
// makes it, and the page is told of every domain that changed.
void TestDomainList::repliesMergeAsWholeLists()
{
    QFETCH(QStringList, answers);

    DomainList list;
    DomainList whole;
    // Starting at -1 makes the first round expect every domain as changed.
    int revision = -1;
    QJsonArray previous;
    for (const QString &text : std::as_const(answers)) {
        QVERIFY(list.mergeReply(reply(text)));
        // The reference merge is given the parsed domains of the same answer, so both paths see
        // identical input.
        QVERIFY(mergedAsWhole(list, whole, world(text)));
        for (const HlvDomain *domain : list.domains()) {
            for (HlvDevice *device : domain->devices)
                QCOMPARE(list.device(device->id)->id, device->id);
        }

        // Every domain that changed, as it now is; with ids held twice, their twins too.
        const QJsonArray changed = QJsonDocument::fromJson(list.changedSince(revision).toUtf8())
                                       .object().value(QLatin1String("domains")).toArray();
        QSet<int> ids;
        for (const HlvDomain *domain : list.domains())
            ids.insert(domain->id);
        // When ids repeat, changedSince may also report a twin whose JSON is unchanged, so such
        // rounds only check containment both ways.
        const bool uniqueIds = ids.size() == list.domains().size();
        QJsonArray expectedChanged;
        for (const QJsonValue &domain : list.toJson()) {
            // A domain counts as changed when its exact JSON was not in the previous list.
            if (revision < 0 || !previous.contains(domain))
                expectedChanged.append(domain);
        }
        if (uniqueIds) {
            QCOMPARE(changed, expectedChanged);
        } else {
            for (const QJsonValue &domain : std::as_const(expectedChanged))
                QVERIFY(changed.contains(domain));
            for (const QJsonValue &domain : changed)
                QVERIFY(list.toJson().contains(domain));
        }
        // The revision is read again after the checks, so the next round asks for changes from
        // this one onwards.
        revision = QJsonDocument::fromJson(list.changedSince(revision).toUtf8()).object().value(QLatin1String("revision")).toInt();
        previous = list.toJson();
    }
}

void TestDomainList::replySlicesFindDomains_data()
{
    // The raw reply text handed to ReplySlices::of.
    QTest::addColumn<QString>("text");
    // The elements' texts joined by "|", or "-" for an answer the scan does not take.
    QTest::addColumn<QString>("elements");
    QTest::newRow("compact") << R"({"domains":[{"id":1},{"id":2,"devices":[]}]})" << R"({"id":1}|{"id":2,"devices":[]})";
    // The "]" inside a string in another key must not end anything, and element texts keep their
    // spacing, as "{ }" shows.
    QTest::newRow("spaced, other keys") << " {\n \"a\" : [1, {\"b\": \"]\"}], \"domains\" : [ {\"id\":1} ,\n{ } ] , \"z\": null }\n"
                                        << R"({"id":1}|{ })";
    QTest::newRow("empty list") << R"({"domains":[]})" << "";
    QTest::newRow("brackets and quotes in strings") << R"({"domains":[{"name":"a}\"]{["},{"name":"\\"}]})"
                                                    << R"({"name":"a}\"]{["}|{"name":"\\"})";
    QTest::newRow("no domains") << R"({"domain":[]})" << "-";
    // A second "domains" key makes the scan refuse the answer.
    QTest::newRow("domains twice") << R"({"domains":[],"domains":[]})" << "-";
    // The key is matched as raw text, so an escaped spelling of the same key is not taken.
    QTest::newRow("escaped key") << R"({"domain\u0073":[{"id":1}]})" << "-";
    QTest::newRow("element not an object") << R"({"domains":[{"id":1},2]})" << "-";
    QTest::newRow("not an object") << R"([{"domains":[]}])" << "-";
    QTest::newRow("unterminated") << R"({"domains":[{"id":1})" << "-";
    QTest::newRow("unterminated string") << R"({"domains":[{"id":"1}]})" << "-";
    QTest::newRow("garbage after") << R"({"domains":[]} x)" << "-";
    QTest::newRow("missing comma") << R"({"domains":[{"id":1} {"id":2}]})" << "-";
    QTest::newRow("empty") << "" << "-";
}

void TestDomainList::replySlicesFindDomains()
{
    QFETCH(QString, text);
    QFETCH(QString, elements);
    // An empty optional means the scan refused the answer.
    const std::optional<ReplySlices> slices = ReplySlices::of(text);
    QCOMPARE(slices.has_value(), elements != QLatin1String("-"));
    if (!slices)
        return;
    QStringList found;
    for (qsizetype i = 0; i < slices->size(); ++i)
        found << slices->element(text, i).toString();
    QCOMPARE(found.join(QLatin1Char('|')), elements);
}

void TestDomainList::changedTextsMergeAsWholeLists_data()
{
    QTest::addColumn<QStringList>("answers");
    // How many domains each answer had parsed (-1: the answer is refused).
    QTest::addColumn<QList<int>>("parsed");

    // The name holds "}", a quote and "[" so that any scan not handling strings would cut the
    // domain text in the wrong place.
    const QString a = QStringLiteral(R"({"id":1,"name":"N}\"[","vpn_enable":1,"devices":[{"id":11,"vpn_status":1,"type":1},{"id":12,"vpn_status":0,"type":1}]})");
    // Same as a except that device 11 goes offline.
    const QString a2 = QStringLiteral(R"({"id":1,"name":"N}\"[","vpn_enable":1,"devices":[{"id":11,"vpn_status":0,"type":1},{"id":12,"vpn_status":0,"type":1}]})");
    // Same as a without device 11.
    const QString a3 = QStringLiteral(R"({"id":1,"name":"N}\"[","vpn_enable":1,"devices":[{"id":12,"vpn_status":0,"type":1}]})");
    // Spaced differently from a. b2 below renames it to "B ]" and takes device 22 offline.
    const QString b = QStringLiteral(R"({ "id": 2, "name": "B", "vpn_enable": 0, "devices": [ {"id": 21, "vpn_status": 1, "type": 2}, {"id": 22, "vpn_status": 1, "type": 5} ] })");
    const QString b2 = QStringLiteral(R"({ "id": 2, "name": "B ]", "vpn_enable": 0, "devices": [ {"id": 21, "vpn_status": 1, "type": 2}, {"id": 22, "vpn_status": 0, "type": 5} ] })");
    // Domain 3 has no name or vpn_enable, and its device has no type.
    const QString c = QStringLiteral(R"({"id":3,"devices":[{"id":31,"vpn_status":1}]})");
    // Wraps domain texts into an answer, with optional extra keys before and after "domains".
    const auto answer = [](const QStringList &domains, const QString &before = QString(), const QString &after = QString()) -> QString {
        return QStringLiteral("{") + before + QStringLiteral("\"domains\": [") + domains.join(QStringLiteral(",\n "))
            + QStringLiteral("]") + after + QStringLiteral("}\n");
    };

    // The first answer parses all three domains. After that, only domains whose text changed are
    // parsed: a2, then b2, then a and b together.
    QTest::newRow("values change inside domains")
        << QStringList{answer({a, b, c}), answer({a2, b, c}), answer({a2, b2, c}), answer({a, b, c})}
        << QList<int>{3, 1, 1, 2};
    QTest::newRow("a device goes") << QStringList{answer({a, b}), answer({a3, b}), answer({a, b})} << QList<int>{2, 1, 1};
    // An identical answer parses no domain.
    QTest::newRow("the same answer again") << QStringList{answer({a, b}), answer({a, b})} << QList<int>{2, 0};
    QTest::newRow("other keys around")
        << QStringList{answer({a, b}, QStringLiteral(R"("x": "[{", )"), QStringLiteral(R"(, "y": [1])")),
                       answer({a2, b}, QStringLiteral(R"("x": "[{", )"), QStringLiteral(R"(, "y": [1])")),
                       answer({a2, b2}, QStringLiteral(R"("x": "changed", )"), QStringLiteral(R"(, "y": [1])"))}
        << QList<int>{2, 1, 2};
    // Per the expected count, every domain is parsed once the text between them changes, even
    // though b itself is unchanged.
    QTest::newRow("spacing between domains changes")
        << QStringList{answer({a, b}), QStringLiteral(R"({"domains":[)") + a2 + QStringLiteral(",") + b + QStringLiteral("]}")}
        << QList<int>{2, 2};
    // Adding, dropping or swapping domains changes the answer's shape, and the counts here equal
    // the number of domains in each answer.
    QTest::newRow("domains added, dropped, swapped")
        << QStringList{answer({a, b}), answer({a, b, c}), answer({b, a, c}), answer({b2, a2, c}), answer({c})}
        << QList<int>{2, 3, 3, 2, 1};
    QTest::newRow("a domain takes another id") << QStringList{answer({a, b}), answer({a, c})} << QList<int>{2, 2};
    // The refused answer is not kept as a base: the next answer parses only a2, the one domain
    // that differs from the last accepted answer.
    QTest::newRow("a changed domain is not JSON")
        << QStringList{answer({a, b}), answer({a2, QStringLiteral(R"({"id":2,"name":"B})")}), answer({a2, b})}
        << QList<int>{2, -1, 1};
    // "{ } ]" closes the array early, so the whole text is not JSON and is refused. The next
    // answer then differs in both domains.
    QTest::newRow("a changed domain is not an object")
        << QStringList{answer({a, b}), answer({a2, QStringLiteral("{ } ]")}), answer({a2, b2})} << QList<int>{2, -1, 2};
    // With a domain id held twice, every answer here parses both domains.
    QTest::newRow("an id held twice") << QStringList{answer({a, a}), answer({a, a2}), answer({a2, a2})} << QList<int>{2, 2, 2};
}

// However an answer is merged, domain by domain where only their texts changed or as a
// whole, the list comes out as a merge of the whole answer makes it; an answer that is
// not JSON is refused whole.
void TestDomainList::changedTextsMergeAsWholeLists()
{
    QFETCH(QStringList, answers);
    QFETCH(QList<int>, parsed);

    DomainList list;
    DomainList whole;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        const QString &text = answers.at(i);
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        const QJsonArray before = list.toJson();
        const QList<QObject *> objectsBefore = objectsOf(list.domains());
        const bool merged = list.mergeReply(text);
        // mergeReply accepts exactly the texts that QJsonDocument parses to an object.
        QCOMPARE(merged, document.isObject());
        if (!merged) {
            QCOMPARE(parsed.at(i), -1);
            QCOMPARE(list.toJson(), before);
            QCOMPARE(objectsOf(list.domains()), objectsBefore);
            continue;
        }
        // How many domains the accepted answer actually parsed, whether it was merged domain by
        // domain or as a whole.
        QCOMPARE(list.domainsParsedByLastReply(), parsed.at(i));
        QVERIFY(mergedAsWhole(list, whole, document.object().value(QLatin1String("domains")).toArray()));
    }
}

void TestDomainList::onlineStatesFollowChangedDomains()
{
    DomainList list;
    QVERIFY(list.mergeReply(reply(QStringLiteral("1:11,12!;2:21;3:31!,32"))));
    const auto statesSince = [&list](int revision) {
        return QJsonDocument::fromJson(list.onlineStatesSince(revision).toUtf8()).object();
    };
    // Revision -1 gives every device as an [id, vpn_status] pair, in list order.
    const QJsonObject all = statesSince(-1);
    QCOMPARE(all.value(QLatin1String("online")).toArray(),
             (QJsonArray{QJsonArray{11, 1}, QJsonArray{12, 0}, QJsonArray{21, 1}, QJsonArray{31, 0}, QJsonArray{32, 1}}));
    const int revision = all.value(QLatin1String("revision")).toInt();
    // The same revision as the domains' own answer.
    QCOMPARE(QJsonDocument::fromJson(list.changedSince(-1).toUtf8()).object().value(QLatin1String("revision")).toInt(),
             revision);
    // Nothing has changed since the current revision, so the array is empty.
    QCOMPARE(statesSince(revision).value(QLatin1String("online")).toArray(), QJsonArray());

    // Device 12 comes online and 31 goes: the devices of domains 1 and 3, in list order.
    QVERIFY(list.mergeReply(reply(QStringLiteral("1:11,12;2:21;3:31,32!"))));
    // Device 11 is listed although its state did not change, because its domain changed. Domain
    // 2's device is not listed.
    const QJsonObject changed = statesSince(revision);
    QVERIFY(changed.value(QLatin1String("revision")).toInt() > revision);
    QCOMPARE(changed.value(QLatin1String("online")).toArray(),
             (QJsonArray{QJsonArray{11, 1}, QJsonArray{12, 1}, QJsonArray{31, 1}, QJsonArray{32, 0}}));
}

void TestDomainList::storedListComesBack()
{
    QJsonArray json;
    {
        DomainList list;
        QVERIFY(list.mergeReply(reply(QStringLiteral("1=North:11,12!;2:21"))));
        list.store(TestHome::settings());
        json = list.toJson();
    }
    DomainList restored;
    restored.loadStored(TestHome::settings());
    QCOMPARE(restored.toJson(), json);
    // With an empty `before`, every object is marked new, since all were created by loadStored.
    QCOMPARE(describe(restored.domains(), {}), QStringLiteral("1+:11+,12!+;2+:21+"));
    QCOMPARE(restored.domainOfDevice(21)->id, 2);

    // Another user's sign-in empties the stored entry; the same list is written again.
    TestHome::settings().remove(QStringLiteral("domains"));
    restored.store(TestHome::settings());
    // What was stored is read back from the file.
    QCOMPARE(storedDomains(), restored.toJson());
}

void TestDomainList::storeHandsOverOnlyChanges()
{
    SettingsStore &settings = TestHome::settings();
    // Flushing first means writes left from setup are not counted by the spy.
    QVERIFY(settings.flush());
    QSignalSpy written(&settings, &SettingsStore::written);
    DomainList list;
    // A burst of changes: one write, of the last list.
    for (const char *text : {"1:11", "1:11;2:21", "1:11!;2:21,22"}) {
        QVERIFY(list.mergeReply(reply(QString::fromLatin1(text))));
        list.store(settings);
    }
    // QTRY_COMPARE runs the event loop until the write happens; the three store calls end up as a
    // single write.
    QTRY_COMPARE(written.size(), 1);
    const QJsonArray last = list.toJson();
    QCOMPARE(last.size(), 2);
    QCOMPARE(storedDomains(), last);

    // A list the store holds already is not handed over again: nothing to write...
    QVERIFY(list.mergeReply(reply(QStringLiteral("1:11!;2:21,22"))));
    list.store(settings);
    // After a flush the count is still one, so the unchanged list was not written.
    QVERIFY(settings.flush());
    QCOMPARE(written.size(), 1);

    // ...unless the entry was emptied since, as another user's sign-in does.
    settings.clearDomains();
    list.store(settings);
    QCOMPARE(storedDomains(), last);
    // Storing after clearDomains writes the same list again, which makes the second write.
    QCOMPARE(written.size(), 2);
}

void TestDomainList::destructionDeletesRecords()
{
    auto list = std::make_unique<DomainList>();
    QVERIFY(list->mergeReply(reply(QStringLiteral("1:11,12;2:21"))));
    const QList<QObject *> objects = objectsOf(list->domains());
    QList<QPointer<QObject>> guards(objects.cbegin(), objects.cend());
    // Destroying the list must delete every domain and device it held, which turns every guard
    // null.
    list.reset();
    for (const QPointer<QObject> &guard : std::as_const(guards))
        QVERIFY(guard.isNull());
}

// Generates main(), which runs the slots in declaration order, with init before each.
QTEST_MAIN(TestDomainList)
#include "tst_domainlist.moc"
