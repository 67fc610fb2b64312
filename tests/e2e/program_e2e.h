#pragma once

// The program as users start it, driven from an end-to-end test: its
// top-level window on the X server, its log lines, and its test control
// (KOVRA_TEST_CONTROL=stdin, which exists only in a namespace of its own).
#include <xcb/xcb.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace kovra::e2e {

// The program's top-level window on the X server, found by its process id.
class XWindow {
public:
    XWindow();
    ~XWindow();
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;

    bool connected() const { return _root != 0; }
    xcb_atom_t atom(const char* name);
    // The largest window of that process (Qt keeps a small leader window too).
    bool find(qint64 pid);
    bool viewable();
    QSize size() const { return _size; }
    // Whether the window carries an icon for the desktop (_NET_WM_ICON).
    bool hasIcon();
    QImage grab();
    // A key pressed and let go over the window, as the X server delivers a
    // keyboard's key (`keysym` e.g. 0xff0d Return).
    bool type(uint32_t keysym);
    // What the window manager sends for the title bar's close button.
    void askToClose();
    // Above every other window, as a click on it would bring it: with no
    // window manager, two programs' windows lie on top of each other.
    void raise();

private:
    xcb_connection_t* _connection = nullptr;
    xcb_window_t _root = 0;
    xcb_window_t _window = 0;
    xcb_atom_t _pidAtom = 0;
    QSize _size;
};

// A text of a test control answer as the item shows it: the answer escapes
// line breaks and backslashes to keep to one line.
QString unescapedAnswer(const QString& answer);

// A home of the program's own under `dir`: profile (tray on), runtime,
// config and data folders, the files to send in "files".
QProcessEnvironment programHome(const QDir& dir, const QString& busAddress, const QString& endpoint);

// One run of the program, its log lines (it copies them to stderr when
// asked) and the verbs of its test control.
class Program {
public:
    Program(const QStringList& arguments, const QProcessEnvironment& env, const QString& folder);
    // Another build of the program (an installed one).
    Program(const QString& programPath, const QStringList& arguments, const QProcessEnvironment& env,
            const QString& folder);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool logged(const QString& text) const { return output.contains(text); }
    // The first log line from `from` on that matches, waiting up to timeoutMs.
    std::optional<QRegularExpressionMatch> waitLine(const QString& pattern, qsizetype from,
                                                    int timeoutMs = 10000);
    // A line for the test control (fields split by tabs).
    void command(const QStringList& fields);
    // Sends a line and waits for the control's answer `pattern` (after
    // "TestControl: ").
    std::optional<QRegularExpressionMatch> ask(const QStringList& fields, const QString& pattern,
                                               int timeoutMs = 2000);

    // What an item shows right now; nothing when it is not on screen.
    std::optional<QString> shownText(const QString& objectName);
    // The text an item shows, once that item is on screen.
    QString dialogText(const QString& objectName);
    // Waits until the item's text matches; the last text seen otherwise.
    QString waitText(const QString& objectName, const QRegularExpression& wanted, int timeoutMs = 10000);
    bool waitShown(const QString& objectName, int timeoutMs = 10000);
    bool waitGone(const QString& objectName);
    // Presses a shown item once it is on screen.
    bool press(const QString& objectName);

    // The window's picture once the page below the app bar (whose cover
    // drifts) has not changed for a tenth of a second, saved as an artifact.
    QImage settledShot(const QString& artifact, const std::function<bool(const QImage&)>& also = {});

    QProcess process;
    QString output;
    QElapsedTimer timer;

private:
    // Until `done`, asking at most every few milliseconds: a program that
    // answers questions back to back has little time left for what the test
    // waits for.
    static bool _poll(const std::function<bool()>& done, int timeoutMs);

    QByteArray _partial;
};

}  // namespace kovra::e2e
