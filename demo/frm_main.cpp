/*
 * Runs the demo window: button clicks become reader frames, and a timer tick picks up the reply
 * 100 ms later. A command click sets CMD_CNT, empties the port's buffers, queues its frame and
 * arms Timer1; the tick sends the follow-up frame, stops the timer, reads what has arrived and
 * lets CMD_CNT decide how it is shown. The enabled state of the controls enforces the order: open
 * the port, power on, then read, log in or write. PortStatus tells the closing window whether a
 * port has to be closed.
 */
#include "frm_main.h"

#include "hex_key_filter.h"
#include "mscomm.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace demo {

namespace {

// The layout is kept in twips; 15 twips make one pixel at 96 dpi.
constexpr int px(int twips) {
    // Integer division drops the remainder; the window's 8070 by 5910 twips become 538 by 394
    // pixels.
    return twips / 15;
}

template <class W>
W* make(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(px(left), px(top), px(width), px(height));
    return w;
}

QGroupBox* group(QWidget* parent, const char* name, const char* caption, int left, int top,
                 int width, int height) {
    auto* g = make<QGroupBox>(parent, name, left, top, width, height);
    g->setTitle(QString::fromLatin1(caption));
    return g;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, int left, int top,
                    int width, int height) {
    auto* b = make<QPushButton>(parent, name, left, top, width, height);
    b->setText(QString::fromLatin1(caption));
    b->setAutoDefault(false);
    return b;
}

QComboBox* drop_down(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* c = make<QComboBox>(parent, name, left, top, width, height);
    c->setEditable(false); // selection only
    return c;
}

void fill(QComboBox* c, const QStringList& items, const QString& selected) {
    c->clear();
    c->addItems(items);
    c->setCurrentIndex(c->findText(selected));
}

// The single values come first, then from..to with both ends included: numbers({0, 1}, 4, 15)
// gives 0, 1 and 4 to 15, fourteen entries. With from above to, only the single values remain.
QStringList numbers(std::initializer_list<int> firsts, int from, int to) {
    QStringList list;
    for (int n : firsts)
        list << QString::number(n);
    for (int n = from; n <= to; ++n)
        list << QString::number(n);
    return list;
}

// The layout's label sizes were made for a smaller dialog font; a caption that
// would be cut gets a narrower, then smaller, font until it fits its box.
void fit_caption(QLabel* label) {
    QFont f = label->font();
    if (QFontMetrics(f).horizontalAdvance(label->text()) <= label->width()) return;
    f.setStretch(QFont::Condensed);
    // pixelSize() is -1 for a font set in points; QFontInfo then supplies the size actually in
    // use.
    const int start = f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize();
    // The first pass tries the condensed font at its full size. The search ends at 8 pixels, and
    // that size is kept even if the caption is still too wide.
    for (int size = start; size > 7; --size) {
        f.setPixelSize(size);
        if (QFontMetrics(f).horizontalAdvance(label->text()) <= label->width()) break;
    }
    label->setFont(f);
}

QByteArray bytes_of(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

} // namespace

// The filter is created in the initialiser list because build_controls hands it to both hex boxes,
// and Form_Load comes last because it fills the combo boxes that build_controls creates. The
// candidate list is only stored here; loading waits for the first login or write.
FrmMain::FrmMain(const QString& default_password, QStringList library_candidates, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      kestrel_(std::move(library_candidates)), hex_filter_(new HexKeyFilter(this)) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("KM2437T-4469 DEMO"));
    setFixedSize(px(8070), px(5910));
    build_controls(default_password);
    Form_Load();
}

FrmMain::~FrmMain() = default;

