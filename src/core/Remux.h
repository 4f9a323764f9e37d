#pragma once
// A finished FLV part put into MP4 or MKV: the streams copied as they are (no re-encoding)
// through FFmpeg's libraries, the new file checked against the FLV, and only then the FLV
// replaced. One remux at a time on a worker thread, like the joins; its end is told on the
// list's own thread.

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

#include "core/Naming.h"
#include "core/Provenance.h"

class QThread;

namespace remux {

// What a part is kept as. Flv: as downloaded or joined, nothing to do.
enum class Format { Flv, Mp4, Mkv };

// ".mp4", ".mkv"; ".flv" for Flv.
QString endingOf(Format format);
// The work name's ending while the new file is written: the ending plus ".zoq".
QString workEndingOf(Format format);

// Why a remux did not replace the FLV, for whoever tells the user. The FLV stays in every case.
struct RemuxFailure {
    enum Kind {
        None,
        NoOutputName,  // no name could be taken for the new file; code: errno
        Unreadable,    // the FLV could not be opened or read as a video; code: FFmpeg's error
        NoStreams,     // the FLV holds neither video nor audio
        Unsupported,   // a stream's codec cannot go into the chosen container; code: codec id
        // A stream's codec header (decoder configuration) is not valid, so the container cannot
        // describe it; code: FFmpeg's error.
        BadCodecHeader,
        Subtitles,     // the subtitles beside the part could not be read; code: FFmpeg's error
        WriteFailed,   // the new file could not be written (a full disk, …); code: FFmpeg's error
        StreamMissing,  // the new file lacks a stream of the FLV, or holds another codec
        WrongDuration,  // the new file's duration is off by more than a frame; code: ms of
                        // difference
        NotRenamed,     // the new file could not take its final name; code: errno
        Stopped,        // ended by a close
    };
    Kind kind = None;
    int code = 0;
};

// errno as FFmpeg's error code carries it (a full disk: ENOSPC); 0 when it is no errno.
int errnoOf(int averror);
// FFmpeg's own English words for one of its error codes, for a front end that shows them.
void errorText(int averror, char* buffer, int size);

// Copies every video and audio stream of source into output (a file that may exist: it is
// written over) in the given container; MP4 gets its index first (faststart). subtitles: an
// ASS file put in as a subtitle track (MKV only), or empty. stop is looked at between packets.
// Blocking; any thread.
RemuxFailure writeRemux(const QString& source, const QString& output, Format format,
                        const QString& subtitles, const std::atomic<bool>& stop);

// Checks a written file against its source: every video and audio stream of the source present
// with its codec (and the subtitle track when withSubtitles), and its video and audio lasting as
// long as the source within one frame.
RemuxFailure checkRemux(const QString& source, const QString& output, bool withSubtitles);

}  // namespace remux

namespace core {

class RemuxList {
public:
    enum class State { Waiting, Remuxing };
    // Closed: ended by the close; the FLV stays and so does the job.
    enum class Outcome { Remuxed, Failed, Closed };
    using JobId = int;

    struct Job {
        JobId id = 0;
        QString source;     // the FLV
        core::PartIdentity identity;  // the part the FLV is
        QString subtitles;  // the ASS put in (MKV), or empty
        remux::Format format = remux::Format::Mp4;
        State state = State::Waiting;
        QString written;              // once remuxed: the new file, numbered if the name was taken
        remux::RemuxFailure failure;  // once failed: why
    };

    RemuxList();
    // A remux still running is stopped and waited for; its FLV stays.
    ~RemuxList();
    RemuxList(const RemuxList&) = delete;
    RemuxList& operator=(const RemuxList&) = delete;

    // Queues an FLV; it starts at once when nothing else runs. With MKV, the part's subtitles in
    // the same folder (known by their attributes, whatever their name), if there are some when
    // the remux starts, go in as a track.
    JobId add(const QString& flv, remux::Format format, const PartIdentity& identity);
    const QList<Job>& jobs() const { return jobs_; }
    const Job* job(JobId id) const;
    bool isRemuxing() const { return thread_ != nullptr; }

    // No further remux starts; the running one is stopped (its FLV stays).
    void setClosing();
    // No further remux starts; the running one is let finish.
    void stopStarting() { stopStarting_ = true; }
    // Runs callback once no remux runs: at once when none does, else after its end.
    void whenIdle(std::function<void()> callback);

    std::function<void(const Job&)> onStarted;
    // A job has ended; unless closing, it has already left the list.
    std::function<void(const Job&, Outcome)> onFinished;
    std::function<void()> onChanged;
    // The new file's name is held by another file (taken): it is written as file instead.
    std::function<void(const QString& taken, const QString& file)> onOtherFile;

private:
    struct Result {
        remux::RemuxFailure failure;
        QString written;
    };
    void startNext();
    void threadEnded();
    void changed() {
        if (onChanged) onChanged();
    }

    QList<Job> jobs_;
    JobId lastId_ = 0;
    JobId runningId_ = 0;
    QThread* thread_ = nullptr;
    Result result_;  // written by the thread, read after its end
    kdl::NameReservation work_;
    std::atomic<bool> closing_{false};
    bool stopStarting_ = false;
    QObject context_;  // the owner thread's receiver of a thread's end
    QList<std::function<void()>> idleCallbacks_;
};

}  // namespace core
