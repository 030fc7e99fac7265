// The web view in a real browser: headless Chromium loads the page from an
// adapter at the end of the whole chain (radar simulator, tarvo-server,
// tessan-server, adapter, all as processes), and what the page shows is read
// back and held against the simulator's scene and the adapter's UDP documents.
// A second adapter on the same tessan-server has commands off.

#include "HeadlessChromium.h"
#include "ProgramProcess.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// The sensor id the page must end up showing; pageShowsTheRoad waits until
// document.body.dataset.sensorId equals this text, so it has to match what the simulator reports.
const QString s_simulatorHardware = QStringLiteral("RADAR-SIM HW rev.1");
// The simulator's scene: four vehicles, lanes 3.5 m wide centred at ±1.75 and ±5.25 m
// (a vehicle keeps within 0.3 m of its centre), those at negative y approaching.
constexpr int s_sceneObjects = 4;
// Generous limits: the chain may run in a sanitizer build on a loaded machine.
constexpr int s_workingTimeoutMs = 60000;
// The limit for each wait on a page condition. s_workingTimeoutMs is used instead where the whole
// chain must reach its working state: at start-up, after the simulator resumes, and after the
// second adapter restarts.
constexpr int s_pageTimeoutMs = 20000;
// The class colours of the page's drawing.
const QHash<QString, QColor> s_classColours{
    {"A", QColor("#2ca02c")}, {"B", QColor("#1f6fd1")}, {"C", QColor("#f07d00")}, {"E", QColor("#c81e1e")}};

// The JSON is written indented. The function returns true only if the file opened and every byte
// was written, so a short write fails the caller's QVERIFY instead of leaving a truncated config
// for a process to read.
bool writeConfig(const QString &path, const QJsonObject &config)
{
    QFile file(path);
    const QByteArray content = QJsonDocument(config).toJson();
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// TESSAN_CONFIG_DIR is joined to the slash by string-literal concatenation, so it must be a string
// macro given at build time. A missing file, an unreadable file or a top level that is not an
// object gives an empty object, which initTestCase rejects.
QJsonObject readShippedConfig(const QString &fileName)
{
    QFile file(QStringLiteral(TESSAN_CONFIG_DIR "/") + fileName);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// The OBJECTS documents the first adapter sends to its UDP listener, by cycle.
class FrameListener : public QObject
{
public:
    // Datagrams are handled only while the test runs the event loop (waitFor, QTRY_*, qWaitFor).
    // Frames and results build up only during those waits.
    FrameListener()
    {
        // One readyRead can stand for several datagrams, so the slot drains every pending one.
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                // A datagram that is not a JSON object yields an empty object. Its empty name
                // makes the code below drop it.
                const QJsonObject document = QJsonDocument::fromJson(m_socket.receiveDatagram().data()).object();
                const QString name = document.value("name").toString();
                // OBJECTS documents are keyed by cycle id, read as a double because JSON numbers
                // are doubles; a repeated cycle replaces the earlier entry. STATE and nameless
                // documents are dropped, and every other document, such as a command result, is
                // kept in arrival order.
                if (name == QLatin1String("OBJECTS"))
                    m_frames.insert(qint64(document.value("cycle_id").toDouble()), document);
                else if (!name.isEmpty() && name != QLatin1String("STATE"))
                    m_results.append(document);
            }
        });
    }

    // Binds an ephemeral port on IPv4 loopback. port() means something only after this succeeds,
    // and initTestCase writes it into the adapter's listeners before the adapter starts.
    bool bind() { return m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }
    quint16 port() const { return m_socket.localPort(); }
    // Returns an empty object when no OBJECTS document of that cycle has arrived.
    QJsonObject frame(qint64 cycle) const { return m_frames.value(cycle); }
    QList<QJsonObject> results() const { return m_results; }

private:
    QUdpSocket m_socket;
    QHash<qint64, QJsonObject> m_frames;
    QList<QJsonObject> m_results;
};

// Pixels of the canvas area near each class colour, and the colours seen there.
struct CanvasCensus
{
    // Holds, for each class key, the pixels within the colour tolerance; a key exists only once at
    // least one pixel has matched.
    QHash<QString, int> classPixels;
    // The number of distinct RGB values seen, at most 4096 because census stops adding there.
    int distinctColours = 0;
};

