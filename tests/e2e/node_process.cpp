/*
 * Runs a node program inside a network namespace and lets a test talk to it: commands go to its
 * standard input, and its standard output is cut into lines that waitFor() searches. Lines are
 * kept from the start of the run, so a search can look back as well as wait. The free functions at
 * the end read the namespace names from the environment and run tc through the same `ip netns
 * exec` route to slow a link.
 */
#include "node_process.h"

#include "run_task.h"

#ifndef KOVRA_NODE_PATH
#error "KOVRA_NODE_PATH must name the kovra_node program"
#endif

namespace kovra::e2e {

NodeProcess::NodeProcess(const QString& netns, const QString& profileDir, const QString& name,
                         QStringList extra) {
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { read(); });
    QObject::connect(&_process, &QProcess::readyReadStandardError,
                     [this] { _stderr += QString::fromUtf8(_process.readAllStandardError()); });
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), netns};
    // KOVRA_NODE_WRAPPER runs the node under a profiler ("valgrind --tool=callgrind ...").
    const QStringList wrapper =
        qEnvironmentVariable("KOVRA_NODE_WRAPPER").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    args += wrapper;
    args += QStringList{QStringLiteral(KOVRA_NODE_PATH), QStringLiteral("--profile"), profileDir,
                        QStringLiteral("--name"), name};
    args += extra;
    _clock.start();
    _process.start(QStringLiteral("ip"), args);
    // A profiler slows the node down a lot, hence two minutes instead of ten seconds with a
    // wrapper. If no ready line comes, the constructor still returns, with an empty device id and
    // a ready time of -1.
    if (auto ready = waitFor(QStringLiteral("^ready id=(\\S+) "), wrapper.isEmpty() ? 10000 : 120000)) {
        _id = ready->captured(1);
        _readyAtMs = _clock.elapsed();
    }
}

NodeProcess::~NodeProcess() {
    if (_process.state() != QProcess::NotRunning) {
        command(QStringLiteral("quit"));
        if (!_process.waitForFinished(3000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }
}

void NodeProcess::command(const QString& line) {
    _process.write(line.toUtf8() + '\n');
    _process.waitForBytesWritten(1000);
}

void NodeProcess::kill() {
    _process.kill();
    _process.waitForFinished(5000);
}

// waitForFinished() returns false for a process that has already ended, so that state is checked
// first.
bool NodeProcess::waitForExit(int timeoutMs) {
    return _process.state() == QProcess::NotRunning || _process.waitForFinished(timeoutMs);
}

// Splits on the raw newline byte and decodes whole lines, so a UTF-8 character that arrives in two
// reads stays intact. From "ab\ncd" the line "ab" is added, and "cd" waits in _partial for its
// newline.
void NodeProcess::read() {
    _partial += _process.readAllStandardOutput();
    qsizetype end;
    while ((end = _partial.indexOf('\n')) >= 0) {
        _lines.append(QString::fromUtf8(_partial.left(end)));
        _partial.remove(0, end + 1);
    }
}

// Each round takes in new output, searches again from line `from`, and gives up early once the
// node has ended. To look for the next match after one at index 4, pass 5 as `from`; `index` is
// written only on a match.
std::optional<QRegularExpressionMatch> NodeProcess::waitFor(const QString& pattern, int timeoutMs, int* index,
                                                            int from) {
    const QRegularExpression re(pattern);
    std::optional<QRegularExpressionMatch> found;
    test::waitUntil(
        [&] {
            read();
            for (int i = from; i < _lines.size(); ++i) {
                QRegularExpressionMatch m = re.match(_lines.at(i));
                if (m.hasMatch()) {
                    found = m;
                    if (index) {
                        *index = i;
                    }
                    return true;
                }
            }
            return _process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

QString NodeProcess::waitReceived(const QString& senderId, const QString& name, int timeoutMs) {
    // Both values are escaped because they go into a pattern: unescaped, the name a.txt would also
    // match abtxt.
    const auto received =
        waitFor(QStringLiteral("^received sender=%1 size=\\d+ name=\"%2\" path=\"(.*)\"$")
                    .arg(QRegularExpression::escape(senderId), QRegularExpression::escape(name)),
                timeoutMs);
    return received ? received->captured(1) : QString();
}

std::optional<NetnsPair> netnsFromEnvironment() {
    NetnsPair p{qEnvironmentVariable("KOVRA_NETNS_A"),      qEnvironmentVariable("KOVRA_NETNS_B"),
                qEnvironmentVariable("KOVRA_NETNS_ADDR_A"), qEnvironmentVariable("KOVRA_NETNS_ADDR_B"),
                qEnvironmentVariable("KOVRA_NETNS_DEV_A"),  qEnvironmentVariable("KOVRA_NETNS_DEV_B")};
    if (p.a.isEmpty() || p.b.isEmpty()) {
        return std::nullopt;
    }
    return p;
}

bool runIn(const QString& netns, const QStringList& command) {
    QProcess p;
    p.start(QStringLiteral("ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns} + command);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// At 8mbit about 1 MB passes each second, so a 5 MB file takes around five seconds. The queue
// becomes the root one of `dev`, so take it away with unshapeLink() before setting another rate.
bool shapeLink(const QString& netns, const QString& dev, const QString& rate, const QString& burst) {
    return runIn(netns,
                 {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("add"), QStringLiteral("dev"),
                  dev, QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"), rate,
                  QStringLiteral("burst"), burst, QStringLiteral("latency"), QStringLiteral("50ms")});
}

bool unshapeLink(const QString& netns, const QString& dev) {
    return runIn(netns, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                         QStringLiteral("dev"), dev, QStringLiteral("root")});
}

}  // namespace kovra::e2e
