#include "HttpRequestHead.h"

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArray("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Visible ASCII only: no spaces, control or 8-bit characters.
bool isTarget(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

// Field values may hold tabs and 8-bit text, but no other control characters.
bool isFieldValue(const QByteArray &text)
{
    for (const char c : text) {
        const auto byte = quint8(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

// The beginning of a request line not yet whole: a method, maybe a space and more.
// Anything else (a TLS handshake, binary noise) is no HTTP request.
bool isRequestLineStart(const QByteArray &text)
{
    const int space = text.indexOf(' ');
    const QByteArray method = space < 0 ? text : text.left(space);
    for (const char c : method) {
        if (!isTokenChar(c))
            return false;
    }
    for (const char c : text) {
        if (quint8(c) < 0x20 && c != '\r')
            return false;
    }
    return true;
}

} // namespace

HttpRequestHead::Status HttpRequestHead::parse(const QByteArray &bytes, int maxSize)
{
    *this = HttpRequestHead();
    QList<QByteArray> lines;
    int start = 0;
    for (;;) {
        const int end = bytes.indexOf('\n', start);
        if (end < 0 || end >= maxSize) {
            // A malformed start is told at once, without waiting for the rest.
            const QByteArray partial = end < 0 ? bytes.mid(start) : bytes.mid(start, end - start);
            if (doParseLines(lines) == Malformed || (lines.isEmpty() && !isRequestLineStart(partial)))
                return Malformed;
            return end >= 0 || bytes.size() >= maxSize ? TooLarge : Incomplete;
        }
        QByteArray line = bytes.mid(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        start = end + 1;
        // Empty lines before the request line are tolerated, as browsers may send one after a previous request.
        if (line.isEmpty() && lines.isEmpty())
            continue;
        if (line.isEmpty()) {
            const Status status = doParseLines(lines);
            if (status != Complete)
                return Malformed;
            m_size = start;
            return Complete;
        }
        lines.append(line);
        if (doParseLines(lines) == Malformed)
            return Malformed;
    }
}

HttpRequestHead::Status HttpRequestHead::doParseLines(const QList<QByteArray> &lines)
{
    m_method.clear();
    m_target.clear();
    m_version.clear();
    m_headers.clear();
    if (lines.isEmpty())
        return Incomplete;

    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || !isToken(parts.at(0)) || !isTarget(parts.at(1)))
        return Malformed;
    if (parts.at(2) != "HTTP/1.1" && parts.at(2) != "HTTP/1.0")
        return Malformed;
    m_method = parts.at(0);
    m_target = parts.at(1);
    m_version = parts.at(2);

    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        // A name followed by white space or a continued line ("obs-fold") is refused, as HTTP/1.1 says.
        if (colon <= 0 || !isToken(line.left(colon)))
            return Malformed;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldValue(value))
            return Malformed;
        m_headers.append({line.left(colon).toLower(), value});
    }
    return Complete;
}

QByteArray HttpRequestHead::path() const
{
    const int query = m_target.indexOf('?');
    const int fragment = m_target.indexOf('#');
    int end = m_target.size();
    if (query >= 0)
        end = query;
    if (fragment >= 0 && fragment < end)
        end = fragment;
    return m_target.left(end);
}

QByteArray HttpRequestHead::header(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    for (const auto &field : m_headers) {
        if (field.first == key)
            return field.second;
    }
    return QByteArray();
}

bool HttpRequestHead::hasHeader(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    for (const auto &field : m_headers) {
        if (field.first == key)
            return true;
    }
    return false;
}

bool HttpRequestHead::headerHasToken(const QByteArray &name, const QByteArray &token) const
{
    const QByteArray wanted = token.toLower();
    const QByteArray key = name.toLower();
    for (const auto &field : m_headers) {
        if (field.first != key)
            continue;
        for (const QByteArray &item : field.second.split(',')) {
            if (item.trimmed().toLower() == wanted)
                return true;
        }
    }
    return false;
}
