// Runs the function locally, one fresh process per event file as a Lambda
// cold start would, against a local Runtime API and a local HTTPS webhook
// for open.feishu.cn (a test CA, reached through a local CONNECT proxy).
// Prints what the function wrote, what it reported, and the card the
// webhook received.
//
//   localrun [--threshold LEVEL] [--key KEY] [--real] [--bootstrap PATH] EVENT.json...
//
// The function gets every variable of its table of settings from the
// environment (and TZ), but for ALERT_LEVEL, which --threshold sets,
// CARD_DETAILS (below), WEBHOOK_SECRETS_ID (the key never comes from
// Secrets Manager here) and the webhook's: WEBHOOK_KEY is --key, and the
// card goes unsigned to the local webhook for open.feishu.cn.
//
// --real keeps only the Runtime API local: the card goes to the real
// webhook with the environment's WEBHOOK_KEY, WEBHOOK_SECRET and
// WEBHOOK_HOST and its proxy and CA settings.
//
// --bootstrap runs another executable than this build's bootstrap: the
// package's, or a script that starts it under a profiler.
//
// The function gets CARD_DETAILS from the environment, and "on", the
// stack's default, where it is unset: the cards as the stack sends them.
//
// An event file is an event as Lambda delivers it (of SNS, or of the
// buffer queue's mapping), or the body of a message kept in the stack's
// queue of undelivered findings, in any of its forms (lib/KeptFinding.h):
// Lambda's record of a failed invocation, an SNS notification, or the
// EventBridge event that the findings rule kept. A kept body is run as the
// SNS event it stands for, as the replay runs it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/Configuration.h"
#include "lib/KeptFinding.h"
#include "platform/json/writer.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_runtime_api.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using namespace std::chrono_literals;

