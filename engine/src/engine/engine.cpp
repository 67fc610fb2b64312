#include "engine/engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::engine {

EngineProject EngineProject::fromDataFolder(const QString& dataFolder) {
    const QDir data(dataFolder);
    EngineProject project;
    project.assetsPath = data.filePath(QStringLiteral("assets"));
    project.icuDataPath = data.filePath(QStringLiteral("icudtl.dat"));
    project.applicationLibraryPath = data.filePath(QStringLiteral("app.so"));
    return project;
}

QString EngineProject::defaultDataFolder() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
}

Engine::Engine(EngineProject project, ApplicationEntry entry, QObject* parent)
    : QObject(parent),
      _project(std::move(project)),
      _entry(std::move(entry)),
      _messenger(std::make_unique<EngineMessenger>()) {}

Engine::~Engine() {
    // The application lives in the view and talks through the messenger:
    // the view goes first, whoever else owns it.
    delete _view.data();
}

bool Engine::run(QWidget* parent) {
    if (!_entry || _started) {
        return false;
    }
    _started = true;
    _view = new QWidget(parent);
    _view->setLayout(new QVBoxLayout);
    _view->layout()->setContentsMargins(0, 0, 0, 0);
    ApplicationContext context{_messenger->applicationSide(), _project.entryPointArguments,
                               _project.assetsPath, _view};
    _entry(context);
    // The view is laid out once the entry has returned; a widget view has
    // nothing further to wait for before it can be shown.
    QTimer::singleShot(0, this, &Engine::firstFrame);
    return true;
}

}  // namespace kovra::engine
