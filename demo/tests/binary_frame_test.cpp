// The binary frames, the box conversion through the real libkestrel, and the
// password setting.
#include "binary_frame.h"
#include "kestrel_binding.h"
#include "password_setting.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace demo;

namespace {

// The size is passed with the pointer because frames hold 00 bytes, which would end a
// zero-terminated copy. RF off becomes "02 04 FE 00 FA 03", spaced and in upper case like the
// expected texts.
QByteArray hex(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()))
        .toHex(' ')
        .toUpper();
}

QByteArray hex(const Quad& q) {
    return hex(Frame(q.begin(), q.end()));
}

// Whether the file is mapped into this process now.
bool mapped(const QString& file) {
    // The kernel lists mapped files by their real path at the end of a line, so symbolic links are
    // resolved first. The space before and the newline after make the match cover the whole path:
    // a longer name that begins the same way does not count.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    const QByteArray path = QFileInfo(file).canonicalFilePath().toLocal8Bit();
    return maps.readAll().contains(' ' + path + '\n');
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot once for each row that its
// _data partner adds. The expected bytes are written out by hand, so a change in the frame builder
// cannot shift both sides of a comparison.
class BinaryFrameTest : public QObject {
    Q_OBJECT
  private slots:
    void frames_data();
    void frames();
    void box_conversion_data();
    void box_conversion();
    void missing_library_is_reported();
    void library_candidates();
    void library_without_asctohex();
    void password_setting_data();
    void password_setting();
};

void BinaryFrameTest::frames_data() {
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("wire");
    const auto row = [](const char* name, const Frame& f, const char* wire) {
        QTest::newRow(name) << hex(f) << QByteArray(wire);
    };
    // The second byte counts itself, the command, the data and the checksum, so the frame is two
    // bytes longer than it says. The checksum is the XOR from that byte through the data: 04 ^ F7
    // ^ 01 = F2.
    row("follow-up", follow_up_frame(), "02 04 F7 01 F2 03");
    row("RF on", rf_frame(true), "02 04 FE 01 FB 03");
    row("RF off", rf_frame(false), "02 04 FE 00 FA 03");
    row("read block 5", read_block_frame(5), "02 04 80 05 81 03");
    row("read block 0", read_block_frame(0), "02 04 80 00 84 03");
    row("read block 15", read_block_frame(15), "02 04 80 0F 8B 03");
    row("login 7C2E9B41", login_frame({0x7C, 0x2E, 0x9B, 0x41}), "02 07 82 7C 2E 9B 41 0D 03");
    // Four equal data bytes cancel out in the XOR, which leaves 08 ^ 81 ^ 05 = 8C. The next row
    // has unequal data, so there the data bytes show in the checksum: 08 ^ 81 ^ 02 ^ 12 ^ 34 = AD.
    row("write block 5", write_block_frame(5, {0x11, 0x11, 0x11, 0x11}),
        "02 08 81 05 11 11 11 11 8C 03");
    row("write block 2", write_block_frame(2, {0x12, 0x34, 0x00, 0x00}),
        "02 08 81 02 12 34 00 00 AD 03");
    row("STX and ETX unescaped", write_block_frame(5, {0x02, 0x03, 0x02, 0x03}),
        "02 08 81 05 02 03 02 03 8C 03");
    // The shortest frame: the length is 3 with no data, and the checksum is 03 ^ 55 = 56.
    row("no data", make_frame(0x55, {}), "02 03 55 56 03");
}

void BinaryFrameTest::frames() {
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, wire);
    QCOMPARE(built, wire);
}

void BinaryFrameTest::box_conversion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("eight digits") << "11111111" << QByteArray("11 11 11 11");
    QTest::newRow("four digits") << "1234" << QByteArray("12 34 00 00");
    QTest::newRow("odd count stops at the filler") << "123" << QByteArray("12 00 00 00");
    QTest::newRow("empty") << "" << QByteArray("00 00 00 00");
    QTest::newRow("lower case") << "abcdef01" << QByteArray("AB CD EF 01");
    QTest::newRow("STX and ETX values") << "02030203" << QByteArray("02 03 02 03");
    // The pairs are 12, G4, 56 and 78. Conversion ends at G4, so the valid pairs after it become
    // 00 too.
    QTest::newRow("bad pair zeroes the rest") << "12G45678" << QByteArray("12 00 00 00");
    QTest::newRow("longer than eight is cut") << "7C2E9B41FF" << QByteArray("7C 2E 9B 41");
}

