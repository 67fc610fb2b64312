#pragma once

#include "known_folders/known_folders.h"

namespace kovra::test {

// Folders as the test sets them; none means the platform has no such folder.
class FakeKnownFolders final : public platform::KnownFolders {
public:
    std::optional<QString> downloadsPath;
    std::optional<QString> documentsPath;
    QString tempPath = QStringLiteral("/tmp");
    std::optional<QString> appDataPath;

    std::optional<QString> downloads() override { return downloadsPath; }
    std::optional<QString> documents() override { return documentsPath; }
    QString temp() override { return tempPath; }
    std::optional<QString> appData() override { return appDataPath; }
};

}  // namespace kovra::test
