#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

namespace kovra::e2e {

// One kovra_node run inside a network namespace, read line by line.
class NodeProcess {
public:
    NodeProcess(const QString& netns, const QString& profileDir, const QString& name, QStringList extra = {});
    ~NodeProcess();

    void command(const QString& line);
    // Ends the node at once, as a crash would.
    void kill();
    bool waitForExit(int timeoutMs);
    // The first line from index `from` on that matches; waits up to timeoutMs.
    std::optional<QRegularExpressionMatch> waitFor(const QString& pattern, int timeoutMs,
                                                   int* index = nullptr, int from = 0);
    // Where the node stored a file named `name` from `senderId`, from its
    // report; empty when none came.
    QString waitReceived(const QString& senderId, const QString& name, int timeoutMs = 20000);
    const QStringList& lines() const { return _lines; }
    int lineCount() const { return int(_lines.size()); }
    QString deviceId() const { return _id; }
    qint64 readyAtMs() const { return _readyAtMs; }
    // The node's own process: `ip netns exec` runs it in its place.
    qint64 pid() const { return _process.processId(); }
    // Milliseconds since the node was started.
    qint64 elapsedMs() const { return _clock.elapsed(); }
    QString dump() const { return _lines.join(QLatin1Char('\n')) + QStringLiteral("\nstderr:\n") + _stderr; }

private:
    void read();

    QProcess _process;
    QByteArray _partial;
    QStringList _lines;
    QString _stderr;
    QString _id;
    qint64 _readyAtMs = -1;
    QElapsedTimer _clock;
};

// The namespaces made by scripts/netns for this run, or nothing.
struct NetnsPair {
    QString a, b, addrA, addrB, devA, devB;
};
std::optional<NetnsPair> netnsFromEnvironment();

// Runs a command inside a namespace (tc and the like); true on success.
bool runIn(const QString& netns, const QStringList& command);

// Slows what leaves `dev` in `netns` to `rate` (tc's words: "8mbit"), so that
// a transfer lasts long enough to act in; true on success.
bool shapeLink(const QString& netns, const QString& dev, const QString& rate,
               const QString& burst = QStringLiteral("64kb"));
// Takes that slowing away again; true on success.
bool unshapeLink(const QString& netns, const QString& dev);

}  // namespace kovra::e2e
