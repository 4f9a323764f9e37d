#pragma once
// The command line's words for the core's typed failures, and the escaping of the site's texts
// before they reach a terminal.

#include <QString>

#include "core/CommentList.h"
#include "core/Failure.h"
#include "core/GatThread.h"
#include "core/Remux.h"
#include "core/Resolver.h"
#include "core/TaskList.h"
#include "core/UploaderLookup.h"

namespace cli {

// "HTTP 404", "connection refused (…)", "TLS certificate verification failed (…)", "could not
// write the file: disk full (ENOSPC)": the cause of a failure of any kind.
QString failureText(const core::Failure& failure);
// "permission denied (EACCES)": an errno in English, with its name.
QString systemErrorText(int error);
// Why a comment job failed, by its state and the cause it carries.
QString commentFailureText(const core::CommentJob& job);
// Why a resolution stopped early.
QString stopText(const core::Resolver::StopReason& reason);
// Why a listed part has no play address: "no play address", with the request's cause when it
// failed ("no play address: answer too large (larger than 64 MiB)").
QString playFailureText(const core::PartRow& row);
// Why a task failed: the file's trouble, else the transfer's cause.
QString taskFailureText(const core::Task& task);
// Why a join failed.
QString joinFailureText(const merge::JoinFailure& failure);
// Why a remux failed (the FLV is kept in every case).
QString remuxFailureText(const remux::RemuxFailure& failure);
// Why an uploader's videos could not be listed; null: the lookup ended early.
QString lookupFailureText(const core::UploaderLookup::LookupFailure* failure);

// The stable keywords of the same causes, for programs that read the output ("http-status",
// "connection-refused", "timed-out", "write-failed", "joiner-exit", "limited", …).
QString causeKeyword(const core::Failure& failure);
QString taskCause(const core::Task& task);
QString joinCause(const merge::JoinFailure& failure);
QString remuxCause(const remux::RemuxFailure& failure);
QString commentCause(const core::CommentJob& job);
QString stopCause(const core::Resolver::StopReason& reason);
QString playCause(const core::PartRow& row);
QString lookupCause(const core::UploaderLookup::LookupFailure* failure);

// The text with every character that a terminal could take as a command made visible: ESC as
// "\e", the other C0 controls and DEL as "\xNN", C1 controls and the bidirectional embeddings,
// overrides and isolates as "\uNNNN" (hex digits in lower case).
QString escapeControls(const QString& text);

}  // namespace cli
