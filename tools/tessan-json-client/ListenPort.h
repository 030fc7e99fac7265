#pragma once

#include <QString>

class QUdpSocket;

// Binding the UDP port that the adapter sends its documents to. Only one program can
// hold it, so a failure says who usually has it.
class ListenPort
{
public:
    // Binds `socket` to `port` on all addresses, not shared with other sockets;
    // false with *error on failure.
    static bool bind(QUdpSocket *socket, quint16 port, QString *error);
};
