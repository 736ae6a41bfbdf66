// The card message posted to the Feishu bot webhook: one interactive card
// with a header and a body of elements.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A tag naming a text format, and the text itself.
struct TagContent {
  std::string Tag;      // "tag"
  std::string Content;  // "content"
};

// A button that opens an address, or one that calls the app back with its
// value.
struct Button {
  std::string Tag;   // "tag": "button"
  TagContent Text;   // "text": its caption
  std::string Type;  // "type": its style
  std::string URL;   // "url", written where the button has no value
  // "value": the object of texts that the card's callback carries back,
  // written in place of "url" where not empty.
  std::vector<std::pair<std::string, std::string>> Value{};
};

// A text element ("div"), or an element of buttons ("action"): an element
// with buttons is written with "actions" in place of "text".
struct Element {
  std::string Tag;                // "tag"
  TagContent Text;                // "text"
  std::vector<Button> Actions{};  // "actions": written only when not empty
};

// One language's title and elements of a card that carries several.
struct LocaleContent {
  std::string Locale;             // Feishu's name: "zh_cn", "en_us", ...
  std::string Title;              // the header's title in it
  std::vector<Element> Elements;  // the body in it
};

struct CardMessage {
  struct CardRecord {
    struct ConfigRecord {
      bool WideScreenMode = false;  // "wide_screen_mode"
      // "update_multi": the card may be updated for everyone in the chat
      // later (an app bot's); written only when true.
      bool UpdateMulti = false;
    };
    struct HeaderRecord {
      TagContent Title;      // "title"
      std::string Template;  // "template": the header's colour
    };

    ConfigRecord Config;            // "config"
    HeaderRecord Header;            // "header"
    std::vector<Element> Elements;  // "elements": null when empty
    // Where not empty, the card in several languages, the first the one
    // the title's content shows: the title's "i18n" and "i18n_elements"
    // in place of "elements", which is then not written.
    std::vector<LocaleContent> I18n{};
  };

  std::string MsgType;  // "msg_type"
  CardRecord Card;      // "card"
};

// The card's compact JSON text: every field in declaration order. Cannot
// fail: texts are escaped and bytes outside valid UTF-8 written as \ufffd.
std::string EncodeJson(const CardMessage& message);

// The card object's JSON text alone, as it stands in the message's "card":
// what an app bot's message carries, quoted, in its "content".
std::string EncodeJson(const CardMessage::CardRecord& card);

// One element's JSON text, as it stands in the card's "elements".
std::string EncodeJson(const Element& element);
