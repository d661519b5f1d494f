// A request line as corrivo2-helper reads it from any local user (HelperProtocol::
// parseRequest). Besides the sanitizers' findings: a request is accepted only with a
// known action, a start only with a profile within its bound; a refusal always has a
// reason, and a member name quoted back in it is cut to 64 characters.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "helperprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray line = FuzzSupport::bytes(data, size);
    HelperProtocol::Request request;
    QString error;
    const bool accepted = HelperProtocol::parseRequest(line, &request, &error);
    if (accepted) {
        FuzzSupport::require(request.action == HelperProtocol::Action::Check
                                 || request.action == HelperProtocol::Action::Start,
                             "an accepted request has a known action", line.toStdString());
        FuzzSupport::require(qsizetype(request.profile.size()) <= HelperProtocol::MaxProfileBytes,
                             "an accepted profile is within its bound", std::to_string(request.profile.size()));
        FuzzSupport::require(request.action == HelperProtocol::Action::Start || request.profile.empty(),
                             "a check carries no profile", line.toStdString());
        return 0;
    }
    FuzzSupport::require(!error.isEmpty(), "a refusal has a reason", line.toStdString());
    // "unknown member \"<at most 64 characters>...\" in the request"
    FuzzSupport::require(error.size() <= 200, "a refusal does not quote the request at length",
                         error.toStdString());
    // The refusal event is one line whatever the reason holds.
    const QByteArray event = HelperProtocol::refused(error);
    FuzzSupport::require(event.endsWith('\n') && event.count('\n') == 1, "the refusal is one line",
                         event.toStdString());
    return 0;
}
