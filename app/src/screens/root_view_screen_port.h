#pragma once

#include <QPointer>

#include "flows/screen_port.h"

namespace kovra {

class ImportProgressController;
class UiHost;

namespace platform {
class FilePicker;
}

// What every screen shown in the root view answers the same way: dialogs
// over the root view, snack bars on the root's host, the system's file
// picker, and the importing banner of the screen. It is mounted while its
// screen lives and has not been disposed. A screen adds what is its own
// (kind, pending files).
class RootViewScreenPort : public ScreenPort {
public:
    RootViewScreenPort(QObject* screen, ImportProgressController& imports, UiHost* ui,
                       platform::FilePicker* picker);

    bool mounted() const override { return _screen && !_disposed; }
    void beginImport() override;
    void endImport() override;
    // The screen is on its way out: the flows holding this see it unmounted.
    void dispose() { _disposed = true; }

    void showSnackBar(const QString& title, const std::optional<QString>& line) override;
    QCoro::Task<std::optional<bool>> askCloudAccept(QString senderName, qint64 fileCount,
                                                    qint64 totalBytes) override;
    QCoro::Task<std::optional<QString>> askReceiveCode() override;
    QCoro::Task<std::optional<LanFailureAnswer>> askLanFailure(LanFailureKind kind, QString deviceName) override;
    QCoro::Task<std::optional<QList<OutgoingFile>>> pickFiles(bool photos) override;
    std::shared_ptr<ShownDialog> showCodeDialog(const QString& code, const QString& link) override;
    void offerFavorite(const QString& name, bool persistent, std::function<void()> onAdd) override;

protected:
    UiHost* ui() const { return _ui; }

private:
    QPointer<QObject> _screen;
    ImportProgressController& _imports;
    bool _disposed = false;
    QPointer<UiHost> _ui;
    platform::FilePicker* _picker;
};

}  // namespace kovra
