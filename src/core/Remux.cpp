#include "core/Remux.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace remux {

namespace {

// The subtitle track's language and title, as players list them.
constexpr char kSubtitleLanguage[] = "chi";
constexpr char kSubtitleTitle[] = "弹幕";

// The libraries' own messages would reach the front end's output; the outcome is told typed.
void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A joined FLV repeats its codec headers at each joint, where a segment began; the same headers
// again are no change, and told to a muxer as one they would be written over the track's own.
void dropRepeatedHeaders(AVPacket* packet, const AVCodecParameters* codec) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (data && size == size_t(codec->extradata_size) && size > 0 &&
        std::memcmp(data, codec->extradata, size) == 0)
        av_packet_shrink_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, 0);
}

int interrupted(void* stop) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

struct Input {
    AVFormatContext* context = nullptr;
    ~Input() { avformat_close_input(&context); }
};

struct Output {
    AVFormatContext* context = nullptr;
    bool opened = false;
    ~Output() {
        if (!context) return;
        if (opened) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

bool isMedia(const AVStream* stream) {
    const AVMediaType type = stream->codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

RemuxFailure failure(RemuxFailure::Kind kind, int code = 0) {
    return RemuxFailure{kind, code};
}

int openInput(Input& in, const QString& path, const std::atomic<bool>* stop, bool probe) {
    in.context = avformat_alloc_context();
    if (!in.context) return AVERROR(ENOMEM);
    if (stop) in.context->interrupt_callback = {interrupted, const_cast<std::atomic<bool>*>(stop)};
    // avformat_open_input frees the context on failure.
    int error =
        avformat_open_input(&in.context, QFile::encodeName(path).constData(), nullptr, nullptr);
    if (error < 0) return error;
    if (probe) {
        error = avformat_find_stream_info(in.context, nullptr);
        if (error < 0) return error;
    }
    return 0;
}

// One frame of the part: a video frame at its rate, else an audio frame; the tolerance of the
// duration check.
double frameSeconds(const AVFormatContext* context) {
    double audio = 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            AVRational rate = stream->avg_frame_rate;
            if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) return av_q2d(av_inv_q(rate));
        } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO && codec->sample_rate > 0) {
            const int samples = codec->frame_size > 0 ? codec->frame_size : 1024;
            audio = std::max(audio, double(samples) / codec->sample_rate);
        }
    }
    return audio > 0 ? audio : 0.04;
}

// "01:02:03.040000000" as Matroska's per-track duration tag writes it; negative when unreadable.
double clockSeconds(const char* text) {
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (!text || std::sscanf(text, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Where a stream of a written file ends, on the same clock as an FLV's duration (which counts
// from 0, not from the first frame): the track's start and length (MP4), or its duration tag,
// which is already its end (MKV); negative when the file does not say.
double streamSeconds(const AVStream* stream) {
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
        const double start = stream->start_time != AV_NOPTS_VALUE
                                 ? stream->start_time * av_q2d(stream->time_base)
                                 : 0;
        return start + stream->duration * av_q2d(stream->time_base);
    }
    if (const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0))
        return clockSeconds(tag->value);
    return -1;
}

// The source's duration as a player reads it; negative when it does not say.
double formatSeconds(const AVFormatContext* context) {
    if (context->duration <= 0 || context->duration == AV_NOPTS_VALUE) return -1;
    return double(context->duration) / AV_TIME_BASE;
}

}  // namespace

QString endingOf(Format format) {
    switch (format) {
        case Format::Mp4:
            return QStringLiteral(".mp4");
        case Format::Mkv:
            return QStringLiteral(".mkv");
        case Format::Flv:
            break;
    }
    return QStringLiteral(".flv");
}

QString workEndingOf(Format format) {
    return endingOf(format) + QString::fromLatin1(kdl::kTempSuffix);
}

int errnoOf(int averror) {
    // FFmpeg carries errno negated; its own codes are tags far outside errno's range.
    return averror < 0 && averror > -4096 ? -averror : 0;
}

