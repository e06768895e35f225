// KM2437T-4469: the demo window for EM4469 tags.
#include "frm_main.h"
#include "password_setting.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

#ifndef KESTREL_VERSION
#error "KESTREL_VERSION must be defined by the build"
#endif

namespace {

// Tested before QApplication is built, because Qt aborts the process when it cannot reach a
// display.
bool has_display() {
    // An explicit platform (offscreen, vnc, ...) needs none.
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    // Parsing runs before there is an application object, so the arguments are gathered by hand.
    // argv[0] stays in, since the parser takes the first entry as the program's name.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Demo window for EM4469 tags on a kestrel reader.\n"
        "COMk opens $KESTREL_COMk when set, else /dev/ttyS(k-1).\n"
        "The default password lives in the file of QSettings \"kestrel\"/\"KM2437T-4469\",\n"
        "key DefaultPassword ($XDG_CONFIG_HOME or ~/.config, kestrel/KM2437T-4469.conf)."));
    const QCommandLineOption help({"h", "help"}, QStringLiteral("Show this help."));
    const QCommandLineOption version("version", QStringLiteral("Show the program's version."));
    const QCommandLineOption password(
        "password", QStringLiteral("Show <hex> (1 to 8 hex digits) in the login box this time."),
        QStringLiteral("hex"));
    const QCommandLineOption save(
        "save-password", QStringLiteral("Also store the --password value as the default."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(password);
    parser.addOption(save);
    // parse() only reports errors, where process() would end the program itself. Everything up to
    // the display test works without a desktop: help and version return 0, wrong usage 2.
    if (!parser.parse(args)) {
        std::fprintf(stderr, "KM2437T-4469: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        // Without an application object the parser cannot know our name.
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("KM2437T-4469"));
        std::fputs(qPrintable(text), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::fputs("KM2437T-4469 " KESTREL_VERSION "\n", stdout);
        return 0;
    }
    if (parser.isSet(save) && !parser.isSet(password)) {
        std::fputs("KM2437T-4469: --save-password needs --password\n", stderr);
        return 2;
    }
    // Checked this early so that the value shown, and perhaps stored, below has passed
    // valid_password.
    if (parser.isSet(password) && !demo::valid_password(parser.value(password))) {
        std::fputs("KM2437T-4469: --password takes 1 to 8 hex digits\n", stderr);
        return 2;
    }
    if (!has_display()) {
        std::fputs("KM2437T-4469: no display (DISPLAY is not set); run it in a desktop session "
                   "or under xvfb-run -a\n",
                   stderr);
        return 1;
    }

    QApplication app(argc, argv);
    // Both names must be set before the QSettings below is constructed: its default constructor
    // uses them to choose the file.
    QCoreApplication::setOrganizationName(QString::fromLatin1(demo::settings_organisation));
    QCoreApplication::setApplicationName(QString::fromLatin1(demo::settings_application));

    QSettings settings;
    QString shown;
    // A password from the command line wins over the stored one, which is then not even read. It
    // lasts for this run unless --save-password is given too.
    if (parser.isSet(password)) {
        shown = parser.value(password);
        if (parser.isSet(save)) demo::store_password(settings, shown);
    } else {
        const demo::StoredPassword stored = demo::stored_password(settings);
        // A stored value that breaks the rules costs only a warning; the window still opens with
        // stored.value.
        if (stored.ignored)
            std::fprintf(stderr,
                         "KM2437T-4469: ignoring %s in %s (not 1 to 8 hex digits); using the "
                         "factory default\n",
                         demo::password_key, qPrintable(settings.fileName()));
        shown = stored.value;
    }

    // Declared after app, so it is destroyed before it, as Qt requires of widgets.
    demo::FrmMain window(shown);
    window.show();
    return app.exec();
}
