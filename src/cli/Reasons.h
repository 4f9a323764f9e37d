#pragma once
// The command line's words for the core's typed failures, and the escaping of the site's texts
// before they reach a terminal.

#include <QString>

#include "core/CommentList.h"
#include "core/Failure.h"
#include "core/Resolver.h"

namespace cli {

// "HTTP 404", "connection refused (…)", "TLS certificate verification failed (…)", "could not
// write the file: disk full (ENOSPC)": the cause of a failure of any kind.
QString failureText(const core::Failure& failure);
// Why a comment job failed, by its state and the cause it carries.
QString commentFailureText(const core::CommentJob& job);
// Why a resolution stopped early.
QString stopText(const core::Resolver::StopReason& reason);

// The text with every character that a terminal could take as a command made visible: ESC as
// "\e", the other C0 controls and DEL as "\xNN", C1 controls and the bidirectional embeddings,
// overrides and isolates as "\uNNNN" (hex digits in lower case).
QString escapeControls(const QString& text);

}  // namespace cli
