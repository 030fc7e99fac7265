#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

class ITessanJsonConverter;

// Records every signal of a JSON converter in emission order as a short text,
// e.g. "setPolygonSpeedParam(0,1,2.5)" or "sendDataToClient({"error":"Unknown name."})",
// so that one list compare checks the order and the arguments of a whole sequence.
class ConverterSignalLog : public QObject
{
    Q_OBJECT

public:
    explicit ConverterSignalLog(ITessanJsonConverter *converter);

    QStringList entries() const { return m_entries; }
    // The payloads of sendDataToClient, in order.
    QList<QByteArray> documents() const { return m_documents; }
    void clear();

private:
    void add(const QString &name, const QStringList &arguments = {});

    QStringList m_entries;
    QList<QByteArray> m_documents;
};
