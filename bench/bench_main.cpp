// `make bench`: cold start, cold delivery, warm invocations, memory and size
// of the function, and micro-benchmarks of its pure work, in one table.
// Machines are shared and their speed drifts, so every figure is the median
// of repeated runs beside a floor measured in the same runs, interleaved
// with them. BENCH_QUICK=1 makes a short run with fewer repetitions.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/child.h"
#include "bench/micro.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "tests/support/feishu_callback.h"
#include "tests/support/lambda_root.h"

namespace {

using bench::Report;
using bench::Row;
using bench::Subject;
using bench::Summary;

// Repetitions of a full run, and of a quick one.
struct Counts {
  int coldRuns;
  int warmRuns;
  int warmInvocations;
  int warmup;  // invocations before the warm figures start
  int microRepetitions;
  double microMinSeconds;
  int soakInvocations;  // of one process, each with a trace id of its own
};
constexpr Counts kFull{21, 5, 10'000, 200, 7, 0.2, 30'000};
constexpr Counts kQuick{5, 2, 1'000, 50, 3, 0.05, 10'000};

// The soak's resident set is read at ten points.
constexpr int kSoakSamples = 10;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr bench::Unit kMs{"ms", 2};
constexpr bench::Unit kUs{"µs", 2};
constexpr bench::Unit kMiBUnit{"MiB", 2};
constexpr bench::Unit kCount{"", 0};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The samples of each series, filled run by run.
using Series = std::map<std::string, std::vector<double>>;

Summary Of(const Series& series, const std::string& name) {
  return bench::Summarize(series.at(name));
}

std::optional<bool> AtMost(double value, double limit) {
  return value <= limit;
}

// A candidate for the package's TLS library: the delivery floor built
// static with it, trusting the full bundle, run side by side with F2.
struct Candidate {
  Subject subject;
  std::string what;    // the library and how it trusts the bundle, in short
  std::string binary;  // its executable, whose size is shown
  std::string base;    // the label of the candidate it is held against; empty: F2
  bench::Rig* rig;     // the servers and authorities it runs against
};

// The package's runs, each beside a floor built with the OpenSSL the package
// carries: with the full bundle, which is what a Lambda host trusts, and
// with the test CA alone.
struct PackageRuns {
  Subject full;          // chrooted in an empty root whose bundle is the full one
  Subject fullSecrets;   // the same, its key from the local Secrets Manager
  Subject caAlone;       // the same, the test CA alone in that bundle
  Subject floor;         // F2
  Subject floorCaAlone;  // F2/1CA
  std::vector<Candidate> candidates;
};

// The candidates: the package's OpenSSL trusting the bundle as the module
// does, decoding only what a chain names, then trimmed; Mbed TLS 3.6. The
// first rig's webhook presents the test CA's P-256 chain, `rsa`'s an RSA
// one, as many public authorities issue.
std::vector<Candidate> Candidates(bench::Rig& rig, bench::Rig& rsa) {
  auto dir = [](const bench::Rig& of) { return "SSL_CERT_DIR=" + of.fullBundleDir; };
  const std::string lean = "FLOOR_OPENSSL_INIT=lean";
  const std::string openssl = FLOOR_TLS_PACKAGE_PATH;
  const std::string mbedtls = FLOOR_TLS_MBEDTLS_PATH;
  std::vector<Candidate> candidates = {
      {{"F2/dir", openssl, "", "", {dir(rig)}}, "OpenSSL 3.5, hashed directory", openssl, "", &rig},
      {{"F2/lean", openssl, "", "", {dir(rig), lean}},
       "OpenSSL 3.5, the module's initialisation",
       openssl,
       "F2/dir",
       &rig},
      {{"F2/x25519", openssl, "", "", {dir(rig), lean, "FLOOR_GROUPS=X25519"}},
       "OpenSSL 3.5, X25519 alone",
       openssl,
       "F2/dir",
       &rig},
      {{"F2/dir-rsa", openssl, "", "", {dir(rsa)}},
       "OpenSSL 3.5, hashed directory, RSA chain",
       openssl,
       "F2/dir",
       &rsa},
  };
  if (::access(mbedtls.c_str(), X_OK) != 0) return candidates;
  candidates.push_back({{"F2/mbed", mbedtls, rig.fullBundle, "", {}},
                        "Mbed TLS 3.6, CA callback",
                        mbedtls,
                        "F2/dir",
                        &rig});
  candidates.push_back({{"F2/mbed-all", mbedtls, rig.fullBundle, "", {"FLOOR_WHOLE_BUNDLE=1"}},
                        "Mbed TLS 3.6, whole bundle parsed",
                        mbedtls,
                        "F2/dir",
                        &rig});
  candidates.push_back({{"F2/mbed-rsa", mbedtls, rsa.fullBundle, "", {}},
                        "Mbed TLS 3.6, CA callback, RSA chain",
                        mbedtls,
                        "F2/dir-rsa",
                        &rsa});
  return candidates;
}

struct Package {
  std::optional<PackageRuns> runs;  // absent: the package rows are skipped
  std::string why;                  // why they are
  double zipBytes = 0;
};

// A root as Lambda's with the package at /var/task and `bundle`'s authorities
// at Amazon Linux's path; the package is told nothing that names them.
Subject PackagedIn(const bench::Rig& rig, const std::string& label, const std::string& name,
                   const std::string& bundle) {
  const std::string root = rig.dir + "/" + name;
  std::filesystem::create_directories(root);
  testsupport::MakeLambdaRoot(root, ZIP_PATH, ReadFile(bundle));
  return Subject{label, "/var/task/bootstrap", "", root, {"LAMBDA_TASK_ROOT=/var/task"}};
}

Package PreparePackage(bench::Rig& rig, bench::Rig& rsa) {
  Package package;
  struct stat info{};
  if (::stat(ZIP_PATH, &info) != 0) {
    package.why = ZIP_PATH " is absent (make package builds it)";
    return package;
  }
  package.zipBytes = static_cast<double>(info.st_size);
  if (::access(FLOOR_TLS_PACKAGE_PATH, X_OK) != 0) {
    package.why = FLOOR_TLS_PACKAGE_PATH " is absent (make bench builds it)";
    return package;
  }
  try {
    Subject full = PackagedIn(rig, "packaged bootstrap", "root-full", rig.fullBundle);
    Subject fullSecrets = full;
    fullSecrets.label = "packaged bootstrap, key from Secrets Manager";
    for (std::string& entry : bench::SecretsManagerEnvironment()) {
      fullSecrets.extraEnv.push_back(std::move(entry));
    }
    package.runs = PackageRuns{
        full,
        fullSecrets,
        PackagedIn(rig, "packaged bootstrap, test CA alone", "root-ca-alone", rig.caAlone),
        Subject{"F2", FLOOR_TLS_PACKAGE_PATH, rig.fullBundle, "", {}},
        Subject{"F2/1CA", FLOOR_TLS_PACKAGE_PATH, rig.caAlone, "", {}},
        Candidates(rig, rsa)};
  } catch (const std::exception& failure) {
    package.why = std::string("no empty root for the package: ") + failure.what();
  }
  return package;
}

struct Subjects {
  Subject function;
  Package package;
  Subject floorRuntime;
  Subject floorTls;  // F2/3.0
};

// An untimed delivery by each subject: checks the set-up end to end, warms
// the page cache, and gives the floors the card the function posts.
platform::Status Probe(bench::Rig& rig, Subjects& subjects, const std::string& delivered) {
  auto cold = bench::ColdDelivery(rig, subjects.function, delivered, 1);
  if (!cold) return std::unexpected(cold.error());
  const std::string cardFile = rig.dir + "/card.json";
  std::ofstream(cardFile, std::ios::binary) << cold->cards.front();
  const std::string card = "FLOOR_CARD_FILE=" + cardFile;
  subjects.floorTls.extraEnv.push_back(card);
  if (auto floor = bench::ColdDelivery(rig, subjects.floorTls, delivered, 1); !floor) {
    return std::unexpected(floor.error());
  }
  if (!subjects.package.runs) return {};
  PackageRuns& runs = *subjects.package.runs;
  runs.floor.extraEnv.push_back(card);
  runs.floorCaAlone.extraEnv.push_back(card);
  for (const Subject* subject :
       {&runs.floor, &runs.floorCaAlone, &runs.full, &runs.caAlone, &runs.fullSecrets}) {
    const std::size_t asked = rig.secrets->Requests().size();
    auto probed = bench::ColdDelivery(rig, *subject, delivered, 1);
    // The key must have come from the secret, in one request.
    if (probed && subject == &runs.fullSecrets && rig.secrets->Requests().size() != asked + 1) {
      probed =
          platform::Fail("BenchError", "asked Secrets Manager " +
                                           std::to_string(rig.secrets->Requests().size() - asked) +
                                           " times instead of once");
    }
    if (!probed) {
      // The first line only: the rest is the child's log, too long for a table cell.
      const std::string& message = probed.error().message;
      subjects.package.why =
          subject->label + " does not run: " + message.substr(0, message.find('\n'));
      subjects.package.runs.reset();
      return {};
    }
  }
  // A candidate that does not run is left out, and says why.
  std::erase_if(runs.candidates, [&](Candidate& candidate) {
    candidate.subject.extraEnv.push_back(card);
    auto probed = bench::ColdDelivery(*candidate.rig, candidate.subject, delivered, 1);
    if (!probed) std::cerr << "bench: left out: " << probed.error().message << "\n";
    return !probed;
  });
  return {};
}

struct Payloads {
  std::string delivered;  // severity 8: reaches the threshold
  std::string dropped;    // severity 2: below it
};

// Appends a run's figure to its series; a failed run ends the measuring.
platform::Status Add(Series& series, const std::string& name, platform::Result<double> sample) {
  if (!sample) return std::unexpected(sample.error());
  series[name].push_back(*sample);
  return {};
}

// Appends a cold delivery's figures to `name`'s series.
platform::Status Cold(Series& series, const std::string& name,
                      platform::Result<bench::ColdRun> cold) {
  if (!cold) return std::unexpected(cold.error());
  series[name + " wall"].push_back(cold->wallMs);
  series[name + " cpu"].push_back(cold->cpuMs);
  series[name + " rusage"].push_back(cold->rusageCpuMs);
  series[name + " peak"].push_back(static_cast<double>(cold->peakKiB) * 1024 / kMiB);
  return {};
}

// The app's keys that the callback runs verify with.
constexpr char kEncryptKey[] = "bench-encrypt-key-0123456789";
constexpr char kVerificationToken[] = "bench-verification-token-0123";

Subject WithCallbackKeys(Subject subject) {
  subject.extraEnv.push_back(std::string("FEISHU_ENCRYPT_KEY=") + kEncryptKey);
  subject.extraEnv.push_back(std::string("FEISHU_VERIFICATION_TOKEN=") + kVerificationToken);
  return subject;
}

// A card action's callback to the function's URL, encrypted and signed
// now: the runs take longer than the 5 minutes its timestamp is good for.
// Each run is a process of its own, so the nonce is new to each.
std::string SignedCardAction() {
  const std::string plain = std::string(R"({"schema":"2.0","header":{"token":")") +
                            kVerificationToken +
                            R"(","event_type":"card.action.trigger"},"event":{"action":)"
                            R"({"value":{"op":"archive"},"tag":"button"}}})";
  testsupport::UrlRequest request;
  request.body = testsupport::EncryptedCallbackBody(plain, kEncryptKey);
  request.headers = testsupport::SignedHeaders(request.body, kEncryptKey,
                                               std::to_string(std::time(nullptr)), "bench-nonce");
  return testsupport::FunctionUrlEvent(request);
}