namespace {

RemuxFailure copyStreams(const QString& source, const QString& output, Format format,
                         const QString& subtitles, const std::atomic<bool>& stop) {
    Input in;
    int error = openInput(in, source, &stop, true);
    // A file that ends before its first tag holds no stream at all.
    if (error == AVERROR_EOF) return failure(RemuxFailure::NoStreams);
    if (error < 0) return failure(RemuxFailure::Unreadable, error);

    Input subs;
    const bool withSubtitles = format == Format::Mkv && !subtitles.isEmpty();
    if (withSubtitles) {
        error = openInput(subs, subtitles, &stop, true);
        if (error < 0) return failure(RemuxFailure::Subtitles, error);
        if (subs.context->nb_streams != 1 ||
            subs.context->streams[0]->codecpar->codec_id != AV_CODEC_ID_ASS)
            return failure(RemuxFailure::Subtitles, AVERROR_INVALIDDATA);
    }

    Output out;
    error = avformat_alloc_output_context2(&out.context, nullptr,
                                           format == Format::Mp4 ? "mp4" : "matroska",
                                           QFile::encodeName(output).constData());
    if (error < 0 || !out.context) return failure(RemuxFailure::WriteFailed, error);
    out.context->interrupt_callback = {interrupted, const_cast<std::atomic<bool>*>(&stop)};

    // Source stream → output stream, -1 for what is left out (data streams).
    std::vector<int> map(in.context->nb_streams, -1);
    int mapped = 0;
    for (unsigned i = 0; i < in.context->nb_streams; ++i) {
        const AVStream* from = in.context->streams[i];
        if (!isMedia(from)) continue;
        if (avformat_query_codec(out.context->oformat, from->codecpar->codec_id,
                                 FF_COMPLIANCE_NORMAL) != 1)
            return failure(RemuxFailure::Unsupported, from->codecpar->codec_id);
        AVStream* to = avformat_new_stream(out.context, nullptr);
        if (!to) return failure(RemuxFailure::WriteFailed, AVERROR(ENOMEM));
        error = avcodec_parameters_copy(to->codecpar, from->codecpar);
        if (error < 0) return failure(RemuxFailure::WriteFailed, error);
        // The FLV's codec tags mean nothing in the new container.
        to->codecpar->codec_tag = 0;
        to->time_base = from->time_base;
        map[i] = mapped++;
    }
    if (mapped == 0) return failure(RemuxFailure::NoStreams);
    int subtitleIndex = -1;
    if (withSubtitles) {
        AVStream* to = avformat_new_stream(out.context, nullptr);
        if (!to) return failure(RemuxFailure::WriteFailed, AVERROR(ENOMEM));
        error = avcodec_parameters_copy(to->codecpar, subs.context->streams[0]->codecpar);
        if (error < 0) return failure(RemuxFailure::WriteFailed, error);
        to->codecpar->codec_tag = 0;
        to->time_base = subs.context->streams[0]->time_base;
        av_dict_set(&to->metadata, "language", kSubtitleLanguage, 0);
        av_dict_set(&to->metadata, "title", kSubtitleTitle, 0);
        subtitleIndex = mapped;
    }

    error = avio_open2(&out.context->pb, QFile::encodeName(output).constData(), AVIO_FLAG_WRITE,
                       &out.context->interrupt_callback, nullptr);
    if (error < 0) return failure(RemuxFailure::WriteFailed, error);
    out.opened = true;
    AVDictionary* options = nullptr;
    // The index before the media, so that a player starts while the file still loads.
    if (format == Format::Mp4) av_dict_set(&options, "movflags", "+faststart", 0);
    error = avformat_write_header(out.context, &options);
    av_dict_free(&options);
    // The muxers check each stream's codec header here, before anything of the file is written.
    if (error == AVERROR(EINVAL) || error == AVERROR_INVALIDDATA)
        return failure(RemuxFailure::BadCodecHeader, error);
    if (error < 0) return failure(RemuxFailure::WriteFailed, error);

    // The subtitle events are few: read them all and put each in before the first packet of the
    // video that comes after it, so the muxer gets every stream in time order.
    std::vector<AVPacket*> events;
    const auto freeEvents = [&events] {
        for (AVPacket*& packet : events) av_packet_free(&packet);
    };
    if (withSubtitles) {
        AVStream* to = out.context->streams[subtitleIndex];
        for (;;) {
            AVPacket* packet = av_packet_alloc();
            if (!packet) break;
            if (av_read_frame(subs.context, packet) < 0) {
                av_packet_free(&packet);
                break;
            }
            av_packet_rescale_ts(packet, subs.context->streams[0]->time_base, to->time_base);
            packet->stream_index = subtitleIndex;
            packet->pos = -1;
            events.push_back(packet);
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const AVPacket* a, const AVPacket* b) { return a->pts < b->pts; });
    }
    std::size_t nextEvent = 0;
    const auto writeEventsUntil = [&](int64_t ts, AVRational base) {
        while (nextEvent < events.size()) {
            AVPacket* event = events[nextEvent];
            const AVRational eventBase = out.context->streams[subtitleIndex]->time_base;
            if (ts != AV_NOPTS_VALUE && av_compare_ts(event->pts, eventBase, ts, base) > 0)
                return 0;
            ++nextEvent;
            const int written = av_interleaved_write_frame(out.context, event);
            if (written < 0) return written;
        }
        return 0;
    };

