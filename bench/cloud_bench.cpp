// Cloud chunk benchmark: the local stand-in as a process of its own on
// loopback, 1 GiB up and down in 1 MiB chunks, first with a plain blocking
// HTTP/1.1 client (one keep-alive connection per thread, no Qt on the wire)
// as the baseline, then through CloudApiService with as many chunks in
// flight. Every chunk is distinct and every byte downloaded is compared
// with what went up, so a fast wrong transfer fails the run.
//
// Figures per leg: MB/s (10^6 bytes of sealed chunk bodies), the stand-in's
// peak of requests in flight, CPU seconds per GB (10^9 bytes) and peak RSS
// (VmHWM) of the bench process and of the stand-in; the client's share of
// the baseline. The stand-in's chunk folder goes to KOVRA_BENCH_DIR (default:
// the system's temporary folder).
//
// Options: --chunks N (default 1024), --in-flight N (default 4),
// --only raw|client.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "process_stats.h"
#include "run_task.h"
#include "services/cloud/cloud_api_service.h"
#include "utilities/base64url.h"
#include "utilities/crypto.h"

using namespace kovra;
using kovra::test::runTask;

using kovra::bench::cpuSeconds;
using kovra::bench::peakRssKib;
using kovra::bench::resetPeakRss;

namespace {

constexpr qint64 kChunkSize = 1024 * 1024;
constexpr qint64 kSealedSize = kChunkSize + kCloudChunkSealOverhead;
constexpr int kTaskTimeoutMs = 3'600'000;

// ---------------------------------------------------------------- processes

// ---------------------------------------------------------------- the plain client

// A blocking HTTP/1.1 client on one keep-alive connection: the least a
// client can do per chunk, so the baseline is the stand-in's own rate.
class PlainHttpClient {
public:
    explicit PlainHttpClient(quint16 port) : _port(port), _buffer(256 * 1024) {}
    ~PlainHttpClient() { disconnect(); }
    PlainHttpClient(const PlainHttpClient&) = delete;
    PlainHttpClient& operator=(const PlainHttpClient&) = delete;

    // Sends head and body, reads the answer's body into `answer` (its
    // storage is reused); returns the status, 0 when the connection failed.
    int exchange(const QByteArray& head, const char* body, qint64 bodySize, QByteArray& answer) {
        if (_fd < 0 && !connect()) {
            return 0;
        }
        if (!sendAll(head.constData(), size_t(head.size())) || !sendAll(body, size_t(bodySize))) {
            disconnect();
            return 0;
        }
        const int status = readAnswer(answer);
        if (status == 0 || _closeAfter) {
            disconnect();
        }
        return status;
    }

    QByteArray head(const char* method, const QByteArray& path, const QByteArray& extraHeaders,
                    qint64 contentLength) const {
        QByteArray h = QByteArray(method) + ' ' + path +
                       " HTTP/1.1\r\nhost: 127.0.0.1:" + QByteArray::number(_port) + "\r\n" + extraHeaders;
        if (contentLength >= 0) {
            h += "content-length: " + QByteArray::number(contentLength) + "\r\n";
        }
        return h + "\r\n";
    }

private:
    bool connect() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            disconnect();
            return false;
        }
        _begin = _end = 0;
        return true;
    }
    void disconnect() {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = -1;
    }
    bool sendAll(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(_fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            data += sent;
            size -= size_t(sent);
        }
        return true;
    }
    bool fill() {
        if (_begin == _end) {
            _begin = _end = 0;
        } else if (_end == _buffer.size()) {
            if (_begin == 0) {
                return false;  // a head larger than the buffer
            }
            std::memmove(_buffer.data(), _buffer.data() + _begin, _end - _begin);
            _end -= _begin;
            _begin = 0;
        }
        const ssize_t got = ::recv(_fd, _buffer.data() + _end, _buffer.size() - _end, 0);
        if (got <= 0) {
            return false;
        }
        _end += size_t(got);
        return true;
    }
    int readAnswer(QByteArray& answer) {
        qsizetype headEnd = -1;
        while (true) {
            const QByteArrayView pending(_buffer.data() + _begin, qsizetype(_end - _begin));
            if ((headEnd = pending.indexOf("\r\n\r\n")) >= 0) {
                break;
            }
            if (!fill()) {
                return 0;
            }
        }
        const QByteArray head = QByteArray(_buffer.data() + _begin, headEnd).toLower();
        _begin += size_t(headEnd) + 4;
        const QList<QByteArray> lines = head.split('\n');
        const int status = lines.value(0).split(' ').value(1).toInt();
        qint64 length = 0;
        _closeAfter = false;
        for (const QByteArray& line : lines) {
            if (line.startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            } else if (line.startsWith("connection:") && line.contains("close")) {
                _closeAfter = true;
            }
        }
        answer.resize(qsizetype(length));
        qint64 have = std::min<qint64>(length, qint64(_end - _begin));
        std::memcpy(answer.data(), _buffer.data() + _begin, size_t(have));
        _begin += size_t(have);
        while (have < length) {
            const ssize_t got = ::recv(_fd, answer.data() + have, size_t(length - have), 0);
            if (got <= 0) {
                return 0;
            }
            have += got;
        }
        return status;
    }

    quint16 _port;
    int _fd = -1;
    std::vector<char> _buffer;
    size_t _begin = 0, _end = 0;
    bool _closeAfter = false;
};

