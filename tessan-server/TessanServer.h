#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

#include <memory>

class ITessanDataConverter;
class ITessanHandler;
class TessanClientServer;
class TessanDataRecorder;

// The radar server as a whole: reads the configuration, creates the client
// server, the serial interface handler, the packet framing of the configured
// radar protocol version and, on request, the raw data recorder, and wires
// them. A client may switch the protocol version at run time; the handler and
// the framing are then replaced while the client server and its clients stay.
class TessanServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanServer)

public:
    explicit TessanServer(QObject *parent = nullptr);
    ~TessanServer() override;

    // The checks of start() without opening anything: on success `effective`
    // holds the settings start() would run with, defaults filled in.
    static bool checkConfiguration(const QByteArray &configuration, QJsonObject *effective);

    bool start(const QByteArray &configuration);
    void finish();
    // Stops for good, as asked by a termination signal: finish(), the record
    // file written out and closed; emits stopped() once the connections'
    // closing messages have had their turn of the event loop.
    void stop();

    int protocolVersion() const;
    TessanClientServer *clientServer() const;
    TessanDataRecorder *recorder() const;

signals:
    void changeProtocolResult(int protocol, bool result);
    void stopped();

public slots:
    void doChangeProtocol(int versionId);

private:
    // Parses the text and checks the keys of the top level, naming each one that is wrong.
    static bool doReadConfiguration(const QByteArray &text, QJsonObject *object, QString *recordDirectory);
    static bool doCheckProtocol(int version);
    bool doStartRadarHandler(int version, const QJsonObject &configuration);
    void doSetupDataConverter(int version);
    void doSetupDataRecorder(bool record);
    void doConnectComponents();
    void doDeleteFields();
    void doReleaseHandler();
    void doReleaseConverter();

    std::unique_ptr<QJsonObject> m_configuration;
    int m_protocolVersion = -1;
    bool m_recordRawData = false;
    QString m_recordDirectory;
    ITessanHandler *m_handler = nullptr;
    ITessanDataConverter *m_converter = nullptr;
    TessanDataRecorder *m_recorder = nullptr;
    TessanClientServer *m_clientServer = nullptr;
};