    Packet packet;
    if (!packet.packet) {
        freeEvents();
        return failure(RemuxFailure::WriteFailed, AVERROR(ENOMEM));
    }
    for (;;) {
        if (stop.load()) {
            freeEvents();
            return failure(RemuxFailure::Stopped);
        }
        error = av_read_frame(in.context, packet.packet);
        if (error == AVERROR_EOF) break;
        if (error < 0) {
            freeEvents();
            return failure(RemuxFailure::Unreadable, error);
        }
        const int index = packet.packet->stream_index;
        if (index < 0 || unsigned(index) >= map.size() || map[index] < 0) {
            av_packet_unref(packet.packet);
            continue;
        }
        AVStream* to = out.context->streams[map[index]];
        dropRepeatedHeaders(packet.packet, in.context->streams[index]->codecpar);
        av_packet_rescale_ts(packet.packet, in.context->streams[index]->time_base, to->time_base);
        packet.packet->stream_index = map[index];
        packet.packet->pos = -1;
        error = writeEventsUntil(packet.packet->dts, to->time_base);
        if (error >= 0) error = av_interleaved_write_frame(out.context, packet.packet);
        av_packet_unref(packet.packet);
        if (error < 0) {
            freeEvents();
            return failure(RemuxFailure::WriteFailed, error);
        }
    }
    error = writeEventsUntil(AV_NOPTS_VALUE, AVRational{1, 1});
    freeEvents();
    if (error < 0) return failure(RemuxFailure::WriteFailed, error);
    // The trailer writes the index (and, for MP4, moves it to the front).
    error = av_write_trailer(out.context);
    if (error < 0) return failure(RemuxFailure::WriteFailed, error);
    out.opened = false;
    error = avio_closep(&out.context->pb);
    if (error < 0) return failure(RemuxFailure::WriteFailed, error);
    return {};
}

}  // namespace

void errorText(int averror, char* buffer, int size) {
    if (size <= 0) return;
    if (av_strerror(averror, buffer, size_t(size)) < 0)
        std::snprintf(buffer, size_t(size), "error %d", averror);
}

RemuxFailure writeRemux(const QString& source, const QString& output, Format format,
                        const QString& subtitles, const std::atomic<bool>& stop) {
    if (format == Format::Flv) return failure(RemuxFailure::Unsupported);
    quietLibraries();
    const RemuxFailure result = copyStreams(source, output, format, subtitles, stop);
    // Whatever broke off once a stop was asked was broken off by it.
    if (result.kind != RemuxFailure::None && stop.load()) return failure(RemuxFailure::Stopped);
    return result;
}

