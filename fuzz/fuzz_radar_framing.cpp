// The radar packet framing of tessan-server, both protocol versions, fed with
// arbitrary bytes from the line. Every message must come from a packet that is
// in the stream with a right XOR byte, the messages together are bounded by the
// stream, responses go to the client whose command is pending, and the same
// stream cut into other chunks gives the same messages. Input: one byte k (the
// low three bits), k split positions of two bytes each (big-endian, taken
// modulo the stream's length), then the stream.

#include "FuzzSupport.h"
#include "ITessanSerialConnectionConverter.h"
#include "TessanSerialKelmProtocolConverter.h"
#include "TessanSerialVelkProtocolConverter.h"

#include <QList>
#include <QObject>

#include <algorithm>
#include <memory>

namespace {

int s_requester;
int s_otherClient;
void *const s_requesterId = &s_requester;
void *const s_otherClientId = &s_otherClient;

const QByteArray s_stamp = QByteArray("#DT") + QByteArray::fromHex("05031800000e0709e803");
const QByteArray s_command = QByteArray::fromHex("04f2080002002800000020");

struct Outcome
{
    QList<QByteArray> messages;
    QList<void *> clients;
    int online = 0;
    bool secondCommandAccepted = false;
    bool secondCommandRefused = false;
};

std::unique_ptr<ITessanSerialConnectionConverter> makeConverter(bool kelm)
{
    if (kelm)
        return std::make_unique<TessanSerialKelmProtocolConverter>();
    return std::make_unique<TessanSerialVelkProtocolConverter>();
}

QByteArray commandPacket(const ITessanSerialConnectionConverter &converter, const QByteArray &message)
{
    return QByteArray(4, char(0xFF)) + converter.startSeqCommand() + message
           + ITessanSerialConnectionConverter::xorByte(message) + converter.stopSeqCommand();
}

Outcome run(bool kelm, const QList<QByteArray> &chunks)
{
    const auto converter = makeConverter(kelm);
    converter->setClock([] { return qint64(0); });
    Outcome outcome;
    QList<QByteArray> toDevice;
    QByteArray otherClientReply;
    QObject context;
    QObject::connect(converter.get(), &ITessanDataConverter::sendDataToClient, &context,
                     [&](const QByteArray &message, void *clientId) {
                         if (clientId == s_otherClientId) {
                             otherClientReply = message;
                             return;
                         }
                         outcome.messages.append(message);
                         outcome.clients.append(clientId);
                     });
    QObject::connect(converter.get(), &ITessanDataConverter::online, &context, [&] { ++outcome.online; });
    QObject::connect(converter.get(), &ITessanDataConverter::sendDataToDevice, &context,
                     [&](const QByteArray &message) { toDevice.append(message); });

    converter->handleDataFromClient(s_command, s_requesterId);
    FUZZ_CHECK(toDevice == QList<QByteArray>{commandPacket(*converter, s_command)});

    for (const QByteArray &chunk : chunks)
        converter->handleDataFromDevice(s_stamp, chunk);

    // Within the response window a second client waits unless the response has come.
    converter->handleDataFromClient(s_command, s_otherClientId);
    outcome.secondCommandAccepted = toDevice.size() == 2;
    if (!otherClientReply.isNull()) {
        QByteArray reject = converter->idSeqAckMessage() + QByteArray::fromHex("00ff");
        reject.append(ITessanSerialConnectionConverter::xorByte(reject));
        FUZZ_CHECK(otherClientReply == reject);
        outcome.secondCommandRefused = true;
    }
    return outcome;
}

void check(bool kelm, const QByteArray &stream, const Outcome &outcome)
{
    const auto sequences = makeConverter(kelm);
    FUZZ_CHECK(outcome.online == outcome.messages.size());
    FUZZ_CHECK(outcome.secondCommandAccepted != outcome.secondCommandRefused);

    int framedBytes = 0;
    bool responseSeen = false;
    for (int i = 0; i < outcome.messages.size(); ++i) {
        const QByteArray &message = outcome.messages.at(i);
        FUZZ_CHECK(message.startsWith(s_stamp));
        const QByteArray content = message.mid(s_stamp.size());
        const bool response = outcome.clients.at(i) == s_requesterId;
        FUZZ_CHECK(response || outcome.clients.at(i) == nullptr);
        responseSeen = responseSeen || response;

        const QByteArray &start = response ? sequences->startSeqResponse() : sequences->startSeqRadarData();
        const QByteArray &stop = response ? sequences->stopSeqResponse() : sequences->stopSeqRadarData();
        const QByteArray packet = start + content + ITessanSerialConnectionConverter::xorByte(content) + stop;
        FUZZ_CHECK(stream.contains(packet) || (content.isEmpty() && stream.contains(start + stop)));
        framedBytes += content.size() + start.size() + stop.size();
    }
    // Packets never share bytes, so together they fit in the stream.
    FUZZ_CHECK(framedBytes <= stream.size());
    if (responseSeen)
        FUZZ_CHECK(outcome.secondCommandAccepted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    const QByteArray input = fuzz::bytes(data, size);
    const int splitCount = input.isEmpty() ? 0 : quint8(input.at(0)) & 0x07;
    const int header = std::min(int(input.size()), 1 + 2 * splitCount);
    const QByteArray stream = input.mid(header);

    QList<int> cuts;
    for (int i = 1; i + 1 < header; i += 2) {
        const int position = (quint8(input.at(i)) << 8) | quint8(input.at(i + 1));
        cuts.append(position % (stream.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    QList<QByteArray> chunks;
    int from = 0;
    for (int cut : qAsConst(cuts)) {
        chunks.append(stream.mid(from, cut - from));
        from = cut;
    }
    chunks.append(stream.mid(from));

    for (const bool kelm : {false, true}) {
        const Outcome whole = run(kelm, {stream});
        check(kelm, stream, whole);
        const Outcome split = run(kelm, chunks);
        check(kelm, stream, split);
        // Leftovers beyond the buffer limit are dropped after a chunk, so only
        // streams within it must not depend on where the chunks end.
        if (stream.size() <= ITessanSerialConnectionConverter::s_maxBufferedBytes) {
            FUZZ_CHECK(split.messages == whole.messages);
            FUZZ_CHECK(split.clients == whole.clients);
        }
    }
    return 0;
}
