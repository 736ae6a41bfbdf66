#include "lib/CardOutcome.h"

#include <utility>

CardOutcome Failure(CardOutcome::Cause cause, const platform::Error& error) {
  return {.fate = FateOf(cause),
          .cause = cause,
          .status = std::unexpected(error),
          .why = error.message};
}

CardOutcome RefusedCard(CardOutcome::Cause cause, const platform::Error& error,
                        std::string refusal) {
  CardOutcome refused = Failure(cause, error);
  // Every card after it would be refused too: the refusal is the cause.
  if (refused.fate == CardOutcome::kBlocked) {
    refused.why = "the Feishu robot refuses every card: " + refusal;
  }
  refused.refusal = std::move(refusal);
  return refused;
}
