#include "bench/scenarios.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/child.h"
#include "bench/lean_runtime_api.h"
#include "tests/support/lambda_root.h"
#include "tests/support/process.h"
#include "tests/support/secrets_answers.h"

namespace bench {
namespace {

constexpr std::chrono::milliseconds kChildTimeout{60'000};
constexpr std::chrono::milliseconds kPidWait{2'000};

double Ms(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

std::int64_t OwnCpuNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// The child's pid as the observer sees it: the server may hear from the
// child before Launch has returned to the thread that stores it.
pid_t AwaitPid(const std::atomic<pid_t>& pid) {
  Clock::time_point deadline = Clock::now() + kPidWait;
  while (pid.load() < 0 && Clock::now() < deadline) std::this_thread::yield();
  return pid.load();
}

std::string Tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 600 ? "..." + all.substr(all.size() - 600) : all;
}

platform::Error RunError(const Subject& subject, const std::string& what,
                         const std::string& errFile) {
  return platform::Error{
      "BenchError", subject.label + ": " + what + "; its standard error ends:\n" + Tail(errFile)};
}

// One child against a Runtime API stand-in that follows `script`.
struct RunResult {
  Ended ended;
  int responses = 0;
  int otherOutcomes = 0;
  Clock::time_point execAt;
};

platform::Result<RunResult> RunChild(Rig& rig, const Subject& subject, ApiScript script,
                                     std::atomic<pid_t>& pid) {
  RunResult result;
  rig.webhook->ClearRecords();
  ChildPlan plan{subject.program,        {},          {}, rig.dir + "/child.out",
                 rig.dir + "/child.err", subject.root};
  {
    LeanRuntimeApi api(std::move(script));
    plan.env = rig.Environment(subject, api.Address());
    auto child = Launch(plan);
    if (!child) return std::unexpected(child.error());
    pid.store(child->pid);
    result.execAt = child->execAt;
    result.ended = Reap(*child, kChildTimeout);
    result.responses = api.Responses();
    result.otherOutcomes = api.OtherOutcomes();
  }  // the servers' threads are joined: what the observer wrote is settled
  if (result.ended.timedOut) return std::unexpected(RunError(subject, "timed out", plan.errFile));
  return result;
}

struct Check {
  bool holds;
  std::string what;  // said when it does not
};

// The first check that fails, as the run's error.
platform::Status Expect(const std::vector<Check>& checks, const Subject& subject, const Rig& rig) {
  for (const Check& check : checks) {
    if (!check.holds) return std::unexpected(RunError(subject, check.what, rig.dir + "/child.err"));
  }
  return {};
}

std::string Counted(int got, int wanted, const char* what) {
  return std::to_string(got) + " " + what + " instead of " + std::to_string(wanted);
}

// Writes each authority of the PEM file `bundle` into `dir` as OpenSSL's
// hashed-directory lookup finds it: "<subject hash>.<n>", n counting the
// authorities that share a hash.
void WriteHashedDirectory(const std::string& bundle, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(bundle.c_str(), "r"), &BIO_free);
  if (in == nullptr) throw std::runtime_error("cannot read " + bundle);
  std::map<unsigned long, int> seen;
  while (X509* read = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(read, &X509_free);
    char name[32];
    const unsigned long hash = X509_subject_name_hash(certificate.get());
    std::snprintf(name, sizeof name, "%08lx.%d", hash, seen[hash]++);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file((dir + "/" + name).c_str(), "w"),
                                                  &BIO_free);
    if (out == nullptr || PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
      throw std::runtime_error("cannot write " + dir + "/" + name);
    }
  }
}

// Configuration of the RSA chain's certificates, for the openssl tool.
constexpr char kRsaChainConfig[] = R"([req]
distinguished_name = name
[name]
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
subjectAltName = DNS:open.feishu.cn, IP:127.0.0.1
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto tool = testsupport::Process::Start("/usr/bin/env", args,
                                          testsupport::InheritedEnvironment({"PATH"}));
  const testsupport::ProcessResult result = tool.Wait(std::chrono::seconds(60));
  if (result.exitCode != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed: " + result.err);
  }
}

// An RSA 2048 root, and a certificate for open.feishu.cn that it signs,
// made in `dir`; returns the root's file.
std::string IssueRsaChain(const std::string& dir, testsupport::ServerIdentity& server) {
  const std::string config = dir + "/rsa.cnf";
  const std::string root = dir + "/rsa-root.crt";
  const std::string rootKey = dir + "/rsa-root.key";
  const std::string request = dir + "/rsa-server.csr";
  server = {dir + "/rsa-server.crt", dir + "/rsa-server.key"};
  std::ofstream(config) << kRsaChainConfig;
  Openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", rootKey, "-out",
           root, "-days", "2", "-subj", "/CN=Bench RSA Root", "-config", config, "-extensions",
           "root"});
  Openssl({"req", "-new", "-newkey", "rsa:2048", "-noenc", "-keyout", server.keyFile, "-out",
           request, "-subj", "/CN=open.feishu.cn", "-config", config});
  Openssl({"x509", "-req", "-in", request, "-CA", root, "-CAkey", rootKey, "-CAcreateserial",
           "-days", "2", "-sha256", "-extfile", config, "-extensions", "server", "-out",
           server.certFile});
  return root;
}

}  // namespace

