# The outside headers nearly every source reads (Qt's core classes, the
# coroutine library and the JSON reader): parsed once per library instead of
# once per file, which was about half of each file's compile time.
set(KOVRA_PCH_QT_CORE
  <QObject> <QString> <QStringList> <QByteArray> <QList> <QHash> <QMap> <QSet> <QVariant> <QPointer>
  <QDateTime> <QElapsedTimer> <QTimer> <QDir> <QFile> <QFileInfo> <QUrl>
  <algorithm> <functional> <map> <memory> <optional> <string> <vector>)
set(KOVRA_PCH_COMMON ${KOVRA_PCH_QT_CORE} <nlohmann/json.hpp> <QCoro/QCoroTask> <QCoro/QCoroTimer>)
set(KOVRA_PCH_NETWORK <QHostAddress> <QTcpSocket> <QTcpServer> <QNetworkAccessManager> <QNetworkReply>
  <QCoro/QCoroNetwork>)
set(KOVRA_PCH_VIEWS <QAbstractListModel> <QQmlEngine> <QQuickItem> <QtQml/qqmlregistration.h>)

# kovra_precompile(<target> [headers...]): the common set, plus any given.
function(kovra_precompile target)
  target_precompile_headers(${target} PRIVATE ${KOVRA_PCH_COMMON} ${ARGN})
endfunction()
