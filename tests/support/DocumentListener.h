#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QUdpSocket>
#include <QVector>

#include <functional>

// The UDP listener of an adapter under test: receives its JSON documents on a
// loopback port, in arrival order and with their arrival time, and sends it
// command documents from the same socket.
class DocumentListener : public QObject
{
    Q_OBJECT

public:
    struct Document
    {
        QJsonObject object;
        qint64 receivedMs = 0; // on now()'s clock
    };
    using Predicate = std::function<bool(const QJsonObject &)>;

    explicit DocumentListener(QObject *parent = nullptr);

    // Binds 127.0.0.1 on a free port.
    bool bind();
    quint16 port() const { return m_socket.localPort(); }
    // Milliseconds since the listener was created.
    qint64 now() const { return m_clock.elapsed(); }
    void send(const QJsonObject &object, quint16 port);

    int count() const { return m_documents.size(); }
    const Document &at(int index) const { return m_documents.at(index); }
    // Index of the first document from `from` on that matches, or -1.
    int find(const Predicate &matches, int from = 0) const;
    // Indexes of all documents from `from` on that match.
    QVector<int> findAll(const Predicate &matches, int from = 0) const;

    static Predicate named(const QString &name);
    // A "STATE" document with this state code.
    static Predicate state(int code);

private:
    void onReadyRead();

    QUdpSocket m_socket;
    QElapsedTimer m_clock;
    QVector<Document> m_documents;
};
