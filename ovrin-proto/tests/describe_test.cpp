/*
 * Checks the two text forms of protocol messages. debug_text names fields, shows enumerations by
 * name, shows optionals as None or Some(...) and shows byte vectors only by their length.
 * json_text tags each message with a "type" key, nests records as objects and escapes strings.
 */
#include <gtest/gtest.h>

#include <ovrin-proto/describe.hpp>

namespace ovrin::proto {
namespace {

TEST(Describe, DebugFormNamesFieldsEnumsAndOptionals) {
  ServerMsg::StreamConfig config;
  config.codec = VideoCodec::H264;
  config.chroma = ChromaMode::Single420;
  config.width = 1920;
  config.height = 1080;
  config.extradata = {1, 2, 3};
  // Fields left unset keep their defaults, so pipeline and aux_extradata print None and the view
  // and cap fields print 0, while the three extradata bytes appear only as a count.
  EXPECT_EQ(debug_text(ServerMsg{config}),
            "StreamConfig { codec: H264, chroma: Single420, pipeline: None, width: 1920, height: 1080, "
            "scale_milli: 0, extradata: <3 bytes>, aux_extradata: None, view_width: 0, view_height: 0, fps_cap: 0 }");
  // A variant with no fields prints as its bare name, with no braces.
  EXPECT_EQ(debug_text(ClientMsg{ClientMsg::RequestKeyframe{}}), "RequestKeyframe");
  // An engaged optional prints as Some(1), and the text field appears inside quotes.
  EXPECT_EQ(debug_text(ServerMsg{ServerMsg::Error{257, "bye", 1}}),
            "Error { code: 257, message: \"bye\", version: Some(1) }");
}

TEST(Describe, JsonHoldsTypeNestedRecordsAndEscapes) {
  ClientMsg::Hello hello{1, "a\"b\n", ClientCaps{{VideoCodec::H264}, 3840, 2160, {ChromaMode::Single420}, {"lock-state"}}};
  // The keymap holds a quote and a newline, which the JSON keeps as \" and \n escapes instead of
  // raw characters.
  EXPECT_EQ(json_text(ClientMsg{hello}),
            R"({"type":"Hello","version":1,"keymap":"a\"b\n","caps":{"codecs":["H264"],"max_width":3840,)"
            R"("max_height":2160,"chroma":["Single420"],"features":["lock-state"]}})");
  // A variant with an unnamed field is written as an object with its own "type" and the field
  // under the key "_0".
  ClipboardRequest request{4, 2, ClipboardItem::File{3}};
  EXPECT_EQ(json_text(ClientMsg{request}),
            R"({"type":"ClipboardRequest","id":4,"serial":2,"item":{"type":"File","_0":3}})");
  // An absent optional is written as null rather than left out of the object.
  EXPECT_EQ(json_text(ClientMsg{ClientMsg::PointerAxis{ScrollAxis::Horizontal, 0.5, std::nullopt, true}}),
            R"({"type":"PointerAxis","axis":"Horizontal","value":0.5,"discrete":null,"stop":true})");
}

}  // namespace
}  // namespace ovrin::proto
