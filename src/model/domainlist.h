#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

#include "model/deviceindex.h"
#include "model/hlvdomain.h"
#include "model/replyslices.h"

class HlvDevice;
class SettingsStore;

// The signed-in user's domains with their devices, as the cloud last listed them (or
// as the settings store kept them from an earlier run). The list owns the domain objects and
// each domain its devices; a merge keeps the objects of domains and devices that
// survive, so that whoever holds a device (a virtual serial port) keeps it across
// reloads. Those who only read the list get it const: lookups, never a merge.
class DomainList
{
public:
    DomainList();
    ~DomainList();

    DomainList(const DomainList &) = delete;
    DomainList &operator=(const DomainList &) = delete;

    const QList<HlvDomain *> &domains() const { return m_domains; }

    // The first device with that id in list order, and the domain that holds it.
    HlvDevice *device(int id) const;
    HlvDomain *domainOfDevice(int id) const;

    // Replaces the held list with the one the store keeps ("domains").
    void loadStored(const SettingsStore &settings);
    // Merges the cloud's answer to the domain list request. False, with the list as it
    // was, when the text is not an object with "domains".
    bool mergeReply(const QString &data);
    // How many domains' texts the last mergeReply() parsed: none for the last answer
    // again, only the changed ones for an answer that changed only within domains.
    qsizetype domainsParsedByLastReply() const { return m_domainsParsed; }
    // Merges a fresh list, keeping the objects (and order) of domains and devices that
    // survive; takes ownership of `fresh`.
    void merge(QList<HlvDomain *> fresh);

    // The JSON form of the list, the page's and the stored one.
    QJsonArray toJson() const;
    // {"revision": r, "domains": [...]} as compact JSON text: the domains (in list
    // order) that changed after the list of the given revision, all of them for -1.
    QString changedSince(int revision) const;
    // Hands the list to the store unless the store holds it already; the store writes
    // it to the disk off this thread (see settingsstore.h).
    void store(SettingsStore &settings);
    // {"revision": r, "online": [[id, vpn_status], ...]} as compact JSON text: each
    // device of the domains changedSince() would give, in list order. What a reload
    // shows of the list, without the records' other values.
    QString onlineStatesSince(int revision) const;

private:
    void deleteAll();
    // A domain of the answer whose text changed, at its place in the answer.
    struct ChangedDomain
    {
        qsizetype position;
        QJsonObject json;
    };
    bool mergeChangedText(const QString &data, const ReplySlices &slices);
    bool mergeChangedDomains(const QJsonArray &fresh);
    bool takeChangedDomains(const QList<ChangedDomain> &changed);
    static bool takeValues(HlvDomain *held, HlvDomain *update, HlvDomain::Changes &changes, QJsonValue &json);
    // Gives the domains a new revision, for changedSince().
    void markChanged(const QList<HlvDomain *> &changed) const;

    QList<HlvDomain *> m_domains;

    // What is derived from the list lives until a merge changes it; records change
    // nowhere else. Each part remembers the list it was made for, so that a list
    // replaced or changed in place (which detaches it from the copy) is derived afresh.
    mutable DeviceIndex m_deviceIndex;
    // Index for index the domains' toJson(); a merge rebuilds only the changed ones.
    mutable QJsonArray m_json;
    mutable QList<HlvDomain *> m_jsonFor;
    // The revision of the list, raised by every change, and of each domain (by id):
    // the one of the change that last touched it.
    mutable int m_revision = 0;
    mutable QHash<int, int> m_domainRevisions;
    // changedSince(-1) of that revision (-1: none yet).
    mutable QString m_allText;
    mutable int m_allTextRevision = -1;
    // The last reply merged: the cloud mostly answers the same text 30 s later.
    QString m_mergedReply;
    QList<HlvDomain *> m_mergedReplyFor;
    // Its "domains", domain for domain, to tell which of them the next answer changes,
    // and where their texts lie in it (when it is plainly written).
    QJsonArray m_mergedDomains;
    std::optional<ReplySlices> m_mergedSlices;
    qsizetype m_domainsParsed = 0;
    // The list last handed to the store as "domains", and its revision then.
    QList<HlvDomain *> m_storedFor;
    int m_storedRevision = -1;
};
