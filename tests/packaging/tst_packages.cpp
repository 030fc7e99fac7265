// The Debian packages as an operator gets them: their files, control fields,
// configuration files, maintainer scripts and systemd units, and the programs
// and example configurations inside them. With TESSAN_PACKAGE_ROOT naming a
// Debian root (tools/make-package-root.sh), they are also installed into it.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// The project version. It appears in every .deb file name, in the Version field, in the
// changelog's first line and in the --version output the programs print.
const QString s_version = QStringLiteral(TESSAN_PROJECT_VERSION);
// The absolute path of the shipped configuration files. Tests prefix it with root() to find those
// files in the unpacked tree.
const QString s_configDir = QStringLiteral("/etc/tessan-connect");
// The service user that postinst creates and every unit runs as.
const QString s_user = QStringLiteral("tessan");

struct Result
{
    // An exitCode of -1 means the program did not finish or did not exit normally, so any check
    // against 0 fails.
    int exitCode = -1;
    QString out;
    QString err;
};

// Waits at most timeoutMs, which defaults to 60 s. On a timeout the child is killed and waited for
// so it is not left running, and the reason goes into err while out stays empty. A program that
// cannot be started also ends up in this branch, because waitForFinished returns false.
Result run(const QString &program, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.start(program, arguments);
    Result result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("%1 did not finish: %2").arg(program, process.errorString());
        return result;
    }
    // A crash has no meaningful exit code, so it is recorded as -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Returns an empty string when the file cannot be opened, so the caller's contains, startsWith and
// isEmpty checks fail rather than erroring.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The values of one key in a unit file, in order.
QStringList unitValues(const QString &unit, const QString &key)
{
    QStringList values;
    // The key is inserted into the pattern without escaping. With MultilineOption the ^ anchors to
    // each line, so a commented-out "#User=" line does not count. Sections are ignored. Every
    // occurrence is returned, so a duplicated key yields a list of more than one entry. For
    // example, "User=tessan" with key User gives {"tessan"}.
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(unit);
    while (it.hasNext())
        values << it.next().captured(1).trimmed();
    return values;
}

} // namespace

// initTestCase unpacks all packages once into m_root and their control files into m_control, and
// every other slot reads from those two directories.
class TestPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void files_data();
    void files();
    void controlFields_data();
    void controlFields();
    void maintainerScripts_data();
    void maintainerScripts();
    void units_data();
    void units();
    void unitsVerify();
    void shippedConfigurationsAreUsable_data();
    void shippedConfigurationsAreUsable();
    void installIntoDebianRoot();

private:
    QString debPath(const QString &package) const;
    QString controlDir(const QString &package) const { return m_control.filePath(package); }
    QString root() const { return m_root.path(); }

    // The architecture reported by dpkg, which forms the last part of each .deb file name.
    QString m_arch;
    // The order of this list is the order in which the packages are extracted and later handed to
    // dpkg -i.
    QStringList m_packages;
    QTemporaryDir m_root;    // every package unpacked, as it lands on a box
    QTemporaryDir m_control; // their control files, one directory each
};

// A QSKIP here skips every test in the class. The test is skipped when dpkg-deb is absent, when a
// package is missing, or when a package is older than the built tessan-server program, so that
// stale packages are never examined.
void TestPackages::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty())
        QSKIP("dpkg-deb is not installed: these packages are for Debian.");
    // If dpkg cannot be run, m_arch stays empty. The resulting .deb names then do not exist, and
    // the loop below skips.
    m_arch = run(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed();
    m_packages = QStringList{"tarvo-server", "tessan-server", "tessan-json-adapter", "tessan-connect-tools"};

    const QFileInfo program(QStringLiteral(TESSAN_PACKAGE_DIR "/bin/tessan-server"));
    for (const QString &package : qAsConst(m_packages)) {
        const QFileInfo deb(debPath(package));
        if (!deb.exists())
            QSKIP(qPrintable(QStringLiteral("%1 is not built; build the packages with: cmake --build build --target package")
                                 .arg(deb.fileName())));
        if (deb.lastModified() < program.lastModified())
            QSKIP(qPrintable(QStringLiteral("%1 is older than the programs; rebuild the packages with: cmake --build build "
                                            "--target package").arg(deb.fileName())));
    }

    QVERIFY(m_root.isValid() && m_control.isValid());
    for (const QString &package : qAsConst(m_packages)) {
        // With -x, all packages are extracted into the same tree, so paths that cross packages
        // resolve, such as a unit's configuration file or the binary in its ExecStart. With -e,
        // control, conffiles and the maintainer scripts are written to each package's own
        // directory.
        const Result unpack = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), debPath(package), root()});
        QVERIFY2(unpack.exitCode == 0, qPrintable(unpack.err));
        const Result control = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), debPath(package), controlDir(package)});
        QVERIFY2(control.exitCode == 0, qPrintable(control.err));
    }
}

