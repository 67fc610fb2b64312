#include "view_ports/view_context.h"

#include "view_ports/dialog_host.h"

namespace kovra {

namespace {

ViewContext*& currentContext() {
    static ViewContext* context = nullptr;
    return context;
}

}  // namespace

ViewContext* ViewContext::current() {
    return currentContext();
}

ViewContext::ViewContext(QObject* parent) : QObject(parent) {
    currentContext() = this;
}

ViewContext::~ViewContext() {
    if (currentContext() == this) {
        currentContext() = nullptr;
    }
}

bool ViewContext::hasOverlay() const {
    DialogHost* host = dialogs();
    return host && host->available();
}

}  // namespace kovra
