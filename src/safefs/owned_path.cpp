/*
 * Builds the Japanese text of an OwnedPathOutcome: the kind's fixed text or OS message, then a
 * bracketed note naming any item left behind.
 */
#include "safefs/owned_path.h"

namespace orvanta {

std::string OwnedPathOutcome::display() const {
  std::string text;
  switch (kind) {
    case OwnedPathKind::TargetOccupied: text = kOwnedTargetOccupiedText; break;
    case OwnedPathKind::NotOwned: text = kOwnedNotOwnedText; break;
    case OwnedPathKind::Failed:
      if (cause) text = cause->message();
      // Added even without a cause, so the text then begins with the suffix.
      text += kOwnedFailedSuffix;
      break;
    case OwnedPathKind::Missing: text = kOwnedMissingText; break;
    case OwnedPathKind::Unsupported: text = kOwnedUnsupportedText; break;
    case OwnedPathKind::Io:
      // Io without an error gives an empty kind text.
      if (error) text = error->message();
      break;
  }
  if (residual) {
    text += "（";
    text += residual->path.string();
    text += " に ";
    text += residual->is_moving_item ? kResidualMovingLabel : kResidualThirdPartyLabel;
    text += "）";
  }
  return text;
}

}  // namespace orvanta
