/*
 * Maps operator text to a listen address and back. "::" is read as QHostAddress::Any, and Any is
 * written as "::", so describe() output parses back to the same address.
 */
#include "ListenAddress.h"

namespace listen_address {

bool parse(const QString &text, QHostAddress *address)
{
    const QString trimmed = text.trimmed();
    const QHostAddress parsed = trimmed == QLatin1String("::") ? QHostAddress(QHostAddress::Any) : QHostAddress(trimmed);
    if (parsed.isNull())
        return false;
    *address = parsed;
    return true;
}

QString describe(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::Any) ? QStringLiteral("::") : address.toString();
}

} // namespace listen_address
