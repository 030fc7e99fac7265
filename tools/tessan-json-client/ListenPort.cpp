#include "ListenPort.h"

#include <QUdpSocket>

bool ListenPort::bind(QUdpSocket *socket, quint16 port, QString *error)
{
    // Not shared: a second program on the port would silently get only some of the datagrams.
    if (socket->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress))
        return true;
    *error = QStringLiteral("Cannot listen on UDP port %1: %2.").arg(port).arg(socket->errorString());
    if (socket->error() == QAbstractSocket::AddressInUseError)
        *error += QStringLiteral(" Another program holds the port, for example a running \"tessan-json-client watch\". "
                                 "Stop it, or give --listen another port that the adapter also sends to.");
    return false;
}
