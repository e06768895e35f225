#include "hex_key_filter.h"

#include <QKeyEvent>

namespace demo {

bool hex_key_discards(const QKeyEvent& e) {
    switch (e.key()) {
    case Qt::Key_Tab: // moves the focus; it types nothing into the box
    case Qt::Key_Backtab:
    case Qt::Key_Delete: // some platforms give it the text DEL (127)
        return false;
    default:
        break;
    }
    const QString text = e.text();
    if (text.isEmpty()) return false; // cursor keys, Home, End, function keys
    return !hex_key_passes(text.at(0).unicode());
}

bool HexKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && hex_key_discards(*static_cast<QKeyEvent*>(event)))
        return true;
    return QObject::eventFilter(watched, event);
}

} // namespace demo
