// The window against a virtual reader on a pty: layout, states, the bytes on
// the wire, the key filter, the poller's display and the refused operations.
#include "frm_main.h"
#include "mscomm.h"
#include "virtual_reader.h"

#include <QClipboard>
#include <QComboBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using demo::FrmMain;

namespace {

QByteArray hex(const std::string& bytes) {
    return QByteArray(bytes.data(), qsizetype(bytes.size())).toHex(' ').toUpper();
}

// Expected frames in the spaced form that hex() gives. The checksum is the XOR from the length
// byte through the data, for example 04 ^ FE ^ 01 = FB for RF on.
const QByteArray follow_up("02 04 F7 01 F2 03");
const QByteArray rf_on("02 04 FE 01 FB 03");
const QByteArray rf_off("02 04 FE 00 FA 03");
// Without spaces, because it is compared with a line of List1 and not with a recorded frame. It
// reads as start 02, length 03, status 00, checksum 03 ^ 00 = 03 and end 03.
const QString ok_reply("0203000303"); // status 00, no data

// QSerialPort takes a lock file named after the device even when it does not
// exist: a name of our own keeps parallel runs apart.
QString missing_device() {
    return QStringLiteral("/dev/kestrel-test-missing-%1").arg(QCoreApplication::applicationPid());
}

// The name libkestrel was loaded by, or empty while it is not loaded.
QString kestrel_loaded_as() {
    QString name;
    // The callback is a plain C function pointer, so the lambda captures nothing and gets the
    // result string through the void pointer. Returning 0 goes on to the next loaded object; any
    // other value ends the walk.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (std::strstr(info->dlpi_name, "libkestrel.so") == nullptr) return 0;
            *static_cast<QString*>(out) = QString::fromLocal8Bit(info->dlpi_name);
            return 1;
        },
        &name);
    return name;
}

// A reader of our own on a pty for the poller's timing: it answers a read
// block frame at a set instant (measured from before the click, so never later
// than that after the frame left) and notes when each follow-up frame arrives.
class TimedPeer {
  public:
    using clock = std::chrono::steady_clock;

