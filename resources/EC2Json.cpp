#include "resources/EC2Json.h"

#include <array>

json::Status Decode(const json::Object& object, InstanceDetails& out) {
  static constexpr std::array kFields{
      json::valueField<&InstanceDetails::InstanceID>("instanceId"),
      json::valueField<&InstanceDetails::InstanceType>("instanceType"),
      json::valueField<&InstanceDetails::LaunchTime>("launchTime"),
  };
  return json::DecodeRecord(object, out, kFields);
}