// A callback verified and then refused with 400, as a card action is where
// the function offers none (no ACTORS): a failed verification would be 401.
// An action taken is measured by bench_app's card action row.
constexpr char kCallbackAnswered[] = R"({"statusCode":400,)";

platform::Status MeasureCold(bench::Rig& rig, const Subjects& s, const Payloads& p,
                             const Counts& counts, Series& series) {
  auto delivery = [&](const std::string& name, const Subject& subject, const std::string& payload,
                      int cards) {
    return Cold(series, name, bench::ColdDelivery(rig, subject, payload, cards));
  };
  const std::optional<PackageRuns>& packaged = s.package.runs;
  for (int run = 0; run < counts.coldRuns; ++run) {
    platform::Status done = Add(series, "start", bench::ColdStartMs(rig, s.function, p.delivered));
    if (done)
      done = Add(series, "start floor", bench::ColdStartMs(rig, s.floorRuntime, p.delivered));
    if (done && packaged) {
      done = Add(series, "start package", bench::ColdStartMs(rig, packaged->full, p.delivered));
    }
    if (done) done = delivery("delivery", s.function, p.delivered, 1);
    if (done) done = delivery("delivery floor 3.0", s.floorTls, p.delivered, 1);
    if (done && packaged) done = delivery("package", packaged->full, p.delivered, 1);
    if (done && packaged) {
      done = delivery("package secrets", packaged->fullSecrets, p.delivered, 1);
    }
    if (done && packaged) done = delivery("package floor", packaged->floor, p.delivered, 1);
    if (done && packaged) done = delivery("package ca", packaged->caAlone, p.delivered, 1);
    if (done && packaged)
      done = delivery("package ca floor", packaged->floorCaAlone, p.delivered, 1);
    for (std::size_t i = 0; done && packaged && i < packaged->candidates.size(); ++i) {
      const Candidate& candidate = packaged->candidates[i];
      auto cold = bench::ColdDelivery(*candidate.rig, candidate.subject, p.delivered, 1);
      done = Cold(series, "candidate " + candidate.subject.label, std::move(cold));
    }
    if (done) done = delivery("dropped", s.function, p.dropped, 0);
    if (done) done = delivery("dropped floor", s.floorRuntime, p.dropped, 0);
    if (done) {
      done = Cold(series, "callback",
                  bench::ColdDelivery(rig, WithCallbackKeys(s.function), SignedCardAction(), 0,
                                      kCallbackAnswered));
    }
    if (done && packaged) {
      done = Cold(series, "callback package",
                  bench::ColdDelivery(rig, WithCallbackKeys(packaged->full), SignedCardAction(), 0,
                                      kCallbackAnswered));
    }
    if (!done) return done;
  }
  return {};
}