    // When no pty can be had, path_ stays empty and no thread starts; the test checks path()
    // before it goes on. The thread starts in the constructor's body, after every member has been
    // built, so run() finds the mutex and the flag ready.
    TimedPeer() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        path_ = ttyname(slave_); // the slave stays open here: no hang-up between opens
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the descriptors are closed. Closing first could let run() poll
    // or read a number that the process has meanwhile given to another file.
    ~TimedPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(slave_);
        ::close(master_);
    }
    const std::string& path() const { return path_; }

    // The next read block frame is answered with `reply` at `at`.
    void answer_read_at(clock::time_point at, const std::string& reply) {
        // Call this before the click that sends the read block frame. The values stay in force
        // until they are replaced, so another read would be answered at once with the same reply.
        std::lock_guard lock(mutex_);
        reply_at_ = at;
        reply_ = reply;
    }
    clock::time_point reply_written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Returns a copy made under the lock, since run() may append to the vector, and move its
    // storage, while the test looks at the result.
    std::vector<clock::time_point> follow_ups() const {
        std::lock_guard lock(mutex_);
        return follow_ups_;
    }

  private:
    void run() {
        // Kept across reads, because a read may deliver part of a frame or several frames at once.
        // What is left after the inner loop waits for the next bytes.
        std::string in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms limit lets the loop look at stop_ regularly while the line is quiet, which
            // bounds how long the destructor waits for the thread.
            if (poll(&p, 1, 10) != 1 || !(p.revents & POLLIN)) continue;
            char buf[256];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            // The time is taken right after the read, before parsing and locking, so that neither
            // adds to the measured arrival. Frames that came in one read share it.
            const auto arrived = clock::now();
            in.append(buf, static_cast<size_t>(n));
            // Frames: STX LEN ... with LEN + 2 bytes in all.
            while (in.size() >= 2 && in.size() >= static_cast<unsigned char>(in[1]) + 2u) {
                // A read block frame has the length byte 4 and so takes 6 bytes. The command is
                // copied out before the erase, which moves the following bytes to the front.
                const size_t len = static_cast<unsigned char>(in[1]) + 2u;
                const auto cmd = static_cast<unsigned char>(in[2]);
                in.erase(0, len);
                if (cmd == 0xF7) {
                    std::lock_guard lock(mutex_);
                    follow_ups_.push_back(arrived);
                } else if (cmd == 0x80) {
                    // The reply is awaited and sent on this same thread, so no other frame is read
                    // meanwhile. The reply instant must therefore lie before the follow-up frame
                    // is due: the test uses 96 ms against 100 ms.
                    answer();
                }
            }
        }
    }
    void answer() {
        clock::time_point at;
        std::string reply;
        {
            // The order is copied and the lock released before the wait. Otherwise the test thread
            // would block in the accessors until the reply had gone out.
            std::lock_guard lock(mutex_);
            at = reply_at_;
            reply = reply_;
        }
        // Sleep to just before the instant, then spin: a sleep's wake-up alone
        // may come late.
        const auto nap = at - std::chrono::milliseconds(3);
        std::this_thread::sleep_until(nap);
        while (clock::now() < at) {
        }
        if (::write(master_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            std::fprintf(stderr, "TimedPeer: short write\n");
        // Taken after the write, so the noted time is not earlier than the real one. A reply that
        // counts as on time by this value really was on time.
        const auto written = clock::now();
        std::lock_guard lock(mutex_);
        written_ = written;
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    // Atomic because the destructor sets it and run() reads it without taking the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards the reply time and text, the written time and the list of follow-ups, which both
    // threads use. It is mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    clock::time_point reply_at_;
    std::string reply_;
    clock::time_point written_;
    std::vector<clock::time_point> follow_ups_;
};

} // namespace

// Each test row gets a fresh virtual reader and a fresh window. A test clicks the window's own
// buttons, lets the poller's tick come, and then compares three things: the lines in List1, the
// frames the reader recorded and the enabled states. The helpers wait on conditions with a time
// limit instead of sleeping for a fixed time, so slow machines pass and fast ones lose no time.
class FrmMainTest : public QObject {
    Q_OBJECT

    std::unique_ptr<sim::VirtualReader> reader;
    std::unique_ptr<FrmMain> w;

    // May be called again within a test to replace the window, for example with another list of
    // library candidates. A failing QVERIFY here marks the test as failed but leaves only this
    // helper, not its caller.
    void open_window(QStringList candidates = demo::KestrelBinding::default_candidates()) {
        w = std::make_unique<FrmMain>(QStringLiteral("7C2E9B41"), std::move(candidates));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    QPushButton* button(const QString& name) const { return w->findChild<QPushButton*>(name); }
    void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    void click(const QString& name) { click(button(name)); }

    QStringList lines() const {
        QStringList l;
        for (int i = 0; i < w->List1->count(); ++i)
            l << w->List1->item(i)->text();
        return l;
    }
    // The frames recorded since the last clear_record(), in the order they arrived. Replacing the
    // window does not empty the record; it belongs to the reader.
    QList<QByteArray> sent() const {
        QList<QByteArray> l;
        for (const auto& f : reader->frames())
            l << hex(f);
        return l;
    }
    // Waits for a minimum, with events still handled. Tests follow it with an exact comparison of
    // sent(), which catches a frame too many.
    bool sent_at_least(size_t n) {
        return QTest::qWaitFor([&] { return reader->frames().size() >= n; }, 2000);
    }
    // The poller's tick with the port open disarms it.
    bool ticked() {
        // Meaningful only after a click that armed the timer: an idle timer satisfies the
        // condition at once. With the port closed the timer stays armed, so do not use it after
        // "Close Port".
        return QTest::qWaitFor([&] { return !w->Timer1->isActive(); }, 2000);
    }

    // The same in a running event loop, which dispatches the tick when it is
    // due (QTest's waits look at the events only every 10 ms).
    bool tick_in_event_loop() {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        // The limit ends the loop if the tick does not come, so a broken poller fails the test
        // instead of hanging it.
        connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Queued: it comes after the window's own handler of the tick.
        connect(w->Timer1, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        limit.start(2000);
        loop.exec();
        // A limit timer that is still running means the tick ended the loop, not the timeout. The
        // second condition confirms that the window's handler has already run and disarmed the
        // poller.
        return limit.isActive() && !w->Timer1->isActive();
    }

    // Own enabled states of Combo1, CmdPortOpen, CmdPortClose, Frame2,
    // CmdPowerOn, CmdPowerOff, Frame3; then whether "Data Read" and "Reflash"
    // can be used now.
    QString states() const {
        // isEnabledTo(parent) ignores a disabled parent and so shows the control's own flag. The
        // last two signs use isEnabled(), which includes the parents. After loading the result is
        // "-+----- -+": only CmdPortOpen is on among the first seven, "Data Read" is blocked by
        // Frame3, and "Reflash" is usable.
        QString s;
        for (QWidget* c :
             std::initializer_list<QWidget*>{w->Combo1, w->CmdPortOpen, w->CmdPortClose, w->Frame2,
                                             w->CmdPowerOn, w->CmdPowerOff, w->Frame3})
            s += c->isEnabledTo(c->parentWidget()) ? '+' : '-';
        s += ' ';
        s += w->CmdRead->isEnabled() ? '+' : '-';
        s += w->CmdClear->isEnabled() ? '+' : '-';
        return s;
    }

    // After a tick: waits until the rest of the `total` bytes that the reader
    // sends after the command (the follow-up's answer last) has come in, so
    // that the next command's discard surely drops it on a slow machine too.
    bool settled(int total) {
        // Two hex digits stand for one byte, so the last line tells how many bytes the tick has
        // already taken. After PowerOn with its five-byte reply shown, 10 digits count as 5, and
        // 10 - 5 = 5 bytes must still arrive. If the tick showed less, correspondingly more is
        // awaited.
        const int shown = int(lines().value(lines().size() - 1).size() / 2); // the hex line
        return QTest::qWaitFor([&] { return w->MSComm1->InBufferCount() == total - shown; }, 2000);
    }

    // Open Port and PowerOn, each with its tick; the record starts empty.
    bool open_rf_on() {
        // The starting point of most tests: port open, RF on, poller idle, CMD_CNT 3. The
        // follow-up's answer still lies in the receive buffer, and the next command has to discard
        // it.
        click(w->CmdPortOpen);
        // The open tick shows nothing; the follow-up's answer is five bytes.
        if (!ticked() || !sent_at_least(1) ||
            !QTest::qWaitFor([&] { return w->MSComm1->InBufferCount() == 5; }, 2000))
            return false;
        // By now three frames have gone out: the follow-up after opening, RF on, and its own
        // follow-up. Waiting for the third before the record is cleared keeps it from turning up
        // in the test's own list.
        click(w->CmdPowerOn);
        // The RF on reply and the follow-up's answer, five bytes each.
        if (!ticked() || !sent_at_least(3) || !settled(10)) return false;
        reader->clear_record();
        return true;
    }

    // Tests call this after open_rf_on() and rely on the count starting here: the next command
    // gets the faulty reply, while the follow-up behind it is answered as usual with five bytes.
    void answer_first_with(sim::Fault f) {
        f.on = 1;
        reader->set_faults({f});
    }

  private slots:
    // COM4 is the port that Combo1 shows after loading, so pointing it at the reader's pty lets a
    // test click "Open Port" without choosing anything. The device is looked up at each open, so a
    // test may still change the variable later.
    void init() {
        sim::Options options;
        options.protocol = sim::Protocol::binary;
        reader = std::make_unique<sim::VirtualReader>(options);
        setenv("KESTREL_COM4", reader->path().c_str(), 1);
        open_window();
    }
    // The window goes first, while the other end of its port still exists; with the reader gone
    // first it would see a hang-up during teardown. The variables are removed so that the next
    // test does not inherit a dead pty.
    void cleanup() {
        w.reset();
        reader.reset();
        for (const char* v : {"KESTREL_COM2", "KESTREL_COM4"})
            unsetenv(v);
    }

    // First: nothing before it in this process may have bound the library.
    void library_bound_at_first_login();
    void layout_data();
    void layout();
    void window_and_contents();
    void tab_order();
    void state_table();
    void wire_frames_data();
    void wire_frames();
    void rf_and_close_frames();
    void key_filter_data();
    void key_filter();
    void text_that_is_not_typed_data();
    void text_that_is_not_typed();
    void poller_display_data();
    void poller_display();
    void tick_is_neither_early_nor_coarse();
    void open_tick_shows_nothing_more();
    void nothing_after_close_port();
    void selection_changed_before_tick();
    void late_reply_is_discarded();
    void overlong_reply();
    void port_selector();
    void open_refused_data();
    void open_refused();
    void library_missing_data();
    void library_missing();
    void device_lost();
    void device_lost_while_sending_data();
    void device_lost_while_sending();
    void closing_the_window();
    void mscomm_properties();
    void input_takes_what_the_driver_holds();
};

void FrmMainTest::library_bound_at_first_login() {
    QVERIFY2(kestrel_loaded_as().isEmpty(), "loaded before the first Login");
    QVERIFY(open_rf_on());
    // The order matters: PowerOff disables the login group, and the PowerOn after it makes "Login"
    // clickable again. None of these three commands converts a text box, so the library must still
    // be absent afterwards.
    for (QPushButton* b : {w->CmdRead, w->CmdPowerOff, w->CmdPowerOn}) {
        click(b);
        QVERIFY(ticked());
    }
    QVERIFY2(kestrel_loaded_as().isEmpty(), "loaded before the first Login");
    click(w->CmdLogin);
    QCOMPARE(kestrel_loaded_as(), QCoreApplication::applicationDirPath() + "/libkestrel.so.1");
}

void FrmMainTest::layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<bool>("enabled"); // own state once loaded
    // Positions and sizes are in twips and relative to the container. The enabled column is the
    // control's own flag: Frame4 is true although its parent Frame3 is disabled after loading.
    struct Row {
        const char *name, *kind, *container, *caption;
        int l, t, wd, h;
        bool enabled;
    };
    const Row rows[] = {
        {"Frame1", "QGroupBox", "FrmMain", "Comm Port Setting:", 120, 120, 4455, 1575, true},
        {"Label2", "QLabel", "Frame1", "com", 480, 480, 255, 255, true},
        {"Combo1", "QComboBox", "Frame1", "4", 840, 480, 975, 300, false},
        {"CmdPortOpen", "QPushButton", "Frame1", "Open Port", 2520, 360, 1575, 375, true},
        {"CmdPortClose", "QPushButton", "Frame1", "Close Port", 2520, 960, 1575, 375, false},
        {"Frame2", "QGroupBox", "FrmMain", "RF Setting:", 4800, 120, 3135, 1575, false},
        {"CmdPowerOn", "QPushButton", "Frame2", "PowerOn", 600, 360, 2055, 375, false},
        {"CmdPowerOff", "QPushButton", "Frame2", "PowerOff", 600, 960, 2055, 375, false},
        {"Frame3", "QGroupBox", "FrmMain", "", 120, 1800, 4455, 3975, false},
        {"Frame4", "QGroupBox", "Frame3", "Data Read:", 120, 240, 4215, 975, true},
        {"Label1", "QLabel", "Frame4", "Block:", 120, 360, 735, 255, true},
        {"Combo2", "QComboBox", "Frame4", "5", 120, 360, 1455, 300, true},
        {"CmdRead", "QPushButton", "Frame4", "Data Read", 1920, 360, 2055, 375, true},
        {"Frame5", "QGroupBox", "Frame3", "Login:", 120, 1320, 4215, 975, true},
        {"Text1", "QLineEdit", "Frame5", "7C2E9B41", 120, 360, 1455, 375, true},
        {"CmdLogin", "QPushButton", "Frame5", "Login", 1920, 360, 2055, 375, true},
        {"Frame6", "QGroupBox", "Frame3", "Data Write:", 120, 2400, 4215, 1455, true},
        {"Combo3", "QComboBox", "Frame6", "5", 120, 360, 1455, 300, true},
        {"Text2", "QLineEdit", "Frame6", "11111111", 1920, 360, 2055, 375, true},
        {"CmdWrite", "QPushButton", "Frame6", "Data Write", 1920, 960, 2055, 375, true},
        {"Frame7", "QGroupBox", "FrmMain", "Display:", 4800, 1800, 3135, 3975, true},
        {"List1", "QListWidget", "Frame7", "", 120, 240, 2895, 3120, true},
        {"CmdClear", "QPushButton", "Frame7", "Reflash", 120, 3480, 2895, 375, true},
    };
    for (const Row& r : rows)
        QTest::newRow(r.name) << r.name << r.kind << r.container << r.caption
                              << QRect(r.l, r.t, r.wd, r.h) << r.enabled;
}

void FrmMainTest::layout() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, container);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);
    QFETCH(bool, enabled);
    auto* c = w->findChild<QWidget*>(name);
    QVERIFY(c);
    QVERIFY(c->inherits(qPrintable(kind)));
    QCOMPARE(c->parentWidget()->objectName(), container);
    // One pixel is 15 twips here, so Frame1's width of 4455 becomes 297. The values in the table
    // are multiples of 15; a new row has to be one too, or the division would drop a remainder.
    QCOMPARE(c->geometry(),
             QRect(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15));
    QCOMPARE(c->isEnabledTo(c->parentWidget()), enabled);
    // Each kind of control keeps its caption in another property. A list has none of these, so the
    // text stays empty and matches the empty caption in List1's row.
    QString text;
    if (auto* g = qobject_cast<QGroupBox*>(c)) text = g->title();
    if (auto* l = qobject_cast<QLabel*>(c)) text = l->text();
    if (auto* b = qobject_cast<QPushButton*>(c)) text = b->text();
    if (auto* b = qobject_cast<QComboBox*>(c)) text = b->currentText();
    if (auto* e = qobject_cast<QLineEdit*>(c)) text = e->text();
    QCOMPARE(text, caption);
}

