#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "engine/binary_messenger.h"

namespace kovra::engine {

// Where the engine finds what it runs: the folder "data" beside the
// program holds the asset folder, the ICU data file and the application
// logic; the entry-point arguments are handed over in command-line order.
// In this build the application logic is linked into the program, so the
// library path only records the layout.
struct EngineProject {
    QString assetsPath;
    QString icuDataPath;
    QString applicationLibraryPath;
    QStringList entryPointArguments;

    static EngineProject fromDataFolder(const QString& dataFolder);
    // The "data" folder beside the running program.
    static QString defaultDataFolder();
};

// What the application logic is given when the engine starts it.
struct ApplicationContext {
    BinaryMessenger& messenger;
    QStringList arguments;
    QString assetsPath;
    // The view the application draws into; it belongs to the host's window.
    QWidget* view;
};

using ApplicationEntry = std::function<void(ApplicationContext&)>;

// The engine of one window: the messenger between host and application
// and the view. It starts the application logic once and reports the first
// frame so the host can show its window only then.
class Engine : public QObject {
    Q_OBJECT
public:
    Engine(EngineProject project, ApplicationEntry entry, QObject* parent = nullptr);
    ~Engine() override;

    const EngineProject& project() const { return _project; }
    BinaryMessenger& hostMessenger() { return _messenger->hostSide(); }
    EngineMessenger& messenger() { return *_messenger; }
    QWidget* view() const { return _view; }

    // Creates the view (owned by `parent`) and runs the application entry.
    // False when there is no entry.
    bool run(QWidget* parent);

signals:
    // The application has put its first content into the view.
    void firstFrame();

private:
    EngineProject _project;
    ApplicationEntry _entry;
    std::unique_ptr<EngineMessenger> _messenger;
    QPointer<QWidget> _view;
    bool _started = false;
};

}  // namespace kovra::engine
