// MSComm1: the serial communications control the window drives, over QSerialPort.
// It offers the properties and the event the window uses, with the window's
// stored settings (9600 8N1, no flow control, raw bytes). Failures are never
// thrown: the setters report false and error() says why, and losing the device
// while open closes the port and raises deviceLost.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

namespace demo {

class MSComm : public QObject {
    Q_OBJECT
  public:
    // CommEvent codes. The demo ignores them; they name what OnComm reports.
    enum Event : int {
        comEvNone = 0,
        comEvReceive = 2,
        comEventDeviceLost = 1100,
        comEventIoError = 1101,
    };

    static constexpr qint32 baud_rate = 9600;
    static constexpr qint64 in_buffer_size = 1024;
    static constexpr qint64 out_buffer_size = 512;

    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    void setCommPort(int port) { comm_port_ = port; }
    int CommPort() const { return comm_port_; }

    // The device CommPort k opens ($KESTREL_COMk, else /dev/ttyS(k-1)); empty
    // when k has no device.
    static QString deviceOf(int port);
    QString device() const { return device_; } // of the last open attempt

    // true opens CommPort with the stored settings and takes the port for
    // ourselves (flock, as the library does); false writes out what is queued
    // and closes. Returns false when the port could not be opened.
    bool setPortOpen(bool open);
    bool PortOpen() const;

    // Only 0 is meaningful: it discards what waits to be sent or to be read.
    void setOutBufferCount(int count);
    int OutBufferCount() const;
    void setInBufferCount(int count);
    int InBufferCount() const;

    // Queues every byte of one frame and returns at once; false when the port
    // cannot take it (not open, or the transmit buffer would overflow).
    bool setOutput(const QByteArray& bytes);

    // 0: the next Input takes everything received; n: at most n bytes.
    void setInputLen(int len) { input_len_ = len; }
    int InputLen() const { return input_len_; }
    // Takes the received bytes out of the receive buffer, those the driver
    // holds included; empty when nothing came.
    QByteArray Input();

    int CommEvent() const { return comm_event_; }
    QString error() const { return error_; } // why the last failing call failed

  signals:
    void OnComm();
    // The device went away while open; the port has been closed already.
    void deviceLost(const QString& reason);
    // A transfer failed after the call that queued it had returned.
    void ioFailed(const QString& reason);

  private:
    void discard(int count, QSerialPort::Direction direction); // the BufferCount setters
    void pull_arrived();
    void on_error(QSerialPort::SerialPortError e);
    void on_ready_read();
    void raise(int event);

    QSerialPort port_;
    int comm_port_ = 1;
    int input_len_ = 0;
    int comm_event_ = comEvNone;
    QString device_;
    QString error_;
    QString lost_reason_; // why the device was lost, until the next open
};

} // namespace demo
