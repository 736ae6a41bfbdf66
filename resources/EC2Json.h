// The typed view of a finding's "instanceDetails" object.
#pragma once

#include <string>

#include "platform/json/reader.h"
#include "platform/json/value.h"

struct InstanceDetails {
  std::string InstanceID;    // "instanceId"
  std::string InstanceType;  // "instanceType": decoded, never shown
  json::Value LaunchTime;    // "launchTime": any value, taken whole
};

// Fills the record from the generic object by the reader's member rules,
// members in ascending key order. Fails for an instance ID or type that is
// neither text nor null.
json::Status Decode(const json::Object& object, InstanceDetails& out);
