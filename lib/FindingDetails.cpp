#include "lib/FindingDetails.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "lib/LarkMdText.h"
#include "platform/json/reader.h"
#include "platform/numtext/number_text.h"

namespace {

// Buckets named on one card: a finding may list many.
constexpr std::size_t kMaxBuckets = 5;

using Lines = std::vector<std::string>;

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

// "[+] ** Caption**:    value", the card's label style.
void Add(Lines& lines, std::string_view caption, std::string_view shown) {
  if (shown.empty()) return;
  constexpr std::string_view kOpen = "[+] ** ";
  constexpr std::string_view kClose = "**:    ";
  std::string& line = lines.emplace_back();
  line.reserve(kOpen.size() + caption.size() + kClose.size() + shown.size() + 1);
  line.append(kOpen).append(caption).append(kClose).append(shown).push_back('\n');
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

void AddS3Object(Lines& lines, Node resource, Node service) {
  Node bucket = First(Member(resource, "s3BucketDetails"));
  AddText(lines, "Bucket", Member(bucket, "name"));
  AddText(lines, "Object Key", Member(First(Member(bucket, "s3ObjectDetails")), "key"));
  AddText(lines, "Threat", Member(First(At(service, "malwareScanDetails", "threats")), "name"));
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

void AddEcsCluster(Lines& lines, Node resource) {
  Node cluster = Member(resource, "ecsClusterDetails");
  AddText(lines, "Cluster", Member(cluster, "name"));
  Node task = Member(cluster, "taskDetails");
  AddText(lines, "Task Definition", Member(task, "definitionArn"));
  AddText(lines, "Container", Member(First(Member(task, "containers")), "name"));
}

void AddContainer(Lines& lines, Node resource) {
  Node container = Member(resource, "containerDetails");
  AddText(lines, "Container", Member(container, "name"));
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

void AddIdentity(Lines& lines, Node resource, Node service) {
  const std::string type = TextOf(Member(resource, "resourceType"));
  if (type == "AccessKey") AddAccessKey(lines, resource);
  if (type == "S3Bucket") AddBuckets(lines, resource);
  if (type == "S3Object") AddS3Object(lines, resource, service);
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
  if (type == "Instance") AddInstance(lines, resource);
}

void AddAttackSequence(Lines& lines, Node service) {
  Node sequence = At(service, "detection", "sequence");
  Node signals = Member(sequence, "signals");
  if (IsList(signals)) Add(lines, "Signals", std::to_string(signals->token().count));
  AddText(lines, "Principal", At(First(Member(sequence, "actors")), "user", "name"));
}

std::optional<double> NumberOf(Node node) {
  if (!node || node->kind() != json::Kind::Number) return std::nullopt;
  auto number = json::NumberOf(*node);
  return number ? std::optional(*number) : std::nullopt;
}

std::string NumberText(Node node) {
  auto number = NumberOf(node);
  return number ? numtext::FormatPlain(*number) : std::string();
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

void AddAction(Lines& lines, Node action) {
  Node apiCall = Member(action, "awsApiCallAction");
  Node probe = First(At(action, "portProbeAction", "portProbeDetails"));
  for (Node remoteOf :
       {Member(action, "networkConnectionAction"), apiCall, probe,
        Member(action, "kubernetesApiCallAction"), Member(action, "rdsLoginAttemptAction")}) {
    if (Node remote = Member(remoteOf, "remoteIpDetails")) {
      AddRemoteIp(lines, remote);
      break;
    }
  }
  Add(lines, "API",
      WithNotes(Shown(Member(apiCall, "api")), {Shown(Member(apiCall, "serviceName"))}));
  AddText(lines, "Domain", At(action, "dnsRequestAction", "domain"));
  Node port = Member(probe, "localPortDetails");
  Add(lines, "Local Port",
      WithNotes(NumberText(Member(port, "port")), {Shown(Member(port, "portName"))}));
}

void AddSightings(Lines& lines, Node service) {
  if (auto count = NumberOf(Member(service, "count")); count && *count > 1) {
    Add(lines, "Count", numtext::FormatPlain(*count));
  }
  AddText(lines, "First Seen", Member(service, "eventFirstSeen"));
  AddText(lines, "Last Seen", Member(service, "eventLastSeen"));
}

}  // namespace

std::vector<std::string> DetailLines(json::Cursor event) {
  Node detail = Member(event, "detail");
  Node service = Member(detail, "service");
  Lines lines;
  lines.reserve(24);
  AddText(lines, "Title", Member(detail, "title"));
  AddIdentity(lines, Member(detail, "resource"), service);
  AddAttackSequence(lines, service);
  AddAction(lines, Member(service, "action"));
  AddSightings(lines, service);
  return lines;
}

std::string FindingRegion(json::Cursor event) {
  std::string region = TextOf(At(event, "detail", "region"));
  return region.empty() ? TextOf(Member(event, "region")) : region;
}

std::string FindingId(json::Cursor event) {
  return TextOf(At(event, "detail", "id"));
}
