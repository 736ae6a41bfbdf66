#include "lib/FindingActions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/CardActions.h"
#include "lib/FeishuApp.h"
#include "lib/FeishuCallback.h"
#include "lib/FindingStore.h"
#include "platform/aws/guardduty.h"
#include "platform/aws/sts.h"
#include "platform/https/https_client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/numtext/number_text.h"
#include "platform/pacing/pacing.h"

namespace gd = aws::guardduty;

namespace {

constexpr std::chrono::milliseconds kRoomTolerance = budget::kTypicalServiceCall / 10;

// What a card action's callback says (schema 2.0: event.operator.open_id,
// event.action.value, event.context.open_message_id and open_chat_id).
struct ActionCallback {
  std::string operatorId;
  std::string messageId;
  std::string chatId;
};

std::string TextMember(json::Cursor root, std::initializer_list<std::string_view> path) {
  const auto member = json::MemberAt(root, {path.begin(), path.size()});
  return member && member->kind() == json::Kind::Text ? json::StringOf(*member) : std::string{};
}

// What an action did, for the audit line, the toast and the card.
struct Done {
  ActionKind kind;
  FindingState state;  // the finding's state after it
  std::optional<ActionKind> failed{};
  std::string failure{};  // GuardDuty's error type, for the card
  std::string why{};      // the whole failure, for the log
};

std::string Audit(std::string_view result, const OfferedAction& offered, std::string_view key,
                  std::string_view operatorId) {
  return "The card action " + std::string(result) + ": " + std::string(ActionName(offered.kind)) +
         " of finding " + numtext::Quote(key) + " by " + std::string(operatorId);
}

// The error type that GuardDuty answered, from the failure's text
// ("GuardDuty ArchiveFindings: status 403: AccessDeniedException: …"),
// or what stands for no answer.
std::string ErrorType(const platform::Error& error) {
  const std::string& text = error.message;
  const auto status = text.find("status ");
  if (status != std::string::npos) {
    const auto start = text.find(": ", status);
    if (start != std::string::npos) {
      const auto end = text.find(':', start + 2);
      std::string type = text.substr(start + 2, end == std::string::npos ? end : end - start - 2);
      if (!type.empty() && type.size() < 80) return type;
    }
  }
  return "no answer from GuardDuty";
}

// The action with GuardDuty, as the role of `roleArn` where one is given.
platform::Status Act(const OfferedAction& offered, std::string_view roleArn,
                     gd::Deadline deadline) {
  std::optional<aws::Credentials> assumed;
  if (!roleArn.empty()) {
    auto credentials = aws::sts::AssumedRole(roleArn, budget::Share(deadline));
    if (!credentials) return std::unexpected(credentials.error());
    assumed = std::move(*credentials);
  }
  const std::array ids{offered.target.finding};
  const gd::Findings findings{.region = offered.target.region,
                              .detectorId = offered.target.detector,
                              .ids = ids,
                              .deadline = deadline,
                              .credentials = assumed ? &*assumed : nullptr};
  switch (offered.kind) {
    case ActionKind::Archive:
      return gd::ArchiveFindings(findings);
    case ActionKind::Unarchive:
      return gd::UnarchiveFindings(findings);
    case ActionKind::Useful:
      return gd::UpdateFindingsFeedback(findings, gd::Feedback::Useful);
    case ActionKind::NotUseful:
      return gd::UpdateFindingsFeedback(findings, gd::Feedback::NotUseful);
  }
  return {};
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FindingState After(const OfferedAction& offered, FindingState state, std::string_view operatorId) {
  const std::int64_t now = NowSeconds();
  switch (offered.kind) {
    case ActionKind::Archive:
      state.archivedBy = operatorId;
      state.archivedAt = now;
      break;
    case ActionKind::Unarchive:
      state.archivedBy.clear();
      state.archivedAt = 0;
      break;
    case ActionKind::Useful:
    case ActionKind::NotUseful:
      state.feedback = offered.kind == ActionKind::Useful ? "USEFUL" : "NOT_USEFUL";
      state.feedbackBy = operatorId;
      state.feedbackAt = now;
      break;
  }
  return state;
}

std::string_view ToastText(ActionKind kind) {
  switch (kind) {
    case ActionKind::Archive:
      return "The finding was archived";
    case ActionKind::Unarchive:
      return "The finding was unarchived";
    case ActionKind::Useful:
    case ActionKind::NotUseful:
      return "The feedback was recorded";
  }
  return {};
}

// {"type": …, "content": …, "i18n": {…}}: `text` in the card's languages,
// the first the content.
void WriteToast(json::Writer& writer, std::string_view type,
                const std::function<std::string(Locale)>& text,
                const std::vector<Locale>& locales) {
  writer.Key("toast");
  writer.BeginObject();
  writer.Key("type");
  writer.String(type);
  writer.Key("content");
  writer.String(text(locales.empty() ? Locale::EnUs : locales.front()));
  writer.Key("i18n");
  writer.BeginObject();
  for (const Locale locale : locales) {
    writer.Key(LocaleName(locale));
    writer.String(text(locale));
  }
  writer.EndObject();
  writer.EndObject();
}

// The answer: a toast, and the card where there is one.
lambda::HttpAnswer Answer(std::string_view type, const std::function<std::string(Locale)>& text,
                          const std::vector<Locale>& locales, std::string_view card = {}) {
  json::Writer writer;
  writer.BeginObject();
  WriteToast(writer, type, text, locales);
  std::string body = writer.Take();
  if (!card.empty()) {
    body += ",\"card\":{\"type\":\"raw\",\"data\":";
    body += card;
    body += "}";
  }
  body += "}";
  return {.statusCode = 200, .contentType = "application/json", .body = std::move(body)};
}

// Everything an action needs, by value: the slow one's rest runs after
// the answer is sent.
struct Action {
  Configuration config;
  DeliverySettings settings;
  std::string appId, appSecret;
  OfferedAction offered;
  ActionCallback callback;
  std::string key;
  std::optional<StoredFinding> item;  // the finding's, where the table has one with a card
};

Done Finish(const Action& action, const platform::Status& acted) {
  const FindingState before = action.item ? action.item->state : FindingState{};
  if (acted) {
    return {.kind = action.offered.kind,
            .state = After(action.offered, before, action.callback.operatorId)};
  }
  return {.kind = action.offered.kind,
          .state = before,
          .failed = action.offered.kind,
          .failure = ErrorType(acted.error()),
          .why = acted.error().kind + ": " + acted.error().message};
}

// The finding's card as `done` leaves it, from its item; empty where
// there is none.
std::string CardAfter(const Action& action, const Done& done) {
  if (!action.item || action.item->shown.card.empty()) return {};
  const std::vector<CardLanguage> languages =
      CardLanguages(action.settings.languages, action.settings.cardZone);
  auto card = WithActions(action.item->shown.card, {.target = action.offered.target,
                                                    .state = done.state,
                                                    .appSecret = action.appSecret,
                                                    .languages = languages,
                                                    .failed = done.failed,
                                                    .failure = done.failure});
  return card ? std::move(*card) : std::string{};
}

FindingRecord RecordOf(const Action& action, pacing::Clock::time_point deadline) {
  return {.table = action.config.findingsTable, .key = action.key, .deadline = deadline};
}

// The state recorded and the audit line written, once the action is done.
void Record(const Action& action, const Done& done, pacing::Clock::time_point deadline) {
  if (done.failed) {
    logging::Log(Audit("failed", action.offered, action.key, action.callback.operatorId) + " (" +
                 done.why + ")");
    return;
  }
  if (action.item) {
    auto recorded = RecordState(RecordOf(action, deadline), action.item->messageId, done.state);
    if (!recorded) {
      LogTableFailure(recorded.error(),
                      "the finding's state after its card action was not recorded");
    }
  }
  logging::Log(Audit("was taken", action.offered, action.key, action.callback.operatorId));
}

// The app whose card the action came from, its requests made by `request`.
FeishuApp AppOf(const Action& action, const AppRequester& request) {
  return {.host = action.settings.host,
          .appId = action.appId,
          .appSecret = action.appSecret,
          .request = request};
}

// The rest of an action that GuardDuty did not answer within the room:
// taken again (each of the three is idempotent) with the invocation's
// time, recorded, and shown on the card by its message.
void FinishLate(const Action& action, std::int64_t deadlineMs) {
  const auto deadline = pacing::FromEpochMs(deadlineMs);
  const Done done =
      Finish(action, Act(action.offered, action.config.guardDutyRoleArn, budget::Share(deadline)));
  Record(action, done, budget::Share(deadline));
  const std::string card = CardAfter(action, done);
  if (card.empty()) return;
  const AppRequester request = https::PostSigned;
  const FeishuApp app = AppOf(action, request);
  const AppCall updated =
      UpdateCard(app, KeptToken(app.host, app.appId), action.item->messageId, card, deadline);
  if (!updated.status) {
    logging::Log("The card could not be updated after its action: " +
                 updated.status.error().message);
  }
}

bool Allowed(const Action& action, pacing::Clock::time_point deadline) {
  const Actors& actors = action.settings.actors;
  const std::string& id = action.callback.operatorId;
  if (std::ranges::find(actors.openIds, id) != actors.openIds.end()) return true;
  if (!actors.chat || action.callback.chatId != action.config.chatId) return false;
  const AppRequester request = https::PostSigned;
  const FeishuApp app = AppOf(action, request);
  const Membership membership =
      IsChatMember(app, KeptToken(app.host, app.appId), action.callback.chatId, id, deadline);
  if (!membership.call.status) {
    logging::Log("The chat's members could not be read: " + membership.call.status.error().message);
  }
  return membership.member;
}

// The English `text` of the table in each language.
std::function<std::string(Locale)> Translated(std::string_view text) {
  return [text](Locale locale) { return std::string(Translate(text, locale)); };
}

lambda::HttpAnswer Refuse(std::string why) {
  return RefuseCallback({.status = 400, .why = std::move(why)});
}

}  // namespace

budget::Clock::time_point CallbackRoom(budget::Clock::time_point receivedAt,
                                       std::int64_t deadlineMs) {
  return std::min(pacing::FromEpochMs(deadlineMs),
                  receivedAt + kCallbackAnswerWithin - kCallbackAnswerMargin);
}

CallbackAnswer AnswerCardAction(std::string_view plain, const Configuration& config,
                                const AppKeys& keys, budget::Clock::time_point receivedAt,
                                std::int64_t deadlineMs) {
  auto settings = CheckDelivery(config);
  if (!settings) {
    logging::Log("The card action could not be taken: " + settings.error().message);
    return {.answer = {.statusCode = 500, .contentType = {}, .body = {}}};
  }
  const auto invocationDeadline = pacing::FromEpochMs(deadlineMs);
  const auto room = CallbackRoom(receivedAt, deadlineMs);
  const auto document = json::ParseObject(plain);
  if (!document) return {.answer = Refuse("its decrypted body is no JSON object")};
  const json::Cursor root{&*document, 0};
  const std::array valuePath{std::string_view("event"), std::string_view("action"),
                             std::string_view("value")};
  const auto value = json::MemberAt(root, valuePath);
  if (!settings->actors.Any() || !value) {
    return {.answer = Refuse("its card action is none that this function offers")};
  }
  auto offered = CheckOffered(*value, keys.appSecret);
  if (!offered) {
    switch (offered.error()) {
      case ValueFault::NotOurs:
        return {.answer = Refuse("its button's value is none of this function's")};
      case ValueFault::UnknownAction:
        return {.answer = Refuse("its button's action is unknown")};
      case ValueFault::WrongMac:
        return {.answer = Refuse("its button's value does not carry its MAC")};
    }
  }
  Action action{.config = config,
                .settings = std::move(*settings),
                .appId = std::string(keys.appId),
                .appSecret = std::string(keys.appSecret),
                .offered = std::move(*offered),
                .callback = {.operatorId = TextMember(root, {"event", "operator", "open_id"}),
                             .messageId = TextMember(root, {"event", "context", "open_message_id"}),
                             .chatId = TextMember(root, {"event", "context", "open_chat_id"})},
                .key = {},
                .item = std::nullopt};
  const ActionTarget& target = action.offered.target;
  action.key = FindingKey(target.account, target.region, target.finding);
  if (!IsOpenId(action.callback.operatorId)) {
    return {.answer = Refuse("its operator has no open ID")};
  }
  const std::vector<Locale>& locales = action.settings.languages;
  if (!Allowed(action, room)) {
    logging::Log(Audit("was refused", action.offered, action.key, action.callback.operatorId) +
                 ", who may not act");
    return {.answer = Answer("error", Translated("You may not act on this finding"), locales)};
  }
  if (!config.findingsTable.empty()) {
    auto read = ReadFinding(RecordOf(action, budget::Share(room)));
    if (read && *read && !(*read)->messageId.empty()) action.item = std::move(**read);
    if (!read) {
      LogTableFailure(read.error(), "the card action is answered without its card");
    }
  }
  const platform::Status acted = Act(action.offered, config.guardDutyRoleArn, room);
  // A request cut at the room's end fails within a few milliseconds of it.
  if (!acted && budget::Clock::now() + kRoomTolerance >= room) {
    // GuardDuty took the room: the action goes on after the answer.
    return {
        .answer = Answer("info",
                         Translated("The action is under way: the card shows its result "
                                    "shortly"),
                         locales),
        .afterwards = [action = std::move(action), deadlineMs] { FinishLate(action, deadlineMs); }};
  }
  const Done done = Finish(action, acted);
  Record(action, done, invocationDeadline);
  const std::string card = CardAfter(action, done);
  if (done.failed) {
    const auto failed = [&](Locale locale) {
      return FillText(Translate("{1} failed: {2}", locale),
                      {ActionCaption(done.kind, locale), done.failure});
    };
    return {.answer = Answer("error", failed, locales, card)};
  }
  return {.answer = Answer("success", Translated(ToastText(done.kind)), locales, card)};
}
