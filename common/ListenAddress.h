#pragma once

#include <QHostAddress>
#include <QString>

// The address a server listens on, as the programs take it from an operator:
// an IP address of this machine (host names are not looked up); "::" means
// every IPv4 and IPv6 address, where Qt alone would listen on IPv6 only, and
// "0.0.0.0" every IPv4 address.
namespace listen_address {

// False, with `address` untouched, when `text` is no IP address.
bool parse(const QString &text, QHostAddress *address);
// The text parse() takes back: "::" for every address.
QString describe(const QHostAddress &address);

} // namespace listen_address