void BinaryFrameTest::box_conversion() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // One binding serves the rows of this test, so from the second row on bind() is called on an
    // object that is already bound and must still report success.
    static KestrelBinding kestrel; // next to this program, as for the demo
    QVERIFY2(kestrel.bind(), qPrintable(kestrel.error()));
    QCOMPARE(hex(kestrel.convert(text)), bytes);
}

void BinaryFrameTest::missing_library_is_reported() {
    KestrelBinding kestrel({QStringLiteral("/nonexistent/dir/libkestrel.so.1")});
    QVERIFY(!kestrel.bind());
    QVERIFY(!kestrel.bound());
    QCOMPARE(kestrel.error(),
             QStringLiteral("libkestrel.so.1 not found (looked in /nonexistent/dir)"));
    // Without the library a conversion yields four zero bytes, which look just like a real result
    // for an empty box. Callers therefore have to go by bind() or bound(), not by the bytes.
    QCOMPARE(hex(kestrel.convert(QStringLiteral("11111111"))), QByteArray("00 00 00 00"));
}

void BinaryFrameTest::library_candidates() {
    const QStringList candidates = KestrelBinding::default_candidates();
    QCOMPARE(candidates.value(0), QCoreApplication::applicationDirPath() + "/libkestrel.so.1");
    // Absolute paths, or a bare name for the dynamic loader: never the current directory.
    for (const QString& c : candidates)
        QVERIFY2(QDir::isAbsolutePath(c) || !c.contains('/'), qPrintable(c));
}

void BinaryFrameTest::library_without_asctohex() {
    const QString other = QStringLiteral(DEMO_NO_ASCTOHEX_PATH);
    KestrelBinding only_other({other});
    QVERIFY(!only_other.bind());
    QCOMPARE(only_other.error(), other + " has no AscToHex");
    QVERIFY(!mapped(other)); // let go again, not left loaded

    const QString own = KestrelBinding::default_candidates().value(0);
    // The unusable library stands first in the list, so this passes only if bind() goes on to the
    // next candidate after a missing symbol and unloads the one it rejected.
    KestrelBinding kestrel({other, own});
    QVERIFY2(kestrel.bind(), qPrintable(kestrel.error()));
    QCOMPARE(kestrel.loaded_from(), own);
    QVERIFY(!mapped(other));
    QVERIFY(mapped(own));
}

void BinaryFrameTest::password_setting_data() {
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("ignored");
    QTest::newRow("nothing stored") << false << ""
                                    << "7C2E9B41" << false;
    QTest::newRow("stored") << true << "0badf00d"
                            << "0badf00d" << false;
    QTest::newRow("short") << true << "12"
                           << "12" << false;
    // An empty stored text differs from no stored value: both show the factory password, but here
    // the key exists, so ignored is true.
    QTest::newRow("empty") << true << ""
                           << "7C2E9B41" << true;
    QTest::newRow("too long") << true << "123456789"
                              << "7C2E9B41" << true;
    QTest::newRow("not hex") << true << "7C2E9B4G"
                             << "7C2E9B41" << true;
    // The text has eight characters, but the last one takes three bytes in UTF-8. The parser is
    // handed ten bytes, three of them outside ASCII.
    QTest::newRow("a digit beyond ASCII")
        << true << QString::fromUtf8("7C2E9B4\uFF11") << "7C2E9B41" << true;
    QTest::newRow("a list") << true << QString() << "7C2E9B41" << true; // stored as a list below
}

void BinaryFrameTest::password_setting() {
    QFETCH(bool, stored);
    QFETCH(QString, value);
    QFETCH(QString, shown);
    QFETCH(bool, ignored);
    // A file in a temporary directory keeps the test away from the user's own settings, and each
    // row starts with nothing stored.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("KM2437T-4469.conf"), QSettings::IniFormat);
    // This row is picked by its name, so renaming it would store an empty text instead. The list
    // needs two items: Qt converts a list of exactly one string to that string, and "12" would
    // then be accepted.
    if (stored && QTest::currentDataTag() == QLatin1String("a list"))
        settings.setValue(password_key, QStringList{"12", "34"});
    else if (stored)
        store_password(settings, value);
    const StoredPassword got = stored_password(settings);
    QCOMPARE(got.value, shown);
    QCOMPARE(got.ignored, ignored);
}

// No window is needed, but an application object is: the library candidates are built from the
// program's directory.
QTEST_GUILESS_MAIN(BinaryFrameTest)
#include "binary_frame_test.moc"
