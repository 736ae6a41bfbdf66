#include "lib/FindingDetails.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "alert/GeneralAlert.h"
#include "lib/LarkMdText.h"
#include "platform/numtext/number_text.h"

namespace {

// Buckets named on one card: a finding may list many.
constexpr std::size_t kMaxBuckets = 5;

using Lines = std::vector<std::string>;

// The member `key` of an object, or nullptr (no value, or not an object).
const json::Value* Member(const json::Value* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const json::Object* object = value->object();
  return object != nullptr ? json::Find(*object, key) : nullptr;
}

template <class... Keys>
const json::Value* At(const json::Value* value, Keys... keys) {
  ((value = Member(value, keys)), ...);
  return value;
}

// The entries of a list; none for any other value.
std::span<const json::Value> Entries(const json::Value* value) {
  const json::List* list = value != nullptr ? value->list() : nullptr;
  if (list == nullptr || *list == nullptr) return {};
  return (*list)->items;
}

const json::Value* First(const json::Value* value) {
  auto entries = Entries(value);
  return entries.empty() ? nullptr : &entries.front();
}

std::string_view TextOf(const json::Value* value) {
  const std::string* text = value != nullptr ? value->text() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A text value as the card shows it; empty for no text.
std::string Shown(const json::Value* value) {
  return LarkMdLiteral(TextOf(value));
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

void Add(Lines& lines, std::string_view caption, std::string_view shown) {
  if (shown.empty()) return;
  std::string line;
  AppendLine(line, "[+] ** " + std::string(caption) + "**:    ", shown);
  lines.push_back(std::move(line));
}

void AddText(Lines& lines, std::string_view caption, const json::Value* value) {
  Add(lines, caption, Shown(value));
}

void AddAccessKey(Lines& lines, const json::Value* resource) {
  const json::Value* key = Member(resource, "accessKeyDetails");
  AddText(lines, "User Name", Member(key, "userName"));
  AddText(lines, "User Type", Member(key, "userType"));
  AddText(lines, "Access Key ID", Member(key, "accessKeyId"));
  AddText(lines, "Principal ID", Member(key, "principalId"));
}

void AddBuckets(Lines& lines, const json::Value* resource) {
  auto buckets = Entries(Member(resource, "s3BucketDetails"));
  for (const json::Value& bucket : buckets.first(std::min(buckets.size(), kMaxBuckets))) {
    Add(lines, "Bucket",
        WithNotes(Shown(Member(&bucket, "name")), {Shown(Member(&bucket, "type"))}));
  }
}

void AddS3Object(Lines& lines, const json::Value* resource, const json::Value* service) {
  const json::Value* bucket = First(Member(resource, "s3BucketDetails"));
  AddText(lines, "Bucket", Member(bucket, "name"));
  AddText(lines, "Object Key", Member(First(Member(bucket, "s3ObjectDetails")), "key"));
  AddText(lines, "Threat", Member(First(At(service, "malwareScanDetails", "threats")), "name"));
}

void AddEksCluster(Lines& lines, const json::Value* resource) {
  AddText(lines, "Cluster", At(resource, "eksClusterDetails", "name"));
  const json::Value* kubernetes = Member(resource, "kubernetesDetails");
  AddText(lines, "Kubernetes User", At(kubernetes, "kubernetesUserDetails", "username"));
  const json::Value* workload = Member(kubernetes, "kubernetesWorkloadDetails");
  std::string name = Shown(Member(workload, "name"));
  std::string space = Shown(Member(workload, "namespace"));
  Add(lines, "Workload", space.empty() || name.empty() ? space + name : space + "/" + name);
}

void AddEcsCluster(Lines& lines, const json::Value* resource) {
  const json::Value* cluster = Member(resource, "ecsClusterDetails");
  AddText(lines, "Cluster", Member(cluster, "name"));
  const json::Value* task = Member(cluster, "taskDetails");
  AddText(lines, "Task Definition", Member(task, "definitionArn"));
  AddText(lines, "Container", Member(First(Member(task, "containers")), "name"));
}

void AddContainer(Lines& lines, const json::Value* resource) {
  const json::Value* container = Member(resource, "containerDetails");
  AddText(lines, "Container", Member(container, "name"));
  AddText(lines, "Image", Member(container, "image"));
}

void AddLambda(Lines& lines, const json::Value* resource) {
  const json::Value* function = Member(resource, "lambdaDetails");
  AddText(lines, "Function", Member(function, "functionName"));
  AddText(lines, "Version", Member(function, "functionVersion"));
}

void AddDatabase(Lines& lines, const json::Value* database, std::string_view caption,
                 std::string_view identifierKey, const json::Value* resource) {
  AddText(lines, caption, Member(database, identifierKey));
  AddText(lines, "Engine", Member(database, "engine"));
  AddText(lines, "Database User", At(resource, "rdsDbUserDetails", "user"));
}

const json::Value* NameTag(const json::Value* instance) {
  for (const json::Value& tag : Entries(Member(instance, "tags"))) {
    if (TextOf(Member(&tag, "key")) == "Name") return Member(&tag, "value");
  }
  return nullptr;
}

void AddInstance(Lines& lines, const json::Value* resource) {
  const json::Value* instance = Member(resource, "instanceDetails");
  AddText(lines, "Instance Type", Member(instance, "instanceType"));
  AddText(lines, "Name", NameTag(instance));
  AddText(lines, "Image ID", Member(instance, "imageId"));
}

void AddIdentity(Lines& lines, const json::Value* resource, const json::Value* service) {
  const std::string_view type = TextOf(Member(resource, "resourceType"));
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

void AddAttackSequence(Lines& lines, const json::Value* service) {
  const json::Value* sequence = At(service, "detection", "sequence");
  if (sequence == nullptr) return;
  const json::Value* signals = Member(sequence, "signals");
  if (signals != nullptr && signals->list() != nullptr) {
    Add(lines, "Signals", std::to_string(Entries(signals).size()));
  }
  AddText(lines, "Principal", At(First(Member(sequence, "actors")), "user", "name"));
}

std::string NumberText(const json::Value* value) {
  const double* number = value != nullptr ? value->number() : nullptr;
  return number != nullptr ? numtext::FormatPlain(*number) : std::string();
}

// "198.51.100.23 (Netherlands, EXAMPLE-NET)".
void AddRemoteIp(Lines& lines, const json::Value* remote) {
  std::string address = Shown(Member(remote, "ipAddressV4"));
  if (address.empty()) address = Shown(Member(remote, "ipAddressV6"));
  const json::Value* organization = Member(remote, "organization");
  std::string owner = Shown(Member(organization, "asnOrg"));
  if (owner.empty()) owner = Shown(Member(organization, "org"));
  Add(lines, "Remote IP",
      WithNotes(std::move(address), {Shown(At(remote, "country", "countryName")), owner}));
}

void AddAction(Lines& lines, const json::Value* action) {
  const json::Value* apiCall = Member(action, "awsApiCallAction");
  const json::Value* probe = First(At(action, "portProbeAction", "portProbeDetails"));
  for (const json::Value* remoteOf :
       {Member(action, "networkConnectionAction"), apiCall, probe,
        Member(action, "kubernetesApiCallAction"), Member(action, "rdsLoginAttemptAction")}) {
    if (const json::Value* remote = Member(remoteOf, "remoteIpDetails")) {
      AddRemoteIp(lines, remote);
      break;
    }
  }
  Add(lines, "API",
      WithNotes(Shown(Member(apiCall, "api")), {Shown(Member(apiCall, "serviceName"))}));
  AddText(lines, "Domain", At(action, "dnsRequestAction", "domain"));
  const json::Value* port = Member(probe, "localPortDetails");
  Add(lines, "Local Port",
      WithNotes(NumberText(Member(port, "port")), {Shown(Member(port, "portName"))}));
}

void AddSightings(Lines& lines, const json::Value* service) {
  const json::Value* count = Member(service, "count");
  if (count != nullptr && count->number() != nullptr && *count->number() > 1) {
    Add(lines, "Count", NumberText(count));
  }
  AddText(lines, "First Seen", Member(service, "eventFirstSeen"));
  AddText(lines, "Last Seen", Member(service, "eventLastSeen"));
}

}  // namespace

std::vector<std::string> DetailLines(const json::Value& event) {
  const json::Value* detail = Member(&event, "detail");
  const json::Value* service = Member(detail, "service");
  Lines lines;
  AddText(lines, "Title", Member(detail, "title"));
  AddIdentity(lines, Member(detail, "resource"), service);
  AddAttackSequence(lines, service);
  AddAction(lines, Member(service, "action"));
  AddSightings(lines, service);
  return lines;
}
