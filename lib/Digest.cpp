#include "lib/Digest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "lib/Card.h"
#include "lib/CardDetails.h"
#include "lib/CardRules.h"
#include "lib/FindingDetails.h"
#include "lib/LarkMdText.h"
#include "platform/numtext/number_text.h"

namespace {

// A link longer than this is left out of its entry (a region or an ID of
// that length is none that GuardDuty writes), so that every entry fits a
// card of its own.
constexpr std::size_t kMaxLinkBytes = 1024;
// Room kept in each card for its title.
constexpr std::size_t kTitleRoom = 64;

constexpr std::string_view kSeparator = " · ";

// "Instance (i-0abc)", "S3Bucket (Bucket: logs (Source))", or the type alone.
std::string ResourceText(const Event& event, json::Cursor document, Locale language) {
  const std::string* type = FindResourceType(event);
  std::string text = type == nullptr ? std::string() : LarkMdLiteral(*type);
  const std::string identity = ResourceIdentity(document, language);
  if (identity.empty()) return text;
  return text.empty() ? identity : text + " (" + identity + ")";
}

// The facts of the second line, the empty ones left out.
std::string FactsLine(const Event& event, json::Cursor document, Locale language) {
  const std::string account = LarkMdLiteral(FindingAccount(event));
  const std::string region = FindingRegion(document);
  std::vector<std::string> facts = {
      account.empty() ? account : FillText(Translate("Account {1}", language), {account}),
      LarkMdLiteral(region), ResourceText(event, document, language)};
  if (const double count = SightingCount(document); count > 1) {
    facts.push_back(FillText(Translate("Count {1}", language), {numtext::FormatPlain(count)}));
  }
  const std::string link = FindingLink(region, FindingId(document));
  if (!link.empty() && link.size() <= kMaxLinkBytes) {
    facts.push_back("[" + std::string(Translate("Console", language)) + "](" + link + ")");
  }
  std::string line;
  for (const std::string& fact : facts) {
    if (fact.empty()) continue;
    if (!line.empty()) line += kSeparator;
    line += fact;
  }
  return line;
}

// For ordering: a severity that is no number ranks below every other.
double Rank(double severity) {
  return std::isnan(severity) ? -std::numeric_limits<double>::infinity() : severity;
}

std::string Title(std::size_t findings, std::size_t part, std::size_t parts, Locale language) {
  std::string title =
      FillText(Translate("{1} GuardDuty findings", language), {std::to_string(findings)});
  if (parts > 1) {
    title += FillText(Translate(" ({1} of {2})", language),
                      {std::to_string(part), std::to_string(parts)});
  }
  return title;
}

CardMessage EmptyDigest() {
  CardMessage card;
  SetCardFrame(card);
  return card;
}

// The bytes of a digest without titles or entries, as if its "elements"
// (each language's) were a list to which each entry adds itself and a comma.
std::size_t SkeletonSize(const std::vector<CardLanguage>& languages) {
  constexpr std::string_view kNoElements = "null";
  constexpr std::string_view kListWithoutLastComma = "[]";
  constexpr std::size_t kPerList = kNoElements.size() - kListWithoutLastComma.size() + 1;
  if (languages.size() <= 1) return EncodeJson(EmptyDigest()).size() - kPerList;
  std::vector<CardMessage> cards(languages.size(), EmptyDigest());
  return EncodeJson(MergeLanguages(std::move(cards), languages)).size() -
         kPerList * languages.size();
}

// The languages the entries are written in: several, or one.
std::size_t LanguagesOf(const std::vector<DigestEntry>& entries) {
  return entries.empty() || entries.front().inLanguages.empty()
             ? 1
             : entries.front().inLanguages.size();
}

const Element& EntryIn(const DigestEntry& entry, std::size_t language) {
  return entry.inLanguages.empty() ? entry.element : entry.inLanguages.at(language);
}

}  // namespace

