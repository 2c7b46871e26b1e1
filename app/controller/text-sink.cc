/*
 * Maps a delivery outcome to fixed text through two switches, one folding Paused, Unanswered and
 * Unknown into a single wire word, the other keeping the outcomes apart for logs.
 */
#include "app/controller/text-sink.h"

namespace controller {

std::string_view wire_name(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Ok: return "ok";
    case DeliveryOutcome::Paused:
    case DeliveryOutcome::Unanswered:
    case DeliveryOutcome::Unknown: return "paused";
    case DeliveryOutcome::NoField: return "no-field";
    case DeliveryOutcome::Refused: return "refused";
  }
  // Only a value outside the enumerators gets here; with no default label, compilers can warn
  // about an outcome added without a case.
  return "paused";
}

std::string_view debug_name(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Ok: return "Ok";
    case DeliveryOutcome::Paused: return "Paused";
    case DeliveryOutcome::NoField: return "NoField";
    case DeliveryOutcome::Refused: return "Refused";
    case DeliveryOutcome::Unanswered: return "Unanswered";
    case DeliveryOutcome::Unknown: return "Unknown";
  }
  return "Paused";
}

}  // namespace controller