// Scans every pixel of the area after clipping it to the image. A partly off-screen area is
// counted only where it overlaps the image, and an area wholly outside gives zero for everything.
CanvasCensus census(const QImage &image, const QRect &area)
{
    CanvasCensus result;
    QSet<QRgb> colours;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The set stops growing at 4096 entries, which bounds the work on a large canvas; the
            // caller needs only to know whether there are more than 8.
            if (colours.size() < 4096)
                colours.insert(pixel.rgb());
            for (auto it = s_classColours.cbegin(); it != s_classColours.cend(); ++it) {
                const QColor &c = it.value();
                // A pixel counts for a class when the summed absolute difference over red, green
                // and blue is under 40, which allows for antialiased edges. For example,
                // differences of 10, 15 and 10 sum to 35 and count. The loop does not stop at a
                // match, so one pixel may count for two classes whose colours are close.
                if (qAbs(pixel.red() - c.red()) + qAbs(pixel.green() - c.green()) + qAbs(pixel.blue() - c.blue()) < 40)
                    ++result.classPixels[it.key()];
            }
        }
    }
    // This is the set's size, so it never exceeds 4096.
    result.distinctColours = colours.size();
    return result;
}

} // namespace

// All slots share one process chain and one browser tab set up in initTestCase, and QtTest runs
// them in declaration order. stoppedFramesTurnRed pauses and then resumes the simulator.
// commandsOffAndReconnect moves the tab to the second adapter and restarts that adapter, so it
// must stay last.
class TestWebViewBrowser : public QObject
{
    Q_OBJECT

private slots:
    // Starts each process in chain order, waiting for its ready line before starting the next,
    // then opens the browser on the first adapter's page. The whole test is skipped when no
    // browser executable is found.
    void initTestCase();
    // Stops the browser first, then saves its output as an artifact. It fails if any page error is
    // still recorded at the end of the run.
    void cleanupTestCase();
    void pageShowsTheRoad();
    void commandFromThePage();
    void stoppedFramesTurnRed();
    void commandsOffAndReconnect();

private:
    // Returns the last 6000 characters of each created process's output, to attach to failure
    // messages.
    QString logs();
    // Returns the body's dataset merged with the object table's rows, each row an array of cell
    // texts.
    QJsonObject pageState();
    // Each call creates a new process object, and the assignment destroys the one held before.
    bool startSecondAdapter();

    // Holds the written configs, the radar link and tessan-server's record directory.
    QTemporaryDir m_dir;
    // A directory beside the test executable, where the screenshot and the browser log outlive the
    // run.
    QString m_artifacts;
    FrameListener m_listener;
    // Members are destroyed in reverse declaration order: the browser first, then the second
    // adapter, the adapter, tessan-server, tarvo-server and the simulator, with the listener and
    // the temporary directory after them.
    std::unique_ptr<ProgramProcess> m_simulator;
    std::unique_ptr<ProgramProcess> m_tarvo;
    std::unique_ptr<ProgramProcess> m_tessan;
    std::unique_ptr<ProgramProcess> m_adapter;
    std::unique_ptr<ProgramProcess> m_second;
    // Kept so that startSecondAdapter can start the same configuration again after the stop in
    // commandsOffAndReconnect.
    QString m_secondConfig;
    // The first adapter's web view port, which commands are allowed on.
    quint16 m_webPort = 0;
    // The second adapter's web view port, which has commands off.
    quint16 m_secondWebPort = 0;
    std::unique_ptr<HeadlessChromium> m_browser;
};