void FrmMainTest::window_and_contents() {
    QCOMPARE(w->objectName(), QStringLiteral("FrmMain"));
    QCOMPARE(w->windowTitle(), QStringLiteral("KM2437T-4469 DEMO"));
    QCOMPARE(w->size(), QSize(538, 394));
    // Equal limits make the window's size fixed, in keeping with the missing maximize button.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    const QPoint centre = w->screen()->availableGeometry().center();
    // Integer centres of odd and even sizes differ by rounding, so a distance of two pixels, x and
    // y together, is accepted.
    QVERIFY2((w->frameGeometry().center() - centre).manhattanLength() <= 2, "not centred");

    const auto items = [](QComboBox* c) {
        QStringList l;
        for (int i = 0; i < c->count(); ++i)
            l << c->itemText(i);
        return l.join(' ');
    };
    QCOMPARE(items(w->Combo1), QStringLiteral("1 2 3 4 5 6 7 8"));
    // Blocks are missing from both lists, so an index is not a block number: index 2 of Combo2 is
    // block 4, and index 1 of Combo3 is block 5. Code that needs the block has to read the item's
    // text.
    QCOMPARE(items(w->Combo2), QStringLiteral("0 1 4 5 6 7 8 9 10 11 12 13 14 15"));
    QCOMPARE(items(w->Combo3), QStringLiteral("2 5 6 7 8 9 10 11 12 13 14 15"));
    for (QComboBox* c : {w->Combo1, w->Combo2, w->Combo3})
        QVERIFY(!c->isEditable());
    QCOMPARE(w->Text1->echoMode(), QLineEdit::Password);
    QCOMPARE(w->Text2->echoMode(), QLineEdit::Normal);
    QCOMPARE(w->Text1->maxLength(), 8);
    QCOMPARE(w->Text2->maxLength(), 8);
    QVERIFY(!w->List1->isSortingEnabled());
    QCOMPARE(w->List1->count(), 0);
    // Label1 lies under Combo2: later siblings are drawn on top.
    const auto siblings = w->Frame4->children();
    QVERIFY(siblings.indexOf(w->Label1) < siblings.indexOf(w->Combo2));
    QCOMPARE(w->Label1->pos(), w->Combo2->pos());

    QCOMPARE(w->Timer1->objectName(), QStringLiteral("Timer1"));
    QCOMPARE(w->Timer1->interval(), 100);
    QVERIFY(!w->Timer1->isActive());
    QCOMPARE(w->MSComm1->objectName(), QStringLiteral("MSComm1"));
    QCOMPARE(w->CMD_CNT, int16_t{0});
    QVERIFY(!w->PortStatus);

    // For a person to look at.
    QVERIFY(w->grab().save(QStringLiteral(DEMO_GRAB_PATH)));
}

void FrmMainTest::tab_order() {
    // Follows the ring of widgets from the window until it comes back to the window. The filter
    // keeps named controls that sit directly in a group box and take Tab, and drops the inner
    // widgets that combo boxes and lists create. Disabled controls are kept, because only the
    // focus policy is asked.
    QStringList order;
    QWidget* c = w.get();
    do {
        c = c->nextInFocusChain();
        if (c != w.get() && (c->focusPolicy() & Qt::TabFocus) && !c->objectName().isEmpty() &&
            c->parentWidget() && c->parentWidget()->inherits("QGroupBox"))
            order << c->objectName();
    } while (c != w.get());
    const QString expected = QStringLiteral("Combo1 CmdPortOpen CmdPortClose CmdPowerOff "
                                            "CmdPowerOn CmdRead Combo2 CmdClear List1 Text1 "
                                            "CmdLogin Combo3 Text2 CmdWrite");
    QCOMPARE(order.join(' '), expected);

    // The Tab key itself, with every control enabled, goes the same way round
    // (the key filter lets Tab through the two boxes).
    for (QWidget* child : w->findChildren<QWidget*>())
        child->setEnabled(true);
    // Key focus works only in an active window; without this wait focusWidget() could stay behind
    // the key presses.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    w->Combo1->setFocus();
    QStringList visited{w->focusWidget()->objectName()};
    // One Tab more than there are steps between the controls: 14 controls give 15 names, and the
    // last one must be Combo1 again. That shows the ring closes without a stop at an unlisted
    // widget.
    for (int i = 1; i <= order.size(); ++i) {
        QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
        visited << w->focusWidget()->objectName();
    }
    QCOMPARE(visited.join(' '), expected + QStringLiteral(" Combo1"));
}

