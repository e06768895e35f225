// The program's command line, run as a user runs it: no display needed for
// what prints and exits.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

// Each row starts the real program in a process of its own and checks its exit status and both
// output streams. Status 2 stands for a command line that is refused, 1 for a missing display.
class CommandLineTest : public QObject {
    Q_OBJECT
  private slots:
    void runs_data();
    void runs();
};

void CommandLineTest::runs_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out"); // exactly
    QTest::addColumn<QByteArray>("err"); // contained; empty: nothing at all
    // The compiler joins the adjacent literals, so KESTREL_VERSION has to be defined as a quoted
    // string.
    const QByteArray version = "KM2437T-4469 " KESTREL_VERSION "\n";
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << QByteArray();
    QTest::newRow("version before others")
        << QStringList{"--version", "--password", "12"} << 0 << version << QByteArray();
    QTest::newRow("version takes no value") << QStringList{"--version=x"} << 2 << QByteArray()
                                            << QByteArray("Unexpected value after '--version'");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << QByteArray()
                                    << QByteArray("Unknown option 'frobnicate'");
    QTest::newRow("password not hex") << QStringList{"--password", "12 34"} << 2 << QByteArray()
                                      << QByteArray("--password takes 1 to 8 hex digits");
    QTest::newRow("no display") << QStringList{} << 1 << QByteArray()
                                << QByteArray("KM2437T-4469: no display");
}

void CommandLineTest::runs() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    // The child gets a copy of the environment without the display variables, so that "no display"
    // holds on a desktop too. QT_QPA_PLATFORM goes as well, since it could select a platform that
    // needs no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(v));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(DEMO_PROGRAM), args);
    QVERIFY(p.waitForFinished(30000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    QCOMPARE(p.readAllStandardOutput(), out);
    const QByteArray got = p.readAllStandardError();
    // Any text contains the empty string, so a row that expects silence needs an exact comparison.
    if (err.isEmpty())
        QCOMPARE(got, QByteArray());
    else
        QVERIFY2(got.contains(err), got.constData());
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
