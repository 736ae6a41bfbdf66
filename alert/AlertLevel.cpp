#include "alert/AlertLevel.h"

double GetAlertServerity(Event event) { return event.Detail.Severity; }

std::string_view Level(double alertSeverity) {
  if (alertSeverity >= 7) return "High";
  if (alertSeverity >= 4) return "Medium";
  return "Low";
}
