#include "utilities/async.h"

#include "services/logging.h"

namespace kovra {

void logSpawnFailure(const QString& label, const QString& error) {
    xPrint(label + QStringLiteral(": ") + error);
}

}  // namespace kovra
