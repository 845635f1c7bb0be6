// The error of a host call made while the plugin has no SDK link: the
// panels and chain actions show it like any other host failure.
#pragma once

#include "base/error.h"

namespace telegram {

inline const base::Error& errNoSDK() {
  static const base::Error e("SDK unavailable");
  return e;
}

}  // namespace telegram
