// The password and data boxes hold only the characters 0-9, A-F and a-f.
// Typed keys go through the key filter: every other character is discarded,
// Backspace and Enter included; keys that type no character (Delete, cursor
// keys) keep working. Text that arrives another way (Shift+Insert, the context
// menu, a drop, setText) is taken only when all of it is hex digits; otherwise
// the box keeps what it held. As for typing, a box never grows beyond eight
// characters: what does not fit is cut off before that test.
#pragma once

#include "hex_text.h"

#include <QObject>
#include <QString>
#include <QValidator>

class QKeyEvent;
class QLineEdit;

namespace demo {

// The rule on a typed character code: false means discard.
constexpr bool hex_key_passes(unsigned code) {
    return is_hex_digit(code);
}

// Whether a key press types a character that the rule discards.
bool hex_key_discards(const QKeyEvent& e);

class HexKeyFilter : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Whether a box may hold this text: hex digits only (empty included).
bool hex_box_text(const QString& text);

// Refuses an edit that would leave anything but hex digits in the box: the
// box's own edits (paste, drop, input method) are undone by the line edit,
// and a setText from code is put back to the last text the box held.
class HexBoxValidator : public QValidator {
    Q_OBJECT
  public:
    explicit HexBoxValidator(QLineEdit* box);
    State validate(QString& input, int& pos) const override;

  private:
    void text_changed(const QString& text);

    QLineEdit* box_;
    QString last_; // what the box held last
};

// Makes a line edit a hex box: at most eight characters, typed keys through
// the filter, every other way in through the validator.
void make_hex_box(QLineEdit* box, HexKeyFilter* filter);

} // namespace demo
