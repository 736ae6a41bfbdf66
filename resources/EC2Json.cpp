#include "resources/EC2Json.h"

#include <array>

json::Status Decode(json::Cursor value, InstanceDetails& out) {
  static constexpr std::array kFields{
      json::field<&InstanceDetails::InstanceID>("instanceId"),
      json::field<&InstanceDetails::InstanceType>("instanceType"),
      json::field<&InstanceDetails::LaunchTime>("launchTime"),
  };
  return json::DecodeRecord(value, out, kFields);
}
