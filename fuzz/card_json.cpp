// From message text to card JSON: decoding, card assembly and encoding, as
// the handler runs them; and the encoder alone on cards whose texts are
// arbitrary bytes, which decoding alone would never produce.
//
// Property: the card JSON is valid UTF-8 in compact form with the escapes
// that keep it safe in HTML, a strict independent parser (nlohmann/json)
// accepts it, its members come in declaration order, and every text reads
// back equal to the card's, with each byte outside valid UTF-8 as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "alert/AlertLevel.h"
#include "fuzz/fuzz_support.h"
#include "lib/Card.h"
#include "lib/JsonHandle.h"
#include "resources/CardJson.h"

namespace {

using fuzzing::Require;
// Keeps members in text order, so declaration order can be checked.
using Ordered = nlohmann::ordered_json;

// Raw bytes that the escape table forbids in the output: controls, the three
// HTML-significant characters, and the line and paragraph separators.
void CheckEscapes(const std::string& encoded) {
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    Require(c >= 0x20, "no raw control character", encoded);
    Require(c != '<' && c != '>' && c != '&', "no raw <, > or &", encoded);
    if (c == 0xE2 && i + 2 < encoded.size() && encoded[i + 1] == '\x80') {
      const char last = encoded[i + 2];
      Require(last != '\xA8' && last != '\xA9', "no raw U+2028 or U+2029", encoded);
    }
  }
}

// No whitespace between tokens, nothing after the outermost object.
void CheckCompact(const std::string& encoded) {
  bool inString = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else {
      Require(c != ' ' && c != '\t' && c != '\n' && c != '\r', "compact form", encoded);
      inString = c == '"';
    }
  }
  Require(encoded.starts_with('{') && encoded.ends_with('}'), "one object, nothing after");
}

// `node` is an object whose keys are exactly `keys`, in that order.
void CheckMembers(const Ordered& node, std::initializer_list<std::string_view> keys,
                  std::string_view where) {
  Require(node.is_object() && node.size() == keys.size(), "record written whole", where);
  auto key = keys.begin();
  for (const auto& member : node.items()) {
    Require(member.key() == *key++, "members in declaration order", where);
  }
}

void CheckText(const Ordered& node, const std::string& text, std::string_view where) {
  Require(node.is_string(), "text written as a string", where);
  if (node.get_ref<const std::string&>() != fuzzing::WithReplacements(text)) {
    fuzzing::Broken("text reads back equal", std::string(where) + ": " + node.dump());
  }
}

void CheckTagContent(const Ordered& node, const TagContent& text, std::string_view where) {
  CheckMembers(node, {"tag", "content"}, where);
  CheckText(node["tag"], text.Tag, where);
  CheckText(node["content"], text.Content, where);
}

void CheckEncoding(const CardMessage& message) {
  const std::string encoded = EncodeJson(message);
  Require(fuzzing::IsValidUtf8(encoded), "card JSON is UTF-8", encoded);
  CheckEscapes(encoded);
  CheckCompact(encoded);
  const Ordered root = Ordered::parse(encoded, nullptr, /*allow_exceptions=*/false);
  Require(!root.is_discarded(), "a strict parser accepts the card JSON", encoded);

  CheckMembers(root, {"msg_type", "card"}, "message");
  CheckText(root["msg_type"], message.MsgType, "msg_type");
  const Ordered& card = root["card"];
  CheckMembers(card, {"config", "header", "elements"}, "card");
  CheckMembers(card["config"], {"wide_screen_mode"}, "config");
  Require(card["config"]["wide_screen_mode"] == message.Card.Config.WideScreenMode,
          "wide_screen_mode reads back");
  const Ordered& header = card["header"];
  CheckMembers(header, {"title", "template"}, "header");
  CheckTagContent(header["title"], message.Card.Header.Title, "title");
  CheckText(header["template"], message.Card.Header.Template, "template");

  const Ordered& elements = card["elements"];
  if (message.Card.Elements.empty()) {
    Require(elements.is_null(), "no elements written as null", encoded);
    return;
  }
  Require(elements.is_array() && elements.size() == message.Card.Elements.size(),
          "elements written as a list of them all", encoded);
  for (size_t i = 0; i < elements.size(); ++i) {
    CheckMembers(elements[i], {"tag", "text"}, "element");
    CheckText(elements[i]["tag"], message.Card.Elements[i].Tag, "element tag");
    CheckTagContent(elements[i]["text"], message.Card.Elements[i].Text, "element text");
  }
}

// The handler's road from message text to the body it posts.
void CheckMessagePath(std::string_view text) {
  auto event = ProcessJSON(text);
  if (!event) return;
  const std::string type = event->Detail.Type;
  CardMessage data;
  const double serverity = GetAlertServerity(*event);
  ProcCard(std::move(*event), data, serverity);
  Require(data.Card.Elements.size() == 1, "card assembly puts in exactly one element");
  Require(data.Card.Header.Title.Content == type, "the title is the finding type");
  Require(data.Card.Header.Template == HeaderColour(serverity), "the colour follows the severity");
  CheckEncoding(data);
}

// A card whose texts are cut from the input: every byte sequence, valid
// UTF-8 or not, in every text, and lists of no, one and two elements.
void CheckRawCard(std::string_view text) {
  const size_t half = text.size() / 2, quarter = text.size() / 4;
  CardMessage data;
  data.MsgType = std::string(text.substr(0, quarter));
  data.Card.Config.WideScreenMode = text.size() % 2 == 1;
  data.Card.Header.Title = {std::string(text.substr(quarter, quarter)),
                            std::string(text.substr(0, half))};
  data.Card.Header.Template = std::string(text.substr(half, quarter));
  for (size_t i = 0; i < text.size() % 3; ++i) {
    data.Card.Elements.push_back(
        {std::string(text.substr(half + i)), {std::string(text.substr(i)), std::string(text)}});
  }
  CheckEncoding(data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::SilenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzzing::AsText(data, size);
  CheckMessagePath(text);
  CheckRawCard(text);
  return 0;
}
