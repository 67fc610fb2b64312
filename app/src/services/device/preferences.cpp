#include "services/device/preferences.h"

#include <memory>

#include "preferences/json_preferences_store.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

struct SharedPreferences {
    std::unique_ptr<platform::PreferencesStore> opened;
    platform::PreferencesStore* overridden = nullptr;
};

SharedPreferences& shared() {
    static SharedPreferences s;
    return s;
}

}  // namespace

platform::PreferencesStore& preferences() {
    SharedPreferences& s = shared();
    if (s.overridden) {
        return *s.overridden;
    }
    if (!s.opened) {
        s.opened = platform::JsonPreferencesStore::open(platform::JsonPreferencesStore::defaultPath(),
                                                        [](const QString& note) { xPrint(note); });
    }
    return *s.opened;
}

void setPreferencesForTest(platform::PreferencesStore* store) {
    SharedPreferences& s = shared();
    s.overridden = store;
    s.opened.reset();
}

}  // namespace kovra