// This is the Debian file name package_version_arch.deb, looked up in TESSAN_PACKAGE_DIR, for
// example "tessan-server_<version>_<arch>.deb".
QString TestPackages::debPath(const QString &package) const
{
    return QStringLiteral(TESSAN_PACKAGE_DIR "/%1_%2_%3.deb").arg(package, s_version, m_arch);
}

void TestPackages::files_data()
{
    QTest::addColumn<QString>("package");
    QTest::addColumn<QStringList>("files"); // mode and path of every file that is not a directory

    // Every package ships a compressed README and changelog under its own doc directory.
    const auto docs = [](const QString &package) {
        return QStringList{QStringLiteral("-rw-r--r-- ./usr/share/doc/%1/README.md.gz").arg(package),
                           QStringLiteral("-rw-r--r-- ./usr/share/doc/%1/changelog.gz").arg(package)};
    };
    QTest::newRow("tarvo-server") << "tarvo-server"
                                  << QStringList{"-rwxr-xr-x ./usr/bin/tarvo-server",
                                                 "-rw-r--r-- ./lib/systemd/system/tarvo-server.service"}
                                         + docs("tarvo-server");
    QTest::newRow("tessan-server") << "tessan-server"
                                   << QStringList{"-rwxr-xr-x ./usr/bin/tessan-server",
                                                  "-rw-r--r-- ./lib/systemd/system/tessan-server.service",
                                                  "-rw-r--r-- ./etc/tessan-connect/tessan-server.json",
                                                  "-rw-r--r-- ./usr/share/doc/tessan-server/examples/99-tessan-radar.rules"}
                                          + docs("tessan-server");
    QTest::newRow("tessan-json-adapter") << "tessan-json-adapter"
                                         << QStringList{"-rwxr-xr-x ./usr/bin/tessan-json-adapter",
                                                        "-rw-r--r-- ./lib/systemd/system/tessan-json-adapter.service",
                                                        "-rw-r--r-- ./etc/tessan-connect/tessan-json-adapter.json"}
                                                + docs("tessan-json-adapter");
    QTest::newRow("tessan-connect-tools")
        << "tessan-connect-tools"
        << QStringList{"-rwxr-xr-x ./usr/bin/radar-simulator", "-rwxr-xr-x ./usr/bin/tvp-console",
                       "-rwxr-xr-x ./usr/bin/tessan-monitor", "-rwxr-xr-x ./usr/bin/tessan-json-client"}
               + docs("tessan-connect-tools");
}

// Exactly these files, owned by root: nothing of the build (libraries, tests) slips in.
void TestPackages::files()
{
    QFETCH(QString, package);
    QFETCH(QStringList, files);

    // Each line of dpkg-deb -c has six fields: mode, owner/group, size, date, time and path. A
    // path containing a space, or a symlink line with " -> target", would have more fields and
    // fail the size check.
    const Result listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), debPath(package)});
    QCOMPARE(listing.exitCode, 0);
    QStringList found;
    for (const QString &line : listing.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // simplified() collapses the column padding, so splitting at single spaces yields the
        // fields.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        QVERIFY2(fields.size() == 6, qPrintable(line));
        // The root/root owner check also covers directories; only non-directories are collected.
        QCOMPARE(fields.at(1), QStringLiteral("root/root"));
        if (!fields.at(0).startsWith(QLatin1Char('d')))
            found << fields.at(0) + QLatin1Char(' ') + fields.at(5);
    }
    // Both lists are sorted, so listing order does not matter, but a duplicated path would still
    // count as a difference.
    found.sort();
    files.sort();
    QCOMPARE(found, files);
}

