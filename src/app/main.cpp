// The program: built-in site settings, or those of the user's settings file. The window reads no
// arguments; --help and --version are answered before anything of Qt starts, so that they work
// without a display.

#include <cstdio>
#include <cstring>

#include "app/Application.h"
#include "core/SiteSettings.h"

#ifndef KESTROVA_VERSION
#define KESTROVA_VERSION "unknown"
#endif

namespace {

// In both languages of the program's users: where to find the window, the command line program and
// the settings file. Laid out for help2man, which makes the manual page from it.
constexpr const char* kHelp =
    "Usage: kestrova [--help | --version]\n"
    "\n"
    "Kestrova视频下载工具：解析Kestrova视频地址，列出分P或剧集，多任务多线程下载，\n"
    "把分段的FLV视频合并为一个文件，并保存XML弹幕。\n"
    "\n"
    "A desktop download tool for Kestrova videos: it lists the parts or episodes of a video\n"
    "page, downloads the chosen ones several at once over several connections each, joins\n"
    "parts served in FLV segments into one file and saves their comments as XML.\n"
    "\n"
    "Menu entry:\n"
    "  桌面菜单“网络”中的“Kestrova视频下载工具”，或在终端中运行 kestrova。\n"
    "\n"
    "  \"Kestrova视频下载工具\" in the desktop menu (Network), or kestrova in a terminal.\n"
    "\n"
    "Command line:\n"
    "  不开窗口下载请用 kestrova-cli（见 kestrova-cli --help）；\n"
    "  kestrova-ass 把保存的XML弹幕转换为ASS字幕。\n"
    "\n"
    "  kestrova-cli downloads without a window (see kestrova-cli --help);\n"
    "  kestrova-ass turns saved comment files into ASS subtitles.\n"
    "\n"
    "Settings file:\n"
    "  ~/.config/kestrova/site.ini（设置了 XDG_CONFIG_HOME 时在该目录下）的 [site]\n"
    "  组可指定其他站点地址和密钥；程序从不写入该文件。\n"
    "\n"
    "  ~/.config/kestrova/site.ini (under XDG_CONFIG_HOME when that is set) may name\n"
    "  other site hosts and keys in its [site] group; the program never writes it.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit (显示本说明)\n"
    "      --version  show the version and exit (显示版本)\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("kestrova " KESTROVA_VERSION "\n", stdout);
            return 0;
        }
    }
    QStringList refused;
    const resolve::SiteSettings settings =
        resolve::loadSiteSettings(resolve::siteSettingsFile(), &refused);
    for (const QString& line : refused) std::fprintf(stderr, "kestrova: %s\n", qPrintable(line));
    return app::runApplication(argc, argv, settings);
}