platform::Result<int> ParseStormDigest(std::string_view stormDigest) {
  if (stormDigest.empty() || stormDigest == "off") return 0;
  int findings = 0;
  const char* end = stormDigest.data() + stormDigest.size();
  const bool digits = std::all_of(stormDigest.begin(), stormDigest.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  const auto [stop, error] = std::from_chars(stormDigest.data(), end, findings);
  if (!digits || error != std::errc() || stop != end || findings < 2) {
    return platform::Fail("ConfigError", "STORM_DIGEST: " + numtext::Quote(stormDigest) +
                                             " is not off or a whole number from 2");
  }
  return findings;
}

namespace {

Element EntryElement(const Event& event, double serverity, json::Cursor document, Locale language) {
  std::string text = "**" + SeverityText(serverity, language) + "**" + std::string(kSeparator) +
                     LarkMdLiteral(event.Detail.Type) + "\n";
  if (std::string facts = FactsLine(event, document, language); !facts.empty()) {
    text += facts + "\n";
  }
  return TextElement(std::move(text));
}

}  // namespace

DigestEntry MakeDigestEntry(const Event& event, double serverity, json::Cursor document,
                            const std::vector<CardLanguage>& languages) {
  if (languages.size() <= 1) {
    const Locale language = languages.empty() ? Locale::EnUs : languages.front().locale;
    return {.severity = serverity, .element = EntryElement(event, serverity, document, language)};
  }
  DigestEntry entry{.severity = serverity, .element = {}};
  for (const CardLanguage& language : languages) {
    entry.inLanguages.push_back(EntryElement(event, serverity, document, language.locale));
  }
  entry.element = entry.inLanguages.front();
  return entry;
}

std::vector<DigestCard> DigestCards(const std::vector<DigestEntry>& entries, const Mention& mention,
                                    const std::vector<CardLanguage>& languages) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return Rank(entries[a].severity) > Rank(entries[b].severity);
  });

  const std::size_t languageCount = LanguagesOf(entries);
  const bool severalLanguages = languageCount > 1 && languages.size() == languageCount;
  static const std::size_t kSkeleton = SkeletonSize({});
  const std::size_t skeleton = severalLanguages ? SkeletonSize(languages) : kSkeleton;
  // The title's content, and each language's title beside it.
  const std::size_t titles =
      severalLanguages ? (languageCount + 1) * kDigestTitleRoomPerLanguage : kTitleRoom;
  const std::size_t room = kMaxDigestBytes - kDigestSignatureRoom - titles - skeleton;
  // The mention's text is the same on every card that has it, in each language.
  const std::optional<Element> mentionElement =
      MentionElement(mention, std::numeric_limits<double>::infinity());
  const std::size_t mentionSize =
      mentionElement ? PostedSize(*mentionElement) * (severalLanguages ? languageCount : 1) : 0;
  std::vector<DigestCard> cards;
  std::vector<bool> mentioning;  // of each card
  std::size_t used = 0;
  for (const std::size_t index : order) {
    std::size_t entrySize = 0;
    for (std::size_t language = 0; language < (severalLanguages ? languageCount : 1); ++language) {
      entrySize += PostedSize(EntryIn(entries[index], language));
    }
    const bool mentions = Mentions(mention, entries[index].severity);
    // The first entry of a card that reaches the level brings the mention.
    const auto size = [&](bool cardMentions) {
      return entrySize + (mentions && !cardMentions ? mentionSize : 0);
    };
    if (cards.empty() || used + size(mentioning.back()) > room) {
      cards.push_back({.card = EmptyDigest(), .entries = {}});
      mentioning.push_back(false);
      used = 0;
    }
    DigestCard& digest = cards.back();
    digest.card.Card.Elements.push_back(entries[index].element);
    digest.entries.push_back(index);
    used += size(mentioning.back());
    mentioning.back() = mentioning.back() || mentions;
  }
  for (std::size_t part = 0; part < cards.size(); ++part) {
    DigestCard& digest = cards[part];
    // Highest first: the card's first entry has its highest severity.
    const std::string colour(HeaderColour(entries[digest.entries.front()].severity));
    const auto inLanguage = [&](std::size_t language, Locale locale) {
      CardMessage card = EmptyDigest();
      card.Card.Header.Title.Content = Title(digest.entries.size(), part + 1, cards.size(), locale);
      card.Card.Header.Template = colour;
      for (const std::size_t entry : digest.entries) {
        card.Card.Elements.push_back(EntryIn(entries[entry], language));
      }
      // After the entries, as on a finding's own card.
      if (mentioning[part]) card.Card.Elements.push_back(*mentionElement);
      return card;
    };
    if (!severalLanguages) {
      const Locale locale = languages.empty() ? Locale::EnUs : languages.front().locale;
      digest.card = inLanguage(0, locale);
      continue;
    }
    std::vector<CardMessage> inEach;
    inEach.reserve(languageCount);
    for (std::size_t language = 0; language < languageCount; ++language) {
      inEach.push_back(inLanguage(language, languages[language].locale));
    }
    digest.card = MergeLanguages(std::move(inEach), languages);
  }
  return cards;
}