struct WarmExtras {
  std::vector<int> handshakes;
  Series wall;
  Series servers;
};

// The same subject posting cards with their details and button.
Subject WithDetails(Subject subject) {
  subject.label += ", CARD_DETAILS=on";
  subject.extraEnv.push_back("CARD_DETAILS=on");
  return subject;
}

platform::Status MeasureWarm(bench::Rig& rig, const Subjects& s, const Payloads& p,
                             const Counts& counts, Series& series, WarmExtras& extras) {
  auto record = [&](const std::string& name, const Subject& subject, const std::string& payload,
                    bool delivered) -> platform::Status {
    auto warm =
        bench::Warm(rig, subject, payload, counts.warmInvocations, counts.warmup, delivered);
    if (!warm) return std::unexpected(warm.error());
    series[name].push_back(warm->cpuUs);
    series[name + " peak"].push_back(static_cast<double>(warm->peakKiB) * 1024 / kMiB);
    extras.wall[name].push_back(warm->wallUs);
    extras.servers[name].push_back(warm->serversCpuUs);
    if (delivered && !subject.label.starts_with("F2")) {
      extras.handshakes.push_back(warm->handshakes);
    }
    return {};
  };
  for (int run = 0; run < counts.warmRuns; ++run) {
    platform::Status done = record("warm dropped", s.function, p.dropped, false);
    if (done) done = record("warm floor", s.floorRuntime, p.dropped, false);
    if (done) done = record("warm delivered", s.function, p.delivered, true);
    if (done) done = record("warm delivered details", WithDetails(s.function), p.delivered, true);
    if (done) done = record("warm tls floor 3.0", s.floorTls, p.delivered, true);
    // What Lambda runs: its libraries may differ from the build tree's.
    if (done && s.package.runs) {
      done = record("warm package", s.package.runs->full, p.delivered, true);
    }
    if (done && s.package.runs) {
      done = record("warm package floor", s.package.runs->floor, p.delivered, true);
    }
    if (!done) return done;
  }
  return {};
}

