/*
 * Puts failures of downloads, comments, page lookups, joins and remuxes into words, in two
 * parallel forms: a sentence for people and a short fixed keyword. Most kinds of job first name
 * the states that are their own and then fall back on the shared wording for a plain transfer
 * failure, so the same network fault reads alike wherever it happens. System errors go through one
 * errno table. Values without a case of their own still get a general text or keyword. The
 * escaping of control characters at the end stands apart and works on any text meant for a
 * terminal.
 */
#include "cli/Reasons.h"

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

using Kind = core::Failure::Kind;

// "256 MiB" for a whole number of MiB, else bytes.
QString sizeText(long long bytes) {
    // 268435456 gives "256 MiB", 1500000 gives "1500000 bytes". Zero divides evenly too, so the
    // test for bytes > 0 keeps it as "0 bytes".
    constexpr long long kMiB = 1024 * 1024;
    if (bytes > 0 && bytes % kMiB == 0) return QStringLiteral("%1 MiB").arg(bytes / kMiB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// "summary (detail)", or the summary alone.
QString withDetail(const QString& summary, const QString& detail) {
    return detail.isEmpty() ? summary : QStringLiteral("%1 (%2)").arg(summary, detail);
}

// English whatever the locale: strerror() follows LC_MESSAGES, which Qt sets from the user's.
QString errnoText(int error) {
    switch (error) {
        case ENOSPC:
            return QStringLiteral("disk full");
        case EDQUOT:
            return QStringLiteral("disk quota exceeded");
        case EACCES:
        case EPERM:
            return QStringLiteral("permission denied");
        case ENOENT:
            return QStringLiteral("no such folder");
        case ENOTDIR:
            return QStringLiteral("a part of the path is not a folder");
        case EROFS:
            return QStringLiteral("read-only file system");
        case ENAMETOOLONG:
            return QStringLiteral("name too long");
        case EIO:
            return QStringLiteral("input/output error");
        case ENOMEM:
            return QStringLiteral("out of memory");
        case EFBIG:
            return QStringLiteral("file too large");
        case EISDIR:
            return QStringLiteral("a folder, not a file");
        // An errno without words of its own still tells something where errnoName is added: EBUSY
        // becomes "error (EBUSY)". Callers that use errnoText alone show just "error".
        default:
            return QStringLiteral("error");
    }
}

QString errnoName(int error) {
    // strerrorname_np is a GNU extension that gives the symbolic name, such as "ENOSPC", which no
    // locale translates. It returns null for a number it does not know, and then the number itself
    // is shown.
    const char* name = strerrorname_np(error);
    return name ? QString::fromLatin1(name) : QStringLiteral("errno %1").arg(error);
}

}  // namespace

// Words for the reader and the symbol for looking it up: "disk full (ENOSPC)".
QString systemErrorText(int error) {
    return QStringLiteral("%1 (%2)").arg(errnoText(error), errnoName(error));
}

// What failure.code means depends on the kind: the status for HttpStatus, milliseconds for
// TimedOut, the size limit in bytes for TooLarge and an errno for WriteFailed. Read it only under
// the matching kind.
QString failureText(const core::Failure& failure) {
    const QString& detail = failure.detail;
    // There is no default label, so a compiler that warns about unhandled enum values can point
    // here when a kind is added. None leaves the switch and reads "unknown error".
    switch (failure.kind) {
        case Kind::None:
            break;
        case Kind::HttpStatus:
            return QStringLiteral("HTTP %1").arg(failure.code);  // the status says it all
        case Kind::ConnectionRefused:
            return withDetail(QStringLiteral("connection refused"), detail);
        case Kind::HostNotFound:
            return withDetail(QStringLiteral("host not found"), detail);
        case Kind::TlsVerification:
            return withDetail(QStringLiteral("TLS certificate verification failed"), detail);
        case Kind::TimedOut:
            // A code of 0 means that no waiting time is known, and the number is left out instead
            // of printing "0 ms".
            return withDetail(failure.code > 0
                                  ? QStringLiteral("timed out after %1 ms").arg(failure.code)
                                  : QStringLiteral("timed out"),
                              detail);
        case Kind::TooSlow:
            return withDetail(QStringLiteral("server too slow"), detail);
        case Kind::Network:
            // Here the detail replaces the summary instead of following it in brackets; the
            // general words serve only when there is none.
            return detail.isEmpty() ? QStringLiteral("network error") : detail;
        case Kind::TooLarge:
            return QStringLiteral("answer larger than %1").arg(sizeText(failure.code));
        case Kind::CutShort:
            return withDetail(QStringLiteral("answer cut short"), detail);
        case Kind::NotDeflate:
            // The prefix goes only before a detail that exists: "zlib: " alone would count as a
            // detail to withDetail and end up in the brackets.
            return withDetail(QStringLiteral("the answer is not raw deflate data"),
                              detail.isEmpty() ? detail : QStringLiteral("zlib: ") + detail);
        case Kind::Empty:
            return QStringLiteral("empty answer");
        case Kind::WriteFailed:
            return QStringLiteral("could not write the file: %1 (%2)")
                .arg(errnoText(int(failure.code)), errnoName(int(failure.code)));
        case Kind::NameTaken:
            return QStringLiteral("no free name for the file");
    }
    return QStringLiteral("unknown error");
}

// The state of the job is looked at before its failure: Limited and Stopped have fixed texts
// whatever the failure holds. The rest end in failureText unless a case below has better words.
QString commentFailureText(const core::CommentJob& job) {
    const core::Failure& failure = job.failure;
    switch (job.state) {
        case core::CommentState::Limited:
            return QStringLiteral("refused by the site's limit (HTTP 412)");
        case core::CommentState::Stopped:
            return QStringLiteral("stopped");
        case core::CommentState::NotSaved:
            // Only three kinds are reworded to speak of the comment document. Others, such as
            // WriteFailed, take the common text at the end, with its errno.
            switch (failure.kind) {
                case Kind::CutShort:
                    return QStringLiteral("deflate stream cut short");
                case Kind::TooLarge:
                    return QStringLiteral("comment document larger than %1")
                        .arg(sizeText(failure.code));
                case Kind::Empty:
                    return QStringLiteral("empty comment document");
                default:
                    break;
            }
            // The breaks above leave only the inner switch. Without this one a NotSaved job with
            // another kind would run on into the Errors case.
            break;
        case core::CommentState::Errors:
            // With no failure recorded, failureText could say only "unknown error".
            if (!failure) return QStringLiteral("the download ended with errors");
            break;
        default:
            break;
    }
    return failureText(failure);
}

QString stopText(const core::Resolver::StopReason& reason) {
    using Cause = core::Resolver::StopCause;
    switch (reason.cause) {
        case Cause::None:
            break;
        case Cause::EmptyAddress:
            return QStringLiteral("the address is empty");
        case Cause::NotSiteAddress:
            return QStringLiteral("not an address of the site (it must hold \".kestrova.\")");
        case Cause::PageNotFetched:
            // The one cause that comes with a failure of its own, so the text is nested: "the page
            // could not be fetched: HTTP 404".
            return QStringLiteral("the page could not be fetched: %1")
                .arg(failureText(reason.failure));
        case Cause::NoVideoInfo:
            return QStringLiteral("the page holds no list of parts");
        case Cause::NoParts:
            return QStringLiteral("no part could be read from the page's list");
    }
    return QStringLiteral("the page could not be resolved");
}

QString playFailureText(const core::PartRow& row) {
    const core::Failure& failure = row.playFailure;
    if (!failure) return QStringLiteral("no play address");
    // Taken out of the common path for its wording: a limit of 2097152 reads "no play address:
    // answer too large (larger than 2 MiB)".
    if (failure.kind == Kind::TooLarge)
        return QStringLiteral("no play address: answer too large (larger than %1)")
            .arg(sizeText(failure.code));
    return QStringLiteral("no play address: %1").arg(failureText(failure));
}

// task.failure covers creating and naming the file, where failureCode is an errno. Trouble during
// the transfer itself is told by task.error, at the end.
QString taskFailureText(const core::Task& task) {
    switch (task.failure) {
        case core::TaskFailure::NoFile:
            // Every free number is taken: not a fault of the folder.
            if (task.failureCode == EEXIST) return QStringLiteral("no free name for the file");
            return QStringLiteral("no file can be created in the folder: %1")
                .arg(systemErrorText(task.failureCode));
        case core::TaskFailure::NameTaken:
            // Both names go into one arg call. With chained calls, a "%2" inside the first file
            // name would be taken for the second place and filled in.
            return QStringLiteral("%1 appeared during the download; the data stays in %2")
                .arg(task.finalFile(), task.tempFile);
        case core::TaskFailure::NotRenamed:
            return QStringLiteral("%1 cannot be renamed to its final name: %2")
                .arg(task.tempFile, systemErrorText(task.failureCode));
        // None shares the way out with Transfer, so a task without a file failure still shows its
        // error text, or "download failed" when that is empty.
        case core::TaskFailure::None:
        case core::TaskFailure::Transfer:
            break;
    }
    return task.error.isEmpty() ? QStringLiteral("download failed") : task.error;
}

// failure.code is an errno for NotStarted, NoOutputName and NotRenamed, the exit code for
// JoinerExit and the signal number for JoinerSignal. Every text but the one for NotStarted also
// tells the user that the segments are still there.
QString joinFailureText(const merge::JoinFailure& failure) {
    switch (failure.kind) {
        case merge::JoinFailure::NotStarted:
            return QStringLiteral("the joiner could not be started: %1")
                .arg(errnoText(failure.code));
        case merge::JoinFailure::JoinerExit:
            return QStringLiteral("the joiner failed (exit code %1); segments kept")
                .arg(failure.code);
        case merge::JoinFailure::DiskFull:
            return QStringLiteral("disk full while joining; segments kept");
        case merge::JoinFailure::JoinerSignal:
            return QStringLiteral("the joiner was ended by signal %1; segments kept")
                .arg(failure.code);
        case merge::JoinFailure::Incomplete:
            return QStringLiteral("the joiner left no complete file; segments kept");
        case merge::JoinFailure::NoOutputName:
            return QStringLiteral("no file can be created for the join: %1; segments kept")
                .arg(errnoText(failure.code));
        case merge::JoinFailure::NotRenamed:
            return QStringLiteral("the joined file cannot take its name: %1; segments kept")
                .arg(errnoText(failure.code));
        case merge::JoinFailure::None:
            break;
    }
    return QStringLiteral("the joiner failed; segments kept");
}

namespace {

// FFmpeg's words for its error code, or the errno's when it carries one.
QString libraryErrorText(int code) {
    // FFmpeg reports system errors as negated errno values, so a full disk arrives as -ENOSPC.
    // Taking the errno out first gives the same "disk full" as elsewhere; 0 from errnoOf means the
    // code is one of the library's own.
    if (const int error = remux::errnoOf(code)) return errnoText(error);
    // Zeroed beforehand, so the buffer is a valid empty string for fromUtf8 even if nothing is
    // written to it.
    char text[128] = {};
    remux::errorText(code, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

// The cases only set the reason, and the closing words are added once at the end, so a new case
// must assign and break, not return. failure.code is a plain errno for NoOutputName and
// NotRenamed, a library code for Unreadable, Subtitles and WriteFailed, and milliseconds for
// WrongDuration.
QString remuxFailureText(const remux::RemuxFailure& failure) {
    using F = remux::RemuxFailure;
    QString why;
    switch (failure.kind) {
        case F::NoOutputName:
            why = QStringLiteral("no file can be created for it: %1").arg(errnoText(failure.code));
            break;
        case F::Unreadable:
            why = QStringLiteral("the FLV cannot be read: %1").arg(libraryErrorText(failure.code));
            break;
        case F::NoStreams:
            why = QStringLiteral("the FLV holds no video or audio");
            break;
        case F::Unsupported:
            why = QStringLiteral("a stream's codec cannot go into that format");
            break;
        case F::BadCodecHeader:
            why = QStringLiteral(
                "a stream's codec header is damaged (its decoder configuration "
                "is not valid)");
            break;
        case F::Subtitles:
            why = QStringLiteral("the subtitles cannot be read: %1")
                      .arg(libraryErrorText(failure.code));
            break;
        case F::WriteFailed:
            why =
                QStringLiteral("could not write the file: %1").arg(libraryErrorText(failure.code));
            break;
        case F::StreamMissing:
            why = QStringLiteral("the new file lacks a stream of the FLV");
            break;
        case F::WrongDuration:
            // A positive code is the difference: 1500 gives "the new file's length is off by 1500
            // ms; FLV kept". Zero or less stands for a length that could not be told.
            why = failure.code > 0
                      ? QStringLiteral("the new file's length is off by %1 ms").arg(failure.code)
                      : QStringLiteral("the length of the FLV or the new file is unknown");
            break;
        case F::NotRenamed:
            why = QStringLiteral("the new file cannot take its name: %1")
                      .arg(errnoText(failure.code));
            break;
        case F::Stopped:
            why = QStringLiteral("stopped");
            break;
        case F::None:
            // Set even here, as an empty reason would leave a text that starts with "; FLV kept".
            why = QStringLiteral("failed");
            break;
    }
    return why + QStringLiteral("; FLV kept");
}

// A null pointer is a valid argument and has its own meaning: the lookup has no failure to show,
// yet the listing cannot be read.
QString lookupFailureText(const core::UploaderLookup::LookupFailure* failure) {
    using Cause = core::UploaderLookup::FailureCause;
    if (!failure) return QStringLiteral("the listing cannot be read");
    switch (failure->cause) {
        case Cause::EmptyId:
            return QStringLiteral("the space ID is empty");
        // Not to be confused with RequestRefused below: this one is the site's limit and has a
        // fixed text, while the other is explained by the failure it carries.
        case Cause::Refused:
            return QStringLiteral("refused by the site's limit (HTTP 412)");
        case Cause::FirstPageFailed:
        case Cause::RequestRefused:
            break;
    }
    // The pointer is known to be set here; the inner failure may still be empty, which reads "no
    // answer".
    return failure->failure ? failureText(failure->failure) : QStringLiteral("no answer");
}

// The keyword twin of failureText. It leaves out codes and details, so HTTP 404 and HTTP 500 both
// give "http-status"; a kind added to one function needs its case in the other.
QString causeKeyword(const core::Failure& failure) {
    switch (failure.kind) {
        case Kind::None:
            break;
        case Kind::HttpStatus:
            return QStringLiteral("http-status");
        case Kind::ConnectionRefused:
            return QStringLiteral("connection-refused");
        case Kind::HostNotFound:
            return QStringLiteral("host-not-found");
        case Kind::TlsVerification:
            return QStringLiteral("tls-verification");
        case Kind::TimedOut:
            return QStringLiteral("timed-out");
        case Kind::TooSlow:
            return QStringLiteral("too-slow");
        case Kind::Network:
            return QStringLiteral("network");
        case Kind::TooLarge:
            return QStringLiteral("too-large");
        case Kind::CutShort:
            return QStringLiteral("cut-short");
        case Kind::NotDeflate:
            return QStringLiteral("not-deflate");
        case Kind::Empty:
            return QStringLiteral("empty");
        case Kind::WriteFailed:
            return QStringLiteral("write-failed");
        case Kind::NameTaken:
            return QStringLiteral("name-taken");
    }
    return QStringLiteral("unknown");
}

QString taskCause(const core::Task& task) {
    switch (task.failure) {
        case core::TaskFailure::NoFile:
            // EEXIST means that every name tried was taken, so it shares the keyword of NameTaken
            // below. Other errors in creating the file give "no-file".
            return task.failureCode == EEXIST ? QStringLiteral("name-taken")
                                              : QStringLiteral("no-file");
        case core::TaskFailure::NameTaken:
            return QStringLiteral("name-taken");
        case core::TaskFailure::NotRenamed:
            return QStringLiteral("not-renamed");
        case core::TaskFailure::None:
        case core::TaskFailure::Transfer:
            break;
    }
    // The keyword comes from task.transfer, not from the task.error text that taskFailureText
    // shows. A task with no transfer failure set gives "unknown".
    return causeKeyword(task.transfer);
}

// Exit codes, signal numbers and errnos appear only in joinFailureText; here each kind has one
// fixed word.
QString joinCause(const merge::JoinFailure& failure) {
    switch (failure.kind) {
        case merge::JoinFailure::NotStarted:
            return QStringLiteral("joiner-not-started");
        case merge::JoinFailure::JoinerExit:
            return QStringLiteral("joiner-exit");
        case merge::JoinFailure::DiskFull:
            return QStringLiteral("disk-full");
        case merge::JoinFailure::JoinerSignal:
            return QStringLiteral("joiner-signal");
        case merge::JoinFailure::Incomplete:
            return QStringLiteral("incomplete");
        case merge::JoinFailure::NoOutputName:
            return QStringLiteral("no-output-name");
        case merge::JoinFailure::NotRenamed:
            return QStringLiteral("not-renamed");
        case merge::JoinFailure::None:
            break;
    }
    return QStringLiteral("unknown");
}

QString remuxCause(const remux::RemuxFailure& failure) {
    using F = remux::RemuxFailure;
    switch (failure.kind) {
        case F::NoOutputName:
            return QStringLiteral("no-output-name");
        case F::Unreadable:
            return QStringLiteral("unreadable");
        case F::NoStreams:
            return QStringLiteral("no-streams");
        case F::Unsupported:
            return QStringLiteral("unsupported-codec");
        case F::BadCodecHeader:
            return QStringLiteral("bad-codec-header");
        case F::Subtitles:
            return QStringLiteral("subtitles-unreadable");
        case F::WriteFailed:
            // A full disk is told apart from other write errors, with the same keyword as for a
            // join. Only ENOSPC counts: an exceeded quota (EDQUOT) stays "write-failed".
            return remux::errnoOf(failure.code) == ENOSPC ? QStringLiteral("disk-full")
                                                          : QStringLiteral("write-failed");
        case F::StreamMissing:
            return QStringLiteral("stream-missing");
        case F::WrongDuration:
            return QStringLiteral("wrong-duration");
        case F::NotRenamed:
            return QStringLiteral("not-renamed");
        case F::Stopped:
            return QStringLiteral("stopped");
        case F::None:
            break;
    }
    return QStringLiteral("unknown");
}

// NotSaved and Errors have no keywords of their own; the failure decides. A comment stream that
// broke off gives "cut-short", just as a transfer does.
QString commentCause(const core::CommentJob& job) {
    switch (job.state) {
        case core::CommentState::Limited:
            return QStringLiteral("limited");
        case core::CommentState::Stopped:
            return QStringLiteral("stopped");
        default:
            break;
    }
    return job.failure ? causeKeyword(job.failure) : QStringLiteral("unknown");
}

QString stopCause(const core::Resolver::StopReason& reason) {
    using Cause = core::Resolver::StopCause;
    switch (reason.cause) {
        case Cause::None:
            break;
        case Cause::EmptyAddress:
            return QStringLiteral("empty-address");
        case Cause::NotSiteAddress:
            return QStringLiteral("not-site-address");
        case Cause::PageNotFetched:
            // The keyword is that of the failed request, such as "timed-out"; that it was the page
            // which failed is told only by stopText.
            return causeKeyword(reason.failure);
        case Cause::NoVideoInfo:
            return QStringLiteral("no-video-info");
        case Cause::NoParts:
            return QStringLiteral("no-parts");
    }
    return QStringLiteral("unknown");
}

QString playCause(const core::PartRow& row) {
    return row.playFailure ? causeKeyword(row.playFailure) : QStringLiteral("no-address");
}

QString lookupCause(const core::UploaderLookup::LookupFailure* failure) {
    using Cause = core::UploaderLookup::FailureCause;
    if (!failure) return QStringLiteral("listing-unreadable");
    switch (failure->cause) {
        case Cause::EmptyId:
            return QStringLiteral("empty-id");
        case Cause::Refused:
            // The same keyword as commentCause uses for this limit, so one comparison finds both.
            return QStringLiteral("limited");
        case Cause::FirstPageFailed:
        case Cause::RequestRefused:
            break;
    }
    return failure->failure ? causeKeyword(failure->failure) : QStringLiteral("unknown");
}

// Replaces characters that could steer a terminal or reorder its text with visible escapes. A line
// break is escaped too, as "\x0a", so the result stays on one line. Backslashes pass unchanged, so
// the result is for showing and cannot be reliably turned back.
QString escapeControls(const QString& text) {
    QString out;
    // Only a first guess: each escape is longer than the character it replaces, and the string
    // grows when needed.
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Must come before the range test below, which includes 0x1B and would write "\x1b"
        // instead of "\e".
        if (u == 0x1B) {
            out += QStringLiteral("\\e");
        } else if (u < 0x20 || u == 0x7F) {
            // Two hexadecimal digits, padded with a zero: a tab becomes "\x09", and 0x7F becomes
            // "\x7f".
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        } else if ((u >= 0x80 && u <= 0x9F) || (u >= 0x202A && u <= 0x202E) ||
                   (u >= 0x2066 && u <= 0x2069)) {
            out += QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
        } else {
            // Characters beyond U+FFFF arrive as two surrogates, which are outside the ranges
            // above, so both halves are copied and the pair stays whole.
            out += c;
        }
    }
    return out;
}

}  // namespace cli
