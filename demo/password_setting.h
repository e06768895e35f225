// The demo's one setting: the default password that the login box shows when
// the window opens. Stored with QSettings (organisation "kestrel", application
// "KM2437T-4469", key DefaultPassword); on Linux the file is
// $XDG_CONFIG_HOME/kestrel/KM2437T-4469.conf (~/.config/... by default).
// The value is never printed or logged.
#pragma once

#include <QString>

class QSettings;

namespace demo {

inline constexpr char settings_organisation[] = "kestrel";
inline constexpr char settings_application[] = "KM2437T-4469";
inline constexpr char password_key[] = "DefaultPassword";
inline constexpr char factory_password[] = "7C2E9B41";

// What the box can hold by typing: 1 to 8 hex digits.
bool valid_password(const QString& text);

struct StoredPassword {
    QString value;        // the password to show
    bool ignored = false; // a stored value was there but not valid
};

// The stored default, or the factory value when none (or no valid one) is stored.
StoredPassword stored_password(const QSettings& settings);
void store_password(QSettings& settings, const QString& password);

} // namespace demo
