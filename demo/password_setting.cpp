#include "password_setting.h"

#include "hex_text.h"

#include <QSettings>

namespace demo {

bool valid_password(const QString& text) {
    const QByteArray utf8 = text.toUtf8(); // anything beyond ASCII is no hex digit
    return parse_password(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())))
        .has_value();
}

StoredPassword stored_password(const QSettings& settings) {
    if (!settings.contains(password_key)) return {QString::fromLatin1(factory_password), false};
    // A value that is no text (a list, say) reads as empty, and is refused.
    const QString value = settings.value(password_key).toString();
    if (!valid_password(value)) return {QString::fromLatin1(factory_password), true};
    return {value, false};
}

void store_password(QSettings& settings, const QString& password) {
    settings.setValue(password_key, password);
    settings.sync();
}

} // namespace demo
