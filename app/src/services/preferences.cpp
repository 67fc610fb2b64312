#include "services/preferences.h"

#include <memory>

#include "platform/preferences/json_preferences_store.h"
#include "services/logging.h"

namespace kovra {

namespace {

struct SharedPreferences {
    std::unique_ptr<PreferencesStore> opened;
    PreferencesStore* overridden = nullptr;
};

SharedPreferences& shared() {
    static SharedPreferences s;
    return s;
}

}  // namespace

PreferencesStore& preferences() {
    SharedPreferences& s = shared();
    if (s.overridden) {
        return *s.overridden;
    }
    if (!s.opened) {
        s.opened = JsonPreferencesStore::open(JsonPreferencesStore::defaultPath(),
                                              [](const QString& note) { xPrint(note); });
    }
    return *s.opened;
}

void setPreferencesForTest(PreferencesStore* store) {
    SharedPreferences& s = shared();
    s.overridden = store;
    s.opened.reset();
}

}  // namespace kovra
