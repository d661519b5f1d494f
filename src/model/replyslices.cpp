/*
 * Finds, without parsing, where each object of the top level "domains" array starts and ends in
 * the text of a JSON answer, and compares two answers' text outside those objects. Small helpers
 * move a position forward over whitespace, a string or a whole value and return NotFound when the
 * text ends first. of() walks the top level object key by key, records a start and end pair for
 * each "domains" element and skips every other value whole. element() and sameFrame() read those
 * pairs back, so they must be given the very text that of() scanned.
 */
#include "model/replyslices.h"

namespace {

// Returned by the skip helpers when the text ends before the thing skipped is complete; every
// caller checks for it before using the position.
constexpr qsizetype NotFound = -1;

// Only the four characters JSON allows between tokens count as space; anything else stops
// skipSpace().
bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

qsizetype skipSpace(QStringView text, qsizetype at)
{
    while (at < text.size() && isSpace(text.at(at)))
        ++at;
    return at;
}

// Bounds-checked, so a position at or past the end simply gives false and callers need no size
// check of their own.
bool isAt(QStringView text, qsizetype at, char c)
{
    return at < text.size() && text.at(at) == QLatin1Char(c);
}

// Past the string that starts at `at` (on its quote).
qsizetype skipString(QStringView text, qsizetype at)
{
    // A backslash also skips the character after it, so an escaped quote does not end the string:
    // for "a\"b" starting at 0, index 3 is passed over and 6 is returned, one past the closing
    // quote.
    for (++at; at < text.size(); ++at) {
        const char16_t c = text.at(at).unicode();
        if (c == u'\\')
            ++at;
        else if (c == u'"')
            return at + 1;
    }
    // Unterminated, including a string whose last character is a backslash.
    return NotFound;
}

// Past the value that starts at `at`: a string, an object or array (its brackets
// counted, strings inside skipped), or anything else up to the next delimiter.
qsizetype skipValue(QStringView text, qsizetype at)
{
    if (at >= text.size())
        return NotFound;
    const QChar first = text.at(at);
    if (first == QLatin1Char('"'))
        return skipString(text, at);
    if (first == QLatin1Char('{') || first == QLatin1Char('[')) {
        // The opening bracket itself raises depth to 1, so the value ends at the bracket that
        // brings it back to 0; both kinds of bracket count alike.
        int depth = 0;
        for (; at < text.size(); ++at) {
            switch (text.at(at).unicode()) {
            case u'"':
                at = skipString(text, at);
                if (at == NotFound)
                    return NotFound;
                // skipString() returns one past the closing quote; stepping back one lets the
                // loop's own increment land there.
                --at;
                break;
            case u'{':
            case u'[':
                ++depth;
                break;
            case u'}':
            case u']':
                if (--depth == 0)
                    return at + 1;
                break;
            default:
                break;
            }
        }
        return NotFound;
    }
    // A number, true, false, null or any other bare run ends at a comma, a closing bracket or
    // space; an empty run, such as a comma where a value belongs, gives NotFound.
    const qsizetype start = at;
    while (at < text.size()) {
        const QChar c = text.at(at);
        if (c == QLatin1Char(',') || c == QLatin1Char('}') || c == QLatin1Char(']') || isSpace(c))
            break;
        ++at;
    }
    return at > start ? at : NotFound;
}

} // namespace

std::optional<ReplySlices> ReplySlices::of(QStringView text)
{
    ReplySlices slices;
    bool found = false;
    qsizetype at = skipSpace(text, 0);
    if (!isAt(text, at, '{'))
        return std::nullopt;
    at = skipSpace(text, at + 1);
    while (true) {
        if (!isAt(text, at, '"'))
            return std::nullopt;
        const qsizetype keyEnd = skipString(text, at);
        if (keyEnd == NotFound)
            return std::nullopt;
        // The key lies between the quotes: for "domains" at 0, keyEnd is 9 and the length 9 - 0 -
        // 2 = 7.
        const QStringView key = text.mid(at + 1, keyEnd - at - 2);
        // Escaped keys are refused rather than decoded, so a key matches "domains" only when it is
        // written plainly.
        if (key.contains(QLatin1Char('\\')))
            return std::nullopt;
        at = skipSpace(text, keyEnd);
        if (!isAt(text, at, ':'))
            return std::nullopt;
        at = skipSpace(text, at + 1);
        if (key == QLatin1String("domains")) {
            // A second "domains" key is refused, so the bounds always describe a single array.
            if (found || !isAt(text, at, '['))
                return std::nullopt;
            found = true;
            at = skipSpace(text, at + 1);
            if (isAt(text, at, ']')) {
                // An empty array is found but gives no bounds, so size() is 0.
                ++at;
            } else {
                while (true) {
                    if (!isAt(text, at, '{'))
                        return std::nullopt;
                    const qsizetype end = skipValue(text, at);
                    if (end == NotFound)
                        return std::nullopt;
                    // Bounds go in pairs, start then one past the end, which is the layout
                    // element() and sameFrame() index by 2 * i.
                    slices.m_bounds << at << end;
                    at = skipSpace(text, end);
                    if (isAt(text, at, ']')) {
                        ++at;
                        break;
                    }
                    if (!isAt(text, at, ','))
                        return std::nullopt;
                    at = skipSpace(text, at + 1);
                }
            }
        } else {
            // Every other key's value is stepped over whole, whatever it holds.
            at = skipValue(text, at);
            if (at == NotFound)
                return std::nullopt;
        }
        at = skipSpace(text, at);
        if (isAt(text, at, '}'))
            break;
        if (!isAt(text, at, ','))
            return std::nullopt;
        at = skipSpace(text, at + 1);
    }
    // at is on the closing brace; after it only space may follow, and an object without "domains"
    // gives nothing, so "{\"domains\":[]} x" fails.
    if (!found || skipSpace(text, at + 1) != text.size())
        return std::nullopt;
    return slices;
}

// index must be below size(); the bounds are offsets into the scanned text, so another text would
// give unrelated slices.
QStringView ReplySlices::element(QStringView text, qsizetype index) const
{
    const qsizetype start = m_bounds.at(2 * index);
    return text.mid(start, m_bounds.at(2 * index + 1) - start);
}

bool ReplySlices::sameFrame(QStringView text, const ReplySlices &otherSlices, QStringView other) const
{
    // A different count of elements means a different frame, whatever the text.
    if (m_bounds.size() != otherSlices.m_bounds.size())
        return false;
    qsizetype from = 0;
    qsizetype otherFrom = 0;
    // Each pass compares the stretch before element i: the first runs from offset 0, the rest from
    // the previous element's end. For {"domains":[{A},{B}]} the stretches are {"domains":[ and the
    // comma.
    for (qsizetype i = 0; i < m_bounds.size(); i += 2) {
        if (text.mid(from, m_bounds.at(i) - from) != other.mid(otherFrom, otherSlices.m_bounds.at(i) - otherFrom))
            return false;
        from = m_bounds.at(i + 1);
        otherFrom = otherSlices.m_bounds.at(i + 1);
    }
    // The tail after the last element, here ]}; with no elements this compares the whole texts.
    return text.mid(from) == other.mid(otherFrom);
}