void FrmMain::build_controls(const QString& default_password) {
    Frame1 = group(this, "Frame1", "Comm Port Setting:", 120, 120, 4455, 1575);
    Label2 = make<QLabel>(Frame1, "Label2", 480, 480, 255, 255);
    Label2->setText(QStringLiteral("com"));
    fit_caption(Label2);
    Combo1 = drop_down(Frame1, "Combo1", 840, 480, 975, 300);
    Combo1->setEnabled(false); // until the first "Close Port" the port is COM4
    CmdPortOpen = button(Frame1, "CmdPortOpen", "Open Port", 2520, 360, 1575, 375);
    CmdPortClose = button(Frame1, "CmdPortClose", "Close Port", 2520, 960, 1575, 375);
    CmdPortClose->setEnabled(false);

    Frame2 = group(this, "Frame2", "RF Setting:", 4800, 120, 3135, 1575);
    CmdPowerOn = button(Frame2, "CmdPowerOn", "PowerOn", 600, 360, 2055, 375);
    CmdPowerOff = button(Frame2, "CmdPowerOff", "PowerOff", 600, 960, 2055, 375);
    CmdPowerOn->setEnabled(false);
    CmdPowerOff->setEnabled(false);

    Frame3 = group(this, "Frame3", "", 120, 1800, 4455, 3975);
    Frame4 = group(Frame3, "Frame4", "Data Read:", 120, 240, 4215, 975);
    // Created before Combo2 so that it lies under it.
    Label1 = make<QLabel>(Frame4, "Label1", 120, 360, 735, 255);
    Label1->setText(QStringLiteral("Block:"));
    Combo2 = drop_down(Frame4, "Combo2", 120, 360, 1455, 300);
    CmdRead = button(Frame4, "CmdRead", "Data Read", 1920, 360, 2055, 375);

    Frame5 = group(Frame3, "Frame5", "Login:", 120, 1320, 4215, 975);
    Text1 = make<QLineEdit>(Frame5, "Text1", 120, 360, 1455, 375);
    make_hex_box(Text1, hex_filter_);
    Text1->setEchoMode(QLineEdit::Password);
    // Set after make_hex_box so that the text meets its rules: it is cut to eight characters, and
    // if it holds anything but hex digits the validator puts the box back to empty.
    Text1->setText(default_password);
    CmdLogin = button(Frame5, "CmdLogin", "Login", 1920, 360, 2055, 375);

    Frame6 = group(Frame3, "Frame6", "Data Write:", 120, 2400, 4215, 1455);
    Combo3 = drop_down(Frame6, "Combo3", 120, 360, 1455, 300);
    Text2 = make<QLineEdit>(Frame6, "Text2", 1920, 360, 2055, 375);
    make_hex_box(Text2, hex_filter_);
    Text2->setText(QStringLiteral("11111111"));
    CmdWrite = button(Frame6, "CmdWrite", "Data Write", 1920, 960, 2055, 375);

    Frame7 = group(this, "Frame7", "Display:", 4800, 1800, 3135, 3975);
    List1 = make<QListWidget>(Frame7, "List1", 120, 240, 2895, 3120);
    List1->setSortingEnabled(false);
    CmdClear = button(Frame7, "CmdClear", "Reflash", 120, 3480, 2895, 375);

    // Keyboard order of the controls that take the focus (group boxes and
    // labels do not): Combo1 1, CmdPortOpen 2, CmdPortClose 3, CmdPowerOff 5,
    // CmdPowerOn 7, CmdRead 9, Combo2 10, CmdClear 15, List1 16, Text1 17,
    // CmdLogin 18, Combo3 19, Text2 20, CmdWrite 21.
    const QWidget* order[] = {Combo1,   CmdPortOpen, CmdPortClose, CmdPowerOff, CmdPowerOn,
                              CmdRead,  Combo2,      CmdClear,     List1,       Text1,
                              CmdLogin, Combo3,      Text2,        CmdWrite};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(poll_interval_ms);
    // A coarse timer may fire up to 5% early, before a reply that the reader
    // gives within the 100 ms has arrived.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setSingleShot(false); // after "Close Port" it keeps ticking, doing nothing

    MSComm1 = new MSComm(this);
    MSComm1->setObjectName(QStringLiteral("MSComm1"));

    connect(CmdPortOpen, &QPushButton::clicked, this, &FrmMain::CmdPortOpen_Click);
    connect(CmdPortClose, &QPushButton::clicked, this, &FrmMain::CmdPortClose_Click);
    connect(CmdPowerOn, &QPushButton::clicked, this, &FrmMain::CmdPowerOn_Click);
    connect(CmdPowerOff, &QPushButton::clicked, this, &FrmMain::CmdPowerOff_Click);
    connect(CmdRead, &QPushButton::clicked, this, &FrmMain::CmdRead_Click);
    connect(CmdLogin, &QPushButton::clicked, this, &FrmMain::CmdLogin_Click);
    connect(CmdWrite, &QPushButton::clicked, this, &FrmMain::CmdWrite_Click);
    connect(CmdClear, &QPushButton::clicked, this, &FrmMain::CmdClear_Click);
    connect(Timer1, &QTimer::timeout, this, &FrmMain::Timer1_Timer);
    connect(MSComm1, &MSComm::OnComm, this, &FrmMain::MSComm1_OnComm);
    connect(MSComm1, &MSComm::deviceLost, this, &FrmMain::on_device_lost);
    connect(MSComm1, &MSComm::ioFailed, this, [this](const QString& reason) {
        List1->addItem(QStringLiteral("Cannot send to %1: %2").arg(port_name(), reason));
    });
}