// The stand-in's control routes, for its statistics.
Json control(quint16 port, const char* method, const char* path) {
    PlainHttpClient http(port);
    QByteArray answer;
    const int status = http.exchange(http.head(method, path, {}, 0), nullptr, 0, answer);
    if (status != 200) {
        qFatal("stand-in control %s %s: status %d", method, path, status);
    }
    return parseJson(answer);
}

struct Traffic {
    qint64 requests = 0;
    int peakInFlight = 0;
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
};

Traffic traffic(quint16 port) {
    const Json s = control(port, "GET", "/_emu/stats");
    return Traffic{s["requests"].get<qint64>(), s["peakInFlight"].get<int>(), s["bytesIn"].get<qint64>(),
                   s["bytesOut"].get<qint64>()};
}

// ---------------------------------------------------------------- the chunks

// 1 GiB as chunkCount distinct sealed chunks: one random block per
// transfer with the chunk's index over its first eight bytes.
struct Plan {
    CloudTransferFile file;
    QString transferId;
    QByteArray block;

    qint64 count() const { return file.chunkCount; }
    void stamp(char* chunk, qint64 index) const { std::memcpy(chunk, &index, sizeof index); }
    QByteArray chunk(qint64 index) const {
        QByteArray c = block;
        stamp(c.data(), index);
        return c;
    }
    bool matches(qint64 index, const char* data, qsizetype size) const {
        qint64 stamped = 0;
        if (size != block.size()) {
            return false;
        }
        std::memcpy(&stamped, data, sizeof stamped);
        return stamped == index && std::memcmp(data + sizeof stamped, block.constData() + sizeof stamped,
                                               size_t(size) - sizeof stamped) == 0;
    }
};

struct Device {
    QString id = QStringLiteral("kovra-") + randomToken().left(16).replace('-', 'x').replace('_', 'y');
    crypto::Ed25519KeyPair identity = crypto::ed25519Generate();
    crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
    SignedDeviceEnvelope record;

    explicit Device(const QString& name) {
        record.nonce = newNonce();
        record.id = id;
        record.name = name;
        record.platform = QStringLiteral("linux");
        record.identity = base64UrlNoPadding(identity.publicKey);
        record.ephemeral = base64UrlNoPadding(ephemeral.publicKey);
        record.ttl = 3600;
        record.sig =
            base64UrlNoPadding(crypto::ed25519Sign(identity.seed, record.signaturePayload().toUtf8()));
    }
    ActorProvider actor() const { return fixedActor(record); }
};

Plan newPlan(CloudApiService& api, const Device& sender, const Device& receiver, qint64 chunks) {
    Plan plan;
    plan.file =
        CloudTransferFile{QStringLiteral("file-0-") + randomToken().replace('_', 'x').replace('-', 'y'),
                          QStringLiteral("bench.bin"), chunks * kChunkSize, kChunkSize, chunks};
    plan.transferId = runTask(api.createTransfer({plan.file}, receiver.id, sender.actor())).id;
    plan.block = crypto::randomBytes(int(kSealedSize));
    return plan;
}

QByteArray chunkPath(const Plan& plan, qint64 index) {
    return "/v1/transfers/" + cloudPathSegment(plan.transferId) + "/files/" + cloudPathSegment(plan.file.id) +
           "/chunks/" + QByteArray::number(index);
}

// Frees the stand-in's copies, so each phase starts with an empty folder.
void finish(CloudApiService& api, const Plan& plan, const Device& sender, const Device& receiver) {
    runTask(api.completeTransfer(sender.actor(), plan.transferId));
    runTask(api.completeTransfer(receiver.actor(), plan.transferId));
}

// ---------------------------------------------------------------- the phases

