#include "model/domainlist.h"


#include <QJsonDocument>
#include <QJsonObject>

#include "model/hlvdevice.h"
#include "model/hlvdomain.h"
#include "model/settingsstore.h"
#include "model/idmatcher.h"
#include "model/jsonreading.h"
#include "model/replyslices.h"

DomainList::DomainList() = default;

DomainList::~DomainList()
{
    deleteAll();
}

void DomainList::deleteAll()
{
    for (HlvDomain *domain : std::as_const(m_domains)) {
        domain->deleteDevices();
        delete domain;
    }
    m_domains.clear();
    m_deviceIndex.invalidate();
    // What was derived from the old records goes with them: new records may be given
    // the addresses of the old ones, and the lists would then compare equal.
    m_jsonFor.clear();
    m_mergedReply = QString();
    m_mergedReplyFor.clear();
    m_mergedDomains = QJsonArray();
    m_mergedSlices.reset();
    m_storedFor.clear();
}

HlvDevice *DomainList::device(int id) const
{
    return m_deviceIndex.device(m_domains, id);
}

HlvDomain *DomainList::domainOfDevice(int id) const
{
    return m_deviceIndex.domainOfDevice(m_domains, id);
}

void DomainList::loadStored(const SettingsStore &settings)
{
    deleteAll();
    const QJsonArray stored = settings.domainsJson();
    for (const QJsonValue &element : stored)
        m_domains.append(HlvDomain::fromJson(element.toObject()));
}

bool DomainList::mergeReply(const QString &data)
{
    // An answer equal to the one merged last, onto the list that merge left, changes
    // nothing: with thousands of devices that is most reloads, so they skip the parse.
    m_domainsParsed = 0;
    // (An empty text equals the null one of a list that has merged nothing yet.)
    if (!m_mergedReply.isNull() && data == m_mergedReply && m_mergedReplyFor == m_domains)
        return true;

    std::optional<ReplySlices> slices = ReplySlices::of(data);
    if (!slices || !mergeChangedText(data, *slices)) {
        const QJsonDocument document = QJsonDocument::fromJson(data.toUtf8());
        if (!document.isObject() || !document.object().contains(QLatin1String("domains")))
            return false;

        const QJsonArray freshJson = document.object().value(QLatin1String("domains")).toArray();
        m_domainsParsed = freshJson.size();
        if (!mergeChangedDomains(freshJson)) {
            QList<HlvDomain *> fresh;
            fresh.reserve(freshJson.size());
            for (const QJsonValue &value : freshJson)
                fresh.append(HlvDomain::fromJson(value.toObject()));
            merge(fresh);
        }
        m_mergedDomains = freshJson;
        if (slices && slices->size() != freshJson.size())
            slices.reset();
    }
    m_mergedReply = data;
    m_mergedSlices = slices;
    m_mergedReplyFor = m_domains;
    return true;
}

