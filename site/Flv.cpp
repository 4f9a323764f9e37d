/*
 * Cuts the clip linked into the library into complete small FLV files that start at video
 * keyframes. The raw bytes are parsed into tags once, and those are sorted into codec headers,
 * media tags and keyframe positions. A segment is then written from that table with fresh metadata
 * and timestamps that start near zero. The parsed clip and the finished segments stay in
 * function-local statics, and a mutex guards the segment cache.
 */
#include "Flv.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>

// Declared as arrays so that the names stand for the label addresses; the clip's length is the
// distance between them.
extern "C" const char kestrovaSiteClipBegin[];
extern "C" const char kestrovaSiteClipEnd[];

namespace site {

namespace {

constexpr int kAudio = 8;
constexpr int kVideo = 9;
constexpr int kScript = 18;

// Does no bounds check: callers must know that pos + bytes lies within s.
std::uint32_t readBe(const std::string& s, std::size_t pos, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}

void putBe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The timestamp's low 24 bits go first and its top byte follows, so 0x01020304 is written as 02 03
// 04 01. The closing size counts the 11 header bytes too: a 5-byte body ends with 16.
void putTag(std::string& out, int type, std::uint32_t timestamp, const std::string& data) {
    out.push_back(static_cast<char>(type));
    putBe(out, data.size(), 3);
    putBe(out, timestamp & 0xFFFFFF, 3);
    out.push_back(static_cast<char>((timestamp >> 24) & 0xFF));
    putBe(out, 0, 3);
    out += data;
    putBe(out, 11 + data.size(), 4);
}

void putAmfKey(std::string& out, const std::string& key) {
    putBe(out, key.size(), 2);
    out += key;
}

void putAmfNumber(std::string& out, const std::string& key, double value) {
    putAmfKey(out, key);
    out.push_back(0);
    putBe(out, std::bit_cast<std::uint64_t>(value), 8);
}

// A number property of the clip's own onMetaData, found by its encoded key.
double clipMetaNumber(const std::string& script, const std::string& key) {
    // The two length bytes before the key stop "width" from matching the tail of a longer name,
    // and the final 0 is the AMF marker for a number. A missing or truncated property gives 0.
    std::string pattern;
    putAmfKey(pattern, key);
    pattern.push_back(0);
    const auto pos = script.find(pattern);
    if (pos == std::string::npos || pos + pattern.size() + 8 > script.size()) return 0;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | static_cast<unsigned char>(script[pos + pattern.size() + i]);
    return std::bit_cast<double>(bits);
}

struct Clip {
    std::vector<FlvTag> codecHeaders;
    std::vector<FlvTag> media;           // audio and video tags after the codec headers
    std::vector<std::size_t> keyframes;  // indexes into media
    double width = 0, height = 0, frameRate = 0;
};

const Clip& clip() {
    // Built on the first call; the language makes other threads wait until it is complete.
    static const Clip c = [] {
        Clip result;
        std::vector<FlvTag> tags;
        parseFlv(clipBytes(), &tags);
        for (auto& t : tags) {
            if (t.type == kScript) {
                result.width = clipMetaNumber(t.data, "width");
                result.height = clipMetaNumber(t.data, "height");
                result.frameRate = clipMetaNumber(t.data, "framerate");
            } else if (t.isCodecHeader()) {
                result.codecHeaders.push_back(t);
            } else if (t.type == kAudio || t.type == kVideo) {
                // Taken before the push, so the index is that of the tag about to be added.
                if (t.isVideoKeyframe()) result.keyframes.push_back(result.media.size());
                result.media.push_back(t);
            }
        }
        return result;
    }();
    return c;
}

std::string buildSegment(int k, int n) {
    const Clip& c = clip();
    const auto keys = c.keyframes.size();
    // Spreads the keyframes evenly: with 10 keyframes and n = 3 the parts start at keyframes 0, 3
    // and 6. Part one starts at media index 0 instead, which keeps audio that precedes the first
    // keyframe. Since n is at most the keyframe count, two parts cannot start at the same
    // keyframe.
    auto startOf = [&](int i) -> std::size_t {
        if (i == 0) return 0;
        if (i >= n) return c.media.size();
        return c.keyframes[static_cast<std::size_t>(i) * keys / static_cast<std::size_t>(n)];
    };
    const std::size_t from = startOf(k - 1), to = startOf(k);
    // Takes the real minimum rather than the first tag's time, so that the unsigned subtraction
    // below cannot wrap when audio and video are interleaved out of order.
    std::uint32_t base = UINT32_MAX, last = 0;
    for (std::size_t i = from; i < to; ++i) {
        base = std::min(base, c.media[i].timestamp);
        last = std::max(last, c.media[i].timestamp);
    }
    if (from == to) base = last = 0;

    std::string meta;
    meta.push_back(2);
    putAmfKey(meta, "onMetaData");
    meta.push_back(8);
    // The property count; it must match the eight properties written below.
    putBe(meta, 8, 4);
    // The last timestamp is where the last frame starts, so one frame's time is added: 0 to 1960
    // ms at 25 frames per second gives 2.0 s.
    const double frame = c.frameRate > 0 ? 1.0 / c.frameRate : 0.04;
    putAmfNumber(meta, "duration", (last - base) / 1000.0 + frame);
    putAmfNumber(meta, "width", c.width);
    putAmfNumber(meta, "height", c.height);
    putAmfNumber(meta, "framerate", c.frameRate);
    putAmfNumber(meta, "videocodecid", 7);
    putAmfNumber(meta, "audiocodecid", 10);
    putAmfNumber(meta, "audiosamplerate", 44100);
    putAmfKey(meta, "filesize");
    meta.push_back(0);
    // The file size is unknown until the tags are written. Eight zero bytes hold its place and are
    // overwritten at the end, which leaves the tag sizes as they were.
    const std::size_t sizeAt = meta.size();
    putBe(meta, 0, 8);
    putBe(meta, 9, 3);  // empty key + object end marker

    std::string out = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    // Skips the script tag's 11-byte header, so metaAt is where meta begins in out.
    const std::size_t metaAt = out.size() + 11;
    putTag(out, kScript, 0, meta);
    for (const auto& t : c.codecHeaders) putTag(out, t.type, 0, t.data);
    for (std::size_t i = from; i < to; ++i)
        putTag(out, c.media[i].type, c.media[i].timestamp - base, c.media[i].data);

    std::string size;
    putBe(size, std::bit_cast<std::uint64_t>(static_cast<double>(out.size())), 8);
    out.replace(metaAt + sizeAt, 8, size);
    return out;
}

}  // namespace

bool FlvTag::isVideoKeyframe() const {
    // A codec header can carry the keyframe type as well, so it is excluded; a segment must start
    // with a picture.
    return type == kVideo && data.size() >= 2 && (static_cast<unsigned char>(data[0]) >> 4) == 1 &&
           !isCodecHeader();
}

bool FlvTag::isCodecHeader() const {
    if (data.size() < 2) return false;
    const auto first = static_cast<unsigned char>(data[0]);
    if (type == kVideo) return (first & 0x0F) == 7 && data[1] == 0;
    if (type == kAudio) return (first >> 4) == 10 && data[1] == 0;
    return false;
}

// On failure, the tags read before the bad spot stay in *tags.
bool parseFlv(const std::string& file, std::vector<FlvTag>* tags) {
    tags->clear();
    if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return false;
    const std::uint32_t headerSize = readBe(file, 5, 4);
    if (headerSize < 9 || headerSize + 4 > file.size()) return false;
    std::size_t pos = headerSize + 4;
    while (pos < file.size()) {
        if (pos + 11 > file.size()) return false;
        FlvTag t;
        t.type = static_cast<unsigned char>(file[pos]) & 0x1F;
        const std::uint32_t size = readBe(file, pos + 1, 3);
        t.timestamp = readBe(file, pos + 4, 3) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(file[pos + 7])) << 24);
        if (pos + 11 + size + 4 > file.size()) return false;
        t.data = file.substr(pos + 11, size);
        // The four bytes after a body repeat the tag's size, so a mismatch shows that the walk has
        // lost its place.
        if (readBe(file, pos + 11 + size, 4) != 11 + size) return false;
        pos += 11 + size + 4;
        tags->push_back(std::move(t));
    }
    return true;
}

const std::string& clipBytes() {
    static const std::string bytes(
        kestrovaSiteClipBegin,
        static_cast<std::size_t>(kestrovaSiteClipEnd - kestrovaSiteClipBegin));
    return bytes;
}

int clipKeyframeCount() {
    return static_cast<int>(clip().keyframes.size());
}

std::string flvSegment(int k, int n) {
    // Capped before the check, so a clip without keyframes makes n 0 and gives an empty string.
    // The cache also sees the capped n, so larger requests share one entry.
    n = std::min(n, clipKeyframeCount());
    if (n < 1 || k < 1 || k > n) return {};
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::string> cache;
    std::lock_guard guard(lock);
    auto it = cache.find({k, n});
    if (it == cache.end()) it = cache.emplace(std::pair{k, n}, buildSegment(k, n)).first;
    return it->second;
}

}  // namespace site
