// Program start of the application logic (a minimal window for now).
#include <QApplication>
#include <QLabel>

#include "build_constants.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kovra"));
    QApplication::setApplicationVersion(QString::fromLatin1(kovra::build::kAppVersion));
    QLabel window(QStringLiteral("Kovra"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(450, 500);
    window.show();
    return app.exec();
}
