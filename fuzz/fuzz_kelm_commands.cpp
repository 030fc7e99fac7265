// The Kelm JSON command documents that UDP peers send to tessan-json-adapter:
// every datagram is either refused with exactly one error document or turned
// into at most 16 command requests, never both and never neither, and the
// requests become radar commands as the adapter wires them. Input: the
// datagram.

#include "FuzzSupport.h"
#include "TessanKelmFormatJsonConverter.h"
#include "TessanSerialVelkProtocolClient.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// SET_LIMITATIONS: its request and fifteen radar commands.
constexpr int s_maxCommandSignals = 16;

// Holds one converter, one unconnected Velk client and the counters the checks read. It is built
// once per process, so its connections persist across inputs and only the counters are reset for
// each one.
struct Rig
{
    // Each reply document is counted and kept. Every command signal bumps one shared counter, and
    // the signals the client has a slot for are also forwarded to it. getHardwareInfo,
    // setPositionRequest and setLimitationsRequest are only counted.
    Rig()
    {
        QObject::connect(&converter, &ITessanJsonConverter::sendDataToClient, &converter,
                         [this](const QByteArray &document) {
                             ++replies;
                             // Only the last document is kept, which is enough because the check
                             // after the call allows at most one reply.
                             reply = document;
                         });
        // One counter for all signal kinds, so the total of a single datagram can be held against
        // s_maxCommandSignals.
        const auto count = [this] { ++commands; };
        // The interface pointers let the signal and slot names be written against
        // ITessanJsonConverter and ITessanClient, as the adapter uses them.
        ITessanJsonConverter *c = &converter;
        ITessanClient *r = &client;
        // As TessanJsonAdapter wires them, each also counted.
        QObject::connect(c, &ITessanJsonConverter::getHardwareInfo, c, count);
        QObject::connect(c, &ITessanJsonConverter::setImitatorMode, c, count);
        QObject::connect(c, &ITessanJsonConverter::setImitatorMode, r, &ITessanClient::sendCmdSetImitatorMode);
        QObject::connect(c, &ITessanJsonConverter::setFakeTargetsMode, c, count);
        QObject::connect(c, &ITessanJsonConverter::setFakeTargetsMode, r, &ITessanClient::sendCmdSetFakeTargetsMode);
        QObject::connect(c, &ITessanJsonConverter::setPositionRequest, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPosition, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPosition, r, &ITessanClient::sendCmdSetPosition);
        QObject::connect(c, &ITessanJsonConverter::setRadarSensitivity, c, count);
        QObject::connect(c, &ITessanJsonConverter::setRadarSensitivity, r, &ITessanClient::sendCmdSetRadarSensitivity);
        QObject::connect(c, &ITessanJsonConverter::setRadarFrequencyIndex, c, count);
        QObject::connect(c, &ITessanJsonConverter::setRadarFrequencyIndex, r,
                         &ITessanClient::sendCmdSetFrequencyIndex);
        QObject::connect(c, &ITessanJsonConverter::setLimitationsRequest, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPolygonUsage, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPolygonUsage, r, &ITessanClient::sendCmdSetPolygonUsage);
        QObject::connect(c, &ITessanJsonConverter::setPolygonTreatParam, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPolygonTreatParam, r,
                         &ITessanClient::sendCmdSetPolygonTreatParam);
        QObject::connect(c, &ITessanJsonConverter::setPolygonSpeedParam, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPolygonSpeedParam, r,
                         &ITessanClient::sendCmdSetPolygonSpeedParam);
        QObject::connect(c, &ITessanJsonConverter::setPolygonPointParam, c, count);
        QObject::connect(c, &ITessanJsonConverter::setPolygonPointParam, r,
                         &ITessanClient::sendCmdSetPolygonPointParam);
        QObject::connect(c, &ITessanJsonConverter::reinitPolygons, c, count);
        QObject::connect(c, &ITessanJsonConverter::reinitPolygons, r, &ITessanClient::sendCmdReinitPolygons);
        QObject::connect(c, &ITessanJsonConverter::runFreeCommand, c, count);
        QObject::connect(c, &ITessanJsonConverter::runFreeCommand, r, &ITessanClient::sendCmdFreeCommand);
        QObject::connect(c, &ITessanJsonConverter::saveToFlash, c, count);
        QObject::connect(c, &ITessanJsonConverter::saveToFlash, r, &ITessanClient::sendCmdSaveToFlash);
        QObject::connect(c, &ITessanJsonConverter::restartRadar, c, count);
        QObject::connect(c, &ITessanJsonConverter::restartRadar, r, &ITessanClient::sendCmdRestart);
    }

    TessanKelmFormatJsonConverter converter;
    TessanSerialVelkProtocolClient client;
    int replies = 0;
    int commands = 0;
    QByteArray reply;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    // The static rig outlives each input. The client's queue is emptied by disconnectFromServer at
    // the end of every input, so the next input starts with no queued command.
    static Rig rig;
    rig.replies = 0;
    rig.commands = 0;

    // Sender and receivers live in this thread, so Qt's auto connections run directly and every
    // signal has been counted when this returns.
    rig.converter.handleDataFromClient(fuzz::bytes(data, size));

    FUZZ_CHECK(rig.replies <= 1 && rig.commands <= s_maxCommandSignals);
    // Exactly one of the two outcomes: an error reply with no commands, or commands with no reply.
    FUZZ_CHECK((rig.replies == 1) != (rig.commands > 0));
    if (rig.replies == 1) {
        // A reply that does not parse as an object yields an empty object, which fails the size
        // check that follows.
        const QJsonObject error = QJsonDocument::fromJson(rig.reply).object();
        FUZZ_CHECK(error.size() == 1 && error.value(QStringLiteral("error")).isString());
    }
    // Unconnected, each command stays queued with its attempts; at most one document's worth.
    FUZZ_CHECK(rig.client.queuedCommandCount() <= s_maxCommandSignals);
    // Dropping the connection must discard every queued command, as the following check demands.
    rig.client.disconnectFromServer();
    FUZZ_CHECK(rig.client.queuedCommandCount() == 0);
    return 0;
}