// What a figure is held to, and whether it holds.
struct Target {
  std::string text;
  std::optional<bool> pass;
};

Row Measured(std::string figure, bench::Unit unit, Summary value, Target target = {}) {
  return Row{std::move(figure),      unit,        value, std::nullopt, "", std::nullopt,
             std::move(target.text), target.pass, ""};
}

Row Skipped(std::string figure, std::string why) {
  return Row{std::move(figure), {}, std::nullopt, std::nullopt,     "",
             std::nullopt,      "", std::nullopt, "skipped: " + why};
}

// A figure beside its floor. Their runs were made in pairs, side by side, so
// the ratio is the median of the pairs' ratios: drift of the machine's speed
// between pairs does not skew it.
struct Compared {
  Summary value;
  Summary floor;
  Summary ratio;
};

Compared Compare(const Series& series, const std::string& name, const std::string& floorName) {
  const std::vector<double>& values = series.at(name);
  const std::vector<double>& floors = series.at(floorName);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < values.size() && i < floors.size(); ++i) {
    ratios.push_back(values[i] / floors[i]);
  }
  return Compared{bench::Summarize(values), bench::Summarize(floors), bench::Summarize(ratios)};
}

Row Versus(std::string figure, bench::Unit unit, const Compared& compared, std::string floorName,
           Target target = {}) {
  Row row = Measured(std::move(figure), unit, compared.value, std::move(target));
  row.floor = compared.floor;
  row.floorName = std::move(floorName);
  row.ratio = compared.ratio;
  return row;
}

Target WithinFloor(const Compared& compared, double times) {
  return {"≤ " + std::to_string(static_cast<int>(times)) + "× floor",
          AtMost(compared.ratio.median, times)};
}

Target Limit(const Summary& value, double limit, const std::string& text) {
  return {text, AtMost(value.median, limit)};
}

// Wall and CPU time of a cold delivery by `name`'s runs beside its floor's,
// each with its target when given one.
struct ColdTargets {
  std::optional<double> wallMs;
  std::optional<double> cpuMs;
};

void DeliveryRows(const Series& series, const std::string& name, const std::string& label,
                  const std::string& floorSeries, const std::string& floorName,
                  const ColdTargets& targets, std::vector<Row>& rows) {
  auto ms = [](double value) { return std::to_string(static_cast<int>(value)); };
  Compared wall = Compare(series, name + " wall", floorSeries + " wall");
  rows.push_back(Versus("Cold delivery wall: " + label, kMs, wall, floorName,
                        targets.wallMs
                            ? Limit(wall.value, *targets.wallMs, "≤ " + ms(*targets.wallMs) + " ms")
                            : Target{}));
  Compared cpu = Compare(series, name + " cpu", floorSeries + " cpu");
  rows.push_back(Versus("Cold delivery CPU: " + label, kMs, cpu, floorName,
                        targets.cpuMs
                            ? Limit(cpu.value, *targets.cpuMs, "≤ " + ms(*targets.cpuMs) + " ms")
                            : Target{}));
}

// What a cold delivery of the package is held to: Lambda bills its CPU, and
// most invocations are cold.
constexpr ColdTargets kPackageCold{7, 4};
constexpr double kPeakMiB = 4;       // the package, cold and warm
constexpr double kBuildPeakMiB = 8;  // build/bootstrap, with Debian's shared libcurl
constexpr double kZipMiB = 2.5;