// Starts with no port open; disabling the two frames also disables everything inside them. The
// write list offers block 2 and 5 to 15, the read list 0, 1 and 4 to 15.
void FrmMain::Form_Load() {
    PortStatus = false;
    Frame2->setEnabled(false);
    Frame3->setEnabled(false);
    fill(Combo1, numbers({}, 1, 8), QStringLiteral("4"));
    fill(Combo2, numbers({0, 1}, 4, 15), QStringLiteral("5"));
    fill(Combo3, numbers({2}, 5, 15), QStringLiteral("5"));
}

void FrmMain::Form_Unload() {
    // PortStatus is already false after Close Port or a lost device, so the port is not closed a
    // second time.
    if (PortStatus) MSComm1->setPortOpen(false);
}

void FrmMain::closeEvent(QCloseEvent* event) {
    Form_Unload();
    event->accept();
}

void FrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing centres the window; later ones leave it where the user moved it.
    if (centred_) return;
    centred_ = true;
    if (const QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}

QString FrmMain::port_name() const {
    const QString device = MSComm1->device();
    const QString com = QStringLiteral("COM%1").arg(MSComm1->CommPort());
    return device.isEmpty() ? com : QStringLiteral("%1 (%2)").arg(com, device);
}

void FrmMain::show_line(const QString& line) {
    List1->clear();
    List1->addItem(line);
}

QString FrmMain::send(const Frame& frame) {
    if (MSComm1->setOutput(bytes_of(frame))) return {};
    return QStringLiteral("Cannot send to %1: %2").arg(port_name(), MSComm1->error());
}

// Called before a frame that needs converted text is built, so a missing library stops the command
// with CMD_CNT, buffers and timer untouched.
bool FrmMain::bind_library() {
    if (kestrel_.bind()) return true;
    show_line(
        QStringLiteral("Cannot use AscToHex of kestrel: %1; nothing sent").arg(kestrel_.error()));
    return false;
}

void FrmMain::enter_closed_state() {
    Combo1->setEnabled(true);
    CmdPortClose->setEnabled(false);
    CmdPortOpen->setEnabled(true);
    CmdPowerOn->setEnabled(false);
    CmdPowerOff->setEnabled(false);
    Frame2->setEnabled(false);
    Frame3->setEnabled(false);
}

void FrmMain::CmdPortOpen_Click() {
    // isEnabledTo gives the box's own state, whatever Frame1's is. A failed first attempt
    // therefore leaves it disabled, a failed one after Close Port enabled.
    const bool selector_was_enabled = Combo1->isEnabledTo(Frame1);
    Combo1->setEnabled(false);
    MSComm1->setCommPort(Combo1->currentText().toInt());
    // 1 makes the next tick keep its reply off the list, so the success message stays.
    CMD_CNT = 1;
    if (!MSComm1->setPortOpen(true)) {
        // Stay where we were: nothing opened, nothing armed.
        Combo1->setEnabled(selector_was_enabled);
        show_line(QStringLiteral("Cannot open %1: %2").arg(port_name(), MSComm1->error()));
        return;
    }
    PortStatus = true;
    show_line(QStringLiteral("Port Open Success!"));
    Frame2->setEnabled(true);
    CmdPortOpen->setEnabled(false);
    CmdPortClose->setEnabled(true);
    CmdPowerOn->setEnabled(true);
    CmdPowerOff->setEnabled(false);
    Timer1->start(); // its first tick sends the follow-up frame and shows nothing
}

// Sends a last follow-up frame while the port is still open, so send must come before
// setPortOpen(false). PortStatus and the controls are already in the closed state when that call
// waits.
void FrmMain::CmdPortClose_Click() {
    Combo1->setEnabled(true);
    CMD_CNT = 2;
    MSComm1->setOutBufferCount(0);
    const QString failure = send(follow_up_frame());
    PortStatus = false;
    show_line(QStringLiteral("Port Close Success!"));
    if (!failure.isEmpty()) List1->addItem(failure);
    enter_closed_state();
    MSComm1->setPortOpen(false); // waits until the follow-up frame has left
    Timer1->start();
}

