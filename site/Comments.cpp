/*
 * Builds a repeatable comment document from a cid and compresses it for sending. The cid is hashed
 * into a seed, and the seed plus a running index decides how many comments there are and what each
 * one holds. The finished XML then goes through zlib in a single call. Nothing is random or kept
 * between calls, so a cid leads to the same document every time.
 */
#include "Comments.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>

namespace site {

namespace {

// These go into the XML without escaping, so a new entry with & or < must be written as an entity.
const char* const kTexts[] = {
    "前排围观",        "好耶！",   "这段配乐真不错", "哈哈哈哈哈哈",     "第一次看到这么清楚的",
    "打卡 &amp; 收藏", "下次一定", "弹幕护体",       "&lt;高能预警&gt;", "感谢up主的分享",
    "1080P 画质好评",  "没想到吧", "泪目了",         "再来一遍",         "空降成功",
};

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

std::string commentXml(const std::string& cid) {
    std::uint32_t seed = 2166136261U;
    // FNV-1a; the unsigned cast keeps bytes above 0x7F from being sign-extended.
    for (char c : cid) seed = (seed ^ static_cast<unsigned char>(c)) * 16777619U;
    // The remainder is 0 to 7, giving 5 to 12 comments.
    const int count = 5 + static_cast<int>(mix(seed) % 8);

    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><i>"
        "<chatserver>chat.kestrova.localhost</chatserver><chatid>" +
        cid +
        "</chatid><mission>0</mission><maxlimit>1500</maxlimit><state>0</state>"
        "<real_name>0</real_name><source>k-v</source>";
    const int colors[] = {16777215, 16707842, 14893055, 6737151};
    for (int i = 0; i < count; ++i) {
        const std::uint32_t r = mix(seed + static_cast<std::uint32_t>(i) * 0x9e3779b9U);
        char p[160];
        std::snprintf(p, sizeof p, "%u.%05u,%d,25,%d,%u,0,%08x,%u", r % 480, (r >> 9) % 100000,
                      (r >> 3) % 5 == 0 ? 5 : 1, colors[(r >> 5) % 4], 1500000000U + (r % 9999999),
                      mix(r), 1000000 + r % 900000);
        xml += "<d p=\"";
        xml += p;
        xml += "\">";
        xml += kTexts[(r >> 11) % (sizeof kTexts / sizeof kTexts[0])];
        xml += "</d>";
    }
    xml += "</i>";
    return xml;
}

std::string rawDeflate(const std::string& plain) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound() leaves room for the worst case, so one Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

std::string commentBody(const std::string& cid) {
    return rawDeflate(commentXml(cid));
}

}  // namespace site
