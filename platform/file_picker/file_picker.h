#pragma once

#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

#include "utilities/errors.h"

namespace kovra::platform {

// The picker was asked while its dialog is open already; its message is
// the code "already_active".
class PickerAlreadyActive : public KovraException {
public:
    explicit PickerAlreadyActive(QString message) : KovraException(std::move(message)) {}
};

// The extensions the photo picker offers.
const QStringList& photoExtensions();
// Its name filter: each extension in lower and upper case, since not every
// dialog compares names without regard to case.
QString photoNameFilter();

// The system's open-file dialog.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // Several existing files; with `photos` only the photo and video types.
    // None when closed without files. Throws PickerAlreadyActive while a
    // dialog of this picker is open.
    virtual QCoro::Task<std::optional<QStringList>> pick(bool photos) = 0;

    // The desktop's, over the window active when it opens.
    static FilePicker& system();
};

// QFileDialog, opened without a nested event loop: the program goes on while
// it is open, and its answer comes through the dialog's signals.
class QtFilePicker final : public FilePicker {
public:
    // `parent`: the window the dialog belongs to; null makes it its own.
    explicit QtFilePicker(std::function<QWidget*()> parent);
    QCoro::Task<std::optional<QStringList>> pick(bool photos) override;
    bool isOpen() const;

private:
    std::function<QWidget*()> _parent;
    QPointer<QFileDialog> _dialog;
};

}  // namespace kovra::platform
