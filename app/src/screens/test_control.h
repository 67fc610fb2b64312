#pragma once

#include <QStringList>

class QObject;
class QString;

namespace kovra {

inline constexpr char kTestControlEnv[] = "KOVRA_TEST_CONTROL";

// For the end-to-end tests only: with KOVRA_TEST_CONTROL=stdin and the
// process in a network namespace made by `ip netns`, lines on stdin act on the
// running program and answer with "TestControl: ..." log lines.
//   text <objectName>     the text a shown item shows, without its
//                         direction marks (the newest dialog first, then the
//                         snack bar, then the page; tray cards' items are
//                         "<item>:<job id>")
//   press <objectName>    clicks that shown button, a switch turning over as
//                         under a click ("disabled <objectName>" when it is
//                         shown but not enabled)
//   focus <objectName>    presses Tab until that item has the focus
//   key <key>             presses a key ("Return", "Escape", "Tab", "Space",
//                         "Up", "Home", "Ctrl+V") where the focus is
//   type <objectName> <text>   focuses that field and types the text
//   drop <objectName> <path>...  drags files from outside onto the item's
//                         centre and lets go
//   choose <objectName> <text>   opens that list, brings the entry showing
//                         the text into sight and clicks it
//   where <objectName>    "<objectName> at <x>,<y> size <w>x<h> in <W>x<H>":
//                         where the item is drawn in the window's scene
//   property <objectName> <name>   "<objectName>.<name>=<value>": what a shown
//                         item shows beyond its text (a switch's checked, a
//                         list's displayText, an icon's name)
//   pick <path>...        answers the open file picker with those files, as
//                         its Open button does
//   route <name>          pushes that route
//   jobs                  one line per tray job: id, title, phase
//   favourite-add <deviceId> <identityKey> <name>
//   favourites            one line per favourite: id, identity key, name
//   log-panel             opens the log panel (its items answer text and press)
// The words of a line are separated by tabs, so texts and paths may hold
// blanks. Every answer is one line: in it a line break reads "\n", a
// carriage return "\r", other breaks "\u" and four hex digits, and a
// backslash "\\". Anywhere else (no variable, the host's own namespace) it does
// nothing.
void installTestControl();

// Acts on one line, split into its words, as a line on stdin does.
void runTestControlCommand(const QStringList& args);

// The shown item the verbs act on: in the newest open dialog, else the snack
// bar, else the current page, else the rest of the root view; null when none
// is shown.
QObject* findShownItem(const QString& objectName);

}  // namespace kovra
