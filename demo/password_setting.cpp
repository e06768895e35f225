#include "password_setting.h"

#include "hex_key_filter.h"

#include <QSettings>

namespace demo {

bool valid_password(const QString& text) {
    if (text.isEmpty() || text.size() > 8) return false;
    for (QChar c : text)
        if (!hex_key_passes(c.unicode())) return false;
    return true;
}

StoredPassword stored_password(const QSettings& settings) {
    if (!settings.contains(password_key)) return {QString::fromLatin1(factory_password), false};
    const QString value = settings.value(password_key).toString();
    if (!valid_password(value)) return {QString::fromLatin1(factory_password), true};
    return {value, false};
}

void store_password(QSettings& settings, const QString& password) {
    settings.setValue(password_key, password);
    settings.sync();
}

} // namespace demo
