/*
 * Turns the typed cause of a failed task, or of a part without a play address, into the Chinese
 * text of a tooltip. Both public functions return an empty text when nothing has failed and
 * otherwise build the reason from small helpers: transferText words the transfer causes, fileError
 * words an errno, and joined puts the two halves together. No state is kept between calls, so the
 * text depends on nothing but the row or task passed in.
 */
#include "gui/FailureText.h"

#include <cerrno>

#include "core/Formatters.h"
#include "core/Parts.h"
#include "core/TaskList.h"

namespace kdl {

namespace {

// What an errno means for a file the task writes, with the number for whoever looks further.
QString fileError(int code) {
    // Stays empty for a code without a case, which selects the bare number at the end.
    QString words;
    switch (code) {
        case ENOSPC:
            words = QStringLiteral("磁盘已满");
            break;
        case EDQUOT:
            words = QStringLiteral("超出磁盘配额");
            break;
        case EACCES:
        case EPERM:
            words = QStringLiteral("没有写入权限");
            break;
        case EROFS:
            words = QStringLiteral("只读的文件系统");
            break;
        case ENOENT:
            words = QStringLiteral("保存文件夹不存在");
            break;
        case ENAMETOOLONG:
            words = QStringLiteral("文件名太长");
            break;
        case EEXIST:
            words = QStringLiteral("同名文件已存在");
            break;
        default:
            break;
    }
    // Code 0 carries no errno: the empty result makes joined drop the colon as well.
    if (code == 0) return words;
    const QString number = QStringLiteral("errno %1").arg(code);
    // ENOSPC, 28 on Linux, gives "磁盘已满（errno 28）"; a code without words, such as 5, gives just
    // "errno 5".
    return words.isEmpty() ? number : words + QStringLiteral("（") + number + QStringLiteral("）");
}

QString joined(const QString& head, const QString& tail) {
    if (tail.isEmpty()) return head;
    return head + QStringLiteral("：") + tail;
}

QString transferText(const core::Failure& failure) {
    using Kind = core::Failure::Kind;
    switch (failure.kind) {
        case Kind::HttpStatus:
            return QStringLiteral("服务器返回错误 HTTP %1").arg(failure.code);
        case Kind::ConnectionRefused:
            return QStringLiteral("服务器拒绝连接");
        case Kind::HostNotFound:
            return QStringLiteral("找不到服务器（域名无法解析）");
        case Kind::TlsVerification:
            return QStringLiteral("服务器证书未通过验证");
        case Kind::TimedOut:
            // The code of a timeout is in milliseconds: 1500 is shown as 1.5 seconds. Without a
            // positive code the duration is left out.
            if (failure.code > 0)
                return QStringLiteral("连接超时（%1 秒无响应）").arg(double(failure.code) / 1000.0);
            return QStringLiteral("连接超时");
        case Kind::TooSlow:
            return QStringLiteral("服务器太慢");
        case Kind::Network:
            return QStringLiteral("网络错误");
        case Kind::TooLarge:
            return QStringLiteral("文件超过大小上限 %1").arg(FormatSize(failure.code));
        case Kind::CutShort:
            return QStringLiteral("数据不完整，传输中途断开");
        case Kind::NotDeflate:
        case Kind::Empty:
            return QStringLiteral("服务器返回的数据无效");
        case Kind::WriteFailed:
            // For a failed write the code is an errno, not an HTTP status or a size as in the
            // cases above.
            return joined(QStringLiteral("无法写入文件"), fileError(int(failure.code)));
        case Kind::NameTaken:
            return QStringLiteral("找不到可用的文件名");
        case Kind::None:
            break;
    }
    return QStringLiteral("下载失败");
}

}  // namespace

QString playFailureText(const core::PartRow& row) {
    if (!row.failed) return {};
    const QString head = QStringLiteral("未取得播放地址");
    const core::Failure& failure = row.playFailure;
    // Failed without a typed cause: the head stands alone, without a colon.
    if (!failure) return head;
    // Worded here because transferText would speak of a file over the limit, while what grew too
    // large is the server's answer.
    if (failure.kind == core::Failure::Kind::TooLarge)
        return joined(head,
                      QStringLiteral("服务器的应答过大（超过 %1）").arg(FormatSize(failure.code)));
    return joined(head, transferText(failure));
}

QString failureText(const core::Task& task) {
    if (task.state != core::TaskState::Failed) return {};
    QString reason;
    QString detail;
    switch (task.failure) {
        case core::TaskFailure::NoFile:
            // Every free number is taken: not a fault of the folder.
            reason = task.failureCode == EEXIST
                         ? QStringLiteral("找不到可用的文件名")
                         : joined(QStringLiteral("无法在保存文件夹中创建文件"),
                                  fileError(task.failureCode));
            break;
        case core::TaskFailure::NameTaken:
            reason = QStringLiteral("下载期间出现了同名文件，数据保留在临时文件中");
            break;
        case core::TaskFailure::NotRenamed:
            reason = joined(QStringLiteral("下载完成，但无法改为最终文件名"),
                            fileError(task.failureCode));
            break;
        // None shares this branch: transferText then decides by the transfer's own kind and ends
        // at the general "下载失败" when that is None too.
        case core::TaskFailure::Transfer:
        case core::TaskFailure::None:
            reason = transferText(task.transfer);
            // The transfer's own detail wins; the task's error text is used just when that detail
            // is empty.
            detail = task.transfer.detail.isEmpty() ? task.error : task.transfer.detail;
            break;
    }
    // Trimmed before the test, so a detail of nothing but white space adds no blank second line.
    detail = detail.trimmed();
    return detail.isEmpty() ? reason : reason + QLatin1Char('\n') + detail;
}

}  // namespace kdl