void TestPackages::controlFields_data()
{
    QTest::addColumn<QString>("package");
    // Only package names are compared. Recommends must match the field exactly, and an empty
    // QString means the field is absent, because field() captures nothing when no line matches.
    QTest::addColumn<QStringList>("depends");    // packages named in Depends (version relations left out)
    QTest::addColumn<QString>("recommends");
    QTest::addColumn<QStringList>("conffiles");

    const QStringList qt{"libqt5core5a", "libqt5network5", "libqt5websockets5"};
    QTest::newRow("tarvo-server") << "tarvo-server" << QStringList{"adduser", "libqt5serialport5"} + qt << QString() << QStringList{};
    QTest::newRow("tessan-server") << "tessan-server" << QStringList{"adduser"} + qt << "tarvo-server"
                                   << QStringList{s_configDir + "/tessan-server.json"};
    QTest::newRow("tessan-json-adapter") << "tessan-json-adapter" << QStringList{"adduser", "libmosquitto1"} + qt << "tessan-server"
                                         << QStringList{s_configDir + "/tessan-json-adapter.json"};
    QTest::newRow("tessan-connect-tools") << "tessan-connect-tools" << qt << QString() << QStringList{};
}

// The version is the project's; the Qt runtime packages come from dpkg-shlibdeps
// (with the versions it found), and only those each program links.
void TestPackages::controlFields()
{
    QFETCH(QString, package);
    QFETCH(QStringList, depends);
    QFETCH(QString, recommends);
    QFETCH(QStringList, conffiles);

    const QString control = readText(controlDir(package) + QStringLiteral("/control"));
    // Matches the first "Name: value" line and returns its value. For a multi-line field only that
    // first line is returned, and a missing field gives an empty string.
    const auto field = [&control](const char *name) {
        const QRegularExpression line(QStringLiteral("^%1: (.*)$").arg(QLatin1String(name)), QRegularExpression::MultilineOption);
        return line.match(control).captured(1);
    };
    QCOMPARE(field("Package"), package);
    QCOMPARE(field("Version"), s_version);
    QCOMPARE(field("Architecture"), m_arch);
    QVERIFY(!field("Maintainer").isEmpty());
    QVERIFY(!field("Description").isEmpty());
    QCOMPARE(field("Recommends"), recommends);
    // A new version comes with its changelog entry.
    const Result changelog = run(QStringLiteral("zcat"), {root() + QStringLiteral("/usr/share/doc/%1/changelog.gz").arg(package)});
    QVERIFY2(changelog.out.startsWith(QStringLiteral("tessan-connect (%1) ").arg(s_version)), qPrintable(changelog.out.left(80)));

    QStringList dependsOn;
    // Entries are split at ", " and cut to their first word, so "libqt5core5a (>= 5.x)" becomes
    // "libqt5core5a".
    for (const QString &entry : field("Depends").split(QStringLiteral(", "), Qt::SkipEmptyParts))
        dependsOn << entry.section(QLatin1Char(' '), 0, 0);
    // Each expected name must be present. Other dependencies are allowed apart from the three
    // checked in both directions below.
    for (const QString &name : qAsConst(depends))
        QVERIFY2(dependsOn.contains(name), qPrintable(field("Depends")));
    // Qt core must carry a version relation starting at 5.
    QVERIFY2(field("Depends").contains(QRegularExpression(QStringLiteral("libqt5core5a \\(>= 5\\.\\d+"))), qPrintable(field("Depends")));
    // These names must appear exactly when the row lists them. That means only tarvo-server may
    // depend on libqt5serialport5, only tessan-json-adapter on libmosquitto1, and the tools
    // package not on adduser.
    QCOMPARE(dependsOn.contains(QStringLiteral("libqt5serialport5")), depends.contains(QStringLiteral("libqt5serialport5")));
    QCOMPARE(dependsOn.contains(QStringLiteral("adduser")), depends.contains(QStringLiteral("adduser")));
    QCOMPARE(dependsOn.contains(QStringLiteral("libmosquitto1")), depends.contains(QStringLiteral("libmosquitto1")));

    QFile conffilesFile(controlDir(package) + QStringLiteral("/conffiles"));
    QStringList marked;
    // A package with no conffiles has no such file. The open then fails and marked stays empty,
    // which matches the empty rows.
    if (conffilesFile.open(QIODevice::ReadOnly))
        marked = QString::fromUtf8(conffilesFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(marked, conffiles);
    // Conffile paths are absolute, so appending them to root() finds them in the unpacked tree.
    for (const QString &path : qAsConst(conffiles))
        QVERIFY2(QFileInfo::exists(root() + path), qPrintable(path));
}

void TestPackages::maintainerScripts_data()
{
    QTest::addColumn<QString>("package");
    // Only the three packages that ship a systemd unit get rows. The tools package has no
    // maintainer scripts to check.
    for (const char *service : {"tarvo-server", "tessan-server", "tessan-json-adapter"})
        QTest::newRow(service) << QString::fromLatin1(service);
}

// The service user in the dialout group, and the service enabled, started,
// stopped and forgotten at the right steps of dpkg.
void TestPackages::maintainerScripts()
{
    QFETCH(QString, package);
    const QString unit = package + QStringLiteral(".service");

    // Each script must be executable, must parse under sh -n (which only checks syntax and runs
    // nothing), and must begin with a /bin/sh shebang line.
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        const QString path = controlDir(package) + QLatin1Char('/') + QLatin1String(script);
        QVERIFY2(QFileInfo(path).isExecutable(), script);
        const Result syntax = run(QStringLiteral("sh"), {QStringLiteral("-n"), path});
        QVERIFY2(syntax.exitCode == 0, qPrintable(syntax.err));
        QVERIFY2(readText(path).startsWith(QStringLiteral("#!/bin/sh\n")), script);
    }
    const QString postinst = readText(controlDir(package) + QStringLiteral("/postinst"));
    // The command lines are matched exactly, including the trailing newline, so any added or
    // reordered option fails the check.
    QVERIFY(postinst.contains(QStringLiteral("adduser --system --group --home /nonexistent --no-create-home %1\n").arg(s_user)));
    QVERIFY(postinst.contains(QStringLiteral("adduser --quiet %1 dialout\n").arg(s_user)));
    QVERIFY(postinst.contains(QStringLiteral("deb-systemd-helper enable %1").arg(unit)));
    // $action is a shell variable inside postinst and is matched literally here.
    QVERIFY(postinst.contains(QStringLiteral("deb-systemd-invoke $action %1").arg(unit)));
    QVERIFY(readText(controlDir(package) + QStringLiteral("/prerm")).contains(QStringLiteral("deb-systemd-invoke stop %1").arg(unit)));
    const QString postrm = readText(controlDir(package) + QStringLiteral("/postrm"));
    QVERIFY(postrm.contains(QStringLiteral("deb-systemd-helper purge %1").arg(unit)));
    QVERIFY(postrm.contains(QStringLiteral("deb-systemd-helper mask %1").arg(unit)));
}

