#include "lib/FindingDetails.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/CardRules.h"
#include "lib/LarkMdText.h"
#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"

namespace {

// Buckets, and resources of an attack sequence, named on one card: a
// finding may list many.
constexpr std::size_t kMaxBuckets = 5;
constexpr std::size_t kMaxSequenceResources = 5;

// Lines in the card's label style, or plain ("Caption: value") for a line
// that stands inside other text.
struct Lines {
  std::vector<std::string> text;
  bool plain = false;
  CardLanguage language{};
};

// A value of the finding event, or none. Read from the parsed text in place,
// no tree built: the details are made on every delivery.
using Node = std::optional<json::Cursor>;

// The member `key` of an object (the last, where the key repeats, as the
// decoding takes it), or none (no such member, or not an object).
// Keys are compared where they stand in the text unless they hold escapes.
Node Member(Node node, std::string_view key) {
  if (!node || node->kind() != json::Kind::Object) return std::nullopt;
  const json::Document& doc = *node->doc;
  Node found;
  for (uint32_t name = node->index + 1; name < node->token().next; name = doc.tape[name + 1].next) {
    const json::Token& token = doc.tape[name];
    const bool matches = token.escaped ? json::StringOf(json::Cursor{&doc, name}) == key
                                       : doc.text.substr(token.begin, token.length) == key;
    if (matches) found = json::Cursor{&doc, name + 1};
  }
  return found;
}

template <class... Keys>
Node At(Node node, Keys... keys) {
  ((node = Member(node, keys)), ...);
  return node;
}

bool IsList(Node node) {
  return node && node->kind() == json::Kind::List;
}

// The first `limit` entries of a list; none for any other value.
std::vector<json::Cursor> Entries(Node node, std::size_t limit = SIZE_MAX) {
  std::vector<json::Cursor> entries;
  if (!IsList(node)) return entries;
  (void)json::ForEachElement(*node, [&](json::Cursor entry) -> json::Status {
    if (entries.size() < limit) entries.push_back(entry);
    return {};
  });
  return entries;
}

Node First(Node node) {
  auto entries = Entries(node, 1);
  return entries.empty() ? Node() : Node(entries.front());
}

std::string TextOf(Node node) {
  return node && node->kind() == json::Kind::Text ? json::StringOf(*node) : std::string();
}

// A text value as the card shows it; empty for no text. A string without
// escapes is read where it stands in the message.
std::string Shown(Node node) {
  if (!node || node->kind() != json::Kind::Text) return {};
  const json::Token& token = node->token();
  if (token.escaped) return LarkMdLiteral(json::StringOf(*node));
  return LarkMdLiteral(node->doc->text.substr(token.begin, token.length));
}

// "main (extra, more)", leaving out the empty parts; empty without `main`.
std::string WithNotes(std::string main, std::initializer_list<std::string> notes) {
  if (main.empty()) return main;
  std::string joined;
  for (const std::string& note : notes) {
    if (note.empty()) continue;
    joined += joined.empty() ? " (" : ", ";
    joined += note;
  }
  if (!joined.empty()) joined += ")";
  return main + joined;
}

// A labelled line in the card's style; plain, "Caption: value".
void Add(Lines& lines, std::string_view english, std::string_view shown) {
  if (shown.empty()) return;
  const std::string_view caption = Translate(english, lines.language.locale);
  std::string& line = lines.text.emplace_back();
  if (lines.plain) {
    line.append(caption).append(": ").append(shown);
    return;
  }
  line.reserve(LabelledLineSize(caption, shown));
  AppendLabelledLine(line, caption, shown);
}

void AddText(Lines& lines, std::string_view caption, Node value) {
  Add(lines, caption, Shown(value));
}

void AddAccessKey(Lines& lines, Node resource) {
  Node key = Member(resource, "accessKeyDetails");
  AddText(lines, "User Name", Member(key, "userName"));
  AddText(lines, "User Type", Member(key, "userType"));
  AddText(lines, "Access Key ID", Member(key, "accessKeyId"));
  AddText(lines, "Principal ID", Member(key, "principalId"));
}

void AddBuckets(Lines& lines, Node resource) {
  for (json::Cursor bucket : Entries(Member(resource, "s3BucketDetails"), kMaxBuckets)) {
    Add(lines, "Bucket", WithNotes(Shown(Member(bucket, "name")), {Shown(Member(bucket, "type"))}));
  }
}

void AddS3Object(Lines& lines, Node resource) {
  Node bucket = First(Member(resource, "s3BucketDetails"));
  AddText(lines, "Bucket", Member(bucket, "name"));
  AddText(lines, "Object Key", Member(First(Member(bucket, "s3ObjectDetails")), "key"));
}

void AddEksCluster(Lines& lines, Node resource) {
  AddText(lines, "Cluster", At(resource, "eksClusterDetails", "name"));
  Node kubernetes = Member(resource, "kubernetesDetails");
  AddText(lines, "Kubernetes User", At(kubernetes, "kubernetesUserDetails", "username"));
  Node workload = Member(kubernetes, "kubernetesWorkloadDetails");
  std::string name = Shown(Member(workload, "name"));
  std::string space = Shown(Member(workload, "namespace"));
  Add(lines, "Workload", space.empty() || name.empty() ? space + name : space + "/" + name);
}

// A container by its name; by its ID where GuardDuty has no name for it.
void AddContainerName(Lines& lines, Node container) {
  if (std::string name = Shown(Member(container, "name")); !name.empty()) {
    Add(lines, "Container", name);
  } else {
    AddText(lines, "Container ID", Member(container, "id"));
  }
}

void AddEcsCluster(Lines& lines, Node resource) {
  Node cluster = Member(resource, "ecsClusterDetails");
  AddText(lines, "Cluster", Member(cluster, "name"));
  Node task = Member(cluster, "taskDetails");
  AddText(lines, "Task Definition", Member(task, "definitionArn"));
  AddContainerName(lines, First(Member(task, "containers")));
}

void AddContainer(Lines& lines, Node resource) {
  Node container = Member(resource, "containerDetails");
  AddContainerName(lines, container);
  AddText(lines, "Image", Member(container, "image"));
}

void AddLambda(Lines& lines, Node resource) {
  Node function = Member(resource, "lambdaDetails");
  AddText(lines, "Function", Member(function, "functionName"));
  AddText(lines, "Version", Member(function, "functionVersion"));
}

void AddDatabase(Lines& lines, Node database, std::string_view caption,
                 std::string_view identifierKey, Node resource) {
  AddText(lines, caption, Member(database, identifierKey));
  AddText(lines, "Engine", Member(database, "engine"));
  AddText(lines, "Database User", At(resource, "rdsDbUserDetails", "user"));
}

Node NameTag(Node instance) {
  for (json::Cursor tag : Entries(Member(instance, "tags"))) {
    if (TextOf(Member(tag, "key")) == "Name") return Member(tag, "value");
  }
  return std::nullopt;
}

void AddInstance(Lines& lines, Node resource) {
  Node instance = Member(resource, "instanceDetails");
  AddText(lines, "Instance Type", Member(instance, "instanceType"));
  AddText(lines, "Name", NameTag(instance));
  AddText(lines, "Image ID", Member(instance, "imageId"));
}

// The node a pod, task or container runs on, where GuardDuty names it:
// "i-0e4f6a8b0c2d4e6f7 (app-server-1)".
void AddNode(Lines& lines, Node resource) {
  Node instance = Member(resource, "instanceDetails");
  Add(lines, "Node", WithNotes(Shown(Member(instance, "instanceId")), {Shown(NameTag(instance))}));
}

void AddIdentity(Lines& lines, Node resource) {
  const std::string type = TextOf(Member(resource, "resourceType"));
  if (type == "AccessKey") AddAccessKey(lines, resource);
  if (type == "S3Bucket") AddBuckets(lines, resource);
  if (type == "S3Object") AddS3Object(lines, resource);
  if (type == "EKSCluster") AddEksCluster(lines, resource);
  if (type == "ECSCluster") AddEcsCluster(lines, resource);
  if (type == "Container") AddContainer(lines, resource);
  if (type == "Lambda") AddLambda(lines, resource);
  if (type == "RDSDBInstance") {
    AddDatabase(lines, Member(resource, "rdsDbInstanceDetails"), "DB Instance",
                "dbInstanceIdentifier", resource);
  }
  if (type == "RDSLimitlessDB") {
    AddDatabase(lines, Member(resource, "rdsLimitlessDbDetails"), "Shard Group",
                "dbShardGroupIdentifier", resource);
  }
  if (IsInstance(type)) AddInstance(lines, resource);
  if (type == "EKSCluster" || type == "ECSCluster" || type == "Container") AddNode(lines, resource);
}

// The backup a Malware Protection for Backup scan read: whichever of the
// three kinds the finding has.
void AddBackup(Lines& lines, Node resource) {
  AddText(lines, "Snapshot", At(resource, "ebsSnapshotDetails", "snapshotArn"));
  AddText(lines, "Image", At(resource, "ec2ImageDetails", "imageArn"));
  Node point = Member(resource, "recoveryPointDetails");
  Add(lines, "Recovery Point",
      WithNotes(Shown(Member(point, "recoveryPointArn")),
                {Shown(Member(point, "backupVaultName"))}));
}

// The entry of an EBS scan's threats named `name`; the first where `name`
// is empty.
Node ThreatNamed(Node threatNames, std::string_view name) {
  if (name.empty()) return First(threatNames);
  for (json::Cursor threat : Entries(threatNames)) {
    if (TextOf(Member(threat, "name")) == name) return threat;
  }
  return std::nullopt;
}

// What a malware scan found: of an S3 object or a backup, the first threat;
// of EBS volumes, the most severe one and the first file it is in.
void AddScanFindings(Lines& lines, Node service) {
  Node threat = First(At(service, "malwareScanDetails", "threats"));
  if (threat) {
    AddText(lines, "Threat", Member(threat, "name"));
    return;
  }
  Node detections = At(service, "ebsVolumeScanDetails", "scanDetections");
  Node threatNames = At(detections, "threatDetectedByName", "threatNames");
  Node highest = At(detections, "highestSeverityThreatDetails", "threatName");
  const std::string highestName = TextOf(highest);
  Node named = ThreatNamed(threatNames, highestName);
  AddText(lines, "Threat", highestName.empty() ? Member(named, "name") : highest);
  AddText(lines, "File Path", Member(First(Member(named, "filePaths")), "filePath"));
}

// "name (path)" of a process, by the keys its kind of record uses.
void AddProcess(Lines& lines, Node process, std::string_view pathKey) {
  std::string name = Shown(Member(process, "name"));
  std::string path = Shown(Member(process, pathKey));
  Add(lines, "Process", name.empty() ? path : WithNotes(std::move(name), {path}));
}

// Each resource the sequence hit, by name (else its uid) and type.
void AddSequenceResources(Lines& lines, Node sequence) {
  for (json::Cursor resource : Entries(Member(sequence, "resources"), kMaxSequenceResources)) {
    std::string name = Shown(Member(resource, "name"));
    if (name.empty()) name = Shown(Member(resource, "uid"));
    Add(lines, "Resource", WithNotes(std::move(name), {Shown(Member(resource, "resourceType"))}));
  }
}

// An attack sequence: how many signals, what they hit, and who acted first:
// a user, or a process where the actor is one.
void AddAttackSequence(Lines& lines, Node service) {
  Node sequence = At(service, "detection", "sequence");
  Node signals = Member(sequence, "signals");
  if (IsList(signals)) Add(lines, "Signals", std::to_string(signals->token().count));
  AddSequenceResources(lines, sequence);
  Node actor = First(Member(sequence, "actors"));
  if (Node user = Member(actor, "user"); user && user->kind() == json::Kind::Object) {
    AddText(lines, "Principal", Member(user, "name"));
  } else {
    AddProcess(lines, Member(actor, "process"), "path");
  }
}

std::optional<double> NumberOf(Node node) {
  if (!node || node->kind() != json::Kind::Number) return std::nullopt;
  auto number = json::NumberOf(*node);
  return number ? std::optional(*number) : std::nullopt;
}

std::optional<bool> BoolOf(Node node) {
  if (!node || node->kind() != json::Kind::Bool) return std::nullopt;
  return node->doc->text[node->token().begin] == 't';
}

std::string NumberText(Node node) {
  auto number = NumberOf(node);
  return number ? numtext::FormatPlain(*number) : std::string();
}

// Words joined by single spaces, leaving out the empty ones.
std::string Spaced(std::initializer_list<std::string> words) {
  std::string joined;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// What ran on the host, pod or container of a runtime finding:
// "sh (/bin/sh)", then "root (PID 24811)".
void AddRuntimeProcess(Lines& lines, Node service) {
  Node process = At(service, "runtimeDetails", "process");
  AddProcess(lines, process, "executablePath");
  std::string pid = NumberText(Member(process, "pid"));
  if (!pid.empty()) pid = "PID " + pid;
  std::string user = Shown(Member(process, "user"));
  Add(lines, "Process User", user.empty() ? pid : WithNotes(std::move(user), {pid}));
}

// "198.51.100.23 (Netherlands, EXAMPLE-NET)".
void AddRemoteIp(Lines& lines, Node remote) {
  std::string address = Shown(Member(remote, "ipAddressV4"));
  if (address.empty()) address = Shown(Member(remote, "ipAddressV6"));
  Node organization = Member(remote, "organization");
  std::string owner = Shown(Member(organization, "asnOrg"));
  if (owner.empty()) owner = Shown(Member(organization, "org"));
  Add(lines, "Remote IP",
      WithNotes(std::move(address), {Shown(At(remote, "country", "countryName")), owner}));
}

// "22 (SSH)".
std::string PortText(Node port) {
  return WithNotes(NumberText(Member(port, "port")), {Shown(Member(port, "portName"))});
}

// Where the action came from: the first remote address of its kind, else
// the first source IP of a Kubernetes API call.
void AddOrigin(Lines& lines, std::initializer_list<Node> remoteOf, Node kubernetesCall) {
  for (Node of : remoteOf) {
    if (Node remote = Member(of, "remoteIpDetails")) {
      AddRemoteIp(lines, remote);
      return;
    }
  }
  AddText(lines, "Source IP", First(Member(kubernetesCall, "sourceIPs")));
}

void AddApiCall(Lines& lines, Node apiCall) {
  Add(lines, "API",
      WithNotes(Shown(Member(apiCall, "api")), {Shown(Member(apiCall, "serviceName"))}));
  Node account = Member(apiCall, "remoteAccountDetails");
  const bool affiliated = BoolOf(Member(account, "affiliated")).value_or(false);
  const Locale language = lines.language.locale;
  Add(lines, "Remote Account",
      WithNotes(Shown(Member(account, "accountId")),
                {affiliated ? std::string(Translate("affiliated", language)) : ""}));
  AddText(lines, "Remote Domain", At(apiCall, "domainDetails", "domain"));
  AddText(lines, "Error Code", Member(apiCall, "errorCode"));
}

// The Kubernetes actions: an API call ("list /api/v1/secrets"), a
// permission checked, a role bound, a role.
void AddKubernetes(Lines& lines, Node action, Node call) {
  std::string target = Shown(Member(call, "requestUri"));
  if (target.empty()) target = Shown(Member(call, "resource"));
  Add(lines, "Kubernetes API", Spaced({Shown(Member(call, "verb")), target}));

  Node check = Member(action, "kubernetesPermissionCheckedDetails");
  const std::optional<bool> allowed = BoolOf(Member(check, "allowed"));
  const Locale language = lines.language.locale;
  std::string verdict;
  if (allowed) verdict = Translate(*allowed ? "allowed" : "denied", language);
  std::string space = Shown(Member(check, "namespace"));
  Add(lines, "Permission Checked",
      WithNotes(Spaced({Shown(Member(check, "verb")), Shown(Member(check, "resource"))}),
                {space.empty() ? space : FillText(Translate("namespace {1}", language), {space}),
                 verdict}));

  Node binding = Member(action, "kubernetesRoleBindingDetails");
  std::string role =
      Spaced({Shown(Member(binding, "roleRefKind")), Shown(Member(binding, "roleRefName"))});
  Add(lines, "Role Binding",
      WithNotes(Spaced({Shown(Member(binding, "kind")), Shown(Member(binding, "name"))}),
                {role.empty() ? role : FillText(Translate("to {1}", language), {role})}));

  Node roleDetails = Member(action, "kubernetesRoleDetails");
  Add(lines, "Role",
      Spaced({Shown(Member(roleDetails, "kind")), Shown(Member(roleDetails, "name"))}));
}

void AddAction(Lines& lines, Node action) {
  Node connection = Member(action, "networkConnectionAction");
  Node apiCall = Member(action, "awsApiCallAction");
  Node probe = First(At(action, "portProbeAction", "portProbeDetails"));
  Node kubernetesCall = Member(action, "kubernetesApiCallAction");
  AddOrigin(lines,
            {connection, apiCall, probe, kubernetesCall, Member(action, "rdsLoginAttemptAction")},
            kubernetesCall);
  Add(lines, "Connection",
      Spaced({Shown(Member(connection, "connectionDirection")),
              Shown(Member(connection, "protocol"))}));
  AddApiCall(lines, apiCall);
  AddKubernetes(lines, action, kubernetesCall);
  AddText(lines, "Domain", At(action, "dnsRequestAction", "domain"));
  Node localPort = Member(probe ? probe : connection, "localPortDetails");
  Add(lines, "Local Port", PortText(localPort));
  Add(lines, "Remote Port", PortText(Member(connection, "remotePortDetails")));
}

void AddSightings(Lines& lines, Node service) {
  if (auto count = NumberOf(Member(service, "count")); count && *count > 1) {
    Add(lines, "Count", numtext::FormatPlain(*count));
  }
  // GuardDuty's times, in the language's zone where it has one.
  for (const auto& [caption, key] :
       {std::pair{"First Seen", "eventFirstSeen"}, std::pair{"Last Seen", "eventLastSeen"}}) {
    const std::string shown = Shown(Member(service, key));
    Add(lines, caption, CardTime(shown, lines.language));
  }
}

}  // namespace

std::vector<std::string> DetailLines(json::Cursor event, const CardLanguage& language) {
  Node detail = Member(event, "detail");
  Node service = Member(detail, "service");
  Lines lines{.text = {}, .plain = false, .language = language};
  lines.text.reserve(32);
  AddText(lines, "Title", Member(detail, "title"));
  Node resource = Member(detail, "resource");
  AddIdentity(lines, resource);
  AddBackup(lines, resource);
  AddScanFindings(lines, service);
  AddAttackSequence(lines, service);
  AddRuntimeProcess(lines, service);
  AddAction(lines, Member(service, "action"));
  AddSightings(lines, service);
  return std::move(lines.text);
}

std::string ResourceIdentity(json::Cursor event, Locale language) {
  Node resource = At(Node(event), "detail", "resource");
  if (IsInstance(TextOf(Member(resource, "resourceType")))) {
    return Shown(At(resource, "instanceDetails", "instanceId"));
  }
  Lines lines{.text = {}, .plain = true, .language = {.locale = language, .zone = nullptr}};
  AddIdentity(lines, resource);
  return lines.text.empty() ? std::string() : std::move(lines.text.front());
}

double SightingCount(json::Cursor event) {
  return NumberOf(At(Node(event), "detail", "service", "count")).value_or(0);
}

std::string FirstSeen(json::Cursor event) {
  return Shown(At(Node(event), "detail", "service", "eventFirstSeen"));
}

std::string LastSeen(json::Cursor event) {
  return Shown(At(Node(event), "detail", "service", "eventLastSeen"));
}

std::string FindingRegion(json::Cursor event) {
  std::string region = TextOf(At(event, "detail", "region"));
  return region.empty() ? TextOf(Member(event, "region")) : region;
}

std::string FindingId(json::Cursor event) {
  return TextOf(At(event, "detail", "id"));
}
