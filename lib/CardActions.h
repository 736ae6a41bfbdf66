// The actions an app bot's card offers on its finding when ACTORS names who
// may take them: Archive (Unarchive once archived), Useful and Not useful,
// buttons whose values call the app back (Feishu's card JSON 1.0 button:
// "tag": "button" with a "value" object, which the card.action.trigger
// callback carries back as event.action.value: "Button", open.feishu.cn/
// document/uAjLw4CM/ukzMukzMukzM/feishu-cards/card-components/
// interactive-components/button, and "Card callback communication",
// .../feishu-cards/card-callback-communication), and the line of what was
// done to the finding, by whom and when.
//
// Each value names the finding (account, region, detector, ID) and the
// action, with a MAC over them under a key derived from the app's secret:
// a callback acts only on what one of the function's cards offered, and
// any process of the function can check it.
//
// A kept card holds, in each language's elements, a marker where these go
// (AddActionsMarkers); the card as sent or answered has them in its place
// (WithActions), made from the finding's state at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/CardTexts.h"
#include "lib/FindingStore.h"
#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "resources/CardJson.h"

enum class ActionKind { Archive, Unarchive, Useful, NotUseful };

// "archive", "unarchive", "useful", "not_useful": the values' names.
std::string_view ActionName(ActionKind kind);
std::optional<ActionKind> ActionNamed(std::string_view name);

// The action's button caption in `locale`: "Archive", "Unarchive", "Useful",
// "Not useful" in en_us.
std::string_view ActionCaption(ActionKind kind, Locale locale);

// The finding an action is on, as the card's event names it.
struct ActionTarget {
  std::string account;   // detail.accountId
  std::string region;    // detail.region
  std::string detector;  // detail.service.detectorId
  std::string finding;   // detail.id
};

// Who may act (ACTORS): the open IDs listed, or every member of the card's
// chat. None: the cards offer no actions.
struct Actors {
  std::vector<std::string> openIds;
  bool chat = false;
  bool Any() const { return chat || !openIds.empty(); }
};

// ACTORS: open IDs ("ou_…") separated by commas, or "chat"; empty: nobody.
// Anything else a ConfigError that quotes it.
platform::Result<Actors> ParseActors(std::string_view actors);

// Whether `id` is an open ID as Feishu writes them: "ou_" and letters,
// digits, '_' or '-'; such an ID is safe in a card's <at id=…></at>.
bool IsOpenId(std::string_view id);

// The MAC of `kind` on `target`, in Base64, under the key derived from
// `appSecret`. Failure kind as https::HmacSha256Base64's.
platform::Result<std::string> ActionMac(std::string_view appSecret, const ActionTarget& target,
                                        ActionKind kind);

// A button's value as a callback carries it back, its MAC checked.
struct OfferedAction {
  ActionTarget target;
  ActionKind kind = ActionKind::Archive;
};

// Why a value is not taken.
enum class ValueFault { NotOurs, UnknownAction, WrongMac };

// The action that `value` (event.action.value) offered, where its MAC
// under `appSecret` checks.
std::expected<OfferedAction, ValueFault> CheckOffered(json::Cursor value,
                                                      std::string_view appSecret);

// A marker at the end of each language's elements of `card`.
void AddActionsMarkers(CardMessage& card, const std::vector<CardLanguage>& languages);

// What stands in a marker's place.
struct ActionsView {
  const ActionTarget& target;
  const FindingState& state;
  std::string_view appSecret;
  const std::vector<CardLanguage>& languages;
  // The action that failed and the error type that GuardDuty gave, for
  // the line that says so; none: no failure to show.
  std::optional<ActionKind> failed{};
  std::string_view failure{};
};

// `card` with each marker replaced by the state's line (where there is
// one) and the buttons.
platform::Result<CardMessage> WithActions(CardMessage card, const ActionsView& view);

// `card` without its markers.
CardMessage WithoutActions(CardMessage card);

// The same of a card object's JSON text as kept (ShownFinding::card).
platform::Result<std::string> WithActions(std::string_view cardJson, const ActionsView& view);