void TestPackages::units_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("after");      // the service it follows, without being bound to it
    QTest::addColumn<QString>("configFile"); // empty: configured on the command line only

    QTest::newRow("tarvo-server") << "tarvo-server" << QString() << QString();
    QTest::newRow("tessan-server") << "tessan-server" << "tarvo-server.service" << s_configDir + "/tessan-server.json";
    QTest::newRow("tessan-json-adapter") << "tessan-json-adapter" << "tessan-server.service"
                                         << s_configDir + "/tessan-json-adapter.json";
}

void TestPackages::units()
{
    QFETCH(QString, service);
    QFETCH(QString, after);
    QFETCH(QString, configFile);

    // Read from the unpacked tree. A unit that is missing yields an empty string.
    const QString unit = readText(root() + QStringLiteral("/lib/systemd/system/%1.service").arg(service));
    QVERIFY(!unit.isEmpty());
    // Every unit runs its program with -m. Without a configuration file it gets "-p 7678";
    // otherwise it gets "-c" and the file. For example: "/usr/bin/tessan-server -m -c
    // /etc/tessan-connect/tessan-server.json". There must be exactly one ExecStart line.
    QString execStart = QStringLiteral("/usr/bin/%1 -m").arg(service);
    execStart += configFile.isEmpty() ? QStringLiteral(" -p 7678") : QStringLiteral(" -c ") + configFile;
    QCOMPARE(unitValues(unit, "ExecStart"), QStringList{execStart});
    QVERIFY(QFileInfo(root() + QStringLiteral("/usr/bin/") + service).isExecutable());
    QCOMPARE(unitValues(unit, "User"), QStringList{s_user});
    QCOMPARE(unitValues(unit, "Restart"), QStringList{"on-failure"});
    // In systemd, StartLimitIntervalSec=0 turns off start rate limiting, so Restart=on-failure
    // keeps restarting the service however often it fails.
    QCOMPARE(unitValues(unit, "StartLimitIntervalSec"), QStringList{"0"});
    QCOMPARE(unitValues(unit, "WantedBy"), QStringList{"multi-user.target"});
    // With no Requires and no BindsTo, the unit is only ordered by After and pulled in by Wants.
    // Stopping the preceding service therefore does not stop this one.
    QCOMPARE(unitValues(unit, "Requires"), QStringList{});
    QCOMPARE(unitValues(unit, "BindsTo"), QStringList{});
    if (!after.isEmpty()) {
        // An After line may name several units separated by spaces. Only the first After line is
        // searched.
        QVERIFY2(unitValues(unit, "After").constFirst().split(QLatin1Char(' ')).contains(after), qPrintable(unit));
        QCOMPARE(unitValues(unit, "Wants"), QStringList{after});
    }
    QCOMPARE(unitValues(unit, "ProtectSystem"), QStringList{"strict"});
    QCOMPARE(unitValues(unit, "NoNewPrivileges"), QStringList{"yes"});
    // Only tarvo-server reaches devices, through the dialout group.
    const bool serial = service == QLatin1String("tarvo-server");
    // A unit either joins dialout or gets PrivateDevices=yes, depending on whether it is
    // tarvo-server.
    QCOMPARE(unitValues(unit, "SupplementaryGroups"), serial ? QStringList{"dialout"} : QStringList{});
    QCOMPARE(unitValues(unit, "PrivateDevices"), serial ? QStringList{} : QStringList{"yes"});
    // The shipped configuration records into the state directory the unit provides.
    if (service == QLatin1String("tessan-server")) {
        // systemd creates /var/lib/tessan-server for StateDirectory=tessan-server. Under
        // ProtectSystem=strict this is among the few writable places, so the shipped configuration
        // must record there.
        QCOMPARE(unitValues(unit, "StateDirectory"), QStringList{"tessan-server"});
        QVERIFY(readText(root() + configFile).contains(QStringLiteral("\"record_directory\": \"/var/lib/tessan-server\"")));
    }
}

