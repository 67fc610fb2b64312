#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

class QWidget;

namespace kovra {

class AppLocalizationsObject;
class DialogHost;

// What shared views read of the root view: its catalogue, its text scale, its
// dialog host and its window, each null (or 1) while no root view is
// attached. The program has one, which QML reads as `Ui`; views that are not
// made by QML reach it through current().
class ViewContext : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    // The program's context once it exists, else null.
    static ViewContext* current();

    virtual AppLocalizationsObject* strings() const = 0;
    virtual double textScale() const = 0;
    virtual DialogHost* dialogs() const = 0;
    // The program's window.
    virtual QWidget* window() const = 0;
    // Whether dialogs can be shown now (a root view with its overlay exists).
    bool hasOverlay() const;

signals:
    void localeChanged();
    void textScaleChanged();

protected:
    // The last one made is the program's.
    explicit ViewContext(QObject* parent = nullptr);
    ~ViewContext() override;
};

}  // namespace kovra
