#include <gtest/gtest.h>

#include <functional>

#include "flv/Amf0.h"
#include "flv_fixtures.h"

namespace {

using flv::Amf0Entry;
using flvtest::fromHex;

struct ValueCase {
    const char* name;
    std::function<void(flv::Bytes&)> write;
    const char* hex;
};

TEST(FlvAmf0, ValuesEncodeBigEndianWithMarkers) {
    const ValueCase cases[] = {
        {"one", [](flv::Bytes& b) { flv::appendAmf0Number(b, 1.0); }, "003ff0000000000000"},
        {"17.92", [](flv::Bytes& b) { flv::appendAmf0Number(b, 17.92); }, "004031eb851eb851ec"},
        {"-0.5", [](flv::Bytes& b) { flv::appendAmf0Number(b, -0.5); }, "00bfe0000000000000"},
        {"true", [](flv::Bytes& b) { flv::appendAmf0Boolean(b, true); }, "0101"},
        {"false", [](flv::Bytes& b) { flv::appendAmf0Boolean(b, false); }, "0100"},
        {"string", [](flv::Bytes& b) { flv::appendAmf0String(b, "FLVLib"); }, "020006464c564c6962"},
        {"empty string", [](flv::Bytes& b) { flv::appendAmf0String(b, ""); }, "020000"},
        {"ecma array",
         [](flv::Bytes& b) {
             flv::appendAmf0EcmaArray(
                 b, {Amf0Entry::makeNumber("a", 1.0), Amf0Entry::makeBoolean("bc", true),
                     Amf0Entry::makeString("d", "x")});
             // keys carry no marker; the array ends with an empty key and the end marker
         },
         "0800000003"
         "000161003ff0000000000000"
         "0002626301 01"
         "000164020001 78"
         "000009"},
        {"empty array", [](flv::Bytes& b) { flv::appendAmf0EcmaArray(b, {}); }, "0800000000000009"},
    };
    for (const ValueCase& c : cases) {
        flv::Bytes out;
        c.write(out);
        std::string hex = c.hex;
        std::erase(hex, ' ');
        EXPECT_EQ(out, fromHex(hex)) << c.name;
    }
}

TEST(FlvAmf0, StringsBeyond16BitsUseTheLongStringMarker) {
    const std::string text(70000, 'k');
    flv::Bytes out;
    flv::appendAmf0String(out, text);
    ASSERT_EQ(out.size(), 1 + 4 + text.size());
    EXPECT_EQ(flv::Bytes(out.begin(), out.begin() + 5), fromHex("0c00011170"));

    flv::Bytes edge;
    flv::appendAmf0String(edge, std::string(0xFFFF, 'k'));
    EXPECT_EQ(flv::Bytes(edge.begin(), edge.begin() + 3), fromHex("02ffff"));
}

TEST(FlvAmf0, ScriptDataReadsBackAsNamedArray) {
    const flv::Bytes data =
        flv::scriptData("onMetaData", {Amf0Entry::makeNumber("duration", 17.92),
                                       Amf0Entry::makeBoolean("canSeekToEnd", true),
                                       Amf0Entry::makeString("metadatacreator", "FLVLib")});
    std::string name;
    const auto values = flvtest::readMetaData(data, &name);
    EXPECT_EQ(name, "onMetaData");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values.at("duration").number, 17.92);
    EXPECT_TRUE(values.at("canSeekToEnd").boolean);
    EXPECT_EQ(values.at("metadatacreator").text, "FLVLib");
}

}  // namespace
