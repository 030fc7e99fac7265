#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The head of one HTTP/1.x request (request line and header fields up to the
// empty line), read from the bytes a client has sent so far. Only what serving a
// few fixed files and a WebSocket upgrade needs: no bodies, no continuation lines.
class HttpRequestHead
{
public:
    enum Status {
        Incomplete, // no empty line yet, and still within the size limit
        Complete,
        Malformed,
        TooLarge,   // the head does not end within the size limit
    };

    static constexpr int s_defaultMaxSize = 8 * 1024;

    // Reads the head at the start of `bytes`; the fields below are valid after Complete.
    Status parse(const QByteArray &bytes, int maxSize = s_defaultMaxSize);

    QByteArray method() const { return m_method; }
    // The request target as sent, e.g. "/index.html?x=1".
    QByteArray target() const { return m_target; }
    // The target without query, e.g. "/index.html".
    QByteArray path() const;
    QByteArray version() const { return m_version; }
    // The value of the first field of this name (any letter case), trimmed; empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // Whether a comma-separated field holds `token` (any letter case), as in "Connection: keep-alive, Upgrade".
    bool headerHasToken(const QByteArray &name, const QByteArray &token) const;
    // Bytes the head took, the empty line included.
    int size() const { return m_size; }

private:
    Status doParseLines(const QList<QByteArray> &lines);

    QByteArray m_method;
    QByteArray m_target;
    QByteArray m_version;
    QList<QPair<QByteArray, QByteArray>> m_headers; // names in lower case
    int m_size = 0;
};
