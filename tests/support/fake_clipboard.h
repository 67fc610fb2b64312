#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "clipboard/clipboard.h"

namespace kovra::test {

// Keeps what was put on it, in order, and touches no desktop clipboard.
class FakeClipboard final : public platform::Clipboard {
public:
    void setText(const QString& text) override { texts.append(text); }
    void setFiles(const QStringList& paths) override { files.append(paths); }

    QStringList texts;
    QList<QStringList> files;
};

}  // namespace kovra::test
