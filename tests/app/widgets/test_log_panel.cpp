// The log panel's controller over a ring of the test's own: what it shows,
// Pause and Resume, and where its handle sends the panel.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <utility>
#include <vector>

#include "widgets/log_panel.h"

using namespace kovra;

namespace {

// A ring that behaves as the process's does: paused, it is empty and keeps nothing.
class FakeLogRing final : public LogRingAccess {
public:
    QStringList lines() const override { return _lines; }
    bool recording() const override { return _recording; }
    void pause() override {
        _recording = false;
        _lines.clear();
    }
    void resume() override { _recording = true; }

    void log(const QString& line) {
        if (_recording) {
            _lines << line;
        }
    }

private:
    QStringList _lines;
    bool _recording = true;
};

struct LogPanelFixture : ::testing::Test {
    FakeLogRing ring;
    std::vector<std::pair<double, LogPanelController::Curve>> slides;

    std::unique_ptr<LogPanelController> open() {
        auto panel = std::make_unique<LogPanelController>(ring);
        QObject::connect(
            panel.get(), &LogPanelController::slideRequested,
            [this](double target, LogPanelController::Curve curve) { slides.emplace_back(target, curve); });
        return panel;
    }
};

}  // namespace

TEST_F(LogPanelFixture, ShowsTheRingAsItWasWhenOpenedOrLastRefreshed) {
    auto empty = open();
    EXPECT_EQ(empty->text(), QStringLiteral("No logs yet."));
    EXPECT_DOUBLE_EQ(empty->hidden(), 0);

    ring.log(QStringLiteral("a"));
    ring.log(QStringLiteral("b"));
    auto panel = open();
    EXPECT_EQ(panel->text(), QStringLiteral("a\nb\n"));
    ring.log(QStringLiteral("c"));
    EXPECT_EQ(panel->text(), QStringLiteral("a\nb\n"));
    panel->refresh();
    EXPECT_EQ(panel->text(), QStringLiteral("a\nb\nc\n"));
}

TEST_F(LogPanelFixture, PauseEmptiesTheRingAndKeepsNothingUntilResume) {
    ring.log(QStringLiteral("before"));
    auto panel = open();
    QSignalSpy recording(panel.get(), &LogPanelController::recordingChanged);
    ASSERT_TRUE(panel->recording());

    panel->toggleRecording();
    EXPECT_FALSE(panel->recording());
    EXPECT_EQ(panel->text(), QStringLiteral("No logs yet."));
    ring.log(QStringLiteral("while paused"));
    panel->refresh();
    EXPECT_EQ(panel->text(), QStringLiteral("No logs yet."));

    panel->toggleRecording();
    EXPECT_TRUE(panel->recording());
    ring.log(QStringLiteral("after"));
    panel->refresh();
    EXPECT_EQ(panel->text(), QStringLiteral("after\n"));
    EXPECT_EQ(recording.count(), 2);
}

TEST_F(LogPanelFixture, AReleasedHandleHidesPastTheMiddleOrOnAQuickFlickRightElseShowsAgain) {
    const struct {
        double draggedShare;  // of the panel's width, rightwards
        double velocity;
        double target;
        LogPanelController::Curve curve;
    } rows[] = {
        {0.4, 50, 0, LogPanelController::EaseIn},     // a slow drag hiding 40 %
        {0.1, 900, 1, LogPanelController::Standard},  // a quick flick from 10 %
        {0.6, 0, 1, LogPanelController::Standard},
        {0.3, -900, 0, LogPanelController::EaseIn},  // flung back left
        {1.7, 0, 1, LogPanelController::Standard},   // dragged past the edge
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.draggedShare);
        slides.clear();
        auto panel = open();
        panel->beginHandleDrag();
        // In two moves, as the view reports them.
        panel->dragHandleBy(row.draggedShare * 200, 400);
        panel->dragHandleBy(row.draggedShare * 200, 400);
        EXPECT_DOUBLE_EQ(panel->hidden(), std::min(1.0, row.draggedShare));
        panel->releaseHandle(row.velocity);
        ASSERT_EQ(slides.size(), 1u);
        EXPECT_EQ(slides[0], std::make_pair(row.target, row.curve));
    }
}

TEST_F(LogPanelFixture, TappingTheHandleShowsAHiddenPanelAndHidesAShownOne) {
    auto panel = open();
    panel->tapHandle();
    panel->setHidden(1);
    panel->tapHandle();
    panel->setHidden(0.5);  // half way counts as shown
    panel->tapHandle();
    const std::vector<std::pair<double, LogPanelController::Curve>> expected{
        {1, LogPanelController::Standard},
        {0, LogPanelController::Standard},
        {1, LogPanelController::Standard}};
    EXPECT_EQ(slides, expected);
}
