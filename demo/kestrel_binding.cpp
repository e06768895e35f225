/*
 * Finds and loads the library on demand, then converts box text through the function it exports.
 * bind() goes through the candidates in order and stops at the first that loads and has AscToHex;
 * only then are the pointer and the library stored and the error cleared. convert passes that
 * pointer to box_bytes, so bind() has to come before it.
 */
#include "kestrel_binding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef KESTREL_LIBDIR_FROM_BINDIR
#define KESTREL_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace demo {

namespace {
const char* const soname = "libkestrel.so.1";
}

QStringList KestrelBinding::default_candidates() {
    const QString app = QCoreApplication::applicationDirPath();
    QStringList list{app + '/' + soname};
    for (const char* rel : {KESTREL_LIBDIR_FROM_BINDIR, "../lib"}) {
        const QString path = QDir::cleanPath(app + '/' + QLatin1String(rel) + '/' + soname);
        // With the fallback "../lib" both rounds give the same path, which is then listed once.
        if (!list.contains(path)) list << path;
    }
    list << QStringLiteral("kestrel");
    return list;
}

KestrelBinding::KestrelBinding(QStringList candidates) : candidates_(std::move(candidates)) {}

QString KestrelBinding::loaded_from() const {
    return library_ ? library_->fileName() : QString();
}

bool KestrelBinding::bind() {
    if (bound()) return true;
    QStringList tried;
    QString last_failure;
    for (const QString& entry : candidates_) {
        auto lib = std::make_unique<QLibrary>();
        if (entry.contains('/')) {
            tried << QFileInfo(entry).absolutePath();
            // QLibrary would also guess other names around a missing file.
            if (!QFileInfo::exists(entry)) continue;
            lib->setFileName(entry);
        } else {
            tried << QStringLiteral("the system library path");
            // Version 1 makes Qt look for the name that soname spells out, libkestrel.so.1 on
            // Linux.
            lib->setFileNameAndVersion(entry, 1);
        }
        if (!lib->load()) {
            // A bare name that is simply absent is not worth reporting.
            if (entry.contains('/')) last_failure = lib->errorString();
            continue;
        }
        // errorString() after a failed resolve says only "Unknown error".
        auto fn = reinterpret_cast<AscToHexFn>(lib->resolve("AscToHex"));
        if (fn == nullptr) {
            last_failure = QStringLiteral("%1 has no AscToHex").arg(lib->fileName());
            lib->unload(); // a QLibrary going out of scope would leave it mapped
            continue;
        }
        asc_to_hex_ = fn;
        library_ = std::move(lib);
        error_.clear();
        return true;
    }
    // A library that was found but could not be used is the better clue, so its message wins over
    // "not found"; of several, the last is kept.
    error_ = last_failure.isEmpty()
                 ? QStringLiteral("%1 not found (looked in %2)").arg(soname, tried.join(", "))
                 : last_failure;
    return false;
}

Quad KestrelBinding::convert(const QString& box_text) const {
    // latin has to outlive the view passed on below.
    const QByteArray latin = box_text.toLatin1();
    return box_bytes(std::string_view(latin.constData(), static_cast<size_t>(latin.size())),
                     asc_to_hex_);
}

} // namespace demo
