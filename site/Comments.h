#pragma once
// The comment overlay documents of the stand-in site: deterministic per cid, sent as raw deflate.

#include <string>

namespace site {

// The plain XML document for a cid, exactly as a saved comment file must hold it.
std::string commentXml(const std::string& cid);
// The HTTP body: commentXml(cid) as raw deflate data (no zlib header, no trailer).
std::string commentBody(const std::string& cid);
// Raw deflate of any bytes (window bits -15).
std::string rawDeflate(const std::string& plain);

}  // namespace site