// The host's units stand in for those a booted box has (targets, slices).
void TestPackages::unitsVerify()
{
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
        QSKIP("systemd-analyze is not installed (Debian package systemd): the units are not verified.");
    // systemd-analyze verify with --root resolves the units a packaged unit refers to inside the
    // root. Host units are therefore copied in, and files already there, such as the packaged
    // units, are kept. When copying fails, for example for a dangling link, the link is recreated
    // with the same target instead.
    QDirIterator host(QStringLiteral("/lib/systemd/system"), QDir::Files | QDir::System);
    while (host.hasNext()) {
        const QString path = host.next();
        const QString target = root() + path;
        if (!QFileInfo::exists(target))
            QVERIFY(QFile::copy(path, target) || QFile::link(QFileInfo(path).symLinkTarget(), target));
    }
    const QStringList units{"/lib/systemd/system/tarvo-server.service", "/lib/systemd/system/tessan-server.service",
                            "/lib/systemd/system/tessan-json-adapter.service"};
    const Result verify = run(QStringLiteral("systemd-analyze"),
                              QStringList{QStringLiteral("verify"), QStringLiteral("--man=no"), QStringLiteral("--root=") + root()} + units);
    QVERIFY2(verify.exitCode == 0 && verify.out.isEmpty() && verify.err.isEmpty(), qPrintable(verify.out + verify.err));
}

