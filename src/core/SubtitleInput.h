#pragma once
// Reading a saved comment document: the comments it holds, one at a time, in document order,
// with limits that hold for any document (see the bounds in Subtitles.h).

#include <QString>
#include <QtGlobal>

#include <functional>

#include "core/Subtitles.h"

class QIODevice;

namespace subtitles {

enum class Kind { Scrolling, Bottom, Top };

struct Comment {
    double time = 0;
    Kind kind = Kind::Scrolling;
    double size = kSiteFontSize;
    quint32 rgb = 0xFFFFFF;
    QString text;      // line breaks normalised to '\n'
    bool cut = false;  // the text went past kMaxTextLength
};

// Hands every usable comment to take as soon as its element ends, and counts into result the
// comments skipped and cut, and the fault that ended the reading early. Nothing is kept once a
// comment has been handed over, so the reading holds one comment and the reader's own bounded
// buffers at a time.
void readComments(QIODevice& device, Result& result, const std::function<void(Comment&&)>& take);

}  // namespace subtitles
