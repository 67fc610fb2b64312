#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "models/outgoing_file.h"

namespace kovra {

inline constexpr char kSharedFilesChannelName[] = "com.mirtova.kovra/shared_files";
inline constexpr qint64 kUrlPayloadMaxBytes = 4096;

// An item dropped onto the window: a local path, or content without one.
struct DropItem {
    QString path;
    QByteArray content;
    bool isFolder = false;
};

// Turns files from outside (the host program's files, drops, start
// arguments) into outgoing files; imported files are copied first so a send
// works on a stable copy. Also carries the host's small utility calls.
class SharedFilesService {
public:
    using FilesCallback = std::function<void(const QList<OutgoingFile>&)>;
    using Callback = std::function<void()>;

    // `temporaryFolder` empty: a private folder of this process.
    explicit SharedFilesService(engine::BinaryMessenger& messenger, QString temporaryFolder = {});
    ~SharedFilesService();

    QCoro::Task<void> start(FilesCallback onSharedFiles, Callback onImportBegan, Callback onImportEnded);
    QCoro::Task<void> cancelImport();
    // The host's address; none for no handler, empty text or an answer that
    // is no usable IPv4 address ("0.0.0.0" included).
    QCoro::Task<std::optional<QString>> getLocalIp();
    QCoro::Task<QString> getShareLog();
    QCoro::Task<void> clearShareLog();

    static QList<OutgoingFile> filesFromPaths(const QStringList& paths);
    static QCoro::Task<QList<OutgoingFile>> filesFromDropItems(QList<DropItem> items,
                                                               QString temporaryFolder = {});

    // A per-process folder (0700) under the system's temporary folder,
    // removed when the process ends; copies are never shared with other users.
    static QString processTemporaryFolder();
    const QString& temporaryFolder() const { return _temporaryFolder; }
    bool cancelled() const { return _cancelled; }

private:
    QCoro::Task<engine::MethodResponse> _onMethodCall(engine::MethodCall call);
    QCoro::Task<QList<OutgoingFile>> _platformFiles(QVariant value);
    void _finishImport();

    // Ends an import that began on every way out of its scope: finished,
    // and the import-ended callback told, unless the service is gone.
    class ImportEnding {
    public:
        ImportEnding(SharedFilesService& service, std::shared_ptr<bool> alive)
            : _service(service), _alive(std::move(alive)) {}
        ~ImportEnding();
        ImportEnding(const ImportEnding&) = delete;
        ImportEnding& operator=(const ImportEnding&) = delete;

    private:
        SharedFilesService& _service;
        std::shared_ptr<bool> _alive;
    };

    engine::MethodChannel _channel;
    QString _temporaryFolder;
    FilesCallback _onSharedFiles;
    Callback _onImportBegan;
    Callback _onImportEnded;
    bool _cancelled = false;
    // An import is under way from its begin notice (or the start of the
    // initial import) until its files are processed; a cancel applies to it
    // alone.
    bool _importOpen = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Shows an "importing" indicator only for imports that last longer than
// 350 ms.
class ImportProgressController {
public:
    explicit ImportProgressController(std::function<void()> onChanged, int delayMs = 350);
    ~ImportProgressController();

    void begin();
    void end();
    void dispose();
    bool visible() const { return _visible; }

private:
    std::function<void()> _onChanged;
    std::unique_ptr<QTimer> _pendingTimer;
    bool _visible = false;
    int _delayMs;
};

}  // namespace kovra