struct Leg {
    double seconds = 0;
    Traffic traffic;
    long standInPeakKib = -1;
    long benchPeakKib = -1;
    double standInCpu = 0;  // seconds
    double benchCpu = 0;
    qint64 wrong = 0;  // chunks that failed or arrived different
};

struct Phase {
    Leg up, down;
};

double mbps(const Leg& leg, qint64 bytes) {
    return leg.seconds > 0 ? double(bytes) / 1e6 / leg.seconds : 0;
}

class Meter {
public:
    // Each leg starts with no dirty pages of an earlier one waiting for the
    // disk, so the stand-in's writes meet the same page cache every time.
    Meter(quint16 port, qint64 standInPid) : _port(port), _pid(standInPid) {
        ::sync();
        control(_port, "DELETE", "/_emu/stats");
        _peaksReset = resetPeakRss(_pid) && resetPeakRss(QCoreApplication::applicationPid());
        _standInCpu = cpuSeconds(_pid);
        _benchCpu = cpuSeconds(QCoreApplication::applicationPid());
        _timer.start();
    }
    void stop(Leg& leg) {
        leg.seconds = double(_timer.nsecsElapsed()) / 1e9;
        leg.standInCpu = cpuSeconds(_pid) - _standInCpu;
        leg.benchCpu = cpuSeconds(QCoreApplication::applicationPid()) - _benchCpu;
        leg.traffic = traffic(_port);
        leg.standInPeakKib = peakRssKib(_pid);
        leg.benchPeakKib = peakRssKib(QCoreApplication::applicationPid());
    }
    bool peaksReset() const { return _peaksReset; }

private:
    quint16 _port;
    qint64 _pid;
    bool _peaksReset = false;
    double _standInCpu = 0;
    double _benchCpu = 0;
    QElapsedTimer _timer;
};