// The secret's fetch at a cold delivery (one more TLS connection and a
// signed request), against the packaged bootstrap with its key in the
// environment in the same runs: P. The added CPU is the median of the
// pairs' differences.
constexpr double kSecretsAddedCpuMs = 3;

void SecretsRows(const Series& series, std::vector<Row>& rows) {
  const std::string label = "severity 8, packaged bootstrap, key from Secrets Manager";
  rows.push_back(Versus("Cold delivery wall: " + label, kMs,
                        Compare(series, "package secrets wall", "package wall"), "P"));
  const std::vector<double>& fetched = series.at("package secrets cpu");
  const std::vector<double>& plain = series.at("package cpu");
  std::vector<double> added;
  for (std::size_t i = 0; i < fetched.size() && i < plain.size(); ++i) {
    added.push_back(fetched[i] - plain[i]);
  }
  const Summary extra = bench::Summarize(added);
  rows.push_back(Versus("Cold delivery CPU: " + label, kMs,
                        Compare(series, "package secrets cpu", "package cpu"), "P",
                        {"≤ P + 3 ms", AtMost(extra.median, kSecretsAddedCpuMs)}));
  rows.push_back(Measured("Cold delivery CPU added by the secret's fetch, packaged bootstrap", kMs,
                          extra, Limit(extra, kSecretsAddedCpuMs, "≤ 3 ms")));
  rows.push_back(Versus("Peak RSS (VmHWM), cold delivery, " + label.substr(label.find(',') + 2),
                        kMiBUnit, Compare(series, "package secrets peak", "package peak"), "P"));
}

// A card's callback on the function's URL, from exec to its answer: the
// module loaded for its SHA-256 and AES, the signature checked, the body
// decrypted, the action found none the function offers. Feishu waits 3 s
// for the answer; the action itself is bench_app's row.
void CallbackRows(const Series& series, const Package& package, std::vector<Row>& rows) {
  const std::string label = "a signed card action verified, ";
  auto add = [&](const std::string& name, const std::string& subject) {
    for (const auto& [figure, suffix] : {std::pair{"wall", " wall"}, std::pair{"CPU", " cpu"}}) {
      rows.push_back(Versus(std::string("Cold callback ") + figure + ": " + label + subject, kMs,
                            Compare(series, name + suffix, std::string("dropped floor") + suffix),
                            "F1"));
    }
  };
  add("callback", "build/bootstrap");
  if (package.runs) add("callback package", "packaged bootstrap");
}

void ColdRows(const Series& series, const Package& package, std::vector<Row>& rows) {
  Compared start = Compare(series, "start", "start floor");
  rows.push_back(Versus("Cold start: exec to first GET next, build/bootstrap", kMs, start, "F1",
                        WithinFloor(start, 2)));
  if (package.runs) {
    Compared packaged = Compare(series, "start package", "start floor");
    rows.push_back(Versus("Cold start: exec to first GET next, packaged bootstrap", kMs, packaged,
                          "F1", WithinFloor(packaged, 2)));
    DeliveryRows(series, "package", "severity 8, packaged bootstrap, full bundle", "package floor",
                 "F2", kPackageCold, rows);
    Compared peak = Compare(series, "package peak", "package floor peak");
    rows.push_back(Versus("Peak RSS (VmHWM), cold delivery, packaged bootstrap, full bundle",
                          kMiBUnit, peak, "F2", Limit(peak.value, kPeakMiB, "≤ 4 MiB")));
    DeliveryRows(series, "package ca", "severity 8, packaged bootstrap, test CA alone",
                 "package ca floor", "F2/1CA", {}, rows);
    SecretsRows(series, rows);
  } else {
    rows.push_back(Skipped("Packaged bootstrap", package.why));
  }
  DeliveryRows(series, "delivery", "severity 8, build/bootstrap, full bundle", "delivery floor 3.0",
               "F2/3.0", {}, rows);
  if (package.runs) {
    // Debian's shared libcurl and its 30-odd libraries against the package
    // (no target: nobody deploys build/bootstrap).
    rows.push_back(Versus("Cold delivery CPU: build/bootstrap vs. packaged, full bundle", kMs,
                          Compare(series, "delivery cpu", "package cpu"), "P"));
    // What Debian 12's OpenSSL 3.0 would cost the package's floor.
    rows.push_back(Versus("Cold delivery CPU: F2/3.0, Debian's OpenSSL 3.0, full bundle", kMs,
                          Compare(series, "delivery floor 3.0 cpu", "package floor cpu"), "F2"));
  }
  DeliveryRows(series, "dropped", "severity 2, below ALERT_LEVEL, build/bootstrap", "dropped floor",
               "F1", {std::nullopt, kPackageCold.cpuMs}, rows);
  CallbackRows(series, package, rows);
}

double FileMiB(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / kMiB : 0;
}

