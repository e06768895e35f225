#include "mscomm.h"

#include "port_map.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace demo {

namespace {
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Waits until the driver has sent what it holds, for a few frames' time at
// most, so that a stalled adapter cannot hang the window (tcdrain could).
void drain(int fd) {
    for (int waited_ms = 0; waited_ms < 250; ++waited_ms) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return;
        usleep(1000);
    }
}
} // namespace

MSComm::MSComm(QObject* parent) : QObject(parent) {
    // The stored settings, in force at every open. The modem lines (DTR, RTS)
    // are never touched: a pty has none and refuses the calls.
    port_.setBaudRate(baud_rate);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    port_.setReadBufferSize(in_buffer_size);
    connect(&port_, &QSerialPort::errorOccurred, this, &MSComm::on_error);
    connect(&port_, &QSerialPort::readyRead, this, &MSComm::on_ready_read);
}

MSComm::~MSComm() {
    if (port_.isOpen()) port_.close();
}

QString MSComm::deviceOf(int port) {
    char path[KESTREL_DEVICE_PATH_MAX];
    if (port < 1 || kestrel_port_device(static_cast<unsigned>(port), path, sizeof path) != 0)
        return {};
    return QString::fromLocal8Bit(path);
}

bool MSComm::setPortOpen(bool open) {
    if (!open) {
        if (!port_.isOpen()) return true;
        // Hand what is queued (the follow-up frame) to the driver and let it
        // leave the line before the port's settings are restored on close.
        port_.flush();
        drain(static_cast<int>(port_.handle()));
        port_.close();
        port_.clearError();
        lost_reason_.clear();
        return true;
    }
    if (port_.isOpen()) {
        error_ = QStringLiteral("the port is already open");
        return false;
    }
    device_ = deviceOf(comm_port_);
    if (device_.isEmpty()) {
        error_ = QStringLiteral("no device for this port number");
        return false;
    }
    port_.setPortName(device_);
    if (!port_.open(QIODevice::ReadWrite)) {
        error_ = port_.errorString();
        port_.clearError();
        return false;
    }
    // QSerialPort locks with a lock file and TIOCEXCL, which do not stop root
    // or the library; flock does, and it is what the library takes.
    if (flock(static_cast<int>(port_.handle()), LOCK_EX | LOCK_NB) != 0) {
        port_.close();
        port_.clearError();
        error_ = QStringLiteral("the port is in use by another program");
        return false;
    }
    port_.clearError();
    error_.clear();
    lost_reason_.clear();
    return true;
}

bool MSComm::PortOpen() const {
    return port_.isOpen();
}

void MSComm::discard(int count, QSerialPort::Direction direction) {
    if (count != 0 || !port_.isOpen()) return;
    port_.clear(direction);
    port_.clearError();
}

void MSComm::setOutBufferCount(int count) {
    discard(count, QSerialPort::Output);
}

int MSComm::OutBufferCount() const {
    return static_cast<int>(port_.bytesToWrite());
}

void MSComm::setInBufferCount(int count) {
    discard(count, QSerialPort::Input);
}

int MSComm::InBufferCount() const {
    return static_cast<int>(port_.bytesAvailable());
}

bool MSComm::setOutput(const QByteArray& bytes) {
    if (!port_.isOpen()) {
        // Lost during this very command (its discard found the hang-up first)?
        error_ = lost_reason_.isEmpty() ? QStringLiteral("the port is not open") : lost_reason_;
        return false;
    }
    // What has arrived so far belongs to the receive buffer before this frame
    // goes out: a reply to the frame itself can then never be taken with it,
    // however fast a virtual reader answers (a real line takes milliseconds).
    pull_arrived();
    if (!port_.isOpen()) {
        error_ = lost_reason_;
        return false;
    }
    if (port_.bytesToWrite() + bytes.size() > out_buffer_size) {
        error_ = QStringLiteral("the transmit buffer is full");
        return false;
    }
    if (port_.write(bytes) != bytes.size()) {
        error_ = port_.errorString();
        port_.clearError();
        return false;
    }
    // Into the driver now, as a serial control's transmit buffer would be:
    // QSerialPort would otherwise hold the bytes until the event loop runs,
    // and a discard (OutBufferCount 0) in between would drop them unsent.
    port_.flush();
    return true;
}

// QSerialPort moves bytes from the driver only when the event loop runs; take
// those that came since then too. A zero wait does not run the loop.
void MSComm::pull_arrived() {
    if (port_.isOpen()) port_.waitForReadyRead(0);
}

QByteArray MSComm::Input() {
    if (!port_.isOpen()) return {};
    return input_len_ > 0 ? port_.read(input_len_) : port_.readAll();
}

void MSComm::raise(int event) {
    comm_event_ = event;
    emit OnComm();
}

void MSComm::on_ready_read() {
    raise(comEvReceive);
}

void MSComm::on_error(QSerialPort::SerialPortError e) {
    // Errors of open() itself are read and cleared by setPortOpen.
    if (e == QSerialPort::NoError || !port_.isOpen()) return;
    QString reason = port_.errorString();
    switch (e) {
    case QSerialPort::ReadError:
    case QSerialPort::ResourceError: {
        // After a read of nothing errno is stale, so ask the line itself.
        const bool gone = hung_up(static_cast<int>(port_.handle()));
        // A read of nothing also follows a readiness that a synchronous read
        // has already used up: then the line is still there.
        if (e == QSerialPort::ReadError && !gone) {
            port_.clearError();
            return;
        }
        if (gone) reason = QStringLiteral("the device hung up (unplugged?)");
        // The device is gone: the port stays "open" until we close it.
        port_.close();
        port_.clearError();
        lost_reason_ = reason;
        raise(comEventDeviceLost);
        emit deviceLost(reason);
        return;
    }
    case QSerialPort::WriteError:
        port_.clearError();
        raise(comEventIoError);
        emit ioFailed(reason);
        return;
    default:
        // Timeouts and unsupported modem-line calls are not failures here.
        port_.clearError();
        return;
    }
}

} // namespace demo
