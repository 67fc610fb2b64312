#pragma once

#include <gtest/gtest.h>

#include <QSet>
#include <QString>

#include "cloud_emulator/cloud_emulator.h"

namespace kovra::test {

// The transfers a stand-in made, one at a time, each handed out once.
class NewTransfers {
public:
    explicit NewTransfers(emu::CloudEmulator& emulator) : _emulator(emulator) {}

    // The first transfer not handed out yet; fails the test when none is.
    QString next() {
        for (const emu::EmulatorTransfer& t : _emulator.transfers()) {
            if (!_seen.contains(t.id)) {
                _seen.insert(t.id);
                return t.id;
            }
        }
        ADD_FAILURE() << "no new transfer";
        return {};
    }
    // Counts `id` as handed out already.
    void markSeen(const QString& id) { _seen.insert(id); }

private:
    emu::CloudEmulator& _emulator;
    QSet<QString> _seen;
};

}  // namespace kovra::test