// Each candidate's cold delivery beside the candidate it is held against,
// the first beside F2 (the package's OpenSSL decoding the whole bundle).
// The size is that of the floor's static executable, stripped.
void CandidateRows(const Series& series, const PackageRuns& runs, std::vector<Row>& rows) {
  for (const Candidate& candidate : runs.candidates) {
    const std::string name = "candidate " + candidate.subject.label;
    const std::string base =
        candidate.base.empty() ? "package floor" : "candidate " + candidate.base;
    const std::string baseName = candidate.base.empty() ? "F2" : candidate.base;
    const std::string what = candidate.subject.label + ", " + candidate.what;
    for (const auto& [figure, unit, suffix] : {std::tuple{"CPU", kMs, " cpu"},
                                               {"wall", kMs, " wall"},
                                               {"peak RSS", kMiBUnit, " peak"}}) {
      rows.push_back(Versus(std::string("Candidate ") + figure + ": " + what, unit,
                            Compare(series, name + suffix, base + suffix), baseName));
    }
    const double mib = FileMiB(candidate.binary);
    rows.push_back(Measured("Candidate size, static floor: " + what, kMiBUnit, {mib, mib, mib}));
  }
}

void WarmRows(const Series& series, const WarmExtras& extras, const Counts& counts,
              const Package& package, std::vector<Row>& rows) {
  Compared dropped = Compare(series, "warm dropped", "warm floor");
  rows.push_back(Versus("Warm CPU per invocation: severity 2, dropped", kUs, dropped, "F1",
                        WithinFloor(dropped, 2)));
  auto delivered = [&](const std::string& name, const std::string& label,
                       const std::string& tlsFloor, const std::string& tlsFloorName) {
    Compared compared = Compare(series, name, "warm floor");
    rows.push_back(Versus("Warm CPU per invocation: severity 8, " + label, kUs, compared, "F1",
                          WithinFloor(compared, 3)));
    rows.push_back(Versus("Warm CPU per invocation: severity 8, " + label + ", vs. " + tlsFloorName,
                          kUs, Compare(series, name, tlsFloor), tlsFloorName));
  };
  delivered("warm delivered", "delivered", "warm tls floor 3.0", "F2/3.0");
  // What the details cost: the message parsed once more, their lines and the button.
  Compared details = Compare(series, "warm delivered details", "warm delivered");
  rows.push_back(Versus("Warm CPU per invocation: severity 8, delivered, CARD_DETAILS=on", kUs,
                        details, "delivered",
                        {"≤ 1.1× delivered", AtMost(details.ratio.median, 1.1)}));
  if (package.runs) delivered("warm package", "packaged bootstrap", "warm package floor", "F2");
  std::vector<double> handshakes(extras.handshakes.begin(), extras.handshakes.end());
  Summary perProcess = bench::Summarize(handshakes);
  rows.push_back(Measured(
      "TLS handshakes per warm process (" + std::to_string(counts.warmInvocations) + " deliveries)",
      kCount, perProcess, {"1", perProcess.max == 1 && perProcess.min == 1}));
  auto peak = [&](const std::string& name, const std::string& label, const std::string& floorSeries,
                  const std::string& floorName, double limit) {
    Compared compared = Compare(series, name + " peak", floorSeries + " peak");
    rows.push_back(Versus(
        "Peak RSS (VmHWM), warm run, " + label, kMiBUnit, compared, floorName,
        Limit(compared.value, limit, "≤ " + std::to_string(static_cast<int>(limit)) + " MiB")));
  };
  peak("warm delivered", "delivered", "warm tls floor 3.0", "F2/3.0", kBuildPeakMiB);
  if (package.runs) {
    peak("warm package", "delivered, packaged bootstrap", "warm package floor", "F2", kPeakMiB);
  }
  peak("warm dropped", "dropped", "warm floor", "F1", kBuildPeakMiB);
}

void SizeRow(const Package& package, std::vector<Row>& rows) {
  if (package.zipBytes == 0) {
    rows.push_back(Skipped("Size of function.zip", package.why));
    return;
  }
  double mib = package.zipBytes / kMiB;
  Summary size{mib, mib, mib};
  rows.push_back(
      Measured("Size of function.zip", kMiBUnit, size, Limit(size, kZipMiB, "≤ 2.5 MiB")));
}