void FrmMainTest::state_table() {
    struct Step {
        const char* button; // nullptr: the window has just loaded
        const char* states;
        int cmd_cnt;
        bool port_status;
    };
    // Read these by the order given at states(). In "--+++-- -+" the selector and Open are off,
    // Close, Frame2 and PowerOn are on, PowerOff and Frame3 are off; "Data Read" is then unusable
    // and "Reflash" usable.
    const char* start = "-+----- -+";
    const char* rf_off_state = "--+++-- -+";
    const char* rf_on_state = "--++-++ ++";
    const char* closed = "++----- -+";
    // The steps run in one window, one after the other, so a row's result depends on those above
    // it. Inserting or moving a row changes the starting state of the rest. "Reflash" leaves the
    // states and CMD_CNT as the step before set them.
    const Step steps[] = {
        {nullptr, start, 0, false},
        {"CmdPortOpen", rf_off_state, 1, true},
        {"CmdPowerOn", rf_on_state, 3, true},
        {"CmdRead", rf_on_state, 5, true},
        {"CmdLogin", rf_on_state, 6, true},
        {"CmdWrite", rf_on_state, 7, true},
        {"CmdPowerOff", rf_off_state, 4, true},
        {"CmdPowerOn", rf_on_state, 3, true},
        {"CmdPortClose", closed, 2, false}, // with RF on: no RF off frame
        {"CmdPortOpen", rf_off_state, 1, true},
        {"CmdClear", rf_off_state, 1, true},
        {"CmdPortClose", closed, 2, false},
        {"CmdClear", closed, 2, false},
    };
    for (const Step& s : steps) {
        if (s.button != nullptr) {
            click(QString::fromLatin1(s.button));
            // No tick is awaited after "Reflash", which sends nothing, or after "Close Port",
            // where the timer stays armed and the wait would run out. The next open finds that
            // timer still running.
            if (s.port_status && QLatin1String(s.button) != QLatin1String("CmdClear"))
                QVERIFY2(ticked(), s.button);
        }
        const QByteArray where = s.button ? s.button : "load";
        QVERIFY2(states() == QLatin1String(s.states),
                 qPrintable(where + ": " + states().toLatin1() + " expected " + s.states));
        // CMD_CNT is checked after the tick as well: the poller must leave the number of the last
        // command in place.
        QVERIFY2(w->CMD_CNT == s.cmd_cnt, where);
        QVERIFY2(w->PortStatus == s.port_status, where);
        QCOMPARE(w->MSComm1->PortOpen(), s.port_status);
    }
}

// The commands start from RF on, and the block and box columns are empty where the button does not
// use them. The expected frames come from the screen through to the reader, so they cover the
// library's conversion as well as the frame builder.
void FrmMainTest::wire_frames_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("block"); // of the selector the button uses
    QTest::addColumn<QString>("box");   // of the box the button uses
    QTest::addColumn<QByteArray>("frame");
    QTest::newRow("read 5") << "CmdRead"
                            << "5"
                            << "" << QByteArray("02 04 80 05 81 03");
    QTest::newRow("read 0") << "CmdRead"
                            << "0"
                            << "" << QByteArray("02 04 80 00 84 03");
    QTest::newRow("read 15") << "CmdRead"
                             << "15"
                             << "" << QByteArray("02 04 80 0F 8B 03");
    QTest::newRow("write 5 11111111") << "CmdWrite"
                                      << "5"
                                      << "11111111" << QByteArray("02 08 81 05 11 11 11 11 8C 03");
    QTest::newRow("write 2 1234") << "CmdWrite"
                                  << "2"
                                  << "1234" << QByteArray("02 08 81 02 12 34 00 00 AD 03");
    // The odd third digit has no partner and is dropped, along with the rest of its place: the
    // data is 12 00 00 00. The checksum is 08 ^ 81 ^ 05 ^ 12 = 9E.
    QTest::newRow("write 5 123") << "CmdWrite"
                                 << "5"
                                 << "123" << QByteArray("02 08 81 05 12 00 00 00 9E 03");
    // An empty box is not refused: the command goes out and writes four zero bytes to the block.
    QTest::newRow("write 5 empty") << "CmdWrite"
                                   << "5"
                                   << "" << QByteArray("02 08 81 05 00 00 00 00 8C 03");
    QTest::newRow("write 5 abcdef01") << "CmdWrite"
                                      << "5"
                                      << "abcdef01" << QByteArray("02 08 81 05 AB CD EF 01 04 03");
    QTest::newRow("write 5 02030203") << "CmdWrite"
                                      << "5"
                                      << "02030203" << QByteArray("02 08 81 05 02 03 02 03 8C 03");
    QTest::newRow("login default") << "CmdLogin"
                                   << ""
                                   << "7C2E9B41" << QByteArray("02 07 82 7C 2E 9B 41 0D 03");
    QTest::newRow("login 1234") << "CmdLogin"
                                << ""
                                << "1234" << QByteArray("02 07 82 12 34 00 00 A3 03");
    QTest::newRow("power off") << "CmdPowerOff"
                               << ""
                               << "" << rf_off;
}

void FrmMainTest::wire_frames() {
    QFETCH(QString, button);
    QFETCH(QString, block);
    QFETCH(QString, box);
    QFETCH(QByteArray, frame);
    QVERIFY(open_rf_on());
    if (button == QLatin1String("CmdRead")) w->Combo2->setCurrentText(block);
    if (button == QLatin1String("CmdWrite")) {
        w->Combo3->setCurrentText(block);
        w->Text2->setText(box);
    }
    if (button == QLatin1String("CmdLogin")) w->Text1->setText(box);
    click(button);
    QVERIFY(ticked());
    // open_rf_on() has emptied the record, so exactly two frames may follow: the command from the
    // click and the follow-up from the tick.
    QVERIFY(sent_at_least(2));
    QCOMPARE(sent(), (QList<QByteArray>{frame, follow_up}));
}

// The awaited totals 1, 3, 5, 7 and 8 follow from the protocol: opening adds one follow-up, an RF
// command adds its frame and a follow-up, and closing adds one follow-up. RF is on at the end, yet
// closing sends no RF off frame.
void FrmMainTest::rf_and_close_frames() {
    click(w->CmdPortOpen);
    QVERIFY(ticked() && sent_at_least(1));
    click(w->CmdPowerOn);
    QVERIFY(ticked() && sent_at_least(3));
    click(w->CmdPowerOff);
    QVERIFY(ticked() && sent_at_least(5));
    click(w->CmdPowerOn);
    QVERIFY(ticked() && sent_at_least(7));
    click(w->CmdPortClose);
    QVERIFY(sent_at_least(8));
    QCOMPARE(sent(), (QList<QByteArray>{follow_up, rf_on, follow_up, rf_off, follow_up, rf_on,
                                        follow_up, follow_up}));
}

void FrmMainTest::key_filter_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QTestEventList>("keys");
    QTest::addColumn<QString>("after");
    // The key presses are recorded here and replayed later by simulate(), since no text box exists
    // yet while the rows are built.
    const auto keys = [](std::initializer_list<Qt::Key> ks) {
        QTestEventList l;
        for (Qt::Key k : ks)
            l.addKeyClick(k);
        return l;
    };
    const auto chars = [](const char* s) {
        QTestEventList l;
        l.addKeyClicks(QString::fromLatin1(s));
        return l;
    };
    for (const char* box : {"Text1", "Text2"}) {
        const auto row = [&](const char* what, const char* before, const QTestEventList& l,
                             const char* after) {
            QTest::addRow("%s %s", box, what) << box << before << l << after;
        };
        // Backspace is swallowed and the text stays, while Delete in the next row removes a digit.
        // The filter therefore cannot treat the two editing keys alike.
        row("backspace", "1234", keys({Qt::Key_End, Qt::Key_Backspace}), "1234");
        row("delete", "1234", keys({Qt::Key_Home, Qt::Key_Delete}), "234");
        // These are the edges of the allowed ranges: in ASCII the colon comes right after 9, G
        // right after F and g right after f. A comparison that is off by one would let them in.
        row("g G colon space", "12", chars("gG: "), "12");
        row("enter", "12", keys({Qt::Key_Return, Qt::Key_Enter}), "12");
        row("lower case kept", "12", chars("af"), "12af");
        row("digits and upper case", "", chars("09AF"), "09AF");
        // Seven digits are there and two are typed: the 2 takes the eighth place, and the 3 finds
        // no room.
        row("ninth character", "1111111", chars("23"), "11111112");
        // setText leaves the cursor at the end, Left moves it before the 2, and the 3 goes in
        // there: "12" becomes "132".
        row("cursor keys move", "12", keys({Qt::Key_Left, Qt::Key_3}), "132");
        // The other edges: @ comes right before A in ASCII and the backquote right before a.
        row("other letters and signs", "", chars("hzHZ@`~-+"), "");
    }
}