void TestPackages::shippedConfigurationsAreUsable_data()
{
    QTest::addColumn<QString>("program");
    // Lines the program must log at Info level while checking its configuration.
    QTest::addColumn<QStringList>("settings");

    QTest::newRow("tessan-server") << "tessan-server"
                                   << QStringList{"serial_interface.allowed_ports = [\"/dev/tessan-radar\"]",
                                                  "record_directory = \"/var/lib/tessan-server\"",
                                                  "client_server.websocket_port = 7679",
                                                  "serial_interface.tvp_server_url = \"ws://127.0.0.1:7678\""};
    QTest::newRow("tessan-json-adapter") << "tessan-json-adapter"
                                         << QStringList{"server_url = \"ws://127.0.0.1:7679\"", "udp_sender.binding_port = 7680"};
}

// The packaged (stripped) programs run, report the package's version and
// take the configuration files shipped beside them without a fault.
void TestPackages::shippedConfigurationsAreUsable()
{
    QFETCH(QString, program);
    QFETCH(QStringList, settings);
    const QString binary = root() + QStringLiteral("/usr/bin/") + program;

    // The unpacked binary must print exactly "<program> v<version>" and a newline.
    const Result version = run(binary, {QStringLiteral("--version")});
    QCOMPARE(version.out, QStringLiteral("%1 v%2\n").arg(program, s_version));

    // The configuration path is the shipped file inside root(), not the host's /etc.
    const Result check = run(binary, {QStringLiteral("-m"), QStringLiteral("--check-config"), QStringLiteral("-c"),
                                      root() + s_configDir + QLatin1Char('/') + program + QStringLiteral(".json")});
    QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    // A zero exit alone is not enough: any Warning or Error on stderr also fails the row.
    QVERIFY2(!check.err.contains(QStringLiteral("Warning")) && !check.err.contains(QStringLiteral("Error")), qPrintable(check.err));
    for (const QString &setting : qAsConst(settings))
        QVERIFY2(check.out.contains(QStringLiteral("Info     ") + setting), qPrintable(setting + QLatin1Char('\n') + check.out));
}

