#include "cloud_emulator/chunk_store.h"

#include <QDir>

namespace kovra::emu {

namespace {

QString templatePath(const QString& parent) {
    return QDir(parent.isEmpty() ? QDir::tempPath() : parent)
        .filePath(QStringLiteral("kovra-cloud-emulator-XXXXXX"));
}

}  // namespace

ChunkStore::ChunkStore(const QString& parent) : _dir(templatePath(parent)) {
    _remover.setMaxThreadCount(1);
    if (_dir.isValid()) {
        QFile::setPermissions(_dir.path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

ChunkStore::Writer::Writer(QString path) : _file(std::move(path)) {}

ChunkStore::Writer::~Writer() {
    if (!_committed) {
        _file.close();
        _file.remove();
    }
}

bool ChunkStore::Writer::write(const QByteArray& bytes) {
    if (_file.write(bytes) != bytes.size()) {
        return false;
    }
    _size += bytes.size();
    return true;
}

std::unique_ptr<ChunkStore::Writer> ChunkStore::begin() {
    std::unique_ptr<Writer> writer(new Writer(_dir.filePath(QStringLiteral("c%1").arg(++_next))));
    if (!writer->_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return nullptr;
    }
    writer->_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return writer;
}

std::optional<QString> ChunkStore::commit(std::unique_ptr<Writer> writer) {
    if (!writer->_file.flush()) {
        return std::nullopt;
    }
    writer->_file.close();
    writer->_committed = true;
    return QFileInfo(writer->_file.fileName()).fileName();
}

std::optional<QByteArray> ChunkStore::read(const QString& name) const {
    QFile file(_dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

void ChunkStore::remove(const QString& name) {
    QFile::remove(_dir.filePath(name));
}

void ChunkStore::removeInBackground(QStringList names) {
    _remover.start([dir = QDir(_dir.path()), names = std::move(names)] {
        for (const QString& name : names) {
            QFile::remove(dir.filePath(name));
        }
    });
}

}  // namespace kovra::emu