// The baseline: `threads` threads, each with its own connection, take the
// next chunk index until none is left.
template <typename PerChunk>
qint64 onThreads(int threads, qint64 count, PerChunk perChunk) {
    std::atomic<qint64> next{0};
    std::atomic<qint64> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            auto state = perChunk.newState();
            for (qint64 i = next++; i < count; i = next++) {
                if (!perChunk(state, i)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return wrong;
}

struct RawState {
    std::unique_ptr<PlainHttpClient> http;
    QByteArray body;
    QByteArray answer;
};

// The sender puts, the receiver gets, each with its one registered record,
// as the client below does.
Phase rawPhase(quint16 port, qint64 pid, const Plan& plan, const Device& sender, const Device& receiver,
               int inFlight, bool& peaksReset) {
    Phase phase;
    const QByteArray putHeaders = "x-kovra-actor: " + sender.record.actorHeader().toLatin1() +
                                  "\r\ncontent-type: application/octet-stream\r\n";
    struct Put {
        quint16 port;
        const Plan& plan;
        const QByteArray& headers;
        RawState newState() const {
            RawState s{std::make_unique<PlainHttpClient>(port), QByteArray(), QByteArray()};
            s.body.resize(plan.block.size());
            return s;
        }
        bool operator()(RawState& s, qint64 i) const {
            std::memcpy(s.body.data(), plan.block.constData(), size_t(plan.block.size()));
            plan.stamp(s.body.data(), i);
            return s.http->exchange(s.http->head("PUT", chunkPath(plan, i), headers, s.body.size()),
                                    s.body.constData(), s.body.size(), s.answer) == 200;
        }
    };
    Meter up(port, pid);
    phase.up.wrong = onThreads(inFlight, plan.count(), Put{port, plan, putHeaders});
    up.stop(phase.up);

    const QByteArray getHeaders = "x-kovra-actor: " + receiver.record.actorHeader().toLatin1() + "\r\n";
    struct Get {
        quint16 port;
        const Plan& plan;
        const QByteArray& headers;
        RawState newState() const { return RawState{std::make_unique<PlainHttpClient>(port), {}, {}}; }
        bool operator()(RawState& s, qint64 i) const {
            return s.http->exchange(s.http->head("GET", chunkPath(plan, i), headers, -1), nullptr, 0,
                                    s.answer) == 200 &&
                   plan.matches(i, s.answer.constData(), s.answer.size());
        }
    };
    Meter down(port, pid);
    phase.down.wrong = onThreads(inFlight, plan.count(), Get{port, plan, getHeaders});
    down.stop(phase.down);
    peaksReset = up.peaksReset() && down.peaksReset();
    return phase;
}

// One of `inFlight` coroutines on the one thread of the client; `next` is
// shared, so together they keep that many chunks in flight.
QCoro::Task<void> uploadChunks(CloudApiService& api, const Plan& plan, ActorProvider actor, qint64& next,
                               qint64& wrong) {
    for (qint64 i = next++; i < plan.count(); i = next++) {
        try {
            auto uploading = api.uploadChunk(plan.chunk(i), i, plan.file.id, actor, plan.transferId);
            co_await std::move(uploading);
        } catch (const std::exception& e) {
            fprintf(stderr, "upload %lld: %s\n", static_cast<long long>(i), e.what());
            ++wrong;
        }
    }
}

QCoro::Task<void> downloadChunks(CloudApiService& api, const Plan& plan, ActorProvider actor, qint64& next,
                                 qint64& wrong) {
    for (qint64 i = next++; i < plan.count(); i = next++) {
        try {
            const QByteArray bytes =
                co_await api.downloadChunk(i, plan.file.id, actor, plan.transferId, plan.file.chunkSize);
            if (!plan.matches(i, bytes.constData(), bytes.size())) {
                ++wrong;
            }
        } catch (const std::exception& e) {
            fprintf(stderr, "download %lld: %s\n", static_cast<long long>(i), e.what());
            ++wrong;
        }
    }
}

template <typename Worker>
QCoro::Task<void> inParallel(int inFlight, Worker worker) {
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i < inFlight; ++i) {
        tasks.push_back(worker());
    }
    for (QCoro::Task<void>& task : tasks) {
        co_await std::move(task);
    }
}

Phase clientPhase(CloudApiService& api, quint16 port, qint64 pid, const Plan& plan, const Device& sender,
                  const Device& receiver, int inFlight, bool& peaksReset) {
    Phase phase;
    qint64 next = 0;
    Meter up(port, pid);
    runTask(
        inParallel(inFlight, [&] { return uploadChunks(api, plan, sender.actor(), next, phase.up.wrong); }),
        kTaskTimeoutMs);
    up.stop(phase.up);

    next = 0;
    Meter down(port, pid);
    runTask(inParallel(inFlight,
                       [&] { return downloadChunks(api, plan, receiver.actor(), next, phase.down.wrong); }),
            kTaskTimeoutMs);
    down.stop(phase.down);
    peaksReset = up.peaksReset() && down.peaksReset();
    return phase;
}

// ---------------------------------------------------------------- report

QString mib(long kib) {
    return kib < 0 ? QStringLiteral("?")
                   : QString::number(double(kib) / 1024.0, 'f', 1) + QStringLiteral(" MiB");
}

void printHeader() {
    printf("%-31s %8s %7s %9s %9s %9s %11s %11s\n", "", "MB/s", "s", "in flight", "cpu s/GB", "cpu s/GB",
           "peak RSS", "peak RSS");
    printf("%-31s %8s %7s %9s %9s %9s %11s %11s\n", "", "", "", "(peak)", "bench", "stand-in", "bench",
           "stand-in");
}

void printLeg(const char* label, const Leg& leg, qint64 bytes, qint64 chunks) {
    const double gb = double(bytes) / 1e9;
    printf("%-31s %8.1f %7.2f %9d %9.2f %9.2f %11s %11s\n", label, mbps(leg, bytes), leg.seconds,
           leg.traffic.peakInFlight, leg.benchCpu / gb, leg.standInCpu / gb,
           qPrintable(mib(leg.benchPeakKib)), qPrintable(mib(leg.standInPeakKib)));
    if (leg.wrong) {
        printf("  %lld of %lld chunks WRONG\n", static_cast<long long>(leg.wrong),
               static_cast<long long>(chunks));
    }
}

QString argument(const QStringList& args, const char* name, const QString& fallback) {
    const qsizetype at = args.indexOf(QLatin1String(name));
    return at >= 0 ? args.value(at + 1, fallback) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 chunks = argument(args, "--chunks", QStringLiteral("1024")).toLongLong();
    const int inFlight = argument(args, "--in-flight", QStringLiteral("4")).toInt();
    const QString only = argument(args, "--only", QString());
    if (chunks < 1 || inFlight < 1) {
        fprintf(stderr, "cloud_bench: --chunks and --in-flight take a positive number\n");
        return 2;
    }
    const qint64 bytes = chunks * kSealedSize;

    // Its own process, so its memory is its own. It goes with the bench, also
    // when the bench dies without cleaning up.
    QProcess standIn;
    standIn.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (qEnvironmentVariableIsSet("KOVRA_BENCH_DIR")) {
        environment.insert(QStringLiteral("TMPDIR"), qEnvironmentVariable("KOVRA_BENCH_DIR"));
    }
    standIn.setProcessEnvironment(environment);
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QStringLiteral(KOVRA_CLOUD_EMULATOR_PATH), {});
    QByteArray first;
    while (!first.contains('\n') && standIn.waitForReadyRead(10000)) {
        first += standIn.readAllStandardOutput();
    }
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\n"))
            .match(QString::fromLatin1(first));
    if (!listening.hasMatch()) {
        fprintf(stderr, "cloud_bench: the stand-in did not start: %s\n", first.constData());
        return 1;
    }
    const quint16 port = quint16(listening.captured(1).toUInt());
    const qint64 pid = standIn.processId();

    CloudApiService api(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), [] { return QStringLiteral("en"); },
        cloudUserAgent(QStringLiteral("bench")));
    const Device sender(QStringLiteral("Bench sender")), receiver(QStringLiteral("Bench receiver"));
    runTask(api.registerDevice(sender.actor()));
    runTask(api.registerDevice(receiver.actor()));
    fprintf(stderr, "stand-in pid %lld on port %u; %lld chunks of %lld bytes each way, %d in flight\n",
            static_cast<long long>(pid), unsigned(port), static_cast<long long>(chunks),
            static_cast<long long>(kSealedSize), inFlight);

    bool peaksReset = true;
    Phase raw, client;
    const bool runRaw = only.isEmpty() || only == QLatin1String("raw");
    const bool runClient = only.isEmpty() || only == QLatin1String("client");
    if (runRaw) {
        const Plan plan = newPlan(api, sender, receiver, chunks);
        bool reset = false;
        raw = rawPhase(port, pid, plan, sender, receiver, inFlight, reset);
        peaksReset = peaksReset && reset;
        finish(api, plan, sender, receiver);
    }
    if (runClient) {
        const Plan plan = newPlan(api, sender, receiver, chunks);
        bool reset = false;
        client = clientPhase(api, port, pid, plan, sender, receiver, inFlight, reset);
        peaksReset = peaksReset && reset;
        finish(api, plan, sender, receiver);
    }
    const long standInLifetimeKib = peakRssKib(pid);
    standIn.terminate();
    standIn.waitForFinished(10000);

    // Other work on the machine moves these figures; the load says how much there was.
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QByteArray load =
        loadavg.open(QIODevice::ReadOnly) ? loadavg.readLine().trimmed() : QByteArray("?");
    printf("\n%lld chunks of %lld bytes (1 MiB sealed) each way, %d in flight, loopback; load %s\n",
           static_cast<long long>(chunks), static_cast<long long>(kSealedSize), inFlight, load.constData());
    printHeader();
    if (runRaw) {
        printLeg("plain HTTP/1.1 client, PUT", raw.up, bytes, chunks);
        printLeg("plain HTTP/1.1 client, GET", raw.down, bytes, chunks);
    }
    if (runClient) {
        printLeg("CloudApiService, uploadChunk", client.up, bytes, chunks);
        printLeg("CloudApiService, downloadChunk", client.down, bytes, chunks);
    }
    if (runRaw && runClient) {
        printf("client share of raw:  upload %.0f %%  download %.0f %%  (target >= 80 %%)\n",
               100.0 * mbps(client.up, bytes) / mbps(raw.up, bytes),
               100.0 * mbps(client.down, bytes) / mbps(raw.down, bytes));
    }
    printf("stand-in peak RSS over the run: %s (target < 100 MiB)%s\n", qPrintable(mib(standInLifetimeKib)),
           peaksReset ? "" : "  [per-phase peaks could not be reset: figures above are peaks so far]");
    // The stand-in's own counts must match too: one request per chunk, no
    // retries, every body byte.
    qint64 wrong = raw.up.wrong + raw.down.wrong + client.up.wrong + client.down.wrong;
    for (const Leg* leg : {&raw.up, &client.up, &raw.down, &client.down}) {
        const bool up = leg == &raw.up || leg == &client.up;
        const qint64 counted = up ? leg->traffic.bytesIn : leg->traffic.bytesOut;
        if (leg->seconds > 0 && (counted != bytes || leg->traffic.requests != chunks)) {
            printf("the stand-in counted %lld requests and %lld body bytes %s, not %lld and %lld\n",
                   static_cast<long long>(leg->traffic.requests), static_cast<long long>(counted),
                   up ? "in" : "out", static_cast<long long>(chunks), static_cast<long long>(bytes));
            ++wrong;
        }
    }
    printf("content: %s\n", wrong ? "WRONG (see above)" : "every chunk downloaded equals the one uploaded");
    return wrong ? 1 : 0;
}
