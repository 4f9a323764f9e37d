// kestrova-ass IN.xml [-o OUT.ass] [options]

#include "core/Subtitles.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>

namespace {

// Exit codes, as --help lists them.
enum Exit { Converted = 0, NotWritten = 1, Usage = 2, BrokenDocument = 3 };

// The stream is made on first use and lives until the program ends. It keeps short texts in its
// buffer and writes them out when it is destroyed at a normal exit.
QTextStream& err() {
    static QTextStream s(stderr);
    return s;
}

// Reads one numeric option into value. An option that was not given leaves value as it is and
// counts as success, so the caller's default survives. Text such as "1.5x" prints the message here
// and returns false, again with value untouched. Ranges are not looked at; that is left to check()
// in main.
bool number(const QCommandLineParser& p, const QString& name, double& value) {
    if (!p.isSet(name)) return true;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    if (!ok) {
        err() << "kestrova-ass: --" << name << " needs a number, not \"" << p.value(name) << "\"\n";
        return false;
    }
    value = v;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-ass"));
    // Serves the help texts only. The options filled in further down start from the same default
    // values, so the help and the behaviour agree.
    const subtitles::Options defaults;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Turns a saved comment file (XML) into ASS subtitles that players with libass show "
        "over the video.\n"
        "Scrolling comments that would overtake or cover another take the next lane; top "
        "comments stack down from the top and bottom comments up from the bottom, each kind in "
        "its half, and one wider than the picture is scaled down to fit; comments that find no "
        "free lane are dropped and counted.\n\n"
        "Exit codes: 0 converted; 1 nothing written (the input cannot be read, the output "
        "cannot be written or would replace the input); 2 wrong usage; 3 written, but the "
        "document breaks off (the comments before the fault are converted)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("IN.xml"), QStringLiteral("The comment file."));
    // Prints up to six significant digits without trailing zeros, so 12.0 shows as 12 and 0.8 as
    // 0.8.
    const auto num = [](double v) { return QString::number(v); };
    parser.addOptions({
        {{QStringLiteral("o"), QStringLiteral("output")},
         QStringLiteral("Where to write (default: IN with .ass in place of .xml)."),
         QStringLiteral("OUT.ass")},
        {QStringLiteral("resolution"),
         QStringLiteral("Play resolution (default: %1x%2).")
             .arg(defaults.width)
             .arg(defaults.height),
         QStringLiteral("WxH")},
        {QStringLiteral("font"), QStringLiteral("Font name (default: %1).").arg(defaults.font),
         QStringLiteral("NAME")},
        {QStringLiteral("font-scale"),
         QStringLiteral("Font size factor; 1 draws the site's size 25 at a twentieth of the "
                        "height (default: %1).")
             .arg(num(defaults.fontScale)),
         QStringLiteral("X")},
        {QStringLiteral("opacity"),
         QStringLiteral("0 invisible to 1 opaque (default: %1).").arg(num(defaults.opacity)),
         QStringLiteral("X")},
        {QStringLiteral("scroll-time"),
         QStringLiteral("Seconds a scrolling comment takes to cross (default: %1).")
             .arg(num(defaults.scrollSeconds)),
         QStringLiteral("S")},
        {QStringLiteral("fixed-time"),
         QStringLiteral("Seconds a top or bottom comment stays (default: %1).")
             .arg(num(defaults.fixedSeconds)),
         QStringLiteral("S")},
        {QStringLiteral("height-share"),
         QStringLiteral("Share of the height comments may use, over 0 up to 1; top and bottom "
                        "comments take at most half the height each (default: %1).")
             .arg(num(defaults.heightShare)),
         QStringLiteral("X")},
    });
    // parse() only reports, where process() would end the program itself with status 1 on an
    // unknown option. Here 1 means that nothing was written, and wrong usage has to give 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        err() << "kestrova-ass: " << parser.errorText() << "\n";
        return Usage;
    }
    // Comes before the inputs are counted, so that --help works without a file. showHelp ends the
    // program and does not return.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(Converted);
    const QStringList inputs = parser.positionalArguments();
    if (inputs.size() != 1) {
        err() << "kestrova-ass: give exactly one comment file (see --help)\n";
        return Usage;
    }

    subtitles::Options o;
    if (parser.isSet(QStringLiteral("resolution"))) {
        // Six digits at most keep toInt from overflowing: 999999 still fits easily. "1920x1080"
        // and "1920X1080" both give 1920 and 1080. The pattern lets zero through, and check() gets
        // to see the values afterwards.
        static const QRegularExpression wxh(QStringLiteral("^(\\d{1,6})[xX](\\d{1,6})$"));
        const auto m = wxh.match(parser.value(QStringLiteral("resolution")));
        if (!m.hasMatch()) {
            err() << "kestrova-ass: --resolution needs WIDTHxHEIGHT, such as 1920x1080\n";
            return Usage;
        }
        o.width = m.captured(1).toInt();
        o.height = m.captured(2).toInt();
    }
    if (parser.isSet(QStringLiteral("font"))) o.font = parser.value(QStringLiteral("font"));
    // The chain stops at the first bad number, so one message is printed, and number() has already
    // printed it when this returns.
    if (!number(parser, QStringLiteral("font-scale"), o.fontScale) ||
        !number(parser, QStringLiteral("opacity"), o.opacity) ||
        !number(parser, QStringLiteral("scroll-time"), o.scrollSeconds) ||
        !number(parser, QStringLiteral("fixed-time"), o.fixedSeconds) ||
        !number(parser, QStringLiteral("height-share"), o.heightShare))
        return Usage;
    // Asked once all options are in place, so it judges the values that will really be used,
    // defaults included. An empty text means no objection.
    if (const QString wrong = o.check(); !wrong.isEmpty()) {
        err() << "kestrova-ass: " << wrong << "\n";
        return Usage;
    }

    const QString in = inputs.front();
    const QString out = parser.isSet(QStringLiteral("output"))
                            ? parser.value(QStringLiteral("output"))
                            : subtitles::assPathFor(in);
    const subtitles::FileConversion r =
        subtitles::convertFile(in, out, o, subtitles::Existing::Replace);
    if (!r.written) {
        err() << "kestrova-ass: " << r.error << "\n";
        return NotWritten;
    }
    // Printed before completeness is judged, because a document that breaks off has still produced
    // a file. The temporary stream writes its text out at the end of the statement.
    QTextStream(stdout) << out << ": " << r.result.events << " comments, " << r.result.dropped
                        << " dropped (no free lane), " << r.result.skipped << " skipped\n";
    if (!r.result.complete()) {
        err() << "kestrova-ass: " << in << " breaks off at " << r.result.fault
              << "; the comments before it were converted\n";
        return BrokenDocument;
    }
    return Converted;
}
