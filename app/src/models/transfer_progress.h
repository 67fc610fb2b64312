#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace kovra {

// Declaration order matters: readers compare positions.
enum class TransferPhase { awaitingAccept, connecting, transferring, done, failed, cancelled };

// "TransferPhase.<name>".
QString transferPhaseText(TransferPhase phase);
bool isFinal(TransferPhase phase);

// What an engine reports to its flow while files move: at most one report per
// 250 ms, and always when a file completes.
struct TransferProgressReport {
    QString currentFileName;
    qint64 filesDone = 0;
    qint64 filesTotal = 0;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    double throughputBps = 0;
};

// One immutable snapshot of a transfer. Producers make a new one for every
// change and state every field again.
class TransferProgress {
    Q_GADGET
    Q_PROPERTY(int phaseIndex READ phaseIndex CONSTANT)
    Q_PROPERTY(bool isFinal READ isFinalPhase CONSTANT)
    Q_PROPERTY(QString currentFileName READ currentFileNameText CONSTANT)
    Q_PROPERTY(qint64 filesDone READ filesDone CONSTANT)
    Q_PROPERTY(qint64 filesTotal READ filesTotal CONSTANT)
    Q_PROPERTY(qint64 bytesDone READ bytesDone CONSTANT)
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal CONSTANT)
    Q_PROPERTY(double throughputBps READ throughputBps CONSTANT)
    Q_PROPERTY(QString failureMessage READ failureMessageText CONSTANT)

public:
    // Built with designated initialisers, so every field is named at the call.
    struct Fields {
        TransferPhase phase = TransferPhase::awaitingAccept;
        std::optional<QString> currentFileName;
        qint64 filesDone = 0;
        qint64 filesTotal = 0;
        qint64 bytesDone = 0;
        qint64 bytesTotal = 0;
        double throughputBps = 0;
        std::optional<QString> failureMessage;
    };

    TransferProgress() = default;
    explicit TransferProgress(Fields fields) : _f(std::move(fields)) {}

    TransferPhase phase() const { return _f.phase; }
    const std::optional<QString>& currentFileName() const { return _f.currentFileName; }
    qint64 filesDone() const { return _f.filesDone; }
    qint64 filesTotal() const { return _f.filesTotal; }
    qint64 bytesDone() const { return _f.bytesDone; }
    qint64 bytesTotal() const { return _f.bytesTotal; }
    double throughputBps() const { return _f.throughputBps; }
    const std::optional<QString>& failureMessage() const { return _f.failureMessage; }

    // For views: the phase position and the texts with none as empty.
    int phaseIndex() const { return int(_f.phase); }
    bool isFinalPhase() const { return isFinal(_f.phase); }
    QString currentFileNameText() const { return _f.currentFileName.value_or(QString()); }
    QString failureMessageText() const { return _f.failureMessage.value_or(QString()); }

private:
    Fields _f;
};

// The snapshot of a running transfer as its engine's report states it.
inline TransferProgress::Fields transferringFields(const TransferProgressReport& p) {
    return {.phase = TransferPhase::transferring,
            .currentFileName = p.currentFileName,
            .filesDone = p.filesDone,
            .filesTotal = p.filesTotal,
            .bytesDone = p.bytesDone,
            .bytesTotal = p.bytesTotal,
            .throughputBps = p.throughputBps};
}

}  // namespace kovra
