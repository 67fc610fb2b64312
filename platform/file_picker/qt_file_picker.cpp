#include <QApplication>

#include "file_picker/file_picker.h"
#include "utilities/async.h"

namespace kovra::platform {

const QStringList& photoExtensions() {
    static const QStringList extensions{
        QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),  QStringLiteral("gif"),
        QStringLiteral("webp"), QStringLiteral("heic"), QStringLiteral("heif"), QStringLiteral("mp4"),
        QStringLiteral("mov"),  QStringLiteral("m4v"),  QStringLiteral("avi"),  QStringLiteral("mkv"),
    };
    return extensions;
}

QString photoNameFilter() {
    QStringList patterns;
    for (const QString& extension : photoExtensions()) {
        patterns.append(QStringLiteral("*.") + extension);
    }
    for (const QString& extension : photoExtensions()) {
        patterns.append(QStringLiteral("*.") + extension.toUpper());
    }
    return patterns.join(QLatin1Char(' '));
}

QtFilePicker::QtFilePicker(std::function<QWidget*()> parent) : _parent(std::move(parent)) {}

bool QtFilePicker::isOpen() const {
    return _dialog && _dialog->isVisible();
}

QCoro::Task<std::optional<QStringList>> QtFilePicker::pick(bool photos) {
    if (isOpen()) {
        throw PickerAlreadyActive(QStringLiteral("already_active"));
    }
    auto* dialog = new QFileDialog(_parent ? _parent() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (photos) {
        dialog->setNameFilter(photoNameFilter());
    }
    _dialog = dialog;
    // Held by the dialog's connections: when the dialog goes without an
    // answer, the last of them answers none.
    auto answer = std::make_shared<Later<std::optional<QStringList>>>();
    const Later<std::optional<QStringList>>::Waiting waiting = answer->wait();
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [answer](const QStringList& files) {
        answer->set(files.isEmpty() ? std::nullopt : std::optional(files));
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [answer] { answer->set(std::nullopt); });
    dialog->open();
    co_return co_await waiting;
}

FilePicker& FilePicker::system() {
    static QtFilePicker picker([] { return QApplication::activeWindow(); });
    return picker;
}

}  // namespace kovra::platform
