#include "lib/CardOutcome.h"

#include <utility>

CardOutcome Failure(CardOutcome::Fate fate, CardOutcome::Cause cause,
                    const platform::Error& error) {
  return {.fate = fate, .cause = cause, .status = std::unexpected(error), .why = error.message};
}

CardOutcome RefusedByBot(CardOutcome::Cause cause, const platform::Error& error,
                         std::string refusal) {
  return {.fate = CardOutcome::kBlocked,
          .cause = cause,
          .status = std::unexpected(error),
          .why = "the Feishu robot refuses every card: " + refusal,
          .refusal = std::move(refusal)};
}
