#pragma once
// Bodies of the stand-in site's text answers: video pages, play-address answers, uploader data.

#include <cstdint>
#include <string>

#include "Catalogue.h"

namespace site {

// How the site writes its pages and play answers. Every shape holds the same content: readers
// must give the same rows and addresses from each.
enum class AnswerShape {
    Plain,      // the site's usual key order, text as UTF-8
    Shuffled,   // the keys of every list entry, play answer and segment in another order
    Escaped,    // every non-ASCII character written as \uXXXX, every "/" as "\/"
    Decorated,  // unknown keys named like the ones read, decoy keys in nested objects and
                // escaped in texts, segment addresses holding "|"
};
inline constexpr AnswerShape kAnswerShapes[] = {AnswerShape::Plain, AnswerShape::Shuffled,
                                                AnswerShape::Escaped, AnswerShape::Decorated};
const char* shapeName(AnswerShape shape);

// Lowercase hex MD5 of bytes: the sign of a legacy play-address request is md5Hex(query + secret).
std::string md5Hex(const std::string& bytes);

// A JSON string literal (with its quotes) for UTF-8 text.
std::string jsonString(const std::string& text);

// The HTML of a video page with its embedded state script.
std::string videoPage(const CatalogueEntry& entry, AnswerShape shape = AnswerShape::Plain);

// The address of segment k: segmentBase + "/flv/<cid>-<quality>-<k>.flv?e=x&v=1", and for the
// decorated shape a signature "&sig=<cid>|<k>" that the site checks.
std::string segmentAddress(const std::string& segmentBase, const std::string& cid, int quality,
                           int k, AnswerShape shape = AnswerShape::Plain);

// The play-address object for a cid at a requested qn, its segments at segmentAddress(). Empty
// when the cid is unknown.
std::string playInfo(const std::string& cid, int qn, const std::string& segmentBase,
                     AnswerShape shape = AnswerShape::Plain);

std::string relationStat(std::int64_t mid);
std::string upStat(std::int64_t mid);
std::string accountInfo(std::int64_t mid);
// Listing page (1-based) of an uploader's videos in the search or the submission shape.
// statedCount > 0: the video count the answer states instead of the true one.
std::string searchListing(std::int64_t mid, int page, const std::string& order,
                          std::int64_t statedCount = 0);
std::string submissionListing(std::int64_t mid, int page, const std::string& order,
                              std::int64_t statedCount = 0);

}  // namespace site
