#pragma once

#include <QList>
#include <QStringView>

#include <optional>

// Where the elements of the "domains" array lie in the text of a domain list answer,
// found without parsing it: a reload can then compare each domain's text with the
// last answer's and read only the ones that changed. The scan checks no more of the
// grammar than it needs to find the elements; whoever trusts the result also
// compares the text around them with that of an answer that parsed (see sameFrame()).
class ReplySlices
{
public:
    // The elements of the top level object's "domains" array, each an object. Nothing
    // when the text is not of that shape, or not plainly so: a key written with
    // escapes, "domains" twice, an element that is not an object.
    static std::optional<ReplySlices> of(QStringView text);

    qsizetype size() const { return m_bounds.size() / 2; }
    QStringView element(QStringView text, qsizetype index) const;

    // True when `text` (scanned into this) and `other` (scanned into `otherSlices`)
    // have as many elements and the same text around and between them: then `text`
    // is `other` with some elements replaced, and valid JSON when `other` is and each
    // replaced element is a JSON object of its own.
    bool sameFrame(QStringView text, const ReplySlices &otherSlices, QStringView other) const;

private:
    // Start and end (one past the last character) of each element, in turn.
    QList<qsizetype> m_bounds;
};
