#include "resources/SNSJson.h"

#include <array>

using json::field;

json::Status Decode(json::Cursor value, Service::ActionRecord& out) {
  static constexpr std::array kFields{
      field<&Service::ActionRecord::ActionType>("actionType"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, Service& out) {
  static constexpr std::array kFields{
      field<&Service::ServiceName>("serviceName"),
      field<&Service::DetectorID>("detectorId"),
      field<&Service::Action>("Action"),
      field<&Service::ResourceRole>("resourceRole"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, Event::DetailRecord& out) {
  using D = Event::DetailRecord;
  static constexpr std::array kFields{
      field<&D::SchemaVersion>("schemaVersion"),
      field<&D::AccountID>("accountId"),
      field<&D::Region>("region"),
      field<&D::Partition>("partition"),
      field<&D::ID>("id"),
      field<&D::ARN>("arn"),
      field<&D::Type>("type"),
      field<&D::Resource>("resource"),
      field<&D::Service>("service"),
      field<&D::Severity>("severity"),
      field<&D::CreatedAt>("createdAt"),
      field<&D::UpdatedAt>("updatedAt"),
      field<&D::Title>("title"),
      field<&D::Description>("description"),
  };
  return json::DecodeRecord(value, out, kFields);
}

json::Status Decode(json::Cursor value, Event& out) {
  // One member a line, in the event's own order.
  // clang-format off
  static constexpr std::array kFields{
      field<&Event::Version>("version"),
      field<&Event::ID>("id"),
      field<&Event::DetailType>("detail-type"),
      field<&Event::Source>("source"),
      field<&Event::Account>("account"),
      field<&Event::Time>("time"),
      field<&Event::Region>("region"),
      field<&Event::Resources>("resources"),
      field<&Event::Detail>("detail"),
  };
  // clang-format on
  return json::DecodeRecord(value, out, kFields);
}

const std::string* FindResourceType(const Event& event) {
  const json::Value* member = json::Find(event.Detail.Resource, "resourceType");
  return member ? member->text() : nullptr;
}

const std::string& FindingAccount(const Event& event) {
  return event.Detail.AccountID.empty() ? event.Account : event.Detail.AccountID;
}
