#pragma once
// The window's words for why a task failed, shown as the tooltip of its row: the typed cause in
// Chinese, then the words of the library that failed (untranslated), when there are any.

#include <QString>

namespace core {
struct PartRow;
struct Task;
}

namespace kdl {

// Empty for a task that has not failed.
QString failureText(const core::Task& task);
// Why a listed part has no play address, shown as the tooltip of its "×"; empty for a part
// whose play answer has not failed.
QString playFailureText(const core::PartRow& row);

}  // namespace kdl
