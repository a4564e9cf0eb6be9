#pragma once

// kvrviews: a Qt Widgets host window for the SDK's views, used as a host
// application would use them. Each part of the program lives in its own
// source file in this folder and registers itself here with a static
// KvrviewsPart::Registrar: the options it reads and what it does at each
// stage of the run. Its CMake fragment (<name>.cmake) links what it needs.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QWidget;
struct KelvoroTVDelegate;

namespace KvrviewsPart {

// What the parts share during one run.
struct Run {
    std::map<QString, QString> options;  // "--name value" (flags map to "")
    QWidget* window = nullptr;           // the host window
    // What parts add to the SDK delegate before the SDK starts (set them
    // before the Start stage).
    std::vector<std::function<void(KelvoroTVDelegate& delegate)>> delegateExtensions;
    bool has(const char* name) const { return options.count(QString::fromLatin1(name)) > 0; }
    QString value(const char* name) const
    {
        auto it = options.find(QString::fromLatin1(name));
        return it == options.end() ? QString() : it->second;
    }
};

// The stages of a run, in order; within a stage the parts run in name
// order. A part's step returns false to end the run with exit status 2 (say
// why on stderr).
//   Prepare  options checked, before the application object exists
//   Window   the host window is made (not shown yet)
//   Start    the SDK is started with kvrviews as its delegate
//   Content  what the host gives the SDK before its button shows
//   Show     the cast button is placed and the window shown
//   Open     what runs once everything is up
//   Finish   after the loop ended (a set that kvrviews started is stopped)
enum class Stage { Prepare, Window, Start, Content, Show, Open, Finish };
using Step = std::function<bool(Stage stage, Run& run)>;

struct Entry {
    std::string usage;          // lines printed by "kvrviews --help"
    QStringList valueOptions;   // options followed by a value
    QStringList flags;          // options without one
    Step step;
};

struct Registrar {
    Registrar(const std::string& name, Entry entry);
};

std::map<std::string, Entry>& table();

// One JSON object per line on standard output, flushed at once.
void printLine(const QString& line);

}  // namespace KvrviewsPart
