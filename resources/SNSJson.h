// The finding event: an EventBridge event whose detail is a GuardDuty
// finding, as carried in the message of an SNS notification.
//
// Every field is declared with its JSON kind, read or not: a value of the
// wrong kind anywhere in a declared field fails the whole decoding.
#pragma once

#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"

struct Service {
  struct ActionRecord {
    std::string ActionType;  // "actionType"
  };

  std::string ServiceName;   // "serviceName"
  std::string DetectorID;    // "detectorId"
  ActionRecord Action;       // "Action"
  std::string ResourceRole;  // "resourceRole"
};

struct Event {
  struct DetailRecord {
    std::string SchemaVersion;  // "schemaVersion"
    std::string AccountID;      // "accountId"
    std::string Region;         // "region"
    std::string Partition;      // "partition"
    std::string ID;             // "id"
    std::string ARN;            // "arn"
    std::string Type;           // "type": the finding type, the card's title
    json::Object Resource;      // "resource": kept whole, looked up by exact key
    ::Service Service;          // "service"
    double Severity = 0;        // "severity"
    std::string CreatedAt;      // "createdAt"
    std::string UpdatedAt;      // "updatedAt"
    std::string Title;          // "title"
    std::string Description;    // "description"
  };

  std::string Version;                 // "version"
  std::string ID;                      // "id"
  std::string DetailType;              // "detail-type"
  std::string Source;                  // "source"
  std::string Account;                 // "account"
  std::string Time;                    // "time"
  std::string Region;                  // "region"
  std::vector<std::string> Resources;  // "resources"
  DetailRecord Detail;                 // "detail"
};

json::Status Decode(json::Cursor value, Service::ActionRecord& out);
json::Status Decode(json::Cursor value, Service& out);
json::Status Decode(json::Cursor value, Event::DetailRecord& out);
json::Status Decode(json::Cursor value, Event& out);

// The finding's resource type: the text member "resourceType" of
// Detail.Resource, or nullptr when it is absent or not text.
const std::string* FindResourceType(const Event& event);

// The account the finding is in: Detail.AccountID where it is not empty,
// else the event's Account. In an administrator account the event's own
// account is the administrator's, whichever member the finding is from.
const std::string& FindingAccount(const Event& event);
