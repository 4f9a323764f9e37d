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

// Columns a terminal gives the text: 2 for wide (East Asian) characters, 1 for others.
int displayWidth(const QString& text);

// "[#########-----------]  45%  22.5MB/50.0MB  1.00 MB/S  0:27  3 Title 2-1", cut to at most
// `width` columns (the name is cut first); control characters of the name escaped.
QString progressLine(const TaskProgress& task, int width);

// Draws the bar lines of the running tasks below the messages printed so far. On a terminal each
// draw replaces the previous bars; otherwise nothing but the messages is written (a log file
// gets no bars).
class ProgressView {
public:
    ProgressView(QIODevice* out, bool terminal, int width = 80)
        : out_(out), terminal_(terminal), width_(width) {}

    void setWidth(int width) { width_ = width; }
    // Replaces the bars with these.
    void draw(const QList<TaskProgress>& running);
    // One line above the bars, its control characters escaped.
    void message(const QString& line);
    // The task has ended: its bar is not drawn again.
    void forget(const QString& name);
    // Takes the bars away (at the end of the run).
    void clear();

private:
    void erase();
    void write();

    QIODevice* out_;
    bool terminal_;
    int width_;
    int drawn_ = 0;
    QList<TaskProgress> running_;
};

}  // namespace cli
