#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class AddressAllowList;
class IJsonSender;
class ITessanJsonConverter;
class ITessanSerialConnectionClient;
class WebViewServer;

// The top of the JSON adapter: reads the configuration, creates the radar
// client, the JSON converter and the sender, wires them, connects to the radar
// server, and turns the radar client's command progress into command results.
class TessanJsonAdapter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TessanJsonAdapter)

public:
    enum SenderType : int { UdpSender = 0 };
    enum JsonFormat : int { KelmJsonFormat = 1 };

    static constexpr int s_reconnectTimeoutMs = 5000;
    // A stop waits at most this long for the radar command in flight.
    static constexpr int s_stopTimeoutMs = 2000;
    // Radar commands that one SET_POSITION and one SET_LIMITATIONS produce.
    static constexpr int s_positionCommandCount = 6;
    static constexpr int s_limitationsCommandCount = 15;
    // The radar client's identifier of the hardware information request.
    static constexpr int s_getHardwareInfoCommand = 1;

    explicit TessanJsonAdapter(QObject *parent = nullptr);
    ~TessanJsonAdapter() override;

    bool isPrintDebugEnabled() const { return m_printDebugEnabled; }
    void setPrintDebugEnabled(bool enabled);

    ITessanSerialConnectionClient *client() const { return m_client; }
    ITessanJsonConverter *converter() const { return m_converter; }
    IJsonSender *sender() const { return m_sender; }
    // Null unless the configuration has a "web_view" with a port.
    WebViewServer *webView() const { return m_webView; }
    // The MQTT output, when the configuration has an "mqtt" section.
    IJsonSender *mqttSender() const { return m_mqttSender; }

    // The checks of start() without opening anything: on success `effective`
    // holds the settings start() would run with, defaults filled in.
    static bool checkConfiguration(const QByteArray &jsonConfig, QJsonObject *effective);

signals:
    void setImitatorModeResult(bool result);
    void setFakeTargetsModeResult(bool result);
    void setPositionResult(bool result);
    void setSensitivityResult(bool result);
    void setFrequencyIndexResult(bool result);
    void setLimitationsResult(bool result);
    void freeCommandResult(bool result);
    void restartRadarResult(bool result);
    void stopped();

public slots:
    bool start(const QByteArray &jsonConfig);
    void finish();
    // Stops for good, as asked by a termination signal: no more command
    // documents are taken, queued radar commands are cancelled (nothing is
    // left half-sent) and the one in flight may finish; each client command
    // cut short is answered as failed. Then the connection to the radar server
    // is closed and stopped() follows.
    void stop();

private slots:
    void onClientConnecting();
    void onClientConnected();
    void onClientNotConnected();
    void onClientDisconnected();
    void onRadarStateChanged(int state);
    void handleCommandState(int command, int state, int error);
    void onSetPositionRequested();
    void onSetLimitationsRequested();
    void onHardwareInfoRequested();
    void doPrintJsonFromDevice(const QByteArray &message);
    void doPrintJsonFromClient(const QByteArray &message);

private:
    // Parses the text and checks the keys of the top level, naming each one that is wrong.
    static bool doReadConfiguration(const QByteArray &jsonConfig, QJsonObject *config);
    static bool doCheckSenderType(const QJsonValue &type);
    static bool doCheckJsonFormat(const QJsonValue &format);
    static bool doCheckProtocol(const QJsonValue &version);
    void doConnectComponents();
    bool doStartWebView(const QJsonObject &settings, const AddressAllowList &allowedClients);
    void doDeleteFields();
    void doFinishStop();

    bool m_printDebugEnabled = false;
    bool m_stopping = false;
    QString m_serverUrl;
    ITessanSerialConnectionClient *m_client = nullptr;
    ITessanJsonConverter *m_converter = nullptr;
    IJsonSender *m_sender = nullptr;
    WebViewServer *m_webView = nullptr;
    IJsonSender *m_mqttSender = nullptr;
    bool m_positionResult = true;
    int m_positionResultCount = 0;
    bool m_limitationsResult = true;
    int m_limitationsResultCount = 0;
};