// The answer is the last one merged with only some domains' texts changed (the text
// around and between them the same): only those are parsed, each on its own. Every
// other domain's text is the one its records came from. False, with nothing done,
// when the answer is not of that kind or a changed text is not a domain of the same id
// (the whole answer is then parsed, and judged, as any other).
bool DomainList::mergeChangedText(const QString &data, const ReplySlices &slices)
{
    if (!m_mergedSlices || m_mergedReplyFor != m_domains || m_domains.size() != slices.size()
        || m_mergedDomains.size() != slices.size() || !slices.sameFrame(data, *m_mergedSlices, m_mergedReply))
        return false;

    QList<ChangedDomain> changed;
    for (qsizetype position = 0; position < slices.size(); ++position) {
        const QStringView now = slices.element(data, position);
        if (now == m_mergedSlices->element(m_mergedReply, position))
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(now.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return false;
        changed.append({position, document.object()});
    }
    if (!takeChangedDomains(changed))
        return false;
    for (const ChangedDomain &domain : std::as_const(changed))
        m_mergedDomains.replace(domain.position, domain.json);
    m_domainsParsed = changed.size();
    return true;
}

// The answer names the same domains in the same order as the one merged last, onto the
// list that merge left: only the domains whose text changed are read into records. A
// domain's records came from its text, and nothing else writes them, so an unchanged
// text would merge into no change at all. False, with nothing done, when the answer is
// not of that kind (domains added, dropped, moved, or ids the list holds twice).
bool DomainList::mergeChangedDomains(const QJsonArray &fresh)
{
    using JsonReading::toInt;
    if (m_mergedReply.isNull() || m_mergedReplyFor != m_domains || m_mergedDomains.size() != fresh.size()
        || m_domains.size() != fresh.size())
        return false;

    QList<ChangedDomain> changed;
    for (qsizetype position = 0; position < fresh.size(); ++position) {
        const QJsonObject now = fresh.at(position).toObject();
        const QJsonObject before = m_mergedDomains.at(position).toObject();
        if (toInt(now, "id") != toInt(before, "id"))
            return false;
        if (now != before)
            changed.append({position, now});
    }
    return takeChangedDomains(changed);
}

// The held domains take the values of the changed ones, by id; each changed domain
// keeps the id it had at its place in the last answer. False, with nothing done, when
// one does not, or the list holds an id twice.
bool DomainList::takeChangedDomains(const QList<ChangedDomain> &changed)
{
    using JsonReading::toInt;
    if (m_mergedReply.isNull() || m_mergedReplyFor != m_domains || m_domains.size() != m_mergedDomains.size())
        return false;
    if (changed.isEmpty())
        return true;

    QHash<int, qsizetype> heldPosition;
    heldPosition.reserve(m_domains.size());
    for (qsizetype position = 0; position < m_domains.size(); ++position)
        heldPosition.insert(m_domains.at(position)->id, position);
    if (heldPosition.size() != m_domains.size())
        return false;
    for (const ChangedDomain &domain : changed) {
        const int id = toInt(domain.json, "id");
        if (id != toInt(m_mergedDomains.at(domain.position).toObject(), "id") || !heldPosition.contains(id))
            return false;
    }

    // Every domain in the list is in the answer, once: none is dropped or added here.
    toJson();
    HlvDomain::Changes changes;
    QList<HlvDomain *> changedDomains;
    // All records are read before any is merged, as a whole merge does: a record
    // deleted by the merge cannot lend its address to a new one.
    QList<HlvDomain *> updates;
    updates.reserve(changed.size());
    for (const ChangedDomain &domain : changed)
        updates.append(HlvDomain::fromJson(domain.json));
    for (HlvDomain *update : std::as_const(updates)) {
        const qsizetype heldAt = heldPosition.value(update->id);
        HlvDomain *held = m_domains.at(heldAt);
        QJsonValue json = m_json.at(heldAt);
        if (takeValues(held, update, changes, json)) {
            m_json.replace(heldAt, json);
            changedDomains.append(held);
        }
    }
    if (changes.members)
        m_deviceIndex.invalidate();
    if (changes.any()) {
        m_jsonFor = m_domains;
        markChanged(changedDomains);
    }
    return true;
}

// The held domain takes the values and devices of `update`, which is deleted; true when
// anything changed. `json`, the held domain's toJson() before, becomes the one after:
// where only some devices' values changed, only their records are made anew.
bool DomainList::takeValues(HlvDomain *held, HlvDomain *update, HlvDomain::Changes &changes, QJsonValue &json)
{
    const bool domainChanged = held->name != update->name || held->vpnEnable != update->vpnEnable;
    held->name = update->name;
    held->vpnEnable = update->vpnEnable;
    const HlvDomain::Changes deviceChanges = held->updateDevices(update->devices);
    // The held domain took over or deleted the fresh devices; only the fresh domain
    // object itself is left.
    update->devices.clear();
    delete update;
    const bool changed = domainChanged || deviceChanges.any();
    changes.values = changes.values || changed;
    changes.members = changes.members || deviceChanges.members;
    if (!changed)
        return false;

    const QLatin1String devicesKey("devices");
    QJsonObject object = json.toObject();
    QJsonArray devices = object.value(devicesKey).toArray();
    if (domainChanged || deviceChanges.members || devices.size() != held->devices.size()) {
        json = held->toJson();
        return true;
    }
    for (qsizetype position : deviceChanges.changedDevices)
        devices.replace(position, held->devices.at(position)->toJson());
    object.insert(devicesKey, devices);
    json = object;
    return true;
}

void DomainList::merge(QList<HlvDomain *> fresh)
{
    // The JSON of a domain that did not change is taken over from the last merge.
    const QJsonArray heldJson = toJson();
    QList<int> freshIds;
    freshIds.reserve(fresh.size());
    for (const HlvDomain *domain : std::as_const(fresh))
        freshIds.append(domain->id);
    IdMatcher matcher(freshIds);

    HlvDomain::Changes changes;
    QList<HlvDomain *> merged;
    merged.reserve(fresh.size());
    QJsonArray mergedJson;
    QList<HlvDomain *> changedDomains;
    for (qsizetype position = 0; position < m_domains.size(); ++position) {
        HlvDomain *held = m_domains.at(position);
        const qsizetype match = matcher.take(held->id);
        if (match < 0) {
            m_domainRevisions.remove(held->id);
            held->deleteDevices();
            delete held;
            changes.members = true;
            continue;
        }
        QJsonValue json = heldJson.at(position);
        const bool changed = takeValues(held, fresh.at(match), changes, json);
        merged.append(held);
        mergedJson.append(json);
        if (changed)
            changedDomains.append(held);
    }
    for (qsizetype position = 0; position < fresh.size(); ++position) {
        if (!matcher.isTaken(position)) {
            merged.append(fresh.at(position));
            mergedJson.append(fresh.at(position)->toJson());
            changedDomains.append(fresh.at(position));
            changes.members = true;
        }
    }

    // Without a change the merged lists equal the held ones; keeping those keeps the
    // derived parts' checks of the list they were made for at constant cost.
    if (changes.members) {
        m_domains = merged;
        m_deviceIndex.invalidate();
    }
    if (changes.any()) {
        m_json = mergedJson;
        m_jsonFor = m_domains;
        markChanged(changedDomains);
    }
}

QJsonArray DomainList::toJson() const
{
    if (m_jsonFor != m_domains || m_json.size() != m_domains.size()) {
        m_json = QJsonArray();
        for (const HlvDomain *domain : std::as_const(m_domains))
            m_json.append(domain->toJson());
        m_jsonFor = m_domains;
        // A list that was not merged here may differ anywhere.
        markChanged(m_domains);
    }
    return m_json;
}

QString DomainList::changedSince(int revision) const
{
    const QJsonArray all = toJson();
    const bool everything = revision < 0;
    if (everything && m_allTextRevision == m_revision)
        return m_allText;

    QJsonArray changed;
    if (everything) {
        changed = all;
    } else {
        for (qsizetype position = 0; position < m_domains.size(); ++position) {
            if (m_domainRevisions.value(m_domains.at(position)->id) > revision)
                changed.append(all.at(position));
        }
    }
    const QJsonObject answer{
        {QLatin1String("revision"), m_revision},
        {QLatin1String("domains"), changed},
    };
    const QString text = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    if (everything) {
        m_allText = text;
        m_allTextRevision = m_revision;
    }
    return text;
}

QString DomainList::onlineStatesSince(int revision) const
{
    toJson();
    QString text = QStringLiteral("{\"revision\":%1,\"online\":[").arg(m_revision);
    bool first = true;
    for (const HlvDomain *domain : m_domains) {
        if (revision >= 0 && m_domainRevisions.value(domain->id) <= revision)
            continue;
        for (const HlvDevice *device : domain->devices) {
            text += first ? QLatin1String("[") : QLatin1String(",[");
            text += QString::number(device->id);
            text += QLatin1Char(',');
            text += QString::number(device->vpnStatus);
            text += QLatin1Char(']');
            first = false;
        }
    }
    text += QLatin1String("]}");
    return text;
}

void DomainList::markChanged(const QList<HlvDomain *> &changed) const
{
    ++m_revision;
    for (const HlvDomain *domain : changed)
        m_domainRevisions.insert(domain->id, m_revision);
}

void DomainList::store(SettingsStore &settings)
{
    const QJsonArray json = toJson();
    // The store keeps the array it was handed, so while the list is unchanged the
    // comparison is of one pointer; it fails when the entry was emptied behind the
    // list's back (another user signed in).
    if (m_storedFor == m_domains && m_storedRevision == m_revision && settings.domainsJson() == json)
        return;
    settings.setDomainsJson(json);
    m_storedFor = m_domains;
    m_storedRevision = m_revision;
}