void TestWebViewBrowser::initTestCase()
{
    // An empty path means no browser was found.
    if (HeadlessChromium::executable().isEmpty())
        QSKIP("chromium is not installed (tools/install-deps.sh installs it): the web view is not tried in a browser.");
    QVERIFY(m_dir.isValid());
    m_artifacts = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts");
    QVERIFY(QDir().mkpath(m_artifacts));
    // Bound before the configs are built, because the adapter config carries this port.
    QVERIFY(m_listener.bind());

    QJsonObject tessanConfig = readShippedConfig(QStringLiteral("tessan-server.json"));
    QJsonObject adapterConfig = readShippedConfig(QStringLiteral("tessan-json-adapter.json"));
    QVERIFY(!tessanConfig.isEmpty() && !adapterConfig.isEmpty());
    // All ports are picked before any process starts. A zero from freeTcpPort fails the check
    // below.
    const quint16 tvpPort = ProgramProcess::freeTcpPort();
    const quint16 tessanPort = ProgramProcess::freeTcpPort();
    m_webPort = ProgramProcess::freeTcpPort();
    m_secondWebPort = ProgramProcess::freeTcpPort();
    QVERIFY(tvpPort && tessanPort && m_webPort && m_secondWebPort);

    // This one path is both the simulator's link and the only entry in tessan-server's
    // allowed_ports.
    const QString radarLink = m_dir.filePath(QStringLiteral("radar"));
    QJsonObject serial = tessanConfig.value("serial_interface").toObject();
    serial.insert("allowed_ports", QJsonArray{radarLink});
    // tessan-server reaches tarvo-server through tvpPort.
    serial.insert("tvp_server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tvpPort));
    tessanConfig.insert("serial_interface", serial);
    // This replaces client_server with an object that has only websocket_port; every other key of
    // the shipped object is dropped.
    tessanConfig.insert("client_server", QJsonObject{{"websocket_port", tessanPort}});
    tessanConfig.insert("record_raw_data", false);
    tessanConfig.insert("record_directory", m_dir.path());

    // Both adapters connect to the same tessan-server.
    adapterConfig.insert("server_url", QStringLiteral("ws://127.0.0.1:%1").arg(tessanPort));
    // The first adapter's UDP documents go only to m_listener.
    adapterConfig.insert("udp_sender", QJsonObject{{"binding_port", 0},
                                                   {"listeners", QJsonArray{QJsonObject{{"address", "127.0.0.1"},
                                                                                         {"port", m_listener.port()}}}}});
    // The copy is taken before web_view is added. The second adapter shares server_url but gets
    // its own udp_sender and web_view below.
    QJsonObject secondConfig = adapterConfig;
    adapterConfig.insert("web_view", QJsonObject{{"address", "127.0.0.1"}, {"port", m_webPort}, {"allow_commands", true}});
    // The second adapter has no UDP listeners, so every document in m_listener comes from the
    // first adapter.
    secondConfig.insert("udp_sender", QJsonObject{{"binding_port", 0}});
    secondConfig.insert("web_view", QJsonObject{{"port", m_secondWebPort}});

    const QString tessanPath = m_dir.filePath(QStringLiteral("tessan-server.json"));
    const QString adapterPath = m_dir.filePath(QStringLiteral("adapter.json"));
    m_secondConfig = m_dir.filePath(QStringLiteral("second.json"));
    QVERIFY(writeConfig(tessanPath, tessanConfig));
    QVERIFY(writeConfig(adapterPath, adapterConfig));
    QVERIFY(writeConfig(m_secondConfig, secondConfig));

    m_simulator = std::make_unique<ProgramProcess>(QStringLiteral("radar-simulator"));
    QVERIFY(m_simulator->start({QStringLiteral("-m"), QStringLiteral("--link"), radarLink}, QString(), true));
    // Each waitForOutput must see the ready line before the next program starts, so every peer it
    // depends on is already up.
    QVERIFY2(m_simulator->waitForOutput(QStringLiteral("Radar simulator ready on")), qPrintable(logs()));
    m_tarvo = std::make_unique<ProgramProcess>(QStringLiteral("tarvo-server"));
    QVERIFY(m_tarvo->start({QStringLiteral("-m"), QStringLiteral("-p"), QString::number(tvpPort)}));
    QVERIFY2(m_tarvo->waitForOutput(QStringLiteral("started listening")), qPrintable(logs()));
    m_tessan = std::make_unique<ProgramProcess>(QStringLiteral("tessan-server"));
    QVERIFY(m_tessan->start({QStringLiteral("-m"), QStringLiteral("-c"), tessanPath}));
    QVERIFY2(m_tessan->waitForOutput(QStringLiteral("Starting Client Server")), qPrintable(logs()));
    m_adapter = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    QVERIFY(m_adapter->start({QStringLiteral("-m"), QStringLiteral("-c"), adapterPath}));
    // The exact log line confirms the address, the port and that commands are allowed.
    QVERIFY2(m_adapter->waitForOutput(QStringLiteral("Web view on http://127.0.0.1:%1/ (commands allowed).").arg(m_webPort)),
             qPrintable(logs()));
    // The second adapter starts before the wait for "working", which may take up to
    // s_workingTimeoutMs.
    QVERIFY2(startSecondAdapter(), qPrintable(logs()));
    QVERIFY2(m_adapter->waitForOutput(QStringLiteral("VELK Tessan is working."), s_workingTimeoutMs), qPrintable(logs()));

    m_browser = std::make_unique<HeadlessChromium>();
    // The viewport size is fixed here; pageShowsTheRoad checks the screenshot against it.
    QVERIFY2(m_browser->start(QSize(1280, 800)), qPrintable(m_browser->lastError() + m_browser->browserOutput()));
    // The first adapter's page stays open in the tab for every slot before
    // commandsOffAndReconnect.
    QVERIFY2(m_browser->open(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_webPort))),
             qPrintable(m_browser->lastError() + logs()));
}

