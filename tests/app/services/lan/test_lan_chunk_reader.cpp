#include <gtest/gtest.h>

#include <deque>

#include "run_task.h"
#include "services/lan/lan_chunk_reader.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

// A body handed over in the given pieces.
ChunkReader::Source piecesOf(std::vector<QByteArray> pieces) {
    auto queue = std::make_shared<std::deque<QByteArray>>(pieces.begin(), pieces.end());
    return [queue]() -> QCoro::Task<std::optional<QByteArray>> {
        if (queue->empty()) {
            co_return std::nullopt;
        }
        QByteArray p = queue->front();
        queue->pop_front();
        co_return p;
    };
}

std::vector<QByteArray> split(const QByteArray& body, std::vector<int> cuts) {
    std::vector<QByteArray> out;
    int at = 0;
    for (int c : cuts) {
        out.push_back(body.mid(at, c - at));
        at = c;
    }
    out.push_back(body.mid(at));
    return out;
}

enum class Read { Joined, Pieces };

// Reads header, sealed bytes, header, ... and describes what came. The
// sealed bytes are taken joined or as views into the received pieces.
QString readAllChunks(ChunkReader& reader, Read how = Read::Joined) {
    QString out;
    try {
        while (auto h = test::runTask(reader.readHeader())) {
            QByteArray sealed;
            if (how == Read::Joined) {
                sealed = test::runTask(reader.readExactly(h->sealedLength));
            } else {
                for (const QByteArray& piece : test::runTask(reader.readPiecesExactly(h->sealedLength))) {
                    EXPECT_FALSE(piece.isEmpty());
                    sealed += piece;
                }
                EXPECT_EQ(sealed.size(), qsizetype(h->sealedLength));
            }
            out +=
                QStringLiteral("[%1/%2:%3]").arg(h->plainLength).arg(h->sealedLength).arg(sealed.count('s'));
        }
        out += "end";
    } catch (const FormatException& e) {
        out += e.message();
    }
    return out;
}

QByteArray chunk(quint32 plain, quint32 sealed) {
    return encodeLanChunkHeader(plain, sealed) + QByteArray(sealed, 's');
}

}  // namespace

TEST(LanChunkReader, HeaderLimitsAndTruncation) {
    const struct {
        QByteArray body;
        QString expected;
    } cases[] = {
        {{}, "end"},
        {chunk(0, 28), "[0/28:28]end"},
        {chunk(5, 33) + chunk(0, 28), "[5/33:33][0/28:28]end"},
        {encodeLanChunkHeader(33'554'433, 28), "invalid LAN chunk length"},
        {encodeLanChunkHeader(0, 27), "invalid LAN chunk length"},
        {encodeLanChunkHeader(0, 33'554'461), "invalid LAN chunk length"},
        {encodeLanChunkHeader(0xffffffffu, 0xffffffffu), "invalid LAN chunk length"},
        {chunk(0, 28) + QByteArray(7, 'x'), "[0/28:28]truncated LAN chunk header"},
        {encodeLanChunkHeader(10, 38) + QByteArray(37, 's'), "truncated LAN upload body"},
    };
    for (const auto& c : cases) {
        for (const Read how : {Read::Joined, Read::Pieces}) {
            ChunkReader reader(piecesOf({c.body}));
            EXPECT_EQ(readAllChunks(reader, how), c.expected) << c.body.toHex().toStdString();
        }
    }
}

TEST(LanChunkReader, LargestLengthsAreAccepted) {
    ChunkReader reader(
        piecesOf({encodeLanChunkHeader(33'554'432, 33'554'460), QByteArray(33'554'460, 's')}));
    EXPECT_EQ(readAllChunks(reader), "[33554432/33554460:33554460]end");
}

TEST(LanChunkReader, PieceBoundariesDoNotMatter) {
    const QByteArray body = chunk(3, 31) + chunk(0, 28) + chunk(100, 128);
    const std::vector<std::vector<int>> cutSets = {
        {}, {1}, {7, 8, 9}, {8}, {39}, {40, 41, 42, 43}, {10, 20, 30, 50, 60, 70, 80, 90, 100, 150, 200},
    };
    for (const auto& cuts : cutSets) {
        auto pieces = split(body, cuts);
        pieces.insert(pieces.begin() + 1, QByteArray());  // empty pieces are skipped
        for (const Read how : {Read::Joined, Read::Pieces}) {
            ChunkReader reader(piecesOf(pieces));
            EXPECT_EQ(readAllChunks(reader, how), "[3/31:31][0/28:28][100/128:128]end");
        }
    }
    // Byte by byte.
    std::vector<QByteArray> bytes;
    for (char c : body) {
        bytes.push_back(QByteArray(1, c));
    }
    ChunkReader reader(piecesOf(bytes));
    EXPECT_EQ(readAllChunks(reader), "[3/31:31][0/28:28][100/128:128]end");
    ChunkReader byPieces(piecesOf(bytes));
    EXPECT_EQ(readAllChunks(byPieces, Read::Pieces), "[3/31:31][0/28:28][100/128:128]end");
}

TEST(LanChunkReader, PiecesAreViewsIntoTheReceivedBytes) {
    // Two chunks in one received piece, the second running into the next.
    const QByteArray first = chunk(2, 30) + chunk(4, 32).left(20);
    const QByteArray second = chunk(4, 32).mid(20);
    ChunkReader reader(piecesOf({first, second}));
    ASSERT_TRUE(test::runTask(reader.readHeader()));
    const auto a = test::runTask(reader.readPiecesExactly(30));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].constData(), first.constData() + 8);  // no copy
    ASSERT_TRUE(test::runTask(reader.readHeader()));
    const auto b = test::runTask(reader.readPiecesExactly(32));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].constData(), first.constData() + 46);
    EXPECT_EQ(b[0].size() + b[1].size(), 32);
    EXPECT_EQ(b[1].constData(), second.constData());
    EXPECT_FALSE(test::runTask(reader.readHeader()));
}

TEST(LanChunkReader, ReadAtMostStopsAtTheEnd) {
    ChunkReader reader(piecesOf({"abc", "defg"}));
    EXPECT_EQ(test::runTask(reader.readAtMost(2)), "ab");
    EXPECT_EQ(test::runTask(reader.readAtMost(4)), "cdef");
    EXPECT_EQ(test::runTask(reader.readAtMost(10)), "g");
    EXPECT_EQ(test::runTask(reader.readAtMost(10)), "");
}
