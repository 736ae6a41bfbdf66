#include "alert/AlertLevel.h"

#include "lib/CardRules.h"

double GetAlertServerity(Event event) {
  return event.Detail.Severity;
}

std::string_view Level(double alertSeverity) {
  return SeverityBandOf(alertSeverity).level;
}
