#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <memory>
#include <optional>

namespace kovra::emu {

// Chunk bodies on disk, in a private folder (0700) that goes away with the
// store. Files are named by the store alone ("c<n>"); nothing a client
// sends ever becomes part of a path.
class ChunkStore {
public:
    explicit ChunkStore(const QString& parent = {});
    bool isValid() const { return _dir.isValid(); }
    QString path() const { return _dir.path(); }

    // A body being received, in a file no listing names yet; the file goes
    // away unless it is committed.
    class Writer {
    public:
        ~Writer();
        bool write(const QByteArray& bytes);
        qint64 size() const { return _size; }

    private:
        friend class ChunkStore;
        explicit Writer(QString path);
        QFile _file;
        qint64 _size = 0;
        bool _committed = false;
    };

    std::unique_ptr<Writer> begin();
    // The stored body's name; none when the file could not be finished.
    std::optional<QString> commit(std::unique_ptr<Writer> writer);
    std::optional<QByteArray> read(const QString& name) const;
    void remove(const QString& name);
    // On a thread of the store's own: a transfer's thousand files can take
    // seconds to unlink on a busy disk, and the answer that frees them must
    // not wait for that.
    void removeInBackground(QStringList names);

private:
    QTemporaryDir _dir;
    quint64 _next = 0;
    QThreadPool _remover;  // declared after _dir, so it is done before the folder goes
};

}  // namespace kovra::emu