void TestWebViewBrowser::cleanupTestCase()
{
    // m_browser is null when initTestCase skipped or failed before creating it.
    if (m_browser) {
        m_browser->stop();
        QFile log(m_artifacts + QStringLiteral("/web_view_chromium.log"));
        if (log.open(QIODevice::WriteOnly))
            log.write(m_browser->browserOutput().toUtf8());
        // Whatever went wrong in the pages, once for the whole run.
        QVERIFY2(m_browser->pageErrors().isEmpty(), qPrintable(m_browser->pageErrors().join(QLatin1Char('\n'))));
    }
}

// What the status bar, the table and the canvas show is what the radar sees.
void TestWebViewBrowser::pageShowsTheRoad()
{
    HeadlessChromium &browser = *m_browser;
    // Connection, state, freshness and frame rate are waited for together, so the reads below see
    // a live stream.
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.connection === 'open'"
                                            " && document.body.dataset.state === 'working'"
                                            " && document.body.dataset.framesStale === 'false'"
                                            " && Number(document.body.dataset.fps) > 0"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError() + QJsonDocument(pageState()).toJson()));
    // Vehicles leaving and entering overlap for a moment; the scene settles on four.
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.objectCount === '%1'"
                                            " && document.body.dataset.drawnObjects === '%1'")
                                 .arg(s_sceneObjects),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError() + QJsonDocument(pageState()).toJson()));

    // This single snapshot is what the comparisons below use, except where the code waits again or
    // reads pageState anew.
    QJsonObject shown = pageState();
    const QString state = QJsonDocument(shown).toJson();
    QCOMPARE(shown.value("state").toString(), QStringLiteral("working"));
    // Dataset values are strings, so the state code is compared as "2".
    QCOMPARE(shown.value("stateCode").toString(), QStringLiteral("2"));
    // The sensor id is waited for rather than read from the snapshot; the failure message still
    // prints the earlier snapshot.
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.sensorId === '%1'").arg(s_simulatorHardware), s_pageTimeoutMs),
             qPrintable(state));
    // The simulator sends a frame every 66 ms; the first frames may come in a burst from the line's buffer.
    QVERIFY2(browser.waitFor(QStringLiteral("Number(document.body.dataset.fps) > 12 && Number(document.body.dataset.fps) < 18"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError() + QJsonDocument(pageState()).toJson()));
    // The frame age comes from the snapshot taken before the frame-rate wait, and must be under
    // one second.
    QVERIFY2(shown.value("frameAgeMs").toString().toInt() < 1000, qPrintable(state));
    // This is "allowed" because the first adapter's web_view sets allow_commands to true.
    QCOMPARE(shown.value("commands").toString(), QStringLiteral("allowed"));

    // The table holds the rows of the adapter's frame of the same cycle, and the scene's vehicles.
    const QJsonArray rows = shown.value("rows").toArray();
    // The page's cycle id selects the adapter's UDP frame of the same cycle. If the listener never
    // received that cycle, the frame is empty and the next check fails.
    const QJsonObject frame = m_listener.frame(shown.value("cycleId").toString().toLongLong());
    QVERIFY2(!frame.isEmpty(), qPrintable(state));
    // "rows" is the frame's own count field, and it is compared with the number of table rows.
    QCOMPARE(rows.size(), frame.value("rows").toInt());
    // Rows are keyed by obj_id; if an id repeats, the last row wins.
    QMap<int, QJsonObject> sent;
    for (const QJsonValue &row : frame.value("rows_data").toArray())
        sent.insert(row.toObject().value("obj_id").toInt(), row.toObject());
    for (const QJsonValue &value : rows) {
        const QJsonArray cells = value.toArray();
        const QString text = QJsonDocument(cells).toJson(QJsonDocument::Compact);
        // Cells are read by position: 0 is the id, 1 the class, 3 x, 4 y and 5 speed. Cell 2 is
        // not checked.
        QVERIFY2(sent.contains(cells.at(0).toString().toInt()), qPrintable(text));
        const QJsonObject row = sent.value(cells.at(0).toString().toInt());
        QCOMPARE(cells.at(1).toString(), row.value("obj_class").toString());
        // Shown to 2 decimals (speed to 1).
        QVERIFY2(qAbs(cells.at(3).toString().toDouble() - row.value("point_x").toDouble()) < 0.0051, qPrintable(text));
        QVERIFY2(qAbs(cells.at(4).toString().toDouble() - row.value("point_y").toDouble()) < 0.0051, qPrintable(text));
        // The speed is shown to one decimal, hence 0.051.
        QVERIFY2(qAbs(cells.at(5).toString().toDouble() - row.value("obj_speed").toDouble()) < 0.051, qPrintable(text));
        const double y = cells.at(4).toString().toDouble();
        const double speed = cells.at(5).toString().toDouble();
        // 0.35 allows the scene's 0.3 m around a lane centre plus rounding. For example, y = -5.48
        // is 0.23 from 5.25 and passes, while y = 3.5 is 1.75 from both centres and fails.
        QVERIFY2(qAbs(qAbs(y) - 1.75) <= 0.35 || qAbs(qAbs(y) - 5.25) <= 0.35, qPrintable(text));
        // Vehicles at negative y must have negative speed. A y of exactly 0 is taken as the
        // positive side.
        QVERIFY2((y < 0) == (speed < 0), qPrintable(text));
    }

    // The vehicles move on the page.
    const qint64 cycle = shown.value("cycleId").toString().toLongLong();
    // Fifteen cycles at the simulator's 66 ms come to about one second of movement.
    QVERIFY(browser.waitFor(QStringLiteral("Number(document.body.dataset.cycleId) >= %1").arg(cycle + 15), s_pageTimeoutMs));
    const QJsonArray later = pageState().value("rows").toArray();
    int moved = 0;
    for (const QJsonValue &before : rows) {
        for (const QJsonValue &after : later) {
            // A vehicle counts as moved when the same id is in both tables with a different x
            // cell. The cells are compared as text, so a change hidden by two-decimal rounding
            // does not count.
            if (before.toArray().at(0) == after.toArray().at(0) && before.toArray().at(3) != after.toArray().at(3))
                ++moved;
        }
    }
    // One moved vehicle is enough; ids found in only one of the tables are ignored.
    QVERIFY2(moved > 0, qPrintable(QJsonDocument(later).toJson()));

    // The picture: a canvas that is not blank, with the vehicles drawn in their class colours.
    const QByteArray png = browser.screenshot();
    QVERIFY2(!png.isEmpty(), qPrintable(browser.lastError()));
    // The PNG is saved before decoding, so a picture that fails to load is still kept.
    const QString shot = m_artifacts + QStringLiteral("/web_view.png");
    QFile file(shot);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
    file.close();
    qInfo("Screenshot: %s", qPrintable(shot));
    QImage image;
    QVERIFY(image.loadFromData(png, "PNG"));
    // A viewport of this size in image pixels lets the canvas rectangle, given in CSS pixels, map
    // onto the image one to one.
    QCOMPARE(image.size(), QSize(1280, 800));
    // The road canvas's bounding box in CSS pixels, relative to the viewport.
    const QJsonObject area = browser.evaluate(QStringLiteral("(() => { const r = document.getElementById('road')"
                                                             ".getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height}; })()"))
                                 .toObject();
    const QRect canvas(qRound(area.value("x").toDouble()), qRound(area.value("y").toDouble()), qRound(area.value("w").toDouble()),
                       qRound(area.value("h").toDouble()));
    // This guards against a collapsed or tiny canvas, which would make the pixel counts
    // meaningless.
    QVERIFY2(canvas.width() > 400 && canvas.height() > 300, qPrintable(QJsonDocument(area).toJson()));
    const CanvasCensus seen = census(image, canvas);
    // More than 8 distinct colours rules out a blank or single-colour canvas.
    QVERIFY2(seen.distinctColours > 8, qPrintable(QString::number(seen.distinctColours)));
    QSet<QString> classes;
    // Classes come from the later table, which is closer in time to the screenshot. A class
    // without an entry in s_classColours is never counted by census, so it fails below.
    for (const QJsonValue &row : later)
        classes.insert(row.toArray().at(1).toString());
    for (const QString &cls : classes) {
        // Each class on the page needs at least 20 pixels of its colour inside the canvas.
        QVERIFY2(seen.classPixels.value(cls) >= 20,
                 qPrintable(QStringLiteral("class %1: %2 pixels in %3").arg(cls).arg(seen.classPixels.value(cls)).arg(shot)));
    }
}

