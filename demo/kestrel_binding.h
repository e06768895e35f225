// AscToHex of libkestrel, bound by name at run time: the demo does not link the
// library, so that it starts (and can show why) when the library is missing.
#pragma once

#include "binary_frame.h"

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <memory>

namespace demo {

class KestrelBinding {
  public:
    // Where the library is looked for, in order: next to the program, the
    // install's library dir relative to it, then the system's library path
    // (the bare name, with the dynamic loader's own rules; never the current
    // directory). An entry with a '/' is one file; a bare entry is a library name.
    static QStringList default_candidates();

    explicit KestrelBinding(QStringList candidates = default_candidates());

    // Binds AscToHex on first use; false (and error()) when that fails.
    // A failed attempt is repeated at the next call.
    bool bind();
    bool bound() const { return asc_to_hex_ != nullptr; }
    QString error() const { return error_; }
    QString loaded_from() const; // the file that was loaded, once bound

    // The box text as four bytes: eight characters (space-filled), a
    // zero-filled buffer, AscToHex with count 4. Its result is not examined:
    // the bytes from the first bad pair on stay 0x00. Call bind() first.
    Quad convert(const QString& box_text) const;

  private:
    QStringList candidates_;
    std::unique_ptr<QLibrary> library_;
    AscToHexFn asc_to_hex_ = nullptr;
    QString error_;
};

} // namespace demo
