#pragma once

#include <QString>

// The vocabulary of the radar server's client protocol: radar protocol
// versions, text commands, result codes, server states and JSON keys. The
// radar server and its clients include it; they still meet only on the network.
namespace rtvp {

enum RtvpVersion : int {
    VelkProtocol = 0,
    KelmProtocol = 1,
};

enum RtvpCommand : int {
    GetServerState = 1,
    ChangeRadarProtocol = 2,
};

// The command value given to a text that names no integer command.
constexpr int s_unknownCommand = -1;

enum RtvpResult : int {
    Success = 0,
    WrongMessageFormat = -11,
    UnknownCommand = -12,
    WrongParameter = -13,
};

// Server states of the radar server; any value not listed means sleeping.
enum ServerState : int {
    Sleeping = -1,
    ConnectingToTvps = 0,
    SelectingPort = 1,
    OpeningPort = 2,
    TestingPort = 3,
    ConfirmingPort = 4,
    Working = 5,
    SleepingAfterError = 127,
};

inline QString serverStateText(int state)
{
    switch (state) {
    case ConnectingToTvps: return QStringLiteral("connecting to TVPS");
    case SelectingPort: return QStringLiteral("selecting port");
    case OpeningPort: return QStringLiteral("opening port");
    case TestingPort: return QStringLiteral("testing port");
    case ConfirmingPort: return QStringLiteral("confirming port");
    case Working: return QStringLiteral("working");
    case SleepingAfterError: return QStringLiteral("sleeping after error");
    default: return QStringLiteral("sleeping");
    }
}

inline const QString s_keyCommand = QStringLiteral("command");
inline const QString s_keyResult = QStringLiteral("result");
inline const QString s_keyComment = QStringLiteral("comment");
inline const QString s_keyServerState = QStringLiteral("server_state");
inline const QString s_keyTvpServerUrl = QStringLiteral("tvp_server_url");
inline const QString s_keyPortName = QStringLiteral("port_name");
inline const QString s_keyRadarProtocol = QStringLiteral("radar_protocol");

} // namespace rtvp