// A real installation into a fresh Debian root: the user, the enabled
// services, the marked configuration files, the programs running as the
// service user, an operator's edit surviving a reinstallation, and a purge.
void TestPackages::installIntoDebianRoot()
{
    // Needs a prepared Debian root and an effective root user, because chroot requires it. The
    // prepared root must contain a .complete marker file.
    const QString prepared = qEnvironmentVariable("TESSAN_PACKAGE_ROOT");
    if (prepared.isEmpty())
        QSKIP("TESSAN_PACKAGE_ROOT is not set: make a Debian root with tools/make-package-root.sh DIR and set it to DIR "
              "to install the packages for real.");
    if (::geteuid() != 0)
        QSKIP("Installing into a Debian root (chroot) needs root.");
    QVERIFY2(QFileInfo::exists(prepared + QStringLiteral("/.complete")), qPrintable(prepared));

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString box = scratch.filePath(QStringLiteral("root"));
    // cp -a keeps owners, modes and links. The copy goes into a scratch directory, so the prepared
    // root stays unchanged between runs and the copy is removed with scratch. The timeout is 300
    // s.
    const Result copy = run(QStringLiteral("cp"), {QStringLiteral("-a"), prepared, box}, 300000);
    QVERIFY2(copy.exitCode == 0, qPrintable(copy.err));
    QStringList debs;
    for (const QString &package : qAsConst(m_packages)) {
        // The packages are copied into the box's /tmp, so dpkg inside the chroot finds them at the
        // paths passed to it.
        const QString inside = QStringLiteral("/tmp/%1.deb").arg(package);
        QVERIFY(QFile::copy(debPath(package), box + inside));
        debs << inside;
    }
    const auto inBox = [&box](const QStringList &command) {
        // Runs a command inside the box through chroot, with a limit of 120 s.
        return run(QStringLiteral("chroot"), QStringList{box} + command, 120000);
    };

    // All four packages are installed with a single dpkg -i call.
    const Result install = inBox(QStringList{"dpkg", "-i"} + debs);
    QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));

    const Result user = inBox({"getent", "passwd", s_user});
    // The line must end with the home field /nonexistent and the nologin shell.
    QVERIFY2(user.out.endsWith(QStringLiteral(":/nonexistent:/usr/sbin/nologin\n")), qPrintable(user.out));
    const QString groups = inBox({"id", "-nG", s_user}).out.simplified();
    QVERIFY2(groups.split(QLatin1Char(' ')).contains(QStringLiteral("dialout")), qPrintable(groups));
    for (const char *service : {"tarvo-server", "tessan-server", "tessan-json-adapter"}) {
        // Being enabled means a symlink in multi-user.target.wants that points at the unit under
        // /lib/systemd/system.
        const QFileInfo enabled(box + QStringLiteral("/etc/systemd/system/multi-user.target.wants/%1.service").arg(QLatin1String(service)));
        QVERIFY2(enabled.isSymLink(), service);
        QCOMPARE(enabled.symLinkTarget(), QStringLiteral("/lib/systemd/system/%1.service").arg(QLatin1String(service)));
    }
    const Result conffiles = inBox({"dpkg-query", "-W", "-f=${Conffiles}", "tessan-server", "tessan-json-adapter"});
    // In the ${Conffiles} output each path is followed by a space and a checksum. The trailing
    // space in the match ensures the whole path matched and not just a prefix of a longer one.
    QVERIFY2(conffiles.out.contains(s_configDir + QStringLiteral("/tessan-server.json "))
                 && conffiles.out.contains(s_configDir + QStringLiteral("/tessan-json-adapter.json ")),
             qPrintable(conffiles.out));

    for (const char *program : {"tessan-server", "tessan-json-adapter"}) {
        // runuser runs the check as the service user, which shows that the user can read the
        // installed configuration.
        const Result check = inBox({"runuser", "-u", s_user, "--", QLatin1String(program), "-m", "--check-config", "-c",
                                    s_configDir + QLatin1Char('/') + QLatin1String(program) + QStringLiteral(".json")});
        QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    }

    // The operator names the serial device; a reinstallation keeps it without asking.
    const QString config = box + s_configDir + QStringLiteral("/tessan-server.json");
    QString text = readText(config);
    QVERIFY(text.contains(QStringLiteral("\"/dev/tessan-radar\"")));
    // Changes the conffile locally. The reinstalled package ships the same file, so dpkg keeps the
    // local version without prompting; it only asks when both the local and the packaged file have
    // changed.
    text.replace(QStringLiteral("\"/dev/tessan-radar\""), QStringLiteral("\"/dev/ttyUSB7\""));
    {
        // The scope closes the file, so the edit is on disk before dpkg runs.
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }
    const Result reinstall = inBox({"dpkg", "-i", QStringLiteral("/tmp/tessan-server.deb")});
    QVERIFY2(reinstall.exitCode == 0, qPrintable(reinstall.out + reinstall.err));
    QVERIFY(readText(config).contains(QStringLiteral("\"/dev/ttyUSB7\"")));

    // A purge takes the configuration and the enablement; the user stays for the files it may own.
    const Result purge = inBox({"dpkg", "--purge", "tessan-json-adapter"});
    QVERIFY2(purge.exitCode == 0, qPrintable(purge.out + purge.err));
    // The purge must remove the package's conffile and its enablement link.
    QVERIFY(!QFileInfo::exists(box + s_configDir + QStringLiteral("/tessan-json-adapter.json")));
    QVERIFY(!QFileInfo(box + QStringLiteral("/etc/systemd/system/multi-user.target.wants/tessan-json-adapter.service")).isSymLink());
    // getent still finds the user after the purge, because the user is kept.
    QCOMPARE(inBox({"getent", "passwd", s_user}).exitCode, 0);
}

QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