RemuxFailure checkRemux(const QString& source, const QString& output, bool withSubtitles) {
    quietLibraries();
    Input in;
    int error = openInput(in, source, nullptr, true);
    if (error < 0) return failure(RemuxFailure::Unreadable, error);
    Input out;
    error = openInput(out, output, nullptr, true);
    if (error < 0) return failure(RemuxFailure::StreamMissing, error);

    // Every video and audio stream of the source, in its order, with its codec.
    std::vector<AVCodecID> expected;
    for (unsigned i = 0; i < in.context->nb_streams; ++i)
        if (isMedia(in.context->streams[i]))
            expected.push_back(in.context->streams[i]->codecpar->codec_id);
    if (withSubtitles) expected.push_back(AV_CODEC_ID_ASS);
    if (out.context->nb_streams != expected.size()) return failure(RemuxFailure::StreamMissing);
    for (unsigned i = 0; i < out.context->nb_streams; ++i)
        if (out.context->streams[i]->codecpar->codec_id != expected[i])
            return failure(RemuxFailure::StreamMissing);

    // The media lasts as long as the source says, within one frame. The subtitle track does not
    // count: comments may stay on screen after the last frame.
    double written = -1;
    for (unsigned i = 0; i < out.context->nb_streams; ++i)
        if (isMedia(out.context->streams[i]))
            written = std::max(written, streamSeconds(out.context->streams[i]));
    if (written < 0 && !withSubtitles) written = formatSeconds(out.context);
    const double wanted = formatSeconds(in.context);
    if (written < 0 || wanted < 0)
        return failure(RemuxFailure::WrongDuration, written < 0 ? -1 : 0);
    const double difference = std::fabs(written - wanted);
    if (difference > frameSeconds(in.context) + 1e-3)
        return failure(RemuxFailure::WrongDuration, int(std::lround(difference * 1000)));
    return {};
}

}  // namespace remux

