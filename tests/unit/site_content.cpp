// Content of the stand-in site without a server: FLV segments, comment documents, and pages that
// cut the way the program cuts them into the rows the catalogue promises.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Answers.h"
#include "Catalogue.h"
#include "Comments.h"
#include "Flv.h"

namespace {

// Checks the site's generated content in memory, reading it back with small readers of its own.
// FLV segments are parsed and rejoined to match the source clip, with metadata and codec headers
// dropped first because every segment repeats them. Comment bodies are inflated and compared with
// their XML. Pages are cut into rows by text search, unescaped, and compared with the catalogue's
// expected rows, whose counts are then pinned to fixed numbers.
std::vector<site::FlvTag> mediaTags(const std::vector<site::FlvTag>& tags) {
    std::vector<site::FlvTag> media;
    for (const auto& t : tags)
        if ((t.type == 8 || t.type == 9) && !t.isCodecHeader()) media.push_back(t);
    return media;
}

TEST(SiteFlv, SegmentsAreValidFlvsThatTogetherHoldTheClip) {
    std::vector<site::FlvTag> clipTags;
    ASSERT_TRUE(site::parseFlv(site::clipBytes(), &clipTags));
    const auto clipMedia = mediaTags(clipTags);
    // Every segment must open its video on a keyframe, so the split into three below needs at
    // least three of them.
    ASSERT_GE(site::clipKeyframeCount(), 3);

    for (int n : {1, 2, 3, site::clipKeyframeCount()}) {
        SCOPED_TRACE("segments: " + std::to_string(n));
        std::vector<site::FlvTag> joined;
        for (int k = 1; k <= n; ++k) {
            const std::string segment = site::flvSegment(k, n);
            std::vector<site::FlvTag> tags;
            ASSERT_TRUE(site::parseFlv(segment, &tags)) << "segment " << k;
            // Metadata, two codec headers and one media tag make four; the check also keeps the
            // indexing of tags[0] to tags[2] below in range.
            ASSERT_GE(tags.size(), 4u);
            EXPECT_EQ(tags[0].type, 18);
            EXPECT_NE(tags[0].data.find("onMetaData"), std::string::npos);
            EXPECT_TRUE(tags[1].isCodecHeader() && tags[2].isCodecHeader());
            // One header is for audio and the other for video, in either order.
            EXPECT_NE(tags[1].type, tags[2].type);

            const auto media = mediaTags(tags);
            ASSERT_FALSE(media.empty());
            // Uses the minimum instead of the first tag's time, so the check does not depend on
            // how audio and video tags are interleaved. Each segment's clock has to start again at
            // zero.
            std::uint32_t earliest = UINT32_MAX;
            for (const auto& t : media) earliest = std::min(earliest, t.timestamp);
            EXPECT_EQ(earliest, 0u) << "segment " << k;
            // Audio tags in front are skipped and the break ends the scan at the first video tag;
            // later ones need not be keyframes.
            for (const auto& t : media) {
                if (t.type != 9) continue;
                EXPECT_TRUE(t.isVideoKeyframe()) << "first video tag of segment " << k;
                break;
            }
            joined.insert(joined.end(), media.begin(), media.end());
        }
        // Equal counts and equal order mean that no tag is lost, repeated or moved at a cut.
        // Timestamps are left out of the comparison because the segments restart theirs at zero.
        ASSERT_EQ(joined.size(), clipMedia.size());
        for (std::size_t i = 0; i < joined.size(); ++i) {
            ASSERT_EQ(joined[i].type, clipMedia[i].type) << "tag " << i;
            ASSERT_EQ(joined[i].data, clipMedia[i].data) << "tag " << i;
        }
    }
    // Segments are numbered from 1 to n, so 0 and n + 1 both fall outside and give an empty
    // string.
    EXPECT_TRUE(site::flvSegment(0, 3).empty());
    EXPECT_TRUE(site::flvSegment(4, 3).empty());
}

// Inflates in pieces of 4096 bytes until zlib returns something other than Z_OK. A windowBits of
// -15 means raw deflate without header or checksum, while 15 expects a zlib header. Failures come
// back as marker text, which then fails the caller's comparison.
std::string inflate(const std::string& in, int windowBits) {
    // Zeroed allocator fields make zlib use its default allocator.
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return "<init failed>";
    std::string out;
    // next_in may be declared non-const, hence the cast; inflate does not write to its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buffer[4096];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = ::inflate(&z, Z_NO_FLUSH);
        // avail_out is the room left over, so a call that leaves 96 bytes unused has produced 4096
        // - 96 = 4000.
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input used up, no trailer
    }
    inflateEnd(&z);
    // Z_BUF_ERROR is negative but not a failure here: with a header in front and no checksum
    // behind, zlib gives out the whole text and then waits for more input.
    return rc < 0 && rc != Z_BUF_ERROR ? "<data error>" : out;
}

TEST(SiteComments, BodyIsRawDeflateOfADocumentPerCid) {
    const std::string xml = site::commentXml("10003002");
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><i>", 0), 0u);
    EXPECT_NE(xml.find("<chatid>10003002</chatid>"), std::string::npos);
    EXPECT_NE(xml.find("<d p=\""), std::string::npos);
    // Two calls for one cid must agree, since the body below is compared with XML generated by a
    // separate call.
    EXPECT_EQ(xml, site::commentXml("10003002"));
    EXPECT_NE(xml, site::commentXml("10003003"));

    const std::string body = site::commentBody("10003002");
    EXPECT_EQ(inflate(body, -15), xml);
    // A reader that puts a zlib header in front and tolerates the missing trailer gets the same.
    EXPECT_EQ(inflate(std::string("\x78\x9C", 2) + body, 15), xml);
}

