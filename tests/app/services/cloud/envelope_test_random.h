#pragma once

#include <gtest/gtest.h>
#include <QByteArray>
#include <QList>
#include <memory>

#include "services/cloud/envelope_crypto.h"

namespace kovra::test {

// Hands out the given byte strings in order, one per request, so that
// content keys and nonces are fixed; a request of another size, or one more
// than scripted, fails the test.
inline RandomSource scriptedRandom(QList<QByteArray> draws) {
    auto queue = std::make_shared<QList<QByteArray>>(std::move(draws));
    return [queue](int count) {
        if (queue->isEmpty()) {
            ADD_FAILURE() << "unexpected random draw of " << count << " bytes";
            return QByteArray(count, '\0');
        }
        QByteArray next = queue->takeFirst();
        EXPECT_EQ(next.size(), count);
        return next;
    };
}

}  // namespace kovra::test