// A click on the page changes the radar's channel, and the page shows the result.
void TestWebViewBrowser::commandFromThePage()
{
    HeadlessChromium &browser = *m_browser;
    // The commands element is shown only when the adapter allows commands.
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.connection === 'open'"
                                            " && !document.getElementById('commands').hidden"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError()));
    QVERIFY2(browser.type(QStringLiteral("#commands input[name=channel_id]"), QStringLiteral("3")), qPrintable(browser.lastError()));
    QVERIFY2(browser.click(QStringLiteral("#send-channel")), qPrintable(browser.lastError()));
    // The "sent" entry is waited for first, then its result below.
    QVERIFY2(browser.waitFor(QStringLiteral("document.querySelector('#results li[data-kind=sent][data-name=SET_CHANNEL]')"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError()));
    // querySelector returns the first sent entry. The check holds because SET_CHANNEL is the only
    // command sent from this page.
    QCOMPARE(browser.evaluate(QStringLiteral("document.querySelector('#results li[data-kind=sent]').textContent.endsWith('SET_CHANNEL channel_id=3')")),
             QJsonValue(true));
    QVERIFY2(browser.waitFor(QStringLiteral("document.querySelector('#results li[data-kind=result][data-name=SET_CHANNEL]')"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError() + logs()));
    // The result is read as the string "true" from the entry's dataset.
    QCOMPARE(browser.evaluate(QStringLiteral("document.querySelector('#results li[data-kind=result][data-name=SET_CHANNEL]').dataset.result")),
             QJsonValue(QStringLiteral("true")));
    // The simulator's own log confirms that the radar side carried out the channel change.
    QVERIFY2(m_simulator->waitForOutput(QStringLiteral("Command set frequency channel to 3: done.")), qPrintable(logs()));
    // The UDP listeners heard of it as of any command.
    QTRY_VERIFY(!m_listener.results().isEmpty());
    // The first result the listener holds must be this one, since no other command has been sent
    // to the first adapter.
    QCOMPARE(m_listener.results().first().value("name").toString(), QStringLiteral("SET_CHANNEL"));
}

// Frames that stop are shown in red at once, and normal again when they return.
void TestWebViewBrowser::stoppedFramesTurnRed()
{
    HeadlessChromium &browser = *m_browser;
    // The simulator reads "pause" on its input and stops sending frames, while the connections
    // stay up.
    QVERIFY(m_simulator->writeInput("pause\n"));
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.framesStale === 'true'"
                                            " && document.getElementById('status-frame-age').classList.contains('stale')"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError()));
    // The connection is still open, so the staleness comes from the missing frames and not from a
    // disconnect.
    QCOMPARE(pageState().value("connection").toString(), QStringLiteral("open"));
    // The expected value is the frame-age element's computed colour while it has the stale class,
    // so it depends on the served style sheet.
    QCOMPARE(browser.evaluate(QStringLiteral("getComputedStyle(document.getElementById('frame-age')).color")),
             QJsonValue(QStringLiteral("rgb(255, 107, 95)")));
    // After resume the wait uses s_workingTimeoutMs, because the chain has to report working
    // again.
    QVERIFY(m_simulator->writeInput("resume\n"));
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.framesStale === 'false'"
                                            " && document.body.dataset.state === 'working'"),
                             s_workingTimeoutMs),
             qPrintable(browser.lastError() + QJsonDocument(pageState()).toJson()));
}

