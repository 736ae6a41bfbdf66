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

json::Status Decode(json::Cursor value, InstanceDetails& out);
