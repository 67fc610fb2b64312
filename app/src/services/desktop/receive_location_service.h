#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace kovra {

namespace platform {
class KnownFolders;
}

// Where received files go by default.
class ReceiveLocationService {
public:
    // The user's Downloads folder, else the Documents folder (each made when
    // missing); throws StateError when neither can be had.
    static QCoro::Task<QString> defaultDirectory();

    // Test seam: the folders to choose from (null: the system's).
    static void setKnownFoldersForTest(platform::KnownFolders* folders);
};

}  // namespace kovra
