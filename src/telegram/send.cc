// Placeholder until transmission delivery lands.
#include "telegram/plugin.h"

namespace telegram {

pluginsdk::SendOutcome Plugin::SendMessage(const base::Ctx&, const pluginsdk::TransmissionTarget&,
                                           const pluginsdk::UnifiedMessage&) {
  return {std::nullopt, base::Error("not implemented")};
}

}  // namespace telegram
