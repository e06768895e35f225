// FrmMain: the demo's one window. Controls keep the names of their kind and
// number and are public, so that tests can click them and read them back.
#pragma once

#include "binary_frame.h"
#include "kestrel_binding.h"

#include <QWidget>
#include <cstdint>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace demo {

class HexKeyFilter;
class MSComm;

class FrmMain : public QWidget {
    Q_OBJECT
  public:
    explicit FrmMain(const QString& default_password,
                     QStringList library_candidates = KestrelBinding::default_candidates(),
                     QWidget* parent = nullptr);
    ~FrmMain() override;

    // Window state read by the response poller.
    int16_t CMD_CNT = 0;
    bool PortStatus = false;

    QGroupBox *Frame1, *Frame2, *Frame3, *Frame4, *Frame5, *Frame6, *Frame7;
    QLabel *Label1, *Label2;
    QComboBox *Combo1, *Combo2, *Combo3;
    QLineEdit *Text1, *Text2;
    QListWidget* List1;
    QPushButton *CmdPortOpen, *CmdPortClose, *CmdPowerOn, *CmdPowerOff, *CmdRead, *CmdLogin,
        *CmdWrite, *CmdClear;
    QTimer* Timer1;
    MSComm* MSComm1;

    static constexpr int poll_interval_ms = 100;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void build_controls(const QString& default_password);
    void Form_Load();
    void Form_Unload();

    void CmdPortOpen_Click();
    void CmdPortClose_Click();
    void CmdPowerOn_Click();
    void CmdPowerOff_Click();
    void CmdRead_Click();
    void CmdLogin_Click();
    void CmdWrite_Click();
    void CmdClear_Click();
    void MSComm1_OnComm();
    void Timer1_Timer();
    void on_device_lost(const QString& reason);

    // Queues one frame; on failure returns the line that says so.
    QString send(const Frame& frame);
    // A command the tick answers: CMD_CNT set, both buffers discarded, the
    // frame queued and the tick armed; false (and the reason shown) when the
    // frame could not be queued.
    bool start_command(int16_t count, const Frame& frame);
    void show_line(const QString& line); // clears the list, then adds the line
    bool bind_library();                 // shows why when it cannot
    QString port_name() const;           // "COM4 (/dev/ttyS3)"
    void enter_closed_state();

    KestrelBinding kestrel_;
    HexKeyFilter* hex_filter_;
    bool centred_ = false;
};

} // namespace demo
