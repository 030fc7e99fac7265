#pragma once

#include <QString>

// The vocabulary of the TVP protocol between the serial port server and its
// clients: command numbers, usage types, result codes and JSON keys. Both
// sides include it; the programs still meet only on the network.
namespace tvp {

enum TvppCommand : int {
    GetPortState = 1,
    OpenPort = 2,
    ClosePort = 3,
    GetHandlingParams = 4,
    SetHandlingParams = 5,
    GetUsageType = 6,
    SetUsageType = 7,
    TxEvent = 8,
    RxEvent = 9,
};

// The command value of the answer to a text that is not a JSON object with "command".
constexpr int s_wrongMessageCommand = -1;

enum TvppUsageType : int {
    NoAccess = 0,
    Listener = 1,
    Sender = 2,
    Owner = 3,
};

// Results: 0 success, the server's negative result codes, positive byte
// counts in TxEvent notifications. The codes -1 to -7 are the client's own
// outcomes and never travel on the wire.
enum TvppError : int {
    NoError = 0,
    InvalidUrl = -1,
    AlreadyConnected = -2,
    NotConnected = -3,
    CommandNotSent = -4,
    DataNotSent = -5,
    WrongResponse = -6,
    TimedOut = -7,
    ServerBusy = -10,
    WrongMessageFormat = -11,
    UnknownCommand = -12,
    WrongParameter = -13,
    AnotherPortOpened = -14,
    UnableToOpenPort = -15,
    NotPortOwner = -16,
    UsageConflict = -17,
    PortNotOpened = -18,
    TxQueueFull = -19,
    TxTimedOut = -20,
    RxTimedOut = -21,
};

// Members of every response and notification.
inline const QString s_keyCommand = QStringLiteral("command");
inline const QString s_keyResult = QStringLiteral("result");
inline const QString s_keyComment = QStringLiteral("comment");

// Port fields.
inline const QString s_keyIsOpened = QStringLiteral("is_opened");
inline const QString s_keyPortName = QStringLiteral("port_name");
inline const QString s_keyBaudRate = QStringLiteral("baud_rate");
inline const QString s_keyDataBits = QStringLiteral("data_bits");
inline const QString s_keyParity = QStringLiteral("parity");
inline const QString s_keyStopBits = QStringLiteral("stop_bits");
inline const QString s_keyFlowControl = QStringLiteral("flow_control");

// Handling parameters, in the order the protocol lists them.
inline const QString s_keyAlwaysListen = QStringLiteral("always_listen");
inline const QString s_keyDeleteZeros = QStringLiteral("delete_zeros");
inline const QString s_keySilenceTime = QStringLiteral("silence_time");
inline const QString s_keyTxTimeout = QStringLiteral("tx_timeout");
inline const QString s_keyRxTimeout = QStringLiteral("rx_timeout");
inline const QString s_keyCutoffLength = QStringLiteral("cutoff_length");
inline const QString s_keyMaxTxQueue = QStringLiteral("max_tx_queue");

inline const QString s_keyUsageType = QStringLiteral("usage_type");

} // namespace tvp