// The program's way of reading a page: plain text search in the embedded state, a text ending at
// its first unescaped quote.
std::string after(std::string& text, const std::string& marker) {
    // Consumes text up to the end of the marker, so successive calls must ask for markers in page
    // order. A missing marker empties text, and later searches in it then fail too.
    const auto pos = text.find(marker);
    if (pos == std::string::npos) return text = "", "";
    text.erase(0, pos + marker.size());
    std::size_t end = 0;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // The value is returned but stays at the front of text. An escape counts as two characters, so
    // an escaped quote does not end the value; if a lone backslash pushes end past the text,
    // substr clamps it.
    return text.substr(0, end);
}

// Picks one to four bytes by the size of the code point. U+00E9 takes two: 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void putUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decodeEscapes(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string("\"\\/").find(s[i + 1]) != std::string::npos) {
            out.push_back(s[i + 1]);
            i += 2;
        } else if (s.compare(i, 2, "\\u") == 0) {
            char32_t c = static_cast<char32_t>(std::stoi(s.substr(i + 2, 4), nullptr, 16));
            i += 6;
            if (c >= 0xD800 && c < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
                const auto low = static_cast<char32_t>(std::stoi(s.substr(i + 2, 4), nullptr, 16));
                // Each surrogate half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            putUtf8(out, c);
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Text made of spaces alone becomes empty, which lets cutPage fall back to the page title.
std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Builds a row for each cid in the page's list. The title is read from a copy, because after()
// throws away the text in front of it, where the list may be. With numbersAsNames set, episode
// rows keep an empty name.
std::vector<site::ExpectedRow> cutPage(std::string page, bool numbersAsNames) {
    std::string copy = page;
    const std::string title = decodeEscapes(after(copy, "\"title\":\""));
    bool episodes = false, found = false;
    if (auto p = page.find("\"pages\":[{"); p != std::string::npos)
        page.erase(0, p + 1), found = true;
    // Searches what the first step left, so an epList behind "pages" wins and switches to the
    // episode keys.
    if (auto p = page.find("\"epList\":[{"); p != std::string::npos)
        page.erase(0, p + 1), found = episodes = true;
    std::vector<site::ExpectedRow> rows;
    if (!found) return rows;
    // The first "}]" closes the list. Without one the page becomes empty and gives no rows, as for
    // kAidNoListEnd.
    const auto close = page.find("}]");
    page = close == std::string::npos ? "" : page.substr(0, close + 1);
    while (page.find("\"cid\":") != std::string::npos) {
        // Six is the length of "cid": with its quotes and colon, so the page now begins at the
        // number.
        page.erase(0, page.find("\"cid\":") + 6);
        const std::string cid = page.substr(0, page.find(','));
        std::string name, section = "0";
        if (!episodes || !numbersAsNames) {
            std::string format;
            // These reads follow the order of the keys inside an episode; swapping them would skip
            // past a value or into the next episode.
            if (episodes) format = after(page, "\"titleFormat\":\"");
            name = after(page, episodes ? "\"longTitle\":\"" : "\"part\":\"");
            name = decodeEscapes(name);
            if (episodes) name = trimmed(name);
            // The section type is a bare number, so after() just moves past the marker and the
            // first character is taken.
            if (episodes) after(page, "\"sectionType\":"), section = page.substr(0, 1);
            // An empty name falls back to the page title, then to the cid; the format is appended
            // after that.
            if (name.empty()) name = title.empty() ? cid : title;
            if (!format.empty()) name += " " + decodeEscapes(format);
        }
        // Episodes of other sections are dropped by name but kept with numbers, where section
        // stays "0". That is how kAidSeries has 4 rows one way and 6 the other.
        if (section == "0") rows.push_back({name, cid, 1});
    }
    // A lone row carries the page title in place of its own name.
    if (rows.size() == 1 && !title.empty() && !numbersAsNames) rows[0].name = title;
    return rows;
}

TEST(SiteCatalogue, PagesCutIntoTheRowsTheCatalogueLists) {
    for (const auto& entry : site::catalogue()) {
        for (bool numbers : {false, true}) {
            SCOPED_TRACE("av" + std::to_string(entry.aid) + (numbers ? " numbers" : ""));
            const auto rows = cutPage(site::videoPage(entry, site::AnswerShape::Plain), numbers);
            const auto expected = site::expectedRows(entry, numbers);
            ASSERT_EQ(rows.size(), expected.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(rows[i].name, expected[i].name) << "row " << i;
                EXPECT_EQ(rows[i].cid, expected[i].cid) << "row " << i;
            }
        }
    }
    // The loop above compares two computed lists, which could both be short; these fixed counts
    // would show that.
    struct Count {
        std::int64_t aid;
        std::size_t rows, rowsWithNumbers;
    } counts[] = {{site::kAidOnePart, 1, 1},          {site::kAidThreeParts, 3, 3},
                  {site::kAidTwelveParts, 12, 12},    {site::kAidManyParts, 120, 120},
                  {site::kAidSeries, 4, 6},           {site::kAidNoListEnd, 0, 0},
                  {site::kAidNoList, 0, 0},           {site::kAidMissingPlay, 2, 2},
                  {site::kGeneratedAidBase + 5, 1, 1}};
    for (const auto& c : counts) {
        const site::CatalogueEntry* entry = site::findCatalogueEntry(c.aid);
        ASSERT_NE(entry, nullptr) << c.aid;
        EXPECT_EQ(site::expectedRows(*entry).size(), c.rows) << c.aid;
        EXPECT_EQ(site::expectedRows(*entry, true).size(), c.rowsWithNumbers) << c.aid;
    }
    EXPECT_EQ(site::findCatalogueEntry(site::kAidUnknown), nullptr);
}

}  // namespace