void FrmMainTest::key_filter() {
    QFETCH(QString, box);
    QFETCH(QString, before);
    QFETCH(QTestEventList, keys);
    QFETCH(QString, after);
    // The boxes lie in Frame3, which is disabled until RF is on. Enabling it directly spares these
    // rows the port and the poller.
    w->Frame3->setEnabled(true);
    auto* edit = w->findChild<QLineEdit*>(box);
    edit->setText(before);
    edit->setFocus();
    keys.simulate(edit);
    QCOMPARE(edit->text(), after);
}

// Text that reaches a box other than by typing: the box takes it only when it
// is all hex digits (cut to the room left, as typing is), and the frame on the
// wire is what the box then shows.
void FrmMainTest::text_that_is_not_typed_data() {
    // The box holds "12" before the text arrives. Refused text leaves it at that, so the frame
    // must carry 12 00 00 00; accepted text is appended, and "abCD" gives 12 AB CD 00.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept"); // the box afterwards; it held "12"
    QTest::addColumn<QByteArray>("frame");
    const QByteArray write_12("02 08 81 05 12 00 00 00 9E 03");
    const QByteArray login_12("02 07 82 12 00 00 00 97 03");
    for (const char* how : {"Shift+Insert", "context menu", "drop", "input method", "setText"}) {
        QTest::addRow("Text2 %s with spaces", how) << "Text2" << how << "11 22 33"
                                                   << "12" << write_12;
        QTest::addRow("Text2 %s 0x prefix", how) << "Text2" << how << "0x34"
                                                 << "12" << write_12;
        QTest::addRow("Text2 %s hex", how)
            << "Text2" << how << "abCD"
            << "12abCD" << QByteArray("02 08 81 05 12 AB CD 00 F8 03");
        QTest::addRow("Text1 %s with spaces", how) << "Text1" << how << "11 22 33"
                                                   << "12" << login_12;
        QTest::addRow("Text1 %s hex", how) << "Text1" << how << "abCD"
                                           << "12abCD" << QByteArray("02 07 82 12 AB CD 00 F1 03");
    }
    // Six places are free, so 112233 of the ten digits gets in. The checksum equals that of plain
    // "12", because 11 ^ 22 ^ 33 = 00; the data bytes are what tells the two frames apart.
    QTest::newRow("Text2 more than fits is cut")
        << "Text2"
        << "Shift+Insert"
        << "1122334455"
        << "12112233" << QByteArray("02 08 81 05 12 11 22 33 9E 03");
    // The newline is not trimmed off: one character that is no hex digit refuses the whole text,
    // the valid 34 included.
    QTest::newRow("Text2 a newline") << "Text2"
                                     << "context menu"
                                     << "34\n"
                                     << "12" << write_12;
}

void FrmMainTest::text_that_is_not_typed() {
    QFETCH(QString, box);
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QFETCH(QByteArray, frame);
    QVERIFY(open_rf_on());
    auto* edit = w->findChild<QLineEdit*>(box);
    edit->setText(QStringLiteral("12"));
    edit->setFocus();
    // Moves the cursor to the end without selecting. A selection would be replaced by the pasted
    // text, and "12" would be lost.
    edit->end(false);
    if (how == QLatin1String("setText")) {
        // setText replaces the content, so the old text is put in front by hand. That way the same
        // expected result serves this path and those that insert at the cursor.
        edit->setText(edit->text() + text);
    } else if (how == QLatin1String("input method")) {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(edit, &commit);
    } else if (how == QLatin1String("drop")) {
        QMimeData mime;
        mime.setText(text);
        const QPointF at(edit->width() - 2, edit->height() / 2.0); // after the last character
        // The events come in the order a real drag delivers them. The drop inserts at the mouse
        // position and not at the cursor, hence the point near the right edge.
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(enter.isAccepted());
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &move);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        QVERIFY(drop.isAccepted());
    } else {
        QGuiApplication::clipboard()->setText(text);
        if (how == QLatin1String("Shift+Insert")) {
            QTest::keyClick(edit, Qt::Key_Insert, Qt::ShiftModifier);
        } else {
            // The caller owns the menu that createStandardContextMenu() returns, so it is kept in
            // a unique_ptr.
            const std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
            QAction* paste = nullptr;
            // The action is found by the start of its label, as the label may go on with the
            // shortcut. This needs Qt's untranslated English texts.
            for (QAction* a : menu->actions())
                if (a->text().startsWith(QLatin1String("&Paste"))) paste = a;
            QVERIFY(paste && paste->isEnabled());
            paste->trigger();
        }
    }
    QCOMPARE(edit->text(), kept);
    click(box == QLatin1String("Text1") ? w->CmdLogin : w->CmdWrite);
    QVERIFY(ticked());
    QVERIFY(sent_at_least(2));
    QCOMPARE(sent(), (QList<QByteArray>{frame, follow_up}));
    // Sending must not rewrite the box: no padding and no change of case.
    QCOMPARE(edit->text(), kept);
}

void FrmMainTest::poller_display_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("block");
    QTest::addColumn<QByteArray>("raw"); // the reply in place of the model's; "" = model
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QStringList>("shown");
    // An empty raw reply means that the model's own answer is used. The commands that deal with a
    // block show a "BlockN:" line first, the others just the reply.
    const QByteArray model;
    // The reply reads as length 07, status 00, data 44 69 05 F5, and checksum 07 ^ 00 ^ 44 ^ 69 ^
    // 05 ^ F5 = DA. With the two frame bytes that makes nine bytes, the count that other tests
    // wait for.
    QTest::newRow("read 5") << "CmdRead"
                            << "5" << model << false
                            << QStringList{"Block5:", "020700446905F5DA03"};
    QTest::newRow("read 15") << "CmdRead"
                             << "15" << model << false
                             << QStringList{"Block15:", "02070044690FFFDA03"};
    // Silence still adds a line, an empty one. It tells the user that the tick came and found
    // nothing.
    QTest::newRow("read, nothing came") << "CmdRead"
                                        << "5" << model << true << QStringList{"Block5:", ""};
    // The length byte 0A announces twelve bytes, but four come. The tick shows what is there
    // without checking the frame. The explicit size keeps the 00 at the end.
    QTest::newRow("read, four bytes")
        << "CmdRead"
        << "5" << QByteArray("\x02\x0A\xFF\x00", 4) << false << QStringList{"Block5:", "020AFF00"};
    QTest::newRow("write 7") << "CmdWrite"
                             << "7" << model << false << QStringList{"Block7:", ok_reply};
    QTest::newRow("write, nothing came") << "CmdWrite"
                                         << "5" << model << true << QStringList{"Block5:", ""};
    QTest::newRow("login") << "CmdLogin"
                           << "" << model << false << QStringList{ok_reply};
    QTest::newRow("login, nothing came") << "CmdLogin"
                                         << "" << model << true << QStringList{""};
    QTest::newRow("power off") << "CmdPowerOff"
                               << "" << model << false << QStringList{ok_reply};
    // Exactly the size of the receive buffer, so nothing may be cut. On a real line at 9600 baud
    // this would take over a second; a pty does not pace its bytes, so they are in before the
    // tick.
    const QByteArray big(1024, '\xA5');
    QTest::newRow("1024 bytes, 2048 digits")
        << "CmdLogin"
        << "" << big << false << QStringList{QString::fromLatin1(big.toHex().toUpper())};
}

