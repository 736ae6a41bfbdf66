#include "resources/CardJson.h"

#include "platform/json/writer.h"

namespace {

void Write(json::Writer& out, const TagContent& text) {
  out.BeginObject();
  out.Key("tag");
  out.String(text.Tag);
  out.Key("content");
  out.String(text.Content);
  out.EndObject();
}

void Write(json::Writer& out, const Button& button) {
  out.BeginObject();
  out.Key("tag");
  out.String(button.Tag);
  out.Key("text");
  Write(out, button.Text);
  out.Key("type");
  out.String(button.Type);
  if (button.Value.empty()) {
    out.Key("url");
    out.String(button.URL);
  } else {
    out.Key("value");
    out.BeginObject();
    for (const auto& [name, text] : button.Value) {
      out.Key(name);
      out.String(text);
    }
    out.EndObject();
  }
  out.EndObject();
}

void Write(json::Writer& out, const Element& element) {
  out.BeginObject();
  out.Key("tag");
  out.String(element.Tag);
  if (element.Actions.empty()) {
    out.Key("text");
    Write(out, element.Text);
  } else {
    out.Key("actions");
    out.BeginArray();
    for (const Button& button : element.Actions) Write(out, button);
    out.EndArray();
  }
  out.EndObject();
}

void WriteElements(json::Writer& out, const std::vector<Element>& elements) {
  if (elements.empty()) {
    out.Null();
    return;
  }
  out.BeginArray();
  for (const Element& element : elements) Write(out, element);
  out.EndArray();
}

// A title in several languages: its content, then each language's in "i18n".
void WriteLocalized(json::Writer& out, const TagContent& title,
                    const std::vector<LocaleContent>& locales) {
  out.BeginObject();
  out.Key("tag");
  out.String(title.Tag);
  out.Key("content");
  out.String(title.Content);
  out.Key("i18n");
  out.BeginObject();
  for (const LocaleContent& locale : locales) {
    out.Key(locale.Locale);
    out.String(locale.Title);
  }
  out.EndObject();
  out.EndObject();
}

void Write(json::Writer& out, const CardMessage::CardRecord& card) {
  out.BeginObject();
  out.Key("config");
  out.BeginObject();
  out.Key("wide_screen_mode");
  out.Bool(card.Config.WideScreenMode);
  if (card.Config.UpdateMulti) {
    out.Key("update_multi");
    out.Bool(true);
  }
  out.EndObject();
  out.Key("header");
  out.BeginObject();
  out.Key("title");
  if (card.I18n.empty()) {
    Write(out, card.Header.Title);
  } else {
    WriteLocalized(out, card.Header.Title, card.I18n);
  }
  out.Key("template");
  out.String(card.Header.Template);
  out.EndObject();
  if (card.I18n.empty()) {
    out.Key("elements");
    WriteElements(out, card.Elements);
  } else {
    out.Key("i18n_elements");
    out.BeginObject();
    for (const LocaleContent& locale : card.I18n) {
      out.Key(locale.Locale);
      WriteElements(out, locale.Elements);
    }
    out.EndObject();
  }
  out.EndObject();
}

}  // namespace

std::string EncodeJson(const CardMessage& message) {
  json::Writer out;
  out.BeginObject();
  out.Key("msg_type");
  out.String(message.MsgType);
  out.Key("card");
  Write(out, message.Card);
  out.EndObject();
  return out.Take();
}

std::string EncodeJson(const CardMessage::CardRecord& card) {
  json::Writer out;
  Write(out, card);
  return out.Take();
}

std::string EncodeJson(const Element& element) {
  json::Writer out;
  Write(out, element);
  return out.Take();
}
