#pragma once
// The progress of the running downloads as text: one bar line per task, redrawn in place on a
// terminal.

#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cli {

struct TaskProgress {
    QString name;
    std::int64_t size = 0;  // 0 when the server gave none
    std::int64_t done = 0;
    double speed = 0;  // bytes per second
};

// "0:37", "12:05", "1:02:03"; "--:--" when it cannot be told (no size, no speed, too long).
QString remainingTime(std::int64_t size, std::int64_t done, double speed);

// The columns of a whole bar.
inline constexpr int kProgressBar = 20;

// Columns a terminal gives the text: 2 for wide (East Asian) characters, 1 for others.
int displayWidth(const QString& text);

// The name cut to at most `columns`, keeping what tells it from its neighbours: the segment tag at
// its end ("… 3-2"), the end of the title before it and, when there is room, the part's number at
// its start: "12 ...的结局 3-2". Wide characters count two columns and are never split.
QString cutName(const QString& name, int columns);

// The rows a line of text takes on a terminal `width` columns wide that wraps it (a wide character
// that would straddle the edge starts the next row). An empty line takes one.
int terminalRows(const QString& line, int width);

// "[#########-----------]  45%  22.5MB/50.0MB  1.00 MB/S  0:27  3 Title 2-1" in at most `width`
// columns; control characters of the name escaped. When the line is narrow the bar gets shorter
// or goes, then the sizes, the speed and the time go, before the name is cut (with cutName).
// longestBar: the bar's columns at most (the view gives every line the same).
QString progressLine(const TaskProgress& task, int width, int longestBar = kProgressBar);
// The bar's columns in the line of the task alone; 0 when it has no room for one.
int progressBarWidth(const TaskProgress& task, int width);

// Draws the bar lines of the running tasks below the messages printed so far. On a terminal each
// draw replaces the previous bars; otherwise nothing but the messages is written (a log file
// gets no bars). Warnings and failures go to `err` (the bars are taken away and drawn again
// around them, for when both streams are the same terminal).
class ProgressView {
public:
    ProgressView(QIODevice* out, QIODevice* err, bool terminal, int width = 80)
        : out_(out), err_(err ? err : out), terminal_(terminal), width_(width) {}

    // The terminal has a new width: the bars drawn for the old one are taken away, counting the
    // rows they take now, and drawn again to fit.
    void resize(int width);
    // Replaces the bars with these.
    void draw(const QList<TaskProgress>& running);
    // One line above the bars, its control characters escaped.
    void message(const QString& line);
    // The same on the error stream.
    void warn(const QString& line);
    // The task has ended: its bar is not drawn again.
    void forget(const QString& name);
    // Takes the bars away (at the end of the run).
    void clear();

private:
    void erase();
    void write();

    QIODevice* out_;
    QIODevice* err_;
    bool terminal_;
    int width_;
    // The bar lines on the screen, as written.
    QStringList drawn_;
    QList<TaskProgress> running_;
};

}  // namespace cli
