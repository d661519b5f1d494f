// The domain list answer merged onto the list an earlier answer left: a reload reads
// only the domains whose text changed when the rest of the answer is the same text
// (model/replyslices.h), and otherwise the whole answer. The input is two answers split
// at the first NUL byte, which JSON text cannot hold (without one, the input follows a
// fixed answer). Besides the sanitizers' findings:
//  - the second answer is taken exactly when it is a JSON object with "domains";
//  - the list then equals a merge of the whole second answer onto the first, and its
//    JSON form each domain's own;
//  - where the scan finds the domains of an answer that parses, it finds as many as
//    the parser.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "model/domainlist.h"
#include "model/hlvdomain.h"
#include "model/replyslices.h"

namespace {

const char FixedAnswer[] = R"({"domains":[{"id":1,"name":"North","vpn_enable":1,"devices":[)"
                           R"({"id":11,"name":"a","type":1,"vpn_status":1},{"id":12,"name":"b","type":5,"vpn_status":0}]},)"
                           R"({"id":2,"name":"South","vpn_enable":0,"devices":[{"id":21,"type":6,"vpn_status":1}]}]})";

QJsonArray domainsOf(const QString &answer, bool *ok)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer.toUtf8());
    *ok = document.isObject() && document.object().contains(QLatin1String("domains"));
    return *ok ? document.object().value(QLatin1String("domains")).toArray() : QJsonArray();
}

void checkScan(const QString &answer)
{
    bool ok = false;
    const QJsonArray domains = domainsOf(answer, &ok);
    const std::optional<ReplySlices> slices = ReplySlices::of(answer);
    if (ok && slices)
        FuzzSupport::require(slices->size() == domains.size(), "the scan finds the parser's domains",
                             answer.left(200).toStdString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const qsizetype split = input.indexOf('\0');
    const QString first = split < 0 ? QString::fromLatin1(FixedAnswer) : QString::fromUtf8(input.left(split));
    const QString second = QString::fromUtf8(split < 0 ? input : input.mid(split + 1));
    checkScan(first);
    checkScan(second);

    DomainList list;
    DomainList whole;
    list.mergeReply(first);
    whole.mergeReply(first);

    bool ok = false;
    const QJsonArray domains = domainsOf(second, &ok);
    const QJsonArray before = list.toJson();
    FuzzSupport::require(list.mergeReply(second) == ok, "an answer is taken when it is an object with domains",
                         second.left(200).toStdString());
    if (!ok) {
        FuzzSupport::require(list.toJson() == before, "a refused answer leaves the list as it was");
        return 0;
    }
    QList<HlvDomain *> fresh;
    for (const QJsonValue &domain : domains)
        fresh.append(HlvDomain::fromJson(domain.toObject()));
    whole.merge(fresh);
    FuzzSupport::require(list.toJson() == whole.toJson(), "the list is the whole answer's merge",
                         second.left(200).toStdString());
    QJsonArray expected;
    for (const HlvDomain *domain : list.domains())
        expected.append(domain->toJson());
    FuzzSupport::require(list.toJson() == expected, "the list's JSON is its domains' own");
    return 0;
}