// Without allow_commands the page offers none; it comes back by itself after the adapter restarts.
void TestWebViewBrowser::commandsOffAndReconnect()
{
    HeadlessChromium &browser = *m_browser;
    // The same tab moves to the second adapter; the first adapter's page is not opened again.
    QVERIFY2(browser.open(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_secondWebPort))), qPrintable(browser.lastError()));
    // Objects still arrive with commands off; only the commands part is withdrawn.
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.commands === 'off'"
                                            " && Number(document.body.dataset.objectCount) > 0"),
                             s_pageTimeoutMs),
             qPrintable(browser.lastError() + logs()));
    // A null offsetParent means the element is not rendered at all.
    QCOMPARE(browser.evaluate(QStringLiteral("document.getElementById('commands').offsetParent === null")), QJsonValue(true));
    QVERIFY(browser.evaluate(QStringLiteral("document.getElementById('commands-note').textContent")).toString().contains(
        QStringLiteral("allow_commands")));

    // This takes the errors so far, and they must be none; only errors from the restart below are
    // then checked.
    QCOMPARE(browser.takePageErrors(), QStringList());
    // Stopping the adapter closes the page's WebSocket, which the page reports as "closed".
    m_second->stop();
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.connection === 'closed'"), s_pageTimeoutMs),
             qPrintable(browser.lastError()));
    // The adapter restarts on the same config and port, and the page must reconnect without being
    // reloaded.
    QVERIFY2(startSecondAdapter(), qPrintable(logs()));
    QVERIFY2(browser.waitFor(QStringLiteral("document.body.dataset.connection === 'open'"
                                            " && document.body.dataset.framesStale === 'false'"
                                            " && Number(document.body.dataset.objectCount) > 0"),
                             s_workingTimeoutMs),
             qPrintable(browser.lastError() + logs()));
    // The browser reports each attempt that found nobody; nothing else went wrong.
    const QRegularExpression refused(QStringLiteral("^tab 1: WebSocket connection to 'ws://127\\.0\\.0\\.1:%1/ws' failed")
                                         .arg(m_secondWebPort));
    // Each page error after the restart must be a failed WebSocket connection to this port's /ws.
    // An empty list also passes.
    for (const QString &error : browser.takePageErrors())
        QVERIFY2(refused.match(error).hasMatch(), qPrintable(error));
}