// Common path of the commands other than open and close. Old input is thrown away so that the tick
// shows only bytes that arrived after this point. start() restarts a running timer, so a second
// click within 100 ms gets a full interval of its own and the first click gets no tick.
bool FrmMain::start_command(int16_t count, const Frame& frame) {
    CMD_CNT = count;
    MSComm1->setOutBufferCount(0);
    MSComm1->setInBufferCount(0);
    if (const QString failure = send(frame); !failure.isEmpty()) {
        show_line(failure);
        return false;
    }
    Timer1->start();
    return true;
}

// The controls change as soon as the frame is queued; the reader's answer is displayed by the tick
// but not checked. If queuing fails they stay as they were.
void FrmMain::CmdPowerOn_Click() {
    if (!start_command(3, rf_frame(true))) return;
    Frame3->setEnabled(true);
    CmdPowerOn->setEnabled(false);
    CmdPowerOff->setEnabled(true);
}

void FrmMain::CmdPowerOff_Click() {
    if (!start_command(4, rf_frame(false))) return;
    Frame3->setEnabled(false);
    CmdPowerOn->setEnabled(true);
    CmdPowerOff->setEnabled(false);
}

void FrmMain::CmdRead_Click() {
    const auto block = static_cast<uint8_t>(Combo2->currentText().toInt());
    // Block 5 goes out as 02 04 80 05 81 03.
    start_command(5, read_block_frame(block));
}

void FrmMain::CmdLogin_Click() {
    // The library must be bound first: without it convert would yield four zero bytes, and those
    // would be sent as the password.
    if (!bind_library()) return;
    start_command(6, login_frame(kestrel_.convert(Text1->text())));
}

void FrmMain::CmdWrite_Click() {
    if (!bind_library()) return;
    const Quad block_data = kestrel_.convert(Text2->text());
    const auto block = static_cast<uint8_t>(Combo3->currentText().toInt());
    // Block 5 with the bytes 11 11 11 11 goes out as 02 08 81 05 11 11 11 11 8C 03; the four equal
    // bytes cancel out in BCC.
    start_command(7, write_block_frame(block, block_data));
}

void FrmMain::CmdClear_Click() {
    List1->clear();
}

void FrmMain::MSComm1_OnComm() {
    (void)MSComm1->CommEvent(); // every event is ignored
}

// With an open port the timer stops itself here, so each command gets one tick and the next has to
// arm it again. The follow-up frame goes out before the reply is read, and a failure to send it is
// held back until the reply is on the list, because clear() would wipe it.
void FrmMain::Timer1_Timer() {
    if (!MSComm1->PortOpen()) return; // stays armed
    MSComm1->setOutBufferCount(0);
    const QString failure = send(follow_up_frame());
    Timer1->stop();
    MSComm1->setInputLen(0);
    const QByteArray reply = MSComm1->Input();
    // The device went away during this tick: on_device_lost has said so, and
    // an empty reply line must not take the place of that.
    if (!MSComm1->PortOpen()) return;
    // Two upper case digits per byte with nothing between them: the bytes 02 04 FE become 0204FE.
    // No reply gives an empty line.
    const QString hex = QString::fromLatin1(reply.toHex().toUpper());
    if (CMD_CNT == 1) {
        if (!failure.isEmpty()) List1->addItem(failure);
        return;
    }
    List1->clear();
    if (CMD_CNT == 5) List1->addItem(QStringLiteral("Block%1:").arg(Combo2->currentText()));
    if (CMD_CNT == 7) List1->addItem(QStringLiteral("Block%1:").arg(Combo3->currentText()));
    List1->addItem(hex);
    if (!failure.isEmpty()) List1->addItem(failure);
}

// Leaves Timer1 alone, since a tick that finds the port closed returns at once. The line is added
// without clearing, so what was shown before stays readable above it.
void FrmMain::on_device_lost(const QString& reason) {
    PortStatus = false;
    List1->addItem(QStringLiteral("%1 was lost: %2; port closed").arg(port_name(), reason));
    enter_closed_state();
}

} // namespace demo