platform::Status MicroRows(const bench::MicroResults& micro, std::vector<Row>& rows) {
  for (const char* name : {"FloorCopyMessage", "Decode", "Assemble", "FloorCopyCard", "Encode",
                           "FloorFromChars", "ParseThreshold", "DecodeAssembleEncode", "Details"}) {
    if (!micro.contains(name)) {
      return platform::Fail("BenchError", std::string("no result for micro-benchmark ") + name);
    }
  }
  // Repetitions of the benchmarks are interleaved at random: the ratio of
  // medians is as fair as pairs would be.
  auto versus = [&](const std::string& figure, const std::string& name, const std::string& floor,
                    const std::string& floorName, Target target) {
    Row row = Measured(figure, kUs, micro.at(name), std::move(target));
    row.floor = micro.at(floor);
    row.floorName = floorName;
    rows.push_back(row);
  };
  versus("Micro: decode, ProcessJSON (6 KB finding)", "Decode", "FloorCopyMessage", "F3", {});
  versus("Micro: card assembly, ProcCard", "Assemble", "FloorCopyCard", "F4", {});
  versus("Micro: encode, EncodeJson", "Encode", "FloorCopyCard", "F4", {});
  versus("Micro: threshold, numtext::ParseFloat(\"4\")", "ParseThreshold", "FloorFromChars", "F5",
         {});
  const Summary& all = micro.at("DecodeAssembleEncode");
  versus("Micro: decode + assemble + encode", "DecodeAssembleEncode", "FloorCopyMessage", "F3",
         {"< 20 µs", all.median < 20});
  // The copy of the assembled card is timed with it (F4).
  versus("Micro: card details, AppendCardDetails (copy of the card included)", "Details",
         "FloorCopyCard", "F4", {});
  return {};
}

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// How many authorities a PEM bundle holds.
int Authorities(const std::string& bundle) {
  const std::string text = ReadFile(bundle);
  int count = 0;
  for (std::size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> Legend(const Counts& counts, const Series& series,
                                const WarmExtras& extras, const bench::Rig& rig, bool packaged) {
  auto line = [&](const std::string& name, const std::string& label) {
    return "  " + label + ": wall " + Fixed(bench::Summarize(extras.wall.at(name)).median, 1) +
           " µs, local servers' CPU " + Fixed(bench::Summarize(extras.servers.at(name)).median, 1) +
           " µs";
  };
  auto rusage = [&](const std::string& name, const std::string& label) {
    return Fixed(Of(series, name + " rusage").median, 2) + " ms " + label;
  };
  std::vector<std::string> legend = {
      "Floors, measured in the same run and interleaved with the function's runs:",
      "  F1  static C client of the Runtime API alone: GET next and POST \"null\" on one "
      "kept-alive socket",
      "  F2  F1 plus one POST of the same card per invocation over TLS (certificate verified) "
      "through the CONNECT proxy, connection kept alive; static, with the OpenSSL the package "
      "carries, trusting the full bundle",
      "  F2/1CA  F2 trusting the test CA alone;  F2/3.0  F2 with Debian 12's OpenSSL 3.0 "
      "(static), full bundle: the floor of build/bootstrap, which links it;  P  the packaged "
      "bootstrap in the same runs",
      "  F3  copy of the 6 KB message; F4  copy of the card's JSON text; F5  std::from_chars "
      "of the same text",
      "Candidates for the package's TLS library: twins of F2, static and stripped, trusting the "
      "full bundle, in the same runs, each held against the one its ×Floor names:",
      "  F2/dir  the package's OpenSSL, the bundle as a hashed directory: only the authorities a "
      "chain names are decoded, as the module's index does;  F2/lean  F2/dir initialised as the "
      "module does;  F2/x25519  F2/lean offering X25519 alone, without the hybrid ML-KEM share",
      "  F2/mbed  Mbed TLS 3.6 (Debian 13's source, its default configuration with the "
      "certificate-authority callback), the bundle scanned for subjects and an authority "
      "decoded when a chain names it;  F2/mbed-all  Mbed TLS parsing the whole bundle",
      "  -rsa  the same against a webhook whose chain is RSA 2048 (root and server), as many "
      "public authorities issue; the test CA's is P-256",
      "Bundles: full = Debian's ca-certificates bundle with the test CA appended (" +
          std::to_string(Authorities(rig.fullBundle)) +
          " authorities). The packaged bootstrap runs chrooted in an empty root as Lambda's, "
          "the bundle at /etc/pki/tls/certs/ca-bundle.crt and nothing set that names it; "
          "build/bootstrap and the floors are given it in SSL_CERT_FILE.",
      "Cold runs: " + std::to_string(counts.coldRuns) +
          " each; exec is stamped in the child right before execve, GET next and the response "
          "POST when their heads arrive. The CPU of a cold delivery is the child's CPU time (its "
          "process CPU clock, all threads) as its response arrives, its peak RSS VmHWM then; "
          "wait4's user+sys, the child killed then, adds its exit's teardown: median " +
          (packaged ? rusage("package", "packaged bootstrap") + ", " +
                          rusage("package floor", "F2") + ", "
                    : "") +
          rusage("delivery", "build/bootstrap") + ", " + rusage("dropped", "severity 2") + ".",
      "Warm runs: " + std::to_string(counts.warmRuns) + " processes each serving " +
          std::to_string(counts.warmInvocations) +
          " invocations; CPU from the child's process CPU "
          "clock over all but the first " +
          std::to_string(counts.warmup) + ", peak RSS from VmHWM at the end.",
      "Per warm invocation, median (the local servers must not be the bottleneck):",
      line("warm dropped", "severity 2, dropped"),
      line("warm floor", "F1"),
      line("warm delivered", "severity 8, delivered"),
      line("warm tls floor 3.0", "F2/3.0"),
  };
  if (packaged) {
    legend.push_back(line("warm package", "packaged bootstrap, delivered"));
    legend.push_back(line("warm package floor", "F2"));
  } else {
    legend.push_back("  (no package)");
  }
  legend.push_back("Micro: Google Benchmark, CPU time, " + std::to_string(counts.microRepetitions) +
                   " repetitions; card assembly's stdout line goes to /dev/null.");
  return legend;
}

// How much the resident set of the soak grew from its first reading to its
// last (a warm process that kept something of each invocation, such as
// every trace id it was given, grows by a few MiB), and every reading as a
// line of the legend.
platform::Status SoakRow(bench::Rig& rig, const Subject& subject, const std::string& dropped,
                         const Counts& counts, Report& report) {
  auto samples = bench::Soak(rig, subject, dropped, counts.soakInvocations,
                             counts.soakInvocations / kSoakSamples);
  if (!samples) return std::unexpected(samples.error());
  const double first = static_cast<double>(samples->front().residentKiB) * 1024 / kMiB;
  const double last = static_cast<double>(samples->back().residentKiB) * 1024 / kMiB;
  const Summary growth{last - first, last - first, last - first};
  report.rows.push_back(Measured("RSS growth (VmRSS), " + subject.label + ", " +
                                     std::to_string(counts.soakInvocations) +
                                     " dropped findings, distinct trace ids",
                                 kMiBUnit, growth, Limit(growth, 0.25, "≤ 0.25 MiB")));
  std::string line = "Soak: one process of " + subject.label + ", " +
                     std::to_string(counts.soakInvocations) +
                     " dropped findings, each with a trace id of its own; VmRSS after";
  for (const bench::SoakSample& sample : *samples) {
    line += " " + std::to_string(sample.invocations) + ": " +
            Fixed(static_cast<double>(sample.residentKiB) * 1024 / kMiB, 2) + " MiB";
    if (&sample != &samples->back()) line += ",";
  }
  report.legend.push_back(line);
  return {};
}

// Every run, then the table. The local servers and the temporary folder
// go when it returns, whether the runs succeeded or not.
platform::Result<Report> Measure(const Counts& counts) {
  auto rig = bench::MakeRig(bench::ChainKeys::kP256);
  if (!rig) return std::unexpected(rig.error());
  auto rsa = bench::MakeRig(bench::ChainKeys::kRsa2048);
  if (!rsa) return std::unexpected(rsa.error());
  const bench::Rig& r = **rig;
  Subjects subjects{Subject{"build/bootstrap", BOOTSTRAP_PATH, r.fullBundle, "", {}},
                    PreparePackage(**rig, **rsa), Subject{"F1", FLOOR_RUNTIME_PATH, "", "", {}},
                    Subject{"F2/3.0", FLOOR_TLS_PATH, r.fullBundle, "", {}}};
  const Payloads payloads{ReadFile(SOURCE_ROOT "/samples/ec2-bitcoin-dns.json"),
                          ReadFile(SOURCE_ROOT "/samples/ec2-port-probe.json")};
  Series series;
  WarmExtras extras;
  platform::Status done = Probe(**rig, subjects, payloads.delivered);
  if (done) {
    std::cerr << "bench: cold runs\n";
    done = MeasureCold(**rig, subjects, payloads, counts, series);
  }
  if (done) {
    std::cerr << "bench: warm runs\n";
    done = MeasureWarm(**rig, subjects, payloads, counts, series, extras);
  }
  if (!done) return std::unexpected(done.error());
  std::cerr << "bench: micro-benchmarks\n";
  auto micro =
      bench::RunMicro(MICRO_PATH, (*rig)->dir, counts.microRepetitions, counts.microMinSeconds);
  if (!micro) return std::unexpected(micro.error());
  std::cerr << "bench: soak\n";

  Report report{
      "Function benchmarks: median, min and max of repeated runs; ×Floor: median of the ratios "
      "of runs made side by side with their floor",
      {},
      Legend(counts, series, extras, r, subjects.package.runs.has_value())};
  ColdRows(series, subjects.package, report.rows);
  if (subjects.package.runs) CandidateRows(series, *subjects.package.runs, report.rows);
  WarmRows(series, extras, counts, subjects.package, report.rows);
  SizeRow(subjects.package, report.rows);
  if (done = MicroRows(*micro, report.rows); !done) return std::unexpected(done.error());
  if (done = SoakRow(**rig, subjects.function, payloads.dropped, counts, report); !done) {
    return std::unexpected(done.error());
  }
  return report;
}

}  // namespace

int main() {
  const char* quick = std::getenv("BENCH_QUICK");
  const bool isQuick = quick != nullptr && std::string(quick) == "1";
  std::cerr << "bench: " << (isQuick ? "quick run" : "full run (BENCH_QUICK=1 for a short one)")
            << "\n";
  auto report = Measure(isQuick ? kQuick : kFull);
  if (!report) {
    std::cerr << "bench: " << report.error().message << "\n";
    return 1;
  }
  bench::Print(*report, std::cout);
  return 0;
}
