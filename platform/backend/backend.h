#pragma once

#include <QCoro/QCoroTask>

namespace kovra::platform {

// The hosted backend's SDK exists only in the other desktop build; here its
// initialisation is a stand-in with the same shape. No options and no keys
// are compiled in.
//
// Single flight: the first call starts the initialisation, later calls wait
// for the same one. Ready is set when it has completed.
QCoro::Task<void> initializeBackend();
bool isBackendReady();

}  // namespace kovra::platform
