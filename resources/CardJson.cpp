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
  out.Key("url");
  out.String(button.URL);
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
  Write(out, card.Header.Title);
  out.Key("template");
  out.String(card.Header.Template);
  out.EndObject();
  out.Key("elements");
  if (card.Elements.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const Element& element : card.Elements) Write(out, element);
    out.EndArray();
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
