#pragma once

#include <QByteArray>

// A radar client of one protocol variant whose decoder can be called directly,
// and which can be handed a binary message as if the radar server had sent it.
template <class Client>
class ClientProbe : public Client
{
public:
    using Client::Client;
    using Client::doHandleRadarDataMessage;

    // Passes `message` through the client's handling of binary server messages.
    void feed(const QByteArray &message) { this->doReceiveServerData(message); }
};