namespace core {

namespace {

// The part's subtitles in the FLV's folder, when there are some: paired by the part, never by
// the name, which two parts of one title share.
QString subtitlesOf(const QString& flv, const PartIdentity& identity) {
    return FolderFiles(kdl::folderOf(flv)).find(FileKind::Subtitles, identity, QStringLiteral("ass"));
}

}  // namespace

RemuxList::RemuxList() = default;

RemuxList::~RemuxList() {
    closing_ = true;
    if (thread_) {
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
        // Whatever it ended with, the queued end goes with the context; only a renamed file stays.
        if (result_.failure.kind == remux::RemuxFailure::None)
            work_.release();
        else
            work_.removeFile();
    }
}

RemuxList::JobId RemuxList::add(const QString& flv, remux::Format format,
                               const PartIdentity& identity) {
    for (const Job& j : jobs_)
        if (j.source == flv && j.format == format) return j.id;
    Job job;
    job.id = ++lastId_;
    job.source = flv;
    job.identity = identity;
    job.format = format;
    jobs_.append(job);
    startNext();
    // Told once: a job that started at once was told by its start.
    if (runningId_ != job.id) changed();
    return job.id;
}

const RemuxList::Job* RemuxList::job(JobId id) const {
    for (const Job& j : jobs_)
        if (j.id == id) return &j;
    return nullptr;
}

void RemuxList::startNext() {
    while (!thread_ && !closing_ && !stopStarting_) {
        qsizetype i = 0;
        while (i < jobs_.size() && jobs_[i].state != State::Waiting) ++i;
        if (i == jobs_.size()) return;
        Job& j = jobs_[i];
        const QString folder = kdl::folderOf(j.source);
        const QString stem = kdl::fileNamePart(kdl::withoutExtension(j.source));
        const QString ending = remux::endingOf(j.format);
        // The new file's name is taken before it is written, so no other file is written over.
        int error = 0;
        const Provenance provenance{FileKind::Remuxed, j.identity, ending.mid(1), {}, -1};
        work_ = kdl::reserveName(folder, stem, remux::workEndingOf(j.format), {ending}, true,
                                 &error, provenance.claim());
        if (!work_.valid()) {
            Job ended = j;
            ended.failure = {remux::RemuxFailure::NoOutputName, error};
            jobs_.removeAt(i);
            changed();
            if (onFinished) onFinished(ended, Outcome::Failed);
            continue;
        }
        if (work_.number() > 0 && onOtherFile)
            onOtherFile(kdl::takenBy(folder, stem, remux::workEndingOf(j.format), ending),
                        work_.stem() + ending);
        if (j.format == remux::Format::Mkv) j.subtitles = subtitlesOf(j.source, j.identity);
        j.state = State::Remuxing;
        runningId_ = j.id;
        const Job started = j;
        result_ = {};
        const QString work = work_.path();
        const QString finalStem = work_.stem();
        const int number = work_.number();
        thread_ = QThread::create([this, started, work, finalStem, number, folder, stem, ending,
                                   provenance] {
            Result& r = result_;
            r.failure = remux::writeRemux(started.source, work, started.format, started.subtitles,
                                          closing_);
            if (r.failure.kind == remux::RemuxFailure::None)
                r.failure = remux::checkRemux(started.source, work, !started.subtitles.isEmpty());
            if (r.failure.kind != remux::RemuxFailure::None) return;
            // Checked and whole: what it is goes on it before it takes its final name.
            Provenance saved = provenance;
            saved.size = QFileInfo(work).size();
            writeProvenance(work, saved);
            // The final name, or the next free number should it have been taken meanwhile.
            QString target = finalStem + ending;
            for (int n = number + 1;; ++n) {
                if (kdl::renameNoReplace(work, target)) break;
                if (errno != EEXIST || n > 10000) {
                    r.failure = {remux::RemuxFailure::NotRenamed, errno};
                    return;
                }
                target = kdl::numberedName(folder + stem, n, ending);
            }
            r.written = target;
            // The new file is whole and checked: the FLV has done its work.
            QFile::remove(started.source);
        });
        QObject::connect(
            thread_, &QThread::finished, &context_, [this] { threadEnded(); },
            Qt::QueuedConnection);
        thread_->start();
        changed();
        if (onStarted) onStarted(started);
        return;
    }
}

void RemuxList::threadEnded() {
    if (!thread_) return;
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    const bool remuxed = result_.failure.kind == remux::RemuxFailure::None;
    if (remuxed)
        work_.release();
    else
        work_.removeFile();
    const Outcome outcome = remuxed ? Outcome::Remuxed
                            : result_.failure.kind == remux::RemuxFailure::Stopped
                                ? Outcome::Closed
                                : Outcome::Failed;
    Job ended;
    for (qsizetype i = 0; i < jobs_.size(); ++i) {
        if (jobs_[i].id != runningId_) continue;
        jobs_[i].written = result_.written;
        jobs_[i].failure = result_.failure;
        ended = jobs_[i];
        if (!closing_) jobs_.removeAt(i);
        break;
    }
    runningId_ = 0;
    if (!closing_) changed();
    if (onFinished) onFinished(ended, outcome);
    startNext();
    if (thread_) return;
    // Last, and from a copy: a callback may end the list's owner.
    const QList<std::function<void()>> callbacks = std::exchange(idleCallbacks_, {});
    for (const auto& callback : callbacks) callback();
}

void RemuxList::setClosing() {
    closing_ = true;
}

void RemuxList::whenIdle(std::function<void()> callback) {
    if (!callback) return;
    if (!thread_) {
        callback();
        return;
    }
    idleCallbacks_.append(std::move(callback));
}

}  // namespace core