std::vector<std::string> Rig::Environment(const Subject& subject, const std::string& api) const {
  std::vector<std::string> env = {
      "AWS_LAMBDA_RUNTIME_API=" + api,
      "HTTPS_PROXY=" + proxy->Url(),
      "TZ=UTC",
      std::string("WEBHOOK_KEY=") + kWebhookKey,
      std::string("ALERT_LEVEL=") + kAlertLevel,
      // A warm run posts thousands of cards a second: the bot's limits
      // would pace it to 100 a minute. The pacing's own work still runs.
      "WEBHOOK_RATE_LIMIT=off",
  };
  if (!subject.caFile.empty()) env.push_back("SSL_CERT_FILE=" + subject.caFile);
  for (const std::string& entry : subject.extraEnv) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& given) { return given.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

std::vector<std::string> SecretsManagerEnvironment() {
  return {"WEBHOOK_KEY=",
          std::string("WEBHOOK_SECRETS_ID=") + testsupport::kSecretArn,
          std::string("AWS_REGION=") + testsupport::kRegion,
          "AWS_ACCESS_KEY_ID=ASIAQ7EXAMPLE4BENCH",
          "AWS_SECRET_ACCESS_KEY=bench/secret+access+key/0123456789abcdefghij",
          "AWS_SESSION_TOKEN=IQoJb3JpZ2luX2VjEbench/session+token/0123456789=="};
}

Rig::~Rig() {
  proxy.reset();
  secrets.reset();
  webhook.reset();
  ca.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

platform::Result<std::unique_ptr<Rig>> MakeRig(ChainKeys keys) {
  auto rig = std::make_unique<Rig>();
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return platform::Fail("BenchError", "mkdtemp failed");
  rig->dir = pattern;
  try {
    testsupport::ServerIdentity feishu;
    if (keys == ChainKeys::kRsa2048) {
      rig->caAlone = IssueRsaChain(rig->dir, feishu);
    } else {
      rig->ca = std::make_unique<testsupport::TestCa>();
      rig->caAlone = rig->ca->CertFile();
      feishu = rig->ca->IssueServer("open.feishu.cn");
    }
    rig->fullBundle = rig->dir + "/full-bundle.crt";
    std::ofstream(rig->fullBundle, std::ios::binary) << testsupport::FullBundle(rig->caAlone);
    rig->fullBundleDir = rig->dir + "/full-bundle.d";
    WriteHashedDirectory(rig->fullBundle, rig->fullBundleDir);
    rig->webhook = std::make_unique<testsupport::TlsWebhook>(feishu);
    rig->proxy = std::make_unique<testsupport::ConnectProxy>(rig->webhook->Port());
    // The function's runs use the test CA's chain; the RSA rig serves the
    // floors alone.
    if (rig->ca != nullptr) {
      rig->secrets = std::make_unique<testsupport::TlsWebhook>(
          rig->ca->IssueServer(testsupport::kSecretsHost));
      rig->secrets->SetDefaultResponse(
          testsupport::SecretValueAnswer(testsupport::SecretText(kWebhookKey)));
      rig->proxy->Route(testsupport::kSecretsHost, rig->secrets->Port());
    }
  } catch (const std::exception& failure) {
    return platform::Fail("BenchError", std::string("local servers: ") + failure.what());
  }
  return rig;
}

platform::Result<double> ColdStartMs(Rig& rig, const Subject& subject, const std::string& payload) {
  std::atomic<pid_t> pid{-1};
  std::optional<Clock::time_point> firstNext;
  ApiScript script{payload, 0, [&](ApiCall call, int index, Clock::time_point at) {
                     if (call == ApiCall::Next && index == 0) firstNext = at;
                   }};
  auto run = RunChild(rig, subject, std::move(script), pid);
  if (!run) return std::unexpected(run.error());
  if (auto ok = Expect({{firstNext.has_value(), "never asked for an invocation"}}, subject, rig);
      !ok) {
    return std::unexpected(ok.error());
  }
  return Ms(*firstNext - run->execAt);
}

platform::Result<ColdRun> ColdDelivery(Rig& rig, const Subject& subject, const std::string& payload,
                                       int deliveries, const std::string& responsePrefix) {
  std::atomic<pid_t> pid{-1};
  std::optional<Clock::time_point> responded;
  std::int64_t onCpu = 0;
  std::int64_t peakKiB = 0;
  // Its CPU time and peak memory are read the moment its response arrives,
  // while it waits for the reply; then it is killed, so that wait4 adds
  // only the teardown.
  ApiScript script{payload, 1, [&](ApiCall call, int, Clock::time_point at) {
                     if (call != ApiCall::Response) return;
                     responded = at;
                     onCpu = CpuNanos(AwaitPid(pid)).value_or(0);
                     peakKiB = PeakResidentKiB(AwaitPid(pid)).value_or(0);
                     ::kill(AwaitPid(pid), SIGKILL);
                   }};
  script.responsePrefix = responsePrefix;
  auto run = RunChild(rig, subject, std::move(script), pid);
  if (!run) return std::unexpected(run.error());
  ColdRun cold;
  for (const auto& request : rig.webhook->Requests()) cold.cards.push_back(request.body);
  const int cards = static_cast<int>(cold.cards.size());
  auto checked = Expect({{run->otherOutcomes == 0 && responded.has_value(),
                          "did not answer its invocation with " + responsePrefix},
                         {onCpu > 0, "its CPU time could not be read"},
                         {cards == deliveries, Counted(cards, deliveries, "cards")}},
                        subject, rig);
  if (!checked) return std::unexpected(checked.error());
  cold.wallMs = Ms(*responded - run->execAt);
  cold.cpuMs = static_cast<double>(onCpu) / 1e6;
  cold.rusageCpuMs = run->ended.CpuMs();
  cold.peakKiB = peakKiB;
  return cold;
}

platform::Result<std::vector<SoakSample>> Soak(Rig& rig, const Subject& subject,
                                               const std::string& payload, int invocations,
                                               int every) {
  std::atomic<pid_t> pid{-1};
  std::vector<SoakSample> samples;
  ApiScript script{payload, invocations,
                   [&](ApiCall call, int index, Clock::time_point) {
                     if (call != ApiCall::Next || index == 0 || index % every != 0) return;
                     samples.push_back({index, ResidentKiB(AwaitPid(pid)).value_or(0)});
                   },
                   true};
  auto run = RunChild(rig, subject, std::move(script), pid);
  if (!run) return std::unexpected(run.error());
  auto checked = Expect(
      {{run->responses == invocations && run->otherOutcomes == 0,
        Counted(run->responses - run->otherOutcomes, invocations, "\"null\" responses")},
       {rig.webhook->Requests().empty(), "it posted a card"},
       {!samples.empty() && samples.front().residentKiB > 0, "its resident set could not be read"}},
      subject, rig);
  if (!checked) return std::unexpected(checked.error());
  return samples;
}

namespace {

// A warm run's payloads: one for every invocation, or one each.
struct WarmPayloads {
  std::string payload;
  PayloadAt payloadAt;
};

platform::Result<WarmRun> WarmRunOf(Rig& rig, const Subject& subject, const WarmPayloads& payloads,
                                    int invocations, int warmup, int webhookCards) {
  std::atomic<pid_t> pid{-1};
  struct Mark {
    std::int64_t childCpu = 0;
    std::int64_t ownCpu = 0;
    Clock::time_point at;
  };
  Mark start;
  Mark end;
  std::int64_t peakKiB = 0;
  // Each mark is taken while the child waits for GET next's reply.
  auto mark = [&](Clock::time_point at) {
    return Mark{CpuNanos(AwaitPid(pid)).value_or(0), OwnCpuNanos(), at};
  };
  ApiScript script{.payload = payloads.payload,
                   .invocations = invocations,
                   .observe =
                       [&](ApiCall call, int index, Clock::time_point at) {
                         if (call != ApiCall::Next) return;
                         if (index == warmup) start = mark(at);
                         if (index == invocations) {
                           end = mark(at);
                           peakKiB = PeakResidentKiB(pid.load()).value_or(0);
                         }
                       },
                   .distinctTraceIds = false,
                   .payloadAt = payloads.payloadAt};
  auto run = RunChild(rig, subject, std::move(script), pid);
  if (!run) return std::unexpected(run.error());
  int cards = static_cast<int>(rig.webhook->Requests().size());
  int wantedCards = webhookCards;
  auto checked =
      Expect({{run->responses == invocations && run->otherOutcomes == 0,
               Counted(run->responses - run->otherOutcomes, invocations, "\"null\" responses")},
              {cards == wantedCards, Counted(cards, wantedCards, "cards")},
              {end.childCpu > 0, "its CPU time could not be read"}},
             subject, rig);
  if (!checked) return std::unexpected(checked.error());
  double measured = invocations - warmup;
  WarmRun warm;
  warm.cpuUs = (end.childCpu - start.childCpu) / 1e3 / measured;
  warm.wallUs = Ms(end.at - start.at) * 1e3 / measured;
  warm.serversCpuUs = (end.ownCpu - start.ownCpu) / 1e3 / measured;
  warm.peakKiB = peakKiB;
  warm.handshakes = static_cast<int>(rig.webhook->Handshakes().size());
  return warm;
}

}  // namespace

platform::Result<WarmRun> Warm(Rig& rig, const Subject& subject, const std::string& payload,
                               int invocations, int warmup, bool delivered) {
  return WarmRunOf(rig, subject, {.payload = payload, .payloadAt = {}}, invocations, warmup,
                   delivered ? invocations : 0);
}

platform::Result<WarmRun> Warm(Rig& rig, const Subject& subject, const PayloadAt& payloadAt,
                               int invocations, int warmup, int webhookCards) {
  return WarmRunOf(rig, subject, {.payload = {}, .payloadAt = payloadAt}, invocations, warmup,
                   webhookCards);
}

}  // namespace bench
