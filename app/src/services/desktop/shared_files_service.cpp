#include "services/desktop/shared_files_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QUrl>

#include "utilities/errors.h"
#include "utilities/file_names.h"
#include "utilities/logging.h"
#include "utilities/worker_queue.h"

namespace kovra {

namespace {

const QString kLog = QStringLiteral("SharedFilesService: ");

QString typeName(const QVariant& value) {
    return value.isValid() ? QString::fromLatin1(value.metaType().name()) : QStringLiteral("Null");
}

QString rawFileText(const QVariantMap& raw) {
    QStringList parts;
    for (auto it = raw.cbegin(); it != raw.cend(); ++it) {
        parts << it.key() + QStringLiteral(": ") + it.value().toString();
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// A small file whose text is a file URL names the file meant. Only entries
// the host marks as such are resolved: otherwise any file's contents could
// choose which other file gets sent.
std::optional<QString> resolveUrlPayload(const QString& path) {
    try {
        QFile file(path);
        if (!QFileInfo(path).isFile() || file.size() > kUrlPayloadMaxBytes ||
            !file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QString text = QString::fromUtf8(file.read(kUrlPayloadMaxBytes)).trimmed();
        if (!text.startsWith(QStringLiteral("file://"))) {
            return std::nullopt;
        }
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QStringLiteral("file")) {
            return std::nullopt;
        }
        const QString resolved = url.toLocalFile();
        if (resolved.isEmpty() || !QFileInfo(resolved).isFile()) {
            return std::nullopt;
        }
        return resolved;
    } catch (...) {
        return std::nullopt;
    }
}

struct CopyJob {
    QString source;
    QString folder;
    QString name;
};

QString runCopy(const CopyJob& job) {
    return copyToUniqueDestination(job.source, job.folder, job.name);
}

bool usableIpv4(const QString& text) {
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    // Dotted text only (no "1" or "0x7f000001" forms), and not "no address".
    return address.toString() == text && address.toIPv4Address() != 0;
}

}  // namespace

QString SharedFilesService::processTemporaryFolder() {
    static QTemporaryDir* folder = [] {
        auto* dir = new QTemporaryDir(QDir(QDir::tempPath()).filePath(QStringLiteral("kovra-share-XXXXXX")));
        return dir;
    }();
    static struct Cleanup {
        ~Cleanup() { delete folder; }
    } cleanup;
    return folder->isValid() ? folder->path() : QString();
}

SharedFilesService::SharedFilesService(engine::BinaryMessenger& messenger, QString temporaryFolder)
    : _channel(QString::fromLatin1(kSharedFilesChannelName), messenger),
      _temporaryFolder(temporaryFolder.isEmpty() ? processTemporaryFolder() : std::move(temporaryFolder)) {}

SharedFilesService::~SharedFilesService() {
    *_alive = false;
}

QCoro::Task<void> SharedFilesService::start(FilesCallback onSharedFiles, Callback onImportBegan,
                                            Callback onImportEnded) {
    _onSharedFiles = std::move(onSharedFiles);
    _onImportBegan = std::move(onImportBegan);
    _onImportEnded = std::move(onImportEnded);
    _channel.setMethodCallHandler(engine::MethodChannel::AsyncHandler(
        [this](engine::MethodCall call) { return _onMethodCall(std::move(call)); }));
    _cancelled = false;
    _importOpen = true;
    if (_onImportBegan) {
        _onImportBegan();
    }
    // The service may be gone by the time an answer arrives.
    const std::shared_ptr<bool> alive = _alive;
    const ImportEnding ending(*this, alive);
    QList<OutgoingFile> files;
    // Every awaited task is named first: g++ 12 can destroy the temporaries
    // of a co_await expression twice.
    auto initial = _channel.invokeMethod(QStringLiteral("getInitialSharedFiles"));
    const QVariant value = co_await std::move(initial);
    if (!*alive) {
        co_return;
    }
    if (value.isValid()) {
        auto import = _platformFiles(value);
        files = co_await std::move(import);
    }
    if (!*alive) {
        co_return;
    }
    _finishImport();
    xPrint(kLog + QStringLiteral("initial files produced %1 file(s)").arg(files.size()));
    if (!files.isEmpty() && _onSharedFiles) {
        _onSharedFiles(files);
    }
}

SharedFilesService::ImportEnding::~ImportEnding() {
    // However the import ends, thrown out of included: the overlay it may
    // have put up cannot be dismissed by hand.
    if (*_alive) {
        _service._finishImport();
        if (_service._onImportEnded) {
            _service._onImportEnded();
        }
    }
}

void SharedFilesService::_finishImport() {
    // The next import starts uncancelled, whether or not a begin notice
    // precedes it.
    _cancelled = false;
    _importOpen = false;
}

QCoro::Task<engine::MethodResponse> SharedFilesService::_onMethodCall(engine::MethodCall call) {
    xPrint(kLog + QStringLiteral("method call ") + call.method);
    if (call.method == QStringLiteral("sharedFilesImportBegan")) {
        _cancelled = false;
        _importOpen = true;
        if (_onImportBegan) {
            _onImportBegan();
        }
    } else if (call.method == QStringLiteral("sharedFiles")) {
        if (!_importOpen) {
            _cancelled = false;
            _importOpen = true;
        }
        QList<OutgoingFile> files;
        {
            const ImportEnding ending(*this, _alive);
            auto import = _platformFiles(call.arguments);
            files = co_await std::move(import);
        }
        xPrint(kLog + QStringLiteral("sharedFiles produced %1 file(s)").arg(files.size()));
        if (!files.isEmpty() && _onSharedFiles) {
            _onSharedFiles(files);
        }
    } else if (call.method == QStringLiteral("sharedFilesImportEnded")) {
        if (_onImportEnded) {
            _onImportEnded();
        }
    }
    co_return engine::MethodResponse::success();
}

QCoro::Task<QList<OutgoingFile>> SharedFilesService::_platformFiles(QVariant value) {
    if (value.metaType().id() != QMetaType::QVariantList) {
        xPrint(kLog + QStringLiteral("platform value is not a List: ") + typeName(value));
        co_return {};
    }
    const QVariantList raws = value.toList();
    QDir().mkpath(_temporaryFolder);
    xPrint(kLog +
           QStringLiteral("parsing %1 raw file(s), tempDir=%2").arg(raws.size()).arg(_temporaryFolder));
    QList<OutgoingFile> files;
    QStringList movedSources;
    bool stopped = false;
    for (const QVariant& item : raws) {
        if (_cancelled) {
            xPrint(kLog + QStringLiteral("import cancelled, stopping"));
            stopped = true;
            break;
        }
        if (item.metaType().id() != QMetaType::QVariantMap) {
            xPrint(kLog + QStringLiteral("skipping non-map raw file: ") + typeName(item));
            continue;
        }
        const QVariantMap raw = item.toMap();
        const QVariant pathValue = raw.value(QStringLiteral("path"));
        const QString path =
            pathValue.metaType().id() == QMetaType::QString ? pathValue.toString() : QString();
        if (path.isEmpty()) {
            xPrint(kLog + QStringLiteral("skipping raw file with empty path: ") + rawFileText(raw));
            continue;
        }
        QString source = path;
        std::optional<QString> resolved;
        if (raw.value(QStringLiteral("urlPayload")).metaType().id() == QMetaType::Bool &&
            raw.value(QStringLiteral("urlPayload")).toBool()) {
            resolved = resolveUrlPayload(path);
            if (resolved) {
                xPrint(kLog + QStringLiteral("resolved URL payload %1 to %2").arg(path, *resolved));
                source = *resolved;
            }
        }
        if (!QFileInfo(source).isFile()) {
            xPrint(kLog + QStringLiteral("source does not exist: ") + path);
            continue;
        }
        const QVariant nameValue = raw.value(QStringLiteral("name"));
        QString name;
        if (!resolved && nameValue.metaType().id() == QMetaType::QString) {
            name = cleanSharedFileName(nameValue.toString());
        }
        if (name.isEmpty()) {
            name = QFileInfo(source).fileName();
        }
        const bool move = !resolved && raw.value(QStringLiteral("deleteWhenCopied")).toBool();
        QString destination;
        try {
            auto copy =
                onTransferWorker([job = CopyJob{source, _temporaryFolder, name}] { return runCopy(job); });
            destination = co_await std::move(copy);
        } catch (const std::exception& e) {
            xPrint(kLog + QStringLiteral("import copy failed: ") + QString::fromUtf8(e.what()));
            continue;
        }
        xPrint(kLog + (move ? QStringLiteral("moving %1 to %2") : QStringLiteral("copying %1 to %2"))
                          .arg(source, destination));
        if (move) {
            movedSources << source;
        }
        // The size of the copy that will be sent, not what the map claimed.
        const qint64 size = QFileInfo(destination).size();
        const QString finalName = QFileInfo(destination).fileName();
        xPrint(kLog + QStringLiteral("accepted %1 (%2 B)").arg(finalName).arg(size));
        files.append({destination, finalName, size, std::nullopt});
    }
    if (stopped || _cancelled) {
        for (const auto& file : files) {
            QFile::remove(file.path);
        }
        co_return {};
    }
    // A move copies first and removes the original only once the import is
    // complete, so a cancel never loses the user's only copy.
    for (const auto& source : movedSources) {
        QFile::remove(source);
    }
    co_return files;
}

QCoro::Task<void> SharedFilesService::cancelImport() {
    _cancelled = true;
    auto pending = _channel.invokeMethod(QStringLiteral("cancelTransferSharedFiles"));
    co_await std::move(pending);
}

QCoro::Task<std::optional<QString>> SharedFilesService::getLocalIp() {
    auto pending = _channel.invokeMethod(QStringLiteral("getLocalIp"));
    const QVariant value = co_await std::move(pending);
    const QString text = value.metaType().id() == QMetaType::QString ? value.toString() : QString();
    if (text.isEmpty() || !usableIpv4(text)) {
        co_return std::nullopt;
    }
    co_return text;
}

QCoro::Task<QString> SharedFilesService::getShareLog() {
    auto pending = _channel.invoke(QStringLiteral("getShareLog"));
    const engine::MethodResponse response = co_await std::move(pending);
    switch (response.kind) {
        case engine::MethodResponse::Kind::notImplemented:
            co_return QStringLiteral("Share log is only available on supported platforms.");
        case engine::MethodResponse::Kind::error:
            throw engine::PlatformException(response.errorCode, response.errorMessage, response.value);
        case engine::MethodResponse::Kind::success:
            break;
    }
    co_return response.value.toString();
}

QCoro::Task<void> SharedFilesService::clearShareLog() {
    auto pending = _channel.invokeMethod(QStringLiteral("clearShareLog"));
    co_await std::move(pending);
}

QList<OutgoingFile> SharedFilesService::filesFromPaths(const QStringList& paths) {
    QList<OutgoingFile> files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile()) {
            continue;
        }
        files.append({path, info.fileName(), info.size(), std::nullopt});
    }
    return files;
}

QCoro::Task<QList<OutgoingFile>> SharedFilesService::filesFromDropItems(QList<DropItem> items,
                                                                        QString temporaryFolder) {
    const QString folder = temporaryFolder.isEmpty() ? processTemporaryFolder() : temporaryFolder;
    QDir().mkpath(folder);
    QList<OutgoingFile> files;
    for (const DropItem& item : items) {
        if (item.isFolder || (!item.path.isEmpty() && QFileInfo(item.path).isDir())) {
            continue;
        }
        QString name = cleanSharedFileName(item.path);
        if (name.isEmpty()) {
            name = QStringLiteral("dropped_file");
        }
        try {
            QString destination;
            if (!item.path.isEmpty() && QFileInfo(item.path).isFile()) {
                auto copy =
                    onTransferWorker([job = CopyJob{item.path, folder, name}] { return runCopy(job); });
                destination = co_await std::move(copy);
            } else {
                // Content without a file: written into a fresh file of its own.
                QTemporaryDir staging(QDir(folder).filePath(QStringLiteral(".drop-XXXXXX")));
                const QString staged = staging.filePath(name);
                QFile out(staged);
                if (!staging.isValid() || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
                    out.write(item.content) != item.content.size()) {
                    throw StateError(out.errorString());
                }
                out.close();
                destination = copyToUniqueDestination(staged, folder, name);
            }
            const QFileInfo info(destination);
            files.append({destination, info.fileName(), info.size(), std::nullopt});
        } catch (const std::exception& e) {
            xPrint(kLog + QStringLiteral("dropped file copy failed: ") + QString::fromUtf8(e.what()));
        }
    }
    co_return files;
}

ImportProgressController::ImportProgressController(std::function<void()> onChanged, int delayMs)
    : _onChanged(std::move(onChanged)), _delayMs(delayMs) {}

ImportProgressController::~ImportProgressController() {
    dispose();
}

void ImportProgressController::begin() {
    if (_visible || _pendingTimer) {
        return;
    }
    _pendingTimer = std::make_unique<QTimer>();
    _pendingTimer->setSingleShot(true);
    QObject::connect(_pendingTimer.get(), &QTimer::timeout, [this]() {
        _pendingTimer.release()->deleteLater();
        _visible = true;
        if (_onChanged) {
            _onChanged();
        }
    });
    _pendingTimer->start(_delayMs);
}

void ImportProgressController::end() {
    _pendingTimer.reset();
    if (_visible) {
        _visible = false;
        if (_onChanged) {
            _onChanged();
        }
    }
}

void ImportProgressController::dispose() {
    _pendingTimer.reset();
}

}  // namespace kovra
