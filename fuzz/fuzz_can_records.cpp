// The CAN-style and acknowledge records of radar messages: a record is read
// only from bytes that are there, serializing it gives back exactly the bytes
// it was read from, and reading those again gives an equal record; a message
// read record by record comes back whole. Input: the content of one radar
// message.

#include "AckMessage.h"
#include "CanMessage.h"
#include "FuzzSupport.h"

#include <QList>

#include <memory>

namespace {

// Both protocol versions' acknowledge identifiers.
const QList<quint16> s_ackIds = {0x04F0, 0x03F0};

void checkCanRecord(const QByteArray &bytes)
{
    const std::unique_ptr<CanMessage> record(CanMessage::extract(bytes.constData(), bytes.size()));
    if (!record) {
        FUZZ_CHECK(bytes.size() < 3 || quint8(bytes.at(2)) > CanMessage::s_maxLength
                   || bytes.size() < quint8(bytes.at(2)) + 3);
        return;
    }
    FUZZ_CHECK(record->length <= CanMessage::s_maxLength);
    const QByteArray serialized = record->serialize();
    FUZZ_CHECK(serialized == bytes.left(record->length + 3));
    const std::unique_ptr<CanMessage> again(CanMessage::extract(serialized.constData(), serialized.size()));
    FUZZ_CHECK(again && *again == *record);
    for (int i = record->length; i < CanMessage::s_maxLength; ++i)
        FUZZ_CHECK(record->data[i] == 0);

    if (record->length == CanMessage::s_maxLength) {
        // Eight data bytes read as one number, first byte on the wire most significant.
        quint64 wire = 0;
        for (int i = 3; i < 11; ++i)
            wire = (wire << 8) | quint8(bytes.at(i));
        FUZZ_CHECK(record->value() == wire);
        FUZZ_CHECK(CanMessage::fromValue(record->id, wire) == *record);
    }
}

void checkAckRecord(const QByteArray &bytes)
{
    const std::unique_ptr<AckMessage> record(AckMessage::extract(bytes.constData(), bytes.size(), s_ackIds));
    if (!record)
        return;
    FUZZ_CHECK(s_ackIds.contains(record->id));
    const QByteArray serialized = record->serialize();
    FUZZ_CHECK(serialized == bytes.left(AckMessage::s_size));
    const std::unique_ptr<AckMessage> again(AckMessage::extract(serialized.constData(), serialized.size(), s_ackIds));
    FUZZ_CHECK(again && *again == *record);
}

// Reads the message as the radar client does, acknowledge records first.
void checkMessage(const QByteArray &bytes)
{
    QByteArray rebuilt;
    int offset = 0;
    while (offset < bytes.size()) {
        const char *at = bytes.constData() + offset;
        const int left = bytes.size() - offset;
        if (const std::unique_ptr<AckMessage> ack{AckMessage::extract(at, left, s_ackIds)}) {
            rebuilt += ack->serialize();
            offset += AckMessage::s_size;
        } else if (const std::unique_ptr<CanMessage> record{CanMessage::extract(at, left)}) {
            rebuilt += record->serialize();
            offset += record->length + 3;
        } else {
            break;
        }
        FUZZ_CHECK(offset <= bytes.size());
    }
    FUZZ_CHECK(rebuilt == bytes.left(offset));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    // libFuzzer's own buffer holds exactly `size` bytes, so any read past them is caught.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    checkCanRecord(bytes);
    checkAckRecord(bytes);
    checkMessage(bytes);
    return 0;
}
