// Placeholder until the poll loop lands.
#include "telegram/plugin.h"

namespace telegram {

base::Error Plugin::StartPerception(const base::Ctx&, pluginsdk::EmitFunc e) {
  std::lock_guard lk(mu);
  emit = std::move(e);
  return {};
}

base::Error Plugin::StopPerception(const base::Ctx&) { return {}; }

}  // namespace telegram
