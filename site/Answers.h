#pragma once
// Bodies of the stand-in site's text answers: video pages, play-address answers, uploader data.

#include <cstdint>
#include <string>

#include "Catalogue.h"

namespace site {

// Lowercase hex MD5 of bytes: the sign of a legacy play-address request is md5Hex(query + secret).
std::string md5Hex(const std::string& bytes);

// A JSON string literal (with its quotes) for UTF-8 text.
std::string jsonString(const std::string& text);

// The HTML of a video page with its embedded state script.
std::string videoPage(const CatalogueEntry& entry);

// The play-address object for a cid at a requested qn; segment k is served at
// segmentBase + "/flv/<cid>-<quality>-<k>.flv?e=x&v=1". Empty when the cid is unknown.
std::string playInfo(const std::string& cid, int qn, const std::string& segmentBase);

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
