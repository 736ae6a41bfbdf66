// Record types shaped like a finding event (text, number, list of texts,
// nested records, a generic object), for exercising the decoding rules.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace testrec {

// Gives decoding tests and benchmarks a nested record shaped like an event. Each record has a
// Decode overload whose table pairs JSON names with members, and DecodeRecord does the work from
// that table. The overloads live in the namespace of their records, where argument-dependent
// lookup can find them. Event holds the detail record, which holds the service record, which holds
// the action, so decoding one event can pass through all four.
struct ActionRecord {
  std::string ActionType;
};

struct ServiceRecord {
  std::string ServiceName;
  ActionRecord Action;
  std::string ResourceRole;
};

struct DetailRecord {
  std::string Type;
  json::Object Resource;
  ServiceRecord Service;
  // A double member has no initial value of its own, so this gives a new record a defined severity
  // before anything is decoded into it.
  double Severity = 0;
  std::string Description;
};

struct Event {
  std::string Version;
  std::string DetailType;
  std::string Region;
  std::vector<std::string> Resources;
  DetailRecord Detail;
};

inline json::Status Decode(json::Cursor value, ActionRecord& out) {
  static constexpr std::array kFields{json::field<&ActionRecord::ActionType>("actionType")};
  return json::DecodeRecord(value, out, kFields);
}

inline json::Status Decode(json::Cursor value, ServiceRecord& out) {
  // std::array deduces a single element type here, so json::field has to yield the same type for a
  // string and for a nested record. The table is constant and shared by all calls.
  static constexpr std::array kFields{json::field<&ServiceRecord::ServiceName>("serviceName"),
                                      json::field<&ServiceRecord::Action>("Action"),
                                      json::field<&ServiceRecord::ResourceRole>("resourceRole")};
  return json::DecodeRecord(value, out, kFields);
}

inline json::Status Decode(json::Cursor value, DetailRecord& out) {
  static constexpr std::array kFields{json::field<&DetailRecord::Type>("type"),
                                      json::field<&DetailRecord::Resource>("resource"),
                                      json::field<&DetailRecord::Service>("service"),
                                      json::field<&DetailRecord::Severity>("severity"),
                                      json::field<&DetailRecord::Description>("description")};
  return json::DecodeRecord(value, out, kFields);
}

inline json::Status Decode(json::Cursor value, Event& out) {
  static constexpr std::array kFields{
      json::field<&Event::Version>("version"), json::field<&Event::DetailType>("detail-type"),
      json::field<&Event::Region>("region"), json::field<&Event::Resources>("resources"),
      json::field<&Event::Detail>("detail")};
  return json::DecodeRecord(value, out, kFields);
}

}  // namespace testrec
