// The card in each reader's language (CARD_LANGUAGES) and its times in one
// zone (CARD_TIME_ZONE): the locales a card may carry, the one table of the
// texts this system writes on a card with their translations, and the
// times of a card as a language shows them.
//
// Feishu's card JSON 1.0 carries a card in several languages: the header's
// title as "title": {..., "i18n": {"zh_cn": ..., "en_us": ...}} and the body
// as "i18n_elements": {"zh_cn": [...], "en_us": [...]} in place of
// "elements"; each reader sees the elements of their client's language
// ("Configure multi-language content", open.feishu.cn/document/
// common-capabilities/message-card/message-cards-content/card-structure/
// configure-multilingual-content, and the title component's "i18n",
// open.feishu.cn/document/uAjLw4CM/ukzMukzMukzM/feishu-cards/
// card-components/content-components/title). A reader whose language the
// card lacks sees one of the card's languages, the client's choice.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/timetext/timetext.h"

// The languages a card may carry, by Feishu's names for them.
enum class Locale { ZhCn, ZhHk, ZhTw, EnUs, JaJp };

inline constexpr std::array<std::string_view, 5> kLocaleNames = {"zh_cn", "zh_hk", "zh_tw", "en_us",
                                                                 "ja_jp"};

inline std::string_view LocaleName(Locale locale) {
  return kLocaleNames.at(static_cast<std::size_t>(locale));
}

// CARD_LANGUAGES: locales separated by commas, each once, the first the one
// a card's header shows outside its i18n; unset or empty: en_us alone. Any
// other value a ConfigError that quotes it.
platform::Result<std::vector<Locale>> ParseCardLanguages(std::string_view cardLanguages);

// CARD_TIME_ZONE: nothing when empty or unset, else an IANA zone's name, a
// ConfigError that quotes it where it is not one. A zone whose data the
// runtime lacks is UTC, and the line that says so is logged.
platform::Result<std::optional<timetext::Zone>> ParseCardTimeZone(std::string_view cardTimeZone);

// What one language's elements are written in.
struct CardLanguage {
  Locale locale = Locale::EnUs;
  // The zone of the card's times; none: each time as the finding writes it
  // and a launch time in the process's zone, the card of en_us alone.
  const timetext::Zone* zone = nullptr;
};

// The languages of a card, in CARD_LANGUAGES's order: each translated one's
// times in `zone`, else in UTC; en_us's in `zone` only where it is set.
std::vector<CardLanguage> CardLanguages(const std::vector<Locale>& locales,
                                        const std::optional<timetext::Zone>& zone);

// One of this system's own texts on a card, and what each language shows
// for it. "{1}", "{2}" stand for values (FillText).
struct CardText {
  std::string_view enUs, zhCn, zhHk, zhTw, jaJp;
};

// The table of every text a card shows that this system writes: the labels
// of the card's own element and of its details, the severity levels, the
// button's caption, the digest's title and entries. Terms as AWS's Chinese
// and Japanese GuardDuty console and documentation write them (docs/card.md).
std::span<const CardText> CardTexts();

// What `language` shows for the English text `english` of the table; the
// text itself for en_us, and for a text the table lacks.
std::string_view Translate(std::string_view english, Locale language);

// `text` with each "{1}", "{2}", ... replaced by the value of that place.
std::string FillText(std::string_view text, std::initializer_list<std::string_view> values);

// A time of the finding (an RFC 3339 time in UTC, as GuardDuty writes
// them) in the language's zone: "2024-04-23 11:19:40 CST". A text of any
// other form, and every text where the language has no zone, as it is.
std::string CardTime(std::string_view findingTime, const CardLanguage& language);

// A launch time given as seconds since the epoch, in the language's zone,
// else in the process's.
std::string CardTime(int64_t secondsSinceEpoch, const CardLanguage& language);