struct Options {
  std::string threshold = "4";
  std::string key = "demo-key-0123456789abcdef";
  bool real = false;
  std::string bootstrap = BOOTSTRAP_PATH;
  std::vector<std::string> files;
};

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if ((argument == "--threshold" || argument == "--key" || argument == "--bootstrap") &&
        i + 1 < argc) {
      std::string& value = argument == "--threshold" ? options.threshold
                           : argument == "--key"     ? options.key
                                                     : options.bootstrap;
      value = argv[++i];
    } else if (argument == "--real") {
      options.real = true;
    } else if (argument.starts_with("--")) {
      return std::nullopt;
    } else {
      options.files.push_back(argument);
    }
  }
  if (options.files.empty()) return std::nullopt;
  return options;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void PrintIndented(const std::string& title, const std::string& text) {
  std::cout << title << (text.empty() ? " (nothing)\n" : "\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) std::cout << "    " << line << "\n";
}

std::string Pretty(const std::string& jsonText) {
  auto parsed = nlohmann::ordered_json::parse(jsonText, nullptr, false);
  return parsed.is_discarded() ? jsonText : parsed.dump(2);
}

// The elements' text and buttons as the chat shows them.
std::string ElementsAsShown(const nlohmann::json& elements) {
  std::string shown;
  for (const auto& element : elements) {
    if (!element.contains("actions")) {
      shown += element.at("text").at("content").get<std::string>();
      continue;
    }
    for (const auto& button : element.at("actions")) {
      // Appended piece by piece: g++ 12 sees a false overlap in `"[" + ...`.
      shown += '[';
      shown += button.at("text").at("content").get<std::string>();
      shown += "] " + button.at("url").get<std::string>() + "\n";
    }
  }
  return shown;
}

// The card's title and body lines as the chat shows them; a card in
// several languages as a reader of each sees it, in the card's order.
std::string CardAsShown(const std::string& cardJson) {
  auto card = nlohmann::ordered_json::parse(cardJson, nullptr, false);
  if (card.is_discarded()) return "";
  std::string shown;
  try {
    const auto& header = card.at("card").at("header");
    const std::string colour = "[" + header.at("template").get<std::string>() + "] ";
    if (!card.at("card").contains("i18n_elements")) {
      shown = colour + header.at("title").at("content").get<std::string>() + "\n";
      return shown + ElementsAsShown(card.at("card").at("elements"));
    }
    for (const auto& [locale, elements] : card.at("card").at("i18n_elements").items()) {
      shown += "(" + locale + ") " + colour +
               header.at("title").at("i18n").at(locale).get<std::string>() + "\n";
      shown += ElementsAsShown(elements);
    }
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  return shown;
}

// The local stand-ins of the webhook: a test CA, the HTTPS server with a
// certificate for the real host name, and the proxy that leads there.
struct LocalWebhook {
  testsupport::TestCa ca;
  testsupport::TlsWebhook webhook{ca.IssueServer("open.feishu.cn")};
  testsupport::ConnectProxy proxy{webhook.Port()};
};

// CARD_DETAILS as the function gets it.
std::string CardDetails() {
  const char* set = std::getenv("CARD_DETAILS");
  return set != nullptr ? set : "on";
}

// Whether the local run sets the function's variable `name` itself rather
// than pass it on from the environment.
bool SetHere(std::string_view name, const LocalWebhook* local) {
  for (std::string_view own : {"ALERT_LEVEL", "CARD_DETAILS", "WEBHOOK_SECRETS_ID"}) {
    if (name == own) return true;
  }
  if (local == nullptr) return false;
  // The card goes to the local webhook, with --key and unsigned.
  for (std::string_view webhook : {"WEBHOOK_KEY", "WEBHOOK_SECRET", "WEBHOOK_HOST"}) {
    if (name == webhook) return true;
  }
  return false;
}

// Every variable of the function's table from the environment, but those
// set here, and the platform's that a local run needs.
std::vector<std::string> Environment(const Options& options, const LocalWebhook* local,
                                     const testsupport::FakeRuntimeApi& api) {
  std::vector<std::string> env = {"AWS_LAMBDA_RUNTIME_API=" + api.Address(),
                                  "ALERT_LEVEL=" + options.threshold,
                                  "CARD_DETAILS=" + CardDetails()};
  std::vector<std::string_view> inherited = {"TZ", "PATH", "HOME"};
  for (const Setting& setting : Settings()) {
    if (!SetHere(setting.name, local)) inherited.emplace_back(setting.name);
  }
  if (local != nullptr) {
    env.push_back("WEBHOOK_KEY=" + options.key);
    env.push_back("HTTPS_PROXY=" + local->proxy.Url());
    env.push_back("SSL_CERT_FILE=" + local->ca.CertFile());
  } else {
    inherited.insert(inherited.end(), {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                       "SSL_CERT_FILE", "SSL_CERT_DIR"});
  }
  for (const std::string_view name : inherited) {
    auto entry = testsupport::InheritedEnvironment({name});
    env.insert(env.end(), entry.begin(), entry.end());
  }
  return env;
}

void PrintResult(const testsupport::FakeRuntimeApi& api) {
  auto posts = api.Posts();
  if (posts.empty()) {
    std::cout << "invocation result: none reported\n";
  } else if (posts[0].operation == testsupport::Operation::Response) {
    std::cout << "invocation result: success (response body " << posts[0].body << ")\n";
  } else {
    PrintIndented("invocation result: error", Pretty(posts[0].body));
  }
}

void PrintWebhook(const LocalWebhook& local, const std::string& key) {
  auto requests = local.webhook.Requests();
  if (requests.empty()) {
    std::cout << "webhook: nothing received (dropped below the threshold, or failed)\n";
    return;
  }
  for (const auto& request : requests) {
    std::string target = request.target;
    if (!key.empty() && target.ends_with(key))
      target.replace(target.size() - key.size(), key.size(), "<key>");
    PrintIndented("webhook received: " + request.method + " " + target + " (" +
                      std::to_string(request.body.size()) + " bytes)",
                  Pretty(request.body));
    PrintIndented("the card as the chat shows it:", CardAsShown(request.body));
  }
}

// The SNS event as Lambda delivers it, with the records a kept body stands for.
std::string SnsEventPayload(const lambda::SNSEvent& event) {
  json::Writer out;
  out.BeginObject();
  out.Key("Records");
  out.BeginArray();
  for (const lambda::SNSEventRecord& record : event.Records) {
    const lambda::SNSEntity& sns = record.SNS;
    out.BeginObject();
    for (const auto& [key, value] : {std::pair{"EventSource", &record.EventSource},
                                     {"EventVersion", &record.EventVersion},
                                     {"EventSubscriptionArn", &record.EventSubscriptionArn}}) {
      out.Key(key);
      out.String(*value);
    }
    out.Key("Sns");
    out.BeginObject();
    for (const auto& [key, value] : {std::pair{"Type", &sns.Type},
                                     {"MessageId", &sns.MessageID},
                                     {"TopicArn", &sns.TopicArn},
                                     {"Subject", &sns.Subject},
                                     {"Message", &sns.Message},
                                     {"SignatureVersion", &sns.SignatureVersion},
                                     {"Signature", &sns.Signature},
                                     {"SigningCertUrl", &sns.SigningCertURL},
                                     {"UnsubscribeUrl", &sns.UnsubscribeURL}}) {
      out.Key(key);
      out.String(*value);
    }
    out.Key("Timestamp");
    if (sns.Timestamp.empty()) {
      out.Null();
    } else {
      out.String(sns.Timestamp);
    }
    if (sns.MessageAttributes) {
      out.Key("MessageAttributes");
      json::Write(out, json::Value{sns.MessageAttributes});
    }
    out.EndObject();
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return out.Take();
}

const char* KeptForm(KeptFinding::Form form) {
  switch (form) {
    case KeptFinding::kInvocationRecord:
      return "Lambda's record of a failed invocation";
    case KeptFinding::kNotification:
      return "an SNS notification";
    case KeptFinding::kEvent:
      return "the findings rule's EventBridge event";
    case KeptFinding::kNoForm:
      break;
  }
  return "";
}

// The invocation's payload of an event file: the SNS event that a kept
// body stands for, else the file as it is. `note` says which body it was;
// a kept body that holds no finding is refused with `refusal`.
std::optional<std::string> InvocationPayload(const std::string& text, std::string& note,
                                             std::string& refusal) {
  KeptFinding kept = ReadKeptFinding(text);
  if (kept.form == KeptFinding::kNoForm) return text;
  note = std::string("a kept message: ") + KeptForm(kept.form);
  if (kept.kind == KeptFinding::kInvocation) {
    note += "; run as the SNS event it stands for";
    return SnsEventPayload(kept.event);
  }
  refusal = kept.kind == KeptFinding::kReplayRequest
                ? "the record of a replay request holds no finding"
                : note + " that holds no finding: " + kept.why;
  return std::nullopt;
}

// One cold start: a fresh process serves the invocation and is then ended,
// as Lambda ends an idle execution environment.
bool RunOne(const Options& options, const std::string& file, LocalWebhook* local) {
  auto text = ReadFile(file);
  if (!text) {
    std::cerr << "localrun: cannot read " << file << "\n";
    return false;
  }
  std::string note;
  std::string refusal;
  auto payload = InvocationPayload(*text, note, refusal);
  if (!payload) {
    std::cerr << "localrun: " << file << ": " << refusal << "\n";
    return false;
  }
  testsupport::FakeRuntimeApi api;
  testsupport::QueuedInvocation invocation;
  invocation.requestId = "local-1";
  invocation.payload = *payload;
  api.Queue(invocation);
  if (local != nullptr) local->webhook.ClearRecords();

  auto process =
      testsupport::Process::Start(options.bootstrap, {}, Environment(options, local, api));
  bool reported = api.WaitForPosts(1, 60s);
  if (reported) ::kill(process.pid(), SIGKILL);
  auto result = process.Wait(5s);

  std::cout << "=== " << file << " (ALERT_LEVEL=" << options.threshold
            << ", CARD_DETAILS=" << CardDetails() << ")\n";
  if (!note.empty()) std::cout << note << "\n";
  PrintIndented("standard output:", result.out);
  PrintIndented("log (standard error):", result.err);
  PrintResult(api);
  if (local != nullptr) PrintWebhook(*local, options.key);
  if (!reported) std::cout << "the function exited with status " << result.exitCode << "\n";
  std::cout << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseArguments(argc, argv);
  if (!options) {
    std::cerr << "usage: localrun [--threshold LEVEL] [--key KEY] [--real] [--bootstrap PATH] "
                 "EVENT.json...\n";
    return 2;
  }
  std::unique_ptr<LocalWebhook> local;
  if (!options->real) local = std::make_unique<LocalWebhook>();
  bool ok = true;
  for (const std::string& file : options->files) ok = RunOne(*options, file, local.get()) && ok;
  return ok ? 0 : 1;
}