// Returns false if the process fails to start or its web view line does not appear.
bool TestWebViewBrowser::startSecondAdapter()
{
    m_second = std::make_unique<ProgramProcess>(QStringLiteral("tessan-json-adapter"));
    // The log line confirms the default address and that commands are off.
    return m_second->start({QStringLiteral("-m"), QStringLiteral("-c"), m_secondConfig})
           && m_second->waitForOutput(QStringLiteral("Web view on http://127.0.0.1:%1/ (commands off).").arg(m_secondWebPort));
}

// Every dataset value is a string, which is why callers use toString() before converting numbers.
QJsonObject TestWebViewBrowser::pageState()
{
    // One expression, so that the table and the cycle it shows are read together.
    return m_browser
        ->evaluate(QStringLiteral("Object.assign({}, document.body.dataset, {rows: Array.from("
                                  "document.querySelectorAll('#objects tbody tr'), tr => Array.from(tr.cells, td => td.textContent))})"))
        .toObject();
}

QString TestWebViewBrowser::logs()
{
    QString text;
    const std::pair<const char *, ProgramProcess *> programs[] = {
        {"radar-simulator", m_simulator.get()}, {"tarvo-server", m_tarvo.get()}, {"tessan-server", m_tessan.get()},
        {"tessan-json-adapter", m_adapter.get()}, {"second tessan-json-adapter", m_second.get()}};
    // Processes not created yet are skipped, so the messages also work when initTestCase fails
    // partway.
    for (const auto &program : programs) {
        if (program.second)
            text += QStringLiteral("\n===== %1 =====\n%2").arg(QLatin1String(program.first), program.second->allOutput().right(6000));
    }
    return text;
}

// Runs on a QCoreApplication event loop with no GUI application object.
QTEST_GUILESS_MAIN(TestWebViewBrowser)
#include "tst_web_view_browser.moc"
