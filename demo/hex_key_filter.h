// The key filter of the password and data boxes: only the characters 0-9, A-F
// and a-f are typed. Every other character is discarded, Backspace and Enter
// included; keys that type no character (Delete, cursor keys) keep working.
#pragma once

#include <QObject>

class QKeyEvent;

namespace demo {

// The rule on a typed character code: false means discard.
constexpr bool hex_key_passes(unsigned code) {
    return (code >= 48 && code <= 57) || (code >= 65 && code <= 70) || (code >= 97 && code <= 102);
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

} // namespace demo
