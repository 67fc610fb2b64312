#pragma once

#include "preferences/preferences_store.h"

namespace kovra {

// The one preferences store of the process, opened on first use and shared by
// every service that keeps preferences.
platform::PreferencesStore& preferences();

// Test seam: later preferences() calls return `store`; null drops the override
// (the file store is opened again on the next call).
void setPreferencesForTest(platform::PreferencesStore* store);

}  // namespace kovra
