// The JSON reading that every program applies to outside text: it never
// leaves memory behind (the leak checker watches each input), it agrees with
// Qt's parser wherever no key repeats, and a document that Qt writes reads back
// equal. Input: the text.

#include "FuzzSupport.h"
#include "JsonText.h"

#include <QJsonDocument>
#include <QVariant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::init();
    const QByteArray text = fuzz::bytes(data, size);
    QString error;
    int offset = -2;
    const QJsonDocument document = JsonText::parse(text, &error, &offset);

    const int repeated = JsonText::repeatedKeyOffset(text);
    if (repeated >= 0) {
        FUZZ_CHECK(document.isNull() && offset == repeated && !error.isEmpty());
        FUZZ_CHECK(text.at(repeated) == '"');
        return 0;
    }
    // Without a repeated key Qt's parser is safe to call, and must say the same.
    QJsonParseError qtError;
    FUZZ_CHECK(QJsonDocument::fromJson(text, &qtError) == document);
    FUZZ_CHECK((qtError.error == QJsonParseError::NoError) == error.isEmpty());
    FUZZ_CHECK(error.isEmpty() ? offset == -1 : offset == qtError.offset);
    if (document.isNull())
        return 0;

    // Compared as variants: Qt orders keys holding zero characters differently
    // after a second parse, which its own equality takes for a difference.
    for (const auto format : {QJsonDocument::Compact, QJsonDocument::Indented}) {
        const QByteArray written = document.toJson(format);
        QString again;
        FUZZ_CHECK(JsonText::parse(written, &again).toVariant() == document.toVariant());
        FUZZ_CHECK(again.isEmpty());
    }
    return 0;
}
