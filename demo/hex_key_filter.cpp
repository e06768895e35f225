#include "hex_key_filter.h"

#include <QKeyEvent>
#include <QLineEdit>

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

bool hex_box_text(const QString& text) {
    for (QChar c : text)
        if (!is_hex_digit(c.unicode())) return false;
    return true;
}

HexBoxValidator::HexBoxValidator(QLineEdit* box) : QValidator(box), box_(box) {
    if (!hex_box_text(box->text())) box->clear();
    last_ = box->text();
    // setText is not validated by the line edit: watch what it leaves.
    connect(box, &QLineEdit::textChanged, this, &HexBoxValidator::text_changed);
}

QValidator::State HexBoxValidator::validate(QString& input, int&) const {
    return hex_box_text(input) ? Acceptable : Invalid;
}

void HexBoxValidator::text_changed(const QString& text) {
    if (hex_box_text(text)) {
        last_ = text;
        return;
    }
    box_->setText(last_); // changes the text again, to one that passes
}

void make_hex_box(QLineEdit* box, HexKeyFilter* filter) {
    box->setMaxLength(static_cast<int>(box_length));
    box->installEventFilter(filter);
    box->setValidator(new HexBoxValidator(box));
}

} // namespace demo