void FrmMainTest::poller_display() {
    QFETCH(QString, button);
    QFETCH(QString, block);
    QFETCH(QByteArray, raw);
    QFETCH(bool, silent);
    QFETCH(QStringList, shown);
    QVERIFY(open_rf_on());
    // Both selectors are set, so the row need not say which one its button uses. The empty text of
    // the other rows matches no item and leaves the selection alone.
    w->Combo2->setCurrentText(block);
    w->Combo3->setCurrentText(block);
    sim::Fault f;
    f.silent = silent;
    f.raw = raw.toStdString();
    answer_first_with(f);
    // A leftover line shows that the command empties the list first; without that it would stand
    // in front of the expected lines.
    w->List1->addItem(QStringLiteral("an older line"));
    click(button);
    QVERIFY(ticked());
    QCOMPARE(lines(), shown);
}

// The tick comes 100 ms after the frame, not a few ms before or after it: a
// reply given 96 ms after the frame is shown on every click, and the follow-up
// frame never leaves sooner than 100 ms after the click.
void FrmMainTest::tick_is_neither_early_nor_coarse() {
    using namespace std::chrono_literals;
    QCOMPARE(w->Timer1->timerType(), Qt::PreciseTimer);
    TimedPeer peer;
    QVERIFY(!peer.path().empty());
    // The window was built before this, but it looks the device up on the click, so the port opens
    // on the timed peer and not on the virtual reader.
    setenv("KESTREL_COM4", peer.path().c_str(), 1);
    // Each command discards what is still queued for the line: let the
    // follow-up frame reach the peer first.
    click(w->CmdPortOpen);
    QVERIFY(ticked());
    QVERIFY(QTest::qWaitFor([&] { return peer.follow_ups().size() == 1; }, 2000));
    click(w->CmdPowerOn);
    QVERIFY(ticked());
    QVERIFY(QTest::qWaitFor([&] { return peer.follow_ups().size() == 2; }, 2000));
    // Every tick is judged for "not early". "Shown" is judged on the clicks
    // where the peer itself kept its time: on a loaded machine its thread may
    // wake late, and a reply that left after 97 ms proves nothing.
    const auto us = [](TimedPeer::clock::duration d) {
        return QString::number(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    int judged = 0;
    for (int i = 0; i < 40 && judged < 8; ++i) {
        // The loop number is part of the reply, so a line left from an earlier click cannot pass
        // for the current one. The checksum follows it: length 4 XOR status 0 XOR i is 04 ^ i.
        const std::string reply{
            '\x02', '\x04', '\x00', static_cast<char>(i), static_cast<char>(0x04 ^ i), '\x03'};
        // Clicks at varied points of the clock's 100 ms cycle: a coarse timer
        // rounds its tick towards such points, early as often as late.
        QTest::qWait(i * 37 % 100);
        const auto before = TimedPeer::clock::now();
        peer.answer_read_at(before + 96ms, reply);
        click(w->CmdRead);
        QVERIFY(tick_in_event_loop());
        // Two follow-ups came from "Open Port" and PowerOn, and one comes from each click, so
        // click i brings the total to 3 + i. Clicks that are not judged count as well.
        QVERIFY(QTest::qWaitFor([&] { return peer.follow_ups().size() == size_t(3 + i); }, 2000));
        const auto follow_up_after = peer.follow_ups().back() - before;
        // Read after the follow-up has been noted: the peer's one thread stores the reply's time
        // first and reads the next frame afterwards, so this value belongs to the current click.
        const auto reply_after = peer.reply_written() - before;
        const QString timing = QStringLiteral("click %1: reply left %2 us, follow-up came %3 us "
                                              "after the click")
                                   .arg(i)
                                   .arg(us(reply_after), us(follow_up_after));
        QVERIFY2(follow_up_after >= 100ms, qPrintable(timing));
        // The margin of 3 ms before the tick covers the reply's way through the pty into the
        // window. A later reply may rightly be missed, so this click is left out of the count.
        if (reply_after > 97ms) continue;
        ++judged;
        const QString shown =
            QString::fromLatin1(QByteArray::fromStdString(reply).toHex().toUpper());
        QVERIFY2(lines() == (QStringList{"Block5:", shown}),
                 qPrintable(timing + ": shown " + lines().join('|')));
    }
    // Too few usable clicks give a skip, not a pass and not a failure, because the lines shown
    // would then say more about the machine than about the timer.
    if (judged < 8) QSKIP("the peer was late on too many clicks to judge (machine too loaded)");
}

void FrmMainTest::open_tick_shows_nothing_more() {
    click(w->CmdPortOpen);
    // The message comes with the click itself, while the timer is still running. The tick then
    // sends its follow-up frame but must add no line, since opening has no reply to show.
    QCOMPARE(lines(), QStringList{"Port Open Success!"});
    QVERIFY(w->Timer1->isActive());
    QVERIFY(ticked());
    QVERIFY(sent_at_least(1));
    QCOMPARE(sent(), QList<QByteArray>{follow_up});
    QCOMPARE(lines(), QStringList{"Port Open Success!"});
}

void FrmMainTest::nothing_after_close_port() {
    QVERIFY(open_rf_on());
    click(w->CmdPortClose);
    // The single frame awaited below is the follow-up that "Close Port" itself sends before the
    // port closes.
    QCOMPARE(lines(), QStringList{"Port Close Success!"});
    QVERIFY(!w->MSComm1->PortOpen());
    QVERIFY(sent_at_least(1));
    QTest::qWait(450);              // four ticks with the port closed
    QVERIFY(w->Timer1->isActive()); // stays armed, doing nothing
    QCOMPARE(sent(), QList<QByteArray>{follow_up});
    QCOMPARE(lines(), QStringList{"Port Close Success!"});
    click(w->CmdClear);
    QCOMPARE(lines(), QStringList{});
    // Opening again: the waiting poller's next tick acts for "Open Port".
    click(w->CmdPortOpen);
    // The timer was already armed when the port opened, so this tick may come sooner than a full
    // period after the click. It still sends one follow-up and disarms the poller.
    QVERIFY(ticked());
    QVERIFY(sent_at_least(2));
    QCOMPARE(sent(), (QList<QByteArray>{follow_up, follow_up}));
    QCOMPARE(lines(), QStringList{"Port Open Success!"});
}

void FrmMainTest::selection_changed_before_tick() {
    QVERIFY(open_rf_on());
    w->Combo2->setCurrentText(QStringLiteral("5"));
    click(w->CmdRead);
    w->Combo2->setCurrentText(QStringLiteral("15"));
    QVERIFY(ticked());
    // The heading is taken from the selector at the tick, but the frame was built at the click. So
    // block 5's data, with 05 in its sixth byte, stands under "Block15:".
    QCOMPARE(lines(), (QStringList{"Block15:", "020700446905F5DA03"}));
    QCOMPARE(sent().value(0), QByteArray("02 04 80 05 81 03"));
}

void FrmMainTest::late_reply_is_discarded() {
    QVERIFY(open_rf_on());
    sim::Fault late;
    late.delay_ms = 1000; // far beyond the tick, even on a loaded machine
    answer_first_with(late);
    click(w->CmdRead);
    QVERIFY(ticked());
    QCOMPARE(lines(), (QStringList{"Block5:", ""}));
    // The late reply (9 bytes) and the follow-up's answer (5) wait in the buffer.
    QVERIFY(QTest::qWaitFor([&] { return w->MSComm1->InBufferCount() == 14; }, 5000));
    // The 14 stale bytes must go before the new frame is sent. Otherwise this tick would show them
    // in front of the reply to PowerOff.
    click(w->CmdPowerOff);
    QVERIFY(ticked());
    QCOMPARE(lines(), QStringList{ok_reply});
}

// The receive buffer holds 1024 bytes: the tick shows those, the next command
// discards the rest, and replies are read as before.
void FrmMainTest::overlong_reply() {
    QVERIFY(open_rf_on());
    sim::Fault f;
    f.raw = std::string(1500, '\xA5');
    answer_first_with(f);
    click(w->CmdLogin);
    QVERIFY(ticked());
    const QByteArray kept(1024, '\xA5');
    QCOMPARE(lines(), QStringList{QString::fromLatin1(kept.toHex().toUpper())});
    // 1024 bytes were shown, so 476 of the 1500 and the five of the follow-up's answer are left:
    // 481 in all. Waiting for them makes the next command face the complete remainder.
    QVERIFY(settled(1500 + 5));
    click(w->CmdRead);
    QVERIFY(ticked());
    QCOMPARE(lines(), (QStringList{"Block5:", "020700446905F5DA03"}));
    QVERIFY(settled(9 + 5));
    click(w->CmdPowerOff);
    QVERIFY(ticked());
    QCOMPARE(lines(), QStringList{ok_reply});
}

void FrmMainTest::port_selector() {
    // The selector is locked after loading and is freed by "Close Port", so the first open uses
    // COM4.
    QVERIFY(!w->Combo1->isEnabled());
    click(w->CmdPortOpen);
    QCOMPARE(w->MSComm1->CommPort(), 4);
    QCOMPARE(w->MSComm1->device(), QString::fromStdString(reader->path()));
    QVERIFY(ticked());
    click(w->CmdPortClose);
    QVERIFY(w->Combo1->isEnabled());

    // Refused from the state closed: the selector stays usable.
    setenv("KESTREL_COM2", qPrintable(missing_device()), 1);
    w->Combo1->setCurrentText(QStringLiteral("2"));
    click(w->CmdPortOpen);
    // Compare open_refused(), where the same refusal straight after loading leaves the selector
    // locked: a failed open keeps the states it found.
    QCOMPARE(states(), QStringLiteral("++----- -+"));

    // The same reader is now known as COM2, and COM4 no longer leads to it. The open can succeed
    // only if the number chosen in Combo1 is taken over at the click.
    setenv("KESTREL_COM2", reader->path().c_str(), 1);
    unsetenv("KESTREL_COM4");
    click(w->CmdPortOpen);
    QCOMPARE(w->MSComm1->CommPort(), 2);
    QVERIFY(w->MSComm1->PortOpen());
    QCOMPARE(lines(), QStringList{"Port Open Success!"});
}

void FrmMainTest::open_refused_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("missing device") << "missing";
    QTest::newRow("held with flock") << "flock";
    QTest::newRow("held by another QSerialPort") << "qserialport";
}

void FrmMainTest::open_refused() {
    QFETCH(QString, how);
    QString device = QString::fromStdString(reader->path());
    QString reason;
    int fd = -1;
    QSerialPort other;
    if (how == QLatin1String("missing")) {
        device = missing_device();
        setenv("KESTREL_COM4", qPrintable(device), 1);
        reason = QStringLiteral("No such file or directory");
    } else if (how == QLatin1String("flock")) {
        // O_NOCTTY keeps the pty from becoming this process's controlling terminal. The lock
        // belongs to this separate open of the device, so it also blocks the window's attempt from
        // within the same process.
        fd = ::open(reader->path().c_str(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0);
        reason = QStringLiteral("the port is in use by another program");
    } else {
        // Here the refusal comes from QSerialPort's own lock, before the window's flock is tried,
        // which is why the message differs from the one above.
        other.setPortName(device);
        QVERIFY(other.open(QIODevice::ReadWrite));
        reason = QStringLiteral("Permission error while locking the device");
    }
    click(w->CmdPortOpen);
    const QStringList shown = lines();
    QCOMPARE(shown, QStringList{QStringLiteral("Cannot open COM4 (%1): %2").arg(device, reason)});
    QCOMPARE(states(), QStringLiteral("-+----- -+"));
    QVERIFY(!w->PortStatus);
    QVERIFY(!w->MSComm1->PortOpen());
    QVERIFY(!w->Timer1->isActive());

    // Once the port is free the same click opens it.
    if (fd >= 0) ::close(fd);
    // Both holders have let go at this point. For the "missing" case it is the next line that
    // helps, by pointing COM4 back at the reader.
    other.close();
    setenv("KESTREL_COM4", reader->path().c_str(), 1);
    click(w->CmdPortOpen);
    QCOMPARE(lines(), QStringList{"Port Open Success!"});
    QVERIFY(w->MSComm1->PortOpen());
}

void FrmMainTest::library_missing_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("login") << "CmdLogin";
    QTest::newRow("data write") << "CmdWrite";
}

void FrmMainTest::library_missing() {
    QFETCH(QString, button);
    // Replaces the window from init() by one whose single candidate does not exist. Opening the
    // port and switching RF on must work regardless, as these need no conversion.
    open_window({QStringLiteral("/nonexistent/lib/libkestrel.so.1")});
    QVERIFY(open_rf_on());
    click(button);
    QCOMPARE(lines(), QStringList{"Cannot use AscToHex of kestrel: libkestrel.so.1 not found "
                                  "(looked in /nonexistent/lib); nothing sent"});
    // Still the number of PowerOn and not 6 or 7: the command is refused before it changes any
    // state. With the poller left idle, no follow-up goes out either, which the wait of more than
    // two periods confirms.
    QCOMPARE(w->CMD_CNT, int16_t{3});
    QVERIFY(!w->Timer1->isActive());
    QTest::qWait(250);
    QCOMPARE(sent(), QList<QByteArray>{});
    // "Data Read" needs no library.
    click(w->CmdRead);
    QVERIFY(ticked());
    QCOMPARE(lines().value(0), QStringLiteral("Block5:"));
}

void FrmMainTest::device_lost() {
    QVERIFY(open_rf_on());
    const QString device = QString::fromStdString(reader->path());
    reader->vanish();
    // Here the event loop runs and notices the hang-up by itself, without a click. The window must
    // then reach the same states as after "Close Port", with the selector usable.
    QVERIFY(QTest::qWaitFor([&] { return !w->MSComm1->PortOpen(); }, 2000));
    QVERIFY(!w->PortStatus);
    QCOMPARE(states(), QStringLiteral("++----- -+"));
    const QString last = lines().value(lines().size() - 1);
    QCOMPARE(last, QStringLiteral("COM4 (%1) was lost: the device hung up (unplugged?); "
                                  "port closed")
                       .arg(device));
    // Closing the window afterwards has nothing left to close.
    w->close();
    QVERIFY(!w->MSComm1->PortOpen());
}

void FrmMainTest::device_lost_while_sending_data() {
    QTest::addColumn<QString>("button"); // empty: the poller's tick after "Data Read"
    QTest::addColumn<bool>("rf_on");     // the state the click starts from
    QTest::addColumn<QStringList>("shown");
    // The path is filled in later, by the test. Qt Test calls this function before init(), when no
    // reader exists yet.
    const QString cannot =
        QStringLiteral("Cannot send to COM4 (%1): the device hung up (unplugged?)");
    QTest::newRow("PowerOn") << "CmdPowerOn" << false << QStringList{cannot};
    QTest::newRow("PowerOff") << "CmdPowerOff" << true << QStringList{cannot};
    QTest::newRow("Data Read") << "CmdRead" << true << QStringList{cannot};
    QTest::newRow("Login") << "CmdLogin" << true << QStringList{cannot};
    QTest::newRow("Data Write") << "CmdWrite" << true << QStringList{cannot};
    QTest::newRow("Close Port") << "CmdPortClose" << true
                                << QStringList{"Port Close Success!", cannot};
    // In this row nothing is being sent by the user: the tick after "Data Read" finds the hang-up,
    // so the line speaks of a lost port and not of a failed send.
    QTest::newRow("tick") << "" << true
                          << QStringList{"COM4 (%1) was lost: the device hung up (unplugged?); "
                                         "port closed"};
}

// The device goes away and the window acts before its event loop has seen the
// hang-up: the command's own discard or send finds it. The window must end up
// closed and say why, not show an empty reply.
void FrmMainTest::device_lost_while_sending() {
    QFETCH(QString, button);
    QFETCH(bool, rf_on);
    QFETCH(QStringList, shown);
    if (rf_on) {
        QVERIFY(open_rf_on());
    } else {
        click(w->CmdPortOpen);
        QVERIFY(ticked() && sent_at_least(1));
    }
    const QString device = QString::fromStdString(reader->path());
    for (QString& line : shown)
        if (line.contains(QLatin1String("%1"))) line = line.arg(device);
    // Arms the poller while the device is still there. The list is cleared afterwards, so that the
    // comparison covers just what appears after the loss.
    if (button.isEmpty()) click(w->CmdRead);
    w->List1->clear();
    reader->vanish();
    if (button.isEmpty()) {
        // Emits the timer's signal directly, so its handler runs before this call returns. Waiting
        // for the real tick would run the event loop, which would find the hang-up first and make
        // this a repeat of device_lost().
        QVERIFY(QMetaObject::invokeMethod(w->Timer1, "timeout")); // the tick, at once
    } else {
        click(button);
    }
    QCOMPARE(lines(), shown);
    QCOMPARE(states(), QStringLiteral("++----- -+"));
    QVERIFY(!w->PortStatus);
    QVERIFY(!w->MSComm1->PortOpen());
    // Long enough for the real timer and the port's own notice to be handled. Neither may report
    // the loss a second time.
    QTest::qWait(250); // no late tick or hang-up notice changes that
    QCOMPARE(lines(), shown);
    QCOMPARE(states(), QStringLiteral("++----- -+"));
}

void FrmMainTest::closing_the_window() {
    click(w->CmdPortOpen);
    QVERIFY(ticked() && sent_at_least(1));
    QVERIFY(w->close());
    QVERIFY(!w->MSComm1->PortOpen());
    QTest::qWait(250);
    QCOMPARE(sent(), QList<QByteArray>{follow_up}); // the close handler sends nothing

    // After "Close Port", closing the window does nothing more.
    open_window();
    // The reader and its record are the same as before, so the counts go on from the one follow-up
    // above: two after this open and three after "Close Port".
    click(w->CmdPortOpen);
    QVERIFY(ticked() && sent_at_least(2));
    click(w->CmdPortClose);
    QVERIFY(sent_at_least(3));
    QVERIFY(w->close());
    QTest::qWait(250);
    QCOMPARE(sent(), (QList<QByteArray>{follow_up, follow_up, follow_up}));
}

void FrmMainTest::mscomm_properties() {
    // Sets RF on in the model directly, so that the read frame is answered with a block although
    // no RF on frame was sent.
    reader->with_model([](sim::ReaderModel& m) { m.rf = true; });
    // A second control beside the window's. The window's port stays closed in this test, so the
    // two do not compete for the lock.
    demo::MSComm comm;
    const QByteArray frame("\x02\x04\x80\x05\x81\x03", 6);
    QVERIFY(!comm.setOutput(frame)); // closed
    QCOMPARE(comm.error(), QStringLiteral("the port is not open"));
    QVERIFY(comm.Input().isEmpty());

    comm.setCommPort(4);
    QVERIFY2(comm.setPortOpen(true), qPrintable(comm.error()));
    QVERIFY(comm.PortOpen());
    QVERIFY(comm.setOutput(frame));
    QVERIFY(sent_at_least(1));
    QVERIFY(QTest::qWaitFor([&] { return comm.InBufferCount() == 9; }, 2000));
    // The nine bytes are taken in two parts, four by the limit and then the rest. This shows that
    // a limited read leaves the remainder in the buffer and that 0 lifts the limit.
    comm.setInputLen(4);
    QCOMPARE(comm.Input().toHex().toUpper(), QByteArray("02070044"));
    comm.setInputLen(0);
    QCOMPARE(comm.Input().toHex().toUpper(), QByteArray("6905F5DA03"));
    QVERIFY(comm.Input().isEmpty());

    QVERIFY(comm.setOutput(frame));
    QVERIFY(QTest::qWaitFor([&] { return comm.InBufferCount() == 9; }, 2000));
    comm.setInBufferCount(0);
    QCOMPARE(comm.InBufferCount(), 0);
    QVERIFY(comm.Input().isEmpty());
    // Exactly 512 bytes with nothing waiting: the check refuses only what exceeds the limit, so
    // the full size must be accepted.
    QVERIFY(comm.setOutput(QByteArray(demo::MSComm::out_buffer_size, '\0')));
    // Closing first passes the queued bytes on and waits for the driver, but for a bounded number
    // of short sleeps. A reader that is slow to take them cannot hold up the close for good.
    QVERIFY(comm.setPortOpen(false));
    QVERIFY(!comm.PortOpen());
    QVERIFY(!comm.setOutput(frame));
}

// The line settings at open; and bytes that reached the driver after the event
// loop last ran are received all the same: the tick must show them.
void FrmMainTest::input_takes_what_the_driver_holds() {
    // A bare pty replaces the virtual reader so that the test itself decides when bytes arrive.
    // The slave stays open here, both to inspect the line and to keep the pty from hanging up.
    int master = -1, slave = -1;
    QVERIFY(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    setenv("KESTREL_COM2", ttyname(slave), 1);
    {
        demo::MSComm comm;
        comm.setCommPort(2);
        QVERIFY2(comm.setPortOpen(true), qPrintable(comm.error()));
        termios t{}; // the stored settings are in force: 9600 8N1
        // The settings belong to the terminal and not to a descriptor, so what comm set through
        // its own open can be read back through this one.
        QCOMPARE(tcgetattr(slave, &t), 0);
        QCOMPARE(cfgetospeed(&t), speed_t{B9600});
        QCOMPARE(cfgetispeed(&t), speed_t{B9600});
        // CS8 alone within this mask means eight data bits, no parity and one stop bit.
        QCOMPARE(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8});
        QCOMPARE(::write(master, "\x02\x0A\xFF\x00", 4), ssize_t{4});
        // poll() reports waiting bytes without taking them, so it proves that they have reached
        // the driver and leaves them there for comm.
        pollfd p{slave, POLLIN, 0};
        QCOMPARE(poll(&p, 1, 2000), 1); // in the driver now; no event loop has run
        // What came before a frame is taken with the next read; what answers
        // the frame, however fast, is not.
        QVERIFY(comm.setOutput(QByteArray("\x02\x04\xF7\x01\xF2\x03", 6)));
        QCOMPARE(::write(master, "\x02\x03\x00\x03\x03", 5), ssize_t{5});
        QCOMPARE(poll(&p, 1, 2000), 1);
        comm.setInputLen(0);
        // Input() reads the port's buffer alone. The five bytes of the answer are still in the
        // driver, since no event loop has run since, so neither this call nor the next may return
        // them.
        QCOMPARE(comm.Input().toHex().toUpper(), QByteArray("020AFF00"));
        QVERIFY(comm.Input().isEmpty());
    }
    ::close(slave);
    ::close(master);
}

// This variant creates a full widget application, so unlike the other two test programs it needs a
// display or a platform plugin that stands in for one.
QTEST_MAIN(FrmMainTest)
#include "frm_main_test.moc"
