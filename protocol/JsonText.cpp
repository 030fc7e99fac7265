#include "JsonText.h"

#include <QJsonParseError>
#include <QSet>

#include <vector>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the string whose opening quote is at *pos, with its escapes resolved
// as Qt resolves them, and leaves *pos on the closing quote. False for a
// string that does not end or holds a \u escape without four hex digits: Qt's
// parse ends there, before any later object is complete.
bool readString(const QByteArray &text, int *pos, QString *value)
{
    const int size = text.size();
    int i = *pos + 1;
    int runStart = i;
    value->clear();
    while (i < size) {
        const char c = text.at(i);
        if (c == '"') {
            value->append(QString::fromUtf8(text.constData() + runStart, i - runStart));
            *pos = i;
            return true;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        value->append(QString::fromUtf8(text.constData() + runStart, i - runStart));
        if (i + 1 >= size)
            return false;
        const char escape = text.at(i + 1);
        i += 2;
        switch (escape) {
        case '"': value->append(QLatin1Char('"')); break;
        case '\\': value->append(QLatin1Char('\\')); break;
        case '/': value->append(QLatin1Char('/')); break;
        case 'b': value->append(QLatin1Char('\b')); break;
        case 'f': value->append(QLatin1Char('\f')); break;
        case 'n': value->append(QLatin1Char('\n')); break;
        case 'r': value->append(QLatin1Char('\r')); break;
        case 't': value->append(QLatin1Char('\t')); break;
        case 'u': {
            if (i + 4 > size)
                return false;
            int code = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexValue(text.at(i + k));
                if (digit < 0)
                    return false;
                code = code * 16 + digit;
            }
            value->append(QChar(ushort(code)));
            i += 4;
            break;
        }
        default:
            // Qt takes any other escaped byte for itself.
            value->append(QChar(ushort(quint8(escape))));
            break;
        }
        runStart = i;
    }
    return false;
}

} // namespace

QJsonDocument JsonText::parse(const QByteArray &text, QString *error, int *offset)
{
    const int repeated = repeatedKeyOffset(text);
    if (repeated >= 0) {
        if (error)
            *error = QStringLiteral("repeated key");
        if (offset)
            *offset = repeated;
        return QJsonDocument();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (error)
        *error = parseError.error == QJsonParseError::NoError ? QString() : parseError.errorString();
    if (offset)
        *offset = parseError.error == QJsonParseError::NoError ? -1 : parseError.offset;
    return document;
}

int JsonText::repeatedKeyOffset(const QByteArray &text)
{
    // Only the nesting and the keys matter here; whether the text is valid JSON
    // is for Qt's parser to say.
    struct Level
    {
        bool isObject = false;
        bool expectsKey = false;
        QSet<QString> keys;
    };
    std::vector<Level> levels;
    QString value;
    for (int i = 0; i < text.size(); ++i) {
        switch (text.at(i)) {
        case '{':
            levels.push_back(Level{true, true, {}});
            break;
        case '[':
            levels.push_back(Level{false, false, {}});
            break;
        case '}':
        case ']':
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().isObject)
                levels.back().expectsKey = true;
            break;
        case '"': {
            const int start = i;
            if (!readString(text, &i, &value))
                return -1;
            if (levels.empty() || !levels.back().expectsKey)
                break;
            Level &level = levels.back();
            level.expectsKey = false;
            if (level.keys.contains(value))
                return start;
            level.keys.insert(value);
            break;
        }
        default:
            break;
        }
    }
    return -1;
}
