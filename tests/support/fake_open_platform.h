// A local stand-in for the Feishu open platform, as an app bot uses it:
// the tenant access token, messages sent to a chat and cards updated in
// place, with the platform's codes for a token refused, a message recalled
// or too old to update, and (through the server's rate limits) its rate
// limit. It serves one host name over TLS, reached through the local
// CONNECT proxy as the real one is.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace testsupport {

struct AppMessage {
  std::string chatId;
  std::string content;  // the card, as the last send or update gave it
  int updates = 0;
  bool recalled = false;  // updates refused with 230011
  bool tooOld = false;    // updates refused with 230031, as after 14 days
};

// The platform's answer for a rate limit, as the server's rate limits give it.
ScriptedResponse OpenPlatformRateLimited();

class FakeOpenPlatform {
 public:
  FakeOpenPlatform(TestCa& ca, std::string host, std::string appId, std::string appSecret);

  std::uint16_t Port() const { return server_.Port(); }
  // The server itself: its script, rate limits and records.
  TlsWebhook& Server() { return server_; }

  // The `expire` of the tokens issued from now on (initially 7200 s).
  void SetTokenLife(std::chrono::seconds life);
  // Every token issued so far is refused with 99991663 from now on.
  void RevokeTokens();
  // While on, even a token just issued is refused.
  void RefuseEveryToken(bool refuse);
  // While on, a card that mentions everyone is refused by a code, as a
  // group that forbids the mention refuses it.
  void ForbidMentionOfEveryone(bool forbid);
  void Recall(const std::string& messageId);
  void MakeTooOld(const std::string& messageId);

  // The open IDs the chat-members API lists for `chatId`, two to a page so
  // that a reader of its pages is tested; a chat not set has none.
  void SetChatMembers(const std::string& chatId, std::vector<std::string> openIds);

  int TokensIssued() const;
  std::map<std::string, AppMessage> Messages() const;

 private:
  ScriptedResponse Answer(const WebhookRequest& request);
  ScriptedResponse IssueToken(const WebhookRequest& request);
  ScriptedResponse CreateMessage(const WebhookRequest& request);
  ScriptedResponse UpdateMessage(const WebhookRequest& request, const std::string& messageId);
  ScriptedResponse ListMembers(const WebhookRequest& request);
  bool TokenValid(const WebhookRequest& request) const;  // requires mutex_

  const std::string appId_;
  const std::string appSecret_;
  mutable std::mutex mutex_;
  std::chrono::seconds tokenLife_{7200};
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // to their expiry
  int issued_ = 0;
  bool refuseEveryToken_ = false;
  bool forbidMentionOfEveryone_ = false;
  std::map<std::string, AppMessage> messages_;
  std::map<std::string, std::vector<std::string>> members_;
  TlsWebhook server_;  // last: its threads call Answer
};

}  // namespace testsupport
