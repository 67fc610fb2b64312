#pragma once

#include <QList>
#include <QStringList>
#include <optional>

#include "file_picker/file_picker.h"
#include "utilities/async.h"

namespace kovra::test {

// A picker whose dialog answers as the test says: each pick takes the next
// scripted answer; without one it stays open until the test answers it, and
// a pick while it is open throws PickerAlreadyActive, as the system's does.
class FakeFilePicker final : public platform::FilePicker {
public:
    QCoro::Task<std::optional<QStringList>> pick(bool photos) override {
        calls.append(photos);
        if (_open) {
            throw platform::PickerAlreadyActive(QStringLiteral("already_active"));
        }
        if (!answers.isEmpty()) {
            co_return answers.takeFirst();
        }
        _open.emplace();
        const Later<std::optional<QStringList>>::Waiting waiting = _open->wait();
        co_return co_await waiting;
    }

    bool isOpen() const { return _open.has_value(); }
    // Answers the open pick: the files, or none as a closed dialog does.
    void answer(std::optional<QStringList> files) {
        if (!_open) {
            return;
        }
        Later<std::optional<QStringList>> open = std::move(*_open);
        _open.reset();
        open.set(std::move(files));
    }

    // The answers of the next picks, in order.
    QList<std::optional<QStringList>> answers;
    // Each pick's photo flag, in order.
    QList<bool> calls;

private:
    std::optional<Later<std::optional<QStringList>>> _open;
};

}  // namespace kovra::test
